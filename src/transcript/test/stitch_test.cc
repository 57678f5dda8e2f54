// Cleaning and merging both sides of a call.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "asr/test/test_audio.h"
#include "base/testing/files.h"
#include "transcript/stitch.h"

namespace transcript {
namespace {

using base::testing::ReadText;
using asr::Segment;

// Seconds become nanoseconds rounded to the nearest unit, so 0.549 gives exactly 549000000 ns even
// where the product in floating point lands just below it.
std::chrono::nanoseconds at(double s) { return std::chrono::nanoseconds(std::llround(s * 1e9)); }
// Arguments are start and end in seconds, then text, then an optional speaker id; a segment built
// without one has no speaker, which the crosstalk and labeler tests rely on.
Segment seg(double a, double b, std::string text, std::optional<int> speaker = std::nullopt) {
  return {at(a), at(b), std::move(text), speaker};
}

// Each case passes raw recognised text through prepare and expects the cleaned text back. An empty
// result means nothing is left worth keeping, while a match inside ordinary speech removes only
// the matched part and trims what remains, as "Это важно. Подписывайтесь на канал" becomes "Это
// важно.".
TEST(Prepare, Hallucinations) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Продолжение следует...", ""},  // only "..." remains, no letter
      {"ПРОДОЛЖЕНИЕ   СЛЕДУЕТ", ""},   // case folded for Cyrillic
      {"Спасибо!", ""},
      {"  спасибо …  ", ""},
      {"Спасибо, до завтра", "Спасибо, до завтра"},  // thanks inside a sentence stay
      {"Это важно. Подписывайтесь на канал", "Это важно."},
      {"Ставьте лайк и до встречи", "и до встречи"},
      {"Спасибо за просмотр — увидимся, ", "увидимся"},
      {"Редактор субтитров А.Семкин Корректор А.Егорова", ""},
      // \w covers ASCII only: the stem matches, a Cyrillic ending stops it.
      {"Субтитр сделал DimaTorzok", "DimaTorzok"},
      {"Субтитры сделал DimaTorzok", "Субтитры сделал DimaTorzok"},
      {"Подпишитесь!", "Подпишитесь!"},
      {"Подпис.", ""},
      {"[Музыка]", ""},
      {"[ music ] !", ""},
      {"тишина в зале", "тишина в зале"},
      {"Vexolantry", ""},
      {"  обычная речь\t", "обычная речь"},
      {"Обычная речь — без совпадений, ", "Обычная речь — без совпадений,"},  // no match: untouched
      {"2024", "2024"},
      {"...", ""},
      {"", ""},
      {"Ωμέγα", ""},  // letters of other scripts are not meaningful
  };
  // The input is streamed into the failure message so that a failing row of the table can be
  // identified.
  for (const auto& c : cases) EXPECT_EQ(prepare(c.in), c.want) << c.in;
}

// wordCover is expected to give the share of the text's words longer than three letters whose
// five-letter prefix also occurs in the joint text. For example, "встреча завтра утром" has three
// such words, and "встре" and "утром" occur in "утром встреча", giving 2/3.
TEST(WordCover, Ratios) {
  struct Case {
    const char* text;
    const char* joint;
    double want;
  } cases[] = {
      {"", "что угодно", 0},
      {"кот был там", "кот был там", 0},                 // no word longer than three letters
      {"Бюджетом проекта", "бюджет проекту", 1},        // endings differ, prefixes match
      {"встреча завтра утром", "утром встреча", 2.0 / 3},
      {"ЁЛОЧКА", "под ёлочкой", 1},                     // Ё folds to ё
      {"бюджет2025квартал", "квартальный бюджетный", 1},  // digits separate words
      {"Meeting notes", "the MEETING", 0.5},
      {"слово", "", 0},
  };
  // EXPECT_DOUBLE_EQ tolerates a few units in the last place, so 2.0 / 3 compares equal to the
  // computed ratio.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(wordCover(c.text, c.joint), c.want) << c.text;
  // The prefix counts letters, not bytes: five Cyrillic letters come back whole, and a word
  // shorter than five letters comes back unchanged.
  EXPECT_EQ(prefix5("переговоры"), "перег");
  EXPECT_EQ(prefix5("дом"), "дом");
}

