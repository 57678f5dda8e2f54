// Progress reports of a toolkit run: thinned out to one per gap, and
// reached from the toolkit's C callback through an opaque handle, so that
// overlapping runs never share state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "diarize/diarize.h"

namespace diarize {

inline constexpr std::chrono::milliseconds progressThrottleGap{200};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Forwards the first report, the final one (done >= total > 0) and any
// other that comes at least minGap after the last forwarded one.
class progressThrottle {
 public:
  progressThrottle(ProgressFunc onProgress, std::chrono::nanoseconds minGap, Clock now);

  void onChunk(int done, int total);

 private:
  const ProgressFunc onProgress_;
  const std::chrono::nanoseconds minGap_;
  const Clock now_;
  std::mutex mu_;
  bool forwarded_ = false;  // guarded by mu_
  std::chrono::steady_clock::time_point last_;  // guarded by mu_
};

// A throttle with the standard gap; now defaults to the steady clock.
std::shared_ptr<progressThrottle> newProgressThrottle(ProgressFunc onProgress, Clock now = nullptr);

// The table of throttles of the runs in progress. Handles are never reused,
// so a late callback of a finished run finds nothing.
uintptr_t registerThrottle(std::shared_ptr<progressThrottle> t);
void unregisterThrottle(uintptr_t handle);

// The toolkit's progress callback: arg is a handle from registerThrottle.
int32_t goDiarizeProgress(int32_t done, int32_t total, void* arg);

// Registration for the duration of a scope.
class throttleRegistration {
 public:
  explicit throttleRegistration(std::shared_ptr<progressThrottle> t) : handle_(registerThrottle(std::move(t))) {}
  ~throttleRegistration() { unregisterThrottle(handle_); }
  throttleRegistration(const throttleRegistration&) = delete;
  throttleRegistration& operator=(const throttleRegistration&) = delete;

  void* arg() const { return reinterpret_cast<void*>(handle_); }

 private:
  uintptr_t handle_;
};

}  // namespace diarize
