#include "platform/testing/sway.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/testing/files.h"

extern char** environ;

namespace platform::testing {

namespace {

constexpr const char* kAccount = "rechevik-test";

bool canConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

SessionProcess::~SessionProcess() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  Wait();
}

int SessionProcess::Wait() {
  int st = 0;
  if (reaped_) return st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return st;
}

int SessionProcess::WaitFor(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  int st = 0;
  while (!reaped_) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      return st;
    }
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return st;
}

bool Sway::Installed() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (::access((p.substr(start, end - start) + "/sway").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

Sway::Sway(const std::string& extraConfig) {
  uid_ = ::getuid();
  gid_ = ::getgid();
  if (uid_ == 0) {
    if (!::getpwnam(kAccount)) {
      std::string cmd = std::string("useradd --system --user-group --no-create-home --home-dir /nonexistent "
                                    "--shell /usr/sbin/nologin ") +
                        kAccount + " >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
    }
    const passwd* pw = ::getpwnam(kAccount);
    if (!pw) {
      error_ = std::string("no account ") + kAccount + " and useradd could not make one";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  char tmpl[] = "/tmp/rech-sway.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  top_ = tmpl;
  ::chmod(top_.c_str(), 0755);
  run_ = top_ + "/run";
  home_ = top_ + "/home";
  for (const std::string& d : {run_, home_}) {
    ::mkdir(d.c_str(), 0700);
    if (::chown(d.c_str(), uid_, gid_) != 0) {
      error_ = "chown " + d + ": " + std::strerror(errno);
      return;
    }
  }
  base::testing::WriteText(home_ + "/sway.conf",
                           "xwayland disable\n"
                           "output HEADLESS-1 resolution 1024x768\n"
                           "default_border none\n" +
                               extraConfig + "\n");
  sway_ = Start({"sway", "-c", home_ + "/sway.conf"},
                {{"WLR_BACKENDS", "headless"}, {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"WLR_RENDERER", "pixman"}},
                "sway.log");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : std::filesystem::directory_iterator(run_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos && canConnect(e.path())) {
        socket_ = e.path().string();
        // A keyboard that stays, as a desktop's own does. Without one, the
        // seat has a keyboard only while some virtual keyboard lives, and
        // clients bind it anew each time: keys sent by a just-made one can
        // reach the compositor before the focused client has bound it, and
        // are lost.
        keyboard_ = Start({"wtype", "-s", "86400000"});
        return;
      }
    }
    int st;
    if (::waitpid(sway_->pid(), &st, WNOHANG) == sway_->pid()) {
      sway_.reset(new SessionProcess(-1));
      error_ = "sway ended at start; see " + home_ + "/sway.log";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "sway made no Wayland socket within 30 s; see " + home_ + "/sway.log";
}

Sway::~Sway() {
  keyboard_.reset();
  sway_.reset();
  if (!top_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }
}

pid_t Sway::spawn(const std::vector<std::string>& argv, const Env& env, int outFd, int errFd) {
  // Everything the child needs is made before fork.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool replaced = v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                    v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("HOME=", 0) == 0;
    for (const auto& [k, val] : env) replaced = replaced || v.rfind(k + "=", 0) == 0;
    if (!replaced) envs.emplace_back(v);
  }
  envs.push_back("XDG_RUNTIME_DIR=" + run_);
  envs.push_back("HOME=" + home_);
  if (!socket_.empty()) envs.push_back("WAYLAND_DISPLAY=" + socket_);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<std::string> args = argv;
  std::vector<char*> av, ev;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : envs) ev.push_back(s.data());
  ev.push_back(nullptr);
  const bool drop = ::getuid() == 0;
  const uid_t uid = uid_;
  const gid_t gid = gid_;
  const std::string dir = home_;

  pid_t pid = ::fork();
  if (pid != 0) return pid;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  ::dup2(outFd, 1);
  ::dup2(errFd, 2);
  if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
  ::execvpe(av[0], av.data(), ev.data());
  ::_exit(127);
}

std::unique_ptr<SessionProcess> Sway::Start(const std::vector<std::string>& argv, const Env& env,
                                            const std::string& log) {
  int out = ::open((home_ + "/" + log).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = spawn(argv, env, out, out);
  ::close(out);
  return std::make_unique<SessionProcess>(pid);
}

int Sway::Run(const std::vector<std::string>& argv, std::string* out, const Env& env) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  int err = ::open((home_ + "/programs.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = spawn(argv, env, p[1], err);
  ::close(p[1]);
  ::close(err);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  SessionProcess proc(pid);
  int st = proc.Wait();
  if (out) *out = std::move(got);
  return st;
}

std::unique_ptr<SessionProcess> Sway::StartTerminalInto(const std::string& file) {
  auto foot = Start({"foot", "sh", "-c", "stty -icanon; exec cat > " + file});
  const std::string path = home_ + "/" + file;
  // Type until the terminal is up, focused and writing.
  for (int i = 0; i < 100; ++i) {
    if (base::testing::ReadText(path).find("ready") != std::string::npos) return foot;
    Run({"wtype", "ready"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

}  // namespace platform::testing
