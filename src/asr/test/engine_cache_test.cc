/*
 * Tests engineCache, which loads one engine per model folder through a given loader and lends it
 * out as EngineLease objects. Also tests jobEngines, which gives a job its own engines through an
 * EngineSource. FakeEngine does no inference: it records its folder and counts its destruction,
 * while each test's loader counts loads. The checks therefore read loading, sharing, reference
 * counts and unloading from Counters and cache.snapshot(). The concurrent tests use atomic flags
 * and short sleeps to make one caller arrive while another's load is still running.
 */
#include "asr/engine_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace asr {
namespace {

using namespace std::chrono_literals;

// Atomic because loaders and destructors run on the tests' worker threads.
struct Counters {
  std::atomic<int> loads{0};
  std::atomic<int> destroyed{0};
};

class FakeEngine : public Engine {
 public:
  FakeEngine(Counters& c, std::string dir) : c_(c), dir(std::move(dir)) {}
  // Counts each destroyed engine once, which shows when the cache unloads or discards one.
  ~FakeEngine() override { c_.destroyed++; }
  base::Result<Frames> encode(const Features&) override { return Frames{}; }
  base::Result<DecodeOut> decode(int64_t, const std::vector<float>&, const std::vector<float>&) override {
    return DecodeOut{};
  }
  base::Result<std::vector<float>> joint(const std::vector<float>&, const std::vector<float>&) override {
    return std::vector<float>{};
  }

 private:
  Counters& c_;

