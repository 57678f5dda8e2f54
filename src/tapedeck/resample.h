// Linear-interpolation resampling to a fixed rate (16 kHz for recognition).
//
// There is no low-pass filter: when downsampling, content above the new
// Nyquist frequency folds into the band. Speech recognition tolerates that
// and it keeps the converter cheap and free of latency.
//
// The read position is carried across blocks as a fraction, so block seams
// neither skip nor repeat input: positions in [-1, 0) interpolate between
// the previous block's last frame and the current block's first. The
// position is kept as an exact rational (output frame j reads input
// position j * inputRate / targetRate), not as a running sum of floating
// steps, so the output bytes do not depend on where the seams fall: a
// device delivering small or large blocks gives the same file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tapedeck/filter.h"
#include "tapedeck/source.h"

namespace tapedeck {

// Serves 16-bit integer and 32-bit float input only: the integer path reads
// 16-bit samples whatever the format's width says.
class resampler {
 public:
  resampler(int inputRate, int targetRate, int channels, bool float32);

  // Converts one block; the result has the input's encoding and timestamp.
  // An empty block yields an empty frame and leaves the state untouched.
  Frame process(const Frame& in);

  double ratio() const { return ratio_; }
  double invRatio() const { return invRatio_; }
  // The read position of the next output frame, in input frames relative
  // to the first frame of the next block. The same for every channel.
  double pos(int /*channel*/) const { return static_cast<double>(next_) / static_cast<double>(targetRate_); }

 private:
  double ratio_;
  int channels_;
  bool float32_;
  double invRatio_;
  int64_t inputRate_, targetRate_;
  // pos() scaled by targetRate_: advances by inputRate_ per output frame
  // and goes back by N * targetRate_ per block of N frames.
  int64_t next_ = 0;
  std::vector<double> prevLastSample_;
};

// A source delivering `inner` at `targetRate`; its queue holds 32 frames.
// Err and Close are the inner source's; Drops as for every Filter.
std::shared_ptr<Source> NewResamplingSource(std::shared_ptr<Source> inner, int targetRate);

}  // namespace tapedeck