// Segments of different speakers that overlap in time by at least half of the shorter one and
// share enough words count as one utterance heard twice. The one with fewer characters is dropped,
// and on equal length the later-sorted one is dropped. Segments without a speaker or of one
// speaker are never compared, and the result is sorted by start.
TEST(DropCrosstalk, Cases) {
  struct Case {
    const char* name;
    std::vector<Segment> in;
    std::vector<Segment> want;
  } cases[] = {
      {"fewer characters dropped",
       {seg(0, 3, "мы обсудили бюджет проекта", 0), seg(0, 3, "обсудили бюджет проекта", 1)},
       {seg(0, 3, "мы обсудили бюджет проекта", 0)}},
      {"the shorter earlier one dropped",
       {seg(0, 3, "бюджет проекта", 0), seg(0.1, 3, "обсудили бюджет проекта", 1)},
       {seg(0.1, 3, "обсудили бюджет проекта", 1)}},
      {"equal length: the later-sorted one dropped",
       {seg(0.2, 3, "бюджет проекту", 1), seg(0, 3, "бюджет проекта", 0)},
       {seg(0, 3, "бюджет проекта", 0)}},
      {"same speaker kept",
       {seg(0, 3, "бюджет проекта", 0), seg(0, 3, "бюджет проекта", 0)},
       {seg(0, 3, "бюджет проекта", 0), seg(0, 3, "бюджет проекта", 0)}},
      {"no speakers kept",
       {seg(0, 3, "бюджет проекта"), seg(0, 3, "бюджет")},
       {seg(0, 3, "бюджет проекта"), seg(0, 3, "бюджет")}},
      {"overlap under half of the shorter kept",
       {seg(0, 4, "бюджет проекта", 0), seg(3.1, 5, "бюджет", 1)},
       {seg(0, 4, "бюджет проекта", 0), seg(3.1, 5, "бюджет", 1)}},
      {"overlap of exactly half counts",
       {seg(0, 4, "бюджет проекта", 0), seg(3, 5, "бюджет", 1)},
       {seg(0, 4, "бюджет проекта", 0)}},
      {"different words kept",
       {seg(0, 3, "бюджет проекта сегодня", 0), seg(0, 3, "погода завтра хорошая", 1)},
       {seg(0, 3, "бюджет проекта сегодня", 0), seg(0, 3, "погода завтра хорошая", 1)}},
      {"cover of exactly 0.6 is not enough",
       {seg(0, 3, "альфа бета гамма дельта эпсилон", 0), seg(0, 3, "альфа бета гамма омега сигма", 1)},
       {seg(0, 3, "альфа бета гамма дельта эпсилон", 0), seg(0, 3, "альфа бета гамма омега сигма", 1)}},
      {"a dropped segment no longer drops others",
       {seg(0, 3, "бюджет", 0), seg(0, 3, "бюджет проекта", 1), seg(0, 3, "бюджет", 2)},
       {seg(0, 3, "бюджет проекта", 1)}},
      {"disjoint in time kept, sorted by start",
       {seg(10, 13, "бюджет проекта", 1), seg(0, 3, "бюджет проекта", 0)},
       {seg(0, 3, "бюджет проекта", 0), seg(10, 13, "бюджет проекта", 1)}},
  };
  for (const auto& c : cases) {
    // Each case's name is attached to any failure inside the loop, since the segment vectors alone
    // do not identify the case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dropCrosstalk(c.in), c.want);
  }
}

