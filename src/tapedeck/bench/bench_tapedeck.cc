// Throughput of the capture path, each figure beside a reference measured in
// the same run: the resampler and the level meter against a memcpy of the
// same bytes, WAV writing against bare positioned writes with the same
// syncs, and a whole two-track hour through the recorder's filter chains.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "record/mute.h"
#include "record/peak.h"
#include "record/watchdog.h"
#include "tapedeck/resample.h"
#include "tapedeck/session.h"
#include "tapedeck/testing/fake_source.h"
#include "tapedeck/wav_writer.h"

namespace {

using tapedeck::Format;
using tapedeck::Frame;

Frame block(const Format& f, int64_t frames) {
  Frame fr;
  fr.NumFrames = frames;
  fr.Data.resize(static_cast<size_t>(frames * f.BlockAlign()));
  const int ch = f.Channels;
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < ch; ++c) {
      const double v = 0.3 * std::sin(0.01 * static_cast<double>(i) + c);
      const size_t at = static_cast<size_t>(i * ch + c);
      if (f.Float) {
        float x = static_cast<float>(v);
        std::memcpy(&fr.Data[at * 4], &x, 4);
      } else {
        int16_t x = static_cast<int16_t>(v * 32767);
        std::memcpy(&fr.Data[at * 2], &x, 2);
      }
    }
  return fr;
}

// Seconds of audio per second of CPU: the "multiple of real time".
void realtime(benchmark::State& state, double audioSecondsPerIteration) {
  state.counters["x_realtime"] = benchmark::Counter(
      audioSecondsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

const Format kStereo48{48000, 2, 32, true};
constexpr int64_t kBlock = 480;  // 10 ms at 48 kHz

void BM_Resample48kStereoFloatTo16k(benchmark::State& state) {
  tapedeck::resampler r(48000, 16000, 2, true);
  Frame in = block(kStereo48, kBlock);
  for (auto _ : state) benchmark::DoNotOptimize(r.process(in));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.Data.size()));
  realtime(state, 0.01);
}
BENCHMARK(BM_Resample48kStereoFloatTo16k);

void BM_LevelMeter(benchmark::State& state) {
  const bool isFloat = state.range(0) != 0;
  const Format f = isFloat ? Format{16000, 2, 32, true} : Format{16000, 1, 16, false};
  Frame in = block(f, 160);  // 10 ms at 16 kHz
  for (auto _ : state)
    benchmark::DoNotOptimize(record::OfPCM(in.Data, f.Channels, f.BitsPerSample, f.Float));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.Data.size()));
  realtime(state, 0.01);
}
BENCHMARK(BM_LevelMeter)->Arg(0)->Arg(1)->ArgName("float");

// The reference for the two kernels above: copying the same 10 ms block.
// Arg: the format index into kMemcpyFormats.
const std::pair<Format, int64_t> kMemcpyFormats[] = {
    {{48000, 2, 32, true}, 480},  // resampler input
    {{16000, 1, 16, false}, 160},  // level meter, integer
    {{16000, 2, 32, true}, 160},   // level meter, float
};

void BM_Memcpy(benchmark::State& state) {
  const auto& [f, frames] = kMemcpyFormats[state.range(0)];
  Frame in = block(f, frames);
  std::vector<uint8_t> out(in.Data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.Data.data(), in.Data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.Data.size()));
  realtime(state, 0.01);
}
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->Arg(2)->ArgName("block");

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
  Frame in = block(kThem, 160);
  int n = 0;
  for (auto _ : state) {
    if ((*w)->WriteFrame(in)) state.SkipWithError("write failed");
    if (++n % kBlocksPerFlush == 0) (void)(*w)->Flush();
  }
  (void)(*w)->Close();
  std::filesystem::remove(path);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.Data.size()));
  realtime(state, 0.01);
}
BENCHMARK(BM_WavWrite);

void BM_PwriteReference(benchmark::State& state) {
  const std::string path = benchPath("rech-bench-raw.bin");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Frame in = block(kThem, 160);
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
  realtime(state, 0.01);
}
BENCHMARK(BM_PwriteReference);

// A device stand-in: 10 ms blocks at `speed` times real time into a
// drop-oldest queue of 32, like the capture callbacks; counts what it drops.
class FastDevice : public tapedeck::Source, public tapedeck::DropCounter {
 public:
  FastDevice(tapedeck::Format f, int64_t blocks, double speed) : f_(f), blocks_(blocks), speed_(speed) {}
  ~FastDevice() override {
    ctx_.Cancel();
    if (t_.joinable()) t_.join();
  }
  base::Error Start(const base::Context& ctx) override {
    ctx_ = ctx.WithCancel();
    t_ = std::thread([this] { run(); });
    return {};
  }
  tapedeck::Format Format() override { return f_; }
  std::shared_ptr<tapedeck::FrameQueue> Frames() override { return q_; }
  base::Error Err() override { return {}; }
  base::Error Close() override {
    ctx_.Cancel();
    return {};
  }
  int64_t Drops() const override { return drops_.load(); }
  int64_t sent() const { return sent_.load(); }

