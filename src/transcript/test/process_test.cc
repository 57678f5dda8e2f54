// The pipeline over real meeting folders: real WAV files, the real
// recognition module over the small test models, substitute diarizers.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "asr/engine.h"
#include "asr/test/test_audio.h"
#include "base/files.h"
#include "base/testing/files.h"
#include "platform/sherpa_lib.h"
#include "transcript/process.h"

namespace transcript {
namespace {

using base::testing::ReadText;
using namespace std::chrono_literals;
using asr::testing::Say;
using asr::testing::Synth;
using Progress = std::tuple<std::string, int, std::string>;
using Turns = std::vector<diarize::Turn>;
using Segments = std::vector<asr::Segment>;

// Returns the permission bits, including the setuid, setgid and sticky bits, or -1 when stat
// fails; stat follows a link to its target.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Each test gets a fresh meeting folder and an Engine whose progress and log callbacks append to
// the vectors below under mu, so the recordings stay consistent if callbacks come from several
// threads.
class Pipeline : public ::testing::Test {
 protected:
  // The umask of 022 fixes the modes of created files to 0644 and directories to 0755, which
  // WholeMeetingWithTurns checks.
  static void SetUpTestSuite() {
    asr::SetORTLibOverride(std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so");
    ::umask(022);
  }

  void SetUp() override {
    folder = tmp / "2026-03-14_10-30_beef";
    std::filesystem::create_directory(folder);
    // Progress is recorded as stage, cell and line. In these tests the cells run on a scale of 20:
    // diarization at 1, the remote side from 3 to 16, the local side from 16 to 19, and stitching
    // at 20.
    engine.OnProgress = [this](const std::string& stage, int cells, const std::string& line) {
      std::lock_guard lock(mu);
      progress.emplace_back(stage, cells, line);
    };
    engine.Log = [this](const std::string& m) {
      std::lock_guard lock(mu);
      logs.push_back(m);
    };
  }

  std::string file(const std::string& name) const { return folder + "/" + name; }
  // The speaker count is passed through to the diarizer; 0 is what most tests use.
  base::Error process(int speakers = 0) { return engine.Process(ctx, folder, asr::testing::ModelsDir(), speakers); }

  // Remote speech in two stretches, local speech after both.
  void writeMeeting() {
    // The remote side speaks at 0.4 s and 3.4 s in a 6 s track, and the local side speaks at 7 s
    // in an 8 s track. At 16000 Hz, 6 s is the 96000 samples the diarizer stub expects.
    auto them = Say("привет это тест", 0.4);
    for (auto& w : Say("мы обсудили план", 3.4)) them.push_back(w);
    asr::testing::WriteWav(file("them.wav"), Synth(them, 6.0));
    asr::testing::WriteWav(file("me.wav"), Synth(Say("бюджет идея", 7.0), 8.0));
  }

  base::testing::TempDir tmp;
  std::string folder;
  // A cancellable context, so that tests can cancel a run partway through.
  base::Context ctx = base::Context::Background().WithCancel();
  Engine engine;
  std::mutex mu;
  std::vector<Progress> progress;
  std::vector<std::string> logs;
};

TEST_F(Pipeline, WholeMeetingWithTurns) {
  writeMeeting();
  int asked = -1;
  // The stub checks that it receives the whole remote track at its own rate and records the
  // requested speaker count.
  engine.Diarize = [&](std::span<const float> pcm, int rate, int speakers) -> base::Result<Turns> {
    EXPECT_EQ(pcm.size(), 96000u);
    EXPECT_EQ(rate, 16000);
    asked = speakers;
    // Speaker ids 7 and 2 come out as 0 and 1 in them.diar.json, numbered by first appearance.
    return Turns{{0, 3, 7}, {3, 6, 2}};
  };
  ASSERT_FALSE(process(2)) << process(2).message();
  EXPECT_EQ(asked, 2);

  EXPECT_EQ(ReadText(file("out/them.diar.json")),
            R"({"turns":[{"start":0,"end":3,"speaker":0},{"start":3,"end":6,"speaker":1}]})");
  // Each remote segment takes the speaker of the turn it lies in: 0.4 s falls in turn 0–3, and 3.4
  // s in turn 3–6.
  EXPECT_EQ(ReadText(file("out/them.json")),
            R"({"segments":[{"start":0.4,"end":1.24,"text":"привет это тест","speaker":0},)"
            R"({"start":3.4,"end":4.24,"text":"мы обсудили план","speaker":1}]})");
  EXPECT_EQ(ReadText(file("out/me.json")), R"({"segments":[{"start":7,"end":7.44,"text":"бюджет идея"}]})");
  // Speaker 0 is labelled Собеседник 1, so labels count from one.
  EXPECT_EQ(ReadText(file("transcript.md")),
            "# Транскрипт: 2026-03-14_10-30_beef\n\n"
            "**[00:00] Собеседник 1:** привет это тест\n\n"
            "**[00:03] Собеседник 2:** мы обсудили план\n\n"
            "**[00:07] Я:** бюджет идея\n");
  EXPECT_EQ(modeOf(file("out")), 0755);
  for (const char* f : {"out/them.diar.json", "out/them.json", "out/me.json", "out/dialogue.json", "transcript.md",
                        "transcript.srt", "transcript.vtt", "transcript.txt"})
    EXPECT_EQ(modeOf(file(f)), 0644) << f;
  // Two turns split the remote range 3..16, giving 9 after the first and 16 after the second. The
  // line accumulates the recognised text, and the local side moves from 16 to 19 before stitching
  // at 20.
  EXPECT_EQ(progress, (std::vector<Progress>{
                          {"разметка голосов", 1, ""},
                          {"система", 3, ""},
                          {"система", 9, "привет это тест"},
                          {"система", 16, "привет это тест мы обсудили план"},
                          {"микрофон", 16, ""},
                          {"микрофон", 19, "бюджет идея"},
                          {"склейка", 20, ""},
                      }));
  EXPECT_TRUE(logs.empty());
  // Nothing but the products is left in the folder.
  std::vector<std::string> names;
  // No temporary files or caches may remain once the run succeeds.
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("them.wav", "me.wav", "out", "transcript.md", "transcript.srt",
                                                     "transcript.vtt", "transcript.txt"));
  names.clear();
  for (const auto& e : std::filesystem::directory_iterator(file("out"))) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("them.diar.json", "them.json", "me.json", "dialogue.json"));
}

TEST_F(Pipeline, RowsSplitAtPausesInTimeOrder) {
  // Each side speaks in stretches apart by pauses; every stretch is a row of
  // its own, the rows of both sides interleave by time, and a note taken
  // at 11 s stands between the rows of 10 s and 13 s.
  auto them = Say("привет это тест", 2.0);
  for (auto& w : Say("мы обсудили план", 6.0)) them.push_back(w);
  for (auto& w : Say("следующую неделю", 13.0)) them.push_back(w);
  asr::testing::WriteWav(file("them.wav"), Synth(them, 20.0));
  auto me = Say("бюджет идея", 10.0);
  for (auto& w : Say("вопрос ответ", 17.0)) me.push_back(w);
  asr::testing::WriteWav(file("me.wav"), Synth(me, 20.0));
  base::testing::WriteText(file("notes.tsv"), "11\tважный момент\n");
  // Empty turns make the remote side fall back to whole-track recognition without speakers, so its
  // rows carry the group label Собеседники.
  engine.Diarize = [](std::span<const float>, int, int) -> base::Result<Turns> { return Turns{}; };
  ASSERT_FALSE(process());
  EXPECT_EQ(ReadText(file("out/me.json")),
            R"({"segments":[{"start":10,"end":10.44,"text":"бюджет идея"},)"
            R"({"start":17,"end":17.44,"text":"вопрос ответ"}]})");
  const std::string md = ReadText(file("transcript.md"));
  // The section heading exists only because notes.tsv is present.
  const std::string body = md.substr(md.find("## Транскрипт"));
  EXPECT_EQ(body,
            "## Транскрипт\n\n"
            "**[00:02] Собеседники:** привет это тест\n\n"
            "**[00:06] Собеседники:** мы обсудили план\n\n"
            "**[00:10] Я:** бюджет идея\n\n"
            "> 📝 **[00:11] Заметка:** важный момент\n\n"
            "**[00:13] Собеседники:** следующую неделю\n\n"
            "**[00:17] Я:** вопрос ответ\n");
  // dialogue.json holds the same five rows as the Markdown, in time order.
  auto dialogue = nlohmann::json::parse(ReadText(file("out/dialogue.json")));
  ASSERT_EQ(dialogue.at("rows").size(), 5u);
  std::vector<double> starts;
  for (const auto& r : dialogue.at("rows")) starts.push_back(r.at("start").get<double>());
  EXPECT_EQ(starts, (std::vector<double>{2, 6, 10, 13, 17}));
}

TEST_F(Pipeline, TurnsAreMergedAndRenumbered) {
  writeMeeting();
  // Nobody has 5 s of speech, so merging keeps the speakers; numbers follow
  // the first appearance.
  engine.Diarize = [](std::span<const float>, int, int) -> base::Result<Turns> {
    // Ids 3, 3, 1, 3 become 0, 0, 1, 0. The two adjacent turns of speaker 0 stay separate entries
    // rather than being joined.
    return Turns{{0, 1, 3}, {1, 2, 3}, {2, 3, 1}, {3, 4, 3}};
  };
  ASSERT_FALSE(process());
  EXPECT_EQ(ReadText(file("out/them.diar.json")),
            R"({"turns":[{"start":0,"end":1,"speaker":0},{"start":1,"end":2,"speaker":0},)"
            R"({"start":2,"end":3,"speaker":1},{"start":3,"end":4,"speaker":0}]})");
}

TEST_F(Pipeline, OnlyOneSide) {
  // them.wav as a folder counts as missing.
  asr::testing::WriteWav(file("me.wav"), Synth(Say("бюджет идея", 0.4), 2.0));
  // Since them.wav counts as missing, there is no diarization and no remote stage, and progress
  // starts at the local side's cell 16.
  std::filesystem::create_directory(file("them.wav"));
  ASSERT_FALSE(process());
  EXPECT_EQ(ReadText(file("out/me.json")), R"({"segments":[{"start":0.4,"end":0.84,"text":"бюджет идея"}]})");
  EXPECT_FALSE(exists(file("out/them.json")));
  EXPECT_FALSE(exists(file("out/them.diar.json")));
  EXPECT_EQ(progress, (std::vector<Progress>{
                          {"микрофон", 16, ""}, {"микрофон", 19, "бюджет идея"}, {"склейка", 20, ""}}));
  EXPECT_EQ(ReadText(file("transcript.md")), "# Транскрипт: 2026-03-14_10-30_beef\n\n**[00:00] Я:** бюджет идея\n");
}

// Empty tracks still produce sidecars with empty segment lists, and a transcript that has only its
// heading.
TEST_F(Pipeline, EmptyTracks) {
  asr::testing::WriteWav(file("me.wav"), {});
  asr::testing::WriteWav(file("them.wav"), {});
  engine.Diarize = [](std::span<const float>, int, int) -> base::Result<Turns> { return Turns{}; };
  ASSERT_FALSE(process());
  EXPECT_EQ(ReadText(file("out/me.json")), R"({"segments":[]})");
  EXPECT_EQ(ReadText(file("out/them.json")), R"({"segments":[]})");
  EXPECT_EQ(ReadText(file("transcript.md")), "# Транскрипт: 2026-03-14_10-30_beef\n");
}

// With no tracks, or with the context already cancelled, the run must fail without creating
// anything in the folder and without reporting progress. The cancelled case is checked with
// base::Is against ErrCanceled.
TEST_F(Pipeline, NothingToProcess) {
  struct Case {
    const char* name;
    bool cancelled;
    base::Error want;
  } cases[] = {{"no tracks", false, ErrNoWAV}, {"cancelled first", true, base::ErrCanceled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context run = base::Context::Background().WithCancel();
    if (c.cancelled) run.Cancel();
    base::Error err = engine.Process(run, folder, asr::testing::ModelsDir(), 0);
    EXPECT_TRUE(base::Is(err, c.want)) << err.message();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_TRUE(progress.empty());
  }
  EXPECT_EQ(ErrNoWAV.message(), "нет ни them.wav, ни me.wav");
}

TEST_F(Pipeline, DiarizationFallsBackToTheWholeTrack) {
  // Without turns the remote side is recognised whole and without speakers,
  // and the log says why.
  asr::testing::WriteWav(file("them.wav"), Synth(Say("привет это тест", 0.4), 2.0));
  // The path as it appears at the end of every fallback log line.
  std::string wav = base::JoinPath({folder, "them.wav"});
  base::testing::TempDir emptyModels;
  // These are the two model paths that the models-missing message lists as checked.
  std::string seg = emptyModels.path() + "/sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
  std::string emb = emptyModels.path() + "/3dspeaker_campplus.onnx";
  struct Case {
    const char* name;
    std::function<void(Engine&)> setup;
    std::string log;
  } cases[] = {
      {"models missing", [&](Engine&) { diarize::SetDir(emptyModels.path()); },
       "разметка голосов пропущена: модели разметки голосов не найдены: проверены " + seg + ", " + emb +
           ", файл " + wav},
      {"library missing",
       [&](Engine&) {
         // Empty model files let the model check pass, so the failure moves on to loading a
         // library from a path where none exists.
         std::filesystem::create_directories(emptyModels.path() + "/sherpa-onnx-pyannote-segmentation-3-0");
         base::testing::WriteText(seg, "");
         base::testing::WriteText(emb, "");
         platform::SetSherpaLibOverride(emptyModels.path() + "/libsherpa-onnx-c-api.so");
       },
       "разметка голосов пропущена: диаризация: библиотека не найдена (" + emptyModels.path() +
           "/libsherpa-onnx-c-api.so): "},
      {"no speakers found",
       [](Engine& e) { e.Diarize = [](std::span<const float>, int, int) -> base::Result<Turns> { return Turns{}; }; },
       "разметка голосов вернула ноль говорящих, файл " + wav},
      {"no speakers found with progress",
       [](Engine& e) {
         // The same empty result, but from the progress-reporting diarizer after one progress
         // call, must give the same log.
         e.DiarizeProgress = [](std::span<const float>, int, int, diarize::ProgressFunc p) -> base::Result<Turns> {
           p(1, 1);
           return Turns{};
         };
       },
       "разметка голосов вернула ноль говорящих, файл " + wav},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A per-case copy keeps each case's stubs out of the fixture's engine, while its callbacks
    // still record into this fixture's vectors.
    Engine e = engine;
    c.setup(e);
    progress.clear();
    logs.clear();
    ASSERT_FALSE(e.Process(ctx, folder, asr::testing::ModelsDir(), 0));
    ASSERT_EQ(logs.size(), 1u);
    // The library-missing message contains the loader's own error text, so only its start and its
    // file suffix are checked.
    EXPECT_THAT(logs[0], ::testing::StartsWith(c.log));
    EXPECT_THAT(logs[0], ::testing::EndsWith(", файл " + wav));
    EXPECT_FALSE(exists(file("out/them.diar.json")));
    EXPECT_EQ(ReadText(file("out/them.json")),
              R"({"segments":[{"start":0.4,"end":1.24,"text":"привет это тест"}]})");
    // The remote track is recognised in one step from cell 3 straight to 16.
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress[progress.size() - 3], (Progress{"система", 3, ""}));
    EXPECT_EQ(progress[progress.size() - 2], (Progress{"система", 16, "привет это тест"}));
  }
  // Reset the global overrides so that later tests see the defaults.
  platform::SetSherpaLibOverride("");
  diarize::SetDir("");
}

TEST_F(Pipeline, SubstituteRecognizers) {
  // A turn-wise recogniser gets pieces of at most 25 s at the track's own
  // rate; its segments move to the track's time line.
  asr::testing::WriteWav(file("them.wav"), asr::PCM(60 * 8000, 0.1f), 8000);
  asr::testing::WriteWav(file("me.wav"), asr::PCM(16000, 0.1f));
  engine.Diarize = [](std::span<const float>, int rate, int) -> base::Result<Turns> {
    EXPECT_EQ(rate, 8000);
    return Turns{{0, 30, 0}, {40, 40, 1}, {55, 70, 1}};
  };
  std::vector<size_t> pieces;
  engine.RecognizePCM = [&](const base::Context&, std::span<const float> pcm, const std::string&) -> base::Result<Segments> {
    pieces.push_back(pcm.size());
    if (pcm.empty()) return Segments{};
    // Each non-empty piece returns one segment from 0 to 1 s, named by its size; the piece's
    // offset moves it, so the second piece lands at 25 s.
    return Segments{{0ns, 1s, std::to_string(pcm.size()), std::nullopt}};
  };
  engine.Recognize = [&](const base::Context&, const std::string& wav, const std::string& models) -> base::Result<Segments> {
    EXPECT_EQ(wav, file("me.wav"));
    EXPECT_EQ(models, asr::testing::ModelsDir());
    // Speaker 5 from the local recogniser is dropped from me.json, and the segment with empty text
    // is still written.
    return Segments{{100ms, 200ms, "раз", 5}, {300ms, 400ms, "", 5}};
  };
  ASSERT_FALSE(process());
  EXPECT_EQ(pieces, (std::vector<size_t>{200000, 40000, 0, 40000}));
  EXPECT_EQ(ReadText(file("out/them.json")),
            R"({"segments":[{"start":0,"end":1,"text":"200000","speaker":0},)"
            R"({"start":25,"end":26,"text":"40000","speaker":0},)"
            R"({"start":55,"end":56,"text":"40000","speaker":1}]})");
  // The local side never carries a speaker.
  EXPECT_EQ(ReadText(file("out/me.json")),
            R"({"segments":[{"start":0.1,"end":0.2,"text":"раз"},{"start":0.3,"end":0.4,"text":""}]})");
  // Cells follow the four pieces, flooring 3 + 13·k/4 to 6, 9, 12 and 16. The empty piece adds no
  // text, so the line stays as it was. The local line shows раз because the last empty segment is
  // skipped.
  EXPECT_EQ(progress, (std::vector<Progress>{
                          {"разметка голосов", 1, ""},
                          {"система", 3, ""},
                          {"система", 6, "200000"},
                          {"система", 9, "200000 40000"},
                          {"система", 12, "200000 40000"},
                          {"система", 16, "200000 40000 40000"},
                          {"микрофон", 16, ""},
                          {"микрофон", 19, "раз"},
                          {"склейка", 20, ""},
                      }));
}

// A substitute Recognize without any diarizer skips diarization with one log line, and the remote
// track goes straight from cell 3 to 16.
TEST_F(Pipeline, SubstituteRecognizerWithoutDiarizer) {
  asr::testing::WriteWav(file("them.wav"), asr::PCM(16000, 0.1f));
  engine.Recognize = [](const base::Context&, const std::string&, const std::string&) -> base::Result<Segments> {
    return Segments{{0ns, 1s, "слово", std::nullopt}};
  };
  ASSERT_FALSE(process());
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "разметка голосов пропущена: диаризатор не задан при подменном распознавании, файл " +
                      base::JoinPath({folder, "them.wav"})}));
  EXPECT_EQ(progress, (std::vector<Progress>{
                          {"разметка голосов", 1, ""}, {"система", 3, ""}, {"система", 16, "слово"}, {"склейка", 20, ""}}));
}

