/*
 * Moves frames from the inner source through Transform into the filter's own queue on a pump
 * thread. Start starts the inner source, runs Begin, then launches the pump; StopPump cancels its
 * waits, closes the inner source and joins the thread.
 */
#include "tapedeck/filter.h"

namespace tapedeck {

Filter::Filter(std::shared_ptr<Source> inner, size_t capacity)
    : inner_(std::move(inner)), out_(std::make_shared<FrameQueue>(capacity)) {}

Filter::~Filter() { StopPump(); }

void Filter::StopPump() {
  stop_.Cancel();
  run_.Cancel();
  if (thread_.joinable()) {
    // Closing the inner source closes its queue, so the pump's Take returns and join cannot hang.
    inner_->Close();
    thread_.join();
  }
}

base::Error Filter::Start(const base::Context& ctx) {
  if (started_.exchange(true)) return base::Error::New("tapedeck: source already started");
  if (auto err = inner_->Start(ctx)) return err;
  if (auto err = Begin(inner_->Format())) {
    inner_->Close();
    return err;
  }
  // Set before the thread starts, so the pump never reads it while it is being assigned.
  run_ = ctx.WithCancel();
  thread_ = std::thread([this] { pump(); });
  return {};
}

void Filter::pump() {
  auto in = inner_->Frames();
  Frame f;
  while (in->Take(f, stop_) == base::TakeStatus::kOk) {
    if (!Transform(f)) continue;
    if (out_->Put(std::move(f), run_)) lost_.fetch_add(1, std::memory_order_relaxed);
  }
  // Tells the consumer no more frames will come.
  out_->Close();
}

}  // namespace tapedeck
