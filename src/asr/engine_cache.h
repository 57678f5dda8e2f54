// The shared engine cache: one loaded engine for the whole process,
// borrowed with reference counting by meeting processing and dictation,
// loaded by one caller while the others wait, and unloaded by a sweeper
// after an idle time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "asr/engine.h"
#include "base/context.h"
#include "base/result.h"

namespace asr {

inline constexpr std::chrono::minutes defaultIdleTimeout{15};

// A borrowed engine; the borrow ends with release() or the destructor,
// whichever comes first.
class EngineLease {
 public:
  EngineLease() = default;
  EngineLease(Engine* e, std::function<void()> release) : engine_(e), release_(std::move(release)) {}
  EngineLease(EngineLease&& o) noexcept { *this = std::move(o); }
  EngineLease& operator=(EngineLease&& o) noexcept;
  ~EngineLease() { release(); }

  Engine& operator*() const { return *engine_; }
  Engine* operator->() const { return engine_; }
  Engine* get() const { return engine_; }
  void release();

 private:
  Engine* engine_ = nullptr;
  std::function<void()> release_;
};

class engineCache {
 public:
  using Loader = std::function<base::Result<std::unique_ptr<Engine>>(const std::string& dir)>;
  using Now = std::function<base::Clock::time_point()>;

  explicit engineCache(Loader load = loadEngine, Now now = base::Clock::now);
  ~engineCache();
  engineCache(const engineCache&) = delete;
  engineCache& operator=(const engineCache&) = delete;

  // Borrows the engine of dir. The cached engine is shared; while it is
  // borrowed for another folder, dir gets a private engine destroyed on
  // release. Load errors leave the cache empty and are not remembered.
  base::Result<EngineLease> acquire(const std::string& dir);

  // Values <= 0 are ignored. Takes effect at the sweeper's next sleep.
  void SetIdleTimeout(std::chrono::nanoseconds d);
  std::chrono::nanoseconds idleTimeout();

  // Unloads the cached engine when nobody holds it and it has been idle for
  // the idle time.
  void sweepIdle();
  // Sweeps every quarter of the idle time until ctx ends.
  void runSweeper(const base::Context& ctx);

  // State for tests and diagnostics.
  struct Snapshot {
    bool cached;
    std::string modelDir;
    int refs;
  };
  Snapshot snapshot();

 private:
  void releaseCached();

  std::mutex mu_;
  std::condition_variable cond_;
  std::string modelDir_;
  std::unique_ptr<Engine> eng_;
  int refs_ = 0;
  bool loading_ = false;
  base::Clock::time_point lastUsed_{};
  std::chrono::nanoseconds idleAfter_ = defaultIdleTimeout;
  Now now_;
  Loader load_;
};

// The process-wide cache.
void SetIdleTimeout(std::chrono::nanoseconds d);
// Starts the idle sweeper (once per process) and borrows from the global cache.
base::Result<EngineLease> acquireGlobalEngine(const std::string& dir);
// Checks the model, initialises the runtime and leaves the engine loaded.
base::Error WarmEngine(const std::string& dir);

}  // namespace asr
