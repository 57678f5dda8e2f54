/*
 * Cancellable, deadline-bound contexts form a tree: each Context shares a State, and End marks
 * that state done, wakes waiters, pokes watchers and ends every live child with the same error.
 * Child takes the earlier of its own and its parent's deadline. It registers with the parent, or
 * ends at once if the parent is already done, and hands any future deadline to one process-wide
 * timer thread. Err can notice a passed deadline before the timer fires, so every query agrees
 * either way.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  NotifierList watchers;
  // Watchers poked and children ended. A query that finds the deadline
  // passed marks the context done (so that every later query agrees) but
  // leaves this to the timer thread: the query may run under a lock that a
  // watcher's poke takes.
  bool finished = false;

  // Runs its body at most once, guarded by finished. If Err already marked the state done on a
  // deadline, that error is kept. Children are taken out under the lock but ended after it is
  // released, so no parent mutex is held while a child's End runs.
  void End(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> l(mu);
      if (finished) return;
      finished = true;
      if (!done) {
        done = true;
        err = why;
      }
      kids.swap(children);
    }
    cv.notify_all();
    watchers.PokeAll();
    for (auto& w : kids)
      if (auto k = w.lock()) k->End(why);
  }
};

namespace {

// One process-wide thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  void Add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard<std::mutex> l(mu_);
      heap_.push(Entry{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    // With std::greater this makes heap_ a min-heap, so top() is always the earliest deadline.
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto when = heap_.top().when;
      if (Clock::now() < when) {
        // Add's notify_one wakes this wait early when an earlier deadline is pushed; the loop then
        // re-reads the top.
        cv_.wait_until(l, when);
        continue;
      }
      auto s = heap_.top().state;
      heap_.pop();
      // The lock is dropped around End, which pokes watchers and ends children, so Add can still
      // push meanwhile. Entries whose context is already gone are simply popped.
      l.unlock();
      if (auto st = s.lock()) st->End(ErrDeadlineExceeded);
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
  bool started_ = false;
};

}  // namespace

Context Context::Background() { return Context(nullptr); }

Context Context::Child(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  std::optional<Clock::time_point> parentDeadline = Deadline();
  // Example: a parent deadline of now+10s with a requested now+20s, or with none, gives the child
  // now+10s; a requested now+5s stays.
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  child->deadline = deadline;
  if (s_) {
    std::unique_lock<std::mutex> l(s_->mu);
    if (s_->done) {
      Error why = s_->err;
      l.unlock();
      child->End(why);
      return Context(child);
    }
    // Pruning expired entries keeps children from growing with contexts that were already dropped.
    std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    s_->children.push_back(child);
  }
  if (deadline) {
    // A deadline already past ends the child here instead of queueing it.
    if (Clock::now() >= *deadline)
      child->End(ErrDeadlineExceeded);
    else
      DeadlineTimer::Get().Add(*deadline, child);
  }
  return Context(child);
}

Context Context::WithCancel() const { return Child(std::nullopt); }
Context Context::WithDeadline(Clock::time_point deadline) const { return Child(deadline); }
Context Context::WithTimeout(Clock::duration d) const { return Child(Clock::now() + d); }

void Context::Cancel() const {
  if (s_) s_->End(ErrCanceled);
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard<std::mutex> l(s_->mu);
  if (s_->done) return s_->err;
  // Only done is set here, not finished, so the timer's End still pokes watchers and ends
  // children, keeping this error.
  if (!s_->deadline || Clock::now() < *s_->deadline) return {};
  // The deadline passed before the timer thread got to it, which will poke
  // the watchers shortly.
  s_->done = true;
  s_->err = ErrDeadlineExceeded;
  return s_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->deadline;
}

void Context::Watch(const std::shared_ptr<Notifier>& n) const {
  if (!s_) return;
  s_->watchers.Add(n);
  // Checked after Add, so an End landing in between is not missed; the watcher may then be poked
  // twice.
  if (Done()) n->Poke();
}

void Context::Unwatch(const std::shared_ptr<Notifier>& n) const {
  if (s_) s_->watchers.Remove(n);
}

// Returns true once the context is done and false on reaching until. A background context never
// ends, so it only sleeps.
bool Context::Wait(std::optional<Clock::time_point> until) const {
  if (!s_) {
    if (until) std::this_thread::sleep_until(*until);
    else for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    return false;
  }
  std::unique_lock<std::mutex> l(s_->mu);
  if (until) return s_->cv.wait_until(l, *until, [&] { return s_->done; });
  s_->cv.wait(l, [&] { return s_->done; });
  return true;
}

// True when the whole duration passed without the context ending.
bool Context::SleepFor(Clock::duration d) const { return !Wait(Clock::now() + d); }

}  // namespace base
