// Running external programs (browser opener, players, notifier).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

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

// A child process started without waiting for it (players that may be cut
// off). Any thread may call any operation.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Does not wait: a child nobody waited for is left to the process.
  ~Child() = default;

  // Waits for the child to end and reaps it; the same errors as RunCommand.
  // Later calls return the first outcome.
  base::Error Wait();
  // Sends SIGKILL unless the child has been reaped already: a reaped
  // child's number may belong to another process by now.
  void Kill();

 private:
  const pid_t pid_;
  std::mutex waitMu_;  // one waiter at a time
  std::mutex mu_;      // guards reaped_ and outcome_ against Kill
  bool reaped_ = false;
  base::Error outcome_;
};

// Starts argv as RunCommand does and returns at once.
base::Result<std::shared_ptr<Child>> StartCommand(const std::vector<std::string>& argv);

}  // namespace platform
