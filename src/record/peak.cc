/*
 * Measures the loudness of PCM blocks and publishes it. OfPCM turns a block into a level from 0 to
 * 1, and the watcher filter stores that level for each passing frame into a shared LevelCell,
 * using the format it recorded in Begin.
 */
#include "record/peak.h"

#include <cmath>
#include <cstring>

#include "tapedeck/filter.h"

namespace record {

double dbWindow(double rms) {
  // Written as !(rms > 0) so that zero, negative values and NaN all map to 0.
  if (!(rms > 0)) return 0;
  // The scale is linear in dB from -60 dBFS (0) to 0 dBFS (1). Example: rms 0.1 is -20 dB, which
  // gives (-20 + 60) / 60 ≈ 0.667.
  double level = (20 * std::log10(rms) + 60) / 60;
  if (level < 0) return 0;
  if (level > 1) return 1;
  return level;
}

// Channels are not needed, because the RMS is taken over every interleaved sample alike.
double OfPCM(std::span<const uint8_t> data, int /*channels*/, int bitsPerSample, bool isFloat) {
  if (data.empty()) return 0;
  double sum = 0;
  size_t n = 0;
  if (isFloat) {
    // Any sample width other than 32-bit float or 16-bit integer reads as level 0.
    if (bitsPerSample != 32) return 0;
    n = data.size() / 4;
    for (size_t i = 0; i < n; ++i) {
      float x;
      std::memcpy(&x, data.data() + i * 4, 4);
      sum += static_cast<double>(x) * static_cast<double>(x);
    }
  } else {
    if (bitsPerSample != 16) return 0;
    n = data.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      int16_t s;
      std::memcpy(&s, data.data() + i * 2, 2);
      const double x = s / 32768.0;
      sum += x * x;
    }
  }
  // Data shorter than one sample gives 0, which avoids dividing by zero.
  if (n == 0) return 0;
  return dbWindow(std::sqrt(sum / static_cast<double>(n)));
}

namespace {

class watcher final : public tapedeck::Filter {
 public:
  watcher(std::shared_ptr<tapedeck::Source> inner, std::shared_ptr<LevelCell> slot)
      : Filter(std::move(inner), 32), slot_(std::move(slot)) {}
  ~watcher() override { StopPump(); }

 protected:
  base::Error Begin(const tapedeck::Format& f) override {
    // The format is kept so that Transform can read every later frame with it.
    format_ = f;
    return {};
  }
  bool Transform(tapedeck::Frame& f) override {
    const double level = OfPCM(f.Data, format_.Channels, format_.BitsPerSample, format_.Float);
    if (slot_) StoreLevel(*slot_, level);
    return true;
  }

 private:
  std::shared_ptr<LevelCell> slot_;
  tapedeck::Format format_;
};

}  // namespace

std::shared_ptr<tapedeck::Source> NewWatcher(std::shared_ptr<tapedeck::Source> inner,
                                             std::shared_ptr<LevelCell> slot) {
  return std::make_shared<watcher>(std::move(inner), std::move(slot));
}

}  // namespace record
