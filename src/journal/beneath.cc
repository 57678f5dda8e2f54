/*
 * Resolves paths below a root folder one component at a time through descriptors, refusing
 * symbolic links and any ".." that would leave the root. RootDir::Open canonicalizes the root once
 * with realpath and keeps an O_PATH descriptor to it. Resolve walks from there with openat,
 * keeping a stack of opened components so ".." pops the stack instead of asking the file system,
 * and returns descriptors and stat data for the target and its parent. OpenResolved then opens the
 * target for real and refuses it unless the device and inode still match what Resolve saw.
 */
#include "journal/beneath.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "base/files.h"
#include "base/quote.h"
#include "journal/names.h"

namespace journal {

namespace {

// One resolved component: its name, an O_PATH descriptor and the stat taken at resolve time.
struct Step {
  std::string name;
  base::UniqueFd fd;
  struct stat st;
};

}  // namespace

const base::Error ErrSymlink = base::Error::Sentinel("символическая ссылка");

base::Error OutsideRoot() {
  return base::Errorf("{}: путь вне корня после разрешения симлинков", ErrBadPath);
}

base::Error LinkRefused(std::string_view path) {
  return base::Errorf("{}: {} — {}, по ней не переходим", ErrBadPath, base::Quote(path), ErrSymlink);
}

base::Result<RootDir> RootDir::Open(const std::string& root) {
  // realpath resolves links in the root's own path, so the root may be reached through a link;
  // components below it may not.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(root.c_str(), nullptr), &::free);
  if (!real) {
    if (errno == ENOENT) return base::ErrNotExist;
    return base::Errorf("EvalSymlinks root: {}", base::PathError("lstat", root, errno));
  }
  // O_PATH gives a descriptor for lookups only; reading happens later through OpenResolved.
  base::UniqueFd fd(::open(real.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return base::ErrNotExist;
    return base::Errorf("EvalSymlinks root: {}", base::PathError("open", real.get(), errno));
  }
  return RootDir(std::move(fd), real.get());
}

base::Result<Resolved> RootDir::Resolve(std::string_view rel) const {
  std::vector<Step> stack;
  // The path below the root so far, as the caller would write it.
  auto relOf = [&](std::string_view last) {
    std::string p;
    for (const Step& s : stack) p += (p.empty() ? "" : "/") + s.name;
    if (!last.empty()) p += (p.empty() ? "" : "/") + std::string(last);
    return p;
  };
  auto pathOf = [&](std::string_view last) {
    std::string below = relOf(last);
    if (below.empty()) return real_;
    // Avoids "//" when the root is "/" itself.
    return real_ == "/" ? "/" + below : real_ + "/" + below;
  };
  for (std::string_view c : base::PathElements(rel)) {
    if (c == "..") {
      // A ".." with an empty stack would leave the root: "a/../.." fails here instead of being
      // clamped.
      if (stack.empty()) return OutsideRoot();
      // Popping closes that component's descriptor.
      stack.pop_back();
      continue;
    }
    const std::string name(c);
    int dir = stack.empty() ? fd_.get() : stack.back().fd.get();
    // With O_PATH and O_NOFOLLOW a link is opened as itself instead of followed, so the S_ISLNK
    // check below sees it.
    base::UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // errno comes from whichever of openat or fstat failed.
    if (!fd || ::fstat(fd.get(), &st) != 0) return base::PathError("lstat", pathOf(name), errno);
    if (S_ISLNK(st.st_mode)) return LinkRefused(relOf(name));
    // A component below a non-folder fails its openat with ENOTDIR.
    stack.push_back(Step{name, std::move(fd), st});
  }

  Resolved r;
  r.path = pathOf("");
  if (stack.empty()) {
    // An empty path, or one that ends back at the root, resolves to a duplicate of the root
    // descriptor, with no parent or name.
    r.fd.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!r.fd || ::fstat(r.fd.get(), &r.st) != 0) return base::PathError("lstat", real_, errno);
    return r;
  }
  Step last = std::move(stack.back());
  stack.pop_back();
  r.name = std::move(last.name);
  r.fd = std::move(last.fd);
  r.st = last.st;
  // A single-component path has the root as parent, duplicated so the result owns its own
  // descriptor.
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
    // O_NOFOLLOW makes a link put under the name fail to open; O_NONBLOCK keeps a FIFO from
    // blocking the open.
    fd.reset(::openat(r.parent.get(), r.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  if (!fd) return base::PathError("open", r.path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", r.path, errno);
  // A different object now under the name, by device or inode, is refused with ESTALE.
  if (st.st_dev != r.st.st_dev || st.st_ino != r.st.st_ino)
    return base::PathError("open", r.path, ESTALE);
  if (!S_ISDIR(r.st.st_mode)) {
    int fl = ::fcntl(fd.get(), F_GETFL);
    // O_NONBLOCK was only needed for the open itself; it is cleared again unless the caller asked
    // for it.
    if (fl >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

}  // namespace journal
