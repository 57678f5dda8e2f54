// When processes were created, on the monotonic clock.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "base/result.h"

namespace platform {

struct ProcessStart {
  pid_t parent = 0;
  pid_t session = 0;
  // The moment the kernel made the process (its fork, before any program
  // was loaded into it), as a std::chrono::steady_clock time. The kernel
  // keeps it in clock ticks, so it may lie up to one tick (10 ms on common
  // systems) before the fork.
  std::chrono::steady_clock::time_point at;
};

// Process pid (0: this one) as /proc shows it. Any thread.
base::Result<ProcessStart> ProcessStartOf(pid_t pid = 0);

// When the burst of processes that led to this one began: this process's
// start, or that of the oldest of its ancestors in the same session that
// each made the next within `gap`. A desktop runs a key binding's command
// through a shell, a fork or two each; on a busy machine every one of them
// may wait its turn, and the first is the nearest to the key. A shell that
// has lived longer (a terminal's) is not part of the burst. Any thread.
base::Result<std::chrono::steady_clock::time_point> BurstStartedAt(std::chrono::milliseconds gap);

}  // namespace platform