 private:
  void run() {
    const int64_t frames = f_.SampleRate / 100;
    const Frame proto = block(f_, frames);
    const auto period = std::chrono::duration_cast<base::Clock::duration>(
        std::chrono::duration<double>(0.01 / speed_));
    const auto t0 = base::Clock::now();
    int64_t i = 0;
    while (i < blocks_ && !ctx_.Done()) {
      // Wake every 10 blocks. Like a sound server, a late wake-up delivers
      // what is due in larger blocks rather than a burst of small ones.
      const int64_t due = std::min<int64_t>(blocks_, (base::Clock::now() - t0) / period) - i;
      const int64_t n = std::min<int64_t>(due, 10);
      for (int64_t k = 0; k < n; ++k) {
        const int64_t merged = due / n + (k < due % n ? 1 : 0);
        Frame f;
        f.NumFrames = frames * merged;
        for (int64_t m = 0; m < merged; ++m) f.Data.insert(f.Data.end(), proto.Data.begin(), proto.Data.end());
        f.Timestamp = tapedeck::Time::Now();
        bool dropped = false;
        q_->PutDropOldest(std::move(f), &dropped);
        if (dropped) drops_.fetch_add(1);
        i += merged;
        sent_.fetch_add(merged);
      }
      if (ctx_.Wait(t0 + period * (i + 10))) break;
    }
    q_->Close();
  }
  tapedeck::Format f_;
  int64_t blocks_;
  double speed_;
  std::shared_ptr<tapedeck::FrameQueue> q_ = std::make_shared<tapedeck::FrameQueue>(32);
  base::Context ctx_ = base::Context::Background();
  std::thread t_;
  std::atomic<int64_t> drops_{0}, sent_{0};
};

long rssKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One hour of a two-track meeting through the recorder's chains: mic
// (48 kHz mono 16-bit) -> resampler -> muter -> level meter -> watchdog,
// system audio (48 kHz stereo float) -> resampler -> level meter ->
// watchdog, into two WAV files, at `speed` times real time.
void BM_SessionOneHour(benchmark::State& state) {
  const double speed = static_cast<double>(state.range(0));
  const int64_t minutes = state.range(1);
  const bool chain = state.range(2) != 0;
  const int64_t blocks = minutes * 6000;  // 10 ms blocks
  for (auto _ : state) {
    tapedeck::testing::TempDir dir;
    auto micDev = std::make_shared<FastDevice>(Format{48000, 1, 16, false}, blocks, speed);
    auto sysDev = std::make_shared<FastDevice>(Format{48000, 2, 32, true}, blocks, speed);
    auto muted = std::make_shared<std::atomic<bool>>(false);
    auto micLevel = std::make_shared<record::LevelCell>(0);
    auto sysLevel = std::make_shared<record::LevelCell>(0);
    std::shared_ptr<tapedeck::Source> me = micDev, them = sysDev;
    if (chain) {
      me = record::NewWatchdog(record::NewWatcher(
          record::NewMuter(tapedeck::NewResamplingSource(micDev, 16000), muted), micLevel));
      them = record::NewWatchdog(
          record::NewWatcher(tapedeck::NewResamplingSource(sysDev, 16000), sysLevel));
    }
    auto s = tapedeck::Session::New(
        tapedeck::Config{.Tracks = {{me, dir / "me.wav", "me"}, {them, dir / "them.wav", "them"}},
                         // Time runs `speed` times faster, so flushes do too: each
                         // one syncs as much audio as at real time.
                         .FlushInterval = std::chrono::duration_cast<base::Clock::duration>(
                             std::chrono::duration<double>(2.0 / speed))});
    std::atomic<long> rssEarly{0}, rssPeak{0};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        long r = rssKiB();
        if (rssEarly.load() == 0 && micDev->sent() > blocks / 10) rssEarly.store(r);
        if (r > rssPeak.load()) rssPeak.store(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto t0 = base::Clock::now();
    base::Error err = (*s)->Run(base::Context::Background());
    const double wall = std::chrono::duration<double>(base::Clock::now() - t0).count();
    done.store(true);
    sampler.join();
    if (err) state.SkipWithError(err.message().c_str());
    state.counters["dropped_blocks"] = static_cast<double>(micDev->Drops() + sysDev->Drops());
    state.counters["x_realtime_wall"] = static_cast<double>(minutes) * 60 / wall;
    state.counters["rss_at_10pct_MiB"] = static_cast<double>(rssEarly.load()) / 1024;
    state.counters["rss_peak_MiB"] = static_cast<double>(rssPeak.load()) / 1024;
    state.counters["me_MB"] =
        static_cast<double>(std::filesystem::file_size(dir / "me.wav")) / 1e6;
    state.counters["them_MB"] =
        static_cast<double>(std::filesystem::file_size(dir / "them.wav")) / 1e6;
  }
}
BENCHMARK(BM_SessionOneHour)
    ->Args({10, 60, 1})
    ->Args({60, 60, 1})
    ->Args({60, 6, 1})
    ->ArgNames({"speed", "minutes", "chain"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
