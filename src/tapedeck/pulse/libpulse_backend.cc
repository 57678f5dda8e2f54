// Record streams through libpulse's threaded main loop.
//
// Each stream has its own main loop and connection: streams come and go with
// recordings, and separate connections keep one stream's failure (or a slow
// start) from touching another.
#include <pulse/pulseaudio.h>

#include <string>
#include <utility>

#include "tapedeck/pulse/backend.h"

namespace tapedeck::pulse {
namespace {

// Sorts a libpulse error code into one of three kinds that callers can test with base::Is. Access
// and auth-key failures become ErrPermissionDenied. A refused or invalid server, a missing entity
// and a terminated connection become ErrDeviceNotFound. Anything else becomes ErrBackendFailure.
// The text keeps the stage and pa_strerror's wording, e.g. PA_ERR_NOENTITY at "init device" gives
// "pulse: init device: <not-found kind>: <strerror text>".
base::Error MapPulseError(std::string_view stage, int code) {
  const base::Error* kind = &ErrBackendFailure;
  switch (code) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      kind = &ErrPermissionDenied;
      break;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_NOENTITY:
    case PA_ERR_CONNECTIONTERMINATED:
      kind = &ErrDeviceNotFound;
      break;
    default:
      break;
  }
  return base::Errorf("pulse: {}: {}: {}", stage, *kind, pa_strerror(code));
}

// One record stream on its own threaded main loop and context. Open connects, looks up the source
// and connects a record stream, sleeping on the loop's signal after each step. Afterwards libpulse
// calls Readable on the loop thread, which hands whole frames to cb_.onData. A bad context or
// stream state calls cb_.onFailed at most once.
class PulseStream final : public Stream {
 public:
  explicit PulseStream(StreamCallbacks cb) : cb_(std::move(cb)) {}

  // While the loop runs, everything is released under the loop lock with stopping_ set, so a
  // callback running meanwhile neither delivers nor reports; the loop thread is stopped after
  // unlocking and only then freed. If the loop never started, no lock is needed.
  ~PulseStream() override {
    if (!ml_) return;
    if (running_) {
      pa_threaded_mainloop_lock(ml_);
      stopping_ = true;
      ReleaseLocked();
      pa_threaded_mainloop_unlock(ml_);
      pa_threaded_mainloop_stop(ml_);
    } else {
      ReleaseLocked();
    }
    pa_threaded_mainloop_free(ml_);
  }

  tapedeck::Format Format() const override { return format_; }

  // On failure, whatever was built so far stays held and the destructor releases it. running_ is
  // set only once the loop thread exists, which tells the destructor whether to lock. ready_ is
  // set only after all three steps succeed, so a failure during Open is returned here rather than
  // sent through onFailed.
  base::Error Open(const std::string& device, SampleKind kind) {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return base::Errorf("pulse: init context: {}: no main loop", ErrBackendFailure);
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "rechevik");
    if (!ctx_) return base::Errorf("pulse: init context: {}: no context", ErrBackendFailure);
    pa_context_set_state_callback(ctx_, &PulseStream::ContextState, this);
    if (pa_threaded_mainloop_start(ml_) < 0) {
      return base::Errorf("pulse: init context: {}: main loop did not start", ErrBackendFailure);
    }
    running_ = true;

    pa_threaded_mainloop_lock(ml_);
    base::Error err = ConnectLocked();
    if (!err) err = QuerySourceLocked(device);
    if (!err) err = RecordLocked(kind);
    if (!err) ready_ = true;
    pa_threaded_mainloop_unlock(ml_);
    return err;
  }

