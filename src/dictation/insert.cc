/*
 * Implements Insertion: each write checks which window is in front against the capture's focus,
 * waits for the gesture key to come up, marks the text in the journal and writes the clipboard,
 * then may send a paste keystroke. writeMu_ and pending_ are shared by Insert and WriteClipboard,
 * so every write first waits for the previous paste to be served. planInsert and finalizeInsert
 * hold the pure decisions.
 */
#include "dictation/insert.h"

#include <thread>

namespace dictation {

const base::Error ErrNoFrontWindow = base::Error::Sentinel("диктовка: нет активного окна");
const base::Error ErrEmptyText = base::Error::Sentinel("диктовка: пустой текст, буфер не трогаем");
const base::Error ErrEmptyBufferText = base::Error::Sentinel("автодиктант: пустой текст, буфер не трогаем");

// The buffer is written whenever a front window was found. The paste also needs the same window
// and a released key. For example, no error, same window and key still down gives writeBuffer true
// and autoPaste false, which ends as buffer only.
insertPlan planInsert(const base::Error& resolveErr, bool sameWindow, bool keysReleased) {
  insertPlan p;
  p.writeBuffer = !resolveErr;
  p.autoPaste = p.writeBuffer && sameWindow && keysReleased;
  return p;
}

InsertResult finalizeInsert(bool autoPaste, bool windowSameNow, bool pasted) {
  // Never yields InsertFailed: any lost condition falls back to buffer only.
  return autoPaste && windowSameNow && pasted ? InsertPasted : InsertBufferOnly;
}

base::Result<bool> waitKeyReleased(const std::function<base::Result<bool>()>& isDown,
                                   std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  const auto deadline = base::Clock::now() + timeout;
  for (;;) {
    auto down = isDown();
    if (!down) return down.error();
    // The key is queried before the deadline is checked, so a zero timeout still asks once.
    if (!*down) return true;
    if (base::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

Insertion::Insertion(std::shared_ptr<platform::Clipboard> board, std::shared_ptr<Desktop> desktop,
                     platform::clipself::Journal* own)
    : board_(std::move(board)), desktop_(std::move(desktop)), own_(own) {}

base::Result<Focus> Insertion::CaptureFocus() {
  Focus id = desktop_->FrontWindowID();
  // A front window ID of 0 means there is none.
  if (id == 0) return ErrNoFrontWindow;
  return id;
}

base::Error Insertion::ensureClipboard() { return board_->Init(); }

base::Error Insertion::writeOwnText(const base::Context& ctx, std::string_view text) {
  if (ctx.Done()) return ctx.Err();
  own_->Mark(text);
  return board_->WriteText(text);
}

Inserted Insertion::Insert(Focus startFocus, int gestureKeycode, std::string_view text) {
  if (text.empty()) return {InsertFailed, ErrEmptyText};

  Focus id = desktop_->FrontWindowID();
  base::Error resolveErr = id == 0 ? ErrNoFrontWindow : base::Error();
  bool sameWindow = !resolveErr && id == startFocus;

  bool keysReleased = true;
  // The key wait is skipped when the paste is already ruled out, leaving keysReleased true. A
  // failed key query counts as not released.
  if (!resolveErr && sameWindow) {
    auto released = waitKeyReleased([&] { return desktop_->KeyIsDown(gestureKeycode); }, releaseTimeout,
                                    releasePoll);
    keysReleased = released.ok() && *released;
  }

  insertPlan plan = planInsert(resolveErr, sameWindow, keysReleased);
  if (!plan.writeBuffer) return {InsertFailed, resolveErr};
  std::lock_guard<std::mutex> l(writeMu_);
  // Must come after taking the lock: a new write could otherwise overwrite the clipboard before
  // the earlier paste's target has read it.
  waitPendingPaste();
  if (base::Error err = ensureClipboard()) return {InsertFailed, base::Errorf("диктовка: clipboard.Init: {}", err)};
  if (base::Error err = writeOwnText(base::Context::Background(), text)) {
    return {InsertFailed, base::Errorf("диктовка: запись в буфер обмена: {}", err)};
  }
  if (!plan.autoPaste) return {InsertBufferOnly, {}};

  // The user may have switched windows while the clipboard was written.
  Focus idNow = desktop_->FrontWindowID();
  bool windowSameNow = idNow != 0 && idNow == startFocus;
  // The count is read before the keystroke, so WaitServed can tell when the target has fetched
  // this text.
  const uint64_t served = board_->Served();
  bool pasted = windowSameNow && desktop_->SendCmdV() == 0;
  // A pending paste is recorded only when the keystroke was sent, which the code takes to be a
  // return of 0.
  if (pasted) pending_ = pendingPaste{served, base::Clock::now() + serveTimeout};
  return {finalizeInsert(plan.autoPaste, windowSameNow, pasted), {}};
}

void Insertion::waitPendingPaste() {
  if (!pending_) return;
  (void)board_->WaitServed(pending_->served, pending_->until);
  pending_.reset();
}

base::Error Insertion::WriteClipboard(std::string_view text) {
  if (text.empty()) return ErrEmptyBufferText;
  std::lock_guard<std::mutex> l(writeMu_);
  waitPendingPaste();
  if (base::Error err = ensureClipboard()) return base::Errorf("автодиктант: clipboard.Init: {}", err);
  if (base::Error err = writeOwnText(base::Context::Background(), text)) {
    return base::Errorf("автодиктант: запись в буфер обмена: {}", err);
  }
  return {};
}

}  // namespace dictation
