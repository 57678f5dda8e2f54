// Bounded queue between threads, the one channel type of the program.
//
// Capacity N > 0 buffers up to N items. Capacity 0 is a hand-over: Put
// returns only once a taker has received the item, and TryPut succeeds only
// when a taker is already blocked in Take. After Close, puts fail with
// ErrClosed and takes drain what is buffered, then report kClosed.
// Blocking operations also end when the given context ends.
//
// Watchers (see notifier.h) are poked on every put, take and close, so a
// loop can wait on a queue together with other events.
//
// Any thread may call any operation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/notifier.h"

namespace base {

extern const Error ErrClosed;  // "queue closed"

enum class TakeStatus { kOk, kEmpty, kClosed, kCanceled };

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const { return cap_; }

  // Blocks until there is room (or, for a hand-over, until a taker received
  // the item). Errors: ErrClosed, or ctx.Err() when the context ended first;
  // in both cases the item was not delivered.
  Error Put(T item, const Context& ctx = Context::Background()) {
    auto waiter = Subscribe(ctx);
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (closed_) return ErrClosed;
      if (cap_ > 0 && items_.size() < cap_) {
        items_.push_back(std::move(item));
        ++putSeq_;
        Changed(l);
        return {};
      }
      if (cap_ == 0 && takersWaiting_ > items_.size()) {
        // A taker is blocked: hand the item straight over.
        items_.push_back(std::move(item));
        uint64_t mine = ++putSeq_;
        Changed(l);
        l.lock();
        cv_.wait(l, [&] { return takeSeq_ >= mine || closed_; });
        return {};
      }
      if (ctx.Done()) return ctx.Err();
      wait(l, ctx);
    }
  }

  // Non-blocking put: false when there is no room (or no blocked taker for
  // a hand-over) or the queue is closed; the item is then left untouched.
  bool TryPut(T& item) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return false;
    bool room = cap_ > 0 ? items_.size() < cap_ : takersWaiting_ > items_.size();
    if (!room) return false;
    items_.push_back(std::move(item));
    ++putSeq_;
    Changed(l);
    return true;
  }

  // Never blocks: when full, the oldest buffered item is dropped to make
  // room. Returns whether something was dropped. For audio callbacks that
  // must never wait. Requires capacity > 0. False without effect when closed.
  bool PutDropOldest(T item, bool* dropped = nullptr) {
    std::unique_lock<std::mutex> l(mu_);
    if (dropped) *dropped = false;
    if (closed_) return false;
    if (cap_ > 0 && items_.size() >= cap_) {
      items_.pop_front();
      ++takeSeq_;
      if (dropped) *dropped = true;
    }
    items_.push_back(std::move(item));
    ++putSeq_;
    Changed(l);
    return true;
  }

  // Blocks until an item arrives (kOk), the queue is closed and drained
  // (kClosed) or the context ends (kCanceled).
  TakeStatus Take(T& out, const Context& ctx = Context::Background()) {
    auto waiter = Subscribe(ctx);
    std::unique_lock<std::mutex> l(mu_);
    ++takersWaiting_;
    bool announced = false;
    for (;;) {
      if (!items_.empty()) {
        --takersWaiting_;
        out = std::move(items_.front());
        items_.pop_front();
        ++takeSeq_;
        Changed(l);
        return TakeStatus::kOk;
      }
      if (closed_) {
        --takersWaiting_;
        return TakeStatus::kClosed;
      }
      if (ctx.Done()) {
        --takersWaiting_;
        return TakeStatus::kCanceled;
      }
      if (!announced && cap_ == 0) {
        // Let select-style putters see that a taker is waiting.
        announced = true;
        Changed(l);
        l.lock();
        continue;
      }
      wait(l, ctx);
    }
  }

  TakeStatus TryTake(T& out) {
    std::unique_lock<std::mutex> l(mu_);
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      ++takeSeq_;
      Changed(l);
      return TakeStatus::kOk;
    }
    return closed_ ? TakeStatus::kClosed : TakeStatus::kEmpty;
  }

  // Idempotent. Buffered items stay takeable.
  void Close() {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    Changed(l);
  }

  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }

  void Watch(const std::shared_ptr<Notifier>& n) { watchers_.Add(n); }
  void Unwatch(const std::shared_ptr<Notifier>& n) { watchers_.Remove(n); }

 private:
  // While a blocking call runs, the end of its context must wake it: a
  // notifier registered on the context wakes our condition variable.
  struct CtxWaiter {
    std::shared_ptr<Notifier> n;
    Context ctx;
    explicit CtxWaiter(Context c) : ctx(std::move(c)) {}
    CtxWaiter(const CtxWaiter&) = delete;
    ~CtxWaiter() {
      if (!n) return;
      ctx.Unwatch(n);
      // The context's thread may be poking us right now; the queue may be
      // destroyed as soon as the blocking call returns.
      n->Disarm();
    }
  };
  // REQUIRES: mu_ not held.
  std::unique_ptr<CtxWaiter> Subscribe(const Context& ctx) {
    auto w = std::unique_ptr<CtxWaiter>(new CtxWaiter(ctx));
    w->n = std::make_shared<Notifier>([this] {
      { std::lock_guard<std::mutex> l(mu_); }
      cv_.notify_all();
    });
    ctx.Watch(w->n);
    return w;
  }
  void wait(std::unique_lock<std::mutex>& l, const Context& ctx) {
    uint64_t v = version_;
    cv_.wait(l, [&] { return version_ != v || ctx.Done(); });
  }
  // Called with the lock held; releases it before poking watchers.
  void Changed(std::unique_lock<std::mutex>& l) {
    ++version_;
    l.unlock();
    cv_.notify_all();
    watchers_.PokeAll();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  size_t takersWaiting_ = 0;
  uint64_t putSeq_ = 0;
  uint64_t takeSeq_ = 0;
  uint64_t version_ = 0;
  NotifierList watchers_;
};

}  // namespace base
