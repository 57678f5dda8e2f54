/*
 * Tests the journal of the program's own clipboard writes: a Mark of some bytes lets exactly one
 * later Consume of the same bytes return true, as long as it comes within the time-to-live. The
 * journal's clock is a lambda over a local time point, so waits are instant and exact. The last
 * test places marks from several threads while another consumes them.
 */
#include "platform/clipself.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform::clipself {
namespace {

using namespace std::chrono_literals;

TEST(ClipSelf, MarksExcuseOneChangeEachWithinTheTTL) {
  // Each step marks bytes, consumes bytes and checks the result against want, or moves the fake
  // clock forward by wait.
  struct Step {
    const char* op;  // "mark", "consume", "wait"
    const char* bytes;
    std::chrono::milliseconds wait;
    bool want;  // for consume
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"consumed within the TTL, once",
       {{"mark", "привет", 0ms, false}, {"wait", "", 4999ms, false},
        {"consume", "привет", 0ms, true}, {"consume", "привет", 0ms, false}}},
      {"a mark exactly TTL old still counts",
       {{"mark", "a", 0ms, false}, {"wait", "", 5000ms, false}, {"consume", "a", 0ms, true}}},
      {"expired after the TTL",
       {{"mark", "a", 0ms, false}, {"wait", "", 5001ms, false}, {"consume", "a", 0ms, false}}},
      {"other bytes are not excused",
       {{"mark", "a", 0ms, false}, {"consume", "a ", 0ms, false}, {"consume", "", 0ms, false},
        {"consume", "a", 0ms, true}}},
      {"two marks excuse two changes, not a third",
       {{"mark", "x", 0ms, false}, {"wait", "", 1s, false}, {"mark", "x", 0ms, false},
        {"consume", "x", 0ms, true}, {"consume", "x", 0ms, true}, {"consume", "x", 0ms, false}}},
      {"the oldest mark is used first, so the newer one outlives it",
       {{"mark", "x", 0ms, false}, {"wait", "", 3s, false}, {"mark", "x", 0ms, false},
        {"consume", "x", 0ms, true}, {"wait", "", 4s, false}, {"consume", "x", 0ms, true}}},
      {"an empty write can be marked",
       {{"mark", "", 0ms, false}, {"consume", "", 0ms, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Clock::time_point now{std::chrono::hours(1000)};
    // A fresh journal and clock for each case; given 0s, the cases expect a five-second life: 5000
    // ms after a mark still counts, 5001 ms does not.
    Journal j(0s, [&now] { return now; });
    for (const auto& s : c.steps) {
      std::string op = s.op;
      if (op == "mark") j.Mark(s.bytes);
      if (op == "wait") now += s.wait;
      if (op == "consume") {
        EXPECT_EQ(j.Consume(s.bytes), s.want) << s.bytes;
      }
    }
  }
}

TEST(ClipSelf, CustomTTLAndDefault) {
  base::Clock::time_point now{std::chrono::hours(1000)};
  Journal j(1s, [&now] { return now; });
  j.Mark("a");
  now += 1500ms;
  // With a 1 s TTL, a mark 1500 ms old has expired.
  EXPECT_FALSE(j.Consume("a"));

  // The process-wide journal, used with bytes that no other test marks.
  Default().Mark("process-wide");
  EXPECT_TRUE(Default().Consume("process-wide"));
}

// Dictation marks from its own threads while the grabber consumes on
// another: every mark is used up exactly once, none twice.
TEST(ClipSelf, MarksAndConsumesFromSeveralThreads) {
  // An hour's TTL keeps marks from expiring during the run, so the count depends only on matching.
  Journal j(1h);
  constexpr int kWriters = 4, kEach = 200;
  std::atomic<int> consumed{0};
  std::atomic<bool> marked{false};
  std::thread grabber([&] {
    // Until every mark is placed, then once more for the last ones.
    for (bool last = false; !last;) {
      // Reading the flag before the sweep ensures one full sweep starts after every writer has
      // joined, so no mark is left behind.
      last = marked.load();
      for (int w = 0; w < kWriters; ++w) {
        // Each key is tried on every sweep, but the bool result adds 1 only once per mark.
        for (int i = 0; i < kEach; ++i) consumed += j.Consume(std::to_string(w) + "/" + std::to_string(i));
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&j, w] {
      for (int i = 0; i < kEach; ++i) j.Mark(std::to_string(w) + "/" + std::to_string(i));
    });
  }
  for (auto& t : writers) t.join();
  marked = true;
  grabber.join();
  EXPECT_EQ(consumed.load(), kWriters * kEach);
  // Every mark is used up, so one more consume finds nothing.
  EXPECT_FALSE(j.Consume("0/0"));
}

}  // namespace
}  // namespace platform::clipself
