// The dialogue file and what is rendered from it: named speakers,
// subtitles and plain text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "asr/test/test_audio.h"
#include "base/testing/files.h"
#include "base/unique_fd.h"
#include "base/files.h"
#include "journal/journal.h"
#include "journal/manifest.h"
#include "transcript/dialogue.h"
#include "transcript/stitch.h"

namespace transcript {
namespace {

using base::testing::ReadText;

// Rounds to the nearest nanosecond, so a time with nine decimals maps exactly.
std::chrono::nanoseconds at(double s) { return std::chrono::nanoseconds(std::llround(s * 1e9)); }

TEST(Dialogue, RoundTrip) {
  // Markup characters in the text and a start over an hour with a nanosecond fraction test
  // escaping and exact times at once.
  std::vector<replica> rows = {{at(0.5), at(7.9), "Собеседник 1", "бюджет <на> квартал & всё", 1},
                               {at(8), at(11), "Я", "да", std::nullopt},
                               {at(3725.123456789), at(3730), "Собеседники", "итоги", std::nullopt}};
  auto json = encodeDialogue(rows);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->substr(0, json->find(" квартал")),
            R"({"rows":[{"start":0.5,"end":7.9,"who":"Собеседник 1","speaker":1,"text":"бюджет \u003cна\u003e)");
  auto back = parseDialogue(*json);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // The parsed rows equal the originals, so 3725.123456789 s survives to the nanosecond.
  EXPECT_EQ(*back, rows);
}

TEST(Dialogue, DamagedFiles) {
  // Each must fail with ErrBadDialogue: empty, unterminated, not an object, rows not an array, a
  // row not an object, no text, start as a string, a negative start, a start of 1e300 s that does
  // not fit in nanoseconds, speaker 0, or a fractional speaker.
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"rows":{}})",
      R"({"rows":[1]})",
      R"({"rows":[{"start":1,"end":2,"who":"Я"}]})",
      R"({"rows":[{"start":"1","end":2,"who":"Я","text":"а"}]})",
      R"({"rows":[{"start":-1,"end":2,"who":"Я","text":"а"}]})",
      R"({"rows":[{"start":1e300,"end":2,"who":"Я","text":"а"}]})",
      R"({"rows":[{"start":1,"end":2,"who":"Я","text":"а","speaker":0}]})",
      R"({"rows":[{"start":1,"end":2,"who":"Я","text":"а","speaker":1.5}]})",
  };
  for (const char* c : cases) {
    auto r = parseDialogue(c);
    EXPECT_FALSE(r.ok()) << c;
    if (!r.ok()) {
      EXPECT_TRUE(base::Is(r.error(), ErrBadDialogue)) << c;
    }
  }
  EXPECT_TRUE(parseDialogue(R"({"rows":[]})").ok());

  base::testing::TempDir dir;
  // With no dialogue file the error is ErrNoDialogue; a directory at the file's path is
  // ErrBadDialogue instead, so a missing file and an unreadable one stay distinguishable.
  EXPECT_TRUE(base::Is(readDialogue(dir.path()).error(), ErrNoDialogue));
  std::filesystem::create_directories(dir / "out/dialogue.json");  // a folder in its place
  EXPECT_TRUE(base::Is(readDialogue(dir.path()).error(), ErrBadDialogue));
}

