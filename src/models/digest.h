// SHA-256 verdicts on model files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace models {

// The SHA-256 of the whole file as 64 lower-case hex digits.
base::Result<std::string> FileSHA256(const std::string& path);

// Whether the file exists, reads completely and has the expected digest
// (compared without regard to letter case). Any failure is false.
bool FileOK(const std::string& path, std::string_view expected);

// FileOK with a memory of earlier verdicts keyed by path and the file's
// identity (device, inode, size, modification and change times), so that a
// file that has not changed is not read again. The page asks several times a
// second and the largest model is close to a gigabyte. Any thread.
class VerdictCache {
 public:
  bool FileOK(const std::string& path, std::string_view expected);

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtimeNs;
    int64_t ctimeNs;
    bool operator==(const Key&) const = default;
  };
  struct Verdict {
    Key key;
    std::string digest;  // lower case
  };
  static Key KeyOf(const struct stat& st);

  std::mutex mu_;
  std::map<std::string, Verdict> byPath_;
};

}  // namespace models
