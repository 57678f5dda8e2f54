// The detector with the real toolkit and both Silero models, on phrases
// spoken by a speech synthesiser.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/testing/files.h"
#include "platform/sherpa_lib.h"
#include "vad/vad.h"

namespace vad {
namespace {

using namespace std::chrono_literals;

const std::string kLib = std::string(RECH_BINARY_DIR) + "/lib/libsherpa-onnx-c-api.so";

std::vector<float> silence(double seconds) { return std::vector<float>(size_t(seconds * sampleRate), 0.0f); }

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Seconds from the first to the last clearly audible sample.
double voicedSeconds(const std::vector<float>& s) {
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (std::fabs(s[i]) > 0.01f) {
      first = std::min(first, i);
      last = i;
    }
  }
  return first < s.size() ? double(last - first + 1) / sampleRate : 0;
}

double secondsOf(const Samples& s) { return double(s.size()) / sampleRate; }

struct Run {
  std::vector<Samples> fed;      // phrases returned while feeding
  std::vector<Samples> flushed;  // phrases returned by the final flush
  std::vector<Samples> all() const {
    auto out = fed;
    out.insert(out.end(), flushed.begin(), flushed.end());
    return out;
  }
};

Run feedInBlocks(Detector& d, const std::vector<float>& stream, size_t block) {
  Run r;
  for (size_t i = 0; i < stream.size(); i += block) {
    size_t n = std::min(block, stream.size() - i);
    for (auto& p : d.Feed(std::span(stream).subspan(i, n))) r.fed.push_back(std::move(p));
  }
  r.flushed = d.Flush();
  return r;
}

class SileroTest : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    // Detectors open and close the library; the test keeps it loaded too, so
    // that what the toolkit keeps for the whole process is reported against
    // it (and suppressed) rather than against an unloaded module.
    static void* keep = ::dlopen(kLib.c_str(), RTLD_NOW | RTLD_LOCAL);
    (void)keep;
    phrase1_ = base::testing::ReadFloats(std::string(SPEECH_DIR) + "/phrase1.f32");
    phrase2_ = base::testing::ReadFloats(std::string(SPEECH_DIR) + "/phrase2.f32");
  }
  void SetUp() override {
    ASSERT_GT(phrase1_.size(), size_t(sampleRate));
    ASSERT_GT(phrase2_.size(), size_t(sampleRate));
    platform::SetSherpaLibOverride(kLib);
  }
  void TearDown() override { platform::SetSherpaLibOverride(""); }

  std::string model() const { return std::string(SILERO_DIR) + "/" + GetParam(); }

  Detector open() {
    auto d = Open(SILERO_DIR, model(), 800ms);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : Detector();
  }

  // Two phrases with a pause between them longer than the chunk silence.
  static std::vector<float> twoPhrases() {
    return concat({silence(0.5), phrase1_, silence(1.5), phrase2_, silence(1.5)});
  }

  static std::vector<float> phrase1_, phrase2_;
};

std::vector<float> SileroTest::phrase1_;
std::vector<float> SileroTest::phrase2_;

TEST_P(SileroTest, SilenceGivesNothing) {
  Detector d = open();
  auto r = feedInBlocks(d, silence(5), 512);
  EXPECT_TRUE(r.all().empty());
  EXPECT_FALSE(d.Speaking());
}

TEST_P(SileroTest, APhraseThenSilenceIsOnePhraseOfItsLength) {
  Detector d = open();
  auto r = feedInBlocks(d, concat({silence(0.5), phrase1_, silence(2)}), 512);
  ASSERT_EQ(r.fed.size(), 1u) << "the pause should end the phrase before the flush";
  EXPECT_TRUE(r.flushed.empty());
  EXPECT_NEAR(secondsOf(r.fed[0]), voicedSeconds(phrase1_), 0.5);
}

