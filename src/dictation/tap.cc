#include "dictation/tap.h"

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"

namespace dictation {

const base::Error ErrNoAccessibility =
    base::Error::Sentinel("диктовка: нет разрешения «Универсальный доступ» — жест клавиши не слушается");
const base::Error ErrTapLost = base::Error::Sentinel("диктовка: связь с рабочим столом потеряна — жест клавиши больше не слушается");

void TapBridge::Deliver(TapRaw raw) {
  if (!out.TryPut(raw)) base::Log("диктовка: очередь жеста переполнена");
}

TapDecision classifyTap(TapKind kind, int keycode, int target, bool autorepeat, bool wasDown) {
  if (keycode != target) return {TapAction::tapSkip, wasDown};
  switch (kind) {
    case TapKind::tapKeyDown:
      if (autorepeat || wasDown) return {TapAction::tapSkip, autorepeat ? wasDown : true};
      return {TapAction::tapPress, true};
    case TapKind::tapKeyUp:
      return {wasDown ? TapAction::tapRelease : TapAction::tapSkip, false};
    case TapKind::tapFlagsChanged:
      return wasDown ? TapDecision{TapAction::tapRelease, false} : TapDecision{TapAction::tapPress, true};
  }
  return {TapAction::tapSkip, wasDown};
}

namespace {

// Owns the running tap and its thread; stops and releases them on every way
// out of Watch, the thread before the grab. `ended` ends when Run returned,
// whether asked to or because the desktop went away.
class RunningTap {
 public:
  explicit RunningTap(std::unique_ptr<KeyTap> tap)
      : tap_(std::move(tap)), thread_([this] {
          tap_->Run();
          ended.Cancel();
        }) {}
  ~RunningTap() {
    tap_->Stop();
    thread_.join();
    tap_.reset();
  }

  const base::Context ended = base::Context::Background().WithCancel();

 private:
  std::unique_ptr<KeyTap> tap_;
  std::thread thread_;
};

// Registers one notifier with each of the loop's sources for the loop's
// lifetime.
class Watching {
 public:
  template <typename Source>
  void Add(Source& s) {
    s.Watch(n_);
    undo_.push_back([&s, n = n_] { s.Unwatch(n); });
  }
  ~Watching() {
    for (auto& u : undo_) u();
  }
  base::Notifier& notifier() { return *n_; }

 private:
  std::shared_ptr<base::Notifier> n_ = std::make_shared<base::Notifier>();
  std::vector<std::function<void()>> undo_;
};

}  // namespace

base::Error WatchWith(const KeyTapOpener& open, const base::Context& ctx, int keycode, Parser* parser,
                      Duration clickWindow, CommandQueue& cmds, ResetQueue& resetParser, KeyFeed* feed) {
  // Declared before the tap: the tap's thread writes into it until the tap
  // is stopped.
  TapBridge bridge;
  std::optional<RunningTap> running;
  if (auto opened = open(keycode, [&bridge](const TapRaw& raw) { bridge.Deliver(raw); })) {
    running.emplace(std::move(*opened));
  } else if (!feed) {
    return ErrNoAccessibility;
  } else {
    base::Logf("диктовка: глобальный захват клавиши недоступен ({}) — жест принимается только от rechevik-key",
               opened.error());
  }

  Watching watching;
  watching.Add(ctx);
  watching.Add(resetParser);
  if (running) {
    watching.Add(running->ended);
    watching.Add(bridge.out);
  }
  if (feed) watching.Add(feed->out);
  base::Notifier& n = watching.notifier();

  // Waits for room rather than dropping: the service must see every
  // command. Only the end of ctx gives up.
  auto deliver = [&](Command c) {
    if (c != Command::CmdNone) (void)cmds.Put(c, ctx);
  };
  // Every release re-arms the click timer, whatever it meant: the parser's
  // window is measured from its last release.
  std::optional<TimePoint> clickTimer;
  auto handle = [&](const KeyEvent& ev) {
    const Command c = parser->Handle(ev);
    if (ev.Kind == EventKind::KeyRelease) clickTimer = base::Clock::now() + clickWindow;
    deliver(c);
  };

  bool wasDown = false;
  bool tapGone = false;
  for (;;) {
    const uint64_t gen = n.Generation();
    if (ctx.Done()) return {};
    // The desktop went away under the tap: no key will come from it any
    // more, and whoever waits for commands must learn that — unless the
    // desktop's own bindings can still hand the key in.
    if (running && !tapGone && running->ended.Done() && bridge.out.size() == 0) {
      if (!feed) return ErrTapLost;
      base::Log("диктовка: связь с рабочим столом потеряна — жест принимается только от rechevik-key");
      tapGone = true;
    }

    ResetSignal signal;
    if (resetParser.TryTake(signal) == base::TakeStatus::kOk) {
      parser->Reset();
      continue;
    }

    if (clickTimer) {
      const TimePoint now = base::Clock::now();
      if (now >= *clickTimer) {
        clickTimer.reset();
        deliver(parser->Timeout(now));
        continue;
      }
    }

    TapRaw raw;
    if (bridge.out.TryTake(raw) == base::TakeStatus::kOk) {
      const TapDecision d = classifyTap(raw.kind, raw.keycode, keycode, raw.autorepeat, wasDown);
      wasDown = d.nowDown;
      if (d.action == TapAction::tapPress) {
        handle({EventKind::KeyPress, base::Clock::now(), false});
      } else if (d.action == TapAction::tapRelease) {
        handle({EventKind::KeyRelease, base::Clock::now(), false});
      }
      continue;
    }

    FedEdge fed;
    if (feed && feed->out.TryTake(fed) == base::TakeStatus::kOk) {
      handle(fedKeyEvent(fed, parser->keyDown()));
      continue;
    }

    n.WaitChange(gen, clickTimer);
  }
}

}  // namespace dictation
