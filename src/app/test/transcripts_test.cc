// Transcripts as data over real HTTP on real folders: what processing
// writes, naming speakers, search, and bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/process.h"
#include "app/transcripts.h"
#include "asr/engine.h"
#include "asr/test/test_audio.h"
#include "base/testing/files.h"
#include "diarize/diarize.h"
#include "handler/handler.h"
#include "handler/test/fakes.h"
#include "journal/manifest.h"
#include "platform/file_tree.h"
#include "transcript/dialogue.h"

namespace app {
namespace {

using base::testing::ReadText;
namespace fs = std::filesystem;
using asr::testing::Say;
using asr::testing::Synth;
using transcript::replica;

// Rounds to the nearest nanosecond rather than truncating, so a fraction such as 0.5 s gives
// exactly 500000000 ns even when s * 1e9 is not exact in floating point.
std::chrono::nanoseconds at(double s) { return std::chrono::nanoseconds(std::llround(s * 1e9)); }

// Every file below dir, by relative path, with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keys are paths relative to dir, so a folder snapshotted before and after a request compares
  // file by file. Only regular files are read, so directories that appear or vanish do not show.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = ReadText(e.path().string());
  return out;
}

// Lists first the files of b that are new or whose bytes differ, then the files of a that b lacks.
// Both walks go over sorted maps, which is why the tests expect alphabetical lists; an empty
// result means the two snapshots are identical.
std::vector<std::string> changed(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [k, v] : b)
    if (!a.contains(k) || a.at(k) != v) out.push_back(k);
  for (const auto& [k, v] : a)
    if (!b.contains(k)) out.push_back(k);
  return out;
}

