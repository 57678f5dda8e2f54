// Running external programs (browser opener, players, notifier).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Runs argv[0] (looked up on PATH when it has no slash) with the remaining
// arguments and waits for it. The child starts clean of this process's
// signal set-up — nothing blocked, default dispositions — holds no
// descriptor of ours beyond standard input, output and error, which all go
// to /dev/null.
//
// Errors: `exec: "name": executable file not found in $PATH` when there is
// no such program, "exit status N" for a non-zero exit, "signal: N" when a
// signal ended it.
//
// Safe to call from any thread.
base::Error RunCommand(const std::vector<std::string>& argv);

}  // namespace platform
