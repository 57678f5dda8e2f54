// Throughput of tapedeck's kernels, each figure beside a reference measured
// in the same run: the resampler against a memcpy of the same bytes, WAV
// writing against bare positioned writes with the same syncs. The level
// meter and the whole recording chain are measured beside the recorder
// (record/bench/bench_chain.cc).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "tapedeck/resample.h"
#include "tapedeck/testing/bench_blocks.h"
#include "tapedeck/wav_writer.h"

namespace {

using tapedeck::Format;
using tapedeck::Frame;
using tapedeck::testing::SetRealtime;
using tapedeck::testing::SineBlock;

const Format kStereo48{48000, 2, 32, true};
constexpr int64_t kBlock = 480;  // 10 ms at 48 kHz

void BM_Resample48kStereoFloatTo16k(benchmark::State& state) {
  tapedeck::resampler r(48000, 16000, 2, true);
  Frame in = SineBlock(kStereo48, kBlock);
  for (auto _ : state) benchmark::DoNotOptimize(r.process(in));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.Data.size()));
  SetRealtime(state, 0.01);
}
BENCHMARK(BM_Resample48kStereoFloatTo16k);

// The reference for the resampler: copying its 10 ms input block.
void BM_Memcpy(benchmark::State& state) { tapedeck::testing::MemcpyBlock(state, kStereo48, kBlock); }
BENCHMARK(BM_Memcpy);

// 10 ms blocks of the "them" track format; a flush every 200 blocks, as
// the session does every 2 s.
const Format kThem{16000, 2, 32, true};
constexpr int kBlocksPerFlush = 200;

std::string benchPath(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

void BM_WavWrite(benchmark::State& state) {
  const std::string path = benchPath("rech-bench-writer.wav");
  auto w = tapedeck::wav::Create(path, kThem);
  if (!w) {
    state.SkipWithError(w.error().message().c_str());
    return;
  }
  Frame in = SineBlock(kThem, 160);
  int n = 0;
  for (auto _ : state) {
    if ((*w)->WriteFrame(in)) state.SkipWithError("write failed");
    if (++n % kBlocksPerFlush == 0) (void)(*w)->Flush();
  }
  (void)(*w)->Close();
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.Data.size()));
  SetRealtime(state, 0.01);
}
BENCHMARK(BM_WavWrite);

void BM_PwriteReference(benchmark::State& state) {
  const std::string path = benchPath("rech-bench-raw.bin");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Frame in = SineBlock(kThem, 160);
  int64_t off = 76;
  int n = 0;
  for (auto _ : state) {
    if (::pwrite(fd, in.Data.data(), in.Data.size(), off) < 0) state.SkipWithError("pwrite failed");
    off += static_cast<int64_t>(in.Data.size());
    if (++n % kBlocksPerFlush == 0) ::fdatasync(fd);
  }
  ::close(fd);
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.Data.size()));
  SetRealtime(state, 0.01);
}
BENCHMARK(BM_PwriteReference);

}  // namespace

BENCHMARK_MAIN();
