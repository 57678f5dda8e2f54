/*
 * Tests the X11 clipboard against a private Xvfb server, with xclip as the other client. The
 * fixture starts Xvfb as a member, then creates the clipboard with NewClipboard and requires Init
 * to succeed before any test body runs. The tests cover several cases: text we write must be
 * readable under each offered target; another owner must take over until we write again; Watch
 * must report text and images from other clients and from our own owner, including ones sent in
 * INCR chunks; and offers over the cap must be skipped. A lost or absent display must yield errors
 * while the process keeps running. base::Error is tested as a boolean, where false means success.
 */
#include "platform/x11/clipboard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/testing/files.h"
#include "base/testing/log_lines.h"
#include "platform/testing/recorded_watch.h"
#include "platform/testing/xvfb.h"

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Output;
using testing::Recorded;
using testing::Xvfb;

// Returns xclip's standard output for the clipboard selection. With a non-empty target, that
// target is requested through -t; otherwise xclip's default is used.
std::string clipOut(const std::string& display, const std::string& target = "") {
  std::vector<std::string> argv = {"xclip", "-selection", "clipboard", "-o"};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  return Output(argv, display);
}

// The bytes are deterministic: the same n and seed always give the same string, so a failing case
// can be reproduced. Each byte is the low 8 bits of one mt19937 output, kept by the
// static_cast<char> truncation.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  // Xvfb is already running as a member here. An empty display means it failed, and the ASSERT
  // stops the test before NewClipboard is ever called.
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    board_ = NewClipboard(x_.display());
    ASSERT_FALSE(board_->Init());
  }
  // A file of the test's own holding `bytes`, for another program to copy.
  std::string fileWith(const std::string& name, const std::string& bytes) {
    const std::string path = tmp_ / name;
    base::testing::WriteText(path, bytes);
    return path;
  }
  // Declaration order matters: x_ is constructed before board_ and destroyed after it, so the
  // fixture's clipboard never outlives its server.
  Xvfb x_;
  std::shared_ptr<Clipboard> board_;
  base::testing::TempDir tmp_{"rech-clip"};
};

TEST_F(X11ClipboardTest, OtherClientsReadWhatWeWrite) {
  // 1 << 20 is 1,048,576 bytes. The multibyte UTF-8 tail sits at the very end, so a transfer that
  // drops or splits the last chunk fails the comparison.
  const std::string big = std::string(1 << 20, 'x') + "конец";  // beyond one request: INCR
  // The whitespace-only string checks that written text is returned exactly as given, with no
  // trimming.
  for (const std::string& text : {std::string("привет, мир"), std::string("   "), big}) {
    ASSERT_FALSE(board_->WriteText(text));
    // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a failure prints only the byte count and
    // not a megabyte of text.
    EXPECT_TRUE(clipOut(x_.display()) == text) << text.size() << " bytes";
  }
  ASSERT_FALSE(board_->WriteText("текст"));
  for (const char* target : {"UTF8_STRING", "STRING", "text/plain;charset=utf-8"}) {
    EXPECT_EQ(clipOut(x_.display(), target), "текст") << target;
  }
  // The TARGETS reply is matched by substring, so the order of the names and any extra names do
  // not matter.
  std::string targets = clipOut(x_.display(), "TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "text/plain;charset=utf-8"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << targets;
  }
  // Nothing else is offered.
  int status = 0;
  // status receives xclip's exit status. A nonzero value means the image/png request was refused.
  Output({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, x_.display(), &status);
  EXPECT_NE(status, 0);
}

TEST_F(X11ClipboardTest, AnotherOwnerReplacesUsUntilWeWriteAgain) {
  ASSERT_FALSE(board_->WriteText("ours"));
  const std::string theirs = fileWith("theirs", "theirs");
  {
    // In -quiet mode, xclip stays in the foreground and keeps the selection while this Child
    // lives. Leaving the block ends it.
    Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", theirs}, x_.display(), theirs);
    ASSERT_TRUE(owner.started());
    std::string now;
    // The loop polls for up to 200 × 20 ms = 4 s until the other owner's text is served.
    for (int i = 0; i < 200 && now != "theirs"; ++i) {
      std::this_thread::sleep_for(20ms);
      now = clipOut(x_.display());
    }
    EXPECT_EQ(now, "theirs");
    // Writing again must take the selection back even though the other xclip is still running.
    ASSERT_FALSE(board_->WriteText("ours again"));
    EXPECT_EQ(clipOut(x_.display()), "ours again");
  }
}

TEST_F(X11ClipboardTest, WatchHearsTextAndImagesOfOtherClients) {
  // Recorded runs Watch on its own thread. WaitLive makes sure the watch hears changes before
  // other clients write, because changes made earlier are not reported.
  Recorded seen(*board_);
  seen.WaitLive();

  const std::string text = fileWith("text", "скопировано");
  {
    Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", text}, x_.display());
    EXPECT_TRUE(seen.WaitFor(ClipKind::kText, "скопировано"));
  }
  // Larger than the server's largest request, so it comes in INCR chunks.
  const std::string png = "\x89PNG\r\n\x1a\n" + randomBytes(5 << 20, 7);
  const std::string image = fileWith("image", png);
  {
    Child owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", image},
                x_.display());
    EXPECT_TRUE(seen.WaitFor(ClipKind::kPng, png));
  }
  // An image offered by our own owner thread, in INCR chunks too.
  auto other = NewClipboard(x_.display());
  ASSERT_FALSE(other->Init());
  const std::string png2 = "\x89PNG\r\n\x1a\n" + randomBytes(3 << 20, 8);
  ASSERT_FALSE(Offer(*other, {"image/png", "image/x-other"}, png2));
  EXPECT_TRUE(seen.WaitFor(ClipKind::kPng, png2));
  // Because other offered only image targets, the one-shot read of image/png must return png2, and
  // the read of UTF8_STRING must fail.
  auto back = ReadOnce(x_.display(), "image/png");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == png2);
  EXPECT_FALSE(ReadOnce(x_.display(), "UTF8_STRING").ok());

  // Our own large text, read through our own INCR answers.
  const std::string big = randomBytes(1 << 20, 9);
  ASSERT_FALSE(board_->WriteText(big));
  EXPECT_TRUE(seen.WaitFor(ClipKind::kText, big));
  // Stop cancels the watch and returns its error; a false value means Watch ended cleanly.
  EXPECT_FALSE(seen.Stop());
}

