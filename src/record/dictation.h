// The microphone for dictation: the device (the configured PulseAudio
// source, else the default one) resampled to 16 kHz and watched by the 3 s
// stall watchdog, read into 16 kHz mono float samples in memory.
//
// A recording that ends because the microphone failed keeps what it had
// recorded: the samples (or the detector's flushed tail) come back together
// with the error, so the user's speech up to the failure is not lost.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tapedeck/source.h"
#include "vad/vad.h"

namespace record {

// Samples recorded, and the reason the recording ended early, if it did.
struct MicRecording {
  std::vector<float> samples;  // 16 kHz mono
  base::Error err;
};

// Records the microphone until ctx ends. Errors: "диктовка: старт
// микрофона: %w", "диктовка: неподдержанный формат микрофона: …",
// "диктовка: микрофон: %w" (the samples recorded until then come with it).
MicRecording RecordMicPCM(const base::Context& ctx, const std::string& micOverride);

// Records the microphone until ctx ends, cutting it into phrases with the
// segmenter: each phrase goes to onChunk as soon as it ends; onSpeaking
// (may be empty) hears after every block whether speech is going on; a
// phrase running longer than maxChunk (> 0) is cut there. Returns the speech
// still pending at the end. Errors as RecordMicPCM with the "автодиктант: "
// prefix; after a microphone failure the pending speech is still returned.
MicRecording RecordMicPCMChunked(const base::Context& ctx, const std::string& micOverride,
                                 std::chrono::nanoseconds maxChunk, vad::Detector& segmenter,
                                 const std::function<void(std::vector<float>)>& onChunk,
                                 const std::function<void(bool)>& onSpeaking);

// ---- The same over any device, for tests ----

// Wraps the device in the 16 kHz resampler and the stall watchdog.
std::shared_ptr<tapedeck::Source> dictationChain(std::shared_ptr<tapedeck::Source> device);

// `prefix` is "диктовка" or "автодиктант".
MicRecording recordPCM(const base::Context& ctx, std::shared_ptr<tapedeck::Source> src, std::string_view prefix);
MicRecording recordPCMChunked(const base::Context& ctx, std::shared_ptr<tapedeck::Source> src,
                              std::chrono::nanoseconds maxChunk, vad::Detector& segmenter,
                              const std::function<void(std::vector<float>)>& onChunk,
                              const std::function<void(bool)>& onSpeaking);

// Appends the frame's samples as mono floats: 32-bit float as is, 16-bit
// integers divided by 32768, channels averaged. Only whole frames present in
// the data are read (a ragged tail is ignored). REQUIRES: the format is
// 16-bit integer or 32-bit float with at least one channel.
void appendMono(const tapedeck::Frame& f, const tapedeck::Format& fmt, std::vector<float>& out);

// A long recording's samples, gathered in pieces of fixed size and joined
// once at the end: every block costs the same however long the hold, and
// no block copies what came before it (a ten-minute hold is 9.6 million
// samples; moving them on every growth made the last minutes many times
// dearer than the first).
class MonoPieces {
 public:
  // About 16 s at 16 kHz.
  static constexpr size_t kPieceSamples = size_t{1} << 18;
  // As appendMono. REQUIRES: the same format every time.
  void Append(const tapedeck::Frame& f, const tapedeck::Format& fmt);
  size_t size() const { return size_; }
  std::vector<float> Join() &&;

 private:
  std::vector<std::vector<float>> pieces_;
  size_t size_ = 0;
};

// Whether appendMono can read the format.
bool monoConvertible(const tapedeck::Format& fmt);

}  // namespace record