 private:
  // pa_threaded_mainloop_wait drops the lock while it sleeps; ContextState signals on every
  // change, so the loop rechecks the state until READY or a failed state. NOAUTOSPAWN: no server
  // is started when none is running.
  base::Error ConnectLocked() {
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return MapPulseError("init context", pa_context_errno(ctx_));
    }
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(st)) return MapPulseError("init context", pa_context_errno(ctx_));
      pa_threaded_mainloop_wait(ml_);
    }
  }

  // SourceInfo records the source's name as the server reports it, along with its sample spec and
  // channel map; the stream later connects to that name. If the query ends with no info and no
  // error code, it counts as PA_ERR_NOENTITY, and the requested device name is appended.
  base::Error QuerySourceLocked(const std::string& device) {
    pa_operation* op =
        pa_context_get_source_info_by_name(ctx_, device.c_str(), &PulseStream::SourceInfo, this);
    if (!op) return MapPulseError("init device", pa_context_errno(ctx_));
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml_);
    pa_operation_unref(op);
    if (!haveInfo_) {
      int code = infoErr_ ? infoErr_ : PA_ERR_NOENTITY;
      return base::Errorf("{} ({})", MapPulseError("init device", code), device);
    }
    return {};
  }

  // S16 mono keeps the source's rate and uses a mono map. Float keeps the source's rate and
  // channel count and reuses its map, falling back to a default map when the counts differ.
  // Example: a 48000 Hz stereo source gives Format{48000, 2, 32, true} for float. format_ is set
  // before the stream exists because Readable sizes frames from it.
  base::Error RecordLocked(SampleKind kind) {
    pa_sample_spec spec{};
    pa_channel_map map{};
    if (kind == SampleKind::kS16Mono) {
      spec = {PA_SAMPLE_S16LE, sourceSpec_.rate, 1};
      pa_channel_map_init_mono(&map);
    } else {
      spec = {PA_SAMPLE_FLOAT32LE, sourceSpec_.rate, sourceSpec_.channels};
      map = sourceMap_;
      if (map.channels != spec.channels) pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    format_ = tapedeck::Format{static_cast<int>(spec.rate), static_cast<int>(spec.channels),
                               kind == SampleKind::kS16Mono ? 16 : 32, kind != SampleKind::kS16Mono};
    stream_ = pa_stream_new(ctx_, "record", &spec, &map);
    if (!stream_) return MapPulseError("init device", pa_context_errno(ctx_));
    pa_stream_set_state_callback(stream_, &PulseStream::StreamState, this);
    pa_stream_set_read_callback(stream_, &PulseStream::Readable, this);

    // Ask for deliveries of about one block: the source's latency follows
    // the request, so the server (and we) wake less often. The server may
    // still send smaller pieces when other clients want a lower latency;
    // the capture sources gather them into whole blocks. The stream must
    // not be moved elsewhere when its source goes away: that is a
    // disconnection the recording reports.
    pa_buffer_attr attr{};
    // The -1 fields leave those sizes to the server; for a record stream, fragsize is the one that
    // sets the delivery size.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // Bytes of one kBlock at the stream's spec. For example, at 48000 Hz stereo float (8 bytes a
    // frame), each millisecond of kBlock adds 384 bytes.
    attr.fragsize = static_cast<uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(std::chrono::microseconds(kBlock).count()), &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, sourceName_.c_str(), &attr, flags) < 0) {
      return MapPulseError("start device", pa_context_errno(ctx_));
    }
    // Waits as ConnectLocked does, woken by StreamState until the stream is READY or failed.
    for (;;) {
      pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(st)) return MapPulseError("start device", pa_context_errno(ctx_));
      pa_threaded_mainloop_wait(ml_);
    }
  }

  // REQUIRES: main loop lock held, or the main loop not running.
  void ReleaseLocked() {
    // Callbacks are detached before disconnecting, so the state changes the disconnect causes
    // don't call back into an object being torn down.
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
  }

  // Reports only for a stream that finished Open and was not stopped by the destructor, and only
  // the first time; later failures are ignored.
  void ReportFailure(std::string_view what, int code) {
    if (!ready_ || stopping_ || reported_) return;
    reported_ = true;
    if (cb_.onFailed) cb_.onFailed(MapPulseError(what, code));
  }

  static void ContextState(pa_context* c, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    // Signals on every change, good or bad, because ConnectLocked's wait loop rechecks the state
    // each time it wakes.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) s->ReportFailure("connection lost", pa_context_errno(c));
    pa_threaded_mainloop_signal(s->ml_, 0);
  }

  static void StreamState(pa_stream* st, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(st))) {
      s->ReportFailure("stream ended", pa_context_errno(pa_stream_get_context(st)));
    }
    pa_threaded_mainloop_signal(s->ml_, 0);
  }

  // Called once per matching source, then once more with eol set. Only the first info is kept; a
  // negative eol stores the context's error code.
  static void SourceInfo(pa_context* c, const pa_source_info* info, int eol, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    if (eol < 0) {
      s->infoErr_ = pa_context_errno(c);
    } else if (info && !s->haveInfo_) {
      s->haveInfo_ = true;
      s->sourceName_ = info->name;
      s->sourceSpec_ = info->sample_spec;
      s->sourceMap_ = info->channel_map;
    }
    pa_threaded_mainloop_signal(s->ml_, 0);
  }

  // Empties everything readable in one callback. Every peeked piece is dropped, holes and pieces
  // arriving while stopping included, so the server's buffer keeps moving. Only whole frames are
  // passed on, e.g. 1003 bytes at 8 bytes a frame gives 1000 bytes and 125 frames.
  static void Readable(pa_stream* st, size_t, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    const size_t block = static_cast<size_t>(s->format_.BlockAlign());
    while (pa_stream_readable_size(st) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      // A failed or empty peek leaves nothing to drop, so the callback just ends.
      if (pa_stream_peek(st, &data, &n) < 0 || n == 0) return;
      // A hole (data == nullptr) is a gap the server reports; nothing to copy.
      if (data && s->cb_.onData && !s->stopping_) {
        size_t whole = n - n % block;
        if (whole > 0) s->cb_.onData(static_cast<const uint8_t*>(data), whole, static_cast<int64_t>(whole / block));
      }
      pa_stream_drop(st);
    }
  }

  StreamCallbacks cb_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  // The fields below are touched only under the main loop lock (or before
  // the loop starts).
  bool ready_ = false;
  bool stopping_ = false;
  bool reported_ = false;
  bool haveInfo_ = false;
  int infoErr_ = 0;
  std::string sourceName_;
  pa_sample_spec sourceSpec_{};
  pa_channel_map sourceMap_{};
  tapedeck::Format format_{};
};

class LibPulseBackend final : public Backend {
 public:
  base::Result<std::unique_ptr<Stream>> OpenRecord(const std::string& device, SampleKind kind,
                                                   StreamCallbacks callbacks) override {
    // If Open fails, the unique_ptr's destructor releases the half-built stream before the error
    // is returned.
    auto s = std::make_unique<PulseStream>(std::move(callbacks));
    if (base::Error err = s->Open(device, kind)) return err;
    return std::unique_ptr<Stream>(std::move(s));
  }
};

}  // namespace

std::shared_ptr<Backend> DefaultBackend() {
  // One backend per process, built on the first call; function-local static initialisation is
  // thread-safe.
  static const std::shared_ptr<Backend> backend = std::make_shared<LibPulseBackend>();
  return backend;
}

}  // namespace tapedeck::pulse