// Another program may offer any amount: beyond the cap the offer is
// skipped as soon as its size is announced, and the watch goes on.
TEST_F(X11ClipboardTest, ContentsOverTheCapAreSkipped) {
  base::testing::LogLines log;
  Recorded seen(*board_);
  seen.WaitLive();
  // The count is taken before the huge offer. Only the following text may add to it, which proves
  // the oversized offer never reached the callback.
  size_t before = seen.Count();
  // (64 << 20) + 1 is 67,108,865 bytes, plus the 8 signature bytes: just over the 64 MiB named in
  // the expected log line.
  const std::string huge = fileWith("huge", "\x89PNG\r\n\x1a\n" + std::string((64 << 20) + 1, 'x'));
  {
    Child owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", huge}, x_.display());
    bool logged = false;
    // The captured log lines are scanned every 20 ms, for up to 1500 rounds (30 s), for that exact
    // message.
    for (int i = 0; i < 1500 && !logged; ++i) {
      for (const auto& l : log.get()) logged = logged || l == "вложения: буфер обмена больше 64 МиБ — пропущено";
      if (!logged) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logged);
  }
  const std::string text = fileWith("text", "после большого");
  {
    Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", text}, x_.display());
    EXPECT_TRUE(seen.WaitFor(ClipKind::kText, "после большого"));
  }
  EXPECT_EQ(seen.Count(), before + 1);
  EXPECT_FALSE(seen.Stop());
}

// This is a plain test rather than the fixture, because the server must be destroyed partway
// through. Holding Xvfb in a unique_ptr lets reset() end it.
TEST(X11Clipboard, ALostServerEndsTheWatchWithAnErrorAndKeepsTheProcess) {
#if defined(__SANITIZE_THREAD__)
  // Xlib, returning from its lost-connection handling, releases a lock it
  // no longer holds; the thread sanitizer stops the process on that.
  GTEST_SKIP() << "Xlib's own lock handling after a lost connection";
#endif
  auto x = std::make_unique<Xvfb>();
  ASSERT_FALSE(x->display().empty());
  auto board = NewClipboard(x->display());
  ASSERT_FALSE(board->Init());
  ASSERT_FALSE(board->WriteText("before"));
  auto ctx = base::Context::Background().WithCancel();
  base::Error watchErr;
  // The context is never cancelled, so join only returns once Watch ends on its own after the
  // server is gone.
  std::thread watch([&] { watchErr = board->Watch(ctx, [](ClipKind, std::string) {}); });
  // The pause lets Watch start and block on the server before the server is killed.
  std::this_thread::sleep_for(200ms);
  x.reset();
  watch.join();
  EXPECT_TRUE(watchErr);
  // The owner notices too; writes fail from then on.
  base::Error err;
  // The loop retries for up to 500 × 10 ms = 5 s, because the owner may only notice the lost
  // connection some time after the watch does.
  for (int i = 0; i < 500 && !err; ++i) {
    err = board->WriteText("after");
    if (!err) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(err);
}

TEST(X11Clipboard, UnavailableDisplayIsRememberedAndEveryOperationFails) {
  // No server is started for display :4242, so opening it fails.
  auto board = NewClipboard(":4242");
  base::Error first = board->Init();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.message(), "x11: cannot open display \":4242\"");
  // A second Init must return an error equal to the first one, not retry the connection.
  EXPECT_TRUE(board->Init() == first);
  EXPECT_TRUE(board->WriteText("x"));
  EXPECT_TRUE(board->Watch(base::Context::Background(), [](ClipKind, std::string) {}));
}

}  // namespace
}  // namespace platform::x11
