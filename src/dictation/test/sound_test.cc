/*
 * Checks the sound queue and the metronome against real processes. The fixture writes a
 * shell-script player into a temporary folder. The script appends "start <path>" to a log, sleeps
 * for the number of seconds written inside the sound file, then appends "end <path>". A sound's
 * file text is therefore its length, and an "end" line is missing when the player is killed. Each
 * test drives a Sounder from NewSounder, or PlayFile, and compares the log's lines, and sometimes
 * the captured log messages, with what it expects.
 */
#include "dictation/sound.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/files.h"
#include "dictation/metronome.h"
#include "dictation/test/log_lines.h"

namespace dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder with a fake player that notes "start <file>" and "end <file>"
// in a log and "plays" for as many seconds as the sound file says.
class Sounds : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    log_ = dir_ / "played";
    player_ = (dir_ / "player").string();
    // The log path is single-quoted in the script, and the sleep length is read from the played
    // file itself, so "0.3" plays for 0.3 s.
    writeFile(player_, "#!/bin/sh\necho \"start $1\" >> '" + log_.string() + "'\nsleep \"$(cat \"$1\")\"\necho \"end $1\" >> '" +
                           log_.string() + "'\n");
    ::chmod(player_.c_str(), 0755);
  }

  static void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  // A sound that plays for `seconds`.
  std::string sound(const std::string& name, const std::string& seconds = "0") {
    fs::path p = dir_ / name;
    writeFile(p, seconds);
    return p.string();
  }
  std::vector<std::string> played() {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
      // Each line is split at its first space and the path is cut to its file name, so "start
      // /tmp/.../ready" becomes "start ready" whatever the temporary folder is.
      const size_t sp = l.find(' ');
      lines.push_back(l.substr(0, sp) + " " + fs::path(l.substr(sp + 1)).filename().string());
    }
    return lines;
  }
  // Waits until the log has `n` lines.
  bool waitPlayed(size_t n, std::chrono::seconds limit = 20s) {
    // Polls the log every 10 ms until it has at least n lines, and returns false once the limit
    // passes.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (played().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  base::testing::TempDir tmp_{"sounds"};
  fs::path dir_;
  fs::path log_;
  std::string player_;
};

TEST_F(Sounds, OutcomesPlayInOrderWithoutOverlap) {
  SoundPaths p;
  p.Ready = sound("ready", "0.3");
  p.ContinuousEnd = sound("end", "0.1");
  p.Empty = sound("empty");
  {
    Sounder s = NewSounder(p, player_);
    s(SoundKind::SoundReady);
    s(SoundKind::SoundContinuousEnd);
    s(SoundKind::SoundEmpty);
    s(SoundKind::SoundReady);
  }  // the last copy waits for the queue
  EXPECT_EQ(played(), (std::vector<std::string>{"start ready", "end ready", "start end", "end end", "start empty",
                                                "end empty", "start ready", "end ready"}));
}

TEST_F(Sounds, FullQueueDropsWithoutBlocking) {
  testing::LogLines log;
  SoundPaths p;
  p.Ready = sound("long", "1");
  p.Empty = sound("short");
  const std::string shortPath = p.Empty;
  {
    Sounder s = NewSounder(p, player_);
    s(SoundKind::SoundReady);
    // Waiting for "start long" means the long sound has already left the queue, so the ten short
    // sounds meet a queue holding none of it.
    ASSERT_TRUE(waitPlayed(1));  // taken out of the queue and playing
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) s(SoundKind::SoundEmpty);
    // Nothing waited for the long sound.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);
  }
  // Of ten short sounds pushed while the long one plays, eight are expected to fit and play, and
  // the other two each log one drop line.
  std::vector<std::string> want = {"start long", "end long"};
  for (int i = 0; i < 8; ++i) {
    want.push_back("start short");
    want.push_back("end short");
  }
  EXPECT_EQ(played(), want);
  const std::string drop = "звук: очередь переполнена, файл пропущен: " + shortPath;
  EXPECT_EQ(log.get(), (std::vector<std::string>{drop, drop}));
}

