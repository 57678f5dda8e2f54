// Read-only file trees: the folder the web UI is served from.
//
// Paths inside a tree are slash-separated and relative ("assets/app.js"),
// with no empty, "." or ".." elements; "." alone names the top. A tree never
// hands out anything outside itself: a path that is not valid or that would
// leave the tree (through "..", an absolute path or a symbolic link pointing
// out) is reported as not existing, wrapping both base::ErrNotExist and
// ErrOutsideTree.
//
// Trees are immutable after construction and safe to use from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform {

extern const base::Error ErrOutsideTree;

// True for a path as described above.
bool ValidTreePath(std::string_view relPath);

class FileTree {
 public:
  virtual ~FileTree() = default;

  // The whole content of the regular file at relPath. A missing file gives
  // an error wrapping base::ErrNotExist; a directory or any other thing
  // that is not a regular file is refused (it is never opened for reading,
  // so a pipe cannot block the caller).
  virtual base::Result<std::string> ReadFile(std::string_view relPath) const = 0;

  // True when relPath names a directory of the tree.
  virtual bool IsDir(std::string_view relPath) const = 0;
};

// A folder on disk. The folder is opened once at construction; a folder that
// cannot be opened gives a tree in which nothing exists.
class DiskTree final : public FileTree {
 public:
  explicit DiskTree(std::string dir);
  ~DiskTree() override;
  DiskTree(const DiskTree&) = delete;
  DiskTree& operator=(const DiskTree&) = delete;

  base::Result<std::string> ReadFile(std::string_view relPath) const override;
  bool IsDir(std::string_view relPath) const override;

  const std::string& dir() const { return dir_; }

 private:
  // An O_PATH descriptor of relPath opened beneath the folder, or -1 with
  // errno set.
  int OpenBeneath(std::string_view relPath, int flags) const;

  std::string dir_;
  int dirFd_ = -1;
  int openErrno_ = 0;
};

// One file compiled into the executable.
struct EmbeddedFile {
  std::string_view path;  // valid tree path
  std::string_view data;
};

// A tree over files compiled into the executable (or any static table).
// Directories are implied by the file paths.
class EmbeddedTree final : public FileTree {
 public:
  EmbeddedTree() = default;
  explicit EmbeddedTree(std::span<const EmbeddedFile> files);

  base::Result<std::string> ReadFile(std::string_view relPath) const override;
  bool IsDir(std::string_view relPath) const override;

  // The sub-tree under dir, like a folder of its own. Fails only for a path
  // that is not valid; a folder without files gives an empty tree.
  base::Result<EmbeddedTree> Sub(std::string_view dir) const;

  size_t size() const { return files_.size(); }

 private:
  std::vector<EmbeddedFile> files_;  // sorted by path
};

}  // namespace platform
