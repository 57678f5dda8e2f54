/*
 * Checks logMelV3 against its own definition: frame counts, the clamped silence floor, where a
 * pure tone lands, and the filter bank's shape. It also checks agreement with a spectrum summed
 * directly in double precision, with itself when pinned to one processor, and with a NumPy
 * reference run as a child process. Features are indexed by mel row, then frame, with nMels rows.
 * All test audio is built in code from fixed formulas or seeded generators, so every run sees the
 * same samples.
 */
#include "asr/mel.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numbers>
#include <random>

#include "base/testing/files.h"
#include "test_audio.h"

namespace asr {
namespace {

constexpr float silence = -20.7232658f;  // ln 1e-9

TEST(LogMel, FrameCounts) {
  // The expected counts follow (n − 320) / 160 + 1, truncated, for n ≥ 320, and 0 below that:
  // 16000 samples give 98 + 1 = 99 frames. Every case still yields nMels rows.
  struct Case {
    size_t samples, frames;
  } cases[] = {{0, 0}, {319, 0}, {320, 1}, {479, 1}, {480, 2}, {16000, 99}};
  for (const auto& c : cases) {
    std::vector<float> pcm(c.samples, 0.0f);
    auto f = logMelV3(pcm);
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(f->size(), size_t(nMels)) << c.samples;
    for (const auto& row : *f) EXPECT_EQ(row.size(), c.frames) << c.samples;
  }
}

TEST(LogMel, SilenceIsTheClampedFloorEverywhere) {
  // Zero input gives zero power in every filter, which the lower clamp turns into ln 1e-9.
  auto f = logMelV3(std::vector<float>(4000, 0.0f));
  ASSERT_TRUE(f.ok());
  for (const auto& row : *f)
    for (float v : row) EXPECT_NEAR(v, silence, 1e-5);
}

TEST(LogMel, SinePeaksInTheFilterHoldingItsFrequency) {
  std::vector<float> pcm(3200);
  // A 1000 Hz sine sampled at 16 kHz, 3200 samples long.
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = float(std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 16000));
  auto f = logMelV3(pcm);
  ASSERT_TRUE(f.ok());
  // The filter whose triangle is highest at 1000 Hz (spectrum bin 20).
  int want = 0;
  // The expected filter is derived from melWeight rather than written in, so the test follows
  // changes to the bank.
  for (int m = 1; m < nMels; m++)
    if (melWeight(20, m) > melWeight(20, want)) want = m;
  ASSERT_GT(melWeight(20, want), 0.5f);
  for (size_t t = 0; t < (*f)[0].size(); t++) {
    int best = 0;
    for (int m = 0; m < nMels; m++) {
      // No value may exceed ln 1e9, the upper clamp.
      EXPECT_LE((*f)[size_t(m)][t], 20.7232658f);
      if ((*f)[size_t(m)][t] > (*f)[size_t(best)][t]) best = m;
    }
    EXPECT_EQ(best, want);
    // The tone must stand strictly above both neighbouring filters, which also requires want to
    // lie strictly inside the bank.
    EXPECT_LT((*f)[size_t(want - 1)][t], (*f)[size_t(want)][t]);
    EXPECT_LT((*f)[size_t(want + 1)][t], (*f)[size_t(want)][t]);
  }
}

TEST(LogMel, FilterBankShape) {
  EXPECT_NEAR(melToHz(hzToMel(1234.5)), 1234.5, 1e-9);
  float peak = 0;
  for (int m = 0; m < nMels; m++) {
    // The DC bin and the last spectrum bin lie outside every triangle.
    EXPECT_EQ(melWeight(0, m), 0.0f) << m;
    EXPECT_EQ(melWeight(nBins - 1, m), 0.0f) << m;
    for (int k = 0; k < nBins; k++) peak = std::max(peak, melWeight(k, m));
  }
  EXPECT_LE(peak, 1.0f);  // triangles peak at 1: no area normalisation
  EXPECT_GT(peak, 0.9f);
}

std::vector<float> noiseAndSpeechLike(double seconds) {
  // Seed 7 makes the output fixed. The first half is uniform noise within ±0.3. The second half
  // sums 20 harmonics, weighted 1/h, of a pitch gliding between 80 and 160 Hz, under a 4 Hz
  // envelope plus a little noise.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.3f, 0.3f);
  size_t n = size_t(seconds * 16000);
  std::vector<float> pcm(n);
  for (size_t i = 0; i < n / 2; i++) pcm[i] = u(rng);
  // A voiced sound: harmonics of a gliding pitch under a syllable envelope.
  double phase = 0;
  for (size_t i = n / 2; i < n; i++) {
    double t = double(i) / 16000;
    double f0 = 120 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
    phase += 2 * std::numbers::pi * f0 / 16000;
    double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
    double v = 0;
    for (int h = 1; h <= 20; h++) v += std::sin(h * phase) / h;
    pcm[i] = float(0.2 * env * v + 0.01 * u(rng));
  }
  return pcm;
}

// The spectrum as a direct sum over n = 0..nFFT-1 with the angle evaluated
// as n * (k * -2pi) / nFFT: the definition the fast transform must match.
std::array<double, nBins> directPower(std::span<const double> x) {
  std::array<double, nBins> p{};
  for (int k = 0; k < nBins; k++) {
    double re = 0, im = 0;
    for (int n = 0; n < nFFT; n++) {
      double a = double(n) * (double(k) * (-2.0 * std::numbers::pi)) / double(nFFT);
      re += x[size_t(n)] * std::cos(a);
      im += x[size_t(n)] * std::sin(a);
    }
    p[size_t(k)] = re * re + im * im;
  }
  return p;
}

// Log-mel features computed with directPower, frame by frame.
Features directLogMel(std::span<const float> pcm) {
  size_t T = melFrameCount(pcm.size());
  Features out(nMels, std::vector<float>(T));
  for (size_t t = 0; t < T; t++) {
    std::array<double, nFFT> x;
    for (int n = 0; n < nFFT; n++) {
      // A Hann window with period winSamples, applied to the nFFT samples that start at t ×
      // hopSamples.
      double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(n) / double(winSamples)));
      x[size_t(n)] = w * double(pcm[t * hopSamples + size_t(n)]);
    }
    auto p = directPower(x);
    for (int m = 0; m < nMels; m++) {
      double e = 0;
      for (int k = 0; k < nBins; k++) e += double(melWeight(k, m)) * p[size_t(k)];
      // The same floor and ceiling the other tests check, applied in double before the cast to
      // float.
      out[size_t(m)][t] = float(std::log(std::clamp(e, 1e-9, 1e9)));
    }
  }
  return out;
}

