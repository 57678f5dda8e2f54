/*
 * Drives the parser from NewParser, with a 300 ms hold threshold and a 400 ms click window,
 * through scripted key presses, releases, timer expiries and resets. It checks the command each
 * step returns and the state name left at the end. runCase is the single replay loop: it builds a
 * fresh parser, turns each Step's letter into a Handle, Timeout or Reset call at an offset from
 * t0, and compares results by CommandName. Sequences covers whole gestures and boundary timings,
 * StateTable reaches each named state from idle and applies one press or one release, and
 * CommandNames checks the printable names.
 */
#include "dictation/gesture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dictation {
namespace {

using namespace std::chrono_literals;
using C = Command;

// A release 300 ms or more after the press counts as a hold and returns CmdStopAndInsert; at 300
// ms minus 1 ns it is a tap, returns CmdDiscardCapture and leaves StartWindow.
constexpr Duration kHold = 300ms;
// The window is inclusive at its end: after a tap released at 100 ms, a press or timer at exactly
// 500 ms is still inside, while 500 ms plus 1 ns is outside.
constexpr Duration kWindow = 400ms;

// One step of a gesture: P press, R release, S release with StillPressed,
// H release that ends a hold (Held), T timer expiry, X reset; `at` counts
// from an arbitrary origin.
struct Step {
  // One of the letters listed above; runCase fails the case on any other.
  char op;
  // Added to t0() to get the event time; unused for 'X', which is why reset steps carry 0ms.
  Duration at;
  // What the step must return; Reset returns nothing, so runCase leaves CmdNone for 'X' and those
  // steps expect CmdNone.
  Command want;
};

// One scenario: name labels failures, steps replay in order on one parser, and finalState is
// compared with StateName() after the last step.
struct Case {
  const char* name;
  std::vector<Step> steps;
  const char* finalState;
};

// A fixed origin 1000 hours after the default time point, so every step time is later than that
// default value.
TimePoint t0() { return TimePoint{} + 1000h; }

// Each call creates its own parser, so no state leaks between cases; a mismatch is reported with
// case name, step index and op letter, and replay goes on with the remaining steps.
void runCase(const Case& c) {
  Parser p = NewParser(kHold, kWindow);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    const TimePoint at = t0() + s.at;
    Command got = C::CmdNone;
    switch (s.op) {
      // 'P' and 'R' leave both flags false; 'S' sets the third field (StillPressed) and 'H' the
      // fourth (Held).
      case 'P': got = p.Handle({EventKind::KeyPress, at, false}); break;
      case 'R': got = p.Handle({EventKind::KeyRelease, at, false}); break;
      case 'S': got = p.Handle({EventKind::KeyRelease, at, true}); break;
      case 'H': got = p.Handle({EventKind::KeyRelease, at, false, true}); break;
      // Timeout is given the expiry time and the parser judges from it whether the open window is
      // over, as the timers at exactly 500 ms and at 500 ms plus 1 ns show.
      case 'T': got = p.Timeout(at); break;
      case 'X': p.Reset(); break;
      // FAIL() returns from runCase, so a malformed op ends that case before its final-state
      // check.
      default: FAIL() << "bad op " << s.op;
    }
    // Comparing names rather than enum values makes gtest print readable commands on a mismatch.
    EXPECT_EQ(CommandName(got), CommandName(s.want)) << c.name << ", step " << i << " '" << s.op << "'";
  }
  // Checked even when earlier steps mismatched.
  EXPECT_EQ(p.StateName(), c.finalState) << c.name;
}

