/*
 * Flushes data to stable storage: SyncFd retries fsync after interruptions and returns the errno
 * value, and SyncDir opens a folder (the working one when the name is empty) and syncs it.
 */
#include "base/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace base {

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
