// Dictation while the processing job recognises a meeting, as the program
// runs them: the job at nice 19, idle class, on a thread of its own (as after a
// recording's stop) through the real pipeline, dictation through its real
// recogniser, both over the same models, whose encoder costs seconds per
// 25 s chunk. The job's engine is the one the pipeline loads, watched only
// for when its encoder runs. A dictation started while a meeting chunk's
// encoder run is under way must be done before that run is.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/dictation.h"
#include "app/process.h"
#include "asr/engine.h"
#include "asr/test/test_audio.h"
#include "base/testing/files.h"
#include "base/testing/poll.h"
#include "diarize/diarize.h"
#include "transcript/process.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using asr::testing::Say;
using asr::testing::Synth;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// When the encoder runs of an engine start and end.
struct EncoderRuns {
  std::atomic<int> started{0}, ended{0};
  std::atomic<bool> idleClass{true};  // every run was under SCHED_IDLE at nice 19
};

class watchedEngine final : public asr::Engine {
 public:
  watchedEngine(std::unique_ptr<asr::Engine> real, EncoderRuns& runs) : real_(std::move(real)), runs_(runs) {}
  base::Result<asr::Frames> encode(const asr::Features& f) override {
    runs_.started++;
    if (::sched_getscheduler(0) != SCHED_IDLE || ::getpriority(PRIO_PROCESS, 0) != 19) runs_.idleClass = false;
    auto r = real_->encode(f);
    runs_.ended++;
    return r;
  }
  base::Result<asr::DecodeOut> decode(int64_t x, const std::vector<float>& h, const std::vector<float>& c) override {
    return real_->decode(x, h, c);
  }
  base::Result<std::vector<float>> joint(const std::vector<float>& enc, const std::vector<float>& dec) override {
    return real_->joint(enc, dec);
  }

 private:
  std::unique_ptr<asr::Engine> real_;
  EncoderRuns& runs_;
};

TEST(DictationBesideJob, NeverWaitsBehindAMeetingChunk) {
  // A session of its own, as the program has when the desktop or the
  // service manager starts it: the job's idle class yields to this
  // process's threads, not to whatever else the test runner's session
  // keeps busy (the kernel shares the processor between sessions first).
  (void)::setsid();
  asr::SetORTLibOverride(std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so");
  base::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "no-models");
  diarize::SetDir(tmp / "no-models");
  const std::string models = asr::testing::ModelsDir("slow");
  const std::string root = tmp / "records", name = "2026-03-14_10-30_beef";
  std::filesystem::create_directories(root + "/" + name);
  // A whole chunk of microphone track and a short one after it.
  asr::testing::WriteWav(root + "/" + name + "/me.wav", Synth(Say("мы обсудили план", 1.0), 30.0));

  auto dictate = newTranscriber(models);
  const asr::PCM phrase = Synth(Say("привет тест", 0.2), 1.2);
  auto timed = [&] {
    const auto t0 = Clock::now();
    auto text = dictate(base::Context::Background(), phrase);
    EXPECT_TRUE(text) << text.error().message();
    EXPECT_EQ(text.value_or(""), "привет тест");
    return Clock::now() - t0;
  };
  // Its own cost: the median of three after the run that loads the engine.
  (void)timed();
  std::vector<Clock::duration> own = {timed(), timed(), timed()};
  std::sort(own.begin(), own.end());

  EncoderRuns job;
  auto processor = std::make_shared<meetingProcessor>(meetingProcessor::Deps{
      .root = root,
      .modelDir = models,
      .transcribe = [&](const base::Context& ctx, const std::string& folder, const std::string& modelDir,
                        int speakers) {
        transcript::Engine e;
        e.LoadEngine = [&](const std::string& dir) -> base::Result<std::unique_ptr<asr::Engine>> {
          auto real = TRY(asr::loadEngine(dir));
          return std::unique_ptr<asr::Engine>(std::make_unique<watchedEngine>(std::move(real), job));
        };
        return e.Process(ctx, folder, modelDir, speakers);
      },
  });
  base::Error jobErr;
  std::thread worker([&] {
    LowerThreadPriority();
    jobErr = processor->Process(base::Context::Background(), name, 0);
  });
  ASSERT_TRUE(base::testing::Eventually([&] { return job.started > 0; }, 120s))
      << "the job never recognised a chunk";

  // Dictations a moment apart, as a user makes them, while the first
  // chunk's encoder runs.
  int beside = 0;
  Clock::duration slowest{};
  do {
    const auto took = timed();
    const bool stillEncoding = job.ended == 0;
    if (beside == 0) {
      EXPECT_TRUE(stillEncoding) << "the first dictation (" << seconds(took)
                                 << " s) waited for the meeting chunk's encoder run";
    }
    if (stillEncoding) {
      beside++;
      slowest = std::max(slowest, took);
    }
    if (!stillEncoding || beside >= 5) break;
    std::this_thread::sleep_for(500ms);
  } while (true);
  worker.join();
  EXPECT_FALSE(jobErr) << jobErr.message();
  EXPECT_TRUE(job.idleClass) << "the job's encoder ran above the idle class";
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER) << "dictation's thread was lowered with the job";
  EXPECT_TRUE(std::filesystem::exists(root + "/" + name + "/transcript.md"));
  std::printf("%d dictations beside the meeting chunk's encoder run, the slowest %.3f s; alone %.3f s\n", beside,
              seconds(slowest), seconds(own[1]));
}

}  // namespace
}  // namespace app