// Worked timing for the double tap: presses at 0 and 200 ms with a release at 100 ms put the
// second press 100 ms into the 400 ms window, so it starts continuous capture, and its release at
// 5 s, though longer than a hold, returns nothing.
TEST(Gesture, Sequences) {
  const Case cases[] = {
      {"push to talk", {{'P', 0ms, C::CmdStartCapture}, {'R', 1s, C::CmdStopAndInsert}}, "Idle"},
      {"hold exactly the threshold is a hold",
       {{'P', 0ms, C::CmdStartCapture}, {'R', kHold, C::CmdStopAndInsert}},
       "Idle"},
      {"one nanosecond shorter is a tap",
       {{'P', 0ms, C::CmdStartCapture}, {'R', kHold - 1ns, C::CmdDiscardCapture}},
       "StartWindow"},
      {"a tap's window closes on the timer",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'T', 100ms + kWindow, C::CmdNone}},
       "StartWindow"},
      {"timer just past the window",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'T', 100ms + kWindow + 1ns, C::CmdNone}},
       "Idle"},
      {"press after the closed window starts push to talk",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'T', 600ms, C::CmdNone},
        {'P', 700ms, C::CmdStartCapture}},
       "Holding"},
      {"double tap starts continuous, its release is swallowed",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'P', 200ms, C::CmdStartCaptureContinuous},
        {'R', 5s, C::CmdNone}},
       "Continuous"},
      {"second press exactly at the end of the window is inside",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'P', 100ms + kWindow, C::CmdStartCaptureContinuous}},
       "ContinuousSecondTap"},
      {"late press before the timer came behaves as after it",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'P', 100ms + kWindow + 1ns, C::CmdStartCapture},
        {'R', 2s, C::CmdStopAndInsert}},
       "Idle"},
      {"continuous ends with a second double tap",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'P', 200ms, C::CmdStartCaptureContinuous},
        {'R', 300ms, C::CmdNone},
        {'P', 10s, C::CmdNone},
        {'R', 10s + 100ms, C::CmdNone},
        {'P', 10s + 200ms, C::CmdStopAndInsert},
        {'R', 10s + 300ms, C::CmdNone}},
       "Idle"},
      {"continuous: single taps do nothing once their window is over",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'P', 200ms, C::CmdStartCaptureContinuous},
        {'R', 300ms, C::CmdNone},
        {'P', 5s, C::CmdNone},
        {'R', 5s + 50ms, C::CmdNone},
        {'T', 5s + 50ms + kWindow + 1ns, C::CmdNone},
        {'P', 20s, C::CmdNone}},
       "ContinuousKeyDown"},
      {"continuous: a late second tap before the timer goes on",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'P', 200ms, C::CmdStartCaptureContinuous},
        {'R', 300ms, C::CmdNone},
        {'P', 5s, C::CmdNone},
        {'R', 5s + 50ms, C::CmdNone},
        {'P', 5s + 50ms + kWindow + 1ns, C::CmdNone}},
       "ContinuousKeyDown"},
      {"continuous: a long hold only opens a stop window",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'P', 200ms, C::CmdStartCaptureContinuous},
        {'R', 300ms, C::CmdNone},
        {'P', 1s, C::CmdNone},
        {'R', 60s, C::CmdNone}},
       "StopWindow"},
      {"the stop window's timer returns to continuous",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'P', 200ms, C::CmdStartCaptureContinuous},
        {'R', 300ms, C::CmdNone},
        {'T', 300ms + kWindow, C::CmdNone},
        {'T', 300ms + kWindow + 1ns, C::CmdNone}},
       "Continuous"},
      {"two presses in a row",
       {{'P', 0ms, C::CmdStartCapture}, {'P', 50ms, C::CmdNone}, {'R', 1s, C::CmdStopAndInsert}},
       "Idle"},
      {"two releases in a row",
       {{'P', 0ms, C::CmdStartCapture}, {'R', 1s, C::CmdStopAndInsert}, {'R', 2s, C::CmdNone}},
       "Idle"},
      {"release without a press", {{'R', 0ms, C::CmdNone}}, "Idle"},
      {"a release while still pressed is ignored, the real one counts",
       {{'P', 0ms, C::CmdStartCapture},
        {'S', 50ms, C::CmdNone},
        {'P', 60ms, C::CmdNone},
        {'R', 1s, C::CmdStopAndInsert}},
       "Idle"},
      {"reset in the middle of a hold: its release means nothing",
       {{'P', 0ms, C::CmdStartCapture}, {'X', 0ms, C::CmdNone}, {'R', 1s, C::CmdNone}},
       "Idle"},
      {"reset during continuous: the next press is push to talk",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'P', 200ms, C::CmdStartCaptureContinuous},
        {'R', 300ms, C::CmdNone},
        {'X', 0ms, C::CmdNone},
        {'P', 350ms, C::CmdStartCapture},
        {'R', 400ms, C::CmdDiscardCapture}},
       "StartWindow"},
      {"reset in an open stop window",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'P', 200ms, C::CmdStartCaptureContinuous},
        {'R', 300ms, C::CmdNone},
        {'P', 1s, C::CmdNone},
        {'R', 1s + 50ms, C::CmdNone},
        {'X', 0ms, C::CmdNone},
        {'P', 1s + 100ms, C::CmdStartCapture}},
       "Holding"},
      {"the timer in idle or while holding changes nothing",
       {{'T', 0ms, C::CmdNone}, {'P', 10ms, C::CmdStartCapture}, {'T', 10s, C::CmdNone}, {'R', 11s, C::CmdStopAndInsert}},
       "Idle"},
      {"a hold clears no window fields it does not own",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'T', 1s, C::CmdNone},
        {'P', 2s, C::CmdStartCapture},
        {'R', 3s, C::CmdStopAndInsert},
        {'T', 3s + kWindow + 1ns, C::CmdNone}},
       "Idle"},
      // The second press of a shortcut that fires only on press.
      {"a held release stops however short the press, and opens no window",
       {{'H', 0ms, C::CmdNone},
        {'P', 10ms, C::CmdStartCapture},
        {'H', 11ms, C::CmdStopAndInsert},
        {'P', 20ms, C::CmdStartCapture},
        {'H', 21ms, C::CmdStopAndInsert}},
       "Idle"},
      {"a held release in continuous mode only opens the stop window",
       {{'P', 0ms, C::CmdStartCapture},
        {'R', 100ms, C::CmdDiscardCapture},
        {'P', 200ms, C::CmdStartCaptureContinuous},
        {'H', 210ms, C::CmdNone},
        {'P', 5s, C::CmdNone},
        {'H', 5s + 10ms, C::CmdNone}},
       "StopWindow"},
  };
  // The cases are independent of their order, since each one runs on its own parser.
  for (const Case& c : cases) runCase(c);
}

