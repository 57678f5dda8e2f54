// The PulseAudio sources against a real (private) PulseAudio server.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <cstring>
#include <thread>

#include "record/test/pulse_fixture.h"
#include "tapedeck/pulse/capture.h"
#include "tapedeck/pulse/sources.h"

namespace {

using namespace std::chrono_literals;
using record::testing::PulseServer;
namespace pulse = tapedeck::pulse;

// Starts one private PulseAudio server before the first test of the suite and deletes it after the
// last. UseInThisProcess points this process's Pulse clients at it; tests that redirect
// PULSE_SERVER call it again to restore it.
class PulseCapture : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto s = PulseServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    // release hands ownership to the static raw pointer, which TearDownTestSuite deletes.
    server_ = std::move(*s).release();
    server_->UseInThisProcess();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static PulseServer* server_;
};
PulseServer* PulseCapture::server_ = nullptr;

// Largest absolute sample of 16-bit mono frames.
int PeakS16(const std::vector<tapedeck::Frame>& frames) {
  int peak = 0;
  for (const auto& f : frames) {
    // Steps 2 bytes per sample and skips a trailing odd byte. abs is taken on int, so -32768 gives
    // 32768.
    for (size_t i = 0; i + 1 < f.Data.size(); i += 2) {
      int16_t v;
      std::memcpy(&v, &f.Data[i], 2);
      peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
  }
  return peak;
}

float PeakF32(const std::vector<tapedeck::Frame>& frames) {
  float peak = 0;
  for (const auto& f : frames) {
    // Steps 4 bytes per float sample and skips any trailing partial sample.
    for (size_t i = 0; i + 3 < f.Data.size(); i += 4) {
      float v;
      std::memcpy(&v, &f.Data[i], 4);
      peak = std::max(peak, std::fabs(v));
    }
  }
  return peak;
}

// Takes frames until `ctx` ends or the source closes.
std::vector<tapedeck::Frame> Collect(tapedeck::Source& s, const base::Context& ctx) {
  std::vector<tapedeck::Frame> out;
  tapedeck::Frame f;
  while (s.Frames()->Take(f, ctx) == base::TakeStatus::kOk) out.push_back(std::move(f));
  return out;
}
std::vector<tapedeck::Frame> Collect(tapedeck::Source& s, std::chrono::milliseconds d) {
  return Collect(s, base::Context::Background().WithTimeout(d));
}

// Takes frames for as long as the player plays (a loaded machine may start
// it late), and a little longer.
std::vector<tapedeck::Frame> CollectWhilePlaying(tapedeck::Source& s, pid_t player) {
  auto ctx = base::Context::Background().WithCancel();
  base::Error playErr;
  // Waits for the player to exit, allows 200 ms more for the tail to arrive, then cancels ctx,
  // which ends Collect.
  std::thread waiter([&] {
    playErr = PulseCapture::server_->WaitPlayer(player);
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto frames = Collect(s, ctx);
  waiter.join();
  EXPECT_FALSE(playErr) << playErr.message();
  return frames;
}

TEST_F(PulseCapture, MicrophoneHearsWhatIsPlayedIntoIt) {
  auto mic = pulse::MicSource::New();
  auto ctx = base::Context::Background().WithCancel();
  ASSERT_FALSE(mic->Start(ctx));
  EXPECT_EQ(mic->Format(), (tapedeck::Format{44100, 1, 16, false}));

  auto player = server_->StartPlaying(PulseServer::kMicSink, record::testing::Tone(440, 1.5, 44100, 16000), 44100);
  ASSERT_TRUE(player) << player.error().message();
  auto frames = CollectWhilePlaying(*mic, *player);
  // Cancelling the start context ends the source; draining for up to 5 s lets it close its queue
  // without error.
  ctx.Cancel();
  Collect(*mic, 5000ms);
  EXPECT_TRUE(mic->Frames()->closed());
  EXPECT_FALSE(mic->Err());

  ASSERT_FALSE(frames.empty());
  int64_t total = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(static_cast<int64_t>(f.Data.size()), f.NumFrames * 2);
    // The server sends pieces of a few milliseconds; the source hands on
    // whole blocks (only the tail at the end may be shorter).
    EXPECT_EQ(f.NumFrames, 44100 * pulse::kBlock.count() / 1000);
    total += f.NumFrames;
  }
  EXPECT_GT(total, 44100) << "at least a second of the 1.5 s played";
  EXPECT_GT(PeakS16(frames), 8000) << "the tone is in the captured audio";
}

TEST_F(PulseCapture, SystemAudioIsTheDefaultSinksMonitor) {
  auto sys = pulse::SystemAudioSource::New();
  auto ctx = base::Context::Background().WithCancel();
  ASSERT_FALSE(sys->Start(ctx));
  EXPECT_EQ(sys->Format(), (tapedeck::Format{48000, 2, 32, true}));
  auto player = server_->StartPlaying(PulseServer::kSpeakers, record::testing::Tone(1000, 1.0, 48000, 20000), 48000);
  ASSERT_TRUE(player);
  auto frames = CollectWhilePlaying(*sys, *player);
  // Close also ends the source, just as cancelling the start context does.
  sys->Close();
  Collect(*sys, 5000ms);
  EXPECT_TRUE(sys->Frames()->closed());
  EXPECT_GT(PeakF32(frames), 0.3f);
  for (const auto& f : frames) EXPECT_EQ(f.NumFrames, 48000 * pulse::kBlock.count() / 1000);
  EXPECT_EQ(sys->Drops(), 0);
}

TEST_F(PulseCapture, RemovedMicrophoneEndsTheSource) {
  auto mic = pulse::MicSource::New();
  ASSERT_FALSE(mic->Start(base::Context::Background()));
  Collect(*mic, 200ms);
  // Unloading the mic while capturing must close the queue with device-disconnected; LoadMic
  // restores it for later tests.
  ASSERT_FALSE(server_->UnloadMic());
  Collect(*mic, 10000ms);
  EXPECT_TRUE(mic->Frames()->closed());
  base::Error err = mic->Err();
  EXPECT_TRUE(base::Is(err, tapedeck::ErrDeviceDisconnected)) << err.message();
  EXPECT_EQ(err.message(), "tapedeck: device disconnected: pulse device stopped");
  ASSERT_FALSE(server_->LoadMic());
}

TEST_F(PulseCapture, MissingSourceOrServer) {
  auto mic = pulse::MicSource::New({"no-such-source", nullptr});
  base::Error err = mic->Start(base::Context::Background());
  EXPECT_TRUE(base::Is(err, tapedeck::ErrDeviceNotFound)) << err.message();

  // A dead address makes context init fail. The real server is restored right after Start, before
  // any assertion, so a failure cannot leave later tests pointed at nothing.
  setenv("PULSE_SERVER", server_->DeadAddress().c_str(), 1);
  auto sys = pulse::SystemAudioSource::New();
  err = sys->Start(base::Context::Background());
  server_->UseInThisProcess();
  EXPECT_TRUE(base::Is(err, tapedeck::ErrDeviceNotFound)) << err.message();
  EXPECT_TRUE(err.message().starts_with("pulse: init context: ")) << err.message();
}

// The sources a person may choose a microphone from: every one the server
// has, monitors marked, with the server's default; a missing server is an
// error, not an empty list.
TEST_F(PulseCapture, ListsTheServersSources) {
  auto list = pulse::ListSources();
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->defaultSource, PulseServer::kMicSource);
  std::map<std::string, bool> monitors;
  for (const auto& src : list->sources) {
    monitors[src.name] = src.monitor;
    EXPECT_FALSE(src.description.empty()) << src.name;
  }
  EXPECT_EQ(monitors.count(PulseServer::kMicSource), 1u);
  // The fixture's microphone source is listed as a monitor, like the speakers' own monitor.
  EXPECT_TRUE(monitors[PulseServer::kMicSource]);
  EXPECT_TRUE(monitors[std::string(PulseServer::kSpeakers) + ".monitor"]);

  setenv("PULSE_SERVER", server_->DeadAddress().c_str(), 1);
  // The 5 s bound keeps the failing connect short.
  auto none = pulse::ListSources(std::chrono::seconds(5));
  server_->UseInThisProcess();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().message().starts_with("pulse: connect: ")) << none.error().message();
}

}  // namespace
