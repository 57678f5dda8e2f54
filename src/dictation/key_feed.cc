#include "dictation/key_feed.h"

#include "base/log.h"

namespace dictation {

const base::Error ErrDictationOff = base::Error::Sentinel("диктовка не запущена");
const base::Error ErrKeyFeedFull = base::Error::Sentinel("очередь жеста переполнена");

std::optional<KeyEdge> ParseKeyEdge(std::string_view word) {
  if (word == "down") return KeyEdge::down;
  if (word == "up") return KeyEdge::up;
  if (word == "toggle") return KeyEdge::toggle;
  return std::nullopt;
}

base::Error KeyFeed::Deliver(KeyEdge edge, std::optional<TimePoint> sentAt) {
  const TimePoint now = base::Clock::now();
  FedEdge e{edge, now};
  if (sentAt && *sentAt <= now && now - *sentAt <= kFedEdgeMaxAge) {
    e.at = *sentAt;
    e.sent = true;
    e.late = now - *sentAt;
  }
  if (out.TryPut(e)) return {};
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
      return {EventKind::KeyPress, e.at, false, false};
    case KeyEdge::up:
      return {EventKind::KeyRelease, e.at, false, false};
    case KeyEdge::toggle:
      if (keyDown) return {EventKind::KeyRelease, e.at, false, true};
      return {EventKind::KeyPress, e.at, false, false};
  }
  return {EventKind::KeyRelease, e.at, false, false};
}

}  // namespace dictation
