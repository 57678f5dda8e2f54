// The windowed diarizer against the toolkit's own whole-file run, with the
// small models of make_models.py (voice A at 300 Hz, voice B at 1500 Hz):
// the same tracks must give the same turns, to the last bit of every time.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "diarize/diarize.h"
#include "platform/sherpa_lib.h"

namespace diarize {
namespace {

constexpr int rate = 16000;

// A conversation of `seconds`: A, B and pauses in random order and
// lengths (some shorter than the toolkit's duration rules), at varying
// loudness over faint noise.
std::vector<float> conversation(double seconds, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> len(0.1, 9.0), gain(0.05, 0.4);
  std::uniform_int_distribution<int> who(0, 2);
  std::normal_distribution<float> noise(0, 0.005f);
  const size_t total = static_cast<size_t>(seconds * rate);
  std::vector<float> pcm;
  pcm.reserve(total);
  while (pcm.size() < total) {
    const int w = who(rng);
    const double hz = w == 0 ? 300 : 1500;
    const double g = w == 2 ? 0 : gain(rng);
    const size_t n = std::min(total - pcm.size(), static_cast<size_t>(len(rng) * rate));
    const size_t base = pcm.size();
    for (size_t i = 0; i < n; i++) {
      pcm.push_back(static_cast<float>(g * std::sin(2 * M_PI * hz * double(base + i) / rate)) + noise(rng));
    }
  }
  return pcm;
}

class SameAsToolkit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { keep = ::dlopen(TOOLKIT_LIB, RTLD_NOW | RTLD_LOCAL); }
  static inline void* keep = nullptr;
  void SetUp() override {
    ASSERT_NE(keep, nullptr) << ::dlerror();
    SetDir(DIARIZE_MODELS);
    platform::SetSherpaLibOverride(TOOLKIT_LIB);
  }
  void TearDown() override {
    platform::SetSherpaLibOverride("");
    SetDir("");
  }

  static void expectSame(const std::vector<float>& pcm, int speakers, const std::string& what) {
    auto theirs = RunToolkit(pcm, rate, speakers, nullptr);
    ASSERT_TRUE(theirs) << theirs.error().message();
    auto ours = RunWithProgress(pcm, rate, speakers, nullptr);
    ASSERT_TRUE(ours) << ours.error().message();
    const auto a = Renumber(*ours), b = Renumber(*theirs);
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); i++) {
      EXPECT_EQ(a[i], b[i]) << what << " turn " << i << ": ours " << a[i].Start << "–" << a[i].End << " #"
                            << a[i].Speaker << ", toolkit's " << b[i].Start << "–" << b[i].End << " #" << b[i].Speaker;
    }
  }
};

TEST_F(SameAsToolkit, TracksOfEveryShape) {
  struct track {
    const char* what;
    double seconds;
    unsigned seed;
    std::vector<int> speakers;  // counts given; 0: unknown
  };
  for (const track& t : {
           track{"under one window", 7.3, 1, {0, 2}},
           track{"exactly one window", 10.0, 2, {0}},
           track{"whole windows only", 31.0, 3, {0}},
           track{"a padded last window", 47.55, 4, {0, 1, 2, 3}},
           track{"two minutes", 120.4, 5, {0}},
       }) {
    const auto pcm = conversation(t.seconds, t.seed);
    for (int speakers : t.speakers) {
      expectSame(pcm, speakers, std::string(t.what) + ", speakers " + std::to_string(speakers));
    }
  }
}

TEST_F(SameAsToolkit, SilenceAndASingleVoice) {
  expectSame(std::vector<float>(size_t(rate) * 25, 0.0f), 0, "silence");
  std::vector<float> one(size_t(rate) * 40);
  for (size_t i = 0; i < one.size(); i++) one[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 300 * double(i) / rate));
  expectSame(one, 0, "one voice");
}

// Past 2^24 samples the toolkit's single-precision sample offsets round;
// the windows there must cut the same stretches for the embeddings.
// The talk is at the end, around and past that point, so that the test
// stays quick: the voices' embeddings are most of the work.
TEST_F(SameAsToolkit, PastSeventeenAndAHalfMinutes) {
  std::vector<float> pcm(size_t(rate) * 16 * 60);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 0.005f);
  for (float& x : pcm) x = noise(rng);
  for (float x : conversation(2 * 60 + 3.7, 11)) pcm.push_back(x);
  ASSERT_GT(pcm.size(), size_t(1) << 24);
  expectSame(pcm, 0, "18 minutes");
}

}  // namespace
}  // namespace diarize
