// Recognition and diarization that follow a meeting while its tracks grow:
// the chunk and window caches, the live view, the draft, and the job that
// reuses the caches and gives the very bytes a run without them gives.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <map>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "asr/chunk_cache.h"
#include "asr/engine.h"
#include "asr/test/test_audio.h"
#include "asr/transcribe.h"
#include "asr/wav_reader.h"
#include "base/testing/files.h"
#include "diarize/diarize.h"
#include "platform/sherpa_lib.h"
#include "tapedeck/testing/grow.h"
#include "transcript/live.h"
#include "transcript/process.h"

namespace transcript {
namespace {

namespace fs = std::filesystem;
using asr::testing::Say;
using asr::testing::Synth;
using base::testing::ReadText;

constexpr char kName[] = "2026-03-14_10-30_beef";
// The files a processing run writes.
const char* const kOutputs[] = {"out/me.json",   "out/them.json",  "out/them.diar.json", "out/dialogue.json",
                                "transcript.md", "transcript.srt", "transcript.vtt",     "transcript.txt"};

// About 52 s of each side, with words inside the 2 s overlaps of the
// chunks (23–25 s and 46–48 s), so that stitching has work to do.
asr::PCM mePCM() {
  auto w = Say("бюджет идея план", 3.0);
  for (auto& x : Say("проект задача", 22.8)) w.push_back(x);
  for (auto& x : Say("итог встреча", 46.2)) w.push_back(x);
  return Synth(w, 52.0);
}
asr::PCM themPCM() {
  auto w = Say("привет это тест", 0.4);
  for (auto& x : Say("мы обсудили план", 23.6)) w.push_back(x);
  for (auto& x : Say("отчёт время", 45.8)) w.push_back(x);
  return Synth(w, 50.4);
}

// Both tracks written as the capture writes them.
void growMeeting(const std::string& dir, const std::function<void()>& between) {
  using namespace tapedeck::testing;
  GrowTracks({{dir + "/me.wav", mePCM(), kMicFormat}, {dir + "/them.wav", themPCM(), kMonitorFormat}}, between);
}

// The job as the program runs it, with a diarizer that finds two voices.
base::Error processMeeting(const std::string& dir) {
  Engine e;
  e.Diarize = [](std::span<const float> s, int sr, int) -> base::Result<std::vector<diarize::Turn>> {
    double end = double(s.size()) / sr;
    return std::vector<diarize::Turn>{{0.0, 20.0, 0}, {20.0, end, 1}};
  };
  return e.Process(base::Context::Background(), dir, asr::testing::ModelsDir(), 0);
}

size_t wholeChunks(size_t frames) {
  auto r = asr::chunkRanges(frames);
  return r.empty() ? 0 : r.size() - (r.back().size < asr::maxChunkSamples ? 1 : 0);
}

size_t cachedEntries(const std::string& dir) {
  if (!fs::exists(dir)) return 0;
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".json";
  return n;
}

class Live : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    asr::SetORTLibOverride(std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so");
    ::umask(022);
  }
  std::string meeting(const std::string& root) {
    std::string dir = (fs::path(tmp / root) / kName).string();
    fs::create_directories(dir);
    return dir;
  }
  // A copy of the finished tracks in a folder of the same name elsewhere.
  std::string copyTracks(const std::string& from, const std::string& root) {
    std::string dir = meeting(root);
    for (const char* t : {"me.wav", "them.wav"}) fs::copy_file(from + "/" + t, dir + "/" + t);
    return dir;
  }
  void expectSameOutputs(const std::string& a, const std::string& b) {
    ASSERT_TRUE(fs::exists(a + "/transcript.md"));
    for (const char* f : kOutputs) {
      ASSERT_EQ(fs::exists(a + "/" + f), fs::exists(b + "/" + f)) << f;
      if (fs::exists(a + "/" + f)) {
        EXPECT_EQ(ReadText(a + "/" + f), ReadText(b + "/" + f)) << f;
      }
    }
  }
  base::testing::TempDir tmp;
};

// The follower keeps up with tracks that grow as the capture writes them,
// never reading past what the headers describe; at the end the draft is
// there, and the job's outputs are byte for byte those of a run on a copy
// of the tracks without any cache.
TEST_F(Live, FollowsGrowingTracksAndTheJobGivesTheSameBytes) {
  std::string dir = meeting("live");
  Follower follower(dir, asr::testing::ModelsDir());
  size_t passes = 0;
  growMeeting(dir, [&] {
    auto taken = follower.Pass(base::Context::Background());
    ASSERT_TRUE(taken) << taken.error().message();
    passes++;
    // Only chunks the synced headers describe in whole are cached.
    for (const char* t : {"me", "them"}) {
      auto r = asr::WavReader::OpenSynced(dir + "/" + t + ".wav");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(cachedEntries(chunkCacheDir(dir, std::string(t) + ".wav")), wholeChunks(r->frames())) << t;
    }
  });
  ASSERT_GT(passes, 300u);
  // The view has both sides in time order and how far recognition got.
  auto view = nlohmann::json::parse(ReadText(dir + "/" + liveViewFile));
  EXPECT_GT(view["heard"].get<double>(), 45.0);
  EXPECT_GE(view["done"].get<double>(), 48.0 - 0.001);
  std::string seen;
  for (const auto& r : view["rows"]) seen += r["who"].get<std::string>() + ": " + r["text"].get<std::string>() + "\n";
  EXPECT_NE(seen.find("Я: бюджет идея план"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Собеседники: привет это тест"), std::string::npos) << seen;

  // At stop: the tails, and the draft with the remote side as one voice.
  ASSERT_FALSE(follower.Finish(base::Context::Background()));
  std::string draft = ReadText(dir + "/transcript.md");
  EXPECT_EQ(draft.substr(0, draft.find('\n')), draftNotice);
  EXPECT_NE(draft.find("Собеседники:** привет это тест"), std::string::npos) << draft;
  EXPECT_NE(draft.find("итог встреча"), std::string::npos) << draft;
  EXPECT_EQ(draft.find("Собеседник 1"), std::string::npos) << draft;
  EXPECT_FALSE(fs::exists(dir + "/out/dialogue.json"));

  std::string cold = copyTracks(dir, "cold");
  ASSERT_FALSE(processMeeting(dir));
  ASSERT_FALSE(processMeeting(cold));
  expectSameOutputs(dir, cold);
  EXPECT_NE(ReadText(dir + "/transcript.md").find("Собеседник 2"), std::string::npos);
  // A draft never replaces the final transcript.
  ASSERT_FALSE(follower.Finish(base::Context::Background()));
  EXPECT_EQ(ReadText(dir + "/transcript.md"), ReadText(cold + "/transcript.md"));
}

// The job takes a cached chunk only when it was made by the same models
// from the same samples; anything else is recognised again.
TEST_F(Live, TheJobTakesOnlyValidCachedChunks) {
  const std::string models = asr::testing::ModelsDir();
  auto key = asr::ModelKey(models);
  ASSERT_TRUE(key) << key.error().message();
  auto otherKey = asr::ModelKey(asr::testing::ModelsDir("zero"));
  ASSERT_TRUE(otherKey) << otherKey.error().message();
  ASSERT_NE(*key, *otherKey);
  const asr::PCM me = mePCM();
  std::string cold = meeting("cold");
  asr::testing::WriteWav(cold + "/me.wav", me);
  // The first chunk's samples as the file gives them back.
  auto track = asr::WavReader::Open(cold + "/me.wav");
  ASSERT_TRUE(track) << track.error().message();
  auto read = track->Read(0, asr::maxChunkSamples);
  ASSERT_TRUE(read) << read.error().message();
  const asr::PCM first = *read;
  asr::PCM shifted = first;
  shifted[1000] += 0.25f;
  const std::vector<asr::Segment> planted = {{std::chrono::seconds(1), std::chrono::seconds(2), "слово слово слово", std::nullopt}};

  struct Case {
    const char* what;
    std::function<void(const std::string& cacheDir)> plant;
    bool taken;
  } cases[] = {
      {"the same models and samples",
       [&](const std::string& d) { ASSERT_FALSE(asr::ChunkCache(d, *key).Store(0, 0, first, planted)); }, true},
      {"other models",
       [&](const std::string& d) { ASSERT_FALSE(asr::ChunkCache(d, *otherKey).Store(0, 0, first, planted)); },
       false},
      {"other samples",
       [&](const std::string& d) { ASSERT_FALSE(asr::ChunkCache(d, *key).Store(0, 0, shifted, planted)); }, false},
      {"another place on the track",
       [&](const std::string& d) { ASSERT_FALSE(asr::ChunkCache(d, *key).Store(0, 368000, first, planted)); },
       false},
      {"a damaged entry",
       [&](const std::string& d) {
         fs::create_directories(d);
         base::testing::WriteText(d + "/" + asr::ChunkCache::entryName(0), "{\"model\":");
       },
       false},
  };
  ASSERT_FALSE(processMeeting(cold));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = meeting(std::string("case-") + std::to_string(&c - cases));
    asr::testing::WriteWav(dir + "/me.wav", me);
    c.plant(chunkCacheDir(dir, "me.wav"));
    ASSERT_FALSE(processMeeting(dir));
    std::string md = ReadText(dir + "/transcript.md");
    EXPECT_EQ(md.find("слово слово слово") != std::string::npos, c.taken) << md;
    if (!c.taken) expectSameOutputs(dir, cold);
  }
}

// The remote track's diarization windows are done while it grows, each as
// soon as it is whole; the job then computes only the last one and gives
// the turns of a run without any cache.
TEST_F(Live, DiarizesTheRemoteWindowsAsTheyFillUp) {
  static void* keep = ::dlopen(TOOLKIT_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(keep, nullptr) << ::dlerror();
  diarize::SetDir(DIARIZE_MODELS);
  platform::SetSherpaLibOverride(TOOLKIT_LIB);
  // Voices A (300 Hz) and B (1500 Hz) taking turns, 33.3 s.
  asr::PCM them;
  for (int part = 0; part < 6; part++) {
    const double hz = part % 2 ? 1500 : 300;
    for (int i = 0; i < 88800; i++) them.push_back(float(0.2 * std::sin(2 * M_PI * hz * double(them.size()) / 16000)));
  }
  const std::string dir = meeting("diar");
  const std::string cache = dir + "/" + diarCacheDir;
  Follower follower(dir, asr::testing::ModelsDir());
  tapedeck::testing::GrowTracks({{dir + "/them.wav", them, tapedeck::testing::kMonitorFormat}}, [&] {
    ASSERT_TRUE(follower.Pass(base::Context::Background()));
    auto r = asr::WavReader::OpenSynced(dir + "/them.wav");
    ASSERT_TRUE(r) << r.error().message();
    // Never a window the header does not describe in whole.
    EXPECT_LE(size_t(follower.DiarizedWindows()), diarize::SettledWindows(r->frames(), diarize::Geometry{}).size());
  });
  ASSERT_TRUE(follower.Pass(base::Context::Background()));
  const auto whole = diarize::SettledWindows(them.size(), diarize::Geometry{});
  ASSERT_EQ(size_t(follower.DiarizedWindows()), whole.size());
  ASSERT_EQ(cachedEntries(cache), whole.size());
  std::map<std::string, ino_t> before;
  for (const auto& e : fs::directory_iterator(cache)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    before[e.path().filename()] = st.st_ino;
  }

  auto track = asr::ReadPCM(dir + "/them.wav");
  ASSERT_TRUE(track) << track.error().message();
  auto job = diarize::RunCached(base::Context::Background(), track->samples, 16000, 0, nullptr, dir, diarCacheDir);
  ASSERT_TRUE(job) << job.error().message();
  auto cold = diarize::RunWithProgress(track->samples, 16000, 0, nullptr);
  ASSERT_TRUE(cold) << cold.error().message();
  EXPECT_EQ(*job, *cold);
  ASSERT_EQ(job->size(), 6u);
  // Only the padded last window was added; the others were taken as kept.
  EXPECT_EQ(cachedEntries(cache), diarize::PlanWindows(them.size(), diarize::Geometry{}).size());
  for (const auto& [name, ino] : before) {
    struct stat st {};
    ASSERT_EQ(::stat((cache + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino) << name;
  }
  platform::SetSherpaLibOverride("");
  diarize::SetDir("");
}

}  // namespace
}  // namespace transcript
