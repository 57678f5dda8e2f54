// The gesture key as a desktop's own key bindings report it.
//
// Where no program may listen to the keyboard of the whole desktop
// (Wayland), the compositor binds the key itself and runs `rechevik-key
// down|up|toggle` on its press and release; each run becomes one request to
// the program and one edge here. The key tap's loop reads these edges
// beside the window system's (tap.h) and feeds them to the same parser, so
// hold, tap and double tap mean what they mean on X11.
//
// Edges carry no time from the sender: each is stamped when it arrives.
#pragma once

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
};

// "down", "up", "toggle"; nothing for any other word.
std::optional<KeyEdge> ParseKeyEdge(std::string_view word);

struct FedEdge {
  KeyEdge edge = KeyEdge::down;
  TimePoint at{};  // when the edge arrived
};

// The request is refused: dictation does not run (it did not start, or the
// program is quitting).
extern const base::Error ErrDictationOff;
// The loop has fallen far behind; the edge is lost.
extern const base::Error ErrKeyFeedFull;

inline constexpr size_t kKeyFeedSize = 64;

// The hand-over from request handlers to the key tap's loop.
class KeyFeed {
 public:
  // Stamps the edge and queues it without waiting.
  // REQUIRES: nothing; any thread.
  base::Error Deliver(KeyEdge edge);
  // Later edges are refused with ErrDictationOff. Called when the loop ends.
  void Close() { out.Close(); }

  base::Queue<FedEdge> out{kKeyFeedSize};
};

// The parser's event for a fed edge, given whether the parser holds the key
// down now. Repeated downs (a compositor repeating a held binding) and ups
// without a down are left to the parser, which ignores them; a toggle looks
// at the parser's state rather than at earlier toggles, so a capture that
// ended by itself (and reset the parser) is followed by a new one, and a
// lost toggle costs one press at most.
KeyEvent fedKeyEvent(const FedEdge& e, bool keyDown);

}  // namespace dictation
