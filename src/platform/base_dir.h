// Where the program runs from, and the first of several candidate paths that
// exists: the run-time libraries are looked up beside the executable first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

// The folder of the running executable, symbolic links resolved.
base::Result<std::string> ExecutableDir();

// The first candidate whose status can be read (a directory counts), in
// list order.
std::optional<std::string> FirstExisting(const std::vector<std::string>& candidates);

// The user's home folder: $HOME, else the password database; empty when
// neither knows it.
std::string HomeDir();

}  // namespace platform
