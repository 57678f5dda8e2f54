// Sources for tests: real threads, real queues, behaviour chosen per test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/notifier.h"
#include "tapedeck/source.h"

namespace tapedeck::testing {

// A mono 16-bit frame holding the given samples.
inline Frame Pcm16(const std::vector<int16_t>& samples) {
  Frame f;
  f.NumFrames = static_cast<int64_t>(samples.size());
  f.Data.resize(samples.size() * 2);
  std::memcpy(f.Data.data(), samples.data(), f.Data.size());
  f.Timestamp = Time::Now();
  return f;
}

// A frame of n frames in format fmt, every byte set to `fill`.
inline Frame Filled(const Format& fmt, int64_t n, uint8_t fill = 0x11) {
  Frame f;
  f.NumFrames = n;
  f.Data.assign(static_cast<size_t>(n * fmt.BlockAlign()), fill);
  f.Timestamp = Time::Now();
  return f;
}

// A source the test drives by hand: Push frames, then Finish. By default it
// behaves like a device (its queue closes on cancellation and on Close);
// each of those can be switched off to model a misbehaving source.
class ManualSource : public Source {
 public:
  struct Options {
    tapedeck::Format format{16000, 1, 16, false};
    size_t capacity = 32;
    base::Error startErr{};
    bool closeOnCancel = true;
    bool closeOnClose = true;
  };
  ManualSource() : ManualSource(Options{}) {}
  explicit ManualSource(Options o) : o_(std::move(o)), q_(std::make_shared<FrameQueue>(o_.capacity)) {}

  base::Error Start(const base::Context& ctx) override {
    if (o_.startErr) return o_.startErr;
    if (started_.exchange(true)) return base::Error::New("fake: started twice");
    if (o_.closeOnCancel) {
      cancelWatch_ = std::make_shared<base::Notifier>([this, ctx] {
        if (ctx.Done()) q_->Close();
      });
      ctx.Watch(cancelWatch_);
    }
    return {};
  }
  tapedeck::Format Format() override { return started_ ? o_.format : tapedeck::Format{}; }
  std::shared_ptr<FrameQueue> Frames() override { return q_; }
  base::Error Err() override {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }
  base::Error Close() override {
    closeCalls_.fetch_add(1);
    if (o_.closeOnClose) q_->Close();
    return {};
  }

  // Blocking put, as a device that waits; false once the queue is closed.
  bool Push(Frame f) { return !q_->Put(std::move(f)); }
  // Ends capture with the given reason (empty: a normal end).
  void Finish(base::Error err = {}) {
    {
      std::lock_guard<std::mutex> l(mu_);
      err_ = std::move(err);
    }
    q_->Close();
  }

  bool started() const { return started_; }
  int closeCalls() const { return closeCalls_.load(); }

 private:
  Options o_;
  std::shared_ptr<FrameQueue> q_;
  std::shared_ptr<base::Notifier> cancelWatch_;
  std::atomic<bool> started_{false};
  std::atomic<int> closeCalls_{0};
  std::mutex mu_;
  base::Error err_;
};

// A ManualSource that reports a drop count.
class DroppingSource : public ManualSource, public DropCounter {
 public:
  explicit DroppingSource(int64_t drops, Options o = {}) : ManualSource(std::move(o)), drops_(drops) {}
  int64_t Drops() const override { return drops_; }

 private:
  int64_t drops_;
};

// A device-like source with its own thread: after Start it delivers blocks
// of `blockFrames` frames every `period` (or as fast as the consumer takes
// them when period is zero) until cancelled, closed, or `maxBlocks` blocks
// were sent. Samples come from `sample(frameIndex, channel)`, a value in
// -1..1, encoded in the source's format.
class PacedSource : public Source {
 public:
  struct Options {
    tapedeck::Format format{16000, 1, 16, false};
    int64_t blockFrames = 1600;
    std::chrono::nanoseconds period = std::chrono::milliseconds(100);
    int64_t maxBlocks = -1;  // -1: unlimited
    bool closeAfterMax = true;
    std::function<double(int64_t, int)> sample = [](int64_t, int) { return 0.25; };
    // When set, asked after each block for the wait before the next one
    // instead of `period`: a pace that changes while the source runs.
    std::function<std::chrono::nanoseconds()> pace = {};
  };
  explicit PacedSource(Options o) : o_(std::move(o)), q_(std::make_shared<FrameQueue>(32)) {}
  ~PacedSource() override {
    if (started_) run_.Cancel();
    if (t_.joinable()) t_.join();
  }

  base::Error Start(const base::Context& ctx) override {
    if (t_.joinable()) return base::Error::New("fake: started twice");
    run_ = ctx.WithCancel();
    started_ = true;
    t_ = std::thread([this] { loop(); });
    return {};
  }
  tapedeck::Format Format() override { return started_ ? o_.format : tapedeck::Format{}; }
  std::shared_ptr<FrameQueue> Frames() override { return q_; }
  base::Error Err() override { return {}; }
  base::Error Close() override {
    closed_ = true;
    if (started_) run_.Cancel();
    return {};
  }
  int64_t framesSent() const { return sent_.load(); }

 private:
  Frame make(int64_t first) {
    Frame f;
    f.NumFrames = o_.blockFrames;
    const int ch = o_.format.Channels;
    f.Data.resize(static_cast<size_t>(o_.blockFrames * o_.format.BlockAlign()));
    for (int64_t i = 0; i < o_.blockFrames; ++i)
      for (int c = 0; c < ch; ++c) {
        double v = o_.sample(first + i, c);
        size_t at = static_cast<size_t>(i * ch + c);
        if (o_.format.Float) {
          float x = static_cast<float>(v);
          std::memcpy(&f.Data[at * 4], &x, 4);
        } else {
          int16_t x = static_cast<int16_t>(v * 32767.0);
          std::memcpy(&f.Data[at * 2], &x, 2);
        }
      }
    f.Timestamp = Time::Now();
    return f;
  }
  void loop() {
    auto next = base::Clock::now();
    int64_t blocks = 0;
    while (!run_.Done() && !closed_) {
      if (o_.maxBlocks >= 0 && blocks >= o_.maxBlocks) {
        if (o_.closeAfterMax) break;
        run_.Wait();  // stalled: silent but open until stopped
        break;
      }
      Frame f = make(blocks * o_.blockFrames);
      if (q_->Put(std::move(f), run_)) break;
      ++blocks;
      sent_.fetch_add(o_.blockFrames);
      const std::chrono::nanoseconds wait = o_.pace ? o_.pace() : o_.period;
      if (wait.count() > 0) {
        next += wait;
        if (run_.Wait(next)) break;
      }
    }
    q_->Close();
  }

  Options o_;
  std::shared_ptr<FrameQueue> q_;
  base::Context run_ = base::Context::Background();
  std::thread t_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> sent_{0};
};

}  // namespace tapedeck::testing
