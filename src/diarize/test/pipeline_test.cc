// The pure steps of windowed diarization and the window cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/files.h"
#include "diarize/cluster.h"
#include "diarize/pipeline.h"
#include "diarize/window_cache.h"

namespace diarize {
namespace {

TEST(PlanWindows, CutsLikeTheToolkit) {
  const Geometry g;
  struct tc {
    size_t samples;
    std::vector<WindowSpan> want;
  };
  for (const tc& c : {
           tc{0, {}},
           tc{1, {{0, 0, 1}}},
           tc{160000, {{0, 0, 160000}}},
           tc{160001, {{0, 0, 160000}, {1, 16000, 144001}}},
           tc{176000, {{0, 0, 160000}, {1, 16000, 160000}}},
           tc{180000, {{0, 0, 160000}, {1, 16000, 160000}, {2, 32000, 148000}}},
       }) {
    EXPECT_EQ(PlanWindows(c.samples, g), c.want) << c.samples;
  }
  // Settled windows never change as the track grows.
  EXPECT_EQ(SettledWindows(175999, g), (std::vector<WindowSpan>{{0, 0, 160000}}));
  for (size_t n : {size_t(200000), size_t(1234567)}) {
    for (const WindowSpan& w : SettledWindows(n, g)) {
      const auto later = PlanWindows(n + 54321, g);
      ASSERT_LT(size_t(w.index), later.size());
      EXPECT_EQ(later[size_t(w.index)], w);
    }
  }
}

TEST(EmbeddingRanges, OverlapsDroppedShortSpeakersSkippedOffsetsInSinglePrecision) {
  const Geometry g;
  const int frames = 589;
  std::vector<uint8_t> active(size_t(frames) * 3, 0);
  auto set = [&](int from, int to, int s) {
    for (int f = from; f < to; f++) active[size_t(f * 3 + s)] = 1;
  };
  set(0, 100, 0);     // speaker 0 alone, then overlapped by 1
  set(90, 120, 1);    // 1 alone for 20 frames only after the overlap
  set(580, 589, 2);   // 2: nine frames, too few
  set(300, 589, 0);   // 0 again to the end
  auto r = embeddingRanges(active, frames, 0, g);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].speaker, 0);
  // Frames 90–99 are shared and dropped; a run to the end stops at the
  // last frame's start; frame 580 on is shared with speaker 2.
  ASSERT_EQ(r[0].ranges.size(), 2u);
  EXPECT_EQ(r[0].ranges[0], SampleRange(0, 24448));   // 90/589 × 160000 = 24448.2
  EXPECT_EQ(r[0].ranges[1], SampleRange(81494, 157555));
  EXPECT_EQ(r[1].speaker, 1);
  ASSERT_EQ(r[1].ranges.size(), 1u);
  EXPECT_EQ(r[1].ranges[0], SampleRange(27164, 32597));

  // Window 1100 starts at sample 17 600 000, past 2^24: the sums round to
  // multiples of two in single precision, where exact arithmetic would not.
  std::vector<uint8_t> one(size_t(frames) * 3, 0);
  for (int f = 1; f < 12; f++) one[size_t(f * 3)] = 1;
  auto far = embeddingRanges(one, frames, 1100, g);
  ASSERT_EQ(far.size(), 1u);
  const double exactFirst = 17600000 + 1.0 / 589 * 160000;  // 17 600 271.6
  EXPECT_EQ(far[0].ranges[0].first, 17600272);
  EXPECT_NE(far[0].ranges[0].first, static_cast<int32_t>(exactFirst));
  EXPECT_EQ(far[0].ranges[0].second % 2, 0);
}

