#include "platform/wayland/protocols.h"

#include <wayland-client-protocol.h>

namespace platform::wayland {

namespace {

// Argument types of each message: the interface of every new_id and object
// argument, null for the rest. A signature's leading digit is the version
// that introduced the message; "?" marks a nullable object.
const wl_interface* newSource[] = {&dataControlSourceInterface};
const wl_interface* newDeviceOnSeat[] = {&dataControlDeviceInterface, &wl_seat_interface};
const wl_interface* source[] = {&dataControlSourceInterface};
const wl_interface* offer[] = {&dataControlOfferInterface};
const wl_interface* seatThenKeyboard[] = {&wl_seat_interface, &virtualKeyboardInterface};
const wl_interface* plain[] = {nullptr, nullptr, nullptr, nullptr};

const wl_message managerRequests[] = {
    {"create_data_source", "n", newSource},
    {"get_data_device", "no", newDeviceOnSeat},
    {"destroy", "", plain},
};
const wl_message deviceRequests[] = {
    {"set_selection", "?o", source},
    {"destroy", "", plain},
    {"set_primary_selection", "2?o", source},
};
const wl_message deviceEvents[] = {
    {"data_offer", "n", offer},
    {"selection", "?o", offer},
    {"finished", "", plain},
    {"primary_selection", "2?o", offer},
};
const wl_message sourceRequests[] = {
    {"offer", "s", plain},
    {"destroy", "", plain},
};
const wl_message sourceEvents[] = {
    {"send", "sh", plain},
    {"cancelled", "", plain},
};
const wl_message offerRequests[] = {
    {"receive", "sh", plain},
    {"destroy", "", plain},
};
const wl_message offerEvents[] = {
    {"offer", "s", plain},
};
const wl_message keyboardManagerRequests[] = {
    {"create_virtual_keyboard", "on", seatThenKeyboard},
};
const wl_message keyboardRequests[] = {
    {"keymap", "uhu", plain},
    {"key", "uuu", plain},
    {"modifiers", "uuuu", plain},
    {"destroy", "", plain},
};

}  // namespace

const wl_interface dataControlManagerInterface = {"zwlr_data_control_manager_v1", 2, 3, managerRequests, 0,
                                                  nullptr};
const wl_interface dataControlDeviceInterface = {"zwlr_data_control_device_v1", 2, 3, deviceRequests, 4,
                                                 deviceEvents};
const wl_interface dataControlSourceInterface = {"zwlr_data_control_source_v1", 1, 2, sourceRequests, 2,
                                                 sourceEvents};
const wl_interface dataControlOfferInterface = {"zwlr_data_control_offer_v1", 1, 2, offerRequests, 1,
                                                offerEvents};
const wl_interface virtualKeyboardManagerInterface = {"zwp_virtual_keyboard_manager_v1", 1, 1,
                                                      keyboardManagerRequests, 0, nullptr};
const wl_interface virtualKeyboardInterface = {"zwp_virtual_keyboard_v1", 1, 4, keyboardRequests, 0, nullptr};

}  // namespace platform::wayland
