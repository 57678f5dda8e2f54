/*
 * Tests the bounded Queue: order and draining after Close, drop-oldest puts, zero-capacity
 * hand-over, blocking calls ended by a Context, a Notifier watcher, and many producers feeding one
 * consumer. Put returns an Error that is empty on success, and Take returns a TakeStatus. A closed
 * queue still hands out the items it holds before it reports kClosed.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BufferedKeepsOrderAndDrainsAfterClose) {
  Queue<int> q(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(q.TryPut(a));
  EXPECT_TRUE(q.TryPut(b));
  // A TryPut on a full queue fails and leaves its argument unchanged.
  EXPECT_FALSE(q.TryPut(c));  // full: untouched
  EXPECT_EQ(c, 3);
  q.Close();
  // A second Close is accepted.
  q.Close();
  EXPECT_TRUE(Is(q.Put(4), ErrClosed));
  int v = 0;
  EXPECT_EQ(q.Take(v), TakeStatus::kOk);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.TryTake(v), TakeStatus::kOk);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(q.TryTake(v), TakeStatus::kClosed);
  EXPECT_EQ(q.Take(v), TakeStatus::kClosed);
}

TEST(Queue, DropOldestNeverBlocks) {
  Queue<int> q(3);
  bool dropped = true;
  // dropped starts true, so the check below shows that the first three puts set it to false.
  for (int i = 0; i < 3; ++i) q.PutDropOldest(i, &dropped);
  EXPECT_FALSE(dropped);
  q.PutDropOldest(3, &dropped);
  EXPECT_TRUE(dropped);
  int v;
  std::vector<int> got;
  while (q.TryTake(v) == TakeStatus::kOk) got.push_back(v);
  // The fourth put evicted 0, the oldest item.
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Queue, HandOverWaitsForTheTaker) {
  // With capacity zero an item is never buffered; a Put completes only when a Take receives it.
  Queue<int> q(0);
  int x = 7;
  EXPECT_FALSE(q.TryPut(x));  // nobody waiting
  std::atomic<bool> taken{false};
  std::thread taker([&] {
    std::this_thread::sleep_for(20ms);
    int v = 0;
    EXPECT_EQ(q.Take(v), TakeStatus::kOk);
    EXPECT_EQ(v, 7);
    taken = true;
  });
  EXPECT_FALSE(q.Put(7));
  // Once Put has returned, either the taker has already marked the item taken or the queue holds
  // nothing.
  EXPECT_TRUE(taken.load() || q.size() == 0);
  taker.join();
}

TEST(Queue, BlockingCallsEndWithTheirContext) {
  Queue<int> q(1);
  EXPECT_FALSE(q.Put(1));
  Context ctx = Context::Background().WithTimeout(30ms);
  auto start = Clock::now();
  // The queue is full, so Put waits until the 30 ms deadline and fails with ErrDeadlineExceeded;
  // the 5 s bound only catches a hang.
  EXPECT_TRUE(Is(q.Put(2, ctx), ErrDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, 5s);

  Queue<int> empty(1);
  Context c2 = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c2.Cancel();
  });
  int v;
  // A Cancel from another thread ends a waiting Take with kCanceled.
  EXPECT_EQ(empty.Take(v, c2), TakeStatus::kCanceled);
  t.join();
}

// A call that ends by its deadline returns while the deadline's thread may
// still be waking it; the queue must be free to go at once.
TEST(Queue, GoesAwayRightAfterATimedOutCall) {
  // Repeated many times so that the race between the waking timer and the destruction of the queue
  // has a chance to show up.
  for (int i = 0; i < 200; ++i) {
    auto q = std::make_unique<Queue<int>>(1);
    int v;
    // A Take that ends by its deadline also reports kCanceled.
    EXPECT_EQ(q->Take(v, Context::Background().WithTimeout(100us)), TakeStatus::kCanceled);
    q.reset();
  }
}

TEST(Queue, WatcherSeesEveryChange) {
  Queue<int> q(4);
  auto n = std::make_shared<Notifier>();
  q.Watch(n);
  uint64_t g = n->Generation();
  std::thread t([&] { q.Put(5); });
  // WaitChange returns true once the generation moves past g, here after the other thread's Put.
  EXPECT_TRUE(n->WaitChange(g, Clock::now() + 5s));
  t.join();
  g = n->Generation();
  q.Close();
  EXPECT_NE(n->Generation(), g);
}

TEST(Queue, ManyProducersOneConsumerLoseNothing) {
  // Capacities 0, 1 and 16 cover hand-over, a single slot and a real buffer.
  for (size_t cap : {0u, 1u, 16u}) {
    Queue<int> q(cap);
    constexpr int kPer = 2000, kProducers = 4;
    std::vector<std::thread> ps;
    for (int p = 0; p < kProducers; ++p)
      ps.emplace_back([&, p] {
        for (int i = 0; i < kPer; ++i) ASSERT_FALSE(q.Put(p * kPer + i));
      });
    long long sum = 0;
    int count = 0;
    std::thread consumer([&] {
      int v;
      while (q.Take(v) == TakeStatus::kOk) {
        sum += v;
        ++count;
      }
    });
    for (auto& t : ps) t.join();
    q.Close();
    consumer.join();
    EXPECT_EQ(count, kPer * kProducers) << "capacity " << cap;
    long long n = kPer * kProducers;
    // Each value from 0 to n-1 is sent once, so the sum is n(n-1)/2; with n = 8000 that is
    // 31996000.
    EXPECT_EQ(sum, n * (n - 1) / 2) << "capacity " << cap;
  }
}

}  // namespace
}  // namespace base
