/*
 * Builds error values as shared immutable nodes of text plus wrapped causes, so copies share one
 * node and equality compares node addresses. Is walks the cause tree depth-first looking for one
 * particular node. System-call errors take their text from ErrnoText and, depending on errno, also
 * wrap a sentinel for the missing, existing or permission kinds.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

namespace {
// These statics let message() and causes() return references even for a success value, which holds
// no node.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

// This is identical to New: identity comes from the fresh node, so two Sentinel calls with the
// same text never compare equal.
Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), {}}));
}

Error Error::Wrap(std::string message, std::vector<Error> causes) {
  std::vector<Error> kept;
  kept.reserve(causes.size());
  for (auto& c : causes)
    if (c) kept.push_back(std::move(c));
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(kept)}));
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }

bool Is(const Error& err, const Error& target) {
  // Two empty errors count as a match, and exactly one empty as no match, so a success never
  // matches a real error.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const auto& c : err.causes())
    if (Is(c, target)) return true;
  return false;
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return {};
  // A single remaining error is returned as itself, so its message and identity are unchanged.
  if (kept.size() == 1) return kept.front();
  std::string msg;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) msg += '\n';
    msg += kept[i].message();
  }
  return Error::Wrap(std::move(msg), std::move(kept));
}

const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");
const Error ErrPermission = Error::Sentinel("permission denied");

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  // Only a capital followed by a non-capital is lowered: "No such file or directory" becomes "no
  // such file or directory", while a leading two-capital acronym stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {
Error WithKind(std::string msg, int errnum) {
  std::vector<Error> causes;
  if (errnum == ENOENT) causes.push_back(ErrNotExist);
  if (errnum == EEXIST) causes.push_back(ErrExist);
  if (errnum == EACCES || errnum == EPERM) causes.push_back(ErrPermission);
  return Error::Wrap(std::move(msg), std::move(causes));
}
}  // namespace

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return WithKind(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)), errnum);
}

Error SysError(std::string_view op, int errnum) {
  return WithKind(fmt::format("{}: {}", op, ErrnoText(errnum)), errnum);
}

}  // namespace base