// Remote speakers are numbered by ascending id rather than by first appearance: speaker 2 speaks
// first yet is "Собеседник 2". With one distinct speaker, or none, every segment gets the
// collective label, and so does a segment without a speaker.
TEST(ThemLabeler, Labels) {
  themLabeler two({seg(0, 1, "", 2), seg(1, 2, "", 0), seg(2, 3, "", 2)});
  EXPECT_EQ(two(seg(0, 1, "", 0)), "Собеседник 1");
  EXPECT_EQ(two(seg(0, 1, "", 2)), "Собеседник 2");
  EXPECT_EQ(two(seg(0, 1, "")), "Собеседники");  // a segment without speaker
  themLabeler one({seg(0, 1, "", 3), seg(1, 2, "", 3)});
  EXPECT_EQ(one(seg(0, 1, "", 3)), "Собеседники");
  themLabeler none({seg(0, 1, "")});
  EXPECT_EQ(none(seg(0, 1, "")), "Собеседники");
}

// A constant signal has exactly its amplitude as level.
asr::WavData level(double dB, double seconds = 2, int rate = 16000) {
  // The track holds seconds × rate samples, e.g. 32000 samples of 0.1 for level(-20); a constant
  // value makes the expected RMS exact.
  return {asr::PCM(size_t(seconds * rate), float(std::pow(10.0, dB / 20))), rate};
}

// A constant 0.1 reads -20 dB. The value -99 means a window too short, silent or outside the
// track, while 0 means there is no usable track at all, either no samples or a zero rate.
TEST(RmsDB, Ranges) {
  asr::PCM tenth(16000, 0.1f);
  EXPECT_NEAR(rmsDB(tenth, 16000, at(0), at(1)), -20, 1e-5);
  EXPECT_NEAR(rmsDB(tenth, 16000, at(-1), at(5)), -20, 1e-5);  // clamped to the track
  // 0.049 s × 16000 = 784 samples, under the 800-sample (50 ms) minimum, so the level is not
  // measured.
  EXPECT_EQ(rmsDB(tenth, 16000, at(0.5), at(0.549)), -99);     // under 800 samples
  // 0.05 s × 16000 is exactly 800 samples, which is enough.
  EXPECT_NEAR(rmsDB(tenth, 16000, at(0.5), at(0.55)), -20, 1e-5);
  EXPECT_EQ(rmsDB(tenth, 16000, at(2), at(3)), -99);  // beyond the end
  EXPECT_EQ(rmsDB(asr::PCM(16000, 0.0f), 16000, at(0), at(1)), -99);
  EXPECT_EQ(rmsDB({}, 16000, at(0), at(1)), 0);
  EXPECT_EQ(rmsDB(tenth, 0, at(0), at(1)), 0);
  EXPECT_EQ(rmsDB(asr::PCM(10, 0.1f), 8, at(1), at(1)), -99);  // no samples at all at 8 Hz
}

// A levelTrack opened from the file and one built from samples already in memory must both
// reproduce rmsDB exactly. A ramp makes any off-by-one in the window boundaries change the result.
TEST(RmsDB, FromTheFileAsFromMemory) {
  // A ramp, so that a window shifted by one sample reads another level.
  asr::PCM ramp(48000);
  // The values run from -0.5 up to 0.499 and repeat every 1000 samples, so no two neighbouring
  // windows have the same RMS.
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = float(i % 1000) / 1000 - 0.5f;
  base::testing::TempDir dir;
  asr::testing::WriteWav(dir / "t.wav", ramp);
  // The expected levels are computed from the samples read back rather than from ramp, so any
  // change the stored format makes to the values is on both sides of the comparison.
  auto stored = asr::ReadPCM(dir / "t.wav");
  ASSERT_TRUE(stored.ok());
  levelTrack file = openTrack(dir / "t.wav");
  levelTrack memory(*stored);
  // 48000 samples at 16 kHz last 3 s, so these windows cover the whole track, the 50 ms limit on
  // each side, fractional bounds, a window crossing the end, one clamped on both sides, one wholly
  // past the end and a reversed one.
  std::pair<double, double> ranges[] = {{0, 1},     {0.5, 0.549}, {0.5, 0.55}, {1.23456, 2.34567},
                                        {2.9, 4}, {-1, 5},      {3, 4},      {2, 1}};
  for (auto [a, b] : ranges) {
    double want = rmsDB(stored->samples, 16000, at(a), at(b));
    // Exact equality, not EXPECT_NEAR: the file path must take the very same samples as the
    // in-memory path.
    EXPECT_EQ(file.level(at(a), at(b)), want) << a << ".." << b;
    EXPECT_EQ(memory.level(at(a), at(b)), want) << a << ".." << b;
  }
  // A missing file yields a track whose level reads 0, the same as a default-constructed one.
  EXPECT_EQ(openTrack(dir / "absent.wav").level(at(0), at(1)), 0);
  EXPECT_EQ(levelTrack().level(at(0), at(1)), 0);
}

