// Whole recordings through the Recorder and the capture factory against a
// private PulseAudio server: what lands in me.wav, them.wav and the
// manifest, and how lost devices show in the stop result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/files.h"
#include "record/capture.h"
#include "record/recorder.h"
#include "record/test/pulse_fixture.h"

namespace record {
namespace {

using namespace std::chrono_literals;
using testing::PulseServer;
namespace fs = std::filesystem;

// What ReadWav gets from a track file; all zero and empty when the file is shorter than its fixed
// header.
struct Wav {
  int format = 0, channels = 0, rate = 0, bits = 0;
  std::vector<double> samples;  // channel 0 only, full scale 1
};

// Reads header fields at fixed offsets and takes samples from byte 76 on, searching no chunks, so
// it fits only files laid out as the recorder writes them. Format 3 is read as 32-bit float,
// anything else as 16-bit integers.
Wav ReadWav(const fs::path& p) {
  const std::string text = base::testing::ReadText(p);
  const std::vector<uint8_t> b(text.begin(), text.end());
  Wav w;
  if (b.size() < 76) return w;
  auto u16 = [&](size_t o) { return static_cast<int>(b[o] | (b[o + 1] << 8)); };
  auto u32 = [&](size_t o) { return static_cast<int>(b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (b[o + 3] << 24)); };
  w.format = u16(52);
  w.channels = u16(54);
  w.rate = u32(56);
  w.bits = u16(66);
  // Bytes per frame: 2 channels of 32-bit float give 8. The loop keeps the first channel of each
  // whole frame and skips a trailing partial one, and a zero step reads nothing.
  const size_t step = static_cast<size_t>(w.channels * w.bits / 8);
  for (size_t o = 76; step && o + step <= b.size(); o += step) {
    if (w.format == 3) {
      float v;
      std::memcpy(&v, &b[o], 4);
      w.samples.push_back(v);
    } else {
      int16_t v;
      std::memcpy(&v, &b[o], 2);
      w.samples.push_back(v / 32768.0);
    }
  }
  return w;
}

// RMS of every whole second.
std::vector<double> RmsPerSecond(const Wav& w) {
  // Windows of rate samples with a trailing partial second dropped: 40000 samples at 16 kHz give
  // two values, and a zero rate gives none.
  std::vector<double> out;
  const size_t n = static_cast<size_t>(w.rate);
  for (size_t s = 0; n && s + n <= w.samples.size(); s += n) {
    double sum = 0;
    for (size_t i = s; i < s + n; ++i) sum += w.samples[i] * w.samples[i];
    out.push_back(std::sqrt(sum / static_cast<double>(n)));
  }
  return out;
}

// An empty list reads as 0, the same as silence, so tests check sizes where that matters.
double MaxOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

nlohmann::json ReadJson(const fs::path& p) {
  std::ifstream f(p);
  return nlohmann::json::parse(f, nullptr, false);
}

// One daemon serves the whole suite; it is released to a raw static pointer in SetUpTestSuite and
// deleted in TearDownTestSuite.
class PulseRecorder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = PulseServer::Start();
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // PULSE_SERVER is set again for each test because NoSoundServerFailsAfterTheStart points it at a
  // dead address.
  void SetUp() override {
    server_->UseInThisProcess();
    root_ = tmp_.path();
    rec_ = NewRecorder("", "");
  }
  // Empty overrides leave the device choice to the factory; lastFactory_ keeps the factory so a
  // test can set MicChoice after the recorder exists.
  std::unique_ptr<Recorder> NewRecorder(std::string mic, std::string monitor) {
    Recorder::Deps d;
    d.Root = root_;
    auto f = std::make_shared<Factory>();
    f->MicOverride = std::move(mic);
    f->MonitorOverride = std::move(monitor);
    f->Logger = base::SLogger();  // keep the test output quiet
    d.Factory = f;
    lastFactory_ = f;
    return std::make_unique<Recorder>(std::move(d));
  }
  void TearDown() override { rec_.reset(); }