 public:
  const std::string dir;
};

// Valid only for engines made by the loaders in this file, all of which create FakeEngine.
std::string dirOf(Engine& e) { return static_cast<FakeEngine&>(e).dir; }

// A controllable clock for idle times.
struct FakeClock {
  // Starts at one second rather than zero and moves only when a test calls advance.
  std::atomic<int64_t> ns{1'000'000'000};
  base::Clock::time_point now() const { return base::Clock::time_point(std::chrono::nanoseconds(ns.load())); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

TEST(EngineCache, ConcurrentFirstAcquiresLoadOnce) {
  Counters c;
  std::atomic<bool> secondWaiting{false};
  engineCache cache([&](const std::string& dir) -> base::Result<std::unique_ptr<Engine>> {
    // The load then blocks until the second thread is about to acquire. It sleeps so that caller
    // reaches the cache while this load is still in flight.
    c.loads++;
    while (!secondWaiting) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // let the second caller reach the wait
    return std::unique_ptr<Engine>(new FakeEngine(c, dir));
  });
  Engine* got[2] = {};
  std::thread first([&] {
    auto l = cache.acquire("/m");
    ASSERT_TRUE(l.ok());
    got[0] = l->get();
    l->release();
  });
  // Leases are released only after both threads have their engine.
  std::optional<EngineLease> keep;
  std::thread second([&] {
    secondWaiting = true;
    auto l = cache.acquire("/m");
    ASSERT_TRUE(l.ok());
    got[1] = l->get();
    keep = std::move(*l);
  });
  first.join();
  second.join();
  EXPECT_EQ(c.loads, 1);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(cache.snapshot().refs, 1);
  // The lease moved into keep outlives its thread, so refs stays 1 until keep is reset; the drop
  // to 0 shows that destroying a lease releases it.
  keep.reset();
  EXPECT_EQ(cache.snapshot().refs, 0);
  // Dropping the last lease leaves the engine cached and not destroyed.
  EXPECT_TRUE(cache.snapshot().cached);
  EXPECT_EQ(c.destroyed, 0);
}

TEST(EngineCache, RefsCountBorrowers) {
  Counters c;
  engineCache cache([&](const std::string& dir) -> base::Result<std::unique_ptr<Engine>> {
    c.loads++;
    return std::unique_ptr<Engine>(new FakeEngine(c, dir));
  });
  auto a = cache.acquire("/m");
  auto b = cache.acquire("/m");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(cache.snapshot().refs, 2);
  a->release();
  a->release();  // a second release of the same lease is harmless
  // Refs fall from 2 to 1, not 0: the repeated release was ignored.
  EXPECT_EQ(cache.snapshot().refs, 1);
  EXPECT_EQ(c.loads, 1);
}

TEST(EngineCache, FailedLoadLetsTheWaiterTryItself) {
  Counters c;
  std::atomic<bool> secondWaiting{false};
  engineCache cache([&](const std::string& dir) -> base::Result<std::unique_ptr<Engine>> {
    // Only the first load fails, and only after the second caller is waiting on it.
    if (++c.loads == 1) {
      while (!secondWaiting) std::this_thread::yield();
      std::this_thread::sleep_for(20ms);
      return base::Error::New("encoder: broken");
    }
    return std::unique_ptr<Engine>(new FakeEngine(c, dir));
  });
  base::Error firstErr;
  bool secondOK = false;
  std::thread first([&] {
    auto l = cache.acquire("/m");
    if (!l.ok()) firstErr = l.error();
  });
  // Waits until the first load has begun, so its acquire finds that load in progress.
  std::thread second([&] {
    while (c.loads == 0) std::this_thread::yield();
    secondWaiting = true;
    auto l = cache.acquire("/m");
    secondOK = l.ok();
  });
  first.join();
  second.join();
  EXPECT_EQ(firstErr.message(), "encoder: broken");
  EXPECT_TRUE(secondOK);
  // The waiter did not inherit the first caller's error: it ran a second load of its own, which
  // succeeded.
  EXPECT_EQ(c.loads, 2);
}

TEST(EngineCache, SecondFolder) {
  Counters c;
  engineCache cache([&](const std::string& dir) -> base::Result<std::unique_ptr<Engine>> {
    c.loads++;
    return std::unique_ptr<Engine>(new FakeEngine(c, dir));
  });
  // While A is borrowed, B gets a private engine destroyed on release.
  auto a = cache.acquire("/a");
  ASSERT_TRUE(a.ok());
  {
    auto b = cache.acquire("/b");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(dirOf(**b), "/b");
    EXPECT_NE(b->get(), a->get());
  }
  // The private B engine was destroyed when b left scope, while A stayed cached for its borrower.
  EXPECT_EQ(c.destroyed, 1);
  auto snap = cache.snapshot();
  EXPECT_EQ(snap.modelDir, "/a");
  EXPECT_EQ(snap.refs, 1);

  // Once A is idle, B replaces it in the cache.
  a->release();
  auto b = cache.acquire("/b");
  ASSERT_TRUE(b.ok());
  // Acquiring B unloaded the idle A, which is the second destruction.
  EXPECT_EQ(c.destroyed, 2);
  snap = cache.snapshot();
  EXPECT_EQ(snap.modelDir, "/b");
  EXPECT_EQ(snap.refs, 1);
}

TEST(EngineCache, LoadErrorsAreNotRemembered) {
  Counters c;
  engineCache cache([&](const std::string& dir) -> base::Result<std::unique_ptr<Engine>> {
    if (++c.loads == 1) return base::Error::New("модель x: missing");
    return std::unique_ptr<Engine>(new FakeEngine(c, dir));
  });
  EXPECT_FALSE(cache.acquire("/m").ok());
  // The failed load left nothing cached, and the next acquire loads again.
  EXPECT_FALSE(cache.snapshot().cached);
  EXPECT_TRUE(cache.acquire("/m").ok());
}

TEST(EngineCache, IdleSweep) {
  Counters c;
  FakeClock clock;
  engineCache cache(
      [&](const std::string& dir) -> base::Result<std::unique_ptr<Engine>> {
        return std::unique_ptr<Engine>(new FakeEngine(c, dir));
      },
      [&] { return clock.now(); });
  // Zero and negative timeouts restore defaultIdleTimeout instead of being stored.
  cache.SetIdleTimeout(0s);
  cache.SetIdleTimeout(-1s);
  EXPECT_EQ(cache.idleTimeout(), defaultIdleTimeout);
  cache.SetIdleTimeout(1min);
  EXPECT_EQ(cache.idleTimeout(), 1min);

  auto l = cache.acquire("/m");
  ASSERT_TRUE(l.ok());
  clock.advance(10min);
  cache.sweepIdle();
  EXPECT_TRUE(cache.snapshot().cached);  // borrowed: never unloaded

  l->release();
  // Idle time counts from the release. At 59 s after it the engine stays; at exactly 60 s, the 1
  // min timeout, the sweep unloads and destroys it.
  clock.advance(59s);
  cache.sweepIdle();
  EXPECT_TRUE(cache.snapshot().cached);
  clock.advance(1s);
  cache.sweepIdle();
  EXPECT_FALSE(cache.snapshot().cached);
  EXPECT_EQ(c.destroyed, 1);
}

TEST(EngineCache, SweeperUnloadsAndStopsWithItsContext) {
  Counters c;
  engineCache cache([&](const std::string& dir) -> base::Result<std::unique_ptr<Engine>> {
    return std::unique_ptr<Engine>(new FakeEngine(c, dir));
  });
  cache.SetIdleTimeout(40ms);
  auto ctx = base::Context::Background().WithCancel();
  // runSweeper occupies this thread until ctx is cancelled.
  std::thread sweeper([&] { cache.runSweeper(ctx); });
  {
    auto l = cache.acquire("/m");
    ASSERT_TRUE(l.ok());
  }
  // Polls against a generous deadline instead of sleeping a fixed time, since the sweeper's timing
  // is not driven by a fake clock here.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cache.snapshot().cached && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(cache.snapshot().cached);
  ctx.Cancel();
  // join returns only once runSweeper has stopped on cancellation.
  sweeper.join();
}

// A job's engines: loaded on the thread of the job's first borrow (so that
// the runtime's pool threads take that thread's priority), shared by the
// job's later borrows, never the process-wide one, and unloaded with the job.
TEST(JobEngines, LoadedOnTheJobsThreadAndGoneWithTheJob) {
  Counters c;
  std::thread::id loadedOn;
  std::optional<jobEngines> job;
  job.emplace([&](const std::string& dir) -> base::Result<std::unique_ptr<Engine>> {
    c.loads++;
    loadedOn = std::this_thread::get_id();
    return std::unique_ptr<Engine>(new FakeEngine(c, dir));
  });
  // The source is taken from job before the job's thread uses it.
  const EngineSource source = job->source();
  std::thread::id jobThread;
  Engine* got[2] = {};
  std::thread([&] {
    jobThread = std::this_thread::get_id();
    for (Engine*& e : got) {
      // Both acquires run on one thread and each lease ends with its loop iteration, yet the
      // second acquire still gets the first engine.
      auto l = acquireFrom(source, "/m");
      ASSERT_TRUE(l.ok()) << l.error().message();
      e = l->get();
    }
  }).join();
  // The engine was loaded once, on the acquiring thread, and lives until the job is reset rather
  // than until its leases end.
  EXPECT_EQ(loadedOn, jobThread);
  EXPECT_EQ(c.loads, 1);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(dirOf(*got[0]), "/m");
  EXPECT_EQ(c.destroyed, 0);
  job.reset();
  EXPECT_EQ(c.destroyed, 1);
}

}  // namespace
}  // namespace asr
