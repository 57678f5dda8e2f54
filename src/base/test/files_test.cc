/*
 * Tests the whole-file helpers: ReplaceFile writing under a temporary name and renaming it over
 * the target, ReadFile's size limit and its handling of links and non-regular files, WriteFile's
 * exclusive creation, WriteAll's error text and MkdirAll. Each test works in its own TempDir, so
 * Entries can show that no temporary file is left behind. Slurp and ModeOf turn a read result or a
 * file mode into plain values that EXPECT_EQ can compare.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/files.h"
#include "base/unique_fd.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sorted, so the comparison does not depend on the order in which the directory lists its entries.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  // A failed read becomes its error text in angle brackets, so the failing expectation shows the
  // cause instead of stopping the test.
  return r ? *r : "<" + r.error().message() + ">";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission, set-id and sticky bits and drops the file type bits, so the result
  // compares directly with 0644.
  return st.st_mode & 07777;
}

TEST(ReplaceFile, ReplacesWholeWithTheModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "a.json";
  // The old file is 0600 and longer than the new content, so the checks below show that both the
  // mode and the length come from the replace.
  ASSERT_FALSE(WriteFile(path, "old old old", {.mode = 0600}));
  mode_t umask = ::umask(077);  // the mode is set exactly, whatever the umask
  Error err = ReplaceFile(path, "new");
  ::umask(umask);
  ASSERT_FALSE(err);
  EXPECT_EQ(Slurp(path), "new");
  // With no mode given the file is 0644, although the umask of 077 in force would have cut a plain
  // create down to 0600.
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_FALSE(ReplaceFile(path, "", {.mode = 0600}));
  EXPECT_EQ(Slurp(path), "");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Only the target remains, so the temporary file was renamed into place and not left beside it.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"a.json"});
}

// A name already taken under a temporary name, by a file or by a link, is
// never written through: the next name is tried, and after the last one
// the replace fails with the old file and the planted ones untouched.
TEST(ReplaceFile, ATakenTemporaryNameIsNeverTouched) {
  // elsewhere is a second folder, so the link taken-1 points outside dir and writing through it
  // would change target.
  TempDir dir, elsewhere;
  const std::string path = dir / "manifest.json";
  ASSERT_FALSE(WriteFile(path, "old"));
  ASSERT_FALSE(WriteFile(dir / "taken-0", "planted"));
  ASSERT_FALSE(WriteFile(elsewhere / "target", "outside"));
  fs::create_symlink(elsewhere / "target", dir / "taken-1");
  std::vector<int> asked;
  // The hook receives the target's base name and an attempt number counted from 0, and returns the
  // temporary name tried in the same folder.
  auto names = [&](std::string_view name, int attempt) {
    EXPECT_EQ(name, "manifest.json");
    asked.push_back(attempt);
    return "taken-" + std::to_string(attempt);
  };

  ASSERT_FALSE(ReplaceFile(path, "new", {.tempName = names}));
  // Attempts 0 and 1 hit the planted file and the link, so taken-2 is created and then renamed
  // over manifest.json.
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(Slurp(dir / "taken-0"), "planted");
  EXPECT_EQ(Slurp(elsewhere / "target"), "outside");
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"manifest.json", "taken-0", "taken-1"}));

  // A hook that always returns the taken name uses up every attempt.
  Error err = ReplaceFile(path, "newer", {.tempName = [](std::string_view, int) { return std::string("taken-0"); }});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrExist)) << err.message();
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(Slurp(dir / "taken-0"), "planted");
}

TEST(ReplaceFile, AFailedRenameLeavesTheOldAndNoTemporaryFile) {
  TempDir dir;
  // Renaming a file over a non-empty directory fails, so the failure comes at the last step, after
  // the temporary file was written.
  fs::create_directories(dir / "out/busy");  // a folder that is not empty is not replaced
  Error err = ReplaceFile(dir / "out", "x");
  ASSERT_TRUE(err);
  // The message starts with the operation and the target path, and the directory listing shows the
  // temporary file was removed.
  EXPECT_EQ(err.message().rfind("rename " + (dir / "out") + ": ", 0), 0u) << err.message();
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"out"});
  // A missing parent folder fails the replace with ErrNotExist.
  EXPECT_TRUE(Is(ReplaceFile(dir / "absent/x", "x"), ErrNotExist));
}

TEST(ReadFile, LimitsKindsAndLinks) {
  TempDir dir;
  ASSERT_FALSE(WriteFile(dir / "f", "12345"));
  fs::create_symlink("f", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // The limit is inclusive: a 5-byte file passes a limit of 5 and fails a limit of 4.
  EXPECT_EQ(*ReadFile(dir / "f", {.limit = 5}), "12345");
  auto big = ReadFile(dir / "f", {.limit = 4});
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), ErrFileTooLarge));
  EXPECT_EQ(big.error().message(), "read " + (dir / "f") + ": file too large");

  EXPECT_EQ(*ReadFile(dir / "link"), "12345");
  // With followLink false the link itself is refused instead of read.
  EXPECT_FALSE(ReadFile(dir / "link", {.followLink = false}));
  EXPECT_TRUE(Is(ReadFile(dir / "absent").error(), ErrNotExist));

  // Only a regular file is read; a FIFO without a writer never blocks.
  for (const char* name : {"folder", "fifo"}) {
    auto r = ReadFile(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(Is(r.error(), ErrNotRegular)) << name;
    EXPECT_EQ(r.error().message(), (dir / name) + ": не обычный файл");
  }
  // With regularOnly false a FIFO that has no writer reads as empty, while a folder still fails.
  EXPECT_EQ(*ReadFile(dir / "fifo", {.regularOnly = false}), "");
  EXPECT_FALSE(ReadFile(dir / "folder", {.regularOnly = false}));

  // ReadFileAt opens relative to a directory descriptor, and its third argument is the name shown
  // in error messages.
  UniqueFd d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(*ReadFileAt(d.get(), "f", "shown"), "12345");
  EXPECT_EQ(ReadFileAt(d.get(), "absent", "shown").error().message().rfind("open shown: ", 0), 0u);
}

TEST(WriteFile, ExclusiveCreationLeavesAnExistingFileAlone) {
  TempDir dir;
  ASSERT_FALSE(WriteFile(dir / "a", "first", {.mode = 0600, .flags = O_EXCL}));
  EXPECT_EQ(ModeOf(dir / "a"), 0600u);
  // The O_EXCL create finds the file already there, and removeOnFailure leaves it in place with
  // its first content.
  Error err = WriteFile(dir / "a", "second", {.flags = O_EXCL, .removeOnFailure = true});
  EXPECT_TRUE(Is(err, ErrExist));
  EXPECT_EQ(Slurp(dir / "a"), "first");
  ASSERT_FALSE(WriteFile(dir / "a", "2"));  // truncates by default
  EXPECT_EQ(Slurp(dir / "a"), "2");
}

TEST(WriteAll, NamesThePathOfAFailedWrite) {
  // Every write to /dev/full fails with ENOSPC, which gives a dependable write error.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_EQ(WriteAll(full.get(), "x", "/dev/full").message(), "write /dev/full: no space left on device");
  // With an empty path the message drops the path and its separating space.
  EXPECT_EQ(WriteAll(full.get(), "x", "").message(), "write: no space left on device");
  // Writing zero bytes succeeds even on /dev/full.
  EXPECT_FALSE(WriteAll(full.get(), "", "/dev/full"));
}

TEST(MkdirAll, CreatesParentsAndRefusesAFile) {
  TempDir dir;
  // A trailing slash is accepted, and every missing level is created with the given mode.
  ASSERT_FALSE(MkdirAll(dir / "a/b/c/", 0700));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700u);
  EXPECT_FALSE(MkdirAll(dir / "a/b", 0755));  // exists: success, mode kept
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700u);
  ASSERT_FALSE(WriteFile(dir / "file", ""));
  // The error names the first component that exists but is not a directory, not the full requested
  // path.
  EXPECT_EQ(MkdirAll(dir / "file/sub", 0700).message(), "mkdir " + (dir / "file") + ": not a directory");
}

}  // namespace
}  // namespace base