// The cues of an SRT and a VTT file as an independent reader sees them:
// Debian's python3-srt and python3-webvtt, start and end in milliseconds.
nlohmann::json readSubtitles(const std::string& srtPath, const std::string& vttPath) {
  // The script gets both paths as arguments. SRT times are rounded to whole milliseconds, and VTT
  // times are seconds times 1000. The 2>&1 sends Python's errors, such as a missing module or a
  // parse failure, into the output, so the failed expectations below print them.
  std::string cmd =
      "/usr/bin/python3 -c '"
      "import json, sys, srt, webvtt\n"
      "ms = lambda t: round(t.total_seconds() * 1000)\n"
      "s = [[ms(c.start), ms(c.end), c.content] for c in srt.parse(open(sys.argv[1], encoding=\"utf-8\").read())]\n"
      "v = [[c.start_in_seconds * 1000, c.end_in_seconds * 1000, c.raw_text] for c in webvtt.read(sys.argv[2])]\n"
      "print(json.dumps({\"srt\": s, \"vtt\": v}))' '" +
      srtPath + "' '" + vttPath + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  // Parsing with exceptions turned off yields a discarded value instead of throwing on non-JSON
  // output, so the test fails with the raw output shown.
  auto j = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

// A meeting folder as a finished recording leaves it, with a dialogue of
// two remote speakers already rendered.
void writeMeeting(const std::string& dir, const std::vector<replica>& rows) {
  // The ASSERTs here return only from this helper on failure; the calling test goes on with a
  // partial folder.
  fs::create_directories(dir + "/out");
  journal::Manifest m;
  m.sessionId = fs::path(dir).filename().string();
  // A fixed start and a 75-second length keep the manifest bytes the same from run to run, which
  // the byte-for-byte manifest comparison in the naming test relies on.
  m.startedAt = base::SysTime(std::chrono::seconds(1773473400));
  m.endedAt = m.startedAt + std::chrono::seconds(75);
  m.durationSeconds = 75;
  // The writers return a value that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(journal::WriteManifestJSON(dir + "/manifest.json", m));
  ASSERT_FALSE(journal::WriteManifestName(dir, "Планёрка"));
  // One note at second 6; it shows up in transcript.md as [00:06], between the rows at 4.5 s and
  // 9.5 s.
  base::testing::WriteText(dir + "/notes.tsv", "6\tважное\n");
  base::testing::WriteText(dir + "/out/them.json", R"({"segments":[]})");
  base::testing::WriteText(dir + "/out/dialogue.json", *transcript::encodeDialogue(rows));
  // Renderings are written up front, so transcript.md, .txt, .srt and .vtt exist before any
  // request, and a snapshot diff shows exactly which of them a request rewrites.
  ASSERT_FALSE(transcript::writeRenderings(dir, rows, {}));
}

// Each row gives start, end, who, text and speaker number. Row 2, "Я", has no number; it is the
// local side. Speakers 1 and 2 are the only remote numbers, which the bad-input cases use for the
// unknown speakers 7 and 9 and for the row count 4.
const std::vector<replica> kTwoSpeakers = {
    {at(0.5), at(4), "Собеседник 1", "добрый день, начнём", 1},
    {at(4.5), at(9), "Собеседник 2", "бюджет готов", 2},
    {at(9.5), at(12), "Я", "отлично", std::nullopt},
    {at(12.5), at(20), "Собеседник 1", "тогда по плану", 1},
};

// Each test gets its own temporary tree: records/ holds the meeting folders and data/ holds the
// search index file.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(tmp_ / "data");
  }
  std::string root() const { return tmp_ / "records"; }
  std::string index() const { return tmp_ / "data/search.sqlite"; }

  // Each call builds a fresh Journal and handler over the same records root and index path, so
  // resetting the server and calling this again acts as a restart that keeps only what is on disk.
  std::unique_ptr<handler::testing::LiveServer> serve(std::shared_ptr<handler::Processor> processor = nullptr) {
    auto journal = std::make_shared<journal::Journal>(root());
    return std::make_unique<handler::testing::LiveServer>(
        handler::New(std::make_shared<platform::EmbeddedTree>(), journal, nullptr, std::move(processor),
                     std::make_shared<meetingTranscripts>(journal, index())));
  }

  // Names of the meetings a search answers.
  static std::vector<std::string> found(httplib::Client& c, const std::string& q) {
    // The query is percent-encoded so Cyrillic and spaces survive. A missing response or a body
    // without "meetings" yields an empty list, after the failed expectations are recorded.
    auto res = c.Get("/api/search?q=" + httplib::detail::encode_query_param(q));
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    std::vector<std::string> out;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (j.is_object() && j.contains("meetings"))
      for (const auto& m : j["meetings"]) out.push_back(m.value("name", ""));
    return out;
  }

  base::testing::TempDir tmp_;
};