TEST_F(Sounds, StartSoundsCutEachOtherAndNeverWait) {
  SoundPaths p;
  p.StartHold = sound("hold", "0.8");
  p.StartContinuous = sound("cont", "0.2");
  p.Ready = sound("ready", "2");
  {
    Sounder s = NewSounder(p, player_);
    s(SoundKind::SoundReady);  // an outcome still playing
    ASSERT_TRUE(waitPlayed(1));
    s(SoundKind::SoundStart);
    ASSERT_TRUE(waitPlayed(2));
    s(SoundKind::SoundStartContinuous);  // kills the first start sound
  }  // waits for the outcome, long enough for an uncut start sound to end
  // "end hold" never appears because the continuous start sound killed it. "cont" starts and ends
  // while the 2 s outcome is still playing, so start sounds skip the outcome queue.
  EXPECT_EQ(played(), (std::vector<std::string>{"start ready", "start hold", "start cont", "end cont", "end ready"}));
}

TEST_F(Sounds, MissingFilesAndSilencedKinds) {
  testing::LogLines log;
  SoundPaths p;
  p.StartHold = (dir_ / "no-start.wav").string();
  p.Ready = (dir_ / "no-ready.wav").string();
  p.Empty = sound("empty");
  {
    Sounder s = NewSounder(p, player_);
    s(SoundKind::SoundStart);
    s(SoundKind::SoundReady);
    s(SoundKind::SoundBufferOnly);           // empty path: silent
    s(static_cast<SoundKind>(42));          // not a kind: silent
    s(SoundKind::SoundEmpty);               // the queue goes on
  }
  EXPECT_EQ(played(), (std::vector<std::string>{"start empty", "end empty"}));
  // Only the two missing files log: an empty path and an unknown kind stay silent without a
  // message.
  EXPECT_EQ(log.get(), (std::vector<std::string>{
                           "звук: файл не найден: " + p.StartHold + ": stat " + p.StartHold + ": no such file or directory",
                           "звук: файл не найден: " + p.Ready + ": stat " + p.Ready + ": no such file or directory"}));
}

TEST_F(Sounds, PlayerThatDoesNotStart) {
  testing::LogLines log;
  SoundPaths p;
  p.Ready = sound("ready");
  {
    Sounder s = NewSounder(p, (dir_ / "no-player").string());
    s(SoundKind::SoundReady);
  }
  ASSERT_EQ(log.get().size(), 1u);
  // Only the prefix up to "exec: " is checked, with rfind at position 0, because the error text
  // after it is not fixed here.
  EXPECT_EQ(log.get()[0].rfind("звук: звук не запустился: " + p.Ready + ": exec: ", 0), 0u) << log.get()[0];
}

TEST_F(Sounds, PlayFile) {
  // An empty path plays nothing, so after two log lines only hello's start and end are there.
  PlayFile("", player_);
  PlayFile(sound("hello"), player_);
  ASSERT_TRUE(waitPlayed(2));
  EXPECT_EQ(played(), (std::vector<std::string>{"start hello", "end hello"}));
}

TEST(Metronome, TicksOnlyInSilence) {
  std::atomic<int> ticks{0};
  auto ctx = base::Context::Background().WithCancel();
  {
    // A zero interval never ticks, even after it is told about silence.
    Metronome off(ctx, Duration::zero(), [&] { ++ticks; });
    off.SetSpeaking(false);
    Metronome speaking(ctx, 10ms, [&] { ++ticks; });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ticks.load(), 0);  // speaking is assumed at first
    speaking.SetSpeaking(false);
    for (int i = 0; i < 500 && ticks.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(ticks.load(), 3);
    // After Close the count must stay frozen for 100 ms, and a second Close must be harmless.
    speaking.Close();
    const int atClose = ticks.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ticks.load(), atClose);
    speaking.Close();
  }
  // The end of the token stops it too.
  std::atomic<int> later{0};
  Metronome m(ctx, 10ms, [&] { ++later; });
  m.SetSpeaking(false);
  // Cancelling the context stops the ticks. The count is read only after a first 100 ms pause, so
  // a tick already under way does not fail the check.
  ctx.Cancel();
  std::this_thread::sleep_for(100ms);
  const int n = later.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(later.load(), n);
}

}  // namespace
}  // namespace dictation
