// Voice activity detection: cuts a continuous 16 kHz mono stream into the
// phrases between pauses, with the speech toolkit's Silero detector.
//
// A Detector is a handle on one detector's state; copies share it. It is not
// locked: one thread uses it at a time. Different detectors are independent
// (each holds its own library handle) and may run on different threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vad {

// The toolkit is always given exactly this many samples at a time (32 ms).
inline constexpr size_t windowSize = 512;
inline constexpr int sampleRate = 16000;
// The model's file name inside the models folder.
inline constexpr std::string_view modelFile = "silero_vad.onnx";

// One phrase: 16 kHz mono samples, owned by the caller.
using Samples = std::vector<float>;

class Detector {
 public:
  // The five operations bound to one detector's state; any may be absent.
  struct Ops {
    std::function<void()> reset;
    std::function<std::vector<Samples>(std::span<const float>)> feed;
    std::function<std::vector<Samples>()> flush;
    std::function<void()> close;
    std::function<bool()> speaking;
  };

  // A detector that does nothing.
  Detector() = default;
  explicit Detector(Ops ops) : ops_(std::move(ops)) {}

  // Forgets pending samples, finished phrases and the detector's state, to
  // start a new stream.
  void Reset();
  // Accepts any number of samples; returns the phrases that ended, oldest
  // first (possibly none).
  std::vector<Samples> Feed(std::span<const float> samples);
  // Ends the stream: the pending tail is padded with silence to a full
  // window, and the remaining phrases are returned, one still open included.
  std::vector<Samples> Flush();
  // Whether speech is going on now; false once closed.
  bool Speaking() const;
  // Releases the detector and its library; later calls do nothing. Feed,
  // Flush and Reset after Close return nothing.
  void Close();

 private:
  Ops ops_;
};

// Opens a detector: the toolkit library is searched beside the executable,
// then in libDir (the models folder), then in the home folder; modelPath is
// the Silero model file; chunkSilence is the pause that ends a phrase. Every
// error begins with "vad: ".
base::Result<Detector> Open(const std::string& libDir, const std::string& modelPath,
                            std::chrono::nanoseconds chunkSilence);

}  // namespace vad
