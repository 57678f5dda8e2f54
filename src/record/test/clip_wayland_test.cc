// The grabber on a headless sway: what a Wayland program copies during a
// recording becomes a file, the program's own announced writes do not.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/testing/files.h"
#include "platform/clipself.h"
#include "platform/testing/sway.h"
#include "platform/wayland/clipboard.h"
#include "record/clip.h"
#include "record/test/clip_files.h"
#include "tapedeck/testing/fake_source.h"

namespace record::clip {
namespace {

using namespace std::chrono_literals;
using platform::testing::Sway;
using base::testing::TempDir;
using testing::contents;
using testing::waitUntil;

TEST(ClipWayland, SavesWaylandProgramsCopiesAndSkipsOwnWrites) {
  if (!Sway::Installed()) GTEST_SKIP() << "sway is not installed (scripts/setup.sh installs it)";
  Sway sway;
  ASSERT_EQ(sway.error(), "");
  auto board = platform::wayland::NewClipboard(sway.socket());
  ASSERT_FALSE(board->Init());
  TempDir meeting;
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
  base::testing::WriteText(sway.home() + "/image.png", png);
  ASSERT_EQ(sway.Run({"sh", "-c", "wl-copy --type image/png < image.png"}), 0);
  ASSERT_TRUE(waitUntil([&] { return contents(att).count(png) == 1; }));
  ASSERT_EQ(sway.Run({"wl-copy", "скопировано"}), 0);
  ASSERT_TRUE(waitUntil([&] { return contents(att).count("скопировано") == 1; }));
  ctx.Cancel();
  run.join();
  auto saved = contents(att);
  saved.erase("probe");
  EXPECT_EQ(saved, (std::multiset<std::string>{png, "скопировано"}));
}

}  // namespace
}  // namespace record::clip
