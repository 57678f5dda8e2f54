/*
 * Implements the leases and the cache behind them. acquire waits while another caller is loading.
 * It then reuses the cached engine for the same folder and counts the borrow. It drops an unused
 * cached engine of another folder before loading dir. If the cached engine is borrowed for another
 * folder, it loads a private one instead. Each cached lease's callback lowers the count and stamps
 * lastUsed_, which sweepIdle compares with the idle time.
 */
#include "asr/engine_cache.h"

#include <thread>

namespace asr {

// Ends this lease's own borrow first, so a cached engine's count drops. The exchanges leave o
// empty, so its destructor then does nothing.
EngineLease& EngineLease::operator=(EngineLease&& o) noexcept {
  if (this != &o) {
    release();
    engine_ = std::exchange(o.engine_, nullptr);
    release_ = std::exchange(o.release_, nullptr);
  }
  return *this;
}

void EngineLease::release() {
  engine_ = nullptr;
  // The callback is taken out before it runs, so a later release() or the destructor cannot run it
  // a second time.
  if (auto r = std::exchange(release_, nullptr)) r();
}

engineCache::engineCache(Loader load, Now now) : now_(std::move(now)), load_(std::move(load)) {}

engineCache::~engineCache() = default;

base::Result<EngineLease> engineCache::acquire(const std::string& dir) {
  std::unique_lock lk(mu_);
  // Only one load of the cached engine runs at a time; the others wait here and then see its
  // result.
  cond_.wait(lk, [&] { return !loading_; });
  if (eng_) {
    if (modelDir_ == dir) {
      refs_++;
      return EngineLease(eng_.get(), [this] { releaseCached(); });
    }
    // An unborrowed engine of another folder is dropped here so that dir's engine becomes the
    // cached one.
    if (refs_ == 0) {
      eng_.reset();
      modelDir_.clear();
    }
  }
  if (eng_) {
    // Another folder's engine is in use: this caller gets one of its own.
    lk.unlock();
    auto priv = TRY(load_(dir));
    std::shared_ptr<Engine> owned(std::move(priv));
    Engine* raw = owned.get();
    // The lambda's copy of owned keeps the private engine alive; release resets it, which destroys
    // the engine once this function has returned.
    return EngineLease(raw, [owned]() mutable { owned.reset(); });
  }
  // The lock is dropped during the slow load so that releases, sweeps and snapshots are not held
  // up; loading_ keeps other acquirers waiting.
  loading_ = true;
  lk.unlock();
  auto loaded = load_(dir);
  lk.lock();
  loading_ = false;
  if (!loaded) {
    // Waiters are woken to retry; nothing is cached and the error is not kept.
    cond_.notify_all();
    return loaded.error();
  }
  eng_ = std::move(*loaded);
  modelDir_ = dir;
  refs_++;
  lastUsed_ = now_();
  cond_.notify_all();
  return EngineLease(eng_.get(), [this] { releaseCached(); });
}

void engineCache::releaseCached() {
  std::lock_guard lk(mu_);
  refs_--;
  // Idle time counts from the latest return, not from the load.
  lastUsed_ = now_();
}

void engineCache::SetIdleTimeout(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  std::lock_guard lk(mu_);
  idleAfter_ = d;
}

std::chrono::nanoseconds engineCache::idleTimeout() {
  std::lock_guard lk(mu_);
  return idleAfter_;
}

void engineCache::sweepIdle() {
  std::lock_guard lk(mu_);
  if (eng_ && refs_ == 0 && now_() - lastUsed_ >= idleAfter_) {
    eng_.reset();
    modelDir_.clear();
  }
}

void engineCache::runSweeper(const base::Context& ctx) {
  for (;;) {
    // With the default 15 minutes the sweep runs every 3 min 45 s, so an idle engine goes between
    // 15 and 18.75 minutes after its last release.
    auto period = idleTimeout() / 4;
    // A timeout under 4 ns divides to zero.
    if (period < std::chrono::nanoseconds(1)) period = std::chrono::seconds(60);
    if (!ctx.SleepFor(std::chrono::duration_cast<base::Clock::duration>(period))) return;
    sweepIdle();
  }
}

engineCache::Snapshot engineCache::snapshot() {
  std::lock_guard lk(mu_);
  return {eng_ != nullptr, modelDir_, refs_};
}

namespace {

// Lives for the whole process: borrowers and the sweeper may outlast main.
engineCache& globalEngineCache() {
  static auto* c = new engineCache();
  return *c;
}

std::once_flag idleSweeperOnce;

void startIdleSweeper() {
  std::call_once(idleSweeperOnce, [] {
    std::thread([] { globalEngineCache().runSweeper(base::Context::Background()); }).detach();
  });
}

}  // namespace

void SetIdleTimeout(std::chrono::nanoseconds d) { globalEngineCache().SetIdleTimeout(d); }

base::Result<EngineLease> acquireGlobalEngine(const std::string& dir) {
  startIdleSweeper();
  return globalEngineCache().acquire(dir);
}

base::Result<EngineLease> acquireFrom(const EngineSource& source, const std::string& dir) {
  if (source) return source(dir);
  return acquireGlobalEngine(dir);
}

base::Error WarmEngine(const std::string& dir) {
  // The model and runtime are checked first, as loadEngine requires ensureORT() to have succeeded.
  if (auto e = requireModel(dir)) return e;
  if (auto e = ensureORT()) return e;
  auto lease = acquireGlobalEngine(dir);
  if (!lease) return lease.error();
  // The engine stays cached with no borrowers, so the sweeper can unload it after the idle time.
  lease->release();
  return {};
}

}  // namespace asr
