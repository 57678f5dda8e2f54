// The audio vocabulary of the capture path: the format of a stream, one
// block of audio, the contract every source (device, filter, resampler,
// pushed track) fulfils, and the error values callers test by identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/notifier.h"
#include "base/queue.h"
#include "base/timefmt.h"

namespace tapedeck {

// Audio format of a source or a file.
struct Format {
  int SampleRate = 0;     // frames per second
  int Channels = 0;       // interleaved channels per frame
  int BitsPerSample = 0;  // 16 or 32
  bool Float = false;     // true: 32-bit IEEE float; false: signed integers

  // Bytes of one frame (one sample of every channel).
  int BlockAlign() const { return Channels * (BitsPerSample / 8); }

  bool operator==(const Format&) const = default;
};

// A point in time as both clocks see it: the wall clock for humans and
// files, the monotonic clock for measuring gaps.
struct Time {
  base::SysTime Wall{};
  base::Clock::time_point Mono{};

  static Time Now() { return Time{std::chrono::system_clock::now(), base::Clock::now()}; }
};

// One block of audio as delivered by a source. Whoever takes a frame from a
// queue owns its data; sources copy device buffers before handing them on.
struct Frame {
  // Interleaved little-endian samples in the source's Format; the length is
  // NumFrames * Format.BlockAlign().
  std::vector<uint8_t> Data;
  int64_t NumFrames = 0;
  // When the block reached the program (taken in the capture callback).
  Time Timestamp;
};

using FrameQueue = base::Queue<Frame>;

// An audio source.
//
// - Start is called once; it returns when the source produces or has failed.
//   Cancelling its context stops the source. A second Start fails.
// - Format() is valid after a successful Start (all zero before).
// - Frames() returns the same queue every time, valid after Start. The source
//   closes it exactly once when capture has ended for any reason; consumers
//   read until it is closed.
// - Err() is meaningful once the queue is closed: the reason capture ended
//   abnormally, or empty for a normal end (cancellation or Close).
// - Close() asks the source to stop and release its device. Any thread, any
//   number of times; the queue is closed shortly after.
class Source {
 public:
  virtual ~Source() = default;

  virtual base::Error Close() = 0;
  virtual base::Error Err() = 0;
  virtual tapedeck::Format Format() = 0;
  virtual std::shared_ptr<FrameQueue> Frames() = 0;
  virtual base::Error Start(const base::Context& ctx) = 0;
};

// Offered by sources that can lose frames: devices whose queue was full,
// and every wrapper, which adds what it lost itself to the count of the
// source it wraps. The capture session asks the very object it was given,
// so a wrapper must offer it for the inner losses to reach the manifest.
class DropCounter {
 public:
  virtual ~DropCounter() = default;
  // Frames discarded so far. Any thread.
  virtual int64_t Drops() const = 0;
};

// The source's drop count, 0 for a source that cannot lose frames.
inline int64_t DropsOf(const Source& s) {
  const auto* dc = dynamic_cast<const DropCounter*>(&s);
  return dc ? dc->Drops() : 0;
}

// Kind of capture device.
enum class Kind : int { Mic = 0, SystemAudio = 1 };
inline constexpr Kind KindMic = Kind::Mic;
inline constexpr Kind KindSystemAudio = Kind::SystemAudio;

extern const base::Error ErrPermissionDenied;    // "tapedeck: permission denied"
extern const base::Error ErrDeviceNotFound;      // "tapedeck: device not found"
extern const base::Error ErrDeviceDisconnected;  // "tapedeck: device disconnected"
extern const base::Error ErrUnsupportedFormat;   // "tapedeck: unsupported format"
extern const base::Error ErrUnsupportedOS;       // "tapedeck: backend not supported on this OS"
extern const base::Error ErrBackendFailure;      // "tapedeck: backend failure"

}  // namespace tapedeck
