// The seam between the key tap's loop and the desktop's keyboard.
//
// A platform key tap takes one key away from every other client of the
// desktop and reports that key's edges; all other keys pass untouched. The
// loop above it (tap.h) never includes window-system headers. The X11 tap
// lives in x11/; tests hand the loop a fake.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/result.h"

namespace dictation {

// What the platform reported.
enum class TapKind {
  tapKeyDown = 0,
  tapKeyUp = 1,
  // A modifier changed state; a modifier used as the gesture key reports
  // only this kind, once per press and once per release.
  tapFlagsChanged = 2,
};

// One event on its way from the platform's thread to the loop.
struct TapRaw {
  TapKind kind = TapKind::tapKeyDown;
  int keycode = 0;
  bool autorepeat = false;  // the key is being held and the system repeats it
};

// Receives the gesture key's events. Runs on the tap's own thread for every
// event of that key and must not block.
using TapSink = std::function<void(const TapRaw&)>;

// A grab of one key, set up and working. Events reach the sink only while
// Run runs.
class KeyTap {
 public:
  virtual ~KeyTap() = default;

  // Reads the window system's events and hands the gesture key's to the
  // sink until Stop, or until the connection to the window system is lost
  // (after a log line). Returns at once when Stop came first.
  // REQUIRES: called once, on a thread of its own.
  virtual void Run() = 0;

  // Makes Run return soon. Idempotent.
  // REQUIRES: nothing; any thread, also before Run started.
  virtual void Stop() = 0;

  // The destructor gives the key back to the other clients.
  // REQUIRES: Run has returned or never started.
};

// Why a tap cannot be set up; the errors of a KeyTapOpener wrap one of
// these with the details.
extern const base::Error ErrNoDisplay;  // "X-дисплей не открывается"
extern const base::Error ErrKeyTaken;   // "клавишу уже перехватила другая программа"

// Grabs `keycode` (an X key code, 8..255) for the whole desktop. An error
// means this process may not listen to the keyboard: no display
// (ErrNoDisplay), or another client holds the key (ErrKeyTaken).
using KeyTapOpener = std::function<base::Result<std::unique_ptr<KeyTap>>(int keycode, TapSink sink)>;

// The desktop's key tap (X11). Returns an error without a display.
// REQUIRES: nothing; any thread.
base::Result<std::unique_ptr<KeyTap>> OpenKeyTap(int keycode, TapSink sink);

// Whether the key is down right now in the keyboard's combined state. False
// when the desktop cannot be asked.
// REQUIRES: nothing; any thread.
bool keyIsDown(int keycode);

}  // namespace dictation
