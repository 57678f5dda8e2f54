/*
 * Wraps POSIX file calls in helpers that return Error values naming the caller's path. Path text
 * is split by PathElements, which CleanPath and JoinPath build on. Readers open a descriptor and
 * hand it to ReadAll, and writers hand theirs to WriteAll. The Below functions walk a relative
 * path one component at a time from an open folder with O_NOFOLLOW, so no symbolic link on the way
 * is followed. ReplaceFileAt writes a uniquely named temporary file, syncs it, renames it over the
 * target and syncs the folder; ReplaceFile splits the path and opens the folder for it.
 */
#include "base/files.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace base {

const Error ErrNotRegular = Error::Sentinel("не обычный файл");
const Error ErrFileTooLarge = Error::Sentinel("file too large");

// ---- Paths as text ---------------------------------------------------------

std::vector<std::string_view> PathElements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // Using <= lets the text after the last slash count as an element; an empty path or a trailing
  // slash yields one empty piece, which is then dropped.
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view elem = p.substr(i, end - i);
    i = end + 1;
    if (!elem.empty() && elem != ".") out.push_back(elem);
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  for (std::string_view elem : PathElements(p)) {
    // A ".." cancels the previous real element. With none left, it is kept for a relative path and
    // dropped for an absolute one: "a/../../b" gives "../b", and "/../b" gives "/b".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // For example, {"a/", "", "../b"} joins as "a//../b", which cleans to "b".
  return any ? CleanPath(joined) : std::string();
}

// ---- Folders ---------------------------------------------------------------

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // An existing folder ends the recursion early; a failed stat of any kind falls through to
  // creating the folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // The parent is the text before the last slash, ignoring trailing slashes: "a/b/" recurses on
  // "a", while "/a" has its slash at 0 and stops at the root.
  auto last = path.find_last_not_of('/');
  auto slash = last == std::string::npos ? std::string::npos : path.rfind('/', last);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else made it meanwhile.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, e);
  }
  return {};
}

// ---- Reading ---------------------------------------------------------------

Result<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) return out;
    // Comparing against the room left, rather than adding, cannot overflow with the default
    // SIZE_MAX limit; with limit 10 and 8 bytes held, a 3-byte read fails.
    if (size_t(n) > limit - out.size())
      return Error::Wrap(fmt::format("read {}: {}", path, ErrnoText(EFBIG)), {ErrFileTooLarge});
    out.append(buf, size_t(n));
  }
}

Result<std::string> ReadFileAt(int dirFd, const std::string& name, const std::string& shown,
                               const ReadOptions& opts) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (opts.followLink ? 0 : O_NOFOLLOW);
  UniqueFd fd(::openat(dirFd, name.c_str(), flags));
  if (!fd) return PathError("open", shown, errno);
  if (opts.regularOnly) {
    struct stat st {};
    // The type is checked on the descriptor already open, so it concerns the very file that is
    // then read.
    if (::fstat(fd.get(), &st) != 0) return PathError("stat", shown, errno);
    if (!S_ISREG(st.st_mode)) return Error::Wrap(fmt::format("{}: {}", shown, ErrNotRegular), {ErrNotRegular});
  }
  return ReadAll(fd.get(), shown, opts.limit);
}

Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts) {
  return ReadFileAt(AT_FDCWD, path, path, opts);
}

// ---- Below a folder, links never followed ------------------------------------

