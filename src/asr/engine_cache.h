// The engine caches. The process-wide one holds one loaded engine,
// borrowed with reference counting by dictation and every short
// recognition, loaded by one caller while the others wait, and unloaded by a
// sweeper after an idle time. A meeting's processing borrows from a cache
// of its own instead (jobEngines below), so that dictation never waits
// behind a meeting chunk.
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

// Where a recognition borrows its engine from; an empty one means the
// process-wide cache.
using EngineSource = std::function<base::Result<EngineLease>(const std::string& dir)>;
// Borrows from source, or from the process-wide cache when it is empty.
base::Result<EngineLease> acquireFrom(const EngineSource& source, const std::string& dir);

// The engines of one long job (a meeting's processing) for the job's
// length. Every network run takes its engine's one lock and a chunk's
// encoder run lasts seconds at the real model's cost, so the job never
// borrows the shared engine that dictation uses. Its engine is loaded by
// its first borrow, on the borrowing thread: ONNX Runtime starts the
// sessions' pool threads there, and they keep that thread's nice value (a
// job lowered to nice 19 stays there, pool included). Destroying the
// object unloads it, pool threads included; no lease may outlive it.
class jobEngines {
 public:
  explicit jobEngines(engineCache::Loader load = loadEngine) : cache_(std::move(load)) {}
  EngineSource source() {
    return [this](const std::string& dir) { return cache_.acquire(dir); };
  }

 private:
  engineCache cache_;
};

// The process-wide cache.
void SetIdleTimeout(std::chrono::nanoseconds d);
// Starts the idle sweeper (once per process) and borrows from the global cache.
base::Result<EngineLease> acquireGlobalEngine(const std::string& dir);
// Checks the model, initialises the runtime and leaves the engine loaded.
base::Error WarmEngine(const std::string& dir);

}  // namespace asr
