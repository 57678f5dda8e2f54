#include "platform/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/quote.h"
#include "base/unique_fd.h"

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

namespace {

struct SpawnOptions {
  int outFd = -1;  // -1: /dev/null
  int errFd = -1;
  bool ownGroup = false;
  char** envp = environ;
};

base::Result<std::shared_ptr<Child>> spawn(const std::vector<std::string>& argv, const SpawnOptions& o) {
  if (argv.empty() || argv[0].empty()) return base::Error::New("exec: no command");

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  const int targets[2] = {o.outFd, o.errFd};
  for (int fd = 1; fd <= 2; ++fd) {
    if (targets[fd - 1] >= 0) {
      posix_spawn_file_actions_adddup2(&s.actions, targets[fd - 1], fd);
    } else {
      posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null", O_WRONLY, 0);
    }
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
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.ownGroup) {
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), o.envp);
  if (rc != 0) {
    if (rc == ENOENT && argv[0].find('/') == std::string::npos) {
      return base::Error::New(
          fmt::format("exec: {}: executable file not found in $PATH", base::Quote(argv[0])));
    }
    return base::Error::Wrap(fmt::format("exec: {}: {}", base::Quote(argv[0]), base::ErrnoText(rc)),
                             {base::PathError("exec", argv[0], rc)});
  }

  return std::make_shared<Child>(pid, o.ownGroup);
}

}  // namespace

base::Result<std::shared_ptr<Child>> StartCommand(const std::vector<std::string>& argv) {
  return spawn(argv, SpawnOptions{});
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
  // The group cannot have been handed on while its leader is unreaped.
  if (!reaped_) ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
}

namespace {

// How long output is still read after a kill: a process that left the group
// may hold the pipes open for ever.
constexpr std::chrono::milliseconds kKillGrace{2000};

struct Pipe {
  base::UniqueFd r, w;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SysError("pipe", errno);
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// This process's environment with `env` set on top, as "KEY=value" texts.
std::vector<std::string> mergedEnv(const EnvVars& env) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || k == key;
    if (!replaced) out.emplace_back(kv);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Captured RunCaptured(const base::Context& ctx, const std::vector<std::string>& argv, const EnvVars& env,
                     size_t maxOutput) {
  Captured c;
  if (ctx.Done()) {
    c.Err = ctx.Err();
    return c;
  }
  auto out = makePipe();
  if (!out) return Captured{{}, {}, out.error()};
  auto err = makePipe();
  if (!err) return Captured{{}, {}, err.error()};
  auto wake = makePipe();
  if (!wake) return Captured{{}, {}, wake.error()};

  std::vector<std::string> envText = mergedEnv(env);
  std::vector<char*> envp;
  for (std::string& kv : envText) envp.push_back(kv.data());
  envp.push_back(nullptr);

  SpawnOptions o;
  o.outFd = out->w.get();
  o.errFd = err->w.get();
  o.ownGroup = true;
  o.envp = envp.data();
  auto child = spawn(argv, o);
  out->w.reset();
  err->w.reset();
  if (!child) return Captured{{}, {}, child.error()};

  // Ends with the run, or kills the group when ctx ends first.
  base::Context stop = ctx.WithCancel();
  std::thread watcher([&stop, &ctx, &child, &wake] {
    stop.Wait();
    if (!ctx.Done()) return;
    (*child)->Kill();
    const char b = 0;
    (void)!::write(wake->w.get(), &b, 1);
  });

  pollfd fds[3] = {{out->r.get(), POLLIN, 0}, {err->r.get(), POLLIN, 0}, {wake->r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&c.Stdout, &c.Stderr};
  std::optional<std::chrono::steady_clock::time_point> giveUp;
  char buf[16384];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int timeout = -1;
    if (giveUp) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*giveUp - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count()) + 1;
    }
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        size_t n = static_cast<size_t>(r);
        if (maxOutput > 0 && c.Stdout.size() + c.Stderr.size() + n > maxOutput) {
          n = maxOutput - c.Stdout.size() - c.Stderr.size();
          c.Cut = true;
        }
        sinks[i]->append(buf, n);
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
    if (c.Cut) {
      // Nothing more is read: the group ends now, and whatever it still
      // writes is lost with the pipes.
      (*child)->Kill();
      break;
    }
    if (fds[2].fd >= 0 && (fds[2].revents & POLLIN)) {
      fds[2].fd = -1;
      giveUp = std::chrono::steady_clock::now() + kKillGrace;
    }
  }

  c.Err = (*child)->Wait();
  stop.Cancel();
  watcher.join();
  if (c.Err && ctx.Done()) c.Err = base::Error::Wrap(c.Err.message(), {c.Err, ctx.Err()});
  return c;
}

}  // namespace platform
