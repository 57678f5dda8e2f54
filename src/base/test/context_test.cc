/*
 * Tests that cancellation flows from parent to child only and that deadlines end contexts by
 * themselves and wake watchers. It also checks that waits and cancels behave correctly across
 * threads.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  // The hour-long deadline cannot fire during the test, so the grandchild ends through
  // child.Cancel alone.
  Context grandchild = child.WithTimeout(1h);
  Context sibling = root.WithCancel();

  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A child of an ended context is born ended.
  EXPECT_TRUE(root.WithCancel().Done());
  // The first reason sticks.
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
}

TEST(Context, DeadlineEndsOnItsOwnAndWakesWatchers) {
  Context ctx = Context::Background().WithTimeout(300ms);
  // Before its deadline a context has no error, and the empty Error compares equal.
  EXPECT_EQ(ctx.Err(), Error{});
  auto n = std::make_shared<Notifier>();
  uint64_t g = n->Generation();
  ctx.Watch(n);
  // Nobody calls Done(): the timer must poke the notifier.
  EXPECT_TRUE(n->WaitChange(g, Clock::now() + 5s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");

  // A child's deadline never outlives its parent's.
  Context parent = Context::Background().WithTimeout(20ms);
  // The parent's 20 ms deadline is the earlier one, so the child inherits it instead of an hour.
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.Wait(Clock::now() + 5s));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));

  // A negative timeout yields a context that is already past its deadline.
  EXPECT_TRUE(Is(Context::Background().WithTimeout(-1s).Err(), ErrDeadlineExceeded));
}

TEST(Context, WaitEndsOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  // SleepFor returns false when the context ends first; the 5 s bound only shows that it did not
  // sleep the full 10 s.
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  t.join();
  EXPECT_EQ(ctx.Err().message(), "context canceled");
  EXPECT_FALSE(Context::Background().Done());
  // With no cancel, a 1 ms sleep runs to its end and returns true.
  EXPECT_TRUE(Context::Background().WithCancel().SleepFor(1ms));
}

TEST(Context, ManyThreadsCancelAndWatchAtOnce) {
  // Fifty rounds give the race between the two cancels more chances to show.
  for (int round = 0; round < 50; ++round) {
    Context root = Context::Background().WithCancel();
    std::vector<Context> kids;
    for (int i = 0; i < 8; ++i) kids.push_back(root.WithCancel());
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    for (auto& k : kids)
      ts.emplace_back([&, k] {
        k.Wait();
        woke++;
      });
    std::thread canceller([&] { root.Cancel(); });
    // Cancelling one child races with the root's cancel on the other thread, and all eight waiting
    // threads must still wake.
    kids[3].Cancel();
    canceller.join();
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 8);
  }
}

}  // namespace
}  // namespace base
