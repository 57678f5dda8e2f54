// Running external programs (browser opener, players, notifier).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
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
  // ownGroup: the child leads a process group of its own, and Kill ends
  // the whole group.
  explicit Child(pid_t pid, bool ownGroup = false) : pid_(pid), ownGroup_(ownGroup) {}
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
  pid_t pid() const { return pid_; }

 private:
  const pid_t pid_;
  const bool ownGroup_;
  std::mutex waitMu_;  // one waiter at a time
  std::mutex mu_;      // guards reaped_ and outcome_ against Kill
  bool reaped_ = false;
  base::Error outcome_;
};

// Starts argv as RunCommand does and returns at once.
base::Result<std::shared_ptr<Child>> StartCommand(const std::vector<std::string>& argv);

// What a command run by RunCaptured wrote, and how it ended.
struct Captured {
  std::string Stdout;
  std::string Stderr;
  // The same errors as RunCommand. When ctx ended the run, the error also
  // wraps ctx's error (its text stays "signal: killed").
  base::Error Err;
  // The command wrote more than the limit it was given: it was killed and
  // only the output up to the limit is here.
  bool Cut = false;
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Runs argv as RunCommand does, except that standard output and standard
// error are captured separately, `env` is set in the child's environment
// (on top of this process's), and the command leads a process group of its
// own: when ctx ends first the whole group is killed, so that a shell's
// children cannot keep the run going. Output is still collected for a short
// grace after such a kill and then abandoned.
//
// maxOutput (0: none) bounds standard output and standard error together;
// a command writing more is killed as when ctx ends, and Cut is set.
//
// Blocks until the command ends. Safe to call from any thread.
Captured RunCaptured(const base::Context& ctx, const std::vector<std::string>& argv, const EnvVars& env = {},
                     size_t maxOutput = 0);

}  // namespace platform
