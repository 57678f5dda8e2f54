#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "diarize/progress.h"

namespace diarize {
namespace {

using namespace std::chrono_literals;
using tp = std::chrono::steady_clock::time_point;

// A clock the test moves by hand.
struct manualClock {
  tp now{};
  Clock fn() {
    return [this] { return now; };
  }
};

TEST(ProgressThrottle, ReportsEvery50msPassAbout5PerSecond) {
  manualClock clk;
  std::vector<std::pair<int, int>> got;
  auto th = std::make_shared<progressThrottle>([&](int d, int t) { got.emplace_back(d, t); },
                                               progressThrottleGap, clk.fn());
  // 2 s of reports every 50 ms: 40 reports, the last one the final one.
  for (int i = 1; i <= 40; i++) {
    th->onChunk(i, 40);
    clk.now += 50ms;
  }
  // 1, 5, 9, ... (every fourth, 200 ms apart) and the final 40.
  std::vector<std::pair<int, int>> want;
  for (int i = 1; i <= 40; i += 4) want.emplace_back(i, 40);
  want.emplace_back(40, 40);
  EXPECT_EQ(got, want);
}

TEST(ProgressThrottle, EdgeCases) {
  manualClock clk;
  std::vector<std::pair<int, int>> got;
  auto th = std::make_shared<progressThrottle>([&](int d, int t) { got.emplace_back(d, t); },
                                               progressThrottleGap, clk.fn());
  th->onChunk(0, 0);    // the first report always passes, even with no total
  th->onChunk(1, 0);    // no total: never final, throttled
  th->onChunk(3, 3);    // final
  th->onChunk(4, 3);    // past the total counts as final
  clk.now += 199ms;
  th->onChunk(1, 5);    // 199 ms after the last forwarded one
  clk.now += 1ms;
  th->onChunk(2, 5);    // 200 ms: passes
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 0}, {3, 3}, {4, 3}, {2, 5}}));

  // No sink: nothing happens.
  progressThrottle silent(nullptr, progressThrottleGap, clk.fn());
  silent.onChunk(1, 1);
}

TEST(ProgressThrottle, TheRealClockForwardsTheFirstAndFinal) {
  std::vector<std::pair<int, int>> got;
  auto th = newProgressThrottle([&](int d, int t) { got.emplace_back(d, t); });
  for (int i = 1; i <= 100; i++) th->onChunk(i, 100);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), std::make_pair(1, 100));
  EXPECT_EQ(got.back(), std::make_pair(100, 100));
}

TEST(ProgressRegistry, CallbacksReachTheirOwnRunOnly) {
  std::atomic<int> a{0}, b{0};
  auto ta = newProgressThrottle([&](int, int) { a++; });
  auto tb = newProgressThrottle([&](int, int) { b++; });
  uintptr_t ha = registerThrottle(ta);
  uintptr_t hb = registerThrottle(tb);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(goDiarizeProgress(1, 1, reinterpret_cast<void*>(ha)), 0);
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 0);
  unregisterThrottle(ha);
  // A late callback of a finished run, and a handle never given out.
  EXPECT_EQ(goDiarizeProgress(1, 1, reinterpret_cast<void*>(ha)), 0);
  EXPECT_EQ(goDiarizeProgress(1, 1, nullptr), 0);
  EXPECT_EQ(a.load(), 1);
  unregisterThrottle(hb);
  // Handles are not reused.
  throttleRegistration again(ta);
  EXPECT_NE(reinterpret_cast<uintptr_t>(again.arg()), ha);
}

// Overlapping runs, each with its own throttle fed from its own thread
// (and a stray thread poking finished handles), while registrations come
// and go.
TEST(ProgressRegistry, ConcurrentRuns) {
  constexpr int runs = 8, reports = 200;
  std::vector<std::atomic<int>> finals(runs);
  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  std::atomic<uintptr_t> lastHandle{0};
  for (int r = 0; r < runs; r++) {
    threads.emplace_back([&, r] {
      throttleRegistration reg(newProgressThrottle([&, r](int d, int t) {
        if (d == t) finals[r]++;
      }));
      lastHandle = reinterpret_cast<uintptr_t>(reg.arg());
      for (int i = 1; i <= reports; i++) goDiarizeProgress(i, reports, reg.arg());
    });
  }
  std::thread stray([&] {
    while (!done) goDiarizeProgress(1, 1, reinterpret_cast<void*>(lastHandle.load()));
  });
  for (auto& t : threads) t.join();
  done = true;
  stray.join();
  for (int r = 0; r < runs; r++) EXPECT_GE(finals[r].load(), 1) << r;
}

}  // namespace
}  // namespace diarize