Result<UniqueFd> OpenBelow(int dirFd, std::string_view rel, int flags, const std::string& shown, mode_t mode) {
  std::vector<std::string_view> parts;
  // Empty pieces are kept here, unlike in PathElements, so a leading, doubled or trailing slash,
  // or an empty path, produces an empty piece that is refused with EINVAL.
  for (size_t at = 0; at <= rel.size();) {
    size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    parts.push_back(rel.substr(at, slash - at));
    at = slash + 1;
  }
  for (std::string_view p : parts) {
    if (p.empty() || p == "." || p == "..") return PathError("open", shown, EINVAL);
  }
  UniqueFd held;  // the folder reached so far; dirFd itself at first
  int at = dirFd;
  // Each component but the last is opened as a path-only folder handle from the one before; moving
  // into held closes the previous handle, and dirFd itself is not closed here. For "a/b/c", a is
  // opened, then b from a, then c with the caller's flags.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(at, std::string(parts[i]).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return PathError("open", shown, errno);
    held = std::move(next);
    at = held.get();
  }
  UniqueFd fd(::openat(at, std::string(parts.back()).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return PathError("open", shown, errno);
  return fd;
}

Result<UniqueFd> MakeDirBelow(const std::string& top, std::string_view rel, mode_t mode) {
  UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at) return PathError("open", top, errno);
  std::string shown = top;
  // PathElements skips empty and "." elements, so "x//./y" makes x and then y, while ".." is
  // refused.
  for (std::string_view p : PathElements(rel)) {
    if (p == "..") return PathError("open", shown + "/..", EINVAL);
    shown += '/';
    shown += p;
    const std::string name(p);
    // EEXIST is tolerated so existing folders are reused; the O_NOFOLLOW open that follows then
    // refuses a link standing in their place.
    if (::mkdirat(at.get(), name.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", shown, errno);
    UniqueFd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return PathError("open", shown, errno);
    at = std::move(next);
  }
  return at;
}

Result<std::string> ReadFileBelow(const std::string& top, std::string_view rel, const ReadOptions& opts) {
  const std::string shown = JoinPath({top, rel});
  UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return PathError("open", top, errno);
  UniqueFd fd = TRY(OpenBelow(dir.get(), rel, O_RDONLY | O_NONBLOCK, shown));
  if (opts.regularOnly) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return PathError("stat", shown, errno);
    if (!S_ISREG(st.st_mode)) return Error::Wrap(fmt::format("{}: {}", shown, ErrNotRegular), {ErrNotRegular});
  }
  return ReadAll(fd.get(), shown, opts.limit);
}

// ---- Writing ---------------------------------------------------------------

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return path.empty() ? SysError("write", errno) : PathError("write", path, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, const WriteOptions& opts) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | opts.flags, opts.mode));
  if (!fd) return PathError("open", path, errno);
  Error err = WriteAll(fd.get(), data, path);
  // The descriptor is released before close so UniqueFd does not close it again; a close failure
  // is reported only when the write succeeded, so the first error is kept.
  if (::close(fd.release()) != 0 && !err) err = PathError("close", path, errno);
  if (err && opts.removeOnFailure) ::unlink(path.c_str());
  return err;
}

// ---- Replacing -------------------------------------------------------------

namespace {

std::string RandomTempName(std::string_view name, int attempt) {
  // Uniqueness is what O_EXCL guarantees; the random part only keeps
  // clashes rare, so without it the attempts still differ.
  uint32_t r = uint32_t(attempt) * 2654435761u;
  (void)::getrandom(&r, sizeof r, 0);
  return fmt::format(".{}-{:08x}.tmp", name, r);
}

}  // namespace

Error ReplaceFileAt(int dirFd, const std::string& dir, const std::string& name, std::string_view data,
                    const ReplaceOptions& opts) {
  // Errors name this joined path rather than the temporary name; with dir "." and name "x",
  // JoinPath cleans "./x" to "x".
  const std::string path = dir.empty() ? name : JoinPath({dir, name});
  const TempNameSource& source = opts.tempName ? opts.tempName : TempNameSource(RandomTempName);
  std::string tmp;
  UniqueFd fd;
  // Only EEXIST moves on to the next name; any other open failure returns at once, and the attempt
  // numbered kTempNameAttempts - 1 is the last.
  for (int attempt = 0; !fd; ++attempt) {
    tmp = source(name, attempt);
    fd.reset(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && (errno != EEXIST || attempt + 1 >= kTempNameAttempts)) return PathError("open", path, errno);
  }
  // This drops the temporary file on any failure up to the rename, closing it first; after
  // fd.release() the reset has nothing to close.
  auto discard = [&](Error err) {
    fd.reset();
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return err;
  };
  if (Error err = WriteAll(fd.get(), data, path)) return discard(err);
  // The mode is set on the descriptor: a change by path could be redirected.
  if (::fchmod(fd.get(), opts.mode) != 0) return discard(PathError("chmod", path, errno));
  // The bytes reach the disk before the new name does.
  if (int e = SyncFd(fd.get())) return discard(PathError("fsync", path, e));
  if (::close(fd.release()) != 0) return discard(PathError("close", path, errno));
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) return discard(PathError("rename", path, errno));
  // The rename itself is durable once the folder is.
  if (int e = SyncFd(dirFd)) return PathError("fsync", dir.empty() ? "." : dir, e);
  return {};
}

Error ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts) {
  size_t slash = path.rfind('/');
  // "/x" splits into folder "/" and name "x", a bare "x" into "." and "x", and "a/b/c" into "a/b"
  // and "c".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return PathError("open", dir, errno);
  return ReplaceFileAt(dirFd.get(), dir, name, data, opts);
}

// ---- Flushing --------------------------------------------------------------

int SyncFd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return PathError("open", dir, errno);
  if (int e = SyncFd(fd.get())) return PathError("fsync", dir, e);
  return {};
}

}  // namespace base
