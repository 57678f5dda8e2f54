// The seam between the capture sources and the PulseAudio client library.
//
// A Backend opens record streams on named sources; the capture sources
// above it (capture.h: the microphone and the system audio) never include
// PulseAudio headers, and tests can drive them through a fake Backend. The
// real one is libpulse_backend.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "tapedeck/source.h"

namespace tapedeck::pulse {

// Special source names the server resolves itself.
inline constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";
inline constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

// How much audio the server is asked to gather before it sends, and the
// length of the blocks the sources hand on. Recording runs for hours, so
// every stage of the chain should wake rarely: at 50 ms each wakes 20 times
// a second, still twice as often as the live level display reads.
inline constexpr std::chrono::milliseconds kBlock{50};

enum class SampleKind {
  kS16Mono,      // signed 16-bit little-endian, one channel, source's rate
  kFloatNative,  // 32-bit float little-endian, source's rate and channels
};

struct StreamCallbacks {
  // A block of `frames` whole frames. Runs on the library's thread and must
  // not wait; the bytes are valid only during the call.
  std::function<void(const uint8_t* data, size_t bytes, int64_t frames)> onData;
  // The stream failed or its source went away while recording. Called at
  // most once, on the library's thread, never after the Stream is destroyed.
  std::function<void(const base::Error& err)> onFailed;
};

// A running record stream. Destroying it stops the stream; once the
// destructor returns no callback runs any more.
// REQUIRES: not destroyed from inside one of its own callbacks.
class Stream {
 public:
  virtual ~Stream() = default;
  // The format the callbacks deliver.
  virtual tapedeck::Format Format() const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Connects to the server and starts recording from `device` (a source
  // name, or kDefaultSource / kDefaultMonitor). Returns once the stream is
  // running. Errors begin with "pulse: " and wrap ErrDeviceNotFound (no
  // server, no such source), ErrPermissionDenied (access refused) or
  // ErrBackendFailure.
  virtual base::Result<std::unique_ptr<Stream>> OpenRecord(const std::string& device, SampleKind kind,
                                                           StreamCallbacks callbacks) = 0;
};

// The libpulse backend (threaded main loop, one connection per stream). The
// server is found the usual way (PULSE_SERVER, then the user's runtime
// folder); it is never spawned.
std::shared_ptr<Backend> DefaultBackend();

}  // namespace tapedeck::pulse