TEST(LogMel, FastSpectrumMatchesTheDirectSum) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1, 1);
  struct Case {
    const char* name;
    std::function<double(int)> x;
  } cases[] = {
      {"impulse at 0", [](int n) { return n == 0 ? 1.0 : 0.0; }},
      {"constant", [](int) { return 0.5; }},
      {"alternating (Nyquist)", [](int n) { return n % 2 ? -1.0 : 1.0; }},
      {"bin 37 cosine", [](int n) { return std::cos(2 * std::numbers::pi * 37 * n / nFFT); }},
      {"noise", [&](int) { return u(rng); }},
  };
  for (const auto& c : cases) {
    std::array<double, nFFT> x;
    for (int n = 0; n < nFFT; n++) x[size_t(n)] = c.x(n);
    auto fast = rfftPower(x), slow = directPower(x);
    double scale = 1;
    // The tolerance is relative to the largest bin, and at least 1, so loud and silent cases are
    // held to the same relative error.
    for (double v : slow) scale = std::max(scale, v);
    for (int k = 0; k < nBins; k++) EXPECT_NEAR(fast[size_t(k)], slow[size_t(k)], 1e-10 * scale) << c.name << " bin " << k;
  }
}

TEST(LogMel, FeaturesMatchTheDirectTransformWithin1e5) {
  // Speech-like sound, noise, near-silence and a loud tone: the log makes
  // quiet bins the most sensitive to rounding.
  auto pcm = noiseAndSpeechLike(2.0);
  // Appends 0.5 s of near-silence at 1e-4 amplitude, then 0.5 s of a full-scale 3 kHz tone.
  for (size_t i = 0; i < 8000; i++) pcm.push_back(float(1e-4 * std::sin(0.3 * double(i))));
  for (size_t i = 0; i < 8000; i++) pcm.push_back(float(std::sin(2 * std::numbers::pi * 3000.0 * double(i) / 16000)));
  auto got = logMelV3(pcm);
  ASSERT_TRUE(got.ok());
  auto want = directLogMel(pcm);
  double maxDiff = 0;
  for (int m = 0; m < nMels; m++)
    for (size_t t = 0; t < want[0].size(); t++)
      maxDiff = std::max(maxDiff, double(std::fabs((*got)[size_t(m)][t] - want[size_t(m)][t])));
  // The double-precision direct sums are the reference; every value must agree within 1e-5 in log
  // units.
  EXPECT_LT(maxDiff, 1e-5);
}

TEST(LogMel, SameResultOnOneProcessor) {
  auto pcm = noiseAndSpeechLike(1.5);
  auto all = logMelV3(pcm);
  cpu_set_t saved, one;
  // Pins the calling thread to the first processor it may use. Threads started afterwards inherit
  // that mask, so the second call's workers share one processor.
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto single = logMelV3(pcm);
  // Affinity is restored before any assertion on the results, so a failure does not leave later
  // tests pinned.
  sched_setaffinity(0, sizeof saved, &saved);
  ASSERT_TRUE(all.ok() && single.ok());
  EXPECT_EQ(*all, *single);  // bit for bit
}

TEST(LogMel, AgreesWithNumPyFFT) {
  base::testing::TempDir dir;
  auto pcm = noiseAndSpeechLike(4.0);
  auto f = logMelV3(pcm);
  ASSERT_TRUE(f.ok());
  {
    std::ofstream a(dir / "pcm.f32", std::ios::binary);
    // Both files hold raw native float32: the samples, then the mel rows one after another.
    a.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 4));
    std::ofstream b(dir / "mel.f32", std::ios::binary);
    for (const auto& row : *f) b.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size() * 4));
  }
  std::string script = std::string(RECH_SOURCE_DIR) + "/src/asr/test/compare_mel.py";
  // The script's output is parsed as the largest difference. A non-zero exit fails the test and
  // shows that output.
  std::string cmd = "/usr/bin/python3 " + script + " " + dir / "pcm.f32" + " " + dir / "mel.f32";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int status = ::pclose(p);
  ASSERT_EQ(status, 0) << out;
  double maxDiff = std::stod(out);
  EXPECT_LT(maxDiff, 1e-4) << out;
}

}  // namespace
}  // namespace asr
