// The desktop of a Wayland compositor, for text insertion.
//
// Wayland tells no client which window has the focus, and lets none read
// the keyboard. So FrontWindowID always answers one fixed window ("the
// focused one", never 0), which makes every capture's window the same as
// at its end, and KeyIsDown reports every key up: the compositor's release
// binding is what ended the capture. SendCmdV types the paste chord through
// the virtual-keyboard protocol, with a US keymap of its own so that the V
// is a V whatever layout the user has.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "dictation/desktop.h"

namespace dictation::wayland {

// The one window FrontWindowID reports.
inline constexpr Focus kFocusedWindow = 1;

// A desktop on the named compositor ("" = $WAYLAND_DISPLAY) that pastes
// with `chord`; its connection is opened on the first paste and again after
// a failure. With paste false (the compositor offers no virtual keyboard,
// or no clipboard we can write) SendCmdV never sends anything and returns
// -1, so insertion leaves the text in the clipboard.
std::shared_ptr<Desktop> NewDesktop(std::string display, config::PasteChord chord, bool paste);

}  // namespace dictation::wayland
