#include "platform/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace platform::testing {

namespace {

// Everything the child needs is prepared before fork: after it only
// async-signal-safe calls are made.
struct Exec {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
  Exec(const std::vector<std::string>& a, const std::string& display) : args(a) {
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    }
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  [[noreturn]] void Run() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
};

void killAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Xvfb::Xvfb(const std::string& display) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  int wfd = ::fcntl(p[1], F_DUPFD, 10);  // inherited: not close-on-exec
  // -noreset: a server that resets when its last client leaves refuses
  // connections meanwhile, which tests opening one connection after another hit.
  std::string fdArg = std::to_string(wfd);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fdArg, "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"};
  // With a number given, the server still writes it to the descriptor once
  // it accepts connections.
  if (!display.empty()) args.insert(args.begin() + 1, display);
  Exec ex(args, "");
  pid_ = ::fork();
  if (pid_ == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ex.Run();
  }
  ::close(wfd);
  ::close(p[1]);
  std::string num;
  char c;
  for (;;) {
    pollfd pfd{p[0], POLLIN, 0};
    if (::poll(&pfd, 1, 20000) <= 0) break;
    ssize_t n = ::read(p[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    num += c;
  }
  ::close(p[0]);
  if (!num.empty()) display_ = ":" + num;
}

Xvfb::~Xvfb() { killAndReap(pid_); }

Child::Child(const std::vector<std::string>& argv, const std::string& display, const std::string& stdinPath) {
  Exec ex(argv, display);
  std::string in = stdinPath.empty() ? "/dev/null" : stdinPath;
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fd, 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ex.Run();
  }
  ::close(fd);
}

Child::~Child() { killAndReap(pid_); }

std::string Output(const std::vector<std::string>& argv, const std::string& display, int* status) {
  Exec ex(argv, display);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    ex.Run();
  }
  ::close(p[1]);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (status) *status = st;
  return out;
}

}  // namespace platform::testing
