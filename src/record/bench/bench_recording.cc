// What a two-track recording costs: the process's own CPU time per minute
// of audio through both chains (PulseAudio streams, resamplers, filters,
// WAV writers), against a reference measured in the same run — the two
// PulseAudio streams read and discarded with no chain behind them — and the
// microphone frames dropped for a slow consumer.
//
//   bench_recording [seconds]   (default 60; the server plays in real time)
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "record/capture.h"
#include "record/recorder.h"
#include "record/test/pulse_fixture.h"
#include "tapedeck/pulse/capture.h"

namespace {

using record::testing::PulseServer;
namespace fs = std::filesystem;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Players {
  pid_t mic = -1, speakers = -1;
};

Players StartTones(const PulseServer& s, double seconds) {
  Players p;
  auto a = s.StartPlaying(PulseServer::kMicSink, record::testing::Tone(440, seconds, 44100, 12000), 44100);
  auto b = s.StartPlaying(PulseServer::kSpeakers, record::testing::Tone(1000, seconds, 48000, 12000), 48000);
  if (!a || !b) {
    std::fprintf(stderr, "cannot play: %s\n", (!a ? a.error() : b.error()).message().c_str());
    std::exit(1);
  }
  p.mic = *a;
  p.speakers = *b;
  return p;
}

void Reap(const PulseServer& s, const Players& p) {
  (void)s.WaitPlayer(p.mic);
  (void)s.WaitPlayer(p.speakers);
}

// The two device streams alone, frames taken and thrown away.
double ReferenceCpu(double seconds) {
  auto mic = tapedeck::pulse::MicSource::New();
  auto sys = tapedeck::pulse::SystemAudioSource::New();
  auto ctx = base::Context::Background().WithCancel();
  if (mic->Start(ctx) || sys->Start(ctx)) {
    std::fprintf(stderr, "reference: devices did not start\n");
    std::exit(1);
  }
  auto drain = [&](tapedeck::Source& s) {
    tapedeck::Frame f;
    while (s.Frames()->Take(f) == base::TakeStatus::kOk) {
    }
  };
  const double cpu0 = CpuSeconds();
  std::thread a([&] { drain(*mic); }), b([&] { drain(*sys); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ctx.Cancel();
  a.join();
  b.join();
  return CpuSeconds() - cpu0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  auto server = PulseServer::Start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->UseInThisProcess();

  // Reference first, with the same tones playing.
  Players p = StartTones(**server, seconds + 1);
  const double refCpu = ReferenceCpu(seconds);
  Reap(**server, p);

  const fs::path root = (*server)->Dir() + "/records";
  std::shared_ptr<tapedeck::pulse::MicSource> mic;
  auto factory = std::make_shared<record::Factory>();
  factory->MakeMic = [&] {
    mic = tapedeck::pulse::MicSource::New();
    return mic;
  };
  record::Recorder::Deps deps;
  deps.Root = root;
  deps.Factory = factory;
  record::Recorder rec(deps);

  p = StartTones(**server, seconds + 1);
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  auto name = rec.Start("bench");
  if (!name) {
    std::fprintf(stderr, "%s\n", name.error().message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  auto res = rec.Stop();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = CpuSeconds() - cpu0;
  Reap(**server, p);

  std::ifstream mf(root / *name / "manifest.json");
  auto m = nlohmann::json::parse(mf, nullptr, false);
  const double meSec = m["tracks"][0].value("frames_written", 0.0) / 16000;
  const double themSec = m["tracks"][1].value("frames_written", 0.0) / 16000;

  std::printf("recorded %.1f s (wall %.1f s), outcome %d\n", seconds, wall, res ? res->Outcome : -1);
  std::printf("two-track recording: %.3f s CPU per minute of audio (%.2f%% of one core)\n", cpu / seconds * 60,
              cpu / wall * 100);
  std::printf("reference, two bare streams: %.3f s CPU per minute (ratio %.2f)\n", refCpu / seconds * 60,
              refCpu > 0 ? cpu / refCpu : 0);
  std::printf("microphone drops: %lld; audio written: me %.2f s, them %.2f s\n",
              static_cast<long long>(mic ? mic->Drops() : -1), meSec, themSec);
  return 0;
}
