// Diarization: a whole run of the real toolkit over a 10-minute synthetic
// track with the small generated models, the part of a run spent in our own
// code, and merging/renumbering 10 000 turns against sorting them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "diarize/diarize.h"
#include "diarize/model_check.h"
#include "diarize/progress.h"
#include "diarize/sherpa.h"
#include "platform/sherpa_lib.h"

namespace {

constexpr int rate = 16000;
constexpr double trackSeconds = 600;

// Turns of 5-40 s alternating between the two synthetic voices (300 and
// 1500 Hz tones) over faint noise.
std::vector<float> track(int* parts = nullptr) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> len(5, 40);
  std::normal_distribution<float> noise(0, 0.005f);
  std::vector<float> pcm;
  pcm.reserve(size_t(trackSeconds * rate));
  bool a = true;
  while (pcm.size() < size_t(trackSeconds * rate)) {
    const double hz = a ? 300 : 1500;
    const size_t n = std::min(size_t(len(rng) * rate), size_t(trackSeconds * rate) - pcm.size());
    for (size_t i = 0; i < n; i++) {
      pcm.push_back(float(0.3 * std::sin(2 * std::numbers::pi * hz * double(pcm.size()) / rate)) + noise(rng));
    }
    a = !a;
    if (parts) ++*parts;
  }
  return pcm;
}

void setUp() {
  diarize::SetDir(RECH_BINARY_DIR "/diarize_models");
  platform::SetSherpaLibOverride(RECH_BINARY_DIR "/lib/libsherpa-onnx-c-api.so");
}

void BM_WholeRun(benchmark::State& state) {
  setUp();
  int parts = 0;
  const auto pcm = track(&parts);
  size_t turns = 0;
  for (auto _ : state) {
    auto r = diarize::RunWithProgress(pcm, rate, 0, [](int, int) {});
    if (!r) state.SkipWithError(r.error().message().c_str());
    turns = r ? r->size() : 0;
  }
  state.counters["turns"] = double(turns);
  state.counters["voiced_parts"] = parts;
  state.counters["audio_s_per_s"] =
      benchmark::Counter(trackSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->MeasureProcessCPUTime()->UseRealTime();

// Everything a run does outside the toolkit's own work: finding, opening,
// version-checking and binding the library, reading the models' metadata,
// filling the configuration, copying the turns out, and the throttled
// progress calls (one per embedding; a 10-minute track has ~600).
void BM_OurShare(benchmark::State& state) {
  setUp();
  const std::string dir = *diarize::ResolveDir();
  const std::string seg = dir + "/" + diarize::segModelPath, emb = dir + "/" + diarize::embModelPath;
  std::vector<diarize::SegmentRecord> recs(40, {1.0f, 2.0f, 1});
  for (auto _ : state) {
    auto lib = diarize::openLibrary(dir);
    auto funcs = diarize::resolveFuncs(*lib);
    diarize::resolveProcessCallback(*lib, *funcs);
    benchmark::DoNotOptimize(diarize::checkModels(seg, emb));
    auto config = diarize::makeConfig(seg, emb, 0);
    benchmark::DoNotOptimize(config);
    auto throttle = diarize::newProgressThrottle([](int, int) {});
    for (int i = 1; i <= 600; i++) throttle->onChunk(i, 600);
    benchmark::DoNotOptimize(diarize::copyTurns(recs.data(), int32_t(recs.size())));
  }
}
BENCHMARK(BM_OurShare)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// 10 000 turns of a long meeting: four major speakers and 30 minor ones
// with a few short turns each.
std::vector<diarize::Turn> manyTurns() {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> len(0.3, 6);
  std::uniform_int_distribution<int> major(0, 3), minor(4, 33), pick(0, 99);
  std::vector<diarize::Turn> turns;
  double t = 0;
  for (int i = 0; i < 10000; i++) {
    const bool isMinor = pick(rng) < 1;
    const double d = isMinor ? 0.4 : len(rng);
    turns.push_back({t, t + d, isMinor ? minor(rng) : major(rng)});
    t += d + 0.2;
  }
  return turns;
}

void BM_MergeMinorRenumber(benchmark::State& state) {
  const auto turns = manyTurns();
  for (auto _ : state) benchmark::DoNotOptimize(diarize::Renumber(diarize::MergeMinor(turns)));
}
BENCHMARK(BM_MergeMinorRenumber)->Unit(benchmark::kMicrosecond);

// Reference: a copy of the same turns sorted by start, shuffled first so the
// sort has work to do.
void BM_SortTurns(benchmark::State& state) {
  auto turns = manyTurns();
  std::shuffle(turns.begin(), turns.end(), std::mt19937(9));
  for (auto _ : state) {
    auto c = turns;
    std::sort(c.begin(), c.end(), [](const diarize::Turn& x, const diarize::Turn& y) { return x.Start < y.Start; });
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_SortTurns)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