// Each case fails the run partway through; the earlier transcript.md must remain as it was, and
// stitching must never be reported.
TEST_F(Pipeline, FailuresKeepThePreviousTranscript) {
  writeMeeting();
  base::testing::WriteText(file("transcript.md"), "старый");
  base::Error boom = base::Error::New("диаризатор не создался");
  struct Case {
    const char* name;
    std::function<void(Engine&, base::Context&)> setup;
    std::function<bool(const base::Error&)> want;
  } cases[] = {
      {"diarizer error returned unchanged",
       [&](Engine& e, base::Context&) {
         // The diarizer's error must come back as the very same error, compared with ==.
         e.Diarize = [&](std::span<const float>, int, int) -> base::Result<Turns> { return boom; };
       },
       [&](const base::Error& err) { return err == boom; }},
      {"cancelled during diarization",
       [](Engine& e, base::Context& c) {
         // Cancelling through the captured context from inside diarization must end the run with
         // ErrCanceled, even though turns were returned.
         e.Diarize = [c](std::span<const float>, int, int) -> base::Result<Turns> {
           c.Cancel();
           return Turns{{0, 3, 0}};
         };
       },
       [](const base::Error& err) { return base::Is(err, base::ErrCanceled); }},
      {"cancelled between turns",
       [](Engine& e, base::Context& c) {
         e.Diarize = [](std::span<const float>, int, int) -> base::Result<Turns> {
           return Turns{{0, 3, 0}, {3, 6, 1}};
         };
         auto sink = e.OnProgress;
         // Cancels once the remote stage passes cell 3, after the first of the two turns, so the
         // second turn must not be processed.
         e.OnProgress = [sink, c](const std::string& stage, int cells, const std::string& line) {
           sink(stage, cells, line);
           if (stage == "система" && cells > 3) c.Cancel();
         };
       },
       [](const base::Error& err) { return base::Is(err, base::ErrCanceled); }},
      {"cancelled between pieces of a substitute",
       [](Engine& e, base::Context& c) {
         e.Diarize = [](std::span<const float>, int, int) -> base::Result<Turns> {
           return Turns{{0, 3, 0}, {3, 6, 1}};
         };
         // Cancels during the first piece of the substitute recogniser; the run must stop before
         // the later pieces.
         e.RecognizePCM = [c](const base::Context&, std::span<const float>, const std::string&) -> base::Result<Segments> {
           c.Cancel();
           return Segments{};
         };
       },
       [](const base::Error& err) { return base::Is(err, base::ErrCanceled); }},
      {"recognition error",
       [](Engine& e, base::Context&) {
         e.Diarize = [](std::span<const float>, int, int) -> base::Result<Turns> { return Turns{{0, 3, 0}}; };
         e.RecognizePCM = [](const base::Context&, std::span<const float>, const std::string&) -> base::Result<Segments> {
           return base::Error::New("сбой");
         };
       },
       [](const base::Error& err) { return err.message() == "сбой"; }},
      {"out is a file",
       [&](Engine& e, base::Context&) {
         // With out/ being a regular file, writing the sidecars fails with a message starting with
         // "out/: ".
         std::filesystem::remove_all(file("out"));
         base::testing::WriteText(file("out"), "");
         e.Diarize = [](std::span<const float>, int, int) -> base::Result<Turns> { return Turns{{0, 3, 0}}; };
       },
       [](const base::Error& err) { return err.message().starts_with("out/: "); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e = engine;
    base::Context run = base::Context::Background().WithCancel();
    c.setup(e, run);
    base::Error err = e.Process(run, folder, asr::testing::ModelsDir(), 0);
    EXPECT_TRUE(c.want(err)) << err.message();
    EXPECT_EQ(ReadText(file("transcript.md")), "старый");
    EXPECT_TRUE(progress.empty() || std::get<0>(progress.back()) != "склейка");
    progress.clear();
  }
  // Removes the plain file left in place of out/ by the last case.
  std::filesystem::remove(file("out"));
}

TEST_F(Pipeline, TranscriptWriteFailure) {
  asr::testing::WriteWav(file("me.wav"), asr::PCM(16000, 0.0f));
  // A directory where transcript.md should go makes the final write fail, and the error must name
  // the file.
  std::filesystem::create_directory(file("transcript.md"));
  base::Error err = process();
  EXPECT_THAT(err.message(), ::testing::HasSubstr("transcript.md"));
  // The temporary file does not stay behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  // Only the track, out and the blocking directory remain, so the temporary file used for the
  // write was removed.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("me.wav", "out", "transcript.md"));
}

// Links planted in a meeting folder lead nowhere: processing neither reads
// a track nor writes out/*.json through one, and what lies outside stays
// as it was.
TEST_F(Pipeline, LinksInTheMeetingFolderAreNotFollowed) {
  // A sibling of the meeting folder, whose listing must stay the same.
  const std::string outside = tmp / "outside";
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* wantError;  // part of the error; "" for success
    std::vector<std::string> recognized;  // tracks handed to the recogniser
  } cases[] = {
      {"out is a link out of the folder",
       [&] {
         asr::testing::WriteWav(file("me.wav"), asr::PCM(16000, 0.1f));
         // The track is read and recognised, but the sidecars must not be written through the out
         // link, so the run fails with out/ in the message.
         std::filesystem::create_directory_symlink(outside, file("out"));
       },
       "out/", {"me.wav"}},
      {"a track is a link to audio elsewhere",
       [&] {
         asr::testing::WriteWav(outside + "/them.wav", asr::PCM(16000, 0.1f));
         // A linked track counts as absent, so with no other track the run fails with ErrNoWAV and
         // the recogniser is never called.
         std::filesystem::create_symlink(outside + "/them.wav", file("me.wav"));
       },
       "нет ни them.wav, ни me.wav", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from an empty folder and an empty outside directory.
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside);
    c.plant();
    std::vector<std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(outside)) before.push_back(e.path().filename());
    std::vector<std::string> recognized;
    engine.Recognize = [&](const base::Context&, const std::string& wav, const std::string&) -> base::Result<Segments> {
      recognized.push_back(std::filesystem::path(wav).filename());
      return Segments{{0ns, 1s, "слово", std::nullopt}};
    };
    base::Error err = process();
    // An error is expected in every case.
    ASSERT_TRUE(err) << "processed through a link";
    EXPECT_THAT(err.message(), ::testing::HasSubstr(c.wantError));
    EXPECT_EQ(recognized, c.recognized);
    std::vector<std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(outside)) after.push_back(e.path().filename());
    EXPECT_EQ(after, before) << "nothing written outside";
  }
}

