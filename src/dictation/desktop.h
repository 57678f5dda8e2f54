// The seam between text insertion and the desktop's windows and keyboard.
//
// The X11 implementation lives in x11/desktop.cc; tests use fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace dictation {

// A top-level window of the desktop; 0 means none.
using Focus = uint32_t;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The window the user is working in now; 0 when there is none or it
  // cannot be told.
  // REQUIRES: nothing; any thread.
  virtual Focus FrontWindowID() = 0;

  // Posts the paste keystroke (Ctrl+V) to the focused window: modifier
  // down, V down, V up, modifier up. 0 once posted; -1, with nothing
  // posted, when the keystroke cannot be made.
  // REQUIRES: nothing; any thread.
  virtual int SendCmdV() = 0;

  // Whether the key (an X key code) is physically down right now.
  // REQUIRES: nothing; any thread.
  virtual base::Result<bool> KeyIsDown(int keycode) = 0;
};

}  // namespace dictation
