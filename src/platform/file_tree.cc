/*
 * Implements two read-only trees behind one interface: DiskTree reads files under a folder on
 * disk, and EmbeddedTree serves a sorted in-memory table of path and data views. Every entry point
 * first checks the path with ValidTreePath. A path refused there, or one that resolves outside the
 * folder, becomes an error from outside(). DiskTree opens its folder once and sends every lookup
 * through OpenBeneath, which reuses that descriptor or replays the saved open failure.
 */
#include "platform/file_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/quote.h"

namespace platform {

const base::Error ErrOutsideTree = base::Error::Sentinel("путь ведёт за пределы каталога");

namespace {

base::Error outside(std::string_view op, std::string_view path) {
  // Wrapping both sentinels lets callers that only test for base::ErrNotExist treat an escaping
  // path as a plain missing file.
  return base::Error::Wrap(fmt::format("{} {}: {}", op, path, ErrOutsideTree.message()),
                           {ErrOutsideTree, base::ErrNotExist});
}

std::string_view treePathOrDot(std::string_view p) { return p.empty() ? "." : p; }

}  // namespace

bool ValidTreePath(std::string_view p) {
  if (p == ".") return true;
  if (p.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = p.find('/', start);
    std::string_view elem = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Splitting on '/' makes "a//b", "/a" (empty first element) and "a/" (empty last element) all
    // fail; "." passes only when it is the whole path.
    if (elem.empty() || elem == "." || elem == "..") return false;
    // An embedded NUL would cut the path short once it is passed on as a C string.
    if (elem.find('\0') != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// ---- DiskTree ----

DiskTree::DiskTree(std::string dir) : dir_(std::move(dir)) {
  dirFd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The errno is kept so that every later OpenBeneath reports the same failure.
  if (dirFd_ < 0) openErrno_ = errno;
}

DiskTree::~DiskTree() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

int DiskTree::OpenBeneath(std::string_view relPath, int flags) const {
  if (dirFd_ < 0) {
    errno = openErrno_;
    return -1;
  }
  std::string rel(relPath);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses every way out of the folder (absolute links, "..",
  // links pointing outside) at open time, with no window for a swap.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The path is resolved relative to dirFd_; an attempt to leave the folder fails with EXDEV,
  // which ReadFile turns into the outside error.
  long fd = ::syscall(SYS_openat2, dirFd_, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);

  // Kernels before 5.6: resolve the path and check that it stays inside.
  char root[PATH_MAX];
  char target[PATH_MAX];
  if (!::realpath(dir_.c_str(), root)) return -1;
  std::string full = std::string(root) + "/" + rel;
  if (!::realpath(full.c_str(), target)) return -1;
  std::string_view t(target), r(root);
  // The '/' boundary keeps a sibling such as /srv/www2 from counting as inside /srv/www; when the
  // root is "/", any absolute target is inside.
  bool inside = t == r || (t.size() > r.size() && t.substr(0, r.size()) == r &&
                           (r == "/" || t[r.size()] == '/'));
  if (!inside) {
    errno = EXDEV;
    return -1;
  }
  return ::open(target, flags | O_CLOEXEC | O_NOFOLLOW);
}

base::Result<std::string> DiskTree::ReadFile(std::string_view relPath) const {
  if (!ValidTreePath(relPath)) return outside("open", relPath);
  // O_NONBLOCK keeps the open from waiting on a FIFO; the type checks below then refuse it before
  // anything is read.
  int fd = OpenBeneath(relPath, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == EXDEV) return outside("open", relPath);
    return base::PathError("open", relPath, e);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::PathError("stat", relPath, errno);
  if (S_ISDIR(st.st_mode)) return base::PathError("read", relPath, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::Error::New(fmt::format("read {}: не обычный файл", relPath));

  return base::ReadAll(fd, std::string(relPath));
}

bool DiskTree::IsDir(std::string_view relPath) const {
  if (!ValidTreePath(relPath)) return false;
  int fd = OpenBeneath(relPath, O_PATH);
  if (fd < 0) return false;
  struct stat st{};
  bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return dir;
}

// ---- EmbeddedTree ----

EmbeddedTree::EmbeddedTree(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  // The sort is what lets ReadFile and IsDir binary-search with lower_bound.
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
}

base::Result<std::string> EmbeddedTree::ReadFile(std::string_view relPath) const {
  if (!ValidTreePath(relPath)) return outside("open", relPath);
  auto it = std::lower_bound(files_.begin(), files_.end(), relPath,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it != files_.end() && it->path == relPath) return std::string(it->data);
  // A path that matches no file but prefixes one, such as "assets" for "assets/app.js", is
  // reported as a directory rather than as missing.
  if (IsDir(relPath)) return base::PathError("read", relPath, EISDIR);
  return base::PathError("open", relPath, ENOENT);
}

bool EmbeddedTree::IsDir(std::string_view relPath) const {
  if (relPath == ".") return true;
  if (!ValidTreePath(relPath)) return false;
  std::string prefix = std::string(relPath) + "/";
  // Searching for "dir/" lands on the first path at or after it. For "assets" with files
  // "assets.txt" and "assets/a.js", '.' sorts before '/', so the search passes "assets.txt" and
  // lands on "assets/a.js".
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path.substr(0, prefix.size()) == prefix;
}

base::Result<EmbeddedTree> EmbeddedTree::Sub(std::string_view dir) const {
  if (!ValidTreePath(dir)) {
    return base::Error::New(fmt::format("sub {}: недопустимое имя каталога", base::Quote(treePathOrDot(dir))));
  }
  if (dir == ".") return *this;
  std::string prefix = std::string(dir) + "/";
  EmbeddedTree sub;
  for (const EmbeddedFile& f : files_) {
    if (f.path.substr(0, prefix.size()) == prefix) {
      // Strips the prefix, so "assets/app.js" becomes "app.js"; the views still point at the
      // original data.
      sub.files_.push_back({f.path.substr(prefix.size()), f.data});
    }
  }
  return sub;  // stays sorted: a common prefix keeps the order
}

}  // namespace platform
