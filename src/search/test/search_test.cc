// Search across meeting folders: what matches, and an index that follows
// the folders whatever happens to them or to the index file.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/testing/files.h"
#include "journal/manifest.h"
#include "search/index.h"
#include "search/words.h"
#include "transcript/dialogue.h"

namespace search {
namespace {

using base::testing::WriteText;
namespace fs = std::filesystem;

}  // namespace

void PrintTo(const Hit& h, std::ostream* os) {
  *os << h.start << " " << h.who << ": " << h.text << " [";
  for (const auto& m : h.marks) *os << " " << m.from << "-" << m.to;
  *os << " ]";
}

namespace {
using transcript::replica;

std::chrono::nanoseconds at(double s) { return std::chrono::nanoseconds(std::llround(s * 1e9)); }

class Folders : public ::testing::Test {
 protected:
  std::string root() const { return tmp_.path() + "/records"; }
  std::string db() const { return tmp_.path() + "/data/search.sqlite"; }
  std::string dir(const std::string& name) const { return root() + "/" + name; }

  void SetUp() override { fs::create_directories(tmp_.path() + "/data"); }

  void meeting(const std::string& name, const std::vector<replica>& rows, const std::string& human = "",
               const journal::SpeakerNames& names = {}) {
    fs::create_directories(dir(name) + "/out");
    // A fresh file each time, as processing writes it.
    fs::remove(dir(name) + "/out/dialogue.json");
    WriteText(dir(name) + "/out/dialogue.json", *transcript::encodeDialogue(rows));
    if (!human.empty()) {
      ASSERT_FALSE(journal::WriteManifestName(dir(name), human));
    }
    if (!names.empty()) {
      int fd = ::open(dir(name).c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_FALSE(journal::WriteManifestSpeakerNamesAt(fd, dir(name), names));
      ::close(fd);
    }
  }

  // Meeting names of the answer, in order.
  static std::vector<std::string> names(const base::Result<std::vector<Found>>& r) {
    std::vector<std::string> out;
    if (!r.ok()) return {"error: " + r.error().message()};
    for (const auto& f : *r) out.push_back(f.name);
    return out;
  }

  base::testing::TempDir tmp_;
};

const std::vector<replica> kPlanning = {
    {at(1), at(5), "Собеседник 1", "Обсуждаем бюджет на квартал", 1},
    {at(6), at(9), "Я", "Ёлка в офисе будет", std::nullopt},
    {at(10), at(14), "Собеседник 2", "Бюджет на ёлку утвердили", 2},
};
const std::vector<replica> kRetro = {
    {at(2), at(4), "Собеседники", "ретроспектива спринта", std::nullopt},
    {at(5), at(8), "Я", "бюджет не обсуждали", std::nullopt},
};

TEST_F(Folders, WhatMatches) {
  meeting("2026-03-14_10-30_a1b2", kPlanning, "Планёрка", {{2, "Борис"}});
  meeting("2026-03-15_09-00_c3d4", kRetro);
  Index index(root(), db());
  struct Case {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"бюджет", {"2026-03-15_09-00_c3d4", "2026-03-14_10-30_a1b2"}},  // newest first
      {"БЮДЖЕТ", {"2026-03-15_09-00_c3d4", "2026-03-14_10-30_a1b2"}},
      {"елка", {"2026-03-14_10-30_a1b2"}},  // ё and е alike, both ways
      {"ёлку", {"2026-03-14_10-30_a1b2"}},
      {"бюдж", {"2026-03-15_09-00_c3d4", "2026-03-14_10-30_a1b2"}},  // a word's beginning
      {"джет", {}},  // not its middle
      {"бюджет ретроспектива", {"2026-03-15_09-00_c3d4"}},  // every word, in any rows
      {"бюджет ёлка", {"2026-03-14_10-30_a1b2"}},
      {"планерка елка", {"2026-03-14_10-30_a1b2"}},  // the human name counts
      {"борис", {"2026-03-14_10-30_a1b2"}},          // and a speaker's name
      {"c3d4", {"2026-03-15_09-00_c3d4"}},           // and the folder's name
      {"\"бюджет\"* (", {"2026-03-15_09-00_c3d4", "2026-03-14_10-30_a1b2"}},  // no query syntax
      {"собеседник", {}},  // labels are no words of the meeting
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(index.Search(c.query)), c.want);
    EXPECT_EQ(names(Scan(root(), c.query)), c.want);
  }

