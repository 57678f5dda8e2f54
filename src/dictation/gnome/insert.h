// Putting dictated text into the focused window of a GNOME Wayland session,
// through mutter's RemoteDesktop API on the session bus.
//
// GNOME tells no program which window has the focus and lets none write the
// clipboard or send keys by the Wayland protocols that other compositors
// offer; a RemoteDesktop session does both. One session is opened for each
// text and closed right after, so the shell's "screen is shared" indicator
// shows only while text goes in:
//   1. wait until the keys of the dictation shortcut are let go, by mutter's
//      idle monitor (held modifiers would turn Ctrl+V into another chord);
//   2. open the session and send a throwaway Shift: a session's first key
//      only makes the keyboard, and is lost, on a desktop that had none;
//   3. read the user's clipboard, then offer the text as the clipboard;
//   4. send the paste chord; the pasting window reading the clipboard is
//      the proof that the paste happened;
//   5. proven: put the user's clipboard back; not proven: the text stays on
//      the clipboard for the user to paste;
//   6. when the clipboard cannot be used at all, type the text key by key,
//      but only when the active keyboard layout has every character of it:
//      mutter drops a key it cannot find in the layout without telling.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/notifier.h"
#include "base/result.h"
#include "config/config.h"
#include "dictation/insert.h"
#include "platform/clipself.h"

namespace dictation::gnome {

// The text has characters that the active keyboard layout cannot type, and
// the clipboard could not be used.
extern const base::Error ErrLayoutLacks;

// When the key that starts and stops dictation was last pressed (the time
// the desktop ran the shortcut's command); nothing when it never was.
using LastPress = std::function<std::optional<base::Clock::time_point>()>;

class Inserter {
 public:
  // `own` must outlive this object.
  Inserter(config::PasteChord chord, LastPress lastPress,
           platform::clipself::Journal* own = &platform::clipself::Default());

  // GNOME does not say which window has the focus: always the one window.
  Focus CaptureFocus() const { return kFocused; }

  // Steps 1–6 above. InsertPasted once the pasting window has read the
  // text (or the layout typed it), InsertBufferOnly when the text was left
  // on the clipboard, InsertFailed with the reason otherwise. One text at a
  // time; any thread.
  Inserted Insert(std::string_view text);

  // Leaves text on the clipboard through a session of its own, without
  // pasting. Any thread.
  base::Error WriteClipboard(std::string_view text);

  static constexpr Focus kFocused = 1;

  // Tunables, shorter in tests.
  std::chrono::milliseconds releaseTimeout = waitReleaseTimeout;
  std::chrono::milliseconds releasePoll = waitReleasePoll;
  // How long input must have stopped after the key's press before the keys
  // count as let go.
  std::chrono::milliseconds releaseQuiet{30};
  // How long a window may take to read the clipboard after the chord.
  std::chrono::milliseconds pasteProof{1500};
  // The least time between the throwaway key and the chord.
  std::chrono::milliseconds firstKeySettle{120};

 private:
  // Whether the user has let go of the shortcut's keys within the timeout.
  bool waitReleased();

  const config::PasteChord chord_;
  const LastPress lastPress_;
  platform::clipself::Journal* own_;
  std::mutex mu_;  // one session at a time
};

// Whether every character of text has a key in the keyboard layout
// `layout` (an XKB layout name, optionally "layout+variant" as GNOME's input
// sources spell it).
bool LayoutTypes(const std::string& layout, std::string_view text);

// The keyboard layout GNOME uses now: the first of the input sources most
// recently used, else of those configured, else "us".
std::string ActiveLayout();

}  // namespace dictation::gnome
