#include "platform/process_start.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Runs `body` in a child process and returns the numbers it wrote, the
// moments just before and after the fork, and whether it ended well.
struct ChildRun {
  int64_t got[2] = {-1, -1};
  Clock::time_point beforeFork, afterFork;
  bool ok = false;
};
ChildRun inChild(const std::function<void(int64_t out[2])>& body) {
  ChildRun r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  r.beforeFork = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int64_t out[2] = {-1, -1};
    body(out);
    (void)!::write(fds[1], out, sizeof out);
    ::_exit(0);
  }
  r.afterFork = Clock::now();
  ::close(fds[1]);
  r.ok = pid > 0 && ::read(fds[0], r.got, sizeof r.got) == ssize_t(sizeof r.got);
  ::close(fds[0]);
  int st = 0;
  r.ok = r.ok && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st);
  return r;
}

const int64_t tickNs = 1'000'000'000 / ::sysconf(_SC_CLK_TCK) + 1'000'000;

// The time is the fork's, not the time of asking: a child that asks late
// still gets the moment it was made, within the kernel's tick.
TEST(ProcessStart, IsTheForkNotTheQuestion) {
  ChildRun r = inChild([](int64_t out[2]) {
    std::this_thread::sleep_for(400ms);
    auto started = ProcessStartOf();
    out[0] = started.ok() ? ns(started->at) : -1;
    out[1] = ns(Clock::now());
  });
  ASSERT_TRUE(r.ok);
  ASSERT_NE(r.got[0], -1);
  EXPECT_GE(r.got[0], ns(r.beforeFork) - tickNs);
  EXPECT_LE(r.got[0], ns(r.afterFork));
  EXPECT_LE(r.got[0], r.got[1] - 400'000'000);

  auto self = ProcessStartOf();
  ASSERT_TRUE(self.ok()) << self.error().message();
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_EQ(self->session, ::getsid(0));
  EXPECT_FALSE(ProcessStartOf(-5).ok());
}

// A chain as a desktop's binding makes it: a new session whose first
// process makes the next after a while, which makes the last at once. The
// burst goes back as far as each step stays within the gap, never into
// the session that made it.
TEST(ProcessStart, TheBurstGoesBackWithinItsSession) {
  const struct {
    const char* name;
    std::chrono::milliseconds gap;
    bool fromFirst;  // else from the middle one
  } cases[] = {
      {"every step within the gap", 5000ms, true},
      {"the first step too slow", 1000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun r = inChild([&](int64_t out[2]) {
      ::setsid();
      std::this_thread::sleep_for(1500ms);
      // The middle one: its start is written, then the last one's answer.
      int fds[2];
      if (::pipe(fds) != 0) return;
      out[0] = ns(ProcessStartOf()->at);
      const pid_t middle = ::fork();
      if (middle == 0) {
        out[0] = ns(ProcessStartOf()->at);
        const pid_t last = ::fork();
        if (last == 0) {
          auto burst = BurstStartedAt(c.gap);
          int64_t v = burst.ok() ? ns(*burst) : -1;
          (void)!::write(fds[1], &v, sizeof v);
          ::_exit(0);
        }
        ::waitpid(last, nullptr, 0);
        (void)!::write(fds[1], &out[0], sizeof out[0]);
        ::_exit(0);
      }
      int64_t burst = -1, middleAt = -1;
      (void)!::read(fds[0], &burst, sizeof burst);
      (void)!::read(fds[0], &middleAt, sizeof middleAt);
      ::waitpid(middle, nullptr, 0);
      out[1] = burst;
      if (!c.fromFirst) out[0] = middleAt;
    });
    ASSERT_TRUE(r.ok);
    ASSERT_NE(r.got[1], -1);
    // The first of the new session, never the test that made it (the
    // clocks' offset, taken anew each time, moves by nanoseconds).
    EXPECT_NEAR(double(r.got[1]), double(r.got[0]), 1e6);
    EXPECT_GE(r.got[1], ns(r.beforeFork) - tickNs);
  }
}

}  // namespace
}  // namespace platform
