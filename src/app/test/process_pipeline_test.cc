// A meeting folder turned into its transcript through the HTTP interface by
// the real pipeline over the small recognition models.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/process.h"
#include "asr/engine.h"
#include "asr/test/test_audio.h"
#include "base/log.h"
#include "base/testing/files.h"
#include "diarize/diarize.h"
#include "handler/handler.h"
#include "handler/test/fakes.h"
#include "platform/file_tree.h"

namespace app {
namespace {

using base::testing::ReadText;
using asr::testing::Say;
using asr::testing::Synth;

// What processing one meeting through the HTTP interface gave.
struct JobRun {
  int status = 0;
  std::string body;
  std::vector<std::string> logs;
  bool busyAfter = true;
};

JobRun processOverHTTP(base::testing::TempDir& tmp, const std::string& root, const std::string& name) {
  asr::SetORTLibOverride(std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so");
  // Without diarization models the remote side is recognised whole.
  std::filesystem::create_directories(tmp / "no-models");
  diarize::SetDir(tmp / "no-models");

  JobRun run;
  std::mutex mu;
  auto old = base::SetLogSink([&](std::string_view line) {
    std::lock_guard l(mu);
    run.logs.emplace_back(line);
  });
  auto processor =
      std::make_shared<meetingProcessor>(meetingProcessor::Deps{.root = root, .modelDir = asr::testing::ModelsDir()});
  {
    handler::testing::LiveServer s(handler::New(std::make_shared<platform::EmbeddedTree>(),
                                                std::make_shared<journal::Journal>(root), nullptr, processor));
    auto c = s.Client();
    c.set_read_timeout(120, 0);
    auto res = c.Post("/api/meetings/" + name + "/process", "", "application/json");
    EXPECT_TRUE(res) << httplib::to_string(res.error());
    if (res) {
      run.status = res->status;
      run.body = res->body;
    }
  }
  base::SetLogSink(old);
  run.busyAfter = processor->Status().second;
  return run;
}

bool logged(const JobRun& run, const std::string& text) {
  for (const auto& l : run.logs) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(ProcessingPipeline, TranscriptOfAMeeting) {
  base::testing::TempDir tmp;
  const std::string name = "2026-03-14_10-30_beef";
  const std::string root = tmp / "records";
  const std::string dir = root + "/" + name;
  std::filesystem::create_directories(dir);
  asr::testing::WriteWav(dir + "/them.wav", Synth(Say("привет это тест", 0.4), 2.0));
  asr::testing::WriteWav(dir + "/me.wav", Synth(Say("бюджет идея", 3.0), 4.0));

  JobRun run = processOverHTTP(tmp, root, name);
  EXPECT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.body, "{\"ok\":true}\n");
  EXPECT_EQ(ReadText(dir + "/transcript.md"),
            "# Транскрипт: " + name + "\n\n"
            "**[00:00] Собеседники:** привет это тест\n\n"
            "**[00:03] Я:** бюджет идея\n");
  EXPECT_FALSE(run.busyAfter);
  // The pipeline's own messages carry the meeting's name.
  EXPECT_TRUE(logged(run, "разбор " + name + ": разметка голосов пропущена: ")) << ::testing::PrintToString(run.logs);
}

// A FIFO named me.wav would hold the job until something wrote to it; it
// is refused instead, and the job ends with an error.
TEST(ProcessingPipeline, ATrackThatIsNoFileEndsTheJob) {
  base::testing::TempDir tmp;
  const std::string name = "2026-03-14_11-00_f1f0";
  const std::string root = tmp / "records";
  const std::string dir = root + "/" + name;
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir + "/me.wav").c_str(), 0600), 0);

  JobRun run = processOverHTTP(tmp, root, name);
  EXPECT_EQ(run.status, 500) << run.body;
  EXPECT_FALSE(run.busyAfter);
  EXPECT_FALSE(std::filesystem::exists(dir + "/transcript.md"));
  EXPECT_TRUE(logged(run, "разбор " + name + ": wav: " + dir + "/me.wav: не обычный файл"))
      << ::testing::PrintToString(run.logs);
}

}  // namespace
}  // namespace app
