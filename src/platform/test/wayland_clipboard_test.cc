// The Wayland clipboard against a headless sway, with wl-clipboard's
// wl-copy and wl-paste as the other programs.
#include "platform/wayland/clipboard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <random>

#include "base/testing/files.h"
#include "platform/testing/recorded_watch.h"
#include "platform/testing/sway.h"

namespace platform::wayland {
namespace {

using namespace std::chrono_literals;
using testing::Recorded;
using testing::Sway;

class WaylandClipboardTest : public ::testing::Test {
 protected:
  // One compositor serves the whole suite. A skip here leaves sway_ null, so SetUp skips each test
  // as well.
  static void SetUpTestSuite() {
    if (!Sway::Installed()) GTEST_SKIP() << "sway is not installed (scripts/setup.sh installs it)";
    sway_ = new Sway;
  }
  static void TearDownTestSuite() {
    delete sway_;
    sway_ = nullptr;
  }
  void SetUp() override {
    if (!sway_) GTEST_SKIP() << "sway is not installed (scripts/setup.sh installs it)";
    ASSERT_EQ(sway_->error(), "");
    // Each test gets a new clipboard on the shared compositor; Init returns an error value that is
    // false on success.
    board_ = NewClipboard(sway_->socket());
    ASSERT_FALSE(board_->Init());
  }

  // What another program pastes, as `type`.
  static std::string paste(const std::string& type = "") {
    std::vector<std::string> argv = {"wl-paste", "--no-newline"};
    if (!type.empty()) argv.insert(argv.end(), {"--type", type});
    std::string out;
    int st = sway_->Run(argv, &out);
    // Output counts only when wl-paste exits with status 0; otherwise a marker is returned that
    // matches none of the test texts.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "<wl-paste failed>";
  }
  // Another program copies the file's bytes as `type`.
  static void copyFile(const std::string& bytes, const std::string& type) {
    const std::string path = sway_->home() + "/copied";
    base::testing::WriteText(path, bytes);
    // The type is single-quoted so the ";" in "text/plain;charset=utf-8" is not a shell separator.
    // The relative name "copied" is read where Run starts, which must be sway_->home(), where the
    // file was written.
    ASSERT_EQ(sway_->Run({"sh", "-c", "wl-copy --type '" + type + "' < copied"}), 0);
  }

  static Sway* sway_;
  std::shared_ptr<Clipboard> board_;
};

Sway* WaylandClipboardTest::sway_ = nullptr;

TEST_F(WaylandClipboardTest, OtherProgramsPasteWhatWasWritten) {
  // A fixed seed makes the 1 MiB text the same on every run.
  std::mt19937 rng(3);
  std::string big(1 << 20, 'a');
  for (char& c : big) c = static_cast<char>('a' + rng() % 26);
  // The cases are Cyrillic text, text made only of spaces, and the large random text.
  for (const std::string& text : {std::string("привет, мир"), std::string("   "), big}) {
    SCOPED_TRACE(text.substr(0, 20));
    // Each text is pasted twice. The wait below is given served + 1, and the next test expects a
    // wait given served to fail until a paste, which fits a wait for Served to pass the number
    // given.
    const uint64_t served = board_->Served();
    ASSERT_FALSE(board_->WriteText(text));
    EXPECT_TRUE(paste() == text);
    EXPECT_TRUE(paste("UTF8_STRING") == text);
    // The reader may exit before our side has finished counting its read.
    EXPECT_TRUE(board_->WaitServed(served + 1, base::Clock::now() + 10s)) << board_->Served() - served;
  }
}

TEST_F(WaylandClipboardTest, OurOwnWatchReadingIsNotAPaste) {
  // WaitLive comes before any write, so the change this test makes is not missed.
  Recorded seen(*board_);
  seen.WaitLive();
  const uint64_t served = board_->Served();
  ASSERT_FALSE(board_->WriteText("своё"));
  ASSERT_TRUE(seen.WaitFor(ClipKind::kText, "своё"));
  EXPECT_FALSE(board_->WaitServed(served, base::Clock::now() + 300ms)) << "our watch counted as a paste";
  EXPECT_EQ(paste(), "своё");
  EXPECT_TRUE(board_->WaitServed(served, base::Clock::now() + 5s));
  EXPECT_FALSE(seen.Stop());
}

TEST_F(WaylandClipboardTest, WatchHearsWhatOtherProgramsCopy) {
  Recorded seen(*board_);
  seen.WaitLive();
  // The count is taken once the watch is live, so only changes made by this test are counted.
  const size_t before = seen.Count();
  copyFile("скопировано в другой программе", "text/plain;charset=utf-8");
  EXPECT_TRUE(seen.WaitFor(ClipKind::kText, "скопировано в другой программе"));
  std::mt19937 rng(5);
  // The data starts with a PNG signature and is followed by 3 << 20, that is 3,145,728, seeded
  // random bytes.
  std::string png = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < (3 << 20); ++i) png += static_cast<char>(rng());
  copyFile(png, "image/png");
  EXPECT_TRUE(seen.WaitFor(ClipKind::kPng, png));
  // A type that is neither text nor PNG is no change to report.
  copyFile("\x01\x02", "application/x-other");
  copyFile("последнее", "text/plain");
  EXPECT_TRUE(seen.WaitFor(ClipKind::kText, "последнее"));
  // Three changes: the first text, the PNG and the last text; the other type adds none.
  EXPECT_EQ(seen.Count(), before + 3);
  EXPECT_FALSE(seen.Stop());
}

TEST(WaylandClipboard, NoCompositorIsAClearError) {
  auto board = NewClipboard("/nonexistent/wayland-9");
  base::Error err = board->Init();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("wayland: cannot connect to \"/nonexistent/wayland-9\""), std::string::npos)
      << err.message();
  EXPECT_EQ(board->Init().message(), err.message()) << "the outcome is kept";
  // WriteText after a failed Init returns an error instead of writing.
  EXPECT_TRUE(board->WriteText("x"));
}

}  // namespace
}  // namespace platform::wayland
