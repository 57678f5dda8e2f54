// Result<T>: a value or an Error.
//
//   Result<Config> Load(...);
//   auto cfg = Load(cwd);
//   if (!cfg) return cfg.error();
//   use(*cfg);
//
// TRY(expr) evaluates a Result (or an Error) and returns its error from the
// enclosing function when there is one; for a Result it yields the value.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {      // NOLINT: implicit on purpose
    assert(err_ && "a Result built from an Error needs a non-empty error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  // REQUIRES: ok(). Debug builds stop at a read of a failed Result's value
  // instead of reading an empty optional.
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

  T value_or(T other) const& { return ok() ? *value_ : std::move(other); }

 private:
  T& checked() {
    assert(ok() && "the value of a failed Result was read");
    return *value_;
  }
  const T& checked() const {
    assert(ok() && "the value of a failed Result was read");
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

namespace detail {
inline Error TakeError(const Error& e) { return e; }
template <typename T>
Error TakeError(const Result<T>& r) { return r.error(); }
inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <typename T>
bool Failed(const Result<T>& r) { return !r.ok(); }
inline void TakeValue(Error&&) {}
template <typename T>
T TakeValue(Result<T>&& r) { return std::move(r).value(); }
}  // namespace detail

}  // namespace base

// GCC statement expression: yields the value of a Result, or returns the
// error from the enclosing function.
#define TRY(expr)                                                  \
  ({                                                               \
    auto _try_r = (expr);                                          \
    if (::base::detail::Failed(_try_r))                            \
      return ::base::detail::TakeError(_try_r);                    \
    ::base::detail::TakeValue(std::move(_try_r));                  \
  })
