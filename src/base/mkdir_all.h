// Creating a folder together with its missing parents.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace base {

// Creates `path` and every missing parent with `mode` (before the umask).
// An existing folder is success; an existing non-folder is ENOTDIR. The
// mode of folders that already exist is left as it is.
Error MkdirAll(const std::string& path, mode_t mode);

}  // namespace base
