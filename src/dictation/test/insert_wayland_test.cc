// Insertion on Wayland against a headless sway: foot, a terminal, runs
// `cat` into a file as the focused window, so the paste chord is
// Ctrl+Shift+V, and whatever it pastes lands in the file.
#include <gtest/gtest.h>

#include <thread>

#include "base/testing/files.h"
#include "dictation/insert.h"
#include "dictation/wayland/desktop.h"
#include "platform/testing/sway.h"
#include "platform/wayland/clipboard.h"

namespace dictation {
namespace {

using namespace std::chrono_literals;
using platform::testing::SessionProcess;
using platform::testing::Sway;

class WaylandInsertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Sway::Installed()) return;
    sway_ = new Sway;
    if (!sway_->error().empty()) return;
    file_ = sway_->home() + "/typed";
    foot_ = sway_->StartTerminalInto("typed").release();
  }
  static void TearDownTestSuite() {
    delete foot_;
    delete sway_;
  }
  void SetUp() override {
    if (!sway_) GTEST_SKIP() << "sway is not installed (scripts/setup.sh installs it)";
    ASSERT_EQ(sway_->error(), "");
    ASSERT_NE(foot_, nullptr) << "foot never took typed keys";
    board_ = platform::wayland::NewClipboard(sway_->socket());
    ASSERT_FALSE(board_->Init());
  }
  // Waits until the file has grown by `text`; what it has grown by.
  static std::string typedAfter(size_t from, const std::string& text) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = base::testing::ReadText(file_).substr(from);
      if (got.size() >= text.size()) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }
  static std::string clipboard() {
    std::string out;
    sway_->Run({"wl-paste", "--no-newline"}, &out);
    return out;
  }

  static Sway* sway_;
  static SessionProcess* foot_;
  static std::string file_;
  std::shared_ptr<platform::Clipboard> board_;
};

Sway* WaylandInsertTest::sway_ = nullptr;
SessionProcess* WaylandInsertTest::foot_ = nullptr;
std::string WaylandInsertTest::file_;

TEST_F(WaylandInsertTest, PastesIntoTheFocusedTerminalInOrder) {
  Insertion ins(board_,
                wayland::NewDesktop(sway_->socket(), config::PasteChord::kCtrlShiftV, /*paste=*/true));
  auto focus = ins.CaptureFocus();
  ASSERT_TRUE(focus.ok());
  EXPECT_EQ(*focus, wayland::kFocusedWindow);
  const size_t from = base::testing::ReadText(file_).size();
  // Back to back, as phrases of hands-free dictation come: each paste is
  // served before the next text replaces it.
  for (const char* text : {"привет это тест", " бюджет", " идея"}) {
    Inserted r = ins.Insert(*focus, 108, text);
    EXPECT_EQ(r.Result, InsertPasted) << r.Err.message();
  }
  EXPECT_EQ(typedAfter(from, "привет это тест бюджет идея"), "привет это тест бюджет идея");
  EXPECT_EQ(clipboard(), " идея");
}

TEST_F(WaylandInsertTest, WithoutPastingTheTextStaysInTheClipboard) {
  Insertion ins(board_,
                wayland::NewDesktop(sway_->socket(), config::PasteChord::kCtrlShiftV, /*paste=*/false));
  const size_t from = base::testing::ReadText(file_).size();
  Inserted r = ins.Insert(wayland::kFocusedWindow, 108, "только в буфере");
  EXPECT_EQ(r.Result, InsertBufferOnly) << r.Err.message();
  EXPECT_EQ(clipboard(), "только в буфере");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(base::testing::ReadText(file_).substr(from), "") << "nothing is typed";
}

TEST_F(WaylandInsertTest, ANoCompositorDesktopPastesNothing) {
  auto desktop = wayland::NewDesktop("/nonexistent/wayland-9", config::PasteChord::kCtrlV, /*paste=*/true);
  EXPECT_EQ(desktop->SendCmdV(), -1);
  EXPECT_EQ(desktop->FrontWindowID(), wayland::kFocusedWindow);
  auto down = desktop->KeyIsDown(108);
  ASSERT_TRUE(down.ok());
  EXPECT_FALSE(*down);
}

}  // namespace
}  // namespace dictation
