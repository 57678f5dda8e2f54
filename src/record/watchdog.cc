/*
 * Wraps a tapedeck source so that a stream whose frames stop arriving ends with an error instead
 * of keeping its consumer waiting. Start starts the inner source, then a pump thread moves frames
 * from the inner queue into an unbounded deque and on into a one-slot output queue; each frame
 * taken from the inner queue restarts the timer. After a stall the pump stores an error that Err()
 * reports ahead of the inner one. When the pump ends, it puts the pending frames in order and
 * closes the output queue.
 */
#include "record/watchdog.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/queue.h"

namespace record {

std::string compactDuration(base::Clock::duration d) {
  using namespace std::chrono;
  int64_t ns = duration_cast<nanoseconds>(d).count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating as -(ns+1)+1 in unsigned arithmetic avoids overflowing int64 when ns is its minimum
  // value.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // value = whole + fraction/10^digits, trailing zeros dropped
  auto fixed = [](uint64_t v, uint64_t unit, int digits) {
    std::string s = std::to_string(v / unit);
    uint64_t frac = v % unit;
    if (frac == 0) return s;
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixed(u, 1000, 3) + "µs";
  if (u < 1000000000) return sign + fixed(u, 1000000, 6) + "ms";
  const uint64_t s = u / 1000000000, sub = u % 1000000000;
  // Example: 90 s gives h 0 and m 1, so "1m30s"; 3600 s gives "1h0m0s", because minutes are
  // written whenever hours are.
  const uint64_t h = s / 3600, m = (s / 60) % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += fixed((s % 60) * 1000000000 + sub, 1000000000, 9) + "s";
  return out;
}

namespace {

class watchdog final : public tapedeck::Source, public tapedeck::DropCounter {
 public:
  watchdog(std::shared_ptr<tapedeck::Source> inner, base::Clock::duration threshold)
      : inner_(std::move(inner)),
        threshold_(threshold),
        // One slot instead of a pure hand-over, so that consumers which wait
        // on several events at once (and therefore only ever try-take) can
        // receive frames too.
        out_(std::make_shared<tapedeck::FrameQueue>(1)) {}

  // Cancelling stop_ wakes the pump through its watch. The inner source is closed and the thread
  // joined only if Start launched it.
  ~watchdog() override {
    stop_.Cancel();
    if (thread_.joinable()) {
      inner_->Close();
      thread_.join();
    }
  }

  base::Error Start(const base::Context& ctx) override {
    // A failed inner Start still counts as started, so a second Start is refused either way.
    if (started_.exchange(true)) return base::Error::New("tapedeck: source already started");
    if (auto err = inner_->Start(ctx)) return err;
    thread_ = std::thread([this] { pump(); });
    return {};
  }
  base::Error Close() override { return inner_->Close(); }
  base::Error Err() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (err_) return err_;
    }
    return inner_->Err();
  }
  tapedeck::Format Format() override { return inner_->Format(); }
  std::shared_ptr<tapedeck::FrameQueue> Frames() override { return out_; }
  // The watchdog itself loses nothing: it holds whatever its consumer has
  // not taken yet.
  int64_t Drops() const override { return tapedeck::DropsOf(*inner_); }

 private:
  void pump() {
    auto in = inner_->Frames();
    // One notifier watches the inner queue, the output queue and stop_. The pump sleeps until any
    // of them changes or the deadline passes.
    auto wake = std::make_shared<base::Notifier>();
    in->Watch(wake);
    out_->Watch(wake);
    stop_.Watch(wake);

    std::deque<tapedeck::Frame> pending;
    base::Clock::time_point last = base::Clock::now();
    base::Clock::time_point deadline = last + threshold_;
    bool stalled = false;
    for (;;) {
      // The generation is read before the checks. A change that lands after them has already
      // bumped it, so WaitChange returns at once instead of missing the wake-up.
      const uint64_t gen = wake->Generation();
      if (stop_.Done()) break;
      if (!pending.empty() && out_->TryPut(pending.front())) {
        pending.pop_front();
        continue;
      }
      tapedeck::Frame f;
      const base::TakeStatus got = in->TryTake(f);
      if (got == base::TakeStatus::kOk) {
        pending.push_back(std::move(f));
        last = base::Clock::now();
        continue;
      }
      if (got == base::TakeStatus::kClosed) break;
      const base::Clock::time_point now = base::Clock::now();
      // The deadline can be stale. If a frame arrived since it was set, it moves on: with a 3 s
      // threshold, a last frame at 2 s and a wake at 3 s, only 1 s has passed, so the deadline
      // becomes 5 s.
      if (now >= deadline) {
        if (now - last >= threshold_) {
          stalled = true;
          break;
        }
        deadline = last + threshold_;
        continue;
      }
      wake->WaitChange(gen, deadline);
    }
    // The error is stored before the output queue closes, so a consumer that sees the close can
    // already read it from Err().
    if (stalled) {
      std::lock_guard<std::mutex> l(mu_);
      err_ = base::Errorf("{}: кадров нет дольше {}", tapedeck::ErrDeviceDisconnected,
                          compactDuration(threshold_));
    }
    in->Unwatch(wake);
    out_->Unwatch(wake);
    stop_.Unwatch(wake);
    // Everything that arrived is delivered, in order, before the end.
    for (auto& p : pending)
      if (out_->Put(std::move(p), stop_)) break;
    out_->Close();
  }

  std::shared_ptr<tapedeck::Source> inner_;
  const base::Clock::duration threshold_;
  std::shared_ptr<tapedeck::FrameQueue> out_;
  std::atomic<bool> started_{false};
  base::Context stop_ = base::Context::Background().WithCancel();  // ends the pump on destruction
  std::thread thread_;
  std::mutex mu_;
  base::Error err_;
};

}  // namespace

std::shared_ptr<tapedeck::Source> NewWatchdog(std::shared_ptr<tapedeck::Source> inner,
                                              base::Clock::duration threshold) {
  return std::make_shared<watchdog>(std::move(inner), threshold);
}

}  // namespace record
