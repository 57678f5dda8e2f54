// Putting recognised text into the application the user dictated into.
//
// The text always goes through the clipboard; when the window that had the
// focus at the start of the capture is still in front and the gesture key
// has been let go, a paste keystroke follows. Every clipboard write is first
// announced to the journal of own writes, so that a recording's attachment
// grabber does not save dictated text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "dictation/desktop.h"
#include "platform/clipboard.h"
#include "platform/clipself.h"

namespace dictation {

extern const base::Error ErrNoFrontWindow;     // "диктовка: нет активного окна"
extern const base::Error ErrEmptyText;         // "диктовка: пустой текст, буфер не трогаем"
extern const base::Error ErrEmptyBufferText;   // "автодиктант: пустой текст, буфер не трогаем"

enum InsertResult : int {
  InsertFailed = 0,      // nothing inserted; the error says why
  InsertPasted = 1,      // written to the clipboard and pasted
  InsertBufferOnly = 2,  // written to the clipboard only
};

struct Inserted {
  InsertResult Result = InsertFailed;
  base::Error Err;
};

inline constexpr std::chrono::milliseconds waitReleaseTimeout{2000};
inline constexpr std::chrono::milliseconds waitReleasePoll{10};
// How long the clipboard is kept for a paste that its target has not read
// yet.
inline constexpr std::chrono::milliseconds pasteServeTimeout{1000};

// What Insert decides before touching the clipboard.
struct insertPlan {
  bool writeBuffer = false;
  bool autoPaste = false;
};

insertPlan planInsert(const base::Error& resolveErr, bool sameWindow, bool keysReleased);
InsertResult finalizeInsert(bool autoPaste, bool windowSameNow, bool pasted);

// Polls isDown until it reports the key up (released), the timeout passes
// (not released) or it fails (the error). The first query is immediate.
base::Result<bool> waitKeyReleased(const std::function<base::Result<bool>()>& isDown,
                                   std::chrono::milliseconds timeout, std::chrono::milliseconds poll);

class Insertion {
 public:
  // `own` must outlive this object.
  Insertion(std::shared_ptr<platform::Clipboard> board, std::shared_ptr<Desktop> desktop,
            platform::clipself::Journal* own = &platform::clipself::Default());

  // The window in front now, remembered at the start of a capture.
  base::Result<Focus> CaptureFocus();

  // Writes text to the clipboard and, when startFocus is still in front
  // and the gesture key is up within waitReleaseTimeout, pastes it. Blocks
  // for at most about that long plus the desktop's calls, plus up to
  // pasteServeTimeout while an earlier paste is still unread. Any thread.
  //
  // The desktop hands the clipboard to the pasting window only when that
  // window asks for it, some time after the keystroke. So after a paste the
  // clipboard is kept as it is until the paste has been served or
  // pasteServeTimeout has passed; the next write (Insert or WriteClipboard)
  // waits for that. Writes and their pastes do not interleave.
  Inserted Insert(Focus startFocus, int gestureKeycode, std::string_view text);

  // Writes text to the clipboard without pasting (the end of
  // auto-dictation). Any thread.
  base::Error WriteClipboard(std::string_view text);

  // The first call initialises the clipboard; every call returns that
  // outcome.
  base::Error ensureClipboard();

  // Announces the text to the journal, then writes it: the mark has to be
  // there before anyone can see the clipboard change.
  base::Error writeOwnText(const base::Context& ctx, std::string_view text);

  // For tests: shorter waits for the gesture key.
  std::chrono::milliseconds releaseTimeout = waitReleaseTimeout;
  std::chrono::milliseconds releasePoll = waitReleasePoll;
  std::chrono::milliseconds serveTimeout = pasteServeTimeout;

 private:
  // A paste whose reader may not have been served yet.
  struct pendingPaste {
    uint64_t served;  // the clipboard's count before the keystroke
    base::Clock::time_point until;
  };
  // REQUIRES: writeMu_ held.
  void waitPendingPaste();

  std::shared_ptr<platform::Clipboard> board_;
  std::shared_ptr<Desktop> desktop_;
  platform::clipself::Journal* own_;
  std::mutex writeMu_;                  // one write-and-paste at a time
  std::optional<pendingPaste> pending_;  // guarded by writeMu_
};

}  // namespace dictation
