// A meeting folder turned into its transcript through the HTTP interface by
// the real pipeline over the small recognition models.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/process.h"
#include "asr/engine.h"
#include "asr/test/test_audio.h"
#include "base/log.h"
#include "diarize/diarize.h"
#include "handler/handler.h"
#include "handler/test/fakes.h"
#include "platform/file_tree.h"

namespace app {
namespace {

using asr::testing::Say;
using asr::testing::Synth;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProcessingPipeline, TranscriptOfAMeeting) {
  asr::SetORTLibOverride(std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so");
  asr::testing::TempDir tmp;
  const std::string name = "2026-03-14_10-30_beef";
  const std::string root = tmp.file("records");
  const std::string dir = root + "/" + name;
  std::filesystem::create_directories(dir);
  asr::testing::WriteWav(dir + "/them.wav", Synth(Say("привет это тест", 0.4), 2.0));
  asr::testing::WriteWav(dir + "/me.wav", Synth(Say("бюджет идея", 3.0), 4.0));
  // Without diarization models the remote side is recognised whole.
  std::filesystem::create_directories(tmp.file("no-models"));
  diarize::SetDir(tmp.file("no-models"));

  std::mutex mu;
  std::vector<std::string> logs;
  auto old = base::SetLogSink([&](std::string_view line) {
    std::lock_guard l(mu);
    logs.emplace_back(line);
  });

  auto processor =
      std::make_shared<meetingProcessor>(meetingProcessor::Deps{.root = root, .modelDir = asr::testing::ModelsDir()});
  {
    handler::testing::LiveServer s(handler::New(std::make_shared<platform::EmbeddedTree>(),
                                                std::make_shared<journal::Journal>(root), nullptr, processor));
    auto c = s.Client();
    c.set_read_timeout(120, 0);
    auto res = c.Post("/api/meetings/" + name + "/process", "", "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->body, "{\"ok\":true}\n");
  }
  base::SetLogSink(old);

  EXPECT_EQ(readFile(dir + "/transcript.md"),
            "# Транскрипт: " + name + "\n\n"
            "**[00:00] Собеседники:** привет это тест\n\n"
            "**[00:03] Я:** бюджет идея\n");
  EXPECT_FALSE(processor->Status().second);
  // The pipeline's own messages carry the meeting's name.
  bool skipped = false;
  for (const auto& l : logs) {
    skipped = skipped || l.find("разбор " + name + ": разметка голосов пропущена: ") != std::string::npos;
  }
  EXPECT_TRUE(skipped) << ::testing::PrintToString(logs);
}

}  // namespace
}  // namespace app