  auto r = index.Search("бюджет ёлка");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].humanName, "Планёрка");
  EXPECT_EQ((*r)[0].date, "2026-03-14T10:30");
  // Rows in time order; the named speaker shown by name; marks in code
  // points of the original text.
  std::vector<Hit> want = {
      {1, "Собеседник 1", "Обсуждаем бюджет на квартал", {{10, 16}}},
      {6, "Я", "Ёлка в офисе будет", {{0, 4}}},
      {10, "Борис", "Бюджет на ёлку утвердили", {{0, 6}, {10, 14}}},  // "ёлку" has the stem of "ёлка"
  };
  EXPECT_EQ((*r)[0].hits, want);
  EXPECT_EQ(*r, *Scan(root(), "бюджет ёлка"));
}

TEST_F(Folders, RussianWordFormsAndNotes) {
  meeting("2026-03-14_10-30_a1b2", {
                                        {at(1), at(5), "Я", "Созвонимся в пятницу утром", std::nullopt},
                                        {at(6), at(9), "Собеседники", "Бюджет согласован", std::nullopt},
                                        {at(10), at(14), "Собеседники", "Решения по бюджетам отдела", std::nullopt},
                                        {at(15), at(19), "Я", "Pricing и covid-19", std::nullopt},
                                    });
  WriteText(dir("2026-03-14_10-30_a1b2") + "/notes.tsv", "12.5\tпозвонить поставщикам\n3\tбез слов\n");
  meeting("2026-03-15_09-00_c3d4", {{at(1), at(3), "Я", "Пятничный релиз отложили", std::nullopt}});
  Index index(root(), db());
  const std::string a = "2026-03-14_10-30_a1b2", c = "2026-03-15_09-00_c3d4";
  struct Case {
    const char* query;
    std::vector<std::string> want;
    std::vector<double> hits;  // starts of the first meeting's hits
  } cases[] = {
      {"пятница", {a}, {1}},                   // another case of the same word
      {"ПЯТНИЦЕ", {a}, {1}},
      {"пятн", {c, a}, {1}},                   // a beginning still finds every word it begins
      {"бюджета", {a}, {6, 10}},               // "бюджет" and "бюджетам"
      {"бюджетами", {a}, {6, 10}},
      {"согласовать", {a}, {6}},               // a verb and its participle share the stem
      {"поставщик", {a}, {12.5}},              // a note is found as itself
      {"поставщиками пятницу", {a}, {1, 12.5}},
      {"звонить", {}, {}},                     // stems are no middles of words
      {"pricing covid", {a}, {15}},            // Latin words by their beginnings only
      {"prices", {}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto found = index.Search(k.query);
    auto scanned = Scan(root(), k.query);
    ASSERT_TRUE(found.ok() && scanned.ok());
    EXPECT_EQ(*found, *scanned);  // the index answers as reading every folder does
    EXPECT_EQ(names(found), k.want);
    std::vector<double> starts;
    if (!found->empty())
      for (const auto& h : found->back().hits) starts.push_back(h.start);
    EXPECT_EQ(starts, k.hits);
  }
  auto r = index.Search("поставщики");
  ASSERT_TRUE(r.ok() && r->size() == 1 && (*r)[0].hits.size() == 1);
  EXPECT_EQ((*r)[0].hits[0], (Hit{12.5, "Заметка", "позвонить поставщикам", {{10, 21}}, true}));
}

TEST_F(Folders, AtMostFiveRowsThoseWithMoreWordsFirst) {
  std::vector<replica> rows;
  for (int i = 0; i < 8; ++i) rows.push_back({at(i * 10), at(i * 10 + 5), "Я", "про бюджет", std::nullopt});
  rows.push_back({at(100), at(105), "Собеседники", "бюджет и план", std::nullopt});
  meeting("2026-01-01_10-00_aaaa", rows);
  auto r = Index(root(), db()).Search("бюджет план");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  const auto& hits = (*r)[0].hits;
  ASSERT_EQ(hits.size(), hitsPerMeeting);
  EXPECT_EQ(hits[0].start, 0);
  EXPECT_EQ(hits[3].start, 30);
  EXPECT_EQ(hits[4].start, 100);  // both words: kept, and shown in its place
}

TEST_F(Folders, FollowsTheFolders) {
  meeting("2026-03-14_10-30_a1b2", kPlanning);
  meeting("2026-03-15_09-00_c3d4", kRetro);
  Index index(root(), db());
  ASSERT_EQ(names(index.Search("ретроспектива")), std::vector<std::string>{"2026-03-15_09-00_c3d4"});

  // Renamed on disk.
  fs::rename(dir("2026-03-15_09-00_c3d4"), dir("2026-03-16_09-00_c3d4"));
  EXPECT_EQ(names(index.Search("ретроспектива")), std::vector<std::string>{"2026-03-16_09-00_c3d4"});
  // Processed again with other words.
  meeting("2026-03-16_09-00_c3d4", {{at(1), at(2), "Я", "демо продукта", std::nullopt}});
  EXPECT_EQ(names(index.Search("ретроспектива")), std::vector<std::string>{});
  EXPECT_EQ(names(index.Search("демо")), std::vector<std::string>{"2026-03-16_09-00_c3d4"});
  // Named by hand in the manifest.
  ASSERT_FALSE(journal::WriteManifestName(dir("2026-03-16_09-00_c3d4"), "Показ заказчику"));
  EXPECT_EQ(names(index.Search("заказчику")), std::vector<std::string>{"2026-03-16_09-00_c3d4"});
  // Deleted.
  fs::remove_all(dir("2026-03-16_09-00_c3d4"));
  EXPECT_EQ(names(index.Search("демо")), std::vector<std::string>{});
  // A damaged dialogue is skipped; the meeting is still found by its name.
  WriteText(dir("2026-03-14_10-30_a1b2") + "/out/dialogue.json", "{\"rows\":[{");
  EXPECT_EQ(names(index.Search("бюджет")), std::vector<std::string>{});
  EXPECT_EQ(names(index.Search("a1b2")), std::vector<std::string>{"2026-03-14_10-30_a1b2"});
  // A meeting processed before the dialogue was kept: its transcript.
  fs::remove(dir("2026-03-14_10-30_a1b2") + "/out/dialogue.json");
  WriteText(dir("2026-03-14_10-30_a1b2") + "/transcript.md",
            "# Транскрипт: x\n\n**[01:05] Собеседники:** старый бюджет\n\n**[02:00] Я:** да\n");
  auto r = index.Search("бюджет");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].hits, (std::vector<Hit>{{65, "Собеседники", "старый бюджет", {{7, 13}}}}));
  // A missing root is an empty archive.
  fs::remove_all(root());
  EXPECT_EQ(names(index.Search("бюджет")), std::vector<std::string>{});
}

