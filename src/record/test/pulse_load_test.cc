// A long recording on a machine whose processors are busy: two processes
// spin at normal priority for the whole minute while tones play into the
// microphone and the speakers of a private PulseAudio server, and the live
// transcript helper follows the meeting as the program has it follow (the
// real rechevik-live at its lowest priority, with the suite's small
// recognition models). Nothing may be lost, each track must hold as much
// audio as the wall clock says its writer ran, and after the stop the
// helper's draft transcript is there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/files.h"
#include "base/testing/poll.h"
#include "base/timefmt.h"
#include "record/capture.h"
#include "record/live.h"
#include "record/recorder.h"
#include "record/test/pulse_fixture.h"

namespace record {
namespace {

using namespace std::chrono_literals;
using testing::PulseServer;
namespace fs = std::filesystem;

constexpr auto kRecording = 60s;

TEST(PulseLoad, MinuteUnderTwoCpuHogsLosesNothing) {
  // Both sinks at 48 kHz: the fixture's null sink at 44.1 kHz runs about
  // 500 ppm fast against the system clock (30 ms a minute, parecord sees it
  // too), which says nothing about the recording.
  auto server = PulseServer::Start({.speakerRate = 48000, .speakerChannels = 2, .micRate = 48000});
  ASSERT_TRUE(server) << server.error().message();
  (*server)->UseInThisProcess();
  base::testing::TempDir tmp("rech-pulse-load");
  const fs::path root = tmp.path();

  std::mutex mu;
  std::vector<std::string> log;
  auto factory = std::make_shared<Factory>();
  factory->Logger = base::SLogger::Text(base::Level::kInfo, [&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    log.emplace_back(l);
  });
  std::atomic<int> afterStop{0};
  const std::string bin = RECH_BINARY_DIR;
  auto live = std::make_shared<LiveHelper>(LiveHelper::Options{
      .program = bin + "/bin/rechevik-live",
      .modelDir = bin + "/asr_models/shape",
      .ortLib = bin + "/lib/libonnxruntime.so",
      .AfterStop = [&](const std::string&, const fs::path&) { afterStop++; },
  });
  Recorder::Deps deps;
  deps.Root = root;
  deps.Factory = factory;
  deps.Watcher = live;
  Recorder rec(deps);

  const double playSeconds = std::chrono::duration<double>(kRecording).count() + 5;
  auto mic = (*server)->StartPlaying(PulseServer::kMicSink, testing::Tone(440, playSeconds, 48000, 12000), 48000);
  auto spk = (*server)->StartPlaying(PulseServer::kSpeakers, testing::Tone(1000, playSeconds, 48000, 12000), 48000);
  ASSERT_TRUE(mic && spk);
  auto hogs = testing::CpuHogs::Start(2);
  ASSERT_TRUE(hogs) << hogs.error().message();

  const auto t0 = std::chrono::steady_clock::now();
  auto name = rec.Start("под нагрузкой");
  ASSERT_TRUE(name) << name.error().message();
  // The helper follows from the start and never has to be started again.
  EXPECT_TRUE(base::testing::Eventually([&] { return live->running().size() == 1; }, kRecording / 2));
  std::this_thread::sleep_until(t0 + kRecording);
  EXPECT_EQ(live->starts(), 1);
  EXPECT_EQ(live->running().size(), 1u);
  const auto stopping = std::chrono::steady_clock::now();
  const auto stoppingWall = std::chrono::system_clock::now();
  const double wall = std::chrono::duration<double>(stopping - t0).count();
  auto res = rec.Stop();
  hogs->reset();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopComplete) << res->Summary();

  std::ifstream mf(root / *name / "manifest.json");
  auto m = nlohmann::json::parse(mf, nullptr, false);
  ASSERT_EQ(m["tracks"].size(), 2u);
  for (const auto& t : m["tracks"]) {
    SCOPED_TRACE(t.value("label", "?"));
    EXPECT_EQ(t["drops"], 0);
    EXPECT_TRUE(t["error"].is_null());
    const double seconds = t.value("frames_written", 0.0) / t["format"].value("sample_rate", 1.0);
    // All of the time its writer ran until the stop was asked for (the
    // start returns before the sound server's streams are open, and the
    // writer ends only once the stop has drained them, both of which the
    // load makes slow), and no more than since the start was asked for.
    auto began = base::ParseRFC3339(t.value("started_at", ""));
    auto ended = base::ParseRFC3339(t.value("ended_at", ""));
    ASSERT_TRUE(began.ok() && ended.ok()) << t.dump();
    const double ran = std::chrono::duration<double>(std::min(*ended, stoppingWall) - *began).count();
    EXPECT_GE(seconds, ran - 0.100) << "the track's writer ran " << ran << " s";
    EXPECT_LE(seconds, wall + 0.050) << "wall clock " << wall << " s";
    std::printf("%s: %.3f s of audio in %.3f s, %d dropped\n", t.value("label", "?").c_str(), seconds, wall,
                t.value("drops", -1));
  }
  {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : log) EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr("frames dropped")));
  }
  // The finishing helper recognised both tracks and wrote the draft.
  ASSERT_TRUE(base::testing::Eventually([&] { return afterStop == 1; }, 120s));
  std::ifstream draft(root / *name / "transcript.md");
  std::string first;
  std::getline(draft, first);
  EXPECT_TRUE(first.starts_with("> Черновик")) << first;
  (void)(*server)->WaitPlayer(*mic);
  (void)(*server)->WaitPlayer(*spk);
}

}  // namespace
}  // namespace record
