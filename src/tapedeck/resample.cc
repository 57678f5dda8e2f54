/*
 * Converts interleaved 16-bit integer or 32-bit float audio blocks to another sample rate by
 * linear interpolation, and wraps that converter as a filtering source. resampler::process carries
 * two things from one call to the next: an integer read position scaled by the target rate, and
 * the last input frame of each channel. Together they let the first outputs of a block interpolate
 * across the seam with the previous block. The filter checks the inner format in Begin, publishes
 * a copy with the new rate under a mutex, builds the resampler, and then passes every block
 * through it in Transform.
 */
#include "tapedeck/resample.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

namespace tapedeck {

// Begin rejects zero or negative rates before constructing one, so the divisions here see positive
// rates; prevLastSample_ holds one sample per channel, zero until a block has been processed.
resampler::resampler(int inputRate, int targetRate, int channels, bool float32)
    : ratio_(static_cast<double>(targetRate) / static_cast<double>(inputRate)),
      channels_(channels),
      float32_(float32),
      invRatio_(1.0 / ratio_),
      inputRate_(inputRate),
      targetRate_(targetRate),
      prevLastSample_(static_cast<size_t>(channels), 0.0) {}

namespace {

// Index counts samples, not bytes; memcpy lets the buffer be unaligned for float and int16_t.
double loadSample(const uint8_t* data, bool float32, size_t index) {
  if (float32) {
    float v;
    std::memcpy(&v, data + index * 4, 4);
    return v;
  }
  int16_t v;
  std::memcpy(&v, data + index * 2, 2);
  return v;
}

void storeSample(uint8_t* data, bool float32, size_t index, double v) {
  if (float32) {
    float x = static_cast<float>(v);
    std::memcpy(data + index * 4, &x, 4);
    return;
  }
  // std::round takes halves away from zero.
  double r = std::round(v);
  // Saturates rather than wrapping on the cast, e.g. 40000.0 is stored as 32767.
  if (r > 32767) r = 32767;
  if (r < -32768) r = -32768;
  int16_t x = static_cast<int16_t>(r);
  std::memcpy(data + index * 2, &x, 2);
}

}  // namespace

Frame resampler::process(const Frame& in) {
  Frame out;
  out.Timestamp = in.Timestamp;
  const size_t width = float32_ ? 4 : 2;
  const size_t C = static_cast<size_t>(channels_);
  // Frames actually present; a ragged tail is ignored rather than overread.
  const int64_t N =
      std::min<int64_t>(in.NumFrames, static_cast<int64_t>(in.Data.size() / (width * C)));
  if (N <= 0) return out;

  // Room for every output the loop can make: 48 kHz to 16 kHz with N = 480 gives ratio 1/3 and
  // space for ceil(160) + 1 = 161 frames; the loop makes 160, and the buffer is trimmed to j
  // frames at the end.
  const int64_t outMax = static_cast<int64_t>(std::ceil(ratio_ * static_cast<double>(N))) + 1;
  out.Data.resize(static_cast<size_t>(outMax) * C * width);
  const uint8_t* src = in.Data.data();
  uint8_t* dst = out.Data.data();
  const double den = static_cast<double>(targetRate_);

  int64_t j = 0;
  // Usable positions p = next_ / targetRate_ lie in [-1, N - 1).
  while (j < outMax && next_ >= -targetRate_ && next_ < (N - 1) * targetRate_) {
    // p = k + frac with k = floor(p); k = -1 reads the previous block.
    const int64_t k = next_ < 0 ? -1 : next_ / targetRate_;
    // frac lies in [0, 1): with targetRate 16000 and next_ = -4000, k = -1 and frac = 12000 /
    // 16000 = 0.75, three quarters of the way from the previous block's last frame to this block's
    // first.
    const double frac = static_cast<double>(next_ - k * targetRate_) / den;
    for (size_t c = 0; c < C; ++c) {
      const double s0 = k < 0 ? prevLastSample_[c] : loadSample(src, float32_, static_cast<size_t>(k) * C + c);
      // The loop stops before position N - 1, so k + 1 is at most N - 1 and s1 stays inside the
      // block.
      const double s1 = loadSample(src, float32_, static_cast<size_t>(k + 1) * C + c);
      storeSample(dst, float32_, static_cast<size_t>(j) * C + c, s0 + frac * (s1 - s0));
    }
    next_ += inputRate_;
    ++j;
  }

  // Kept for the next call, whose negative positions read it as the left neighbour.
  for (size_t c = 0; c < C; ++c)
    prevLastSample_[c] = loadSample(src, float32_, static_cast<size_t>(N - 1) * C + c);
  // Rebases the position onto the next block: in the 48 kHz example next_ ends at 160 * 48000 =
  // 7,680,000, and subtracting 480 * 16000 leaves 0, so the next block starts exactly on its first
  // frame.
  next_ -= N * targetRate_;
  out.NumFrames = j;
  out.Data.resize(static_cast<size_t>(j) * C * width);
  return out;
}

namespace {

class resamplingSource final : public Filter {
 public:
  resamplingSource(std::shared_ptr<Source> inner, int targetRate)
      : Filter(std::move(inner), 32), targetRate_(targetRate) {}
  ~resamplingSource() override { StopPump(); }

  tapedeck::Format Format() override {
    std::lock_guard<std::mutex> l(mu_);
    return format_;
  }

 protected:
  base::Error Begin(const tapedeck::Format& in) override {
    if (in.SampleRate <= 0 || in.Channels <= 0 || targetRate_ <= 0)
      return base::Errorf("{}: resample {} Hz x{} to {} Hz", ErrUnsupportedFormat, in.SampleRate,
                          in.Channels, targetRate_);
    // Only the two encodings loadSample and storeSample handle get through; 24-bit integer or
    // 16-bit float input is refused.
    if (!(in.BitsPerSample == 16 && !in.Float) && !(in.BitsPerSample == 32 && in.Float))
      return base::Errorf("{}: resampler takes 16-bit integer or 32-bit float samples",
                          ErrUnsupportedFormat);
    {
      std::lock_guard<std::mutex> l(mu_);
      format_ = in;
      format_.SampleRate = targetRate_;
    }
    rs_.emplace(in.SampleRate, targetRate_, in.Channels, in.Float);
    return {};
  }
  bool Transform(Frame& f) override {
    // Returns false when the block produced no output frame.
    f = rs_->process(f);
    return f.NumFrames >= 1;
  }

 private:
  const int targetRate_;
  std::mutex mu_;
  tapedeck::Format format_;
  std::optional<resampler> rs_;
};

}  // namespace

std::shared_ptr<Source> NewResamplingSource(std::shared_ptr<Source> inner, int targetRate) {
  return std::make_shared<resamplingSource>(std::move(inner), targetRate);
}

}  // namespace tapedeck
