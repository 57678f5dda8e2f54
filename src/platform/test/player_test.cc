/*
 * Checks FindPlayer over a PATH-like string built from temporary folders, each holding one
 * candidate. The cases show that known player names rank before folder order. Entries that are not
 * executable or are directories are skipped, as are empty components, and "true" is returned when
 * nothing fits.
 */
#include "platform/player.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(FindPlayer, PrefersByNameThenByFolder) {
  base::testing::TempDir tmp("player");
  fs::path top = tmp.path();
  auto put = [&](const std::string& rel, fs::perms mode) {
    fs::create_directories((top / rel).parent_path());
    std::ofstream(top / rel) << "#!/bin/sh\n";
    fs::permissions(top / rel, mode);
  };
  const auto exec = fs::perms::owner_all;
  put("a/aplay", exec);
  put("b/pw-play", exec);
  put("c/paplay", fs::perms::owner_read);  // not executable
  fs::create_directories(top / "d/paplay");  // a folder
  put("e/paplay", exec);
  const std::string a = (top / "a").string(), b = (top / "b").string(), c = (top / "c").string(),
                    d = (top / "d").string(), e = (top / "e").string();

  struct Case {
    std::string path, want;
  } cases[] = {
      {a + ":" + b, b + "/pw-play"},  // pw-play outranks aplay whatever the order
      {c + ":" + d + ":" + a, a + "/aplay"},
      {a + "::" + e, e + "/paplay"},
      {"", "true"},
      {c + ":" + d, "true"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FindPlayer(tc.path), tc.want) << tc.path;
}

}  // namespace
}  // namespace platform
