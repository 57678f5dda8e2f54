// Speech-like remote tracks for the benchmarks that diarize: several
// voices taking turns with pauses between them.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace diarize::bench {

inline constexpr int kRate = 16000;

// A remote track of three speech-like voices taking turns: harmonics (up to
// the 12th, falling as 1/h) of a pitch gliding ±15 Hz around 105, 170 or
// 240 Hz (the bands the benchmark segmentation network listens to), under a
// 4 Hz syllable envelope that never closes; turns of 2-40 s, pauses of
// 0.3-1.5 s and now and then 3-8 s; faint noise throughout.
struct RemoteTrack {
  std::vector<float> pcm;
  double voicedSeconds = 0;
  int turns = 0;
};

inline RemoteTrack speechLikeTurns(double seconds) {
  constexpr double pitch[] = {105, 170, 240};
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> turnLen(2, 40), pause(0.3, 1.5), longPause(3, 8), unit(0, 1);
  std::normal_distribution<float> noise(0, 0.003f);
  RemoteTrack t;
  const size_t total = size_t(seconds * kRate);
  t.pcm.reserve(total);
  int voice = 0;
  while (t.pcm.size() < total) {
    const size_t n = std::min(size_t(turnLen(rng) * kRate), total - t.pcm.size());
    const double envPhase = unit(rng) * 2 * std::numbers::pi;
    double phase = 0;
    for (size_t i = 0; i < n; i++) {
      const double s = double(i) / kRate;
      phase += 2 * std::numbers::pi * (pitch[voice] + 15 * std::sin(2 * std::numbers::pi * 0.7 * s)) / kRate;
      // sin(h*phase) for h = 1..12 by the Chebyshev recurrence.
      const double c2 = 2 * std::cos(phase);
      double prev = 0, cur = std::sin(phase), v = cur;
      for (int h = 2; h <= 12; h++) {
        const double next = c2 * cur - prev;
        prev = cur;
        cur = next;
        v += cur / h;
      }
      const double env = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * s + envPhase);
      t.pcm.push_back(float(0.25 * env * v) + noise(rng));
    }
    t.voicedSeconds += double(n) / kRate;
    t.turns++;
    const size_t gap = std::min(size_t((unit(rng) < 0.1 ? longPause(rng) : pause(rng)) * kRate), total - t.pcm.size());
    for (size_t i = 0; i < gap; i++) t.pcm.push_back(noise(rng));
    // Mostly another speaker; sometimes the same one goes on after a pause.
    if (unit(rng) < 0.8) voice = (voice + 1 + int(unit(rng) * 2)) % 3;
  }
  return t;
}

}  // namespace diarize::bench
