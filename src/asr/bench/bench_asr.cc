// Speech recognition kernels: log-mel throughput against a NumPy FFT
// computation of the same features measured in the same run, and the cost
// of greedy decoding per encoder frame on the small generated models.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

#include "asr/bench/speech_like.h"
#include "asr/engine.h"
#include "asr/mel.h"
#include "asr/rnnt.h"

namespace {

constexpr double audioSeconds = 10.0;

using asr::bench::speechLike;

std::string tempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "bench-asr-XXXXXX").string();
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

void BM_LogMel(benchmark::State& state) {
  auto pcm = speechLike(audioSeconds);
  for (auto _ : state) {
    auto f = asr::logMelV3(pcm);
    benchmark::DoNotOptimize(f);
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(audioSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogMel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same features with NumPy's FFT (melref.py of the tests), timed inside
// Python so that its start-up is not counted.
void BM_LogMelNumPy(benchmark::State& state) {
  std::string dir = tempDir();
  auto pcm = speechLike(audioSeconds);
  {
    std::ofstream f(dir + "/pcm.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 4));
  }
  std::string script =
      "import sys,time,numpy as np; sys.path.insert(0, '" + std::string(RECH_SOURCE_DIR) +
      "/src/asr/test'); import melref; x=np.fromfile('" + dir +
      "/pcm.f32', dtype=np.float32); melref.log_mel(x); n=5; t=time.perf_counter()\n"
      "for _ in range(n): melref.log_mel(x)\n"
      "print((time.perf_counter()-t)/n)";
  std::ofstream(dir + "/t.py") << script;
  for (auto _ : state) {
    FILE* p = ::popen(("/usr/bin/python3 " + dir + "/t.py").c_str(), "r");
    double secs = 0;
    if (!p || std::fscanf(p, "%lf", &secs) != 1) state.SkipWithError("python3 with numpy is needed");
    if (p) ::pclose(p);
    state.SetIterationTime(secs);
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(audioSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogMelNumPy)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Greedy decoding over the encoder frames of 10 s of audio with the small
// models: one joint run per frame plus a prediction run per token.
void BM_GreedyPerFrame(benchmark::State& state) {
  std::string dir = tempDir();
  std::string gen = "/usr/bin/python3 " + std::string(RECH_SOURCE_DIR) + "/src/asr/test/make_models.py " + dir;
  if (std::system(gen.c_str()) != 0) {
    state.SkipWithError("cannot build the small models");
    return;
  }
  if (auto e = asr::ensureORT()) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  auto engine = asr::loadEngine(dir);
  auto vocab = asr::loadVocab(dir + "/v3_e2e_rnnt_vocab.txt");
  auto features = asr::logMelV3(speechLike(audioSeconds));
  if (!engine || !vocab || !features) {
    state.SkipWithError("setup failed");
    return;
  }
  auto frames = (*engine)->encode(*features);
  if (!frames) {
    state.SkipWithError(frames.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto segs = asr::greedyRNNT(*frames, **engine, *vocab);
    benchmark::DoNotOptimize(segs);
  }
  state.counters["frames"] = double(frames->size());
  state.counters["per_frame"] = benchmark::Counter(double(frames->size()) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GreedyPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The encoder at roughly the real model's cost (about 220 M parameters,
// random weights) on one full 25 s chunk. Building it writes ~900 MB, so it
// runs only when RECH_BENCH_REALISTIC_ENCODER is set.
void BM_EncoderRealistic(benchmark::State& state) {
  if (!std::getenv("RECH_BENCH_REALISTIC_ENCODER")) {
    state.SkipWithError("set RECH_BENCH_REALISTIC_ENCODER=1 to build and run the 220 M-parameter encoder");
    return;
  }
  std::string dir = tempDir();
  std::string src = std::string(RECH_SOURCE_DIR) + "/src/asr/";
  std::string gen = "/usr/bin/python3 " + src + "test/make_models.py " + dir + " && /usr/bin/python3 " + src +
                    "bench/make_big_encoder.py " + dir + "/v3_e2e_rnnt_encoder.onnx";
  if (std::system(gen.c_str()) != 0 || asr::ensureORT()) {
    state.SkipWithError("cannot build the encoder or start the runtime");
    std::filesystem::remove_all(dir);
    return;
  }
  auto engine = asr::loadEngine(dir);
  auto features = asr::logMelV3(speechLike(25.0));
  if (!engine || !features) {
    state.SkipWithError(engine ? "features" : engine.error().message().c_str());
    std::filesystem::remove_all(dir);
    return;
  }
  size_t frames = 0;
  for (auto _ : state) {
    auto f = (*engine)->encode(*features);
    if (!f) {
      state.SkipWithError(f.error().message().c_str());
      break;
    }
    frames = f->size();
  }
  state.counters["frames"] = double(frames);
  state.counters["audio_s_per_s"] = benchmark::Counter(25.0 * double(state.iterations()), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EncoderRealistic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
