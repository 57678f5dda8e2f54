/*
 * Checks that a Router holding both method-qualified and bare patterns picks the most specific
 * match for each request, and that SplitPath splits a path into segments and percent-decodes each
 * one. The first test adds every pattern under its array index as key, then matches each case's
 * method and decoded segments, telling Find separately whether the path ended in a slash, and
 * compares the chosen pattern and the captured "name". The second test shows decoding happens only
 * after splitting, and that malformed escapes and paths without a leading slash are rejected.
 */
#include "handler/router.h"

#include <gtest/gtest.h>

namespace handler {
namespace {

// A pattern's index here is the key it is added under, so a match's key leads back to its text;
// per the cases, a pattern ending in "/" catches whole subtrees, as "/api/meetings/" takes GET
// /api/meetings/x.
const char* kPatterns[] = {
    "/",
    "POST /api/shutdown",
    "GET /api/permissions",
    "/api/meetings",
    "POST /api/meetings/{name}/process",
    "POST /api/meetings/{name}/process/cancel",
    "DELETE /api/meetings/{name}",
    "DELETE /api/meetings/{name}/files/attachments/{file}",
    "PATCH /api/meetings/{name}",
    "/api/meetings/",
    "/api/record/levels",
};

TEST(Router, MostSpecificPatternWins) {
  Router r;
  for (int i = 0; i < int(std::size(kPatterns)); ++i) ASSERT_TRUE(r.Add(kPatterns[i], i));
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // the pattern, or "" for none
    const char* param = "";
  } cases[] = {
      {"GET", "/", "/"},
      {"GET", "/assets/app.js", "/"},
      {"POST", "/api/shutdown", "POST /api/shutdown"},
      {"GET", "/api/shutdown", "/"},  // wrong method falls through
      {"HEAD", "/api/permissions", "GET /api/permissions"},
      {"POST", "/api/permissions", "/"},
      {"PUT", "/api/meetings", "/api/meetings"},
      {"GET", "/api/meetings/", "/api/meetings/"},
      {"POST", "/api/meetings/x/process", "POST /api/meetings/{name}/process", "x"},
      {"PUT", "/api/meetings/x/process", "/api/meetings/"},
      {"POST", "/api/meetings/x/process/cancel", "POST /api/meetings/{name}/process/cancel", "x"},
      {"DELETE", "/api/meetings/a%2Fb", "DELETE /api/meetings/{name}", "a/b"},
      {"GET", "/api/meetings/x", "/api/meetings/"},
      {"PATCH", "/api/meetings/x", "PATCH /api/meetings/{name}", "x"},
      {"PATCH", "/api/meetings/x/", "/api/meetings/"},
      {"DELETE", "/api/meetings/x/files/attachments/Shot%20one.png",
       "DELETE /api/meetings/{name}/files/attachments/{file}", "x"},
      {"GET", "/api/meetings/x/files/attachments/a.png", "/api/meetings/"},
      {"DELETE", "/api/meetings//process", "/api/meetings/"},  // empty wildcard
      {"POST", "/api/record/levels", "/api/record/levels"},
      {"GET", "/api/record/levels/", "/"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    std::string_view path = tc.path;
    auto segs = SplitPath(path);
    ASSERT_TRUE(segs.ok());
    // The trailing slash goes in as its own flag: PATCH /api/meetings/x/ falls to "/api/meetings/"
    // instead of "PATCH /api/meetings/{name}".
    auto m = r.Find(tc.method, *segs, path.back() == '/');
    // A negative key would mean no pattern matched; every case expects one, since "/" catches what
    // nothing else does.
    ASSERT_GE(m.key, 0);
    EXPECT_STREQ(kPatterns[m.key], tc.want);
    // Only the "name" capture is compared; the attachment case's file capture is not checked.
    if (*tc.param) {
      EXPECT_EQ(m.params["name"], tc.param);
    }
  }
}

TEST(Router, SegmentsArePercentDecodedOneByOne) {
  // "%D0%BF%2F..%2e" decodes to "п/..." inside one segment, so the encoded slash and dots never
  // act as separators or a parent step.
  auto segs = SplitPath("/api/meetings/%D0%BF%2F..%2e/files/a%20b");
  ASSERT_TRUE(segs.ok());
  EXPECT_EQ(*segs, (std::vector<std::string>{"api", "meetings", "п/...", "files", "a b"}));
  // "/a%" ends mid-escape, "/a%2" has one hex digit, "%zz" is not hex, and "relative" lacks the
  // leading slash.
  for (const char* bad : {"/a%", "/a%2", "/a%zz", "relative"}) EXPECT_FALSE(SplitPath(bad).ok()) << bad;
}

}  // namespace
}  // namespace handler
