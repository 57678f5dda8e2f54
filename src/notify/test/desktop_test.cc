/*
 * Tests Desktop in two ways. Injected runners record each call and return chosen errors, to check
 * the argument lists and which error Done returns. Real child processes run shell scripts put on a
 * temporary PATH, which write their arguments into files.
 */
#include "notify/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/files.h"

namespace notify {
namespace {

using base::testing::ReadText;
namespace fs = std::filesystem;
using Call = std::pair<std::string, std::vector<std::string>>;

TEST(Desktop, CommandsAndWhichErrorWins) {
  const base::Error soundFail = base::Error::New("no player");
  const base::Error notifyFail = base::Error::New("exit status 1");
  struct Case {
    std::string sound;
    base::Error soundErr, notifyErr, want;
  } cases[] = {
      {"/s/start.wav", {}, {}, {}},
      {"/s/start.wav", soundFail, notifyFail, soundFail},
      {"/s/start.wav", {}, notifyFail, notifyFail},
      {"", {}, {}, {}},
  };
  for (const auto& tc : cases) {
    std::vector<Call> runs, plays;
    Desktop d;
    d.Sound = tc.sound;
    d.Player = "/usr/bin/paplay";
    d.run = [&](const std::string& p, const std::vector<std::string>& a) {
      runs.emplace_back(p, a);
      return tc.notifyErr;
    };
    d.playSound = [&](const std::string& p, const std::vector<std::string>& a) {
      plays.emplace_back(p, a);
      return tc.soundErr;
    };
    // The quotes in the name pass through unchanged inside one argument.
    EXPECT_EQ(d.Done("Планёрка \"итоги\""), tc.want);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], Call("notify-send", {"--", "речевичка", "Разбор готов: Планёрка \"итоги\""}));
    if (tc.sound.empty()) {
      EXPECT_TRUE(plays.empty());
    } else {
      ASSERT_EQ(plays.size(), 1u);
      EXPECT_EQ(plays[0], Call("/usr/bin/paplay", {tc.sound}));
    }
  }
}

// Real child processes: notify-send and the player are scripts that write
// their arguments into files.
class DesktopCommands : public ::testing::Test {
 protected:
  // PATH holds only the temporary bin folder, so notify-send resolves to a test script or to
  // nothing; TearDown puts the old PATH back.
  void SetUp() override {
    dir_ = tmp_.path();
    fs::create_directory(dir_ / "bin");
    oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
  }
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / "bin" / name;
    // Each script sets its own PATH so that the tools it calls, such as touch, still resolve.
    std::ofstream(p) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  // Waits for a file written by a process nobody waits for.
  std::string await(const fs::path& p) {
    // Polls up to 3000 times at 10 ms, about 30 s, for the marker the player touches after writing
    // its file, since nothing waits for that process.
    for (int i = 0; i < 3000 && !fs::exists(p.string() + ".done"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ReadText(p);
  }

  base::testing::TempDir tmp_{"notify"};
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(DesktopCommands, RunsNotifySendAndThePlayer) {
  const std::string record = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done";
  script("notify-send", record + " > " + (dir_ / "notified").string());
  fs::path player = script("player", record + " > " + (dir_ / "played").string() + "; touch " +
                                         (dir_ / "played.done").string());
  Desktop d;
  d.Sound = "/sounds/start.wav";
  d.Player = player.string();
  // A name that looks like an option stays body text because it comes after "--".
  EXPECT_TRUE(d.Done("-u critical").ok());
  EXPECT_EQ(ReadText(dir_ / "notified"), "--\nречевичка\nРазбор готов: -u critical\n");
  EXPECT_EQ(await(dir_ / "played"), "/sounds/start.wav\n");
}

TEST_F(DesktopCommands, MissingOrFailingCommands) {
  Desktop d;
  // The bin folder is empty here, so notify-send cannot be found.
  EXPECT_EQ(d.Done("m").message(), "exec: \"notify-send\": executable file not found in $PATH");

  script("notify-send", "exit 2");
  EXPECT_EQ(d.Done("m").message(), "exit status 2");

  // A player that cannot start is reported even when the notification worked.
  script("notify-send", "exit 0");
  d.Sound = "/sounds/start.wav";
  d.Player = (dir_ / "no-player").string();
  // A player path that does not exist gives ErrNotExist even though notify-send succeeded.
  EXPECT_TRUE(base::Is(d.Done("m"), base::ErrNotExist));
}

}  // namespace
}  // namespace notify
