/*
 * Thins each run's progress reports and maps integer handles, passed through the toolkit's C
 * callback as void*, to that run's throttle in a process-wide table. The callback looks the handle
 * up under the table lock and forwards the report outside it.
 */
#include "diarize/progress.h"

#include <unordered_map>
#include <utility>

namespace diarize {

progressThrottle::progressThrottle(ProgressFunc onProgress, std::chrono::nanoseconds minGap, Clock now)
    : onProgress_(std::move(onProgress)), minGap_(minGap), now_(std::move(now)) {}

void progressThrottle::onChunk(int done, int total) {
  if (!onProgress_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto t = now_();
    // The final report needs a known positive total and bypasses the gap, as does the first; with
    // a 200 ms gap, reports at 0, 50 and 250 ms forward the first and the third.
    const bool final = total >= 1 && done >= total;
    if (forwarded_ && !final && t - last_ < minGap_) return;
    forwarded_ = true;
    last_ = t;
  }
  // Outside the lock: the sink may take its own locks.
  onProgress_(done, total);
}

std::shared_ptr<progressThrottle> newProgressThrottle(ProgressFunc onProgress, Clock now) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  return std::make_shared<progressThrottle>(std::move(onProgress), progressThrottleGap, std::move(now));
}

namespace {

struct registry {
  std::mutex mu;
  uintptr_t next = 1;
  std::unordered_map<uintptr_t, std::shared_ptr<progressThrottle>> live;
};

registry& throttles() {
  static registry* r = new registry;  // outlives every run, even at exit
  return *r;
}

}  // namespace

uintptr_t registerThrottle(std::shared_ptr<progressThrottle> t) {
  registry& r = throttles();
  std::lock_guard<std::mutex> lock(r.mu);
  uintptr_t h = r.next++;
  r.live.emplace(h, std::move(t));
  return h;
}

void unregisterThrottle(uintptr_t handle) {
  registry& r = throttles();
  std::lock_guard<std::mutex> lock(r.mu);
  r.live.erase(handle);
}

int32_t goDiarizeProgress(int32_t done, int32_t total, void* arg) {
  // Copying the shared_ptr out keeps the throttle alive even if the run unregisters while onChunk
  // runs.
  std::shared_ptr<progressThrottle> t;
  {
    registry& r = throttles();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.live.find(reinterpret_cast<uintptr_t>(arg));
    if (it != r.live.end()) t = it->second;
  }
  // Nothing may unwind through the toolkit's frames.
  try {
    if (t) t->onChunk(done, total);
  } catch (...) {
  }
  return 0;
}

}  // namespace diarize