// The default diarizer: the real toolkit over the small models that answer to
// two synthetic voices, a tone at 300 Hz (A) and one at 1500 Hz (B).
class RealDiarizer : public Pipeline {
 protected:
  // The library stays loaded so that what the toolkit never frees is
  // reported against its name.
  static void SetUpTestSuite() {
    Pipeline::SetUpTestSuite();
    // The handle is opened once per suite and never closed.
    keep = ::dlopen(TOOLKIT_LIB, RTLD_NOW | RTLD_LOCAL);
  }
  static inline void* keep = nullptr;

  void SetUp() override {
    Pipeline::SetUp();
    // If the toolkit library failed to load, every test in the suite fails here with the loader's
    // message.
    ASSERT_NE(keep, nullptr) << ::dlerror();
    diarize::SetDir(DIARIZE_MODELS);
    platform::SetSherpaLibOverride(TOOLKIT_LIB);
  }
  void TearDown() override {
    platform::SetSherpaLibOverride("");
    diarize::SetDir("");
  }
};

TEST_F(RealDiarizer, VoicesBecomeSpeakers) {
  constexpr double part = 10;
  asr::PCM pcm;
  // Three 10 s parts at 300, 1500 and 300 Hz make 30 s, or 480000 samples, at 16000 Hz.
  for (double hz : {300.0, 1500.0, 300.0})
    for (size_t i = 0; i < size_t(part * 16000); ++i) pcm.push_back(float(0.3 * std::sin(2 * M_PI * hz * double(i) / 16000)));
  asr::testing::WriteWav(file("them.wav"), pcm);
  engine.RecognizePCM = [](const base::Context&, std::span<const float> piece, const std::string&) -> base::Result<Segments> {
    // At 16000 Hz one sample lasts 62500 ns, so the segment spans exactly the piece it was given.
    return Segments{{0ns, std::chrono::nanoseconds(int64_t(piece.size()) * 62500), "реплика", std::nullopt}};
  };
  ASSERT_FALSE(process());

  auto diar = nlohmann::json::parse(ReadText(file("out/them.diar.json"))).at("turns");
  ASSERT_EQ(diar.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Each turn must lie within 0.5 s of its 10 s part, with speakers 0, 1, 0 for tones A, B, A.
    EXPECT_NEAR(diar[i].at("start").get<double>(), part * double(i), 0.5) << i;
    EXPECT_NEAR(diar[i].at("end").get<double>(), part * double(i + 1), 0.5) << i;
    EXPECT_EQ(diar[i].at("speaker").get<int>(), i == 1 ? 1 : 0) << i;
  }
  // A, B, A: three lines of two speakers.
  std::string md = ReadText(file("transcript.md"));
  EXPECT_THAT(md, ::testing::StartsWith("# Транскрипт: 2026-03-14_10-30_beef\n\n**[00:00] Собеседник 1:** реплика\n\n"));
  size_t b = md.find("] Собеседник 2:** реплика\n\n");
  EXPECT_NE(b, std::string::npos);
  EXPECT_NE(md.find("] Собеседник 1:** реплика\n", b), std::string::npos);
  // The toolkit's own progress turned the stage into percentages.
  std::vector<std::string> stages;
  for (const auto& p : progress) stages.push_back(std::get<0>(p));
  // The toolkit's progress turns the diarization stage name into a percentage, which reaches 100%.
  EXPECT_THAT(stages, ::testing::Contains("разметка голосов, 100%"));
  EXPECT_TRUE(logs.empty()) << logs[0];
}

