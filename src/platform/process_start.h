// When this process was created, on the monotonic clock.
#pragma once

#include <chrono>

#include "base/result.h"

namespace platform {

// The moment the kernel made this process (its fork, before any program
// was loaded into it), as a std::chrono::steady_clock time. The kernel
// keeps it in clock ticks, so it may lie up to one tick (10 ms on common
// systems) before the fork. Any thread.
base::Result<std::chrono::steady_clock::time_point> ProcessStartedAt();

}  // namespace platform
