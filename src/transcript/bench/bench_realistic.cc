// Processing at the cost of the real recogniser, with the 218 M-parameter
// benchmark encoder (src/asr/bench/make_big_encoder.py) standing in for
// GigaAM's beside the small generated decoder and joint networks.
//
//   bench_realistic options MODELDIR
//     ONNX Runtime session options: encoder time on one 25 s chunk and
//     greedy decoding time per encoder frame for each variant.
//   bench_realistic meeting MODELDIR FOLDER [MINUTES [me]]
//     Log-mel time per 25 s chunk, the fast transform against the direct
//     sum it replaced; then a meeting of MINUTES (10) with both tracks (only
//     the microphone's with "me"): the
//     encoder alone over exactly the chunks the job will recognise, then the
//     whole processing job (diarization replaced by fixed turns every 20 s,
//     so that only recognition and the job's own work are timed).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "asr/bench/speech_like.h"
#include "asr/engine.h"
#include "asr/engine_cache.h"
#include "asr/mel.h"
#include "asr/rnnt.h"
#include "asr/transcribe.h"
#include "asr/wav.h"
#include "asr/wav_reader.h"
#include "transcript/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using asr::bench::speechLike;

void writeWav(const std::string& path, const std::vector<float>& pcm) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::ofstream f(path, std::ios::binary);
  uint32_t bytes = uint32_t(pcm.size() * 2);
  f << "RIFF" << le32(36 + bytes) << "WAVE" << "fmt " << le32(16) << le16(1) << le16(1) << le32(16000)
    << le32(32000) << le16(2) << le16(16) << "data" << le32(bytes);
  for (float v : pcm) {
    int16_t s = int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
    f.write(reinterpret_cast<const char*>(&s), 2);
  }
}

// The log-mel features as computed before the fast transform: a direct sum
// over precomputed cosine and sine tables, frames spread over the cores in
// the same way. The reference of the "before" figure.
asr::Features directLogMel(std::span<const float> pcm) {
  static const auto tables = [] {
    std::pair<std::vector<double>, std::vector<double>> t;
    t.first.resize(size_t(asr::nBins) * asr::nFFT);
    t.second.resize(size_t(asr::nBins) * asr::nFFT);
    for (int k = 0; k < asr::nBins; k++)
      for (int i = 0; i < asr::nFFT; i++) {
        double a = double(i) * (double(k) * (-2.0 * std::numbers::pi)) / double(asr::nFFT);
        t.first[size_t(k) * asr::nFFT + size_t(i)] = std::cos(a);
        t.second[size_t(k) * asr::nFFT + size_t(i)] = std::sin(a);
      }
    return t;
  }();
  size_t T = asr::melFrameCount(pcm.size());
  asr::Features out(asr::nMels, std::vector<float>(T));
  std::vector<float> fb(size_t(asr::nBins) * asr::nMels);
  for (int k = 0; k < asr::nBins; k++)
    for (int m = 0; m < asr::nMels; m++) fb[size_t(k) * asr::nMels + size_t(m)] = asr::melWeight(k, m);
  size_t W = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), T);
  auto work = [&](size_t w) {
    std::array<double, asr::nFFT> x;
    std::array<double, asr::nBins> p;
    for (size_t t = w; t < T; t += W) {
      for (int n = 0; n < asr::nFFT; n++) {
        double win = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(n) / double(asr::winSamples)));
        x[size_t(n)] = win * double(pcm[t * asr::hopSamples + size_t(n)]);
      }
      for (int k = 0; k < asr::nBins; k++) {
        const double* c = &tables.first[size_t(k) * asr::nFFT];
        const double* s = &tables.second[size_t(k) * asr::nFFT];
        double re = 0, im = 0;
        for (int n = 0; n < asr::nFFT; n++) {
          re += x[size_t(n)] * c[n];
          im += x[size_t(n)] * s[n];
        }
        p[size_t(k)] = re * re + im * im;
      }
      for (int m = 0; m < asr::nMels; m++) {
        double e = 0;
        for (int k = 0; k < asr::nBins; k++) e += double(fb[size_t(k) * asr::nMels + size_t(m)]) * p[size_t(k)];
        out[size_t(m)][t] = float(std::log(std::clamp(e, 1e-9, 1e9)));
      }
    }
  };
  std::vector<std::thread> workers;
  for (size_t w = 1; w < W; w++) workers.emplace_back(work, w);
  work(0);
  for (auto& th : workers) th.join();
  return out;
}

