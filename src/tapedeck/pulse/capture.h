// Capture devices on PulseAudio (or PipeWire's PulseAudio server).
//
// Both sources gather what the server delivers into blocks of kBlock, stamp
// each block when it is complete and hand it to a queue holding
// kQueueDuration of audio, without ever waiting: when the queue is full the
// oldest queued block is discarded and counted (Drops). A stop that was
// asked for (cancellation or Close) first waits for the server's next
// delivery (at most DrainLimit, kDrainLimit by default): the device and
// the server still hold the audio of the last moments before the stop.
// When capture ends, the part of a block gathered so far is handed on too.
// Neither source can be restarted.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/notifier.h"
#include "tapedeck/pulse/backend.h"
#include "tapedeck/source.h"

namespace tapedeck::pulse {

// The slack between the server's thread and the consumer, in time: a
// consumer held up for less than this loses nothing.
inline constexpr std::chrono::milliseconds kQueueDuration{2000};
inline constexpr size_t kQueueBlocks = static_cast<size_t>(kQueueDuration / kBlock);
// How long a stop waits for the audio still on its way.
inline constexpr std::chrono::milliseconds kDrainLimit = 2 * kBlock;

namespace detail {

// What both sources share: the stream, the queue, the close signal and the
// watcher task that is the only place releasing the stream.
class StreamSource : public Source, public DropCounter {
 public:
  ~StreamSource() override;

  base::Error Close() override;
  base::Error Err() override;
  tapedeck::Format Format() override;
  std::shared_ptr<FrameQueue> Frames() override { return queue_; }
  // Blocks discarded because the queue was full.
  int64_t Drops() const override { return drops_.load(std::memory_order_relaxed); }

 protected:
  StreamSource(std::shared_ptr<Backend> backend, std::string device, SampleKind kind,
               std::chrono::milliseconds drainLimit);

  // Marks the source started (failing a second time) and opens the stream.
  base::Error OpenStream(const base::Context& ctx);
  // Adds what the server delivered to the block being gathered and queues
  // every block completed by it. On the stream's thread.
  void Deliver(const uint8_t* data, size_t bytes);
  // Stops the stream and closes the queue, once. With `drain`, first waits
  // for the stream's next delivery (at most the drain limit). Any thread
  // but the stream's own.
  void Teardown(bool drain = false);
  // Closes, waits for the watcher and tears down. Derived destructors call
  // it first, so no callback reaches a half-destroyed object.
  void Shutdown();

  virtual void OnData(const uint8_t* data, size_t bytes, int64_t frames) = 0;
  virtual void OnFailed(const base::Error& err) = 0;

  std::mutex mu_;  // guards format_, err_, started_, closed_, stopping_, stream_
  tapedeck::Format format_{};
  base::Error err_;
  bool started_ = false;
  bool closed_ = false;
  bool stopping_ = false;  // the stop was asked for by us
  std::unique_ptr<Stream> stream_;

  std::atomic<int64_t> drops_{0};
  std::atomic<uint64_t> deliveries_{0};
  std::atomic<bool> draining_{false};  // a stop waits for the next delivery
  std::atomic<bool> producing_{false};  // Start succeeded
  std::atomic<bool> closeRequested_{false};
  std::atomic<bool> deviceStopped_{false};
  const std::shared_ptr<base::Notifier> wake_;

 private:
  void Watch(base::Context ctx);
  // Queues the gathered bytes as one frame, dropping the oldest if full.
  void Emit();
  // Waits until the stream delivers again, at most drainLimit_.
  void AwaitNextDelivery();

  const std::shared_ptr<Backend> backend_;
  const std::string device_;
  const SampleKind kind_;
  const std::chrono::milliseconds drainLimit_;
  const std::shared_ptr<FrameQueue> queue_;
  std::optional<base::Context> ctx_;  // set by OpenStream, before the watcher
  std::thread watcher_;
  // The block being gathered. Touched by the stream's callbacks, and by
  // Teardown once the stream is gone.
  std::vector<uint8_t> block_;
  // Bytes of a whole block and of one frame; 0 until the format is known.
  std::atomic<size_t> blockBytes_{0};
  std::atomic<int> align_{0};
};

}  // namespace detail

struct MicConfig {
  std::string Device;  // source name; empty: the default source
  std::shared_ptr<Backend> backend;  // null: DefaultBackend()
  // How long a stop waits for the server's next delivery.
  std::chrono::milliseconds DrainLimit{kDrainLimit};
};

// The microphone: signed 16-bit mono at the source's native rate. A stream
// that fails or whose source disappears ends the source with Err() wrapping
// ErrDeviceDisconnected.
class MicSource final : public detail::StreamSource {
 public:
  static std::shared_ptr<MicSource> New(MicConfig cfg = {});

  base::Error Start(const base::Context& ctx) override;

  explicit MicSource(MicConfig cfg);
  ~MicSource() override { Shutdown(); }

 private:
  void OnData(const uint8_t* data, size_t bytes, int64_t frames) override;
  void OnFailed(const base::Error& err) override;
};

struct SystemAudioConfig {
  std::string Device;  // source name; empty: the monitor of the default sink
  std::shared_ptr<Backend> backend;  // null: DefaultBackend()
  // How long Start waits for the first block before it gives up.
  std::chrono::milliseconds FirstAudioTimeout{5000};
  // How long a stop waits for the server's next delivery.
  std::chrono::milliseconds DrainLimit{kDrainLimit};
};

// What the computer plays: the monitor of the default sink, 32-bit float at
// the monitor's rate and channel count. Start returns once audio flows. A
// stream that dies simply stops delivering (a stall watchdog ends the
// track); Err() is always empty.
class SystemAudioSource final : public detail::StreamSource {
 public:
  static std::shared_ptr<SystemAudioSource> New(SystemAudioConfig cfg = {});

  base::Error Start(const base::Context& ctx) override;

  explicit SystemAudioSource(SystemAudioConfig cfg);
  ~SystemAudioSource() override { Shutdown(); }

 private:
  void OnData(const uint8_t* data, size_t bytes, int64_t frames) override;
  void OnFailed(const base::Error& err) override;

  const std::chrono::milliseconds firstAudioTimeout_;
  std::atomic<bool> firstAudio_{false};
};

}  // namespace tapedeck::pulse
