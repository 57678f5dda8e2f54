// The real toolkit over synthetic voices (tones), with the small models that
// make_models.py builds: A at 300 Hz, B at 1500 Hz.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "diarize/diarize.h"
#include "platform/sherpa_lib.h"

namespace diarize {
namespace {

constexpr int rate = 16000;

void appendTone(std::vector<float>& out, double hz, double seconds) {
  const size_t n = static_cast<size_t>(seconds * rate);
  const size_t base = out.size();
  for (size_t i = 0; i < n; i++) {
    out.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * hz * double(base + i) / rate)));
  }
}

// A 20 s, B 20 s, A 20 s over faint noise.
std::vector<float> abaTrack() {
  std::vector<float> pcm;
  appendTone(pcm, 300, 20);
  appendTone(pcm, 1500, 20);
  appendTone(pcm, 300, 20);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0, 0.005f);
  for (float& s : pcm) s += noise(rng);
  return pcm;
}

class RealToolkit : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDir(DIARIZE_MODELS);
    platform::SetSherpaLibOverride(TOOLKIT_LIB);
  }
  void TearDown() override {
    platform::SetSherpaLibOverride("");
    SetDir("");
  }
};

// Boundaries as the models allow: the segmentation frames are 17 ms apart
// and the toolkit's duration rules move edges by fractions of a second.
constexpr double slack = 0.5;

void expectABA(const std::vector<Turn>& turns) {
  ASSERT_EQ(turns.size(), 3u);
  const double edges[][2] = {{0, 20}, {20, 40}, {40, 60}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NEAR(turns[i].Start, edges[i][0], slack) << i;
    EXPECT_NEAR(turns[i].End, edges[i][1], slack) << i;
  }
  EXPECT_EQ(turns[0].Speaker, turns[2].Speaker);
  EXPECT_NE(turns[0].Speaker, turns[1].Speaker);
}

TEST_F(RealToolkit, TwoVoicesAtTheRightTimes) {
  ASSERT_TRUE(Available());
  ASSERT_TRUE(CheckLib().ok()) << CheckLib().message();
  const auto pcm = abaTrack();

  std::vector<std::pair<int, int>> reports;
  auto r = RunWithProgress(pcm, rate, 0, [&](int d, int t) { reports.emplace_back(d, t); });
  ASSERT_TRUE(r) << r.error().message();
  expectABA(*r);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().first, 1);
  EXPECT_EQ(reports.back().first, reports.back().second);

  // A known count of two clusters gives the same; one folds everything.
  auto two = RunWithProgress(pcm, rate, 2, nullptr);
  ASSERT_TRUE(two) << two.error().message();
  expectABA(*two);
  auto one = RunWithProgress(pcm, rate, 1, nullptr);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_FALSE(one->empty());
  for (const Turn& t : *one) EXPECT_EQ(t.Speaker, (*one)[0].Speaker);

  // Merging leaves two major speakers alone; numbering starts with A.
  auto merged = Renumber(MergeMinor(*r));
  EXPECT_EQ(merged[0].Speaker, 0);
  EXPECT_EQ(merged[1].Speaker, 1);
  EXPECT_EQ(merged[2].Speaker, 0);
}

TEST_F(RealToolkit, SilenceHasNoTurns) {
  std::vector<float> quiet(rate * 12, 0.0f);
  auto r = RunWithProgress(quiet, rate, 0, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
}

TEST_F(RealToolkit, OverlappingRuns) {
  const auto pcm = abaTrack();
  std::vector<Turn> a, b;
  std::thread t1([&] { a = RunWithProgress(pcm, rate, 0, [](int, int) {}).value_or({}); });
  std::thread t2([&] { b = RunWithProgress(pcm, rate, 0, [](int, int) {}).value_or({}); });
  t1.join();
  t2.join();
  expectABA(a);
  expectABA(b);
}

}  // namespace
}  // namespace diarize
