// The real toolkit over synthetic voices (tones), with the small models that
// make_models.py builds: A at 300 Hz, B at 1500 Hz.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/testing/files.h"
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

// A, B, A for `part` seconds each, over faint noise.
std::vector<float> abaTrack(double part = 20) {
  std::vector<float> pcm;
  appendTone(pcm, 300, part);
  appendTone(pcm, 1500, part);
  appendTone(pcm, 300, part);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0, 0.005f);
  for (float& s : pcm) s += noise(rng);
  return pcm;
}

class RealToolkit : public ::testing::Test {
 protected:
  // Runs open and close the library; the test keeps it loaded as well, so
  // that what the toolkit itself never frees is reported against its name
  // (and suppressed) rather than against an unloaded module.
  static void SetUpTestSuite() { keep = ::dlopen(TOOLKIT_LIB, RTLD_NOW | RTLD_LOCAL); }
  static void TearDownTestSuite() {}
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
};

// Boundaries as the models allow: the segmentation frames are 17 ms apart
// and the toolkit's duration rules move edges by fractions of a second.
constexpr double slack = 0.5;

void expectABA(const std::vector<Turn>& turns, double part = 20) {
  ASSERT_EQ(turns.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_NEAR(turns[i].Start, part * double(i), slack) << i;
    EXPECT_NEAR(turns[i].End, part * double(i + 1), slack) << i;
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

// The toolkit ends the process on a model without the metadata it needs;
// such a model is refused before it gets there.
TEST_F(RealToolkit, ModelWithBadMetadataIsRefused) {
  SetDir(std::string(DIARIZE_MODELS) + "-broken");
  std::string logged;
  auto prev = base::SetLogSink([&](std::string_view line) { logged += line; });
  auto r = RunWithProgress(abaTrack(5), rate, 0, nullptr);
  base::SetLogSink(prev);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_NE(logged.find("/sherpa-onnx-pyannote-segmentation-3-0/model.onnx не подходит: нет ключа num_classes"),
            std::string::npos)
      << logged;
}

// A file with the right metadata but no network: the runtime throws from
// inside the toolkit's create call, which must come back as a failed create.
TEST_F(RealToolkit, ModelWithoutANetworkFailsTheCreate) {
  auto entry = [](const std::string& k, const std::string& v) {
    std::string e = "\x0a" + std::string(1, char(k.size())) + k + "\x12" + std::string(1, char(v.size())) + v;
    return "\x72" + std::string(1, char(e.size())) + e;
  };
  base::testing::TempDir tmp("diarize-hollow");
  const std::string dir = tmp.path();
  std::filesystem::create_directories(dir + "/sherpa-onnx-pyannote-segmentation-3-0");
  std::string seg = "\x08\x08";  // ir_version 8
  for (auto [k, v] : {std::pair{"sample_rate", "16000"}, {"window_size", "160000"}, {"receptive_field_size", "991"},
                      {"receptive_field_shift", "270"}, {"num_speakers", "3"}, {"powerset_max_classes", "2"},
                      {"num_classes", "7"}}) {
    seg += entry(k, v);
  }
  std::ofstream(dir + "/" + segModelPath, std::ios::binary) << seg;
  std::filesystem::copy_file(std::string(DIARIZE_MODELS) + "/" + embModelPath, dir + "/" + embModelPath);
  SetDir(dir);
  auto r = RunWithProgress(abaTrack(5), rate, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "диаризатор не создался");
}

TEST_F(RealToolkit, OverlappingRuns) {
  const auto pcm = abaTrack(10);
  std::vector<Turn> a, b;
  std::thread t1([&] { a = RunWithProgress(pcm, rate, 0, [](int, int) {}).value_or({}); });
  std::thread t2([&] { b = RunWithProgress(pcm, rate, 0, [](int, int) {}).value_or({}); });
  t1.join();
  t2.join();
  expectABA(a, 10);
  expectABA(b, 10);
}

}  // namespace
}  // namespace diarize
