#include "dictation/tap.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"

namespace dictation {

const base::Error ErrKeyNotHeard = base::Error::Sentinel("диктовка: клавиша диктовки не слушается");
const base::Error ErrTapLost = base::Error::Sentinel("диктовка: связь с X-сервером потеряна — клавиша диктовки больше не слушается");
const base::Error ErrNoDisplay = base::Error::Sentinel("X-дисплей не открывается");
const base::Error ErrKeyTaken = base::Error::Sentinel("клавишу уже перехватила другая программа");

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
  RunningTap(std::unique_ptr<KeyTap> tap, std::shared_ptr<base::Notifier> n) : n_(std::move(n)), tap_(std::move(tap)) {
    ended.Watch(n_);
    thread_ = std::thread([this] {
      tap_->Run();
      ended.Cancel();
    });
  }
  ~RunningTap() {
    tap_->Stop();
    thread_.join();
    tap_.reset();
    ended.Unwatch(n_);
  }

  const base::Context ended = base::Context::Background().WithCancel();

 private:
  std::shared_ptr<base::Notifier> n_;
  std::unique_ptr<KeyTap> tap_;
  std::thread thread_;
};

// What the user can do about a tap that cannot be set up.
std::string advice(const base::Error& cause) {
  if (base::Is(cause, ErrKeyTaken)) {
    return "закройте программу, которая её держит, или выберите другую клавишу (dictation.keycode)";
  }
  return "запустите речевичку в графическом сеансе X11 (с заданной переменной DISPLAY) или привяжите "
         "клавишу к rechevik-key в сочетаниях клавиш рабочего стола";
}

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
  const std::shared_ptr<base::Notifier>& shared() { return n_; }

 private:
  std::shared_ptr<base::Notifier> n_ = std::make_shared<base::Notifier>();
  std::vector<std::function<void()>> undo_;
};

}  // namespace

base::Error WatchWith(const KeyTapOpener& open, const base::Context& ctx, int keycode, Parser* parser,
                      Duration clickWindow, CommandQueue& cmds, ResetQueue& resetParser, KeyFeed* feed,
                      Duration retry) {
  // Declared before the tap: the tap's thread writes into it until the tap
  // is stopped.
  TapBridge bridge;
  Watching watching;
  watching.Add(ctx);
  watching.Add(resetParser);
  watching.Add(bridge.out);
  if (feed) watching.Add(feed->out);
  base::Notifier& n = watching.notifier();

  std::optional<RunningTap> running;
  auto sink = [&bridge](const TapRaw& raw) { bridge.Deliver(raw); };
  if (auto opened = open(keycode, sink)) {
    running.emplace(std::move(*opened), watching.shared());
  } else if (!feed) {
    return base::Errorf("{}: {} — {}", ErrKeyNotHeard, opened.error(), advice(opened.error()));
  } else {
    base::Logf("{}: {} — пока жест принимается только от rechevik-key; клавиша заработает сама, как только "
               "X-дисплей откроется и клавиша будет свободна",
               ErrKeyNotHeard, opened.error());
  }
  // When to try again to set up the tap; only with a feed, which serves
  // meanwhile.
  std::optional<TimePoint> retryAt;
  if (!running) retryAt = base::Clock::now() + retry;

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
  // When the key came up, as its sender saw it, for a fed release that
  // found no press.
  // (An empty optional here trips g++ 12's -Wmaybe-uninitialized at -O2.)
  bool overtook = false;
  TimePoint overtaken{};
  for (;;) {
    const uint64_t gen = n.Generation();
    if (ctx.Done()) return {};
    // The X server went away under the tap: no key will come from it any
    // more, and whoever waits for commands must learn that — unless the
    // desktop's own bindings can still hand the key in while the tap is
    // set up again.
    if (running && running->ended.Done() && bridge.out.size() == 0) {
      if (!feed) return ErrTapLost;
      base::Log("диктовка: связь с X-сервером потеряна — пока жест принимается только от rechevik-key; "
                "клавиша заработает сама, как только X-дисплей вернётся");
      running.reset();
      retryAt = base::Clock::now() + retry;
      continue;
    }
    if (retryAt && base::Clock::now() >= *retryAt) {
      if (auto opened = open(keycode, sink)) {
        running.emplace(std::move(*opened), watching.shared());
        retryAt.reset();
        // Whatever the old tap last saw of the key, the new one starts
        // from a key that is up.
        wasDown = false;
        base::Log("диктовка: клавиша диктовки снова слушается");
      } else {
        retryAt = base::Clock::now() + retry;
      }
      continue;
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
      const KeyEvent ev = fedKeyEvent(fed, parser->keyDown());
      const bool press = ev.Kind == EventKind::KeyPress;
      if (fed.late >= kFedEdgeSlow) {
        base::Logf("диктовка: {} клавиши дошло до программы через {:.1f} с", press ? "нажатие" : "отпускание",
                   std::chrono::duration<double>(fed.late).count());
      }
      // The press and the release come in two runs of rechevik-key that
      // nothing keeps in step: a release may overtake its press (a quick
      // tap's often does, and their times may even come out the wrong way
      // round). Such a release finds no press and means nothing alone; the
      // press it overtook comes next, and the two make the gesture they
      // were. Without this the press would start a capture that nothing
      // stops.
      if (press && overtook && fed.at <= overtaken + kFedOvertaking) {
        const TimePoint releasedAt = std::max(overtaken, fed.at);
        overtook = false;
        base::Log("диктовка: нажатие клавиши дошло позже её отпускания");
        handle(ev);
        handle({EventKind::KeyRelease, releasedAt, false, false});
        continue;
      }
      if (press) overtook = false;
      if (!press && !parser->keyDown() && fed.edge == KeyEdge::up && fed.sent) {
        overtook = true;
        overtaken = fed.at;
      }
      handle(ev);
      continue;
    }

    std::optional<TimePoint> wake = clickTimer;
    if (retryAt && (!wake || *retryAt < *wake)) wake = retryAt;
    n.WaitChange(gen, wake);
  }
}

}  // namespace dictation
