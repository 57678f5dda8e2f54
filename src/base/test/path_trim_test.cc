/*
 * Table tests for the path and text helpers: CleanPath's normalisation of the text alone,
 * PathElements splitting, JoinPath joining and cleaning, and TrimSpace trimming Unicode white
 * space. Each case pairs an input with its expected output, and a failure is reported with its
 * input.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace base {
namespace {

// The cases show that '..' above the root is dropped ('/../a' gives '/a'), a leading '..' on a
// relative path is kept, '~' is not expanded and an empty path becomes '.'.
TEST(CleanPath, Forms) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},           {"a/b", "a/b"},
      {"a//b/", "a/b"},    {"/a/./b/.", "/a/b"}, {"a/../b", "b"},     {"a/..", "."},
      {"../a", "../a"},    {"../../a/..", "../.."}, {"/../a", "/a"},  {"/a/b/../../..", "/"},
      {"~/x", "~/x"},      {"/home/u/Записи звонков/", "/home/u/Записи звонков"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(PathElements, DropsEmptyAndDot) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(PathElements("/a//./b/"), (V{"a", "b"}));
  EXPECT_EQ(PathElements("../x/.."), (V{"..", "x", ".."}));
  EXPECT_EQ(PathElements(""), V{});
  EXPECT_EQ(PathElements("/"), V{});
}

TEST(JoinPath, SkipsEmptyAndCleans) {
  EXPECT_EQ(JoinPath({"/home/u", "Записи звонков"}), "/home/u/Записи звонков");
  EXPECT_EQ(JoinPath({"/opt/app/bin", "..", "share/rechevik/sounds", "x.wav"}),
            "/opt/app/share/rechevik/sounds/x.wav");
  // Empty parts are skipped, and all-empty parts give an empty string instead of '.'.
  EXPECT_EQ(JoinPath({"", "a/", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // The joined path is cleaned, so '..' in a later part removes the last element of an earlier
  // one.
  EXPECT_EQ(JoinPath({"/home/u/", "../v"}), "/home/v");
}

TEST(TrimSpace, UnicodeSpacesAtBothEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t a b \r\n", "a b"},
      {"\u00a0\u3000ключ = значение\u2009", "ключ = значение"},
      {"\u0085x\u0085", "x"},
      {"  ", ""},
      {"\xff ", "\xff"},  // an invalid byte is kept, not a space
      {"я", "я"},
  };
  // Quote makes invisible spaces and invalid bytes readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << Quote(c.in);
}

}  // namespace
}  // namespace base
