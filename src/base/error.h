// Errors as values.
//
// An Error is either empty (success) or points at an immutable node holding
// the message text and the errors it wraps. Fixed error values (ErrBadPath,
// ErrBusy, ...) are created once with Error::Sentinel and are compared by
// identity: Is(err, ErrBadPath) is true when err is that value or wraps it
// anywhere below, through any number of Errorf wraps and Join calls.
//
// Errors are cheap to copy and safe to share between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;

  // A fixed error value, compared by identity. Keep it in a static.
  static Error Sentinel(std::string message);
  // A plain error with the given text and no identity of its own.
  static Error New(std::string message);
  // An error with the given text that wraps `causes` (empty ones are dropped).
  static Error Wrap(std::string message, std::vector<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for success.
  const std::string& message() const;
  const std::vector<Error>& causes() const;

  // Identity comparison (same node), as for fixed values.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// True when err is target or wraps it (depth-first through every cause).
bool Is(const Error& err, const Error& target);

// Joins errors: empty ones are dropped; none left gives success, one left is
// returned as it is; otherwise the messages are joined by newlines and every
// error stays reachable for Is.
Error Join(std::vector<Error> errs);

namespace detail {
template <typename T>
void CollectCause(std::vector<Error>& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (v) out.push_back(v);
  }
}
}  // namespace detail

// Formats a message with fmt and wraps every Error argument, like "%w":
//   Errorf("создание папки встречи: {}", err)
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  return Error::Wrap(std::move(msg), std::move(causes));
}

// Operating-system errors. The texts follow the usual "op path: reason"
// form; ENOENT wraps ErrNotExist, EEXIST ErrExist, EACCES/EPERM
// ErrPermission so that callers can test the kind by identity.
extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"

// The strerror text of errnum in the plain lower-case form.
std::string ErrnoText(int errnum);
// An error for a failed system call on a path: "<op> <path>: <reason>".
Error PathError(std::string_view op, std::string_view path, int errnum);
// An error for a failed system call without a path: "<op>: <reason>".
Error SysError(std::string_view op, int errnum);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        e ? std::string_view(e.message()) : std::string_view("<nil>"), ctx);
  }
};
