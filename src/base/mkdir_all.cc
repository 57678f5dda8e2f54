/*
 * Creates a folder path by first creating its parent, recursively, and then the folder itself.
 */
#include "base/mkdir_all.h"

#include <sys/stat.h>

#include <cerrno>

namespace base {

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Trailing slashes are skipped before the parent is found, so "a/b/" has parent "a"; a slash at
  // 0 means the parent is the root, which is not recursed into.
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

}  // namespace base
