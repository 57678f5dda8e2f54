#include "dictation/tap.h"

#include <optional>
#include <thread>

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

// Registers a notifier with the loop's sources for the loop's lifetime.
class Watching {
 public:
  Watching(const base::Context& ctx, const base::Context& tapEnded, base::Queue<TapRaw>& out, ResetQueue& reset)
      : n_(std::make_shared<base::Notifier>()), ctx_(ctx), tapEnded_(tapEnded), out_(out), reset_(reset) {
    ctx_.Watch(n_);
    tapEnded_.Watch(n_);
    out_.Watch(n_);
    reset_.Watch(n_);
  }
  ~Watching() {
    ctx_.Unwatch(n_);
    tapEnded_.Unwatch(n_);
    out_.Unwatch(n_);
    reset_.Unwatch(n_);
  }
  base::Notifier& notifier() { return *n_; }

 private:
  std::shared_ptr<base::Notifier> n_;
  base::Context ctx_;
  base::Context tapEnded_;
  base::Queue<TapRaw>& out_;
  ResetQueue& reset_;
};

}  // namespace

base::Error WatchWith(const KeyTapOpener& open, const base::Context& ctx, int keycode, Parser* parser,
                      Duration clickWindow, CommandQueue& cmds, ResetQueue& resetParser) {
  // Declared before the tap: the tap's thread writes into it until the tap
  // is stopped.
  TapBridge bridge;
  auto opened = open(keycode, [&bridge](const TapRaw& raw) { bridge.Deliver(raw); });
  if (!opened) return ErrNoAccessibility;
  RunningTap running(std::move(*opened));

  Watching watching(ctx, running.ended, bridge.out, resetParser);
  base::Notifier& n = watching.notifier();

  // Waits for room rather than dropping: the service must see every
  // command. Only the end of ctx gives up.
  auto deliver = [&](Command c) {
    if (c != Command::CmdNone) (void)cmds.Put(c, ctx);
  };

  bool wasDown = false;
  std::optional<TimePoint> clickTimer;
  for (;;) {
    const uint64_t gen = n.Generation();
    if (ctx.Done()) return {};
    // The desktop went away under the tap: no key will come any more, and
    // whoever waits for commands must learn that.
    if (running.ended.Done() && bridge.out.size() == 0) return ErrTapLost;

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
        deliver(parser->Handle({EventKind::KeyPress, base::Clock::now(), false}));
      } else if (d.action == TapAction::tapRelease) {
        const Command c = parser->Handle({EventKind::KeyRelease, base::Clock::now(), false});
        // Re-armed on every release, whatever it meant: the parser's window
        // is measured from its last release.
        clickTimer = base::Clock::now() + clickWindow;
        deliver(c);
      }
      continue;
    }

    n.WaitChange(gen, clickTimer);
  }
}

}  // namespace dictation
