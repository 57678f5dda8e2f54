// Path resolution confined to the records root.
//
// Resolves one component at a time from descriptors held open, never
// handing a whole path to the kernel: every step is an openat() with
// O_NOFOLLOW relative to a folder already known to lie inside. No symbolic
// link below the root is ever followed, whether it leads out of the root
// or into another meeting: a path with a link in any component is refused
// (LinkRefused). `..` never climbs above the root. The root itself may be
// reached through links (the user chose where it lives).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace journal {

// The error of a path that leaves the root.
base::Error OutsideRoot();

// Wrapped, with ErrBadPath, by the refusal of a path through a link.
extern const base::Error ErrSymlink;  // "символическая ссылка"
// `<ErrBadPath>: "<path>" — символическая ссылка, по ней не переходим`,
// with `path` the part below the root up to the link.
base::Error LinkRefused(std::string_view path);

// One resolved object inside the root.
struct Resolved {
  base::UniqueFd fd;      // O_PATH descriptor of the object itself
  base::UniqueFd parent;  // O_PATH descriptor of the folder holding it
  std::string name;       // its own name in that folder; "" for the root
  std::string path;       // its real path
  struct stat st;         // its own information (never of a link)
  bool isRoot() const { return name.empty(); }
};

class RootDir {
 public:
  // Resolves the root's own links. A missing root gives base::ErrNotExist
  // itself; other failures "EvalSymlinks root: ...".
  static base::Result<RootDir> Open(const std::string& root);

  const std::string& real() const { return real_; }
  int fd() const { return fd_.get(); }

  // Resolves `rel` ('/'-separated, relative) below the root without
  // following links. A link in any component fails with LinkRefused(), a
  // path that leaves the root with OutsideRoot(), a missing component with
  // the file system's error ("lstat <path>: ...").
  base::Result<Resolved> Resolve(std::string_view rel) const;

 private:
  RootDir(base::UniqueFd fd, std::string real) : fd_(std::move(fd)), real_(std::move(real)) {}
  base::UniqueFd fd_;
  std::string real_;
};

// Opens a resolved object for reading (a FIFO does not block the open).
// Fails when the name no longer refers to the same object.
base::Result<base::UniqueFd> OpenResolved(const Resolved& r, int flags);

}  // namespace journal
