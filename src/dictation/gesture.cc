/*
 * Turns key edges into commands by a few flags that onPress and onRelease read and change; Timeout
 * only closes an expired click window, and StateName folds the flags into a name for logs.
 */
#include "dictation/gesture.h"

#include <fmt/format.h>

namespace dictation {

std::string CommandName(Command c) {
  switch (c) {
    case Command::CmdNone: return "CmdNone";
    case Command::CmdStartCapture: return "CmdStartCapture";
    case Command::CmdStartCaptureContinuous: return "CmdStartCaptureContinuous";
    case Command::CmdDiscardCapture: return "CmdDiscardCapture";
    case Command::CmdStopAndInsert: return "CmdStopAndInsert";
  }
  return fmt::format("Command({})", static_cast<int>(c));
}

Command Parser::Handle(const KeyEvent& ev) {
  if (ev.Kind == EventKind::KeyRelease) {
    if (ev.StillPressed) return Command::CmdNone;
    return onRelease(ev.At, ev.Held);
  }
  return onPress(ev.At);
}

Command Parser::onPress(TimePoint at) {
  // A repeated press without a release in between.
  if (keyDown_) return Command::CmdNone;
  keyDown_ = true;
  pressAt_ = at;
  // A press within an open click window is a double tap's second press: hands-free capture starts,
  // or ends if the window opened in hands-free mode; its release is ignored.
  if (awaitingSecond_) {
    const bool wasForStop = forStop_;
    awaitingSecond_ = false;
    if (!expired(at)) {
      ignoreNextRelease_ = true;
      if (wasForStop) {
        continuous_ = false;
        return Command::CmdStopAndInsert;
      }
      continuous_ = true;
      return Command::CmdStartCaptureContinuous;
    }
    // The timer has not been delivered yet, but the window is over: the
    // press is read as if it had been.
  }
  // In hands-free mode a plain press does nothing; its release opens the stop window.
  return continuous_ ? Command::CmdNone : Command::CmdStartCapture;
}

Command Parser::onRelease(TimePoint at, bool held) {
  if (!keyDown_) return Command::CmdNone;
  keyDown_ = false;
  if (ignoreNextRelease_) {
    ignoreNextRelease_ = false;
    return Command::CmdNone;
  }
  if (continuous_) {
    awaitingSecond_ = true;
    forStop_ = true;
    windowFrom_ = at;
    return Command::CmdNone;
  }
  // With a 300 ms threshold, a release 250 ms after the press discards and opens the start window;
  // at 300 ms or later it stops and inserts.
  if (held || at - pressAt_ >= holdThreshold_) return Command::CmdStopAndInsert;
  awaitingSecond_ = true;
  forStop_ = false;
  windowFrom_ = at;
  return Command::CmdDiscardCapture;
}

Command Parser::Timeout(TimePoint now) {
  // Window opened at 1000 ms, 400 ms long: a timer at 1400 ms keeps it, one at 1401 ms closes it.
  if (awaitingSecond_ && expired(now)) awaitingSecond_ = false;
  return Command::CmdNone;
}

void Parser::Reset() {
  keyDown_ = false;
  continuous_ = false;
  awaitingSecond_ = false;
  forStop_ = false;
  ignoreNextRelease_ = false;
}

std::string_view Parser::StateName() const {
  // forStop only means something while a window is open; the algorithm
  // leaves it behind when a window closes.
  const bool forStop = awaitingSecond_ && forStop_;
  // One bit per flag: a starting double tap's second press gives 1|2|16.
  const int bits = (keyDown_ ? 1 : 0) | (continuous_ ? 2 : 0) | (awaitingSecond_ ? 4 : 0) |
                   (forStop ? 8 : 0) | (ignoreNextRelease_ ? 16 : 0);
  switch (bits) {
    case 0: return "Idle";
    case 1: return "Holding";
    case 4: return "StartWindow";
    case 1 | 2 | 16: return "ContinuousSecondTap";
    case 2: return "Continuous";
    case 1 | 2: return "ContinuousKeyDown";
    case 2 | 4 | 8: return "StopWindow";
    case 1 | 16: return "StopSecondTap";
  }
  return "Other";
}

}  // namespace dictation