TEST(Subtitles, Cues) {
  struct Case {
    const char* name;
    replica row;
    std::vector<cue> want;
  } cases[] = {
      {"short row, one line", {at(1), at(3), "Я", "добрый день", std::nullopt}, {{at(1), at(3), "Я", {"добрый день"}}}},
      {"two lines, the label counted on the first",
       {at(0), at(6), "Собеседник 1", "раз два три четыре пять шесть семь восемь девять десять", 1},
       {{at(0), at(6), "Собеседник 1", {"раз два три четыре пять", "шесть семь восемь девять десять"}}}},
      {"more than two lines makes a new cue, time shared by length",
       {at(10), at(16), "Я",
        "аааааааааа бббббббббб вввввввввв гггггггггг дддддддддд ееееееееее жжжжжжжжжж зззззззззз", std::nullopt},
       {{at(10), at(10) + (at(6) * 66 / 87), "Я", {"аааааааааа бббббббббб вввввввввв", "гггггггггг дддддддддд ееееееееее"}},
        {at(10) + (at(6) * 66 / 87), at(16), "Я", {"жжжжжжжжжж зззззззззз"}}}},
      {"a slow row is cut so that no cue outlasts seven seconds",
       {at(0), at(20), "Я", "раз два три", std::nullopt},
       {{at(0), at(7), "Я", {"раз"}},
        {at(20) * 4 / 11, at(20) * 4 / 11 + at(7), "Я", {"два"}},
        {at(20) * 8 / 11, at(20), "Я", {"три"}}}},
      {"one word longer than a line, and longer than seven seconds",
       {at(0), at(9), "Я", std::string(50, 'x'), std::nullopt}, {{at(0), at(7), "Я", {std::string(50, 'x')}}}},
      {"no length", {at(5), at(5), "Я", "ага", std::nullopt}, {{at(5), at(5) + std::chrono::milliseconds(1), "Я", {"ага"}}}},
      {"white space only", {at(5), at(6), "Я", "  ", std::nullopt}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subtitleCues({c.row}), c.want);
  }
}

TEST(Subtitles, Formats) {
  // SubRip writes angle brackets and "-->" in text as single guillemets and "--›" while keeping
  // "&"; WebVTT escapes them as entities and puts the label in a voice tag.
  std::vector<cue> cues = {{at(0.5), at(4.25), "Анна <A&B>", {"первая строка", "вторая --> строка"}},
                           {at(3725.9), at(3727), "Я", {"да"}}};
  EXPECT_EQ(renderSRT(cues),
            "1\n00:00:00,500 --> 00:00:04,250\nАнна ‹A&B›: первая строка\nвторая --› строка\n\n"
            "2\n01:02:05,900 --> 01:02:07,000\nЯ: да\n\n");
  EXPECT_EQ(renderVTT(cues),
            "WEBVTT\n\n00:00:00.500 --> 00:00:04.250\n<v Анна &lt;A&amp;B&gt;>первая строка\nвторая --&gt; строка\n"
            "\n01:02:05.900 --> 01:02:07.000\n<v Я>да\n");
  // With no cues SubRip is empty and WebVTT is just its header.
  EXPECT_EQ(renderSRT({}), "");
  EXPECT_EQ(renderVTT({}), "WEBVTT\n");
  // Plain text stamps rows as minutes and seconds, so 75 s is [01:15], with a blank line between
  // rows.
  EXPECT_EQ(renderTXT({{at(0.5), at(4), "Анна", "привет", 1}, {at(75), at(80), "Я", "пока", std::nullopt}}),
            "[00:00] Анна: привет\n\n[01:15] Я: пока\n");
}

TEST(Renderings, GoldenMeetingWithAndWithoutNames) {
  // The golden meeting's rows, rendered without names, are its transcript;
  // with names only the labels of the named speakers change.
  std::string golden = std::string(RECH_SOURCE_DIR) + "/src/transcript/test/data/2026-03-14_10-30_a1b2";
  base::testing::TempDir tmp;
  // The golden meeting is copied so that writing renderings never touches the source tree.
  std::string dir = tmp / "2026-03-14_10-30_a1b2";
  std::filesystem::copy(golden, dir, std::filesystem::copy_options::recursive);
  // Reads out/them.json or out/me.json back into segments, setting a speaker only where the key is
  // present.
  auto sidecar = [&](const std::string& side) {
    std::vector<asr::Segment> out;
    auto doc = nlohmann::json::parse(ReadText(dir + "/out/" + side + ".json"));
    for (const auto& j : doc.at("segments")) {
      asr::Segment s{at(j.at("start")), at(j.at("end")), j.at("text"), std::nullopt};
      if (j.contains("speaker")) s.Speaker = j.at("speaker").get<int>();
      out.push_back(s);
    }
    return out;
  };
  std::vector<replica> rows = mergeSides(dir, sidecar("them"), sidecar("me"));
  ASSERT_TRUE(writeRenderings(dir, rows, {}).ok());
  std::string plain = ReadText(dir + "/transcript.md");
  // Merged and rendered without names, the rows must equal the stored transcript byte for byte.
  EXPECT_EQ(plain, ReadText(golden + "/transcript.md"));
  std::string srt = ReadText(dir + "/transcript.srt");
  EXPECT_EQ(srt.substr(0, srt.find("\n\n")),
            "1\n00:00:00,500 --> 00:00:06,384\nСобеседник 1: Добрый день, коллеги. Начнём\n"
            "планёрку Сегодня обсуждаем бюджет на");

  // Speaker 7 does not occur in the meeting, so its name has to change nothing.
  ASSERT_TRUE(writeRenderings(dir, rows, {{1, "Анна"}, {7, "никто"}}).ok());
  std::string named = ReadText(dir + "/transcript.md");
  std::string want = plain;
  // Replacing every "Собеседник 1:" with the name must give exactly the named transcript, so a
  // name changes labels and nothing else.
  for (size_t p; (p = want.find("Собеседник 1:")) != std::string::npos;) want.replace(p, std::string("Собеседник 1:").size(), "Анна:");
  EXPECT_EQ(named, want);
  // Speaker 2 has no name and keeps its numbered label.
  EXPECT_NE(named.find("**[00:08] Собеседник 2:**"), std::string::npos);
  std::string txt = ReadText(dir + "/transcript.txt");
  EXPECT_EQ(txt.substr(0, txt.find('\n')),
            "[00:00] Анна: Добрый день, коллеги. Начнём планёрку Сегодня обсуждаем бюджет на следующий квартал");
  EXPECT_NE(ReadText(dir + "/transcript.vtt").find("<v Анна>Добрый день"), std::string::npos);
}