template <typename F>
double medianWall(int reps, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < reps; i++) {
    auto s = Clock::now();
    f();
    t.push_back(since(s));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int options(const std::string& dir) {
  if (auto e = asr::ensureORT()) return std::fprintf(stderr, "%s\n", e.message().c_str()), 1;
  auto vocab = asr::loadVocab(dir + "/" + asr::vocabFile);
  auto features = asr::logMelV3(speechLike(25, 3));
  if (!vocab || !features) return 1;
  struct Variant {
    const char* name;
    asr::SessionTuning t;
  };
  asr::SessionTuning d;
  std::vector<Variant> variants = {
      {"runtime defaults (threads: one per core, all optimisations, arena, spinning)", d},
      {"1 intra-op thread", {1, 99, true, true}},
      {"2 intra-op threads", {2, 99, true, true}},
      {"basic graph optimisation", {0, 1, true, true}},
      {"extended graph optimisation", {0, 2, true, true}},
      {"no memory arena", {0, 99, false, true}},
      {"no spinning", {0, 99, true, false}},
      {"1 thread, no spinning", {1, 99, true, false}},
  };
  std::printf("| Variant | load | encoder, 25 s chunk (wall) | process CPU | greedy per encoder frame (wall) |\n");
  std::printf("|---|---|---|---|---|\n");
  for (const auto& v : variants) {
    asr::EngineTuning tuning{v.t, v.t, v.t};
    auto s = Clock::now();
    auto engine = asr::loadEngineTuned(dir, tuning);
    double load = since(s);
    if (!engine) return std::fprintf(stderr, "%s\n", engine.error().message().c_str()), 1;
    asr::Frames frames;
    (void)(*engine)->encode(*features);  // warm-up
    double cpu0 = processCPU();
    double enc = medianWall(3, [&] { frames = *(*engine)->encode(*features); });
    double cpu = (processCPU() - cpu0) / 3;
    (void)asr::greedyRNNT(frames, **engine, *vocab);
    double greedy = medianWall(3, [&] { (void)asr::greedyRNNT(frames, **engine, *vocab); });
    std::printf("| %s | %.1f s | %.2f s | %.2f s | %.0f µs |\n", v.name, load, enc, cpu,
                greedy / double(frames.size()) * 1e6);
    std::fflush(stdout);
  }
  return 0;
}

std::vector<diarize::Turn> standInTurns(double seconds) {
  std::vector<diarize::Turn> turns;
  for (double t = 0; t + 15 <= seconds; t += 20) turns.push_back({t, t + 15, int(t / 20) % 2});
  return turns;
}

int meeting(const std::string& dir, const std::string& folder, double minutes, bool withThem) {
  // Log-mel per 25 s chunk.
  auto chunk = speechLike(25, 5);
  double fast = medianWall(5, [&] { (void)asr::logMelV3(chunk); });
  double direct = medianWall(5, [&] { (void)directLogMel(chunk); });
  std::printf("log-mel per 25 s chunk: fast transform %.1f ms, direct sum %.1f ms (ratio %.2f)\n", fast * 1e3,
              direct * 1e3, direct / fast);
  std::fflush(stdout);

  double seconds = minutes * 60;
  fs::create_directories(folder);
  if (withThem) writeWav(folder + "/them.wav", speechLike(seconds, 7));
  writeWav(folder + "/me.wav", speechLike(seconds, 8));
  auto turns = standInTurns(seconds);

  // The encoder alone over the very chunks the job recognises, features
  // computed beforehand and not timed.
  if (auto e = asr::ensureORT()) return std::fprintf(stderr, "%s\n", e.message().c_str()), 1;
  double encoderOnly = 0, encoderCPU = 0;
  int chunks = 0;
  {
    auto engine = asr::loadEngine(dir);
    if (!engine) return std::fprintf(stderr, "%s\n", engine.error().message().c_str()), 1;
    auto encodeRange = [&](const asr::WavReader& track, size_t first, size_t count) {
      for (const auto& r : asr::chunkRanges(count)) {
        auto pcm = track.Read(first + r.start, r.size);
        auto f = asr::logMelV3(*pcm);
        auto s = Clock::now();
        double c = processCPU();
        (void)(*engine)->encode(*f);
        encoderCPU += processCPU() - c;
        encoderOnly += since(s);
        chunks++;
      }
    };
    auto me = asr::WavReader::Open(folder + "/me.wav");
    if (withThem) {
      auto them = asr::WavReader::Open(folder + "/them.wav");
      for (const auto& t : transcript::toASRTurns(turns)) {
        auto [first, count] = asr::sliceBounds(them->frames(), t.Start, t.End);
        encodeRange(*them, first, count);
      }
    }
    encodeRange(*me, 0, me->frames());
  }
  std::printf("encoder alone: %d chunks, %.1f s wall, %.1f s CPU\n", chunks, encoderOnly, encoderCPU);
  std::fflush(stdout);

  transcript::Engine job;
  job.DiarizeProgress = [&](std::span<const float>, int, int, diarize::ProgressFunc) -> base::Result<std::vector<diarize::Turn>> {
    return turns;
  };
  // As in the program, where dictation loads the engine at start-up, the
  // job finds it loaded.
  if (auto e = asr::WarmEngine(dir)) return std::fprintf(stderr, "%s\n", e.message().c_str()), 1;
  double cpu0 = processCPU();
  auto s = Clock::now();
  base::Error err = job.Process(base::Context::Background(), folder, dir, 0);
  double wall = since(s);
  double cpu = processCPU() - cpu0;
  if (err) return std::fprintf(stderr, "process: %s\n", err.message().c_str()), 1;
  std::printf("whole job: %.1f s wall, %.1f s CPU; job / encoder alone = %.3f (wall), %.3f (CPU)\n", wall, cpu,
              wall / encoderOnly, cpu / encoderCPU);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "options" && argc == 3) return options(argv[2]);
  if (mode == "meeting" && argc >= 4) {
    bool withThem = argc <= 5 || std::string(argv[5]) != "me";
    return meeting(argv[2], argv[3], argc > 4 ? std::stod(argv[4]) : 10, withThem);
  }
  // Without arguments (as scripts/bench.sh runs every benchmark) there is
  // nothing to measure: the models take a separate step to build.
  std::fprintf(stderr, "usage: %s options MODELDIR | meeting MODELDIR FOLDER [MINUTES [me]]\n", argv[0]);
  return argc == 1 ? 0 : 2;
}