TEST_P(SileroTest, APauseLongerThanTheChunkSilenceSplits) {
  Detector d = open();
  auto r = feedInBlocks(d, twoPhrases(), 512);
  auto all = r.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NEAR(secondsOf(all[0]), voicedSeconds(phrase1_), 0.5);
  EXPECT_NEAR(secondsOf(all[1]), voicedSeconds(phrase2_), 0.5);

  // The same stream with a chunk silence longer than the pause is one phrase.
  auto patient = Open(SILERO_DIR, model(), 2500ms);
  ASSERT_TRUE(patient) << patient.error().message();
  EXPECT_EQ(feedInBlocks(*patient, twoPhrases(), 512).all().size(), 1u);
}

TEST_P(SileroTest, BlockSizeDoesNotMatter) {
  Detector ref = open();
  auto want = feedInBlocks(ref, twoPhrases(), 512).all();
  ASSERT_EQ(want.size(), 2u);
  for (size_t block : {size_t(1), size_t(511), size_t(513), size_t(4000)}) {
    SCOPED_TRACE(block);
    Detector d = open();
    EXPECT_EQ(feedInBlocks(d, twoPhrases(), block).all(), want);
  }
}

TEST_P(SileroTest, FlushReturnsTheUnfinishedPhrase) {
  Detector d = open();
  auto stream = concat({silence(0.5), phrase1_});
  std::vector<Samples> fed;
  for (size_t i = 0; i < stream.size(); i += 4000) {
    for (auto& p : d.Feed(std::span(stream).subspan(i, std::min<size_t>(4000, stream.size() - i)))) {
      fed.push_back(std::move(p));
    }
  }
  EXPECT_TRUE(fed.empty());
  auto tail = d.Flush();
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_NEAR(secondsOf(tail[0]), voicedSeconds(phrase1_), 0.5);
  EXPECT_TRUE(d.Flush().empty());
}

TEST_P(SileroTest, ResetForgetsSpeechAndStartsAgain) {
  Detector d = open();
  auto speech = concat({silence(0.5), phrase1_});
  d.Feed(std::span(speech).first(speech.size() - 4000));
  EXPECT_TRUE(d.Speaking());
  d.Reset();
  EXPECT_FALSE(d.Speaking());
  EXPECT_TRUE(d.Flush().empty());

  // A new stream after the reset is cut exactly as on a fresh detector.
  Detector fresh = open();
  auto want = feedInBlocks(fresh, twoPhrases(), 512).all();
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(feedInBlocks(d, twoPhrases(), 512).all(), want);
}

// The toolkit would end the process on these; Open refuses them instead.
TEST_P(SileroTest, DamagedModelIsRefused) {
  const std::string data = base::testing::ReadText(model());
  base::testing::TempDir tmp("silero");
  std::string path = tmp / (std::string("damaged-") + GetParam());
  base::testing::WriteText(path, data.substr(0, data.size() * 2 / 3));
  auto d = Open(SILERO_DIR, path, 800ms);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "vad: детектор не создался (модель " + path + ")");
}

TEST_P(SileroTest, TwoDetectorsOnTwoThreads) {
  Detector ref = open();
  auto want = feedInBlocks(ref, twoPhrases(), 512).all();
  ref.Close();

  std::vector<Samples> got[2];
  std::thread workers[2];
  for (int i = 0; i < 2; i++) {
    workers[i] = std::thread([&, i] {
      auto d = Open(SILERO_DIR, model(), 800ms);
      if (!d) return;
      got[i] = feedInBlocks(*d, twoPhrases(), i == 0 ? 512 : 1000).all();
      d->Close();
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1], want);
}

INSTANTIATE_TEST_SUITE_P(Models, SileroTest, ::testing::Values("silero_vad_legacy.onnx", "silero_vad_v5.onnx"),
                         [](const auto& info) {
                           return std::string(info.param).find("v5") != std::string::npos ? "v5" : "legacy";
                         });

}  // namespace
}  // namespace vad
