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
using testing::contents;
using testing::waitUntil;

TEST(ClipX11, SavesOtherProgramsCopiesAndSkipsOwnWrites) {
  platform::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  auto board = platform::x11::NewClipboard(x.display());
  ASSERT_FALSE(board->Init());
  TempDir meeting, files;
  const std::string att = meeting / "attachments";
  platform::clipself::Journal own;
  Grabber g;
  g.Src = watchClipboard(board);
  g.Own = &own;
  auto ctx = base::Context::Background().WithCancel();
  std::thread run([&] { g.Run(ctx, meeting.path()); });

  // The watch hears only changes after it started: an unannounced write of
  // ours shows when it is live.
  ASSERT_TRUE(waitUntil([&] {
    EXPECT_FALSE(board->WriteText("probe"));
    return waitUntil([&] { return !contents(att).empty(); }, 1s);
  }));

  own.Mark("надиктовано");
  ASSERT_FALSE(board->WriteText("надиктовано"));

  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(300000, '\x7f');
  base::testing::WriteText(files / "image.png", png);
  {
    Child owner({"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", files / "image.png"},
                x.display());
    ASSERT_TRUE(waitUntil([&] { return contents(att).count(png) == 1; }));
  }
  base::testing::WriteText(files / "text", "скопировано");
  {
    Child owner({"xclip", "-quiet", "-selection", "clipboard", "-i", files / "text"}, x.display());
    ASSERT_TRUE(waitUntil([&] { return contents(att).count("скопировано") == 1; }));
  }
  ctx.Cancel();
  run.join();
  auto saved = contents(att);
  EXPECT_EQ(saved.count("надиктовано"), 0u);
  saved.erase("probe");
  EXPECT_EQ(saved, (std::multiset<std::string>{png, "скопировано"}));
}

TEST(ClipX11, WithoutDisplayTheGrabberLogsAndWaits) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto prev = base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(l);
  });
  TempDir meeting;
  Grabber g;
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
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  ctx.Cancel();
  run.join();
  base::SetLogSink(prev);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "вложения: буфер недоступен: x11: cannot open display \":4243\"\n");
}

}  // namespace
}  // namespace record::clip
