/*
 * Tests path checks for meeting folder names and for files inside a meeting, plus the cleaning and
 * length limit of human names. Each rejected path must carry the exact Russian message, which
 * quotes the input with escapes, and must match ErrBadPath. The human-name cases check that
 * sanitizeHumanName and NormalizeHumanName agree, and that the 200-code-point limit fails in
 * Normalize but truncates in Clamp.
 */
#include "journal/names.h"

#include <gtest/gtest.h>

namespace journal {
namespace {

struct PathCase {
  const char* input;
  // Any non-empty message makes the case an expected rejection.
  const char* message;  // "" when accepted
};

// Runs one checker over a table. An ASSERT failure returns from this helper, so the remaining
// cases of that table are skipped.
void ExpectChecks(base::Error (*check)(std::string_view), const std::vector<PathCase>& cases) {
  for (const PathCase& c : cases) {
    base::Error err = check(c.input);
    if (*c.message == '\0') {
      EXPECT_FALSE(err) << c.input << ": " << err.message();
      continue;
    }
    ASSERT_TRUE(err) << c.input;
    EXPECT_EQ(err.message(), c.message) << c.input;
    EXPECT_TRUE(base::Is(err, ErrBadPath)) << c.input;
  }
}

// One trailing slash and a leading "./" are accepted, but "." and ".." are not. Absolute paths are
// reported before anything else, and quotes and newlines in the input are escaped inside the
// message.
TEST(NamesTest, MeetingNameShapes) {
  ExpectChecks(ValidateName, {
      {"2024-05-17_14-30_ab0c", ""},
      {"x/", ""},
      {"./x", ""},
      {"имя встречи", ""},
      {"/x", "недопустимый путь: абсолютный путь \"/x\""},
      {"/", "недопустимый путь: абсолютный путь \"/\""},
      {"", "недопустимый путь: недопустимое имя \"\""},
      {".", "недопустимый путь: недопустимое имя \".\""},
      {"..", "недопустимый путь: недопустимое имя \"..\""},
      {"a/..", "недопустимый путь: недопустимое имя \"a/..\""},
      {"../x", "недопустимый путь: недопустимое имя \"../x\""},
      {"a/../..", "недопустимый путь: недопустимое имя \"a/../..\""},
      {"a/b", "недопустимый путь: не один сегмент \"a/b\""},
      {"a//b/", "недопустимый путь: не один сегмент \"a//b/\""},
      {"a/../b", "недопустимый путь: компонент .. в \"a/../b\""},
      {"x/\"q\"/..\n", "недопустимый путь: не один сегмент \"x/\\\"q\\\"/..\\n\""},
  });
}

// Stricter than ValidateName: "./a" and "a/" are rejected. Allowed are top-level names, one file
// under attachments/, and out/live/view.json; "..png" is an ordinary name.
TEST(NamesTest, MeetingFileShapes) {
  ExpectChecks(validateMeetingFile, {
      {"transcript.md", ""},
      {"attachments", ""},
      {"attachments/a.png", ""},
      {"attachments/..png", ""},
      {"out/them.diar.json", "недопустимый путь: не attachments/ \"out/them.diar.json\""},
      {"attachments/a/b.png", "недопустимый путь: не один сегмент \"attachments/a/b.png\""},
      {"out/live/view.json", ""},
      {"out/live/me/00000.json", "недопустимый путь: не один сегмент \"out/live/me/00000.json\""},
      {"out/live/log.txt", "недопустимый путь: не один сегмент \"out/live/log.txt\""},
      {"a/b/c/d", "недопустимый путь: не один сегмент \"a/b/c/d\""},
      {"../x", "недопустимый путь: недопустимое имя \"../x\""},
      {"a//b", "недопустимый путь: недопустимое имя \"a//b\""},
      {"./a", "недопустимый путь: недопустимое имя \"./a\""},
      {"a/", "недопустимый путь: недопустимое имя \"a/\""},
      {"attachments/..", "недопустимый путь: недопустимое имя \"attachments/..\""},
      {"", "недопустимый путь: недопустимое имя \"\""},
      {"/etc/passwd", "недопустимый путь: абсолютный путь \"/etc/passwd\""},
      {"/a//b", "недопустимый путь: абсолютный путь \"/a//b\""},
  });
}

// Runs of white space and control characters (C0, DEL, C1, no-break and ideographic spaces) become
// one space, and the ends are trimmed. A zero-width space is kept, and each invalid byte becomes
// U+FFFD (EF BF BD).
TEST(NamesTest, CleaningHumanNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a\tb\n\nc  ", "a b c"},
      {"   ", ""},
      {"", ""},
      {"a\x01" "b\x7f" "c", "a b c"},
      {"a\xc2\x85" "b\xc2\x9f" "c", "a b c"},             // C1 controls
      {"a\xc2\xa0\xe3\x80\x80" "b", "a b"},             // no-break and ideographic spaces
      {"a\xe2\x80\x8b" "b", "a\xe2\x80\x8b" "b"},        // zero-width space is not white space
      {"a\xff" "b\xc3", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},  // invalid UTF-8 → U+FFFD
      {"Планёрка  «Q1»", "Планёрка «Q1»"},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(sanitizeHumanName(raw), want) << raw;
    auto n = NormalizeHumanName(raw);
    ASSERT_TRUE(n) << raw;
    EXPECT_EQ(*n, want);
  }
}

// Concatenates s n times; used to build inputs near the length limit.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 200 "я" (400 bytes) pass after trimming, and a 201st fails, so the limit counts code points, not
// bytes. "a   " × 100 cleans to 100 letters and 99 spaces (199), under the limit.
TEST(NamesTest, HumanNameLimitCountsCodePoints) {
  const std::string ya200 = Repeat("я", 200);
  auto ok = NormalizeHumanName(" " + ya200 + "\t");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, ya200);

  auto tooLong = NormalizeHumanName(ya200 + "я");
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(base::Is(tooLong.error(), ErrNameTooLong));
  EXPECT_EQ(tooLong.error().message(), "слишком длинное имя встречи");
  // Counted after cleaning: collapsed spaces do not count.
  EXPECT_TRUE(NormalizeHumanName(Repeat("a   ", 100)));
  // Invalid bytes count as one U+FFFD each.
  EXPECT_FALSE(NormalizeHumanName(Repeat("\xff", 201)));

  // ClampHumanName cuts to 200 code points instead of failing.
  EXPECT_EQ(ClampHumanName(Repeat("ж", 250)), Repeat("ж", 200));
  EXPECT_EQ(ClampHumanName(ya200), ya200);
  // A space at the cut stays.
  EXPECT_EQ(ClampHumanName(Repeat("x", 199) + " yyy"), Repeat("x", 199) + " ");
  EXPECT_EQ(ClampHumanName("  a\n\nb "), "a b");
}

}  // namespace
}  // namespace journal
