// The user's fixes to rows: which row a fix belongs to, what may be asked,
// and the file that keeps them.
#include "transcript/corrections.h"

#include <gtest/gtest.h>

#include <cmath>

#include "transcript/stitch.h"

namespace transcript {
namespace {

// Rounds to the nearest nanosecond rather than truncating, so 4.5 s becomes exactly 4500000000 ns
// and compares equal with a start written as 4.5 in a stored fix.
std::chrono::nanoseconds at(double s) { return std::chrono::nanoseconds(std::llround(s * 1e9)); }

// Row indexes 0 and 3 belong to remote speaker 1, index 1 to speaker 2, and index 2 is the local
// side with no speaker number; every test below refers to rows by these indexes.
const std::vector<replica> kRows = {
    {at(0.5), at(4), "Собеседник 1", "добрый день начнём", 1},
    {at(4.5), at(9), "Собеседник 2", "бюджет готов", 2},
    {at(9.5), at(12), "Я", "отлично", std::nullopt},
    {at(12.5), at(20), "Собеседник 1", "тогда по плану", 1},
};

TEST(Corrections, FixesFollowTheirRowsOnly) {
  // Row 1 gets padded new text, row 3 only a new speaker, row 2 new text plus speaker 0, which the
  // refusal for row 0 in the next test shows to mean the local side.
  auto fixes = mergeCorrections(kRows, {},
                                {{1, std::string(" бюджет\tутверждён\nвчера "), std::nullopt},
                                 {3, std::nullopt, 2},
                                 {2, std::string("отлично!"), 0}});
  ASSERT_TRUE(fixes.ok()) << fixes.error().message();
  ASSERT_EQ(fixes->size(), 3u);
  // A fix keeps the row's index, its start in seconds and the text as heard, so it can be matched
  // to the same row later; tab and newline become single spaces and the ends are trimmed.
  EXPECT_EQ((*fixes)[0], (correction{1, 4.5, "бюджет готов", "бюджет утверждён вчера", std::nullopt}));
  EXPECT_EQ((*fixes)[2], (correction{3, 12.5, "тогда по плану", std::nullopt, 2}));

  // Kept and read back whole.
  auto json = encodeCorrections(*fixes);
  ASSERT_TRUE(json.ok());
  auto back = parseCorrections(*json);
  ASSERT_TRUE(back.ok()) << *json;
  EXPECT_EQ(*back, *fixes);

  // Each shown row carries what was heard only where the fix changed it, and the label follows the
  // new speaker number.
  auto shown = applyCorrections(kRows, *back);
  EXPECT_EQ(shown[1].row.text, "бюджет утверждён вчера");
  EXPECT_EQ(shown[1].heardText, "бюджет готов");
  EXPECT_EQ(shown[1].row.who, "Собеседник 2");
  EXPECT_EQ(shown[3].row.who, "Собеседник 2");
  EXPECT_EQ(shown[3].row.speaker, 2);
  EXPECT_EQ(shown[3].heardWho, "Собеседник 1");
  EXPECT_EQ(shown[2].row, (replica{at(9.5), at(12), "Я", "отлично!", std::nullopt}));
  EXPECT_EQ(shown[0].row, kRows[0]);
  EXPECT_FALSE(shown[0].heardText || shown[0].heardWho);

  // Processed again: rows that moved or were heard differently take no
  // old fix; the row that stayed the same keeps its own.
  std::vector<replica> rerun = kRows;
  // Row 1 moves by 0.1 s and row 3 is heard with one more word, so neither matches its stored
  // start and heard text any more.
  rerun[1].start = at(4.4);
  rerun[3].text = "тогда по плану всё";
  auto again = corrected(rerun, *back);
  EXPECT_EQ(again[1], rerun[1]);
  EXPECT_EQ(again[3], rerun[3]);
  EXPECT_EQ(again[2].text, "отлично!");

  // Setting a row back to what was heard removes its fix; stale fixes go.
  auto undone = mergeCorrections(kRows, *back, {{1, std::string("бюджет готов"), std::nullopt}, {3, std::nullopt, 1}});
  ASSERT_TRUE(undone.ok());
  // Row 1 set back to its heard text and row 3 back to speaker 1 both lose their fixes, leaving
  // only the one for row 2.
  EXPECT_EQ(undone->size(), 1u);
  // Against the rerun rows the fixes for rows 1 and 3 no longer match and are dropped; the new fix
  // for row 0 and the kept one for row 2 remain, in ascending index.
  auto pruned = mergeCorrections(rerun, *back, {{0, std::string("добрый день, начнём"), std::nullopt}});
  ASSERT_TRUE(pruned.ok());
  ASSERT_EQ(pruned->size(), 2u);
  EXPECT_EQ((*pruned)[0].index, 0u);
  EXPECT_EQ((*pruned)[1].index, 2u);
}

TEST(Corrections, Refusals) {
  // One character past the limit, which the message below gives as 4000.
  const std::string tooLong(maxRowTextChars + 1, 'a');
  struct Case {
    rowChange change;
    std::string message;
  } cases[] = {
      {{4, std::string("x"), std::nullopt}, "нет строки 4: в разговоре строк 4"},
      {{-1, std::string("x"), std::nullopt}, "нет строки -1: в разговоре строк 4"},
      {{1, std::string(" \n\t "), std::nullopt}, "пустой текст строки 1"},
      {{1, tooLong, std::nullopt}, "слишком длинный текст строки 1: больше 4000 знаков"},
      {{2, std::nullopt, 1}, "строка 2 — реплика «Я»: её нельзя отдать собеседнику другой стороны"},
      {{0, std::nullopt, 0}, "строка 0 — реплика собеседника: её нельзя отдать «Я», другой стороне"},
      {{0, std::nullopt, 9}, "нет такого собеседника: 9"},
      {{0, std::nullopt, -2}, "нет такого собеседника: -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A refused change among good ones leaves nothing to keep.
    auto r = mergeCorrections(kRows, {}, {{0, std::string("ок"), std::nullopt}, c.change});
    // Each bad change fails the whole merge with ErrBadCorrection and the exact message, including
    // the offending index and the row count.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrBadCorrection));
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A damaged file fails with ErrBadCorrections: empty, an array, rows not an array, no index, a
// negative index, start as a string, text as a number, or speaker 0.
TEST(Corrections, DamagedFiles) {
  const char* cases[] = {
      "", "[]", R"({"rows":{}})", R"({"rows":[{"start":1,"was":"a"}]})",
      R"({"rows":[{"index":-1,"start":1,"was":"a"}]})", R"({"rows":[{"index":0,"start":"1","was":"a"}]})",
      R"({"rows":[{"index":0,"start":1,"was":"a","text":5}]})", R"({"rows":[{"index":0,"start":1,"was":"a","speaker":0}]})",
  };
  for (const char* c : cases) {
    auto r = parseCorrections(c);
    EXPECT_FALSE(r.ok()) << c;
    if (!r.ok()) {
      EXPECT_TRUE(base::Is(r.error(), ErrBadCorrections)) << c;
    }
  }
}

}  // namespace
}  // namespace transcript