// Worked cases: crawlCells(3, 16, 1, 2) is 3 + 13/2 floored to 9. Done values outside 0..total are
// clamped, so -4 gives 3 and 7 gives 16. A total of 0 or less gives lo, and a total of 1e9 must
// not overflow.
TEST(Progress, Cells) {
  struct Case {
    int lo, hi, done, total, want;
  } cases[] = {
      {3, 16, 0, 0, 3},   {3, 16, 5, -1, 3},  {3, 16, 1, 2, 9},    {3, 16, 2, 2, 16}, {3, 16, 7, 2, 16},
      {3, 16, -4, 2, 3},  {16, 19, 1, 3, 17}, {1, 3, 5, 10, 2},    {1, 3, 9, 10, 2},  {1, 3, 10, 10, 3},
      {3, 16, 1, 1000000000, 3},  // no overflow on large counts
  };
  for (const auto& c : cases)
    EXPECT_EQ(crawlCells(c.lo, c.hi, c.done, c.total), c.want) << c.lo << " " << c.hi << " " << c.done << "/" << c.total;
  // clampPct floors the percentage (1 of 3 is 33), keeps it within 0..100, gives 0 for a zero
  // total, and must not overflow at 2e9.
  EXPECT_EQ(clampPct(5, 10), 50);
  EXPECT_EQ(clampPct(1, 3), 33);
  EXPECT_EQ(clampPct(12, 10), 100);
  EXPECT_EQ(clampPct(-1, 10), 0);
  EXPECT_EQ(clampPct(3, 0), 0);
  EXPECT_EQ(clampPct(2000000000, 2000000000), 100);
}