TEST_F(Api, ProcessingWritesTheDialogueItsRenderingsAndIsFound) {
  // Points the recognizer at the ONNX Runtime library built with the project.
  asr::SetORTLibOverride(std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so");
  const std::string name = "2026-03-14_10-30_beef";
  const std::string dir = root() + "/" + name;
  fs::create_directories(dir);
  // The remote speech starts at 0.4 s and the local speech at 3.0 s, which gives the [00:00] and
  // [00:03] stamps expected below.
  asr::testing::WriteWav(dir + "/them.wav", Synth(Say("привет это тест", 0.4), 2.0));
  asr::testing::WriteWav(dir + "/me.wav", Synth(Say("бюджет идея", 3.0), 4.0));
  fs::create_directories(tmp_ / "no-models");
  // Diarization is pointed at an empty folder. With it, the remote side comes out under the single
  // label "Собеседники", as the expected transcript shows.
  diarize::SetDir(tmp_ / "no-models");

  auto processor = std::make_shared<meetingProcessor>(
      meetingProcessor::Deps{.root = root(), .modelDir = asr::testing::ModelsDir()});
  auto s = serve(processor);
  auto c = s->Client();
  // The process request answers only once recognition and rendering are done, since the files are
  // read right after it; 120 s allows for a slow machine.
  c.set_read_timeout(120, 0);
  auto res = c.Post("/api/meetings/" + name + "/process", "", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  // The default transcript is what it always was; the dialogue holds its rows.
  EXPECT_EQ(ReadText(dir + "/transcript.md"), "# Транскрипт: " + name +
                                                  "\n\n**[00:00] Собеседники:** привет это тест\n\n"
                                                  "**[00:03] Я:** бюджет идея\n");
  auto rows = transcript::readDialogue(dir);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].who, "Собеседники");
  EXPECT_EQ((*rows)[1].text, "бюджет идея");
  EXPECT_EQ(ReadText(dir + "/transcript.txt"), "[00:00] Собеседники: привет это тест\n\n[00:03] Я: бюджет идея\n");

  // Another reader sees the same cues at the same times in both formats.
  auto cues = transcript::subtitleCues(*rows);
  auto read = readSubtitles(dir + "/transcript.srt", dir + "/transcript.vtt");
  ASSERT_EQ(read["srt"].size(), cues.size()) << read.dump();
  ASSERT_EQ(read["vtt"].size(), cues.size()) << read.dump();
  for (size_t i = 0; i < cues.size(); ++i) {
    // Cue times go from nanoseconds to milliseconds by integer division, and each is checked
    // against both readers' start and end.
    int64_t start = cues[i].start.count() / 1000000, end = cues[i].end.count() / 1000000;
    EXPECT_EQ(read["srt"][i][0], start);
    EXPECT_EQ(read["srt"][i][1], end);
    EXPECT_EQ(read["vtt"][i][0], start);
    EXPECT_EQ(read["vtt"][i][1], end);
  }
  EXPECT_EQ(read["srt"][0][2], "Собеседники: привет это тест");
  // The SRT cue carries the speaker as a "who: " prefix, while the VTT cue carries it as a <v who>
  // voice tag.
  EXPECT_EQ(read["vtt"][1][2], "<v Я>бюджет идея");

  // The exports come through the file route.
  auto srt = c.Get("/api/meetings/" + name + "/files/transcript.srt");
  ASSERT_TRUE(srt);
  EXPECT_EQ(srt->status, 200);
  EXPECT_EQ(srt->body, ReadText(dir + "/transcript.srt"));

  // Found, found again under the folder's new name, and after the index
  // file was deleted.
  EXPECT_EQ(found(c, "Бюджет"), std::vector<std::string>{name});
  const std::string moved = "2026-03-14_10-30_cafe";
  // After the folder is renamed, search must answer with the new folder name, not the name the
  // meeting was indexed under.
  fs::rename(dir, root() + "/" + moved);
  EXPECT_EQ(found(c, "привет"), std::vector<std::string>{moved});
  // With the index file deleted, the next search has to rebuild it from the folders. The two-word
  // query matches words from both sides, and the file must exist again afterwards.
  fs::remove(index());
  EXPECT_EQ(found(c, "идея привет"), std::vector<std::string>{moved});
  EXPECT_TRUE(fs::exists(index()));
}

