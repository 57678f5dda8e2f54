/*
 * Checks the rule for tree paths and the two file trees built on it: a disk tree rooted at a
 * folder, and an embedded tree built from an array of path and content pairs. Both are used
 * through the same ReadFile and IsDir calls. An embedded tree can also be narrowed with Sub into a
 * subtree whose paths drop the prefix. A refused read is told apart from a missing one by the kind
 * of error it carries.
 */
#include "platform/file_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/quote.h"
#include "base/testing/files.h"

namespace platform {
namespace {

using base::testing::WriteText;
namespace fs = std::filesystem;

// The table shows which forms pass: only "." and relative slash-separated names. Empty, absolute,
// "." or ".." components, doubled or trailing slashes and an embedded NUL byte are all refused.
TEST(ValidTreePath, Forms) {
  struct Case {
    std::string_view path;
    bool valid;
  } cases[] = {
      {".", true},          {"index.html", true}, {"a/b/c.js", true},  {"", false},
      {"/etc/passwd", false}, {"a/../b", false},  {"..", false},       {"a/./b", false},
      {"a//b", false},      {"a/", false},        {"./a", false},      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTreePath(c.path), c.valid) << base::Quote(c.path);
}

// The web folder of the working directory is served in development; nothing
// outside it may be read through it, whatever the request path says.
TEST(DiskTree, ReadsInsideAndRefusesEverythingElse) {
  base::testing::TempDir tmp;
  fs::path root = tmp / "web";
  WriteText(root / "index.html", "<p>hi</p>");
  WriteText(root / "assets/app.js", "x=1");
  WriteText(tmp / "secret.txt", "secret");
  // alias.js points inside the tree, so it must read through. The other three links leave the root
  // by an absolute target, a relative target and a directory link, and must be refused.
  fs::create_symlink("assets/app.js", root / "alias.js");
  fs::create_symlink(tmp / "secret.txt", root / "abs-out.txt");
  fs::create_symlink("../secret.txt", root / "rel-out.txt");
  fs::create_symlink("..", root / "up");
  // The FIFO has no writer, so the check at the end also shows that ReadFile returns at all on it.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  DiskTree tree(root.string());
  EXPECT_EQ(*tree.ReadFile("index.html"), "<p>hi</p>");
  EXPECT_EQ(*tree.ReadFile("assets/app.js"), "x=1");
  EXPECT_EQ(*tree.ReadFile("alias.js"), "x=1");
  EXPECT_TRUE(tree.IsDir("assets"));
  EXPECT_TRUE(tree.IsDir("."));
  EXPECT_FALSE(tree.IsDir("index.html"));
  // "up" links to the parent folder, so it is not a directory of this tree even though its target
  // is one.
  EXPECT_FALSE(tree.IsDir("up"));

  for (std::string_view p : {"abs-out.txt", "rel-out.txt", "up/secret.txt", "../secret.txt",
                             "/etc/passwd", "assets/../../secret.txt"}) {
    auto r = tree.ReadFile(p);
    ASSERT_FALSE(r.ok()) << p;
    // Each escape carries both kinds, so a caller that looks only for ErrNotExist treats it like a
    // missing file.
    EXPECT_TRUE(base::Is(r.error(), ErrOutsideTree)) << p << ": " << r.error().message();
    EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist)) << p;
  }

  auto missing = tree.ReadFile("nope.html");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // A plain missing file carries only ErrNotExist, which is how an escape is told apart from an
  // absence.
  EXPECT_FALSE(base::Is(missing.error(), ErrOutsideTree));

  // A directory and a pipe are refused without blocking.
  EXPECT_FALSE(tree.ReadFile("assets").ok());
  EXPECT_FALSE(tree.ReadFile("pipe").ok());
}

TEST(DiskTree, MissingFolderHasNothing) {
  base::testing::TempDir tmp;
  // A root that does not exist is not an error when the tree is built; every read is simply
  // missing, and "." is not a directory.
  DiskTree tree(tmp / "absent");
  auto r = tree.ReadFile("index.html");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist));
  EXPECT_FALSE(tree.IsDir("."));
}

TEST(EmbeddedTree, ReadsDirectoriesAndSubTrees) {
  const EmbeddedFile files[] = {
      {"web/index.html", "<h1>x</h1>"},
      {"web/assets/app.js", "js"},
      {"web.txt", "not in web"},
      {"other/a", "a"},
  };
  EmbeddedTree all(files);
  EXPECT_EQ(*all.ReadFile("web.txt"), "not in web");
  EXPECT_TRUE(all.IsDir("web"));
  EXPECT_TRUE(all.IsDir("web/assets"));
  EXPECT_FALSE(all.IsDir("web/index.html"));
  // "we" is a string prefix of "web" but not a whole component, so IsDir must match whole path
  // components.
  EXPECT_FALSE(all.IsDir("we"));

  // Sub keeps only entries under "web/" and strips that prefix. web.txt is left out even though
  // its name begins with "web", which the size of 2 confirms.
  auto web = all.Sub("web");
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(web->size(), 2u);
  EXPECT_EQ(*web->ReadFile("index.html"), "<h1>x</h1>");
  EXPECT_EQ(*web->ReadFile("assets/app.js"), "js");
  EXPECT_TRUE(web->IsDir("assets"));
  EXPECT_FALSE(web->ReadFile("assets").ok());
  EXPECT_TRUE(base::Is(web->ReadFile("a").error(), base::ErrNotExist));
  // The parent entry is refused as outside the subtree rather than looked up in the full tree, so
  // a subtree cannot reach its siblings.
  EXPECT_TRUE(base::Is(web->ReadFile("../web.txt").error(), ErrOutsideTree));

  // An empty sub-tree is fine (the page may not be built); a bad name is not.
  auto none = all.Sub("nothing");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->size(), 0u);
  // Names that break the path rule are refused by Sub, the empty name included.
  EXPECT_FALSE(all.Sub("../x").ok());
  EXPECT_FALSE(all.Sub("").ok());
}

}  // namespace
}  // namespace platform