TEST(Progress, LineKeepsThreeTexts) {
  keepLine line;
  std::vector<std::string> got;
  // The line keeps the last three non-empty texts joined by spaces; an empty text leaves it
  // unchanged.
  for (const char* t : {"A", "", "B", "C", "D"}) got.push_back(line.push(t));
  EXPECT_EQ(got, (std::vector<std::string>{"A", "A", "A B", "A B C", "B C D"}));
  // lastSegText returns the last non-empty segment text, or "" when there is none.
  EXPECT_EQ(lastSegText({{0ns, 1s, "a", {}}, {1s, 2s, "b", {}}, {2s, 3s, "", {}}}), "b");
  EXPECT_EQ(lastSegText({}), "");
}

TEST(Sidecars, Encoding) {
  EXPECT_EQ(*encodeSegments({}), R"({"segments":[]})");
  EXPECT_EQ(*encodeTurns({}), R"({"turns":[]})");
  EXPECT_EQ(*encodeSegments({{1500ms, 2040ms, "a<b>&c \"д\"", 0}, {-1s, 3s, "", std::nullopt}}),
            R"({"segments":[{"start":1.5,"end":2.04,"text":"a\u003cb\u003e\u0026c \"д\"","speaker":0},)"
            R"({"start":-1,"end":3,"text":""}]})");
  // Turns keep the toolkit's single-precision values, widened.
  EXPECT_EQ(*encodeTurns({{double(1.3f), 2.5, 4}}), R"({"turns":[{"start":1.2999999523162842,"end":2.5,"speaker":4}]})");
  // A NaN time cannot be encoded and must produce an error rather than JSON.
  EXPECT_FALSE(encodeTurns({{std::nan(""), 1, 0}}).ok());
}

