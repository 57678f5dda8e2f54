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

base::Result<ProcessStart> ProcessStartOf(pid_t pid) {
  const std::string path = pid == 0 ? "/proc/self/stat" : "/proc/" + std::to_string(pid) + "/stat";
  auto stat = base::ReadFile(path);
  if (!stat) return stat.error();
  // The command name in parentheses may hold spaces and parentheses of its
  // own: the fields are counted from the last ')', which is field 2.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return base::Error::New(path + ": no command name");
  const char* p = stat->data() + close + 1;
  const char* end = stat->data() + stat->size();
  int64_t parent = 0, session = 0;
  uint64_t ticks = 0;
  for (int field = 3; field <= 22; ++field) {
    while (p < end && *p == ' ') ++p;
    const char* start = p;
    while (p < end && *p != ' ') ++p;
    std::from_chars_result r{p, std::errc()};
    if (field == 4) r = std::from_chars(start, p, parent);
    if (field == 6) r = std::from_chars(start, p, session);
    if (field == 22) r = std::from_chars(start, p, ticks);
    if (r.ec != std::errc() || r.ptr != p) return base::Error::New(path + ": unreadable field " + std::to_string(field));
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return base::SysError("sysconf CLK_TCK", errno);
  // The start time counts from boot, suspended time included; the
  // monotonic clock leaves that out. Their difference now converts one to
  // the other.
  const int64_t sinceBootNs = int64_t(ticks) * (1'000'000'000 / hz);
  const int64_t monotonicNs = sinceBootNs - (clockNs(CLOCK_BOOTTIME) - clockNs(CLOCK_MONOTONIC));
  return ProcessStart{static_cast<pid_t>(parent), static_cast<pid_t>(session),
                      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monotonicNs))};
}

base::Result<std::chrono::steady_clock::time_point> BurstStartedAt(std::chrono::milliseconds gap) {
  ProcessStart self = TRY(ProcessStartOf());
  auto earliest = self.at;
  for (pid_t up = self.parent; up > 1;) {
    auto p = ProcessStartOf(up);
    // Gone (its pid may even be another's by now), of another session, or
    // too old: the burst began below it.
    if (!p.ok() || p->session != self.session || p->at > earliest || earliest - p->at > gap) break;
    earliest = p->at;
    up = p->parent;
  }
  return earliest;
}

}  // namespace platform
