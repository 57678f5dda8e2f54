#include "platform/process_start.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The time is the fork's, not the time of asking: a child that asks late
// still gets the moment it was made, within the kernel's tick.
TEST(ProcessStartedAt, IsTheForkNotTheQuestion) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const Clock::time_point beforeFork = Clock::now();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::this_thread::sleep_for(400ms);
    auto started = ProcessStartedAt();
    int64_t out[2] = {started.ok() ? ns(*started) : -1, ns(Clock::now())};
    (void)!::write(fds[1], out, sizeof out);
    ::_exit(0);
  }
  const Clock::time_point afterFork = Clock::now();
  ::close(fds[1]);
  int64_t got[2] = {0, 0};
  ASSERT_EQ(::read(fds[0], got, sizeof got), ssize_t(sizeof got));
  ::close(fds[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_NE(got[0], -1);
  const long tick = 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
  EXPECT_GE(got[0], ns(beforeFork) - tick - 1'000'000);
  EXPECT_LE(got[0], ns(afterFork));
  EXPECT_LE(got[0], got[1] - 400'000'000);

  auto self = ProcessStartedAt();
  ASSERT_TRUE(self.ok()) << self.error().message();
  EXPECT_LT(*self, Clock::now());
}

}  // namespace
}  // namespace platform
