// An in-memory clipboard for tests: what is written can be read back, and
// every change (ours or one the test makes with Copy) reaches the watches
// that are running at that moment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/notifier.h"
#include "platform/clipboard.h"

namespace platform::testing {

// Every change is appended to history_ and never removed. Each Watch keeps its own index into it,
// so a watch reports each change made after it registered, once and in order.
class FakeClipboard final : public Clipboard {
 public:
  // Every call to Init counts itself and returns this same error; the default is no error.
  explicit FakeClipboard(base::Error initErr = {}) : initErr_(std::move(initErr)) {}

  base::Error Init() override {
    std::lock_guard<std::mutex> l(mu_);
    ++inits_;
    return initErr_;
  }

  base::Error WriteText(std::string_view text) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Once FailWrites has set an error, writes return it, are not counted, and never reach the
      // watches.
      if (writeErr_) return writeErr_;
      ++writes_;
    }
    // Copy is called after the lock is released, because Copy takes mu_ itself and std::mutex is
    // not recursive.
    Copy(ClipKind::kText, std::string(text));
    return {};
  }

  uint64_t Served() override {
    std::lock_guard<std::mutex> l(mu_);
    return served_;
  }

  bool WaitServed(uint64_t seen, base::Clock::time_point until) override {
    std::unique_lock<std::mutex> l(mu_);
    // Returns true as soon as some Read has raised served_ above seen, and false if until passes
    // first.
    return servedCv_.wait_until(l, until, [&] { return served_ > seen; });
  }

  // Another program reads the contents, as a paste does.
  std::string Read() {
    std::string out;
    {
      std::lock_guard<std::mutex> l(mu_);
      out = current_;
      ++served_;
    }
    servedCv_.notify_all();
    return out;
  }

  base::Error Watch(const base::Context& ctx,
                    const std::function<void(ClipKind, std::string)>& onChange) override {
    // The notifier is registered with ctx so that a cancellation can wake the WaitChange below.
    auto n = std::make_shared<base::Notifier>();
    ctx.Watch(n);
    size_t seen;
    {
      std::lock_guard<std::mutex> l(mu_);
      seen = history_.size();
      watchers_.push_back(n);
      ++watching_;
    }
    for (;;) {
      // The generation is read before Done and history_ are checked and is then handed to
      // WaitChange, so the wait is tied to the state seen before those checks.
      uint64_t g = n->Generation();
      if (ctx.Done()) break;
      std::pair<ClipKind, std::string> change;
      bool have = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (seen < history_.size()) {
          change = history_[seen++];
          have = true;
        }
      }
      if (have) {
        // The callback runs without mu_ held, so it may call WriteText or Copy. Such a change
        // lands in history_ and this watch reports it on its next turn.
        onChange(change.first, std::move(change.second));
        continue;
      }
      n->WaitChange(g);
    }
    ctx.Unwatch(n);
    std::lock_guard<std::mutex> l(mu_);
    --watching_;
    return {};
  }

  // Another program puts something on the clipboard.
  void Copy(ClipKind kind, std::string bytes) {
    // The weak pointers are copied under the lock and poked outside it. watchers_ never shrinks,
    // so ended watches leave expired entries, which lock() skips.
    std::vector<std::weak_ptr<base::Notifier>> ws;
    {
      std::lock_guard<std::mutex> l(mu_);
      current_ = bytes;
      history_.emplace_back(kind, std::move(bytes));
      ws = watchers_;
    }
    for (auto& w : ws) {
      if (auto n = w.lock()) n->Poke();
    }
  }

  void FailWrites(base::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    writeErr_ = std::move(err);
  }
  std::string Contents() const {
    std::lock_guard<std::mutex> l(mu_);
    return current_;
  }
  int Inits() const {
    std::lock_guard<std::mutex> l(mu_);
    return inits_;
  }
  int Writes() const {
    std::lock_guard<std::mutex> l(mu_);
    return writes_;
  }
  int Watching() const {
    std::lock_guard<std::mutex> l(mu_);
    return watching_;
  }

 private:
  mutable std::mutex mu_;
  base::Error initErr_;
  base::Error writeErr_;
  std::string current_;
  std::vector<std::pair<ClipKind, std::string>> history_;
  std::vector<std::weak_ptr<base::Notifier>> watchers_;
  int inits_ = 0;
  int writes_ = 0;
  int watching_ = 0;
  uint64_t served_ = 0;
  std::condition_variable servedCv_;
};

}  // namespace platform::testing