TEST_F(Folders, RebuildsAMissingOrDamagedIndex) {
  meeting("2026-03-14_10-30_a1b2", kPlanning);
  const std::vector<std::string> want = {"2026-03-14_10-30_a1b2"};
  {
    Index index(root(), db());
    ASSERT_EQ(names(index.Search("квартал")), want);
    // Deleted while the program runs.
    fs::remove(db());
    EXPECT_EQ(names(index.Search("квартал")), want);
    EXPECT_TRUE(fs::exists(db()));
    // Overwritten with garbage while the program runs.
    WriteText(db(), std::string(8192, 'x'));
    EXPECT_EQ(names(index.Search("квартал")), want);
  }
  // Damaged between runs: a page of the file scribbled over.
  {
    std::fstream f(db(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f << std::string(3000, '\x7f');
  }
  EXPECT_EQ(names(Index(root(), db()).Search("квартал")), want);
  // An index of another version.
  WriteText(db(), "");
  EXPECT_EQ(names(Index(root(), db()).Search("квартал")), want);
}

TEST_F(Folders, AnyQueryTextIsAnswered) {
  meeting("2026-03-14_10-30_a1b2", kPlanning);
  meeting("2026-03-15_09-00_c3d4",
          {{at(1), at(3), "Я", "бюджет：квартал и a;b", std::nullopt},
           {at(4), at(6), "Я", "日本語のテキスト", std::nullopt}});
  Index index(root(), db());
  const std::vector<std::string> both = {"2026-03-15_09-00_c3d4", "2026-03-14_10-30_a1b2"};
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      // Punctuation of other scripts separates words, as in the index.
      {"бюджет\uFF1Aквартал", both},        // fullwidth colon
      {"a\u037Eb", {"2026-03-15_09-00_c3d4"}},  // Greek question mark
      {"бюджет\u3002квартал", both},        // ideographic full stop
      {"бюджет\u00ADквартал", both},        // soft hyphen
      {"бюджет\u200Dквартал", both},        // zero-width joiner
      {"бюджет\u0301квартал", {}},          // a combining accent belongs to its word
      {"бюджет\U0001F600квартал", both},    // an emoji
      {"бюджет\u2E3Aквартал", both},        // two-em dash
      {"квартал\u00A0бюджет", both},        // no-break space
      {"ёлка\u2019s", {}},                  // the apostrophe splits: no word "s"
      {"日本語", {"2026-03-15_09-00_c3d4"}},
      {"\u0001\u007F\u00AD", {}},          // nothing but controls: no words
      {"\xFF\xFE бюджет", both},           // not UTF-8 at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = index.Search(c.query);
    if (!r.ok()) {
      // Only the query's own shape may be refused, never the index.
      EXPECT_TRUE(base::Is(r.error(), ErrEmptyQuery)) << r.error().message();
      EXPECT_TRUE(c.want.empty());
      continue;
    }
    EXPECT_EQ(names(r), c.want);
    EXPECT_EQ(names(Scan(root(), c.query)), c.want);
  }
}

// Every file of the index is the owner's alone from its first moment: a
// mode set after creation would leave a moment in which others could open
// it, so no change of mode may be seen at all.
TEST_F(Folders, IndexFilesArePrivateFromBirth) {
  meeting("2026-03-14_10-30_a1b2", kPlanning);
  const mode_t saved = ::umask(0);
  struct Case {
    const char* what;
    std::function<void()> before;
  } cases[] = {
      {"a new index",
       [&] {
         for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db() + suffix);
       }},
      {"an index rebuilt after damage", [&] { WriteText(db(), std::string(8192, 'x')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, (tmp_.path() + "/data").c_str(), IN_ATTRIB), 0);
    {
      Index index(root(), db());
      EXPECT_EQ(names(index.Search("квартал")), std::vector<std::string>{"2026-03-14_10-30_a1b2"});
      for (const auto& e : fs::directory_iterator(tmp_.path() + "/data")) {
        SCOPED_TRACE(e.path().string());
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
    // Every event is queued by the time the calls returned.
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    for (ssize_t at = 0; n > 0 && at < n;) {
      auto* e = reinterpret_cast<inotify_event*>(buf + at);
      // Changing the owner (SQLite does so for its journal when run as
      // root) is no change of mode; the index file itself sees neither.
      if (e->len > 0) {
        EXPECT_NE(std::string(e->name), "search.sqlite") << "its mode or owner was changed";
      }
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
    ::close(in);
  }
  ::umask(saved);
}

TEST(QueryWords, Limits) {
  struct Case {
    std::string query;
    std::vector<std::string> want;  // empty: refused
    const base::Error* err;
  } cases[] = {
      {"", {}, &ErrEmptyQuery},
      {" ,.!? — ", {}, &ErrEmptyQuery},
      {std::string(1000, 'a'), {}, &ErrLongQuery},
      {"a b c d e f g h i j k l m n o p q", {}, &ErrLongQuery},
      {"Ёлка, БЮДЖЕТ ёлка", {"елка", "бюджет"}, nullptr},
      {"COVID-19", {"covid", "19"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    auto r = queryWords(c.query);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(base::Is(r.error(), *c.err));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace search
