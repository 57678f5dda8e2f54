// The grabber on a headless sway: what a Wayland program copies during a
// recording becomes a file, the program's own announced writes do not.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testing/sway.h"
#include "platform/wayland/clipboard.h"
#include "record/test/clip_files.h"
#include "tapedeck/testing/fake_source.h"

namespace record::clip {
namespace {

using namespace std::chrono_literals;
using platform::testing::Sway;

TEST(ClipWayland, SavesWaylandProgramsCopiesAndSkipsOwnWrites) {
  if (!Sway::Installed()) GTEST_SKIP() << "sway is not installed (scripts/setup.sh installs it)";
  Sway sway;
  ASSERT_EQ(sway.error(), "");
  auto board = platform::wayland::NewClipboard(sway.socket());
  ASSERT_FALSE(board->Init());
  testing::ExpectOthersCopiesKeptAndOwnWritesSkipped(
      board, sway.home(), [&](const std::string& kind, const std::string& file) -> std::shared_ptr<void> {
        // wl-copy reads the file on its standard input and serves the
        // selection from the background by itself.
        std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" < \"$0\"", file, "wl-copy"};
        if (kind != "text") argv.insert(argv.end(), {"--type", kind});
        EXPECT_EQ(sway.Run(argv), 0);
        return nullptr;
      });
}

}  // namespace
}  // namespace record::clip
