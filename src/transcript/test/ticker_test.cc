// The diarization stage's ticker racing the diarizer's progress reports.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "transcript/process.h"

namespace transcript {
namespace {

using namespace std::chrono_literals;
using Report = std::pair<std::string, int>;

// Reports arrive from the ticker thread and from the diarizer, possibly at once, so every access
// goes through mu. The condition variable lets a test block until a given number of reports has
// arrived.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Report> got;
  StageReport fn() {
    // The callback captures this, so the Sink must outlive every call made through it.
    return [this](const std::string& stage, int cells) {
      std::lock_guard lock(mu);
      got.emplace_back(stage, cells);
      cv.notify_all();
    };
  }
  void waitFor(size_t n) {
    std::unique_lock lock(mu);
    // There is no timeout: if the reports never arrive the test hangs rather than fails.
    cv.wait(lock, [&] { return got.size() >= n; });
  }
  std::vector<Report> snapshot() {
    std::lock_guard lock(mu);
    return got;
  }
};

// Until the diarizer first reports, ticks carry elapsed seconds 2, 4, 6 … with the second value 1.
// After that only percentages are reported, with 2 at 50% and 3 at 100%.
TEST(Ticker, SecondsUntilTheFirstReport) {
  Sink sink;
  auto turns = runDiarizeWithTicker(40ms, sink.fn(), [&](diarize::ProgressFunc p) -> base::Result<std::vector<diarize::Turn>> {
    // Waiting for three ticks before the first report makes sure the ticks come first.
    sink.waitFor(3);
    p(5, 10);
    // 200 ms is five tick periods, so any tick still running after a percentage would show up
    // here.
    std::this_thread::sleep_for(200ms);  // ticks would fall here
    p(10, 10);
    return std::vector<diarize::Turn>{{0, 1, 0}};
  });
  ASSERT_TRUE(turns.ok());
  EXPECT_EQ(turns->size(), 1u);
  // Three more periods after the return would catch a tick that outlives the diarizer.
  std::this_thread::sleep_for(120ms);
  auto got = sink.snapshot();
  // Seconds 2, 4, 6, ... (a slow machine may fit one more tick before the
  // first report), then only the percentages.
  ASSERT_GE(got.size(), 5u);
  // Everything but the last two reports must be ticks, the i-th reading 2i+2 seconds.
  size_t ticks = got.size() - 2;
  for (size_t i = 0; i < ticks; ++i)
    EXPECT_EQ(got[i], (Report{"разметка голосов, " + std::to_string(2 * i + 2) + " с", 1}));
  EXPECT_EQ(got[ticks], (Report{"разметка голосов, 50%", 2}));
  EXPECT_EQ(got[ticks + 1], (Report{"разметка голосов, 100%", 3}));
}

// An error from the diarizer comes back unchanged, and the report count must stay the same for 100
// ms afterwards, so no tick outlives the call.
TEST(Ticker, StopsWhenTheDiarizerReturns) {
  Sink sink;
  base::Error boom = base::Error::New("диаризация: пустой результат");
  auto turns = runDiarizeWithTicker(30ms, sink.fn(), [&](diarize::ProgressFunc) -> base::Result<std::vector<diarize::Turn>> {
    sink.waitFor(2);
    return boom;
  });
  ASSERT_FALSE(turns.ok());
  EXPECT_EQ(turns.error(), boom);
  size_t n = sink.snapshot().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sink.snapshot().size(), n);
}

TEST(Ticker, ReportsFromAnotherThread) {
  // The toolkit may report from a thread of its own while ticks race it.
  Sink sink;
  // A 1 ms tick makes ticks race the diarizer's own reports as closely as possible.
  auto turns = runDiarizeWithTicker(1ms, sink.fn(), [&](diarize::ProgressFunc p) -> base::Result<std::vector<diarize::Turn>> {
    std::this_thread::sleep_for(10ms);
    std::thread t([&] {
      for (int i = 0; i <= 20; ++i) p(i, 20);
    });
    t.join();
    return std::vector<diarize::Turn>{};
  });
  ASSERT_TRUE(turns.ok());
  auto got = sink.snapshot();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Report{"разметка голосов, 100%", 3}));
  bool percent = false;
  for (const auto& r : got) {
    bool isPct = r.first.ends_with("%");
    // Once a percentage has arrived, a later tick fails the test, whichever thread reported it.
    EXPECT_FALSE(percent && !isPct) << "a tick after a percentage: " << r.first;
    percent = percent || isPct;
  }
}

}  // namespace
}  // namespace transcript
