// The desktop of an X server, for text insertion.
//
// FrontWindowID: _NET_ACTIVE_WINDOW of the root window when a window
// manager keeps it, else the input focus (0 for none, the root and
// PointerRoot). SendCmdV: XTest key events for Control_L (and Shift_L when
// the chord is Ctrl+Shift+V) and v. KeyIsDown:
// the key tap's keyIsDown, which asks $DISPLAY.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "dictation/desktop.h"

namespace dictation::x11 {

// One connection to the named display ("" = $DISPLAY), opened on first use
// and again after a failure; shared by the calling threads under a lock.
std::shared_ptr<Desktop> NewDesktop(std::string display,
                                    config::PasteChord chord = config::PasteChord::kCtrlV);

// The desktop of $DISPLAY pasting with `chord`, one per process: the chord
// of the first call holds.
std::shared_ptr<Desktop> SystemDesktop(config::PasteChord chord = config::PasteChord::kCtrlV);

}  // namespace dictation::x11
