#include "tapedeck/pulse/capture.h"

#include <algorithm>
#include <utility>

namespace tapedeck::pulse {
namespace detail {

StreamSource::StreamSource(std::shared_ptr<Backend> backend, std::string device, SampleKind kind,
                           std::chrono::milliseconds drainLimit)
    : wake_(std::make_shared<base::Notifier>()),
      backend_(backend ? std::move(backend) : DefaultBackend()),
      device_(std::move(device)),
      kind_(kind),
      drainLimit_(drainLimit),
      queue_(std::make_shared<FrameQueue>(kQueueBlocks)) {}

StreamSource::~StreamSource() { Shutdown(); }

void StreamSource::Shutdown() {
  Close();
  if (watcher_.joinable()) watcher_.join();
  Teardown();
  if (ctx_) ctx_->Unwatch(wake_);
}

base::Error StreamSource::Close() {
  closeRequested_.store(true);
  wake_->Poke();
  return {};
}

base::Error StreamSource::Err() {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

tapedeck::Format StreamSource::Format() {
  std::lock_guard<std::mutex> l(mu_);
  return format_;
}

base::Error StreamSource::OpenStream(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (started_) return base::Error::New("pulse: already started");
    started_ = true;
  }
  StreamCallbacks cb;
  cb.onData = [this](const uint8_t* data, size_t bytes, int64_t frames) { OnData(data, bytes, frames); };
  cb.onFailed = [this](const base::Error& err) { OnFailed(err); };
  auto stream = backend_->OpenRecord(device_, kind_, std::move(cb));
  if (!stream) return stream.error();
  const tapedeck::Format fmt = (*stream)->Format();
  {
    std::lock_guard<std::mutex> l(mu_);
    format_ = fmt;
    stream_ = std::move(*stream);
  }
  // Callbacks may have run already; until now they only gathered.
  const int align = std::max(1, fmt.BlockAlign());
  // Rounded up, so that kQueueBlocks blocks are never less than kQueueDuration.
  const int64_t frames = std::max<int64_t>(1, (int64_t{fmt.SampleRate} * kBlock.count() + 999) / 1000);
  align_.store(align, std::memory_order_release);
  blockBytes_.store(static_cast<size_t>(frames * align), std::memory_order_release);
  // Registered once for the source's life: the watcher and a waiting
  // Start share the notifier.
  ctx_ = ctx;
  ctx.Watch(wake_);
  watcher_ = std::thread([this, ctx] { Watch(ctx); });
  return {};
}

void StreamSource::Watch(base::Context ctx) {
  for (;;) {
    uint64_t gen = wake_->Generation();
    if (ctx.Done() || closeRequested_.load() || deviceStopped_.load()) break;
    wake_->WaitChange(gen);
  }
  // A stream that failed, or never produced, has nothing more to give.
  Teardown(producing_.load() && !deviceStopped_.load());
}

void StreamSource::Deliver(const uint8_t* data, size_t bytes) {
  const size_t whole = blockBytes_.load(std::memory_order_acquire);
  if (whole == 0) {  // the format is not known yet
    block_.insert(block_.end(), data, data + bytes);
  }
  while (whole > 0 && bytes > 0) {
    if (block_.capacity() < whole) block_.reserve(whole);
    const size_t n = std::min(bytes, whole - std::min(whole, block_.size()));
    block_.insert(block_.end(), data, data + n);
    data += n;
    bytes -= n;
    if (block_.size() >= whole) Emit();
  }
  deliveries_.fetch_add(1);
  if (draining_.load()) wake_->Poke();
}

void StreamSource::AwaitNextDelivery() {
  const uint64_t seen = deliveries_.load();
  draining_.store(true);
  const auto deadline = base::Clock::now() + drainLimit_;
  for (;;) {
    const uint64_t gen = wake_->Generation();
    if (deliveries_.load() != seen) break;
    if (!wake_->WaitChange(gen, deadline)) break;
  }
  draining_.store(false);
}

void StreamSource::Emit() {
  const int align = align_.load(std::memory_order_acquire);
  if (block_.empty() || align == 0) return;
  Frame f;
  f.NumFrames = static_cast<int64_t>(block_.size()) / align;
  f.Data = std::move(block_);
  f.Timestamp = Time::Now();
  block_ = {};
  bool dropped = false;
  if (queue_->PutDropOldest(std::move(f), &dropped) && dropped) drops_.fetch_add(1, std::memory_order_relaxed);
}

void StreamSource::Teardown(bool drain) {
  std::unique_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
    stream = std::move(stream_);
  }
  // The stream still runs: what the server sends meanwhile is kept.
  if (drain && stream) AwaitNextDelivery();
  // Outside our lock: the stream's thread may be waiting for it in a
  // callback while the stream's destructor waits for that thread.
  stream.reset();
  // No callback runs any more: the tail gathered so far is ours to send.
  Emit();
  queue_->Close();
  closeRequested_.store(true);
  wake_->Poke();
}

}  // namespace detail

