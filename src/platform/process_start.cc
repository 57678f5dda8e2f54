#include "platform/process_start.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "base/files.h"

namespace platform {

namespace {

int64_t clockNs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

base::Result<std::chrono::steady_clock::time_point> ProcessStartedAt() {
  auto stat = base::ReadFile("/proc/self/stat");
  if (!stat) return stat.error();
  // The command name in parentheses may hold spaces and parentheses of its
  // own: the fields are counted from the last ')', which is field 2.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return base::Error::New("/proc/self/stat: no command name");
  const char* p = stat->data() + close + 1;
  const char* end = stat->data() + stat->size();
  uint64_t ticks = 0;
  for (int field = 3; field <= 22; ++field) {
    while (p < end && *p == ' ') ++p;
    const char* start = p;
    while (p < end && *p != ' ') ++p;
    if (field == 22) {
      auto [stop, ec] = std::from_chars(start, p, ticks);
      if (ec != std::errc() || stop != p) return base::Error::New("/proc/self/stat: no start time");
    }
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return base::SysError("sysconf CLK_TCK", errno);
  // The start time counts from boot, suspended time included; the
  // monotonic clock leaves that out. Their difference now converts one to
  // the other.
  const int64_t sinceBootNs = int64_t(ticks) * (1'000'000'000 / hz);
  const int64_t monotonicNs = sinceBootNs - (clockNs(CLOCK_BOOTTIME) - clockNs(CLOCK_MONOTONIC));
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monotonicNs));
}

}  // namespace platform
