// The two Wayland protocol extensions the program speaks beyond the core:
// wlr data-control (the clipboard, read and written without a window of our
// own) and virtual-keyboard (key events as if typed). Debian's
// wayland-protocols package carries neither description, so the interfaces
// are declared here from their published message lists, with typed helpers
// for the few requests we send.
#pragma once

#include <wayland-client.h>

#include <cstdint>

namespace platform::wayland {

extern const wl_interface dataControlManagerInterface;  // zwlr_data_control_manager_v1
extern const wl_interface dataControlDeviceInterface;   // zwlr_data_control_device_v1
extern const wl_interface dataControlSourceInterface;   // zwlr_data_control_source_v1
extern const wl_interface dataControlOfferInterface;    // zwlr_data_control_offer_v1
extern const wl_interface virtualKeyboardManagerInterface;  // zwp_virtual_keyboard_manager_v1
extern const wl_interface virtualKeyboardInterface;         // zwp_virtual_keyboard_v1

// Events, in the order of their opcodes. The object an event is for comes
// second, as libwayland passes it.
struct DataDeviceListener {
  void (*dataOffer)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);  // offer may be null
  void (*finished)(void* data, wl_proxy* device);
  void (*primarySelection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct DataSourceListener {
  void (*send)(void* data, wl_proxy* source, const char* mime, int32_t fd);  // fd is ours to close
  void (*cancelled)(void* data, wl_proxy* source);
};
struct DataOfferListener {
  void (*offer)(void* data, wl_proxy* offer, const char* mime);
};

template <class Listener>
int addListener(wl_proxy* p, const Listener* l, void* data) {
  return wl_proxy_add_listener(p, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(l)), data);
}

// ---- data-control requests ----
inline wl_proxy* createDataSource(wl_proxy* manager) {
  return wl_proxy_marshal_flags(manager, 0, &dataControlSourceInterface, wl_proxy_get_version(manager), 0,
                                nullptr);
}
inline wl_proxy* getDataDevice(wl_proxy* manager, wl_seat* seat) {
  return wl_proxy_marshal_flags(manager, 1, &dataControlDeviceInterface, wl_proxy_get_version(manager), 0,
                                nullptr, seat);
}
inline void destroyDataControlManager(wl_proxy* manager) {
  wl_proxy_marshal_flags(manager, 2, nullptr, wl_proxy_get_version(manager), WL_MARSHAL_FLAG_DESTROY);
}
// source null: clear the selection.
inline void setSelection(wl_proxy* device, wl_proxy* source) {
  wl_proxy_marshal_flags(device, 0, nullptr, wl_proxy_get_version(device), 0, source);
}
inline void destroyDataDevice(wl_proxy* device) {
  wl_proxy_marshal_flags(device, 1, nullptr, wl_proxy_get_version(device), WL_MARSHAL_FLAG_DESTROY);
}
inline void offerMime(wl_proxy* source, const char* mime) {
  wl_proxy_marshal_flags(source, 0, nullptr, wl_proxy_get_version(source), 0, mime);
}
inline void destroyDataSource(wl_proxy* source) {
  wl_proxy_marshal_flags(source, 1, nullptr, wl_proxy_get_version(source), WL_MARSHAL_FLAG_DESTROY);
}
// The offer's owner writes the contents as `mime` into fd and closes it.
inline void receiveOffer(wl_proxy* offer, const char* mime, int32_t fd) {
  wl_proxy_marshal_flags(offer, 0, nullptr, wl_proxy_get_version(offer), 0, mime, fd);
}
inline void destroyDataOffer(wl_proxy* offer) {
  wl_proxy_marshal_flags(offer, 1, nullptr, wl_proxy_get_version(offer), WL_MARSHAL_FLAG_DESTROY);
}

// ---- virtual-keyboard requests ----
inline wl_proxy* createVirtualKeyboard(wl_proxy* manager, wl_seat* seat) {
  return wl_proxy_marshal_flags(manager, 0, &virtualKeyboardInterface, wl_proxy_get_version(manager), 0, seat,
                                nullptr);
}
// format 1: an XKB keymap in text form; size counts its closing NUL.
inline void sendKeymap(wl_proxy* keyboard, uint32_t format, int32_t fd, uint32_t size) {
  wl_proxy_marshal_flags(keyboard, 0, nullptr, wl_proxy_get_version(keyboard), 0, format, fd, size);
}
// key: an evdev key code; state 1 pressed, 0 released.
inline void sendKey(wl_proxy* keyboard, uint32_t timeMs, uint32_t key, uint32_t state) {
  wl_proxy_marshal_flags(keyboard, 1, nullptr, wl_proxy_get_version(keyboard), 0, timeMs, key, state);
}
inline void sendModifiers(wl_proxy* keyboard, uint32_t depressed, uint32_t latched, uint32_t locked,
                          uint32_t group) {
  wl_proxy_marshal_flags(keyboard, 2, nullptr, wl_proxy_get_version(keyboard), 0, depressed, latched, locked,
                         group);
}
inline void destroyVirtualKeyboard(wl_proxy* keyboard) {
  wl_proxy_marshal_flags(keyboard, 3, nullptr, wl_proxy_get_version(keyboard), WL_MARSHAL_FLAG_DESTROY);
}

}  // namespace platform::wayland