// A transition table: for each state, one run appends a press and a second run appends a release,
// so each row yields two separate cases named after the state.
TEST(Gesture, StateTable) {
  // Every state of the table, reached from idle, answers a press and a
  // release as the table says.
  struct Row {
    const char* state;
    std::vector<Step> reach;  // from idle
    // What a press right after the reach steps must return and the state it must leave; onRelease
    // and afterRelease say the same for a release.
    Command onPress;
    const char* afterPress;
    Command onRelease;
    const char* afterRelease;
  };
  // A double tap into continuous mode, then a timer step at 1 s, more than 400 ms after every
  // earlier step, so any window those steps opened has closed.
  const std::vector<Step> toContinuous = {{'P', 0ms, C::CmdStartCapture},
                                          {'R', 100ms, C::CmdDiscardCapture},
                                          {'P', 200ms, C::CmdStartCaptureContinuous},
                                          {'R', 300ms, C::CmdNone},
                                          {'T', 1s, C::CmdNone}};
  // Takes both vectors by value and returns the concatenation, so toContinuous is never changed
  // and several rows can build on it.
  auto plus = [](std::vector<Step> a, std::vector<Step> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Example: StopWindow's reach ends with a release at 9.1 s, so its press lands at 9.25 s, inside
  // the stop window, and must return CmdStopAndInsert and move to StopSecondTap.
  const Row rows[] = {
      {"Idle", {}, C::CmdStartCapture, "Holding", C::CmdNone, "Idle"},
      {"Holding", {{'P', 9s, C::CmdStartCapture}}, C::CmdNone, "Holding", C::CmdDiscardCapture, "StartWindow"},
      {"StartWindow",
       {{'P', 9s, C::CmdStartCapture}, {'R', 9s + 100ms, C::CmdDiscardCapture}},
       C::CmdStartCaptureContinuous,
       "ContinuousSecondTap",
       C::CmdNone,
       "StartWindow"},
      {"ContinuousSecondTap",
       {{'P', 0ms, C::CmdStartCapture}, {'R', 100ms, C::CmdDiscardCapture}, {'P', 200ms, C::CmdStartCaptureContinuous}},
       C::CmdNone,
       "ContinuousSecondTap",
       C::CmdNone,
       "Continuous"},
      {"Continuous", toContinuous, C::CmdNone, "ContinuousKeyDown", C::CmdNone, "Continuous"},
      {"ContinuousKeyDown",
       plus(toContinuous, {{'P', 5s, C::CmdNone}}),
       C::CmdNone,
       "ContinuousKeyDown",
       C::CmdNone,
       "StopWindow"},
      {"StopWindow",
       plus(toContinuous, {{'P', 9s, C::CmdNone}, {'R', 9s + 100ms, C::CmdNone}}),
       C::CmdStopAndInsert,
       "StopSecondTap",
       C::CmdNone,
       "StopWindow"},
      {"StopSecondTap",
       plus(toContinuous, {{'P', 9s, C::CmdNone}, {'R', 9s + 100ms, C::CmdNone}, {'P', 9s + 200ms, C::CmdStopAndInsert}}),
       C::CmdNone,
       "StopSecondTap",
       C::CmdNone,
       "Idle"},
  };
  for (const Row& r : rows) {
    for (bool press : {true, false}) {
      std::vector<Step> steps = r.reach;
      // 150 ms after the last step: inside any click window, shorter than a hold.
      const Duration last = steps.empty() ? 0ms : steps.back().at;
      // Example: Holding, reached by a press at 9 s, gets a release at 9.15 s, under the 300 ms
      // hold, so it is a tap returning CmdDiscardCapture and leaving StartWindow.
      steps.push_back({press ? 'P' : 'R', last + 150ms, press ? r.onPress : r.onRelease});
      // The row's state name becomes the case name in failure messages.
      runCase({r.state, steps, press ? r.afterPress : r.afterRelease});
    }
  }
}

TEST(Gesture, CommandNames) {
  EXPECT_EQ(CommandName(C::CmdNone), "CmdNone");
  EXPECT_EQ(CommandName(C::CmdStopAndInsert), "CmdStopAndInsert");
  // A Command value without a name of its own is expected to print as its number in the form
  // Command(9).
  EXPECT_EQ(CommandName(static_cast<Command>(9)), "Command(9)");
}

}  // namespace
}  // namespace dictation