  // Plays a tone into the microphone and another into the speakers, at once.
  void PlayBoth(double seconds) {
    // The rates match the sinks' defaults, 44100 for the microphone and 48000 for the speakers; an
    // amplitude of 16000 is about 0.49 of full scale.
    auto a = server_->StartPlaying(PulseServer::kMicSink, testing::Tone(440, seconds, 44100, 16000), 44100);
    auto b = server_->StartPlaying(PulseServer::kSpeakers, testing::Tone(1000, seconds, 48000, 16000), 48000);
    ASSERT_TRUE(a && b);
    // An empty error converts to false, so these pass only when pacat exited with code 0.
    ASSERT_FALSE(server_->WaitPlayer(*a));
    ASSERT_FALSE(server_->WaitPlayer(*b));
  }

  // Waits until the track's file has audio: its device runs.
  void WaitForAudio(const std::string& name, const char* file) {
    // Anything beyond 76 bytes means samples follow the header. The loop polls up to 1000 times 10
    // ms, about 10 s; FAIL returns only from this helper, so the calling test goes on.
    const fs::path p = root_ / name / file;
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::file_size(p, ec) > 76 && !ec) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << file << " got no audio";
  }

  static PulseServer* server_;
  base::testing::TempDir tmp_{"rech-pulse-rec"};
  fs::path root_;
  std::unique_ptr<Recorder> rec_;
  std::shared_ptr<Factory> lastFactory_;  // of the newest recorder
};
PulseServer* PulseRecorder::server_ = nullptr;

// Both files must have audio before the tones start. The watcher polls Levels every 10 ms during
// playback to keep the peak meter values, and it is joined before they are read.
TEST_F(PulseRecorder, TwoTracksHoldWhatWasPlayed) {
  auto name = rec_->Start("Созвон");
  ASSERT_TRUE(name) << name.error().message();
  WaitForAudio(*name, "me.wav");
  WaitForAudio(*name, "them.wav");
  double meLevel = 0, themLevel = 0;
  std::atomic<bool> played{false};
  std::thread watch([&] {
    while (!played) {
      LevelsSnapshot lv = rec_->Levels();
      meLevel = std::max(meLevel, lv.me);
      themLevel = std::max(themLevel, lv.them);
      std::this_thread::sleep_for(10ms);
    }
  });
  PlayBoth(3.0);
  played = true;
  watch.join();
  rec_->SetHumanName(*name, "Созвон с <командой>");
  auto res = rec_->Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopComplete) << res->Summary();
  EXPECT_GT(meLevel, 0.5);
  EXPECT_GT(themLevel, 0.5);

  const fs::path dir = root_ / *name;
  Wav me = ReadWav(dir / "me.wav");
  // Both tracks come out at 16 kHz, me as mono 16-bit PCM and them as stereo 32-bit float (format
  // tag 3), though the sinks run at 44.1 and 48 kHz.
  EXPECT_EQ(me.format, 1);
  EXPECT_EQ(me.channels, 1);
  EXPECT_EQ(me.rate, 16000);
  EXPECT_EQ(me.bits, 16);
  Wav them = ReadWav(dir / "them.wav");
  EXPECT_EQ(them.format, 3);
  EXPECT_EQ(them.channels, 2);
  EXPECT_EQ(them.rate, 16000);
  EXPECT_EQ(them.bits, 32);
  // A 0.49 full-scale sine has an RMS of about 0.35; silence has 0.
  auto meRms = RmsPerSecond(me), themRms = RmsPerSecond(them);
  // Under sanitizers a slow consumer may lose frames; whole seconds remain.
  ASSERT_GE(meRms.size(), 1u);
  ASSERT_GE(themRms.size(), 1u);
  // A threshold of 0.25 leaves room under the tone's RMS of about 0.35.
  EXPECT_GT(MaxOf(meRms), 0.25);
  EXPECT_GT(MaxOf(themRms), 0.25);

  auto m = ReadJson(dir / "manifest.json");
  EXPECT_EQ(m.value("human_name", "?"), "Созвон с <командой>");
  EXPECT_EQ(m.value("session_id", "?"), *name);
  ASSERT_EQ(m["tracks"].size(), 2u);
  EXPECT_EQ(m["tracks"][0]["label"], "me");
  EXPECT_EQ(m["tracks"][0]["format"]["sample_rate"], 16000);
  EXPECT_TRUE(m["tracks"][0]["error"].is_null());
  EXPECT_EQ(m["tracks"][1]["format"]["float"], true);
}

