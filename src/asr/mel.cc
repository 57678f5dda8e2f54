#include "asr/mel.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>

#include <kissfft.hh>

namespace asr {
namespace {

constexpr double nyquistHz = 8000.0;

// A real transform of nFFT values runs as a complex one of half the length
// whose output is then untangled into the nFFT/2 + 1 bins.
using HalfFFT = kissfft<double>;

struct MelTables {
  std::array<double, winSamples> hannWin{};
  HalfFFT fft{nFFT / 2, false};  // read-only after construction
  std::vector<float> melFB;      // nBins rows of nMels weights
};

MelTables* tables = nullptr;
std::once_flag tablesOnce;

std::vector<double> filterEdges() {
  double mMin = hzToMel(0), mMax = hzToMel(nyquistHz);
  std::vector<double> fPts(nMels + 2);
  for (int i = 0; i < nMels + 2; i++) {
    fPts[size_t(i)] = melToHz(mMin + double(i) * (mMax - mMin) / double(nMels + 1));
  }
  // The round trip through the mel scale leaves the outer edges a few ulps
  // off; they are 0 Hz and the Nyquist frequency, so that the 0 Hz and
  // 8000 Hz bins weigh exactly nothing.
  fPts.front() = 0.0;
  fPts.back() = nyquistHz;
  return fPts;
}

double weight(const std::vector<double>& fPts, int k, int m) {
  double f = double(k) * nyquistHz / double(nBins - 1);
  double lower = (f - fPts[size_t(m)]) / (fPts[size_t(m) + 1] - fPts[size_t(m)]);
  double upper = (fPts[size_t(m) + 2] - f) / (fPts[size_t(m) + 2] - fPts[size_t(m) + 1]);
  return std::max(0.0, std::min(lower, upper));
}

std::vector<float> buildMelFB() {
  auto fPts = filterEdges();
  std::vector<float> fb(size_t(nBins) * nMels);
  for (int k = 0; k < nBins; k++) {
    for (int m = 0; m < nMels; m++) fb[size_t(k) * nMels + size_t(m)] = float(weight(fPts, k, m));
  }
  return fb;
}

// Tables are built once and never freed: every recognition needs them.
const MelTables& initMel() {
  std::call_once(tablesOnce, [] {
    auto* t = new MelTables;
    for (int n = 0; n < winSamples; n++) {
      t->hannWin[size_t(n)] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(n) / double(winSamples)));
    }
    t->melFB = buildMelFB();
    tables = t;
  });
  return *tables;
}

void logMelFrame(const MelTables& tb, std::span<const float> pcm, std::array<double, winSamples>& frame,
                 Features& features, size_t t) {
  const float* src = pcm.data() + t * hopSamples;
  for (int n = 0; n < winSamples; n++) frame[size_t(n)] = tb.hannWin[size_t(n)] * double(src[n]);
  auto power = rfftPower(frame);
  for (int m = 0; m < nMels; m++) {
    double e = 0;
    for (int k = 0; k < nBins; k++) e += double(tb.melFB[size_t(k) * nMels + size_t(m)]) * power[size_t(k)];
    e = std::clamp(e, 1e-9, 1e9);
    features[size_t(m)][t] = float(std::log(e));
  }
}

size_t usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return size_t(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace

double hzToMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double melToHz(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

float melWeight(int k, int m) { return initMel().melFB[size_t(k) * nMels + size_t(m)]; }

std::array<double, nBins> rfftPower(std::span<const double> frame) {
  if (frame.size() != size_t(nFFT)) {
    std::fprintf(stderr, "rfftPower: кадр длиной %zu, преобразование построено только для nFFT=%d\n",
                 frame.size(), nFFT);
    std::abort();
  }
  const MelTables& tb = initMel();
  std::array<HalfFFT::cpx_t, nFFT / 2> spec;
  tb.fft.transform_real(frame.data(), spec.data());
  std::array<double, nBins> p{};
  // Bin 0 carries the 0 Hz value in its real part and the Nyquist value in
  // its imaginary part; both are real.
  p[0] = spec[0].real() * spec[0].real();
  p[nBins - 1] = spec[0].imag() * spec[0].imag();
  for (int k = 1; k < nFFT / 2; k++) p[size_t(k)] = std::norm(spec[size_t(k)]);
  return p;
}

size_t melFrameCount(size_t n) {
  if (n < size_t(winSamples)) return 0;
  return (n - winSamples) / hopSamples + 1;
}

base::Result<Features> logMelV3(std::span<const float> pcm) {
  const MelTables& tb = initMel();
  size_t T = melFrameCount(pcm.size());
  Features out(nMels, std::vector<float>(T));
  if (T == 0) return out;
  size_t W = std::min(usableProcessors(), T);
  auto work = [&](size_t w) {
    std::array<double, winSamples> frame;
    for (size_t t = w; t < T; t += W) logMelFrame(tb, pcm, frame, out, t);
  };
  std::vector<std::thread> workers;
  workers.reserve(W - 1);
  for (size_t w = 1; w < W; w++) workers.emplace_back(work, w);
  work(0);
  for (auto& th : workers) th.join();
  return out;
}

}  // namespace asr
