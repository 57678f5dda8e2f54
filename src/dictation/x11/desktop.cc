/*
 * Pastes and reports focus on an X11 display. FrontWindowID prefers the root window's
 * _NET_ACTIVE_WINDOW property and falls back to the input focus. SendCmdV fakes Ctrl(+Shift)+V
 * through XTest, and KeyIsDown hands off to keyIsDown. Under mu_, one Display from the shared
 * Connections registry is opened lazily and replaced once the registry marks it broken.
 * SystemDesktop keeps a single desktop for the default display.
 */
#include "dictation/x11/desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>

#include "dictation/key_tap.h"
#include "platform/x11/display.h"

namespace dictation::x11 {

namespace {

class X11Desktop final : public Desktop {
 public:
  X11Desktop(std::string display, config::PasteChord chord) : display_(std::move(display)), chord_(chord) {}
  ~X11Desktop() override { platform::x11::Connections().Close(d_); }

  Focus FrontWindowID() override {
    std::lock_guard<std::mutex> l(mu_);
    // 0 means no window is known, here because no connection could be opened.
    if (!Connect()) return 0;
    Window root = DefaultRootWindow(d_);
    // Only when some window manager has created it.
    Atom active = XInternAtom(d_, "_NET_ACTIVE_WINDOW", True);
    if (active != None) {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      // One 32-bit item is requested; the type, format and count checks come before data is read,
      // and data is freed on each path.
      if (XGetWindowProperty(d_, root, active, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) ==
              Success &&
          type == XA_WINDOW && format == 32 && n == 1) {
        // Xlib returns format-32 property items as longs, so the item is read through unsigned
        // long.
        Window w = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
        return Usable(w, root);
      }
      if (data) XFree(data);
    }
    Window focus = None;
    int revert;
    XGetInputFocus(d_, &focus, &revert);
    return Usable(focus, root);
  }

  int SendCmdV() override {
    std::lock_guard<std::mutex> l(mu_);
    if (!Connect() || !xtest_) return -1;
    KeyCode ctrl = XKeysymToKeycode(d_, XK_Control_L);
    KeyCode v = XKeysymToKeycode(d_, XK_v);
    const bool withShift = chord_ == config::PasteChord::kCtrlShiftV;
    KeyCode shift = withShift ? XKeysymToKeycode(d_, XK_Shift_L) : 0;
    // A keycode of 0 means the keysym is absent from the current keyboard mapping, so no partial
    // chord is sent.
    if (ctrl == 0 || v == 0 || (withShift && shift == 0)) return -1;
    // The presses go Ctrl, Shift, V and the releases go in reverse, so V is pressed with the
    // modifiers held.
    XTestFakeKeyEvent(d_, ctrl, True, CurrentTime);
    if (withShift) XTestFakeKeyEvent(d_, shift, True, CurrentTime);
    XTestFakeKeyEvent(d_, v, True, CurrentTime);
    XTestFakeKeyEvent(d_, v, False, CurrentTime);
    if (withShift) XTestFakeKeyEvent(d_, shift, False, CurrentTime);
    XTestFakeKeyEvent(d_, ctrl, False, CurrentTime);
    // XSync flushes the fake events and waits until the server has handled them before returning.
    XSync(d_, False);
    return 0;
  }

  base::Result<bool> KeyIsDown(int keycode) override { return keyIsDown(keycode); }

 private:
  static Focus Usable(Window w, Window root) {
    // None, PointerRoot and the root window name no application window, so each maps to 0.
    if (w == None || w == PointerRoot || w == root) return 0;
    return static_cast<Focus>(w);
  }

  // REQUIRES: mu_ held.
  bool Connect() {
    if (d_ && platform::x11::Connections().Broken(d_)) {
      platform::x11::Connections().Close(d_);
      d_ = nullptr;
    }
    if (d_) return true;
    auto d = platform::x11::Connections().Open(display_);
    if (!d) return false;
    d_ = *d;
    int ev, err, major, minor;
    // XTest support is checked again for each new connection.
    xtest_ = XTestQueryExtension(d_, &ev, &err, &major, &minor);
    return true;
  }

  const std::string display_;
  const config::PasteChord chord_;
  std::mutex mu_;
  Display* d_ = nullptr;  // guarded by mu_
  bool xtest_ = false;    // guarded by mu_
};

}  // namespace

std::shared_ptr<Desktop> NewDesktop(std::string display, config::PasteChord chord) {
  return std::make_shared<X11Desktop>(std::move(display), chord);
}

std::shared_ptr<Desktop> SystemDesktop(config::PasteChord chord) {
  // The desktop is created on the first call and never freed; later calls return it and ignore
  // their chord.
  static auto* desktop = new std::shared_ptr<Desktop>(NewDesktop("", chord));
  return *desktop;
}

}  // namespace dictation::x11
