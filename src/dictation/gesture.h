// The dictation key's gestures: hold to talk, tap by accident, double-tap
// for hands-free dictation that a second double-tap ends.
//
// The parser turns press and release edges of the one gesture key, with
// their times, into commands for the dictation service. It is pure logic:
// no thread, no timer, no platform handle. The key tap feeds it events and
// the expiry of its click-window timer and forwards what it returns.
//
// Not safe for concurrent use: one task (the key tap's loop) owns it.
#pragma once

#include <chrono>
#include <string_view>

#include "base/notifier.h"

namespace dictation {

using Duration = std::chrono::nanoseconds;
using TimePoint = base::Clock::time_point;

enum class EventKind { KeyPress = 0, KeyRelease = 1 };

// One observed edge of the gesture key.
struct KeyEvent {
  EventKind Kind = EventKind::KeyPress;
  TimePoint At{};
  // A release reported while the key is known to be physically down is
  // ignored. The key tap always passes false.
  bool StillPressed = false;
  // A release that ends a push-to-talk capture however short the press
  // was: the second press of a desktop shortcut that only fires on press
  // (rechevik-key toggle) is a stop, never a tap. Only a plain hold is
  // affected; in hands-free mode and for a double tap's second release it
  // changes nothing.
  bool Held = false;
};

// What the parser asks the dictation service to do.
enum class Command {
  CmdNone = 0,
  CmdStartCapture = 1,            // start a push-to-talk capture
  CmdStartCaptureContinuous = 2,  // start a hands-free capture
  CmdDiscardCapture = 3,          // only a tap: drop the capture, silently
  CmdStopAndInsert = 4,           // stop, recognise, insert
};

// "CmdStartCapture" and so on, for logs; "Command(N)" for other values.
std::string CommandName(Command c);

class Parser {
 public:
  // The idle state.
  Parser(Duration holdThreshold, Duration clickWindow)
      : holdThreshold_(holdThreshold), clickWindow_(clickWindow) {}

  // A release with StillPressed changes nothing; otherwise presses and
  // releases move the state as the gesture table says.
  Command Handle(const KeyEvent& ev);
  // The click-window timer fired at `now`: closes a window that has
  // expired by then. Always CmdNone.
  Command Timeout(TimePoint now);
  // Back to idle, e.g. when a capture ended by itself, so that the parser
  // does not believe one is still running. The remembered times stay.
  void Reset();

  Duration holdThreshold() const { return holdThreshold_; }
  // A press was seen and no release since.
  bool keyDown() const { return keyDown_; }
  Duration clickWindow() const { return clickWindow_; }

  // The state's name ("Idle", "Holding", "StartWindow",
  // "ContinuousSecondTap", "Continuous", "ContinuousKeyDown", "StopWindow",
  // "StopSecondTap"); "Other" for a combination no gesture reaches.
  std::string_view StateName() const;

 private:
  Command onPress(TimePoint at);
  Command onRelease(TimePoint at, bool held);
  // A second press at exactly the end of the window still counts.
  bool expired(TimePoint t) const { return t > windowFrom_ + clickWindow_; }

  Duration holdThreshold_;
  Duration clickWindow_;
  bool keyDown_ = false;
  TimePoint pressAt_{};
  bool continuous_ = false;
  bool awaitingSecond_ = false;
  bool forStop_ = false;  // the open window belongs to continuous mode
  TimePoint windowFrom_{};
  bool ignoreNextRelease_ = false;  // the second tap's release
};

inline Parser NewParser(Duration holdThreshold, Duration clickWindow) {
  return Parser(holdThreshold, clickWindow);
}

}  // namespace dictation
