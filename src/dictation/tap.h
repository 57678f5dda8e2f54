// The key tap's loop: turns the raw events of the gesture key into clean
// press and release edges, feeds them to the gesture parser, runs its
// click-window timer and hands the resulting commands to the dictation
// service.
//
// Two sources feed the one parser: the window system's key tap (X11), and
// the edges that the desktop's own key bindings hand in through
// `rechevik-key` (key_feed.h). The second serves where the first cannot be
// set up (no X display, a Wayland session, the key taken by another
// program), and it keeps working while the X tap runs: on a Wayland desktop
// with XWayland the X grab succeeds but only sees the key while an X window
// has the focus, so the compositor's bindings must still get through.
#pragma once

#include <chrono>
#include <cstddef>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "dictation/gesture.h"
#include "dictation/key_feed.h"
#include "dictation/key_tap.h"

namespace dictation {

// The tap cannot be set up: no X display, or the key is taken. Watch wraps
// it with the reason (ErrNoDisplay, ErrKeyTaken) and what to do about it.
extern const base::Error ErrKeyNotHeard;
// The tap stopped by itself: the connection to the X server was lost.
extern const base::Error ErrTapLost;

// How often a loop with a key feed tries again to set up a tap that could
// not be set up or was lost, so that the key comes back with the display.
inline constexpr Duration kTapRetry = std::chrono::seconds(2);

inline constexpr size_t kTapQueueSize = 64;
// Capacities the service's wiring gives the two queues of Watch.
inline constexpr size_t kCommandQueueSize = 4;
inline constexpr size_t kResetQueueSize = 1;

// The hand-over from the platform's thread to the loop.
class TapBridge {
 public:
  // Never waits: when the loop has fallen 64 events behind, the event is
  // logged and lost (it is still swallowed by the platform).
  void Deliver(TapRaw raw);
  base::Queue<TapRaw> out{kTapQueueSize};
};

enum class TapAction { tapSkip = 0, tapPress = 1, tapRelease = 2 };

struct TapDecision {
  TapAction action = TapAction::tapSkip;
  bool nowDown = false;  // the key's physical state after the event
};

// How the loop reads one raw event, given the key state it recorded
// (`wasDown`, false at start). Repeats and doubled downs are dropped, and a
// modifier key's flags-changed events toggle it.
TapDecision classifyTap(TapKind kind, int keycode, int target, bool autorepeat, bool wasDown);

struct ResetSignal {};
using CommandQueue = base::Queue<Command>;
using ResetQueue = base::Queue<ResetSignal>;

// Listens to `keycode` and to the edges of `feed` (may be null) until ctx
// ends, then returns no error. The parser is the loop's alone while it
// runs. Commands are put into `cmds`, waiting for room; a signal on
// `resetParser` resets the parser.
//
// Without a feed, returns ErrKeyNotHeard at once when the tap cannot be
// set up, and ErrTapLost when the tap ends by itself (the X server went
// away). With a feed, either is logged once, the loop goes on with the feed
// alone and tries to set the tap up again every `retry`; once it succeeds
// (the display is back, the key free again), that is logged too and the key
// works as before.
// Defined with the desktop's key tap (rech_dictation_x11).
base::Error Watch(const base::Context& ctx, int keycode, Parser* parser, Duration clickWindow,
                  CommandQueue& cmds, ResetQueue& resetParser, KeyFeed* feed = nullptr);

// Watch on the key tap that `open` sets up.
base::Error WatchWith(const KeyTapOpener& open, const base::Context& ctx, int keycode, Parser* parser,
                      Duration clickWindow, CommandQueue& cmds, ResetQueue& resetParser, KeyFeed* feed = nullptr,
                      Duration retry = kTapRetry);

}  // namespace dictation
