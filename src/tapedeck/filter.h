// A source that passes another source's frames through a transformation on
// its own pump thread. The resampler and the recorder's muter and level
// meter are filters.
//
// The pump forwards every frame the inner source delivers until the inner
// queue closes, waiting for room in its own queue (back-pressure, nothing is
// dropped for lack of room). Once the start context is cancelled it no
// longer waits for room: frames that find the queue full are dropped (and
// counted), so a consumer that has gone away cannot hold the pump, but the
// inner source is still drained until it closes its queue, and frames
// already captured reach a consumer that keeps reading.
//
// Drops() is the inner source's count plus the filter's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#include "base/context.h"
#include "tapedeck/source.h"

namespace tapedeck {

class Filter : public Source, public DropCounter {
 public:
  explicit Filter(std::shared_ptr<Source> inner, size_t capacity = 32);
  // Stops and joins the pump (see StopPump); closes the inner source.
  ~Filter() override;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // Starts the inner source (its error is returned unchanged) and the pump.
  base::Error Start(const base::Context& ctx) override;
  base::Error Close() override { return inner_->Close(); }
  base::Error Err() override { return inner_->Err(); }
  tapedeck::Format Format() override { return inner_->Format(); }
  std::shared_ptr<FrameQueue> Frames() override { return out_; }
  int64_t Drops() const override { return DropsOf(*inner_) + lost_.load(std::memory_order_relaxed); }

 protected:
  // Once, after the inner source started and before the pump runs. An
  // error closes the inner source and fails Start.
  virtual base::Error Begin(const tapedeck::Format& /*inner*/) { return {}; }
  // On the pump thread: transforms one frame in place; false drops it.
  virtual bool Transform(Frame& f) = 0;

  const std::shared_ptr<Source>& inner() const { return inner_; }

  // Stops and joins the pump, closing the inner source; once, later calls
  // do nothing. Every derived destructor calls it first: the pump calls
  // Transform until it is joined, and a part of the object already
  // destroyed must not be called.
  void StopPump();

 private:
  void pump();

  std::shared_ptr<Source> inner_;
  std::shared_ptr<FrameQueue> out_;
  std::atomic<bool> started_{false};
  std::atomic<int64_t> lost_{0};
  // Ends the pump's waits: run_ when the caller cancels (or on destruction),
  // stop_ only on destruction.
  base::Context run_ = base::Context::Background();
  base::Context stop_ = base::Context::Background().WithCancel();
  std::thread thread_;
};

}  // namespace tapedeck