TEST_F(Api, NamingSpeakersRewritesOnlyTheTranscriptAndItsExports) {
  const std::string name = "2026-03-14_10-30_a1b2", dir = root() + "/" + name;
  writeMeeting(dir, kTwoSpeakers);
  auto before = snapshot(dir);
  auto s = serve();
  auto c = s->Client();

  // Speaker 1's name is padded with a space and a tab; it is stored trimmed, as the read-back
  // below shows.
  auto res = c.Patch("/api/meetings/" + name + "/speakers", R"({"speakers":{"1":" Анна\t","2":"Борис"}})",
                     "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  auto after = snapshot(dir);
  // Naming touches only the manifest and the four renderings. dialogue.json, notes.tsv and
  // them.json keep their bytes.
  EXPECT_EQ(changed(before, after), (std::vector<std::string>{"manifest.json", "transcript.md", "transcript.srt",
                                                               "transcript.txt", "transcript.vtt"}));
  // The manifest gained the names and kept every other byte.
  std::string manifest = after["manifest.json"];
  // Cuts out the speaker_names block, from its key up to and including the next "  },\n" (5
  // bytes), and requires the rest to equal the old manifest exactly.
  size_t from = manifest.find("  \"speaker_names\"");
  size_t to = manifest.find("  },\n", from) + 5;
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(manifest.substr(0, from) + manifest.substr(to), before["manifest.json"]);
  EXPECT_EQ(journal::ReadSpeakerNames(dir), (journal::SpeakerNames{{1, "Анна"}, {2, "Борис"}}));
  // The named transcript keeps the notes section and puts the note at [00:06] between the rows at
  // 00:04 and 00:09. Only remote rows take the names; "Я" stays.
  EXPECT_EQ(after["transcript.md"], "# Транскрипт: " + name +
                                        "\n\n## Заметки по ходу записи\n\n"
                                        "Вписаны человеком во время встречи, это не результат распознавания.\n\n"
                                        "- **[00:06]** важное\n\n## Транскрипт\n\n"
                                        "**[00:00] Анна:** добрый день, начнём\n\n"
                                        "**[00:04] Борис:** бюджет готов\n\n"
                                        "> 📝 **[00:06] Заметка:** важное\n\n"
                                        "**[00:09] Я:** отлично\n\n"
                                        "**[00:12] Анна:** тогда по плану\n");
  EXPECT_NE(after["transcript.vtt"].find("<v Борис>бюджет готов"), std::string::npos);
  // The SRT cue is expected to break its line after "тогда по".
  EXPECT_NE(after["transcript.srt"].find("Анна: тогда по\n"), std::string::npos);
  EXPECT_NE(after["transcript.txt"].find("[00:04] Борис: бюджет готов"), std::string::npos);

  auto list = c.Get("/api/meetings/" + name + "/speakers");
  ASSERT_TRUE(list);
  // Speakers are listed by number, each with its label from the dialogue and its given name.
  EXPECT_EQ(list->body,
            R"({"speakers":[{"number":1,"label":"Собеседник 1","name":"Анна"},)"
            R"({"number":2,"label":"Собеседник 2","name":"Борис"}]})"
            "\n");
  // A speaker's name is searchable at once.
  EXPECT_EQ(found(c, "борис бюджет"), std::vector<std::string>{name});

  // An empty text removes one name and keeps the other; removing both gives
  // back the files as they were.
  res = c.Patch("/api/meetings/" + name + "/speakers", R"({"speakers":{"1":""}})", "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(journal::ReadSpeakerNames(dir), (journal::SpeakerNames{{2, "Борис"}}));
  EXPECT_NE(ReadText(dir + "/transcript.md").find("**[00:00] Собеседник 1:**"), std::string::npos);
  res = c.Patch("/api/meetings/" + name + "/speakers", R"({"speakers":{"2":""}})", "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  // With both names removed, every file, the manifest included, is byte-identical to before, so no
  // empty speaker_names block is left behind.
  EXPECT_EQ(snapshot(dir), before);
}

TEST_F(Api, FixingRowsChangesOnlyTheFixesTheRenderingsAndTheIndex) {
  const std::string name = "2026-03-14_10-30_a1b2", dir = root() + "/" + name;
  writeMeeting(dir, kTwoSpeakers);
  auto before = snapshot(dir);
  auto s = serve();
  auto c = s->Client();
  // Searching before the fix shows the index already holds the heard text, so the later miss on
  // "готов" proves a reindex happened.
  EXPECT_EQ(found(c, "бюджет готов"), std::vector<std::string>{name});

  // Row 1 gets new text containing a newline, and row 3 moves from speaker 1 to speaker 2, both in
  // one request.
  auto res = c.Patch("/api/meetings/" + name + "/dialogue",
                     R"({"rows":[{"index":1,"text":"бюджет\nутверждён"},{"index":3,"speaker":2}]})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  auto after = snapshot(dir);
  // The fixes land in a new out/corrections.json while dialogue.json stays untouched, so what was
  // heard is kept beside what was fixed.
  EXPECT_EQ(changed(before, after), (std::vector<std::string>{"out/corrections.json", "transcript.md", "transcript.srt",
                                                               "transcript.txt", "transcript.vtt"}));
  // The newline in the fixed text is rendered as a space.
  EXPECT_NE(after["transcript.md"].find("**[00:04] Собеседник 2:** бюджет утверждён\n"), std::string::npos);
  EXPECT_NE(after["transcript.md"].find("**[00:12] Собеседник 2:** тогда по плану\n"), std::string::npos);
  EXPECT_NE(after["transcript.srt"].find("Собеседник 2: бюджет утверждён"), std::string::npos);
  EXPECT_NE(after["transcript.vtt"].find("<v Собеседник 2>бюджет утверждён"), std::string::npos);
  EXPECT_NE(after["transcript.txt"].find("[00:12] Собеседник 2: тогда по плану"), std::string::npos);
  // Found by the fixed words, no longer by the replaced one.
  EXPECT_EQ(found(c, "утверждён"), std::vector<std::string>{name});
  EXPECT_EQ(found(c, "готов"), std::vector<std::string>{});

  // The page's view: fixed rows with what was heard, the note, the speakers.
  auto expectView = [&](httplib::Client& client) {
    auto view = client.Get("/api/meetings/" + name + "/dialogue");
    ASSERT_TRUE(view);
    ASSERT_EQ(view->status, 200) << view->body;
    auto j = nlohmann::json::parse(view->body);
    ASSERT_EQ(j["rows"].size(), 4u) << view->body;
    EXPECT_EQ(j["rows"][1], nlohmann::json::parse(
                                R"({"start":4.5,"end":9,"who":"Собеседник 2","side":"them","speaker":2,)"
                                R"("text":"бюджет утверждён","heard_text":"бюджет готов"})"));
    EXPECT_EQ(j["rows"][2]["side"], "me");
    EXPECT_EQ(j["rows"][3]["heard_who"], "Собеседник 1");
    EXPECT_EQ(j["notes"], nlohmann::json::parse(R"([{"sec":6,"text":"важное"}])"));
    EXPECT_EQ(j["speakers"].size(), 2u);
  };
  expectView(c);

  // A restart: the fixes are kept with the meeting, and naming a speaker
  // keeps them in the renderings.
  s.reset();
  s = serve();
  auto c2 = s->Client();
  expectView(c2);
  EXPECT_EQ(found(c2, "утверждён"), std::vector<std::string>{name});
  // The name given to speaker 2 also applies to row 3, which is speaker 2's only through the fix.
  res = c2.Patch("/api/meetings/" + name + "/speakers", R"({"speakers":{"2":"Борис"}})", "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(ReadText(dir + "/transcript.md").find("**[00:04] Борис:** бюджет утверждён\n"), std::string::npos);
  EXPECT_NE(ReadText(dir + "/transcript.md").find("**[00:12] Борис:** тогда по плану\n"), std::string::npos);

  // Undone: the fixes file goes, and the renderings are as before.
  res = c2.Patch("/api/meetings/" + name + "/speakers", R"({"speakers":{"2":""}})", "application/json");
  res = c2.Patch("/api/meetings/" + name + "/dialogue",
                 R"({"rows":[{"index":1,"text":"бюджет готов"},{"index":3,"speaker":1}]})", "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(snapshot(dir), before);
}

TEST_F(Api, BadInputChangesNothing) {
  const std::string good = "2026-03-14_10-30_a1b2";
  writeMeeting(root() + "/" + good, kTwoSpeakers);
  // This folder has no files at all, and the next one has a dialogue.json cut off mid-object.
  // Together they give the 409 cases.
  fs::create_directories(root() + "/2026-03-15_10-30_0000");  // recorded, never processed
  writeMeeting(root() + "/2026-03-16_10-30_dead", kTwoSpeakers);
  base::testing::WriteText(root() + "/2026-03-16_10-30_dead/out/dialogue.json", "{\"rows\":[{\"start\":");
  // The snapshot covers the whole records root, so a case that writes into any meeting, not just
  // the one it names, fails.
  auto before = snapshot(root());

  // The fake processor lets the test mark a job as running for a chosen meeting.
  auto processor = std::make_shared<handler::testing::FakeProcessor>();
  auto s = serve(processor);
  auto c = s->Client();
  const std::string speakers = "/api/meetings/" + good + "/speakers";
  const std::string dialogue = "/api/meetings/" + good + "/dialogue";
  std::string longName;
  // Builds a name of 201 letters, each two bytes in UTF-8.
  for (int i = 0; i < 201; ++i) longName += "я";
  // status and text are the exact answer. The body is compared with a trailing newline added.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string text;
  } cases[] = {
      {"unknown meeting", "PATCH", "/api/meetings/2026-01-01_00-00_ffff/speakers", R"({"speakers":{"1":"А"}})", 404,
       "404 page not found"},
      {"traversal", "PATCH", "/api/meetings/..%2F" + good + "/speakers", R"({"speakers":{"1":"А"}})", 400,
       "недопустимый путь"},
      {"traversal on reading", "GET", "/api/meetings/..%2Frecords/speakers", "", 400, "недопустимый путь"},
      {"malformed JSON", "PATCH", speakers, R"({"speakers":{"1":"А")", 400, "неверный JSON"},
      {"empty body", "PATCH", speakers, "", 400, "неверный JSON"},
      {"speakers not an object", "PATCH", speakers, R"({"speakers":["А"]})", 400, "неверный JSON"},
      {"a name that is not text", "PATCH", speakers, R"({"speakers":{"1":7}})", 400, "неверный JSON"},
      {"non-numeric key", "PATCH", speakers, R"({"speakers":{"первый":"А"}})", 400,
       "номер собеседника должен быть числом от 1: первый"},
      {"zero", "PATCH", speakers, R"({"speakers":{"0":"А"}})", 400, "номер собеседника должен быть числом от 1: 0"},
      {"name over the limit", "PATCH", speakers, R"({"speakers":{"1":")" + longName + "\"}}", 400,
       "слишком длинное имя собеседника"},
      {"a speaker the dialogue lacks", "PATCH", speakers, R"({"speakers":{"1":"А","9":"Б"}})", 400,
       "нет такого собеседника: 9"},
      {"never processed", "PATCH", "/api/meetings/2026-03-15_10-30_0000/speakers", R"({"speakers":{"1":"А"}})", 409,
       "у встречи нет out/dialogue.json — разберите её заново"},
      {"damaged dialogue", "PATCH", "/api/meetings/2026-03-16_10-30_dead/speakers", R"({"speakers":{"1":"А"}})", 409,
       "out/dialogue.json повреждён — разберите встречу заново"},
      {"damaged dialogue on reading", "GET", "/api/meetings/2026-03-16_10-30_dead/speakers", "", 409,
       "out/dialogue.json повреждён — разберите встречу заново"},
      {"dialogue: a row past the end", "PATCH", dialogue, R"({"rows":[{"index":4,"text":"а"}]})", 400,
       "нет строки 4: в разговоре строк 4"},
      {"dialogue: a negative row", "PATCH", dialogue, R"({"rows":[{"index":-1,"text":"а"}]})", 400,
       "нет строки -1: в разговоре строк 4"},
      {"dialogue: an empty text", "PATCH", dialogue, R"({"rows":[{"index":0,"text":" \n "}]})", 400,
       "пустой текст строки 0"},
      {"dialogue: a text over the limit", "PATCH", dialogue, R"({"rows":[{"index":0,"text":")" + std::string(4001, 'a') + "\"}]}",
       400, "слишком длинный текст строки 0: больше 4000 знаков"},
      {"dialogue: my row to a remote speaker", "PATCH", dialogue, R"({"rows":[{"index":2,"speaker":1}]})", 400,
       "строка 2 — реплика «Я»: её нельзя отдать собеседнику другой стороны"},
      {"dialogue: a remote row to me", "PATCH", dialogue, R"({"rows":[{"index":0,"speaker":0}]})", 400,
       "строка 0 — реплика собеседника: её нельзя отдать «Я», другой стороне"},
      {"dialogue: a speaker the dialogue lacks", "PATCH", dialogue, R"({"rows":[{"index":0,"speaker":7}]})", 400,
       "нет такого собеседника: 7"},
      {"dialogue: one bad row among good ones", "PATCH", dialogue,
       R"({"rows":[{"index":0,"text":"хорошо"},{"index":9,"text":"а"}]})", 400, "нет строки 9: в разговоре строк 4"},
      {"dialogue: no rows", "PATCH", dialogue, R"({"rows":[]})", 400, "неверный JSON"},
      {"dialogue: neither text nor speaker", "PATCH", dialogue, R"({"rows":[{"index":0}]})", 400, "неверный JSON"},
      {"dialogue: an index that is not a number", "PATCH", dialogue, R"({"rows":[{"index":"1","text":"а"}]})", 400,
       "неверный JSON"},
      {"dialogue: a text that is not text", "PATCH", dialogue, R"({"rows":[{"index":1,"text":5}]})", 400,
       "неверный JSON"},
      {"dialogue: never processed", "PATCH", "/api/meetings/2026-03-15_10-30_0000/dialogue",
       R"({"rows":[{"index":0,"text":"а"}]})", 409, "у встречи нет out/dialogue.json — разберите её заново"},
      {"dialogue: damaged", "GET", "/api/meetings/2026-03-16_10-30_dead/dialogue", "", 409,
       "out/dialogue.json повреждён — разберите встречу заново"},
      {"dialogue: unknown meeting", "GET", "/api/meetings/2026-01-01_00-00_ffff/dialogue", "", 404,
       "404 page not found"},
      {"empty query", "GET", "/api/search?q=", "", 400, "пустой запрос"},
      {"no query", "GET", "/api/search", "", 400, "пустой запрос"},
      {"blank query", "GET", "/api/search?q=%20%20", "", 400, "пустой запрос"},
      {"punctuation only finds nothing", "GET", "/api/search?q=%21%3F", "", 200, R"({"meetings":[]})"},
      {"1000-character query", "GET", "/api/search?q=" + std::string(1000, 'a'), "", 400, "слишком длинный запрос"},
  };
  // Every case is checked for its status, its exact body, and an unchanged records tree right
  // after it. One bad row among good ones must therefore leave the good one unapplied too.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto res = t.method == "GET" ? c.Get(t.path) : c.Patch(t.path, t.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, t.status);
    EXPECT_EQ(res->body, t.text + "\n");
    EXPECT_EQ(changed(before, snapshot(root())), std::vector<std::string>{});
  }

  // Another site's page may not rename; a running job holds the files.
  httplib::Headers foreign = {{"Origin", "http://evil.example"}};
  auto res = c.Patch(speakers, foreign, R"({"speakers":{"1":"А"}})", "application/json");
  EXPECT_EQ(res->status, 403);
  // While the fake job is marked busy on the good meeting, both write routes answer 409 with the
  // same message.
  processor->fakeBusy = true;
  processor->status.Meeting = good;
  res = c.Patch(speakers, R"({"speakers":{"1":"А"}})", "application/json");
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "разбор уже идёт\n");
  res = c.Patch(dialogue, R"({"rows":[{"index":0,"text":"а"}]})", "application/json");
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "разбор уже идёт\n");
  // The foreign origin is still refused with 403 while a job is busy.
  res = c.Patch(dialogue, foreign, R"({"rows":[{"index":0,"text":"а"}]})", "application/json");
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(changed(before, snapshot(root())), std::vector<std::string>{});
  // The damaged meeting is skipped by search; the good one is found.
  EXPECT_EQ(found(c, "бюджет"), std::vector<std::string>{good});
}

}  // namespace
}  // namespace app
