// Diarization: a whole run of the real toolkit over a 10-minute synthetic
// track with the small generated models, the windowed diarizer beside the
// toolkit at the real models' size (RECH_BENCH_REALISTIC_DIARIZE=1), the part of a run spent in our own
// code, and merging/renumbering 10 000 turns against sorting them; with
// RECH_BENCH_REALISTIC_DIARIZE=1 also whole runs over a speech-like remote
// track with networks of the real models' size (bench/make_big_models.py)
// for several thread counts.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "diarize/bench/speech_turns.h"
#include "diarize/diarize.h"
#include "diarize/model_check.h"
#include "diarize/progress.h"
#include "diarize/sherpa.h"
#include "platform/sherpa_lib.h"

namespace {

using diarize::bench::speechLikeTurns;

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
    auto r = diarize::RunToolkit(pcm, rate, 0, [](int, int) {});
    if (!r) state.SkipWithError(r.error().message().c_str());
    turns = r ? r->size() : 0;
  }
  state.counters["turns"] = double(turns);
  state.counters["voiced_parts"] = parts;
  state.counters["audio_s_per_s"] =
      benchmark::Counter(trackSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->MeasureProcessCPUTime()->UseRealTime();

double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long peakRSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Whole runs with the cost-realistic networks: state.range(0) minutes of
// remote track, range(1) segmentation threads, range(2) embedding threads.
// The time to the first progress report is the segmentation of every
// window (and one embedding); from there to the final report, the
// embeddings; after it, clustering and the toolkit's post-processing.
void BM_RealSize(benchmark::State& state) {
  if (!std::getenv("RECH_BENCH_REALISTIC_DIARIZE")) {
    state.SkipWithError("set RECH_BENCH_REALISTIC_DIARIZE=1 to run with networks of the real models' size");
    return;
  }
  diarize::SetDir(RECH_BINARY_DIR "/diarize_models_real");
  platform::SetSherpaLibOverride(RECH_BINARY_DIR "/lib/libsherpa-onnx-c-api.so");
  const double seconds = double(state.range(0)) * 60;
  const auto track = speechLikeTurns(seconds);
  const diarize::Threads threads{int(state.range(1)), int(state.range(2))};
  using Clock = std::chrono::steady_clock;
  double segS = 0, embS = 0, restS = 0, segCPU = 0, embCPU = 0, restCPU = 0;
  int embeddings = 0;
  std::vector<diarize::Turn> turns;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak resident set count
    const auto start = Clock::now();
    const double startCPU = processCPU();
    Clock::time_point first{}, last{};
    double firstCPU = 0, lastCPU = 0;
    auto r = diarize::runWithThreads(track.pcm, rate, 0,
                                     [&](int done, int total) {
                                       if (first == Clock::time_point{}) {
                                         first = Clock::now();
                                         firstCPU = processCPU();
                                       }
                                       if (done == total) {
                                         last = Clock::now();
                                         lastCPU = processCPU();
                                       }
                                       embeddings = total;
                                     },
                                     threads);
    const auto end = Clock::now();
    const double endCPU = processCPU();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    turns = *r;
    auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
    if (first != Clock::time_point{}) {
      segS = secs(start, first);
      embS = secs(first, last);
      restS = secs(last, end);
      segCPU = firstCPU - startCPU;
      embCPU = lastCPU - firstCPU;
      restCPU = endCPU - lastCPU;
    }
  }
  std::set<int> speakers;
  double turnSeconds = 0;
  for (const auto& t : turns) {
    speakers.insert(t.Speaker);
    turnSeconds += t.End - t.Start;
  }
  state.counters["seg_s"] = segS;
  state.counters["emb_s"] = embS;
  state.counters["cluster_s"] = restS;
  state.counters["seg_cpu_s"] = segCPU;
  state.counters["emb_cpu_s"] = embCPU;
  state.counters["cluster_cpu_s"] = restCPU;
  state.counters["embeddings"] = embeddings;
  state.counters["turns"] = double(turns.size());
  state.counters["true_turns"] = track.turns;
  state.counters["speakers"] = double(speakers.size());
  state.counters["turn_s"] = turnSeconds;
  state.counters["voiced_s"] = track.voicedSeconds;
  state.counters["peak_rss_MiB"] = double(peakRSSKiB()) / 1024;
  state.counters["x_realtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RealSize)
    ->ArgNames({"minutes", "seg_threads", "emb_threads"})
    ->Args({3, 1, 1})
    ->Args({3, 2, 2})
    ->Args({3, 4, 4})
    ->Args({60, 1, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Share of a grid of 10 ms steps where the two sets of speakers differ,
// over the steps where either has one (speakers renumbered in both).
double differingShare(const std::vector<diarize::Turn>& a, const std::vector<diarize::Turn>& b, double seconds) {
  const auto ra = diarize::Renumber(a), rb = diarize::Renumber(b);
  const size_t steps = size_t(seconds * 100) + 1;
  auto grid = [&](const std::vector<diarize::Turn>& turns) {
    std::vector<unsigned> g(steps, 0);
    for (const auto& t : turns) {
      for (size_t i = size_t(std::max(0.0, t.Start) * 100); i < steps && double(i) / 100 < t.End; i++) {
        g[i] |= 1u << std::min(t.Speaker, 31);
      }
    }
    return g;
  };
  const auto ga = grid(ra), gb = grid(rb);
  size_t any = 0, differ = 0;
  for (size_t i = 0; i < steps; i++) {
    any += (ga[i] | gb[i]) != 0;
    differ += ga[i] != gb[i];
  }
  return any ? double(differ) / double(any) : 0;
}

// The windowed diarizer beside the toolkit's whole-file run over the same
// speech-like track with networks of the real models' size: CPU of each,
// CPU per window of ours, and whether the turns are the same.
void BM_WindowedBesideToolkit(benchmark::State& state) {
  if (!std::getenv("RECH_BENCH_REALISTIC_DIARIZE")) {
    state.SkipWithError("set RECH_BENCH_REALISTIC_DIARIZE=1 to run with networks of the real models' size");
    return;
  }
  diarize::SetDir(RECH_BINARY_DIR "/diarize_models_real");
  platform::SetSherpaLibOverride(RECH_BINARY_DIR "/lib/libsherpa-onnx-c-api.so");
  const double seconds = double(state.range(0)) * 60;
  const auto track = speechLikeTurns(seconds);
  double toolkitCPU = 0, oursCPU = 0, differ = 0;
  int windows = 0;
  bool same = false;
  size_t turns = 0;
  for (auto _ : state) {
    double t0 = processCPU();
    auto theirs = diarize::RunToolkit(track.pcm, rate, 0, nullptr);
    double t1 = processCPU();
    auto ours = diarize::RunWithProgress(track.pcm, rate, 0, [&](int, int total) { windows = total; });
    double t2 = processCPU();
    if (!theirs || !ours) {
      state.SkipWithError((theirs ? ours.error() : theirs.error()).message().c_str());
      return;
    }
    toolkitCPU = t1 - t0;
    oursCPU = t2 - t1;
    same = diarize::Renumber(*ours) == diarize::Renumber(*theirs);
    differ = differingShare(*ours, *theirs, seconds);
    turns = ours->size();
  }
  state.counters["toolkit_cpu_s"] = toolkitCPU;
  state.counters["ours_cpu_s"] = oursCPU;
  state.counters["windows"] = windows;
  state.counters["ours_cpu_ms_per_window"] = windows ? 1000 * oursCPU / windows : 0;
  state.counters["same_turns"] = same ? 1 : 0;
  state.counters["differing_pct"] = 100 * differ;
  state.counters["turns"] = double(turns);
}
BENCHMARK(BM_WindowedBesideToolkit)
    ->ArgNames({"minutes"})
    ->Arg(10)
    ->Arg(60)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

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
