// Cancellation tokens.
//
// A Context is a cheap handle on shared cancellation state. Children made
// with WithCancel/WithDeadline/WithTimeout end when their parent ends, never
// the other way round. A context ends once: by Cancel() (Err() is
// ErrCanceled) or by its deadline passing (Err() is ErrDeadlineExceeded).
// Deadlines fire on their own, so watchers are poked when they pass.
//
// All operations may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/notifier.h"

namespace base {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // A context that never ends.
  static Context Background();

  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration d) const;

  // Ends this context and its children with ErrCanceled. No-op when already
  // ended, and for Background.
  void Cancel() const;

  bool Done() const;
  // Empty while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The notifier is poked when this context ends (and at once if it has).
  void Watch(const std::shared_ptr<Notifier>& n) const;
  void Unwatch(const std::shared_ptr<Notifier>& n) const;

  // Blocks until the context ends. With `until`, gives up then; returns
  // whether the context has ended.
  bool Wait(std::optional<Clock::time_point> until = std::nullopt) const;
  // Sleeps for d unless the context ends first; true when the full time
  // passed without the context ending.
  bool SleepFor(Clock::duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context Child(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> s_;
};

}  // namespace base