TEST(Pieces, CutAndSplit) {
  asr::PCM pcm(100);
  struct Case {
    diarize::Turn t;
    int sr;
    size_t offset, size;
  } cases[] = {
      {{0.25, 0.5, 0}, 100, 25, 25}, {{-1, 0.1, 0}, 100, 0, 10}, {{0.9, 5, 0}, 100, 90, 10},
      {{0.5, 0.5, 0}, 100, 0, 0},    {{0.6, 0.5, 0}, 100, 0, 0}, {{2, 3, 0}, 100, 0, 0},
      {{0, 1, 0}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Worked cases at 100 Hz: turn 0.25–0.5 is samples 25..50. A negative start clamps to 0, an
    // end past the track clamps to 100, and an empty or reversed turn, a turn past the end, or a
    // zero rate gives nothing. The result points into pcm.
    auto cut = cutPCM(pcm, c.sr, c.t);
    EXPECT_EQ(cut.size(), c.size) << c.t.Start << ".." << c.t.End;
    if (!cut.empty()) {
      EXPECT_EQ(cut.data() - pcm.data(), ptrdiff_t(c.offset));
    }
  }
  // Pieces are at most 25 s long, which at rate 2 is 50 samples, so 60 samples split into 50 and
  // 10; the second piece views pcm from offset 50.
  auto pieces = splitPCM(std::span<const float>(pcm).first(60), 2);  // 50 samples a piece
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 50u);
  EXPECT_EQ(pieces[1].size(), 10u);
  EXPECT_EQ(pieces[1].data(), pcm.data() + 50);
  // Empty input still gives one empty piece, matching the 0-sample piece in SubstituteRecognizers.
  ASSERT_EQ(splitPCM({}, 16000).size(), 1u);
  Segments segs = {{1s, 2s, "x", std::nullopt}};
  // The 1–2 s segment must become 11.5–12.5 s and take the turn's speaker, 3.
  stampTurn(segs, {10, 20, 3}, 8000, 16000);
  EXPECT_EQ(segs[0], (asr::Segment{11500ms, 12500ms, "x", 3}));
  // Turn seconds become durations: 1.5 becomes 1500 ms and 2.25 becomes 2250 ms.
  auto turns = toASRTurns({{1.5, 2.25, 4}});
  EXPECT_EQ(turns[0].Start, 1500ms);
  EXPECT_EQ(turns[0].End, 2250ms);
  EXPECT_EQ(turns[0].Speaker, 4);
}

TEST(ModelDirectory, SetAtStartUp) {
  // The directory must be set before it can be read; clearing it at the end returns it to the
  // unset state.
  auto unset = ModelDir();
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message(), "каталог моделей GigaAM не задан");
  SetModelDir("/models");
  EXPECT_EQ(ModelDir().value_or(""), "/models");
  SetModelDir("");
}

}  // namespace
}  // namespace transcript