// Whatever a person names a speaker, stored through the journal or typed
// into the manifest by hand, every rendering keeps exactly its own rows
// and cues: the name opens no row, cue, line or markup, and hides nothing.
TEST(Renderings, NamesCannotForgeRowsOrCues) {
  const std::vector<replica> rows = {{at(1), at(4), "Собеседник 1", "бюджет на квартал", 1},
                                     {at(5), at(7), "Я", "согласен", std::nullopt}};
  struct Case {
    std::string given;
    // Bidirectional controls, zero-width characters and the soft hyphen are dropped and runs of
    // line breaks become one space; markup characters are kept and left to the renderers to
    // escape.
    std::string stored;  // as it reads back
    // Written straight into manifest.json, bypassing the program's writer, so only the reading
    // side can clean the name.
    bool byHand = false;  // typed into manifest.json, not stored by the program
  } cases[] = {
      {"\u202EАнна\u2066 \u200FИ\u2069", "Анна И"},
      {"Бо\u00ADрис\u200B\u200D\uFEFF\u2060", "Борис"},
      {"X --> 00:00:09,000", "X --> 00:00:09,000"},
      {"Y:** text\n\n**[00:05] Z:** подделка", "Y:** text **[00:05] Z:** подделка"},
      {"<b>Босс</b> <i>x", "<b>Босс</b> <i>x"},
      {"_x_ `y` ~~z~~ [ссылка](http://e) \\*", "_x_ `y` ~~z~~ [ссылка](http://e) \\*"},
      {"Ева\n**[00:09] Ева:** подделка\u202E", "Ева **[00:09] Ева:** подделка", true},
      {"Ева\r\n\r\n3\r\n00:00:09,000 --> 00:00:10,000\r\nложь", "Ева 3 00:00:09,000 --> 00:00:10,000 ложь", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    base::testing::TempDir tmp;
    const std::string dir = tmp.path();
    if (c.byHand) {
      nlohmann::json m = {{"human_name", "x"}, {"speaker_names", {{"1", c.given}}}};
      base::testing::WriteText(dir + "/manifest.json", m.dump());
    } else {
      // The writer takes the meeting folder both as an open directory descriptor and as a path.
      base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // A false result means the write succeeded.
      ASSERT_FALSE(journal::WriteManifestSpeakerNamesAt(fd.get(), dir, {{1, c.given}}));
    }
    journal::SpeakerNames names = journal::ReadSpeakerNames(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[1], c.stored);
    ASSERT_TRUE(writeRenderings(dir, rows, names).ok());

    // transcript.md: one row line per row, each with just its own two
    // emphasis markers, and no markup opened by the name.
    std::istringstream md(ReadText(dir + "/transcript.md"));
    size_t rowLines = 0;
    for (std::string line; std::getline(md, line);) {
      // Counts occurrences not preceded by a backslash, so markup the renderer escaped does not
      // count.
      auto unescaped = [&](std::string_view what) {
        size_t n = 0;
        for (size_t p = line.find(what); p != std::string::npos; p = line.find(what, p + what.size()))
          if (p == 0 || line[p - 1] != '\\') ++n;
        return n;
      };
      // Only row lines may carry emphasis: exactly two markers around the label and one "["
      // opening the timestamp.
      if (!line.starts_with("**[")) {
        EXPECT_EQ(unescaped("**"), 0u) << line;
        continue;
      }
      ++rowLines;
      EXPECT_EQ(unescaped("**"), 2u) << line;
      EXPECT_EQ(unescaped("["), 1u) << line;
      for (const char* markup : {"_", "`", "~", "<"}) EXPECT_EQ(unescaped(markup), 0u) << markup << " in " << line;
    }
    EXPECT_EQ(rowLines, rows.size());

    // Subtitles: every "-->" is a timing line of a cue of ours, and SubRip
    // gets no tags.
    for (const char* file : {"/transcript.srt", "/transcript.vtt"}) {
      SCOPED_TRACE(file);
      std::string text = ReadText(dir + file);
      std::istringstream in(text);
      size_t arrows = 0;
      for (std::string line; std::getline(in, line);) {
        if (line.find("-->") == std::string::npos) continue;
        ++arrows;
        // Every line holding "-->" must be exactly as long as a timing line, so a name cannot add
        // one.
        EXPECT_EQ(line.size(), std::string("00:00:01,000 --> 00:00:04,000").size()) << line;
      }
      // The count must match the cues built from the same rows with the names applied.
      EXPECT_EQ(arrows, subtitleCues(withNames(rows, names)).size());
      if (std::string(file) == "/transcript.srt") {
        // SubRip output must contain no "<" at all, so a name cannot open a tag there.
        EXPECT_EQ(text.find('<'), std::string::npos) << text;
      }
      EXPECT_EQ(text.find("\u202E"), std::string::npos);
    }

    // Plain text: one paragraph per row.
    std::istringstream txt(ReadText(dir + "/transcript.txt"));
    size_t paragraphs = 0;
    // Every non-empty line counts as one paragraph.
    for (std::string line; std::getline(txt, line);) paragraphs += !line.empty();
    EXPECT_EQ(paragraphs, rows.size());
  }
}

// A link planted anywhere below the records root is never followed: not to
// read a meeting's dialogue or notes, not to write its outputs, not to
// rename or delete it. What lies outside stays as it was.
TEST(Renderings, LinksBelowTheRecordsRootAreNeverFollowed) {
  namespace fs = std::filesystem;
  const std::vector<replica> rows = {{at(1), at(4), "Собеседник 1", "бюджет", 1}};
  // Foreign rows placed outside the records root; they must never be read as the meeting's.
  const std::string outsideRows =
      *encodeDialogue({{at(1), at(2), "Собеседник 1", "чужой текст", 1}});
  struct Case {
    const char* what;
    // Plants a link given the records root, the meeting folder and the outside folder.
    std::function<void(const std::string& root, const std::string& dir, const std::string& outside)> plant;
    std::function<void(const journal::Journal& j, const std::string& dir)> act;
  } cases[] = {
      {"out is a link: the dialogue is not read through it, outputs are not written through it",
       [](auto&, auto& dir, auto& outside) { fs::create_directory_symlink(outside, dir + "/out"); },
       [&](const journal::Journal&, const std::string& dir) {
         // With out linked outside, reading fails with ErrBadDialogue instead of returning the
         // outside rows, and creating the out folder below the meeting is refused.
         auto read = readDialogue(dir);
         EXPECT_FALSE(read.ok());
         EXPECT_TRUE(base::Is(read.error(), ErrBadDialogue)) << read.error().message();
         auto out = base::MakeDirBelow(dir, "out", 0755);
         EXPECT_FALSE(out.ok());
       }},
      {"the dialogue file is a link",
       [](auto&, auto& dir, auto& outside) {
         fs::create_directories(dir + "/out");
         fs::create_symlink(outside + "/dialogue.json", dir + "/out/dialogue.json");
       },
       [&](const journal::Journal&, const std::string& dir) { EXPECT_FALSE(readDialogue(dir).ok()); }},
      {"notes.tsv is a link: no note of it in the transcript",
       [](auto&, auto& dir, auto& outside) { fs::create_symlink(outside + "/notes.tsv", dir + "/notes.tsv"); },
       [&](const journal::Journal&, const std::string& dir) {
         // The outside notes file holds "чужая заметка", which must not show in the transcript.
         ASSERT_TRUE(writeRenderings(dir, rows, {}).ok());
         EXPECT_EQ(ReadText(dir + "/transcript.md").find("чужая заметка"), std::string::npos);
       }},
      {"the meeting's folder is a link to another meeting",
       [](auto& root, auto&, auto&) { fs::create_directory_symlink("m", root + "/alias"); },
       [&](const journal::Journal& j, const std::string& dir) {
         EXPECT_FALSE(j.MeetingDir("alias").ok());
         // Removal fails with ErrBadPath, its message naming the symbolic link and saying nothing
         // was removed, and the linked meeting's dialogue is still there.
         base::Error removed = j.Remove("alias");
         EXPECT_TRUE(base::Is(removed, journal::ErrBadPath));
         EXPECT_NE(removed.message().find("символическая ссылка"), std::string::npos) << removed.message();
         EXPECT_NE(removed.message().find("ничего не удалено"), std::string::npos) << removed.message();
         EXPECT_TRUE(fs::exists(dir + "/out/dialogue.json"));
         // Setting names through the alias is refused and creates no manifest in the real meeting
         // folder.
         EXPECT_TRUE(base::Is(j.SetSpeakerNames("alias", {{1, "Анна"}}), journal::ErrBadPath));
         EXPECT_FALSE(fs::exists(dir + "/manifest.json"));
       }},
      {"the meeting's folder is a link out of the root",
       [](auto& root, auto&, auto& outside) { fs::create_directory_symlink(outside, root + "/away"); },
       [&](const journal::Journal& j, const std::string&) {
         EXPECT_TRUE(base::Is(j.Remove("away"), journal::ErrBadPath));
         EXPECT_TRUE(base::Is(j.SetName("away", "x"), journal::ErrBadPath));
         EXPECT_FALSE(j.OpenFile("away", "notes.tsv").ok());
       }},
      {"attachments is a link",
       [](auto&, auto& dir, auto& outside) { fs::create_directory_symlink(outside, dir + "/attachments"); },
       [&](const journal::Journal& j, const std::string&) {
         // Attachments through the link can be neither removed nor opened, and listing still
         // succeeds but shows the meeting with no attachments.
         EXPECT_TRUE(base::Is(j.RemoveAttachment("m", "notes.tsv"), journal::ErrBadPath));
         EXPECT_FALSE(j.OpenFile("m", "attachments/notes.tsv").ok());
         EXPECT_TRUE(j.List().ok());
         EXPECT_TRUE((*j.List())[0].attachments.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::testing::TempDir tmp;
    // The meeting lives at records/m and the outside folder is a sibling of records, outside the
    // root.
    const std::string root = tmp / "records", dir = root + "/m", outside = tmp / "outside";
    fs::create_directories(dir);
    fs::create_directories(outside);
    base::testing::WriteText(outside + "/dialogue.json", outsideRows);
    base::testing::WriteText(outside + "/notes.tsv", "1\tчужая заметка\n");
    base::testing::WriteText(outside + "/manifest.json", "{}");
    c.plant(root, dir, outside);
    // Gives the meeting a real out/dialogue.json unless a planted link already sits at out or at
    // the file, so nothing is written through a link here.
    if (!fs::exists(dir + "/out/dialogue.json") && !fs::is_symlink(dir + "/out")) {
      fs::create_directories(dir + "/out");
      if (!fs::is_symlink(dir + "/out/dialogue.json")) base::testing::WriteText(dir + "/out/dialogue.json", *encodeDialogue(rows));
    }
    journal::Journal j(root);
    c.act(j, dir);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    // Afterwards the outside folder must hold just its three files, with dialogue.json and
    // manifest.json unchanged.
    EXPECT_EQ(left, (std::vector<std::string>{"dialogue.json", "manifest.json", "notes.tsv"}));
    EXPECT_EQ(ReadText(outside + "/dialogue.json"), outsideRows);
    EXPECT_EQ(ReadText(outside + "/manifest.json"), "{}");
  }
}

}  // namespace
}  // namespace transcript