TEST(Cluster, CompleteLinkageCutAtHeightOrCount) {
  // Points on a line: {0, 1} close, {10, 11} close, 30 alone.
  const std::vector<double> x = {0, 10, 1, 30, 11};
  const int n = static_cast<int>(x.size());
  auto dist = [&] {
    std::vector<double> d;
    for (int i = 0; i < n; i++)
      for (int j = i + 1; j < n; j++) d.push_back(std::fabs(x[size_t(i)] - x[size_t(j)]));
    return d;
  };
  auto d = dist();
  const auto merges = completeLinkage(n, d);
  ASSERT_EQ(merges.size(), 4u);
  std::vector<double> heights;
  for (const auto& m : merges) heights.push_back(m.height);
  // Complete linkage: {0,1,10,11} joins at 11, everything at 30.
  EXPECT_EQ(heights, (std::vector<double>{1, 1, 11, 30}));
  struct tc {
    const char* what;
    std::vector<int> got, want;
  };
  for (const tc& c : {
           tc{"below 1", cutAtHeight(n, merges, 1.0), {0, 1, 2, 3, 4}},
           tc{"below 2", cutAtHeight(n, merges, 2.0), {0, 1, 0, 2, 1}},
           tc{"below 12", cutAtHeight(n, merges, 12.0), {0, 0, 0, 1, 0}},
           tc{"above all", cutAtHeight(n, merges, 100.0), {0, 0, 0, 0, 0}},
           tc{"three", cutToCount(n, merges, 3), {0, 1, 0, 2, 1}},
           tc{"more than rows", cutToCount(n, merges, 6), {0, 0, 0, 0, 0}},
           tc{"one", cutToCount(n, merges, 1), {0, 0, 0, 0, 0}},
       }) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }

  // Embeddings: direction matters, length does not.
  std::vector<float> rows = {1, 0, 5, 0.1f, 0, 1, -1, -0.3f};
  EXPECT_EQ(ClusterEmbeddings(rows, 4, 2, -1, 0.9f), (std::vector<int>{0, 0, 1, 2}));
  std::vector<float> again = {1, 0, 5, 0.1f, 0, 1, -1, -0.3f};
  EXPECT_EQ(ClusterEmbeddings(again, 4, 2, 2, 1.05f), (std::vector<int>{0, 0, 0, 1}));
  std::vector<float> single = {3, 4};
  EXPECT_EQ(ClusterEmbeddings(single, 1, 2, -1, 1.05f), (std::vector<int>{0}));
}

TEST(WindowCache, KeepsAWindowForTheSameModelsPlaceAndSamples) {
  base::testing::TempDir tmp("diarize-cache");
  const std::string top = tmp.path();
  WindowCache cache(top, "out/live/diar", "models-1");
  std::vector<float> pcm(1000);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = float(i) * 1e-3f;
  const WindowSpan w{4, 64000, pcm.size()};
  WindowResult r;
  r.frames = 2;
  r.active = {1, 0, 0, 0, 1, 1};
  r.embeddings = {{0, {0.1f, -2.5e-7f, 3.0f}}, {2, {1.0f / 3, 0, 1}}};
  ASSERT_TRUE(cache.Store(w, pcm, true, r).ok());
  auto got = cache.Find(w, pcm, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, r);

  auto other = pcm;
  other[500] += 1e-6f;
  EXPECT_FALSE(cache.Find(w, other, true)) << "other samples";
  EXPECT_FALSE(WindowCache(top, "out/live/diar", "models-2").Find(w, pcm, true)) << "other models";
  EXPECT_FALSE(cache.Find({4, 80000, pcm.size()}, pcm, true)) << "other place";

  // Kept without embeddings: good for frames only.
  const WindowSpan v{5, 80000, pcm.size()};
  WindowResult frames = r;
  frames.embeddings.clear();
  ASSERT_TRUE(cache.Store(v, pcm, false, frames).ok());
  EXPECT_FALSE(cache.Find(v, pcm, true));
  EXPECT_TRUE(cache.Find(v, pcm, false));

  // A damaged entry is a miss; a link in place of the folder is not followed.
  std::ofstream(top + "/out/live/diar/" + WindowCache::entryName(4)) << "{\"model\":";
  EXPECT_FALSE(cache.Find(w, pcm, true));
  std::filesystem::create_directories(top + "/elsewhere");
  std::filesystem::create_directories(top + "/m/out/live");
  std::filesystem::create_directory_symlink(top + "/elsewhere", top + "/m/out/live/diar");
  WindowCache linked(top + "/m", "out/live/diar", "models-1");
  EXPECT_FALSE(linked.Store(w, pcm, true, r).ok());
  EXPECT_TRUE(std::filesystem::is_empty(top + "/elsewhere"));
}

}  // namespace
}  // namespace diarize