TEST(IsEcho, Cases) {
  // The local line spans 0..1 s; remote speech covers part of it.
  struct Case {
    const char* name;
    Segment local;
    std::vector<Segment> them;
    asr::WavData me, remote;
    bool want;
  } cases[] = {
      {"same words, loud microphone", seg(0, 1, "обсудили бюджет"), {seg(0, 1, "мы обсудили бюджет")},
       level(-5), level(-40), true},
      {"same words, half overlap only", seg(0, 1, "обсудили бюджет"), {seg(0.5, 2, "обсудили бюджет")},
       level(-40), level(-5), false},
      {"overlap summed over segments", seg(0, 1, "обсудили бюджет"),
       {seg(0, 0.3, "обсудили"), seg(0.7, 1, "бюджет")}, level(-5), level(-5), true},
      {"half the words is not enough", seg(0, 1, "обсудили бюджет проекта сегодня"),
       {seg(0, 1, "обсудили бюджет")}, level(-5), level(-5), false},
      {"other words, 25 dB quieter", seg(0, 1, "совсем другое"), {seg(0.4, 1, "обсудили бюджет")}, level(-40),
       level(-15), true},
      {"other words, 15 dB quieter", seg(0, 1, "совсем другое"), {seg(0.4, 1, "обсудили бюджет")}, level(-30),
       level(-15), false},
      {"just over 18 dB quieter", seg(0, 1, "совсем другое"), {seg(0.4, 1, "обсудили бюджет")}, level(-33.1),
       level(-15), true},
      {"just under 18 dB quieter", seg(0, 1, "совсем другое"), {seg(0.4, 1, "обсудили бюджет")}, level(-32.9),
       level(-15), false},
      {"no overlap at all", seg(0, 1, "совсем другое"), {seg(2, 3, "совсем другое")}, level(-60), level(-5), false},
      {"unreadable tracks disable the level test", seg(0, 1, "совсем другое"), {seg(0, 1, "обсудили бюджет")},
       {{}, 1}, level(-5), false},
      // Under 50 ms both sides read -99 dB: only the words can tell.
      {"short, other words", seg(0, 0.04, "совсем другое"), {seg(0, 1, "обсудили")}, level(-60), level(-5), false},
      {"short, same words", seg(0, 0.04, "обсудили"), {seg(0, 1, "обсудили")}, level(-60), level(-5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is passed separately from the segment, so the test supplies the segment's own text.
    EXPECT_EQ(isEcho(c.local, c.local.Text, c.them, c.me, c.remote), c.want);
  }
}

// Each row holds start, end, label and text. A merged row keeps the first start and the last end
// and joins the texts with a space: 2 s to 2.5 s is a 0.5 s gap and joins, 4 s to 4.7 s keeps rows
// apart, and 7 s to 7.69 s joins.
TEST(MergeReplicas, JoinsRunsOfOneSpeakerWithoutAPause) {
  using namespace std::chrono_literals;
  // Pieces of one utterance (0.5 s apart) join; a pause of 0.7 s or more,
  // or another speaker, keeps rows apart.
  std::vector<replica> rows = {{1s, 2s, "Я", "раз"},       {2500ms, 4s, "Я", "два"},
                               {4700ms, 5s, "Я", "три"},   {5s, 6s, "Собеседники", "четыре"},
                               {6100ms, 7s, "Я", "пять"},  {7690ms, 8s, "Я", "шесть"}};
  EXPECT_EQ(mergeReplicas(rows), (std::vector<replica>{{1s, 4s, "Я", "раз два"},
                                                        {4700ms, 5s, "Я", "три"},
                                                        {5s, 6s, "Собеседники", "четыре"},
                                                        {6100ms, 8s, "Я", "пять шесть"}}));
  EXPECT_TRUE(mergeReplicas({}).empty());
}

// Reads the segments array of a JSON result: start and end in seconds, text, and speaker only when
// present. at throws on a missing key, which fails the test.
std::vector<Segment> readSidecar(const std::string& path) {
  std::vector<Segment> out;
  auto doc = nlohmann::json::parse(ReadText(path));
  for (const auto& j : doc.at("segments")) {
    Segment s = seg(j.at("start"), j.at("end"), j.at("text"));
    if (j.contains("speaker")) s.Speaker = j.at("speaker").get<int>();
    out.push_back(s);
  }
  return out;
}

TEST(Stitch, GoldenMeeting) {
  // Two remote speakers with a crosstalk duplicate, hallucinations on both
  // sides, an echo of the remote side in the microphone, notes with broken
  // lines, and a meeting that runs past an hour.
  std::string dir = std::string(RECH_SOURCE_DIR) + "/src/transcript/test/data/2026-03-14_10-30_a1b2";
  auto them = readSidecar(dir + "/out/them.json");
  auto me = readSidecar(dir + "/out/me.json");
  ASSERT_EQ(them.size(), 7u);
  ASSERT_EQ(me.size(), 6u);
  // Pins the parse of one segment, so that a reading error shows apart from a stitching error.
  EXPECT_EQ(them[1], seg(4.5, 7.9, "Сегодня обсуждаем бюджет на следующий квартал", 0));
  // The output is compared byte for byte with the transcript.md kept next to the data.
  EXPECT_EQ(stitch(dir, them, me), ReadText(dir + "/transcript.md"));
  // A trailing slash on the folder must not change the output, the title included.
  EXPECT_EQ(stitch(dir + "/", them, me), ReadText(dir + "/transcript.md"));
}

// The microphone track is 35 dB under the remote one. The local line at 0.5..1.5 s lies inside the
// remote segment and is dropped despite other words, while "после" at 2.2 s overlaps nothing and
// stays.
TEST(Stitch, LevelsFromTheTracks) {
  // The microphone barely hears anything while the remote side talks: the
  // local line is the remote voice leaking in, whatever its words.
  base::testing::TempDir dir;
  asr::testing::WriteWav(dir / "me.wav", level(-45, 3).samples);
  asr::testing::WriteWav(dir / "them.wav", level(-10, 3).samples);
  std::vector<Segment> them = {seg(0, 2, "обсудили бюджет")};
  std::vector<Segment> me = {seg(0.5, 1.5, "другие слова"), seg(2.2, 3, "после")};
  // The expected title is the folder's last path component.
  std::string title = dir.path().substr(dir.path().rfind('/') + 1);
  EXPECT_EQ(stitch(dir.path(), them, me), "# Транскрипт: " + title +
                                              "\n\n**[00:00] Собеседники:** обсудили бюджет\n\n"
                                              "**[00:02] Я:** после\n");
  // With no segments on either side only the heading line remains.
  EXPECT_EQ(stitch(dir.path(), {}, {}), "# Транскрипт: " + title + "\n");
}

}  // namespace
}  // namespace transcript
