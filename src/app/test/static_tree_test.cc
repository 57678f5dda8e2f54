/*
 * Checks how chooseFS picks the static web tree. A top-level web/ folder on disk wins over
 * cmd/rechevik/web/, which wins over the compiled-in files, and each choice ends with its own log
 * line. The fixture runs each test in a temporary folder and captures log lines through a sink
 * guarded by a mutex.
 */
#include "app/static_tree.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/testing/files.h"

namespace app {
namespace {

namespace fs = std::filesystem;

class ChooseFS : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = tmp_.path();
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // The trailing newline is dropped so ends_with checks match the message text.
      if (line.ends_with('\n')) line.remove_suffix(1);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink is unset so later logging cannot reach a destroyed fixture.
    base::SetLogSink(nullptr);
  }
  void write(const fs::path& rel, std::string_view body) {
    // Parent folders are created first, since ofstream does not create them.
    fs::create_directories((cwd_ / rel).parent_path());
    std::ofstream(cwd_ / rel) << body;
  }
  std::string lastLine() {
    std::lock_guard lock(mu_);
    return lines_.empty() ? "" : lines_.back();
  }

  base::testing::TempDir tmp_{"choosefs"};
  fs::path cwd_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Only entries under web/ are served, and with that prefix removed: "index.html" reads "compiled",
// never the other/ entry.
const platform::EmbeddedFile kCompiled[] = {
    {"web/index.html", "compiled"},
    {"other/index.html", "not the page"},
};

TEST_F(ChooseFS, PrefersThePageOnDisk) {
  // Nothing on disk: the compiled-in "web" folder.
  auto tree = chooseFS(cwd_.string(), kCompiled);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(*(*tree)->ReadFile("index.html"), "compiled");
  EXPECT_TRUE(lastLine().ends_with("режим embed: статика вшита в бинарь")) << lastLine();

  write("cmd/rechevik/web/index.html", "nested");
  tree = chooseFS(cwd_.string(), kCompiled);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(*(*tree)->ReadFile("index.html"), "nested");
  EXPECT_TRUE(lastLine().ends_with("режим dev: статика из cmd/rechevik/web/ на диске")) << lastLine();

  write("web/index.html", "top");
  tree = chooseFS(cwd_.string(), kCompiled);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(*(*tree)->ReadFile("index.html"), "top");
  EXPECT_TRUE(lastLine().ends_with("режим dev: статика из web/ на диске")) << lastLine();
}

// An empty compiled tree still yields a tree; the failure comes later, when a file is read.
TEST_F(ChooseFS, EmptyCompiledTreeStillServes) {
  auto tree = chooseFS(cwd_.string(), {});
  ASSERT_TRUE(tree.ok());
  EXPECT_FALSE((*tree)->ReadFile("index.html").ok());
}

}  // namespace
}  // namespace app
