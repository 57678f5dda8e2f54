// A meeting followed while it records, as the program wires it: the real
// helper process follows tracks that grow at the writer's flush cadence,
// survives a kill -9, writes the draft at stop, and the job that follows
// gives the very bytes a cold run on a copy of the tracks gives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/process.h"
#include "asr/engine.h"
#include "asr/test/test_audio.h"
#include "base/testing/files.h"
#include "base/testing/poll.h"
#include "diarize/diarize.h"
#include "record/live.h"
#include "tapedeck/testing/grow.h"
#include "transcript/live.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asr::testing::Say;
using asr::testing::Synth;
using base::testing::ReadText;

constexpr char kName[] = "2026-03-14_10-30_beef";
constexpr auto kWait = 120s;
const char* const kOutputs[] = {"out/me.json",    "out/them.json",  "out/dialogue.json", "transcript.md",
                                "transcript.srt", "transcript.vtt", "transcript.txt"};

bool eventually(const std::function<bool()>& cond) { return base::testing::Eventually(cond, kWait); }

// The cache entries of a track's folder and their inodes.
std::map<std::string, ino_t> entries(const std::string& dir) {
  std::map<std::string, ino_t> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) out[e.path().filename()] = st.st_ino;
  }
  return out;
}

std::vector<float> speech(const std::vector<std::pair<std::string, double>>& said, double seconds) {
  std::vector<asr::testing::Word> w;
  for (const auto& [text, at] : said)
    for (auto& x : Say(text, at)) w.push_back(x);
  return Synth(w, seconds);
}

TEST(LiveMeeting, FollowedKilledDraftedAndProcessedToTheSameBytes) {
  const std::string ortLib = std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so";
  asr::SetORTLibOverride(ortLib);
  ::umask(022);
  base::testing::TempDir tmp;
  // Without diarization models the remote side is recognised whole, from
  // the cache as well.
  fs::create_directories(tmp / "no-models");
  diarize::SetDir(tmp / "no-models");
  const std::string root = tmp / "records", coldRoot = tmp / "cold";
  const std::string dir = root + "/" + kName;
  fs::create_directories(dir);

  auto processor = std::make_shared<meetingProcessor>(
      meetingProcessor::Deps{.root = root, .modelDir = asr::testing::ModelsDir()});
  std::mutex mu;
  std::string draft;
  bool done = false;
  base::Error jobErr;
  record::LiveHelper live({.program = std::string(RECH_BINARY_DIR) + "/bin/rechevik-live",
                           .modelDir = asr::testing::ModelsDir(),
                           .ortLib = ortLib,
                           // The lowest priority would get no processor at
                           // all on a test machine busy by design.
                           .lowestPriority = false,
                           .restartDelay = 200ms,
                           .AfterStop = [&](const std::string& name, const fs::path&) {
                             std::string seen = ReadText(dir + "/transcript.md");
                             base::Error err = processor->Process(base::Context::Background(), name, 0);
                             std::lock_guard l(mu);
                             draft = seen;
                             jobErr = err;
                             done = true;
                           }});
  live.Started(kName, dir);

  const std::string meCache = transcript::chunkCacheDir(dir, "me.wav");
  const std::string themCache = transcript::chunkCacheDir(dir, "them.wav");
  std::map<std::string, ino_t> before[2];
  bool killed = false;
  int rounds = 0;
  using namespace tapedeck::testing;
  GrowTracks({{dir + "/me.wav",
               speech({{"бюджет идея план", 3.0}, {"проект задача", 22.8}, {"итог встреча", 69.0}}, 76.0),
               kMicFormat},
              {dir + "/them.wav",
               speech({{"привет это тест", 0.4}, {"мы обсудили план", 45.6}, {"отчёт время", 70.0}}, 75.0),
               kMonitorFormat}},
             [&] {
               std::this_thread::sleep_for(10ms);
               // At 50 s, once each track has a chunk in the cache, the
               // helper dies as if killed by the system.
               if (killed || ++rounds < 500) return;
               ASSERT_TRUE(eventually([&] { return !entries(meCache).empty() && !entries(themCache).empty(); }));
               before[0] = entries(meCache);
               before[1] = entries(themCache);
               auto pids = live.running();
               ASSERT_EQ(pids.size(), 1u);
               ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
               killed = true;
             });
  ASSERT_TRUE(killed) << "the helper never cached a chunk while the tracks grew";
  live.Stopped(kName, dir);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return done;
  }));
  EXPECT_GE(live.starts(), 2);
  EXPECT_FALSE(jobErr) << jobErr.message();
  // The draft was there when the job began: the remote side as one voice.
  EXPECT_TRUE(draft.starts_with(std::string(transcript::draftNotice) + "\n\n# Транскрипт: ")) << draft;
  EXPECT_NE(draft.find("Собеседники:** привет это тест"), std::string::npos) << draft;

  // What was cached before the kill was taken again as it was, never
  // recognised and written anew; the chunks of the whole tracks are all
  // there.
  for (int i = 0; i < 2; i++) {
    auto after = entries(i == 0 ? meCache : themCache);
    for (const auto& [name, ino] : before[i]) {
      ASSERT_TRUE(after.count(name)) << name;
      EXPECT_EQ(after[name], ino) << name;
    }
    EXPECT_EQ(after.size(), 3u);
  }

  // A cold run on a copy of the finished tracks.
  const std::string cold = coldRoot + "/" + kName;
  fs::create_directories(cold);
  for (const char* t : {"me.wav", "them.wav"}) fs::copy_file(dir + "/" + t, cold + "/" + t);
  meetingProcessor coldJob({.root = coldRoot, .modelDir = asr::testing::ModelsDir()});
  ASSERT_FALSE(coldJob.Process(base::Context::Background(), kName, 0));
  for (const char* f : kOutputs) {
    ASSERT_TRUE(fs::exists(cold + "/" + f)) << f;
    EXPECT_EQ(ReadText(dir + "/" + f), ReadText(cold + "/" + f)) << f;
  }
}

}  // namespace
}  // namespace app
