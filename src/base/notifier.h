// Waiting for whichever comes first.
//
// Queues and cancellation contexts poke every Notifier watching them on each
// state change. A loop that must react to several sources (a frame, a closed
// queue, a timer, cancellation) reads the generation, tries each source's
// non-blocking operation in the order its rules give, and when none was
// ready waits until the generation moves or the nearest deadline passes:
//
//   auto n = std::make_shared<base::Notifier>();
//   queue.Watch(n); ctx.Watch(n);
//   for (;;) {
//     uint64_t g = n->Generation();
//     if (ctx.Done()) ...;
//     if (queue.TryTake(frame) == base::TakeStatus::kOk) ...;
//     n->WaitChange(g, nearestTimer);
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

using Clock = std::chrono::steady_clock;

class Notifier {
 public:
  Notifier() = default;
  // `onPoke` runs (on the poking thread, with no lock of ours held) after
  // every Poke; it lets a blocking call wake its own condition variable.
  explicit Notifier(std::function<void()> onPoke) : onPoke_(std::move(onPoke)) {}

  uint64_t Generation() const;
  // Moves the generation and wakes every waiter. Any thread.
  void Poke();
  // No later Poke runs `onPoke`, and a run in progress has finished when
  // this returns: what onPoke touches may then go away, even while another
  // thread still holds this notifier.
  // REQUIRES: not called from inside onPoke.
  void Disarm();
  // Blocks until the generation differs from `seen` or `deadline` passes.
  // Returns false on time-out.
  bool WaitChange(uint64_t seen, std::optional<Clock::time_point> deadline = std::nullopt);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
  std::mutex pokeMu_;  // held while onPoke_ runs
  std::function<void()> onPoke_;
};

// A list of weakly held notifiers, for sources that others watch.
class NotifierList {
 public:
  void Add(const std::shared_ptr<Notifier>& n);
  void Remove(const std::shared_ptr<Notifier>& n);
  void PokeAll();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Notifier>> list_;
};

}  // namespace base
