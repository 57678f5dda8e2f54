// The grabber on a real X server: other programs' copies become files,
// the program's own announced writes do not.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testing/files.h"
#include "platform/testing/xvfb.h"
#include "platform/x11/clipboard.h"
#include "record/clip.h"
#include "record/test/clip_files.h"
#include "tapedeck/testing/fake_source.h"

namespace record::clip {
namespace {

using namespace std::chrono_literals;
using platform::testing::Child;
using base::testing::TempDir;
using testing::waitUntil;

TEST(ClipX11, SavesOtherProgramsCopiesAndSkipsOwnWrites) {
  platform::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  auto board = platform::x11::NewClipboard(x.display());
  ASSERT_FALSE(board->Init());
  TempDir files;
  testing::ExpectOthersCopiesKeptAndOwnWritesSkipped(
      board, files.path(), [&](const std::string& kind, const std::string& file) -> std::shared_ptr<void> {
        // -i reads the file; for images -t sets the target type, while plain text uses xclip's
        // default.
        std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard", "-i", file};
        // The helper keeps the returned Child until the copy is saved, so xclip is still serving
        // the selection when the grabber reads it.
        if (kind != "text") argv.insert(argv.end(), {"-t", kind});
        // xclip owns the selection for as long as it runs.
        return std::make_shared<Child>(argv, x.display());
      });
}

TEST(ClipX11, WithoutDisplayTheGrabberLogsAndWaits) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Lines are captured under a mutex because the watch logs from its own thread. The previous sink
  // is restored before the assertions, so a failure leaves logging as it was.
  auto prev = base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(l);
  });
  TempDir meeting;
  Grabber g;
  // The expected log line shows that this display cannot be opened.
  g.Src = watchClipboard(platform::x11::NewClipboard(":4243"));
  auto ctx = base::Context::Background().WithCancel();
  std::atomic<bool> done{false};
  std::thread run([&] {
    g.Run(ctx, meeting.path());
    done = true;
  });
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return !lines.empty();
  }));
  // Once the failure is logged, Run must keep waiting for the context and must not return.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  ctx.Cancel();
  run.join();
  base::SetLogSink(prev);
  // Exactly one line, so the failure is logged once while the grabber waits.
  ASSERT_EQ(lines.size(), 1u);
  // substr(20) skips the first 20 characters of the line, before the message text.
  EXPECT_EQ(lines[0].substr(20), "вложения: буфер недоступен: x11: cannot open display \":4243\"\n");
}

}  // namespace
}  // namespace record::clip