// Only the speakers get speech. me must be exactly zero, because the microphone sink gets nothing
// but its keeper's silence; the 0.02 threshold sits far below the tones' 0.25.
TEST_F(PulseRecorder, SpeechFromTheSpeakersLandsInThemOnly) {
  auto name = rec_->Start("");
  ASSERT_TRUE(name);
  WaitForAudio(*name, "them.wav");
  ASSERT_FALSE(server_->Speak(PulseServer::kSpeakers, "Добрый день, коллеги. Начинаем планёрку."));
  auto res = rec_->Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopComplete);
  auto themRms = RmsPerSecond(ReadWav(root_ / *name / "them.wav"));
  ASSERT_GE(themRms.size(), 1u);
  EXPECT_GT(MaxOf(themRms), 0.02) << "the phrase is in them.wav";
  EXPECT_EQ(MaxOf(RmsPerSecond(ReadWav(root_ / *name / "me.wav"))), 0.0) << "the microphone heard nothing";
}

TEST_F(PulseRecorder, OverridesChooseTheDevices) {
  // Crossed over: the microphone track reads the speakers and the system
  // audio track the microphone sink, which alone gets a tone.
  rec_ = NewRecorder(std::string(PulseServer::kSpeakers) + ".monitor", PulseServer::kMicSource);
  auto name = rec_->Start("");
  ASSERT_TRUE(name);
  WaitForAudio(*name, "them.wav");
  ASSERT_FALSE(server_->Play(PulseServer::kMicSink, testing::Tone(440, 3.0, 44100, 16000), 44100));
  auto res = rec_->Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopComplete);
  Wav them = ReadWav(root_ / *name / "them.wav");
  // LoadMic creates the microphone sink with channels=1, so its monitor is mono.
  EXPECT_EQ(them.channels, 1) << "the microphone sink is mono";
  EXPECT_GT(MaxOf(RmsPerSecond(them)), 0.25);
  EXPECT_EQ(MaxOf(RmsPerSecond(ReadWav(root_ / *name / "me.wav"))), 0.0);

  // A source that does not exist: the start still succeeds, the loop waits up to 5 s for Levels to
  // report the failure, and the stop reports StopFailed.
  rec_ = NewRecorder("no-such-source", "");
  name = rec_->Start("");
  ASSERT_TRUE(name);
  for (int i = 0; i < 500 && !rec_->Levels().failed; ++i) std::this_thread::sleep_for(10ms);
  res = rec_->Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopFailed);
}

// The microphone chosen on the page is asked at every start; RECH_MIC wins
// over it. Only the microphone sink gets a tone, so the microphone track
// holds it exactly when that sink's monitor was opened.
TEST_F(PulseRecorder, MicrophoneChoiceIsAskedAtEachStartAndTheOverrideWins) {
  // choice is guarded by mu because the MicChoice callback reads it from whatever thread the
  // recorder asks on.
  std::mutex mu;
  std::string choice;
  const std::string speakers = std::string(PulseServer::kSpeakers) + ".monitor";
  struct Case {
    const char* what;
    std::string override, choice;
    bool hearsTone;
  } cases[] = {
      {"the choice: the speakers", "", speakers, false},
      {"the choice: the microphone sink", "", PulseServer::kMicSource, true},
      {"RECH_MIC over the choice", PulseServer::kMicSource, speakers, true},
  };
  // Each case gets a new recorder, so each start asks a fresh factory and the previous case's
  // override does not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec_ = NewRecorder(c.override, "");
    lastFactory_->MicChoice = [&] {
      std::lock_guard lock(mu);
      return choice;
    };
    {
      std::lock_guard lock(mu);
      choice = c.choice;
    }
    auto name = rec_->Start("");
    ASSERT_TRUE(name);
    WaitForAudio(*name, "me.wav");
    ASSERT_FALSE(server_->Play(PulseServer::kMicSink, testing::Tone(440, 2.0, 44100, 16000), 44100));
    auto res = rec_->Stop();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Outcome, StopComplete);
    // The value is exactly zero when the speakers monitor was opened, since only the speakers
    // keeper's silence plays there.
    double peak = MaxOf(RmsPerSecond(ReadWav(root_ / *name / "me.wav")));
    if (c.hearsTone) {
      EXPECT_GT(peak, 0.25);
    } else {
      EXPECT_EQ(peak, 0.0);
    }
  }
}

