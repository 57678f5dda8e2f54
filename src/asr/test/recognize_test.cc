// Recognition end to end: real features, the real ONNX Runtime sessions over
// the small generated models, the real greedy loop, chunking and stitching.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "asr/engine_cache.h"
#include "asr/rnnt.h"
#include "asr/transcribe.h"
#include "base/testing/files.h"
#include "test_audio.h"

namespace asr {
namespace {

using namespace std::chrono_literals;
using testing::Say;
using testing::Synth;

class Recognize : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetORTLibOverride(std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so"); }
  base::testing::TempDir dir;
};

std::chrono::nanoseconds at(double s) { return std::chrono::nanoseconds(std::llround(s * 1e9)); }

TEST_F(Recognize, ShortTrack) {
  std::string wav = dir / "me.wav";
  testing::WriteWav(wav, Synth(Say("привет это тест", 0.4), 3.0));
  std::vector<std::tuple<int, int, std::string>> progress;
  auto segs = TranscribeProgress(base::Context::Background(), wav, testing::ModelsDir(),
                                 [&](int d, int t, const std::string& s) { progress.emplace_back(d, t, s); });
  ASSERT_TRUE(segs.ok()) << segs.error().message();
  ASSERT_EQ(segs->size(), 1u);
  // Words at 0.4, 0.8 and 1.2 s; the segment ends one encoder frame after
  // the last word's first frame.
  EXPECT_EQ((*segs)[0], (Segment{400ms, 1240ms, "привет это тест", std::nullopt}));
  EXPECT_EQ(progress, (std::vector<std::tuple<int, int, std::string>>{{1, 1, "привет это тест"}}));
}

TEST_F(Recognize, EncodedLengthForms) {
  // However the encoder reports its length, an impossible one means the whole
  // time axis; a shorter one cuts the frames.
  auto pcm = Synth(Say("мы обсудили план", 0.4, 0.2, 0.6), 3.0);  // 75 encoder frames, words at 10, 30, 50
  struct Case {
    const char* mode;
    std::string want;
  } cases[] = {{"zero", "мы обсудили план"}, {"big", "мы обсудили план"}, {"int32", "мы обсудили план"},
               {"half", "мы обсудили"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto segs = TranscribePCM(base::Context::Background(), pcm, testing::ModelsDir(c.mode));
    ASSERT_TRUE(segs.ok()) << segs.error().message();
    // the words stand 0.6 s apart: each is a segment of its own
    std::string heard;
    for (const auto& s : *segs) heard += (heard.empty() ? "" : " ") + s.Text;
    EXPECT_EQ(heard, c.want);
  }
}

TEST_F(Recognize, NothingToHear) {
  struct Case {
    const char* name;
    PCM pcm;
  } cases[] = {{"empty", {}}, {"shorter than a frame", PCM(319, 0.3f)}, {"silence", PCM(48000, 0.0f)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segs = TranscribePCM(base::Context::Background(), c.pcm, testing::ModelsDir());
    ASSERT_TRUE(segs.ok()) << segs.error().message();
    EXPECT_TRUE(segs->empty());
  }
}

// Words every 0.48 s from 0.4 s to past 29 s, cycling through the test
// vocabulary, so the 2 s overlap of the two chunks holds five of them.
std::vector<testing::Word> longSpeech(std::vector<std::string>& words) {
  static const char* vocabWords[] = {"мы", "обсудили", "план", "на", "следующую", "неделю", "и",
                                     "бюджет", "привет", "это", "тест", "речь", "звук", "слово",
                                     "время", "день", "работа", "вопрос", "ответ", "проект", "задача",
                                     "встреча", "команда", "дело", "отчёт", "идея", "итог", "запись"};
  std::vector<testing::Word> out;
  for (int i = 0; 0.4 + 0.48 * i + 0.2 < 29.6; i++) {
    std::string w = vocabWords[i % 28];
    words.push_back(w);
    out.push_back({w, (40 + 48 * i) / 100.0, 0.2});
  }
  return out;
}

std::string join(const std::vector<std::string>& w, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; i++) s += (s.empty() ? "" : " ") + w[i];
  return s;
}

TEST_F(Recognize, LongTrackIsStitchedAtTheOverlap) {
  std::vector<std::string> words;
  auto speech = longSpeech(words);
  std::string wav = dir / "them.wav";
  testing::WriteWav(wav, Synth(speech, 30.0));
  std::vector<std::string> added;
  auto segs = TranscribeProgress(base::Context::Background(), wav, testing::ModelsDir(),
                                 [&](int, int total, const std::string& s) {
                                   EXPECT_EQ(total, 2);
                                   added.push_back(s);
                                 });
  ASSERT_TRUE(segs.ok()) << segs.error().message();
  ASSERT_EQ(segs->size(), 2u);
  // Word 47 starts at 22.96 s, so the second chunk (from 23 s) hears it
  // from its first frame; the first chunk hears words 0..51 (the last at
  // 24.88 s), both hear 47..51 and they are kept once, in the first.
  EXPECT_EQ((*segs)[0], (Segment{400ms, 23s, join(words, 0, 52), std::nullopt}));
  EXPECT_EQ((*segs)[1], (Segment{23s, at(0.4 + 0.48 * double(words.size() - 1) + 0.04),
                                 join(words, 52, words.size()), std::nullopt}));
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[1], join(words, 52, words.size()));
}

TEST_F(Recognize, TurnsCarrySpeakersAndTrackTimes) {
  std::vector<std::string> words;
  auto speech = longSpeech(words);
  std::string wav = dir / "them.wav";
  testing::WriteWav(wav, Synth(speech, 30.0));
  // Turn 0 spans two chunks; turn 1 is short and starts mid-track.
  std::vector<Turn> turns = {{0s, 27s, 0}, {at(27.28), at(29.2), 1}};
  std::vector<std::tuple<int, int>> progress;
  auto segs = TranscribeTurnsProgress(base::Context::Background(), wav, testing::ModelsDir(), turns,
                                      [&](int d, int t, const std::string&) { progress.emplace_back(d, t); });
  ASSERT_TRUE(segs.ok()) << segs.error().message();
  ASSERT_EQ(segs->size(), 3u);
  EXPECT_EQ((*segs)[0].Speaker, 0);
  EXPECT_EQ((*segs)[0].Text, join(words, 0, 52));
  EXPECT_EQ((*segs)[1].Speaker, 0);
  // Words 52..55 start before 27 s (word 55 at 26.8 s ends after the turn
  // but its first frames are inside it).
  EXPECT_EQ((*segs)[1].Text, join(words, 52, 56));
  EXPECT_EQ((*segs)[2].Speaker, 1);
  EXPECT_EQ((*segs)[2].Start, at(27.28));  // word 56, on the track's time line
  EXPECT_EQ((*segs)[2].Text, join(words, 56, 60));
  EXPECT_EQ(progress, (std::vector<std::tuple<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(Recognize, CancellationAndErrors) {
  auto cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // The token is checked before the file is read.
  auto r = TranscribeProgress(cancelled, dir / "absent.wav", testing::ModelsDir(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  auto t = TranscribeTurnsProgress(cancelled, dir / "absent.wav", testing::ModelsDir(), {{0s, 1s, 0}}, nullptr);
  EXPECT_TRUE(base::Is(t.error(), base::ErrCanceled));
  auto p = TranscribePCM(cancelled, PCM(100), testing::ModelsDir());
  EXPECT_TRUE(base::Is(p.error(), base::ErrCanceled));

  // Cancelled during the first turn: its chunk finishes and reports, the
  // second turn never starts and nothing partial comes back.
  std::string wav = dir / "turns.wav";
  testing::WriteWav(wav, Synth(Say("привет это тест", 0.4), 4.0));
  auto ctx = base::Context::Background().WithCancel();
  int calls = 0;
  auto mid = TranscribeTurnsProgress(ctx, wav, testing::ModelsDir(), {{0s, 2s, 0}, {2s, 4s, 1}},
                                     [&](int, int total, const std::string&) {
                                       EXPECT_EQ(total, 2);
                                       calls++;
                                       ctx.Cancel();
                                     });
  ASSERT_FALSE(mid.ok());
  EXPECT_TRUE(base::Is(mid.error(), base::ErrCanceled));
  EXPECT_EQ(calls, 1);

  // A model folder missing its joint network.
  std::string models = dir / "models";
  std::filesystem::copy(testing::ModelsDir(), models);
  std::filesystem::remove(models + "/v3_e2e_rnnt_joint.onnx");
  auto missing = TranscribePCM(base::Context::Background(), PCM(16000), models);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "модель v3_e2e_rnnt_joint.onnx: stat " + models + "/v3_e2e_rnnt_joint.onnx: no such file or directory");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  // A network file that is not a model: the session error names the network.
  base::testing::WriteText(models + "/v3_e2e_rnnt_joint.onnx", "not a model");
  auto broken = loadEngine(models);
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("joint: "));
}

TEST_F(Recognize, ConcurrentRecognitionsShareTheEngine) {
  auto a = Synth(Say("привет это тест", 0.4), 3.0);
  auto b = Synth(Say("задача встреча команда дело", 0.8), 4.0);
  ASSERT_FALSE(WarmEngine(testing::ModelsDir()));
  std::string gotA, gotB;
  std::thread ta([&] {
    for (int i = 0; i < 3; i++) {
      auto s = TranscribePCM(base::Context::Background(), a, testing::ModelsDir());
      gotA = s.ok() && s->size() == 1 ? (*s)[0].Text : "error";
      if (gotA != "привет это тест") return;
    }
  });
  std::thread tb([&] {
    for (int i = 0; i < 3; i++) {
      auto s = TranscribePCM(base::Context::Background(), b, testing::ModelsDir());
      gotB = s.ok() && s->size() == 1 ? (*s)[0].Text : "error";
      if (gotB != "задача встреча команда дело") return;
    }
  });
  ta.join();
  tb.join();
  EXPECT_EQ(gotA, "привет это тест");
  EXPECT_EQ(gotB, "задача встреча команда дело");
}

std::string run(const std::string& cmd, int& status) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = ::pclose(p);
  return out;
}

TEST_F(Recognize, CommandLineTool) {
  std::string tool = std::string(RECH_BINARY_DIR) + "/bin/rechevik-transcribe";
  std::string wav = dir / "a<b.wav";
  testing::WriteWav(wav, Synth(Say("привет это тест", 0.4), 3.0));
  int status = 0;
  std::string out = run(tool + " --models " + testing::ModelsDir() + " '" + wav + "' 2>/dev/null", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, R"({"segments":[{"start":0.4,"end":1.24,"text":"привет это тест"}]})" "\n");

  out = run(tool + " --mel '" + wav + "'", status);
  EXPECT_EQ(status, 0);
  auto mel = nlohmann::json::parse(out);
  ASSERT_EQ(mel.size(), 64u);
  EXPECT_EQ(mel[0].size(), 299u);
  EXPECT_NEAR(mel[5][0].get<double>(), -20.7233, 1e-4);

  std::string empty = dir / "models-empty";
  std::filesystem::create_directory(empty);
  out = run(tool + " --models " + empty + " '" + wav + "' 2>&1", status);
  EXPECT_NE(status, 0);
  EXPECT_THAT(out, ::testing::StartsWith("модель v3_e2e_rnnt_encoder.onnx: "));
}

}  // namespace
}  // namespace asr
