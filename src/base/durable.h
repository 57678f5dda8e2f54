// Flushing to stable storage, for files replaced through a temporary name:
// the new file's bytes are synced before the rename and its folder after
// it, so a power loss leaves the old file or the new one, never an empty
// one.
#pragma once

#include <string>

#include "base/error.h"

namespace base {

// fsync(2), retried when interrupted. Returns 0 or an errno value.
int SyncFd(int fd);

// Syncs the folder `dir` (its entries: a rename into it is durable after
// this). Errors name the folder.
Error SyncDir(const std::string& dir);

}  // namespace base
