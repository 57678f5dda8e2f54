// The recorder's side of the capture path, each figure beside a reference
// measured in the same run: the level meter against a memcpy of the same
// bytes, and a whole two-track hour through the recorder's filter chains.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/files.h"
#include "record/mute.h"
#include "record/peak.h"
#include "record/watchdog.h"
#include "tapedeck/resample.h"
#include "tapedeck/session.h"
#include "tapedeck/testing/bench_blocks.h"

namespace {

using tapedeck::Format;
using tapedeck::Frame;
using tapedeck::testing::SetRealtime;
using tapedeck::testing::SineBlock;

void BM_LevelMeter(benchmark::State& state) {
  const bool isFloat = state.range(0) != 0;
  const Format f = isFloat ? Format{16000, 2, 32, true} : Format{16000, 1, 16, false};
  Frame in = SineBlock(f, 160);  // 10 ms at 16 kHz
  for (auto _ : state)
    benchmark::DoNotOptimize(record::OfPCM(in.Data, f.Channels, f.BitsPerSample, f.Float));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.Data.size()));
  SetRealtime(state, 0.01);
}
BENCHMARK(BM_LevelMeter)->Arg(0)->Arg(1)->ArgName("float");

// The reference for the level meter: copying the same 10 ms block.
// Arg: the format index into kMemcpyFormats.
const std::pair<Format, int64_t> kMemcpyFormats[] = {
    {{16000, 1, 16, false}, 160},  // level meter, integer
    {{16000, 2, 32, true}, 160},   // level meter, float
};

void BM_Memcpy(benchmark::State& state) {
  const auto& [f, frames] = kMemcpyFormats[state.range(0)];
  tapedeck::testing::MemcpyBlock(state, f, frames);
}
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1)->ArgName("block");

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
    const Frame proto = SineBlock(f_, frames);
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
    base::testing::TempDir dir;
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
