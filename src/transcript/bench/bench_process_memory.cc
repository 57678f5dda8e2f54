// Peak resident memory and CPU time of the whole processing of a two-hour
// two-track meeting (16 kHz mono 16-bit me.wav and them.wav, 230 MB each).
// Each run is a child process, so its peak is its own.
//
//   bench_process_memory substitute FOLDER
//     Diarizer and both recognisers replaced by stand-ins that cost nothing
//     (turns every 20 s, one segment per recognised piece or per 3 s of the
//     local track): what is left is the job's own work outside the networks
//     — reading the tracks, cutting them, merging with the echo level test,
//     writing the files.
//   bench_process_memory models FOLDER MODELDIR
//     The same stand-in diarizer, but both sides recognised by the real
//     recognition path (log-mel features, encoder, greedy decoding) with the
//     networks in MODELDIR.
//
// The tracks are written into FOLDER once and reused by later runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "transcript/process.h"

namespace {

namespace fs = std::filesystem;
using Segments = std::vector<asr::Segment>;
using Turns = std::vector<diarize::Turn>;

constexpr int kRate = 16000;
constexpr double kSeconds = 7200;

std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(uint16_t v) { return {char(v), char(v >> 8)}; }

// Bursts of a tone with noise at varying levels, so that the level test
// sees speech-like loud and quiet stretches.
void writeTrack(const std::string& path, uint32_t seed, double toneHz) {
  if (fs::exists(path)) return;
  uint64_t n = uint64_t(kSeconds * kRate);
  std::ofstream f(path, std::ios::binary);
  f << "RIFF" << le32(uint32_t(36 + 2 * n)) << "WAVE";
  f << "fmt " << le32(16) << le16(1) << le16(1) << le32(kRate) << le32(2 * kRate) << le16(2) << le16(16);
  f << "data" << le32(uint32_t(2 * n));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-1, 1);
  std::vector<int16_t> block(kRate);
  for (uint64_t at = 0; at < n; at += kRate) {
    double second = double(at) / kRate;
    double gain = (uint64_t(second) / 7 + seed) % 3 == 0 ? 0.003 : 0.2;
    for (size_t i = 0; i < block.size(); i++) {
      double t = double(at + i) / kRate;
      double v = gain * (std::sin(2 * M_PI * toneHz * t) + 0.1 * noise(rng));
      block[i] = int16_t(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    }
    f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 2));
  }
}

Turns standInTurns() {
  Turns turns;
  for (double t = 0; t + 15 <= kSeconds; t += 20) turns.push_back({t, t + 15, int(t / 20) % 2});
  return turns;
}

asr::Segment seg(double a, double b, std::string text) {
  auto at = [](double s) { return std::chrono::nanoseconds(int64_t(s * 1e9)); };
  return {at(a), at(b), std::move(text), std::nullopt};
}

int runJob(bool substitute, const std::string& folder, const std::string& modelDir) {
  transcript::Engine e;
  e.DiarizeProgress = [](std::span<const float> samples, int, int, diarize::ProgressFunc) -> base::Result<Turns> {
    if (samples.empty()) return Turns{};
    return standInTurns();
  };
  if (substitute) {
    e.RecognizePCM = [](const base::Context&, std::span<const float> pcm, const std::string&) -> base::Result<Segments> {
      if (pcm.empty()) return Segments{};
      return Segments{seg(0.5, 2.5, "обсудили бюджет на следующий квартал")};
    };
    e.Recognize = [](const base::Context&, const std::string&, const std::string&) -> base::Result<Segments> {
      Segments s;
      for (double t = 1; t + 2 <= kSeconds; t += 3) s.push_back(seg(t, t + 2, "совсем другие слова здесь"));
      return s;
    };
  }
  base::Error err = e.Process(base::Context::Background(), folder, modelDir, 0);
  if (err) {
    std::fprintf(stderr, "process: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) == "models" && argc < 4)) {
    // Without arguments (as scripts/bench.sh runs every benchmark) nothing
    // is measured: the run writes 460 MB of tracks.
    std::fprintf(stderr, "usage: %s substitute FOLDER | models FOLDER MODELDIR\n", argv[0]);
    return argc == 1 ? 0 : 2;
  }
  bool substitute = std::string(argv[1]) == "substitute";
  std::string folder = argv[2];
  std::string modelDir = argc > 3 ? argv[3] : "";
  fs::create_directories(folder);
  writeTrack(folder + "/them.wav", 1, 300);
  writeTrack(folder + "/me.wav", 2, 700);

  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) _exit(runJob(substitute, folder, modelDir));
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("%s: exit %d, wall %.1f s, CPU %.2f s (user %.2f, system %.2f), peak RSS %.1f MiB\n", argv[1],
              WIFEXITED(status) ? WEXITSTATUS(status) : -1, wall, cpu,
              double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6,
              double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6, double(ru.ru_maxrss) / 1024);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
