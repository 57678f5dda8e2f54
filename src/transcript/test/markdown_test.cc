// The Markdown transcript: notes file parsing, time stamps and the document.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "asr/test/test_audio.h"
#include "base/testing/files.h"
#include "transcript/markdown.h"

namespace transcript {
namespace {

using namespace std::chrono_literals;

// Converts seconds to nanoseconds, rounding to the nearest one, so that at(3725.9) is exactly
// 3725900000000 ns and renders as 62:05 in the rows below.
std::chrono::nanoseconds at(double s) { return std::chrono::nanoseconds(std::llround(s * 1e9)); }

TEST(FormatTS, Forms) {
  struct Case {
    double secs;
    const char* want;
  } cases[] = {
      {0, "00:00"},       {59.99, "00:59"},     {60, "01:00"},         {75.4, "01:15"},
      {3725.9, "62:05"},  {-0.5, "00:00"},      {-125, "00:00"},       {6000, "100:00"},
      {1e300, "150000000000000000:00"},  // absurd note times are clamped, not undefined
  };
  for (const auto& c : cases) EXPECT_EQ(formatTS(c.secs), c.want) << c.secs;
}

// A note line is seconds, a tab, then text. Only a plain decimal number counts: a leading plus is
// accepted, but spaces around it, a decimal comma, hex, inf, nan or an overflowing exponent drop
// the line. Notes are sorted stably by seconds, so equal times keep file order.
TEST(ParseNotes, LineRules) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<note> want;
  } cases[] = {
      {"empty", "", {}},
      {"sorted by seconds", "75.4\tпозже\n10\tраньше\n", {{10, "раньше"}, {75.4, "позже"}}},
      {"equal seconds keep file order", "5\tа\n5\tб\n", {{5, "а"}, {5, "б"}}},
      {"carriage returns and no final newline", "1\tа\r\r\n2\tб", {{1, "а"}, {2, "б"}}},
      {"only the first tab separates", "3\tа\tб", {{3, "а\tб"}}},
      {"text trimmed, blank text skipped", "4\t  слово  \n5\t \t\n6\t", {{4, "слово"}}},
      {"decimal comma", "12,5\tа", {}},
      {"no tab", "12 заметка", {}},
      {"number taken exactly", " 7\tа\n7 \tб\n+7\tв", {{7, "в"}}},
      {"exponent and negative", "1e2\tа\n-3\tб\n.5\tв", {{-3, "б"}, {0.5, "в"}, {100, "а"}}},
      {"not finite or not decimal", "inf\tа\nnan\tб\n0x10\tв\n1e999\tг\n1.2.3\tд\n\tе", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseNotes(c.content), c.want);
  }
}

// loadNotes is given the meeting folder and reads notes.tsv inside it; an absent folder gives no
// notes rather than an error.
TEST(LoadNotes, OnlyARegularFile) {
  base::testing::TempDir dir;
  EXPECT_TRUE(loadNotes(dir.path()).empty());
  EXPECT_TRUE(loadNotes(dir / "absent").empty());
  base::testing::WriteText(dir / "notes.tsv", "1\tзаметка\n");
  EXPECT_EQ(loadNotes(dir.path()), (std::vector<note>{{1, "заметка"}}));
  // A folder or a pipe in its place gives no notes, and reading never blocks.
  std::filesystem::remove(dir / "notes.tsv");
  std::filesystem::create_directory(dir / "notes.tsv");
  EXPECT_TRUE(loadNotes(dir.path()).empty());
  std::filesystem::remove(dir / "notes.tsv");
  // Opening a FIFO for reading would wait for a writer, so this case hangs unless loadNotes
  // rejects anything that is not a regular file before reading it.
  ASSERT_EQ(::mkfifo((dir / "notes.tsv").c_str(), 0600), 0);
  EXPECT_TRUE(loadNotes(dir.path()).empty());
}

// With nothing to render, only the heading line is written, ending in a single newline.
TEST(RenderMD, NothingToSay) { EXPECT_EQ(renderMD("встреча", {}, {}), "# Транскрипт: встреча\n"); }

// Without notes there are no section headings; rows are separated by a blank line, and text such
// as *нет* is passed through unescaped.
TEST(RenderMD, WithoutNotesNoHeadings) {
  std::vector<replica> rows = {{at(1), at(2), "Я", "привет"}, {at(3725.9), at(3730), "Собеседники", "*нет*"}};
  EXPECT_EQ(renderMD("m", rows, {}),
            "# Транскрипт: m\n\n"
            "**[00:01] Я:** привет\n\n"
            "**[62:05] Собеседники:** *нет*\n");
}

TEST(RenderMD, NotesListedAndPlaced) {
  // Notes go before the first replica that starts strictly after them, so
  // that rows and notes read in time order; one taken at a replica's exact
  // start follows it; late ones follow the last replica.
  std::vector<replica> rows = {
      {at(0), at(20), "Я", "первая"}, {at(21), at(45), "Собеседники", "вторая"}, {at(46), at(50), "Я", "третья"}};
  // Trace: 10 s falls before the row starting at 21, so it is placed there. 21 equals that row's
  // start, so it follows the row. 45.5 precedes the row at 46. 99 is after every start and goes
  // last.
  std::vector<note> notes = {{10, "в первой"}, {21, "на начале"}, {45.5, "в паузе"}, {99, "после всего"}};
  EXPECT_EQ(renderMD("m", rows, notes),
            "# Транскрипт: m\n\n"
            "## Заметки по ходу записи\n\n"
            "Вписаны человеком во время встречи, это не результат распознавания.\n\n"
            "- **[00:10]** в первой\n"
            "- **[00:21]** на начале\n"
            "- **[00:45]** в паузе\n"
            "- **[01:39]** после всего\n\n"
            "## Транскрипт\n\n"
            "**[00:00] Я:** первая\n\n"
            "> 📝 **[00:10] Заметка:** в первой\n\n"
            "**[00:21] Собеседники:** вторая\n\n"
            "> 📝 **[00:21] Заметка:** на начале\n\n"
            "> 📝 **[00:45] Заметка:** в паузе\n\n"
            "**[00:46] Я:** третья\n\n"
            "> 📝 **[01:39] Заметка:** после всего\n");
}

// Even with no rows, the notes list and the transcript section both appear, and 10.9 s is shown as
// 00:10.
TEST(RenderMD, NotesWithoutReplicas) {
  EXPECT_EQ(renderMD("m", {}, {{10.9, "одна"}}),
            "# Транскрипт: m\n\n"
            "## Заметки по ходу записи\n\n"
            "Вписаны человеком во время встречи, это не результат распознавания.\n\n"
            "- **[00:10]** одна\n\n"
            "## Транскрипт\n\n"
            "> 📝 **[00:10] Заметка:** одна\n");
}

TEST(RenderMD, SubSecondStartComparesExactly) {
  // 10.5 s is before a start of 10.6 s: the note comes first; at 10.7 s it
  // follows the row.
  std::vector<replica> rows = {{10600ms, at(12), "Я", "а"}};
  // Both the note and the row print as 00:10, so the order shows that placement compares the exact
  // sub-second times, not the formatted stamps.
  std::string md = renderMD("m", rows, {{10.5, "н"}});
  EXPECT_LT(md.find("> 📝 **[00:10] Заметка:** н"), md.find("**[00:10] Я:** а"));
  md = renderMD("m", rows, {{10.7, "н"}});
  EXPECT_GT(md.find("> 📝 **[00:10] Заметка:** н"), md.find("**[00:10] Я:** а"));
}

}  // namespace
}  // namespace transcript
