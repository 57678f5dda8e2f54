// Speech-like test audio for the recognition benchmarks: harmonics of a
// gliding 120 Hz pitch under a 4 Hz syllable envelope, with light noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace asr::bench {

inline std::vector<float> speechLike(double seconds, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  std::vector<float> pcm(size_t(seconds * 16000));
  double phase = 0;
  for (size_t i = 0; i < pcm.size(); i++) {
    double t = double(i) / 16000;
    phase += 2 * std::numbers::pi * (120 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t)) / 16000;
    double v = 0;
    for (int h = 1; h <= 20; h++) v += std::sin(h * phase) / h;
    pcm[i] = float(0.2 * (0.5 + 0.5 * std::sin(8 * std::numbers::pi * t)) * v) + noise(rng);
  }
  return pcm;
}

}  // namespace asr::bench
