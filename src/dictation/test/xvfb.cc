/*
 * Runs a private Xvfb server for tests and stops it again. Start spawns Xvfb with stdin, stdout
 * and stderr on /dev/null, an empty signal mask, and the write end of a pipe as descriptor 3. It
 * then reads the display number the server writes there, up to a newline, for at most 30 seconds.
 * The object exists from just after the spawn, so any failure while waiting kills and reaps the
 * server through the destructor, which sends SIGTERM and waits for the child.
 */
#include "dictation/test/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/unique_fd.h"

extern char** environ;

namespace dictation::testing {

base::Result<std::unique_ptr<Xvfb>> Xvfb::Start() {
  int p[2];
  // O_CLOEXEC keeps the pipe out of other children; the dup2 onto descriptor 3 gives the server a
  // copy without that flag.
  if (::pipe2(p, O_CLOEXEC) != 0) return base::SysError("pipe", errno);
  base::UniqueFd readEnd(p[0]), writeEnd(p[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no blocked signals, whatever mask the calling thread has, so the
  // destructor's SIGTERM reaches it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "Xvfb", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::SysError("spawn Xvfb", rc);
  // Closing the parent's write end leaves the server as the only writer, so read returns 0 once it
  // exits.
  writeEnd.reset();

  // The server writes its display number once it is ready.
  std::unique_ptr<Xvfb> x(new Xvfb(pid, ""));
  std::string number;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads accumulate until the text ends in a newline; for example "42\n" becomes ":42" after the
  // newline is dropped.
  while (number.empty() || number.back() != '\n') {
    // The time left is recomputed on each pass, so several partial reads still share one 30-second
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Error::New("Xvfb did not report a display in time");
    pollfd pfd{readEnd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return base::SysError("poll", errno);
    char buf[16];
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n == 0) return base::Error::New("Xvfb exited before reporting a display");
    if (n > 0) number.append(buf, static_cast<size_t>(n));
  }
  number.pop_back();
  x->display_ = ":" + number;
  return x;
}

Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace dictation::testing
