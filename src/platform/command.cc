#include "platform/command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/quote.h"

extern char** environ;

namespace platform {

namespace {

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

base::Error RunCommand(const std::vector<std::string>& argv) {
  auto child = StartCommand(argv);
  if (!child) return child.error();
  return (*child)->Wait();
}

base::Result<std::shared_ptr<Child>> StartCommand(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return base::Error::New("exec: no command");

  SpawnSetup s;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Listening and client sockets are not close-on-exec; a browser started
  // from here must not keep the program's port open after it ends.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  // The main thread keeps the quit signals blocked and SIGPIPE ignored;
  // both would otherwise be inherited.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), environ);
  if (rc != 0) {
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      return base::Error::New(
          fmt::format("exec: {}: executable file not found in $PATH", base::Quote(argv[0])));
    }
    return base::Error::Wrap(fmt::format("exec: {}: {}", base::Quote(argv[0]), base::ErrnoText(rc)),
                             {base::PathError("exec", argv[0], rc)});
  }

  return std::make_shared<Child>(pid);
}

namespace {

base::Error exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? base::Error() : base::Error::New(fmt::format("exit status {}", code));
  }
  if (WIFSIGNALED(status)) {
    const char* descr = ::sigdescr_np(WTERMSIG(status));
    std::string name = descr ? descr : std::to_string(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return base::Error::New(fmt::format("signal: {}", name));
  }
  return base::Error::New("exit status unknown");
}

}  // namespace

base::Error Child::Wait() {
  std::lock_guard<std::mutex> w(waitMu_);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (reaped_) return outcome_;
  }
  // Wait for the end without reaping, so that Kill can never hit a number
  // that was handed on; reap under the lock Kill takes.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return base::SysError("wait", errno);
  }
  std::lock_guard<std::mutex> l(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return base::SysError("wait", errno);
  }
  reaped_ = true;
  outcome_ = exitError(status);
  return outcome_;
}

void Child::Kill() {
  std::lock_guard<std::mutex> l(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

}  // namespace platform
