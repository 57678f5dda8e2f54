// Files: paths as text, folders, and reading, writing and replacing whole
// files.
//
// Every failed system call comes back as a PathError value, "<op> <path>:
// <reason>", naming the path the caller gave, so the usual kinds work
// through it: Is(err, ErrNotExist), Is(err, ErrExist), Is(err,
// ErrPermission). Nothing here keeps state; every function may be called
// from any thread.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace base {

// ---- Paths as text ---------------------------------------------------------

// The elements of a slash-separated path, without empty ones and ".":
// "/a//./b/" gives {"a", "b"}. The views point into `p`.
std::vector<std::string_view> PathElements(std::string_view p);

// The shortest path naming the same file by text alone: repeated slashes
// become one, "." elements go, ".." removes the element before it (and is
// dropped at the root of an absolute path, kept at the start of a relative
// one), no trailing slash. An empty path gives ".".
std::string CleanPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; no non-empty
// element gives "".
std::string JoinPath(std::initializer_list<std::string_view> elems);

// ---- Folders ---------------------------------------------------------------

// Creates `path` and every missing parent with `mode` (before the umask).
// An existing folder is success; an existing non-folder is ENOTDIR. The
// mode of folders that already exist is left as it is.
Error MkdirAll(const std::string& path, mode_t mode);

// ---- Reading ---------------------------------------------------------------

// A file that is not a regular one (a folder, a FIFO, a device), where only
// a regular file is read: "<path>: не обычный файл".
extern const Error ErrNotRegular;
// A file longer than the reader's limit: "read <path>: file too large".
extern const Error ErrFileTooLarge;

// Reads the open file `fd` from its offset to its end, continuing after
// short reads and interruptions. Errors name `path`: a failed read, and
// ErrFileTooLarge as soon as more than `limit` bytes have come.
Result<std::string> ReadAll(int fd, const std::string& path, size_t limit = SIZE_MAX);

struct ReadOptions {
  size_t limit = SIZE_MAX;   // longer: ErrFileTooLarge
  bool followLink = true;    // false: a final symbolic link fails to open (ELOOP)
  bool regularOnly = true;   // false: read whatever opens (a folder then fails with EISDIR)
};

// Reads the whole file `name` of the folder open as `dirFd` (AT_FDCWD: a
// path of its own). The file is opened non-blocking, so that a FIFO planted
// under the name can never hang the caller; with `regularOnly` anything but
// a regular file fails with ErrNotRegular before a byte is read. Errors
// name `shown`, the path as the caller's messages know it: "open <shown>:
// …" (ErrNotExist when it is missing), "stat …", "read …".
Result<std::string> ReadFileAt(int dirFd, const std::string& name, const std::string& shown,
                               const ReadOptions& opts = {});
// ReadFileAt relative to the working folder, errors naming `path`.
Result<std::string> ReadFile(const std::string& path, const ReadOptions& opts = {});

// ---- Below a folder, links never followed ------------------------------------

// Opens `rel` (a '/'-separated relative path without "..") below the
// folder open as dirFd, following a symbolic link in none of its
// components: every folder on the way is opened with O_NOFOLLOW from the
// one before, and so is the last component (`flags` | O_NOFOLLOW |
// O_CLOEXEC, `mode` when it creates). A link anywhere fails (ELOOP, or
// ENOTDIR for a folder on the way), as do "..", an absolute or an empty
// path (EINVAL). Errors name `shown`: "open <shown>: …".
Result<UniqueFd> OpenBelow(int dirFd, std::string_view rel, int flags, const std::string& shown, mode_t mode = 0);

// The folder `rel` below the folder at path `top` (whose own last component
// must not be a link either), opened for reading, each missing folder on
// the way made with `mode`; links as OpenBelow. Errors name the folder.
Result<UniqueFd> MakeDirBelow(const std::string& top, std::string_view rel, mode_t mode);

// Reads the file `rel` below the folder at path `top` as ReadFileAt does,
// with no link followed in `top`'s last component or any of rel's.
Result<std::string> ReadFileBelow(const std::string& top, std::string_view rel, const ReadOptions& opts = {});

// ---- Writing ---------------------------------------------------------------

// Writes all of `data` to `fd`, continuing after short writes and
// interruptions. A failure is "write <path>: …", or "write: …" when `path`
// is empty.
Error WriteAll(int fd, std::string_view data, const std::string& path);

struct WriteOptions {
  mode_t mode = 0644;           // of a file the write creates (before the umask)
  int flags = O_TRUNC;          // added to O_WRONLY | O_CREAT | O_CLOEXEC: O_EXCL, O_NOFOLLOW, …
  bool removeOnFailure = false; // a file not written whole is removed, not left cut short
};

// Opens `path` as `opts` say, writes `data` whole and closes it. Not
// atomic: a reader may see the file half written (see ReplaceFile). With
// O_EXCL an existing file fails with ErrExist and is left alone.
Error WriteFile(const std::string& path, std::string_view data, const WriteOptions& opts = {});

// ---- Replacing -------------------------------------------------------------

// A name for the temporary file that ReplaceFile writes before it takes
// `name`; called again with the next `attempt` (0, 1, …) while the names it
// gives are taken. The default is ".<name>-<8 random hex digits>.tmp".
using TempNameSource = std::function<std::string(std::string_view name, int attempt)>;

inline constexpr int kTempNameAttempts = 100;

struct ReplaceOptions {
  mode_t mode = 0644;       // of the new file, set exactly (no umask)
  TempNameSource tempName = {};  // empty: the default
};

// Replaces the file `name` of the folder open as `dirFd` with `data`,
// atomically and durably: a reader sees the old file or the new one, and a
// power loss leaves one of them, never an empty or partial file.
//
// The bytes go to a temporary file in the same folder, created exclusively
// (an existing file or link under a temporary name is never touched; up to
// kTempNameAttempts names are tried), then it gets `mode`, is flushed to
// stable storage, renamed over `name`, and the folder is flushed so that
// the rename lasts too. On failure the temporary file is removed and the
// old file stays as it was.
//
// Errors name the file, `dir` joined with `name` ("write <dir>/<name>: …"),
// or the folder when flushing it fails.
// REQUIRES: `name` is a plain name within dirFd, not a path.
Error ReplaceFileAt(int dirFd, const std::string& dir, const std::string& name, std::string_view data,
                    const ReplaceOptions& opts = {});
// ReplaceFileAt for the file at `path`, whose folder is opened for it.
Error ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opts = {});

// ---- Flushing --------------------------------------------------------------

// fsync(2), retried when interrupted. Returns 0 or an errno value.
int SyncFd(int fd);

// Flushes the folder `dir` (its entries: a rename into it is durable after
// this). Errors name the folder; an empty `dir` is the working folder.
Error SyncDir(const std::string& dir);

}  // namespace base
