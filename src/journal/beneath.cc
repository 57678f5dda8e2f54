#include "journal/beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <vector>

#include "base/files.h"
#include "journal/names.h"

namespace journal {

namespace {

// Same bound on link hops as the kernel's own resolution.
constexpr int kMaxLinkHops = 40;

void PushFront(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string_view> parts = base::PathElements(path);
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// The part of absolute `path` below `root` ("" for the root itself), or
// nullopt when it lies elsewhere.
std::optional<std::string> Below(const std::string& root, std::string_view path) {
  std::string clean = base::CleanPath(path);
  if (clean == root) return std::string();
  std::string prefix = root == "/" ? root : root + "/";
  if (clean.starts_with(prefix)) return clean.substr(prefix.size());
  return std::nullopt;
}

struct Step {
  std::string name;
  base::UniqueFd fd;
  struct stat st;
};

}  // namespace

base::Error OutsideRoot() {
  return base::Errorf("{}: путь вне корня после разрешения симлинков", ErrBadPath);
}

base::Result<RootDir> RootDir::Open(const std::string& root) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(root.c_str(), nullptr), &::free);
  if (!real) {
    if (errno == ENOENT) return base::ErrNotExist;
    return base::Errorf("EvalSymlinks root: {}", base::PathError("lstat", root, errno));
  }
  base::UniqueFd fd(::open(real.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return base::ErrNotExist;
    return base::Errorf("EvalSymlinks root: {}", base::PathError("open", real.get(), errno));
  }
  return RootDir(std::move(fd), real.get());
}

base::Result<Resolved> RootDir::Resolve(std::string_view rel) const {
  std::vector<Step> stack;
  auto pathOf = [&](std::string_view last) {
    std::string p = real_;
    auto append = [&p](std::string_view e) {
      if (p != "/") p += '/';
      p += e;
    };
    for (const Step& s : stack) append(s.name);
    if (!last.empty()) append(last);
    return p;
  };
  std::deque<std::string> pending;
  PushFront(pending, rel);
  // Continues the walk at an absolute path, which is fine only when it
  // leads back below the root.
  auto jump = [&](const std::string& target) -> base::Error {
    auto below = Below(real_, target);
    if (!below) {
      // The target may still reach the root through links of its own.
      // Whether a path outside exists is none of the caller's business: an
      // unresolvable target is refused like any other outside one.
      std::unique_ptr<char, decltype(&::free)> r(::realpath(target.c_str(), nullptr), &::free);
      if (r) below = Below(real_, r.get());
      if (!below) return OutsideRoot();
    }
    stack.clear();
    PushFront(pending, *below);
    return {};
  };
  int hops = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.front());
    pending.pop_front();
    if (c == "..") {
      if (stack.empty()) {
        // Above the root: only a way back in by name is acceptable.
        std::string target = real_ + "/..";
        for (const std::string& p : pending) target += "/" + p;
        pending.clear();
        TRY(jump(target));
        continue;
      }
      stack.pop_back();
      continue;
    }
    int dir = stack.empty() ? fd_.get() : stack.back().fd.get();
    base::UniqueFd fd(::openat(dir, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return base::PathError("lstat", pathOf(c), errno);
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return base::PathError("lstat", pathOf(c), ELOOP);
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(fd.get(), "", buf, sizeof buf);
      if (n < 0) return base::PathError("readlink", pathOf(c), errno);
      if (static_cast<size_t>(n) == sizeof buf)
        return base::PathError("readlink", pathOf(c), ENAMETOOLONG);
      std::string target(buf, static_cast<size_t>(n));
      if (!target.empty() && target.front() == '/') {
        TRY(jump(target));
      } else {
        PushFront(pending, target);
      }
      continue;
    }
    if (!pending.empty() && !S_ISDIR(st.st_mode))
      return base::PathError("lstat", pathOf(c), ENOTDIR);
    stack.push_back(Step{std::move(c), std::move(fd), st});
  }

  Resolved r;
  r.path = pathOf("");
  if (stack.empty()) {
    r.fd.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!r.fd || ::fstat(r.fd.get(), &r.st) != 0) return base::PathError("lstat", real_, errno);
    return r;
  }
  Step last = std::move(stack.back());
  stack.pop_back();
  r.name = std::move(last.name);
  r.fd = std::move(last.fd);
  r.st = last.st;
  if (stack.empty()) {
    r.parent.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  } else {
    r.parent = std::move(stack.back().fd);
  }
  if (!r.parent) return base::PathError("lstat", r.path, errno);
  return r;
}

base::Result<base::UniqueFd> OpenResolved(const Resolved& r, int flags) {
  base::UniqueFd fd;
  if (S_ISDIR(r.st.st_mode)) {
    // A descriptor of the folder itself: nothing to swap.
    fd.reset(::openat(r.fd.get(), ".", flags | O_CLOEXEC));
  } else {
    fd.reset(::openat(r.parent.get(), r.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  if (!fd) return base::PathError("open", r.path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", r.path, errno);
  if (st.st_dev != r.st.st_dev || st.st_ino != r.st.st_ino)
    return base::PathError("open", r.path, ESTALE);
  if (!S_ISDIR(r.st.st_mode)) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace journal