TEST_F(PulseRecorder, MuteWritesSilenceToMeOnly) {
  auto name = rec_->StartWith("", StartOptions{.MicMuted = true});
  ASSERT_TRUE(name);
  // Both devices must run before the tones play, however slow the start.
  WaitForAudio(*name, "me.wav");
  WaitForAudio(*name, "them.wav");
  PlayBoth(3.0);
  EXPECT_EQ(rec_->Levels().me, 0);
  auto res = rec_->Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopComplete);
  Wav me = ReadWav(root_ / *name / "me.wav");
  // More than 16000 samples is over one second at 16 kHz, so the RMS list is not empty.
  ASSERT_GT(me.samples.size(), 16000u);
  EXPECT_EQ(MaxOf(RmsPerSecond(me)), 0.0) << "muted audio is written as zeros, not left out";
  EXPECT_GT(MaxOf(RmsPerSecond(ReadWav(root_ / *name / "them.wav"))), 0.25);
}

TEST_F(PulseRecorder, LostMicrophoneEndsOnlyItsTrack) {
  auto name = rec_->Start("");
  ASSERT_TRUE(name);
  WaitForAudio(*name, "me.wav");
  WaitForAudio(*name, "them.wav");
  // Unloading the sink removes micsink.monitor, the default source, under the running recording.
  ASSERT_FALSE(server_->UnloadMic());
  // The page's fault lamp lights while the recording goes on, not only at
  // the stop; the other track keeps growing.
  for (int i = 0; i < 500 && !rec_->Levels().failed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rec_->Levels().failed);
  EXPECT_TRUE(rec_->Recording());
  // Growth of them.wav over 500 ms shows that its writer still runs after me failed.
  const auto themBefore = fs::file_size(root_ / *name / "them.wav");
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(fs::file_size(root_ / *name / "them.wav"), themBefore) << "the other track goes on";
  auto res = rec_->Stop();
  // The microphone is loaded again before any assertion on res can end the test, so later tests on
  // the shared server find it.
  ASSERT_FALSE(server_->LoadMic());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopPartial);
  ASSERT_EQ(res->Tracks.size(), 2u);
  EXPECT_EQ(res->Tracks[0].Reason, "устройство отключилось");
  EXPECT_EQ(res->Tracks[1].Reason, "");
  EXPECT_EQ(res->Summary(), "запись не удалась: me: устройство отключилось");
}

TEST_F(PulseRecorder, SilentSystemAudioIsEndedByTheWatchdog) {
  auto name = rec_->Start("");
  ASSERT_TRUE(name);
  WaitForAudio(*name, "them.wav");
  // A suspended sink renders nothing, so its monitor stops delivering.
  ASSERT_TRUE(server_->Pactl({"suspend-sink", PulseServer::kSpeakers, "1"}));
  // A wait of 4.5 s exceeds the watchdog's 3 s without frames named in the expected error.
  std::this_thread::sleep_for(4500ms);
  auto res = rec_->Stop();
  // The sink is resumed before the assertions, so later tests get a running sink.
  ASSERT_TRUE(server_->Pactl({"suspend-sink", PulseServer::kSpeakers, "0"}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopPartial);
  EXPECT_EQ(res->Summary(), "запись не удалась: them: устройство отключилось");
  auto m = ReadJson(root_ / *name / "manifest.json");
  EXPECT_THAT(m["tracks"][1].value("error", ""), ::testing::HasSubstr("кадров нет дольше 3s"));
}

TEST_F(PulseRecorder, NoSoundServerFailsAfterTheStart) {
  setenv("PULSE_SERVER", server_->DeadAddress().c_str(), 1);
  auto name = rec_->Start("без звука");
  ASSERT_TRUE(name) << "the meeting exists before its devices are tried";
  for (int i = 0; i < 500 && !rec_->Levels().failed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rec_->Levels().failed);
  auto res = rec_->Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopFailed);
  EXPECT_EQ(res->Summary(), "запись не удалась: причина неизвестна");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(root_ / *name)) files.push_back(e.path().filename().string());
  // No device opened, so the folder holds just the manifest, and the manifest holds only the human
  // name.
  EXPECT_THAT(files, ::testing::ElementsAre("manifest.json"));
  EXPECT_EQ(ReadJson(root_ / *name / "manifest.json"), nlohmann::json({{"human_name", "без звука"}}));
}

}  // namespace
}  // namespace record
