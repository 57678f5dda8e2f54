#include "dictation/metronome.h"

namespace dictation {

Metronome::Metronome(const base::Context& ctx, Duration interval, std::function<void()> tick)
    : tick_(std::move(tick)), stop_(ctx.WithCancel()) {
  if (interval <= Duration::zero()) return;
  thread_ = std::thread([this, interval] { run(interval); });
}

void Metronome::run(Duration interval) {
  TimePoint next = base::Clock::now() + interval;
  while (!stop_.Wait(next)) {
    if (!speaking_.load(std::memory_order_relaxed)) tick_();
    // Ticks that a slow tick made us miss are dropped, not caught up.
    next += interval;
    const TimePoint now = base::Clock::now();
    if (next <= now) next = now + interval;
  }
}

void Metronome::Close() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace dictation