// ---- Microphone ----------------------------------------------------------

MicSource::MicSource(MicConfig cfg)
    : StreamSource(std::move(cfg.backend), cfg.Device.empty() ? kDefaultSource : cfg.Device,
                   SampleKind::kS16Mono, cfg.DrainLimit) {}

std::shared_ptr<MicSource> MicSource::New(MicConfig cfg) { return std::make_shared<MicSource>(std::move(cfg)); }

base::Error MicSource::Start(const base::Context& ctx) {
  if (base::Error err = OpenStream(ctx)) return err;
  producing_.store(true);
  return {};
}

void MicSource::OnData(const uint8_t* data, size_t bytes, int64_t) { Deliver(data, bytes); }

void MicSource::OnFailed(const base::Error&) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stopping_ && !err_) err_ = base::Errorf("{}: pulse device stopped", ErrDeviceDisconnected);
  }
  deviceStopped_.store(true);
  wake_->Poke();
}

// ---- System audio --------------------------------------------------------

SystemAudioSource::SystemAudioSource(SystemAudioConfig cfg)
    : StreamSource(std::move(cfg.backend), cfg.Device.empty() ? kDefaultMonitor : cfg.Device,
                   SampleKind::kFloatNative, cfg.DrainLimit),
      firstAudioTimeout_(cfg.FirstAudioTimeout) {}

std::shared_ptr<SystemAudioSource> SystemAudioSource::New(SystemAudioConfig cfg) {
  return std::make_shared<SystemAudioSource>(std::move(cfg));
}

base::Error SystemAudioSource::Start(const base::Context& ctx) {
  if (base::Error err = OpenStream(ctx)) return err;
  // A monitor that never delivers is as good as one we may not read.
  const auto deadline = base::Clock::now() + firstAudioTimeout_;
  base::Error result;
  for (;;) {
    uint64_t gen = wake_->Generation();
    if (firstAudio_.load()) break;
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    if (closeRequested_.load()) {
      result = base::Error::New("pulse: closed before the first audio frame");
      break;
    }
    if (base::Clock::now() >= deadline) {
      result = base::Errorf("{}: timeout waiting for first audio frame from PulseAudio", ErrPermissionDenied);
      break;
    }
    wake_->WaitChange(gen, deadline);
  }
  if (!result) {
    producing_.store(true);
    return {};
  }
  // The watcher may be tearing down already; the stream is released once
  // Start returns either way.
  Shutdown();
  return result;
}

void SystemAudioSource::OnData(const uint8_t* data, size_t bytes, int64_t) {
  Deliver(data, bytes);
  if (!firstAudio_.exchange(true)) wake_->Poke();
}

void SystemAudioSource::OnFailed(const base::Error&) {
  // Nothing to do: frames stop, and the stall watchdog ends the track.
}

}  // namespace tapedeck::pulse
