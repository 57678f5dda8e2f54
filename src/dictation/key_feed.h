// The gesture key as a desktop's own key bindings report it.
//
// Where no program may listen to the keyboard of the whole desktop
// (Wayland), the compositor binds the key itself and runs `rechevik-key
// down|up|toggle` on its press and release; each run becomes one request to
// the program and one edge here. The key tap's loop reads these edges
// beside the window system's (tap.h) and feeds them to the same parser, so
// hold, tap and double tap mean what they mean on X11.
//
// The press and the release of one hold come in two runs of the command,
// two processes and two requests that nothing keeps in step: a run may
// start late on a busy machine, or its request wait for the program. So
// each edge carries the time the command started (the machine's monotonic
// clock, which every process shares), and the hold is measured between the
// key's edges, not between their arrivals; an edge without a usable time is
// stamped when it arrives.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/queue.h"
#include "dictation/gesture.h"

namespace dictation {

enum class KeyEdge {
  down = 0,
  up = 1,
  // For shortcuts that fire only on press: a press when the key is up, a
  // release that ends the hold when it is down.
  toggle = 2,
  // A press whose release no desktop reports: the next input of the user
  // ends it (the feed's release watch). A shortcut held down runs its
  // command again and again; those runs change nothing.
  hold = 3,
};

// "down", "up", "toggle", "hold"; nothing for any other word.
std::optional<KeyEdge> ParseKeyEdge(std::string_view word);

struct FedEdge {
  KeyEdge edge = KeyEdge::down;
  TimePoint at{};  // when the key moved, as the sender saw it
  // The time is the sender's, not the arrival's.
  bool sent = false;
  // How long the edge took from the sender to the program.
  Duration late{};
};

// A sender's time further back than this is not believed: the edge is
// stamped on arrival instead.
inline constexpr Duration kFedEdgeMaxAge = std::chrono::seconds(10);
// An edge that took longer than this to arrive is logged.
inline constexpr Duration kFedEdgeSlow = std::chrono::seconds(1);
// A press whose sender saw it at most this long after the time of a
// release that arrived before it and found no press is that release's
// press: the two runs of the command started out of order. Only for edges
// with the sender's times.
inline constexpr Duration kFedOvertaking = std::chrono::milliseconds(500);

// The request is refused: dictation does not run (it did not start, or the
// program is quitting).
extern const base::Error ErrDictationOff;
// The loop has fallen far behind; the edge is lost.
extern const base::Error ErrKeyFeedFull;
// A hold came, but this session cannot see the key let go.
extern const base::Error ErrNoReleaseWatch;

inline constexpr size_t kKeyFeedSize = 64;

// The hand-over from request handlers to the key tap's loop.
class KeyFeed {
 public:
  // Queues the edge without waiting, with the time the sender saw it
  // (`sentAt`, on base::Clock) when that lies in the last kFedEdgeMaxAge,
  // else with the time of arrival.
  // REQUIRES: nothing; any thread.
  // A hold is queued as a press and arms the release watch, which is to
  // call Deliver(up) at the user's next input; a hold while one is on, or
  // one its sender saw before the last hold ended, is a repeat and changes
  // nothing. Without a release watch a hold is refused (ErrNoReleaseWatch).
  base::Error Deliver(KeyEdge edge, std::optional<TimePoint> sentAt = std::nullopt);
  // Later edges are refused with ErrDictationOff. Called when the loop ends.
  void Close() { out.Close(); }

  // Sets the release watch of holds: asks for one Deliver(up) at the next
  // input and returns once that input will be seen. Before any Deliver.
  void SetReleaseWatch(std::function<base::Error()> arm) { arm_ = std::move(arm); }

  // When the key was last pressed (a press, a toggle, the start of a hold):
  // the sender's time; nothing before the first. Any thread.
  std::optional<TimePoint> LastPress() const;

  base::Queue<FedEdge> out{kKeyFeedSize};

 private:
  base::Error put(FedEdge e);

  std::function<base::Error()> arm_;
  mutable std::mutex mu_;
  std::optional<TimePoint> lastPress_;  // guarded by mu_
  bool down_ = false;                   // guarded by mu_: a press or hold not yet released
  bool holding_ = false;                // guarded by mu_
  std::optional<TimePoint> holdEnded_;  // guarded by mu_
};

// The parser's event for a fed edge, given whether the parser holds the key
// down now. Repeated downs (a compositor repeating a held binding) and ups
// without a down are left to the parser, which ignores them; a toggle looks
// at the parser's state rather than at earlier toggles, so a capture that
// ended by itself (and reset the parser) is followed by a new one, and a
// lost toggle costs one press at most.
KeyEvent fedKeyEvent(const FedEdge& e, bool keyDown);

}  // namespace dictation
