/*
 * Turns the edges that request handlers report into timed FedEdge values on the queue `out`.
 * Deliver picks the sender's time or the arrival time, updates the press and hold state under mu_,
 * and queues without blocking. A hold is queued as a press and then arms the release watch.
 * fedKeyEvent maps each edge to the parser's event.
 */
#include "dictation/key_feed.h"

#include "base/log.h"

namespace dictation {

const base::Error ErrDictationOff = base::Error::Sentinel("диктовка не запущена");
const base::Error ErrKeyFeedFull = base::Error::Sentinel("очередь жеста переполнена");
const base::Error ErrNoReleaseWatch = base::Error::Sentinel(
    "в этом сеансе отпускание клавиши не отследить — назначьте клавише rechevik-key toggle");

std::optional<KeyEdge> ParseKeyEdge(std::string_view word) {
  if (word == "down") return KeyEdge::down;
  if (word == "up") return KeyEdge::up;
  if (word == "toggle") return KeyEdge::toggle;
  if (word == "hold") return KeyEdge::hold;
  return std::nullopt;
}

base::Error KeyFeed::Deliver(KeyEdge edge, std::optional<TimePoint> sentAt) {
  const TimePoint now = base::Clock::now();
  FedEdge e{edge, now};
  // The sender's time is used only if it is not in the future and at most 10 s old. For example,
  // sent 3 s ago gives at = sentAt and late = 3 s, while sent 12 s ago keeps the arrival time.
  if (sentAt && *sentAt <= now && now - *sentAt <= kFedEdgeMaxAge) {
    e.at = *sentAt;
    e.sent = true;
    e.late = now - *sentAt;
  }
  if (edge == KeyEdge::hold) {
    {
      std::lock_guard l(mu_);
      if (!arm_) return ErrNoReleaseWatch;
      // A repeat of the held shortcut, or a run that started before the
      // last hold ended and arrives after it.
      if (holding_ || (holdEnded_ && e.at <= *holdEnded_)) return {};
      holding_ = down_ = true;
      lastPress_ = e.at;
    }
    e.edge = KeyEdge::down;
    if (base::Error err = put(e)) return err;
    // arm_ is called outside mu_, after the press is queued. If it fails, an up is delivered so
    // the press does not stay down.
    if (base::Error err = arm_()) {
      base::Logf("диктовка: отпускание клавиши не отследить: {} — запись остановлена", err);
      (void)Deliver(KeyEdge::up);
      return err;
    }
    return {};
  }
  {
    std::lock_guard l(mu_);
    if (edge == KeyEdge::up) {
      // The end of a hold is stamped with the arrival time, and later hold timestamps are compared
      // against it.
      if (holding_) holdEnded_ = now;
      holding_ = down_ = false;
    } else if (edge == KeyEdge::toggle || !down_) {
      lastPress_ = e.at;
      down_ = edge == KeyEdge::down;
    }
  }
  return put(e);
}

std::optional<TimePoint> KeyFeed::LastPress() const {
  std::lock_guard l(mu_);
  return lastPress_;
}

base::Error KeyFeed::put(FedEdge e) {
  if (out.TryPut(e)) return {};
  // A closed queue and a full queue are told apart so that each gets its own error.
  if (out.closed()) {
    base::Log("диктовка: нажатие клавиши отклонено — диктовка не работает");
    return ErrDictationOff;
  }
  base::Log("диктовка: очередь жеста переполнена");
  return ErrKeyFeedFull;
}

KeyEvent fedKeyEvent(const FedEdge& e, bool keyDown) {
  switch (e.edge) {
    case KeyEdge::down:
    case KeyEdge::hold:
      return {EventKind::KeyPress, e.at, false, false};
    case KeyEdge::up:
      return {EventKind::KeyRelease, e.at, false, false};
    case KeyEdge::toggle:
      // A toggle becomes a release only when the parser holds the key down.
      if (keyDown) return {EventKind::KeyRelease, e.at, false, true};
      return {EventKind::KeyPress, e.at, false, false};
  }
  // Reached only for a value outside the enum.
  return {EventKind::KeyRelease, e.at, false, false};
}

}  // namespace dictation
