/*
 * Runs a headless mutter or gnome-shell session for tests inside a private temporary directory. It
 * first starts a session bus (plus a second bus in shell mode), then the compositor, and waits
 * until its Wayland socket exists and RemoteDesktopOffered holds. Start is the single place
 * programs are spawned. Each child gets the inherited environment without DISPLAY or the session's
 * keys, then SessionEnv plus any extras, runs in home, and logs there. For the object's lifetime,
 * this process's own DBUS_SESSION_BUS_ADDRESS points at the private bus; the destructor restores
 * it. ClipboardText, Copy and Press each open their own mutter session over that bus.
 */
#include "platform/testing/mutter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/testing/files.h"
#include "platform/dbus/mutter.h"

extern char** environ;

namespace platform::testing {

namespace {

using namespace std::chrono_literals;

// RECH_SOURCE_DIR is a macro, joined to the relative path by string-literal concatenation at
// compile time.
constexpr const char* kEntryScript = RECH_SOURCE_DIR "/src/platform/testing/gtk_entry.py";

// Absolute names are tested directly; other names are tried under each PATH entry, with
// "/usr/bin:/bin" used when PATH is unset. The start <= size bound also tries a trailing empty
// entry: for "a:" it tries "a/name" and then "/name".
bool onPath(const std::string& name) {
  if (name[0] == '/') return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (::access((p.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool Mutter::Installed(bool shell) {
  if (shell) return onPath("gnome-shell") && onPath("/usr/libexec/gsd-media-keys") && onPath("gsettings");
  return onPath("mutter") && onPath("dbus-daemon") && onPath("/usr/bin/python3");
}

Mutter::Mutter(Options opts) {
  // mkdtemp rewrites the XXXXXX in place, so afterwards tmpl holds the path it created.
  char tmpl[] = "/tmp/rech-mutter.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  top_ = tmpl;
  run_ = top_ + "/run";
  home_ = top_ + "/home";
  ::mkdir(run_.c_str(), 0700);
  ::mkdir(home_.c_str(), 0700);
  {
    // What the bus starts on demand (dconf's writer, for one) runs with the
    // bus's environment: the session's home, where its readers look.
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Whether the variable was set is kept apart from its value, so that an unset variable is
    // unset again rather than left empty.
    const char* oldRun = std::getenv("XDG_RUNTIME_DIR");
    const std::string oldRunDir = oldRun ? oldRun : "";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    // SessionBus spawns dbus-daemon with the environment as it is at this moment, so the temporary
    // HOME and XDG_RUNTIME_DIR reach only the daemon and whatever it starts.
    bus_ = std::make_unique<SessionBus>();
    ::setenv("HOME", oldHome.c_str(), 1);
    if (oldRun) {
      ::setenv("XDG_RUNTIME_DIR", oldRunDir.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  // If the bus fails, construction stops here with error_ non-empty, and nothing after this point
  // is set up.
  if (!(error_ = bus_->error()).empty()) return;
  // The previous address is remembered so the destructor can put it back, or unset the variable if
  // there was none.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    hadBus_ = true;
    oldBus_ = old;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  Env extra;
  if (opts.shell) {
    // The second bus comes from the same session-bus helper and is handed to the session as
    // DBUS_SYSTEM_BUS_ADDRESS by SessionEnv.
    systemBus_ = std::make_unique<SessionBus>();
    if (!(error_ = systemBus_->error()).empty()) return;
  }
  const std::vector<std::string> args = {"--headless", "--wayland", "--no-x11", "--wayland-display=wayland-rech",
                                         "--virtual-monitor", "1280x800"};
  std::vector<std::string> argv = {opts.shell ? "gnome-shell" : "mutter"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The compositor is started through Start, so it runs with XDG_RUNTIME_DIR set to run_; that is
  // where the wayland-rech socket is expected.
  mutter_ = Start(argv, {}, "mutter.log");
  const std::string sock = run_ + "/wayland-rech";
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    // The session counts as ready only when the socket file exists and RemoteDesktopOffered holds
    // over the private bus, which DBUS_SESSION_BUS_ADDRESS now names.
    if (::access(sock.c_str(), F_OK) == 0 && platform::mutter::RemoteDesktopOffered()) {
      socket_ = sock;
      break;
    }
    // A result other than -1 means the compositor has exited, which is treated as a start failure.
    // Otherwise the 20 ms wait also paces the loop.
    if (mutter_->WaitFor(20ms) != -1) {
      error_ = argv[0] + " ended at start; see " + home_ + "/mutter.log";
      return;
    }
  }
  if (socket_.empty()) {
    error_ = argv[0] + " made no Wayland socket within 60 s; see " + home_ + "/mutter.log";
    return;
  }
  if (opts.shell) {
    // The shell opens the overview at start, which keeps new windows from
    // the focus.
    Run({"gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path", "/org/gnome/Shell", "--method",
         "org.freedesktop.DBus.Properties.Set", "org.gnome.Shell", "OverviewActive", "<false>"});
    mediaKeys_ = Start({"/usr/libexec/gsd-media-keys"}, {}, "media-keys.log");
  }
}

// Teardown runs in order: helper processes, the compositor, then both buses. Only after that is
// the environment restored and the directory tree removed. The error_code overload of remove_all
// does not throw.
Mutter::~Mutter() {
  mediaKeys_.reset();
  mutter_.reset();
  systemBus_.reset();
  bus_.reset();
  if (hadBus_) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", oldBus_.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  if (!top_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }
}

Env Mutter::SessionEnv() const {
  Env env = {{"XDG_RUNTIME_DIR", run_},
             {"HOME", home_},
             {"XDG_SESSION_TYPE", "wayland"},
             {"XDG_CURRENT_DESKTOP", "GNOME"},
             {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
             {"GDK_BACKEND", "wayland"},
             // No accessibility bus started for every GTK window.
             {"NO_AT_BRIDGE", "1"}};
  // These entries are added only when the system bus and the Wayland socket actually exist.
  if (systemBus_) env.push_back({"DBUS_SYSTEM_BUS_ADDRESS", systemBus_->address()});
  if (!socket_.empty()) env.push_back({"WAYLAND_DISPLAY", socket_});
  return env;
}

std::unique_ptr<SessionProcess> Mutter::Start(const std::vector<std::string>& argv, const Env& env,
                                              const std::string& log) {
  Env all = SessionEnv();
  all.insert(all.end(), env.begin(), env.end());
  std::vector<std::string> envs;
  // The inherited environment is copied without DISPLAY and without any key in all. The test is a
  // prefix match on "key=", so HOME in all drops "HOME=/x" but keeps "HOMEDIR=/x".
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool replaced = v.rfind("DISPLAY=", 0) == 0;
    for (const auto& [k, val] : all) replaced = replaced || v.rfind(k + "=", 0) == 0;
    if (!replaced) envs.emplace_back(v);
  }
  for (const auto& [k, v] : all) envs.push_back(k + "=" + v);
  // The arguments are copied because execvpe needs non-const char*. av and ev point into args and
  // envs, which stay alive across the fork.
  std::vector<std::string> args = argv;
  std::vector<char*> av, ev;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : envs) ev.push_back(s.data());
  ev.push_back(nullptr);
  // O_APPEND lets several programs share one log without overwriting each other. O_CLOEXEC keeps
  // this fd out of later children; in this child the dup2 copies to fds 1 and 2 stay open across
  // exec.
  int out = ::open((home_ + "/" + log).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The signal mask survives fork and exec, so the child clears it before exec.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Exit code 126 means chdir failed and 127 means exec failed, so the two cases are told apart
    // in the wait status.
    if (::chdir(home_.c_str()) != 0) ::_exit(126);
    ::execvpe(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(out);
  return std::make_unique<SessionProcess>(pid);
}

int Mutter::Run(const std::vector<std::string>& argv, std::string* out, const Env& env) {
  // The output file name depends only on the process id. It is removed first because Start opens
  // it with O_APPEND.
  const std::string file = "run-" + std::to_string(::getpid()) + ".out";
  std::filesystem::remove(home_ + "/" + file);
  auto p = Start(argv, env, file);
  int st = p->WaitFor(60s);
  if (out) *out = base::testing::ReadText(home_ + "/" + file);
  return st;
}

bool Mutter::waitFocus(SessionProcess& p, const std::string& focusFile) {
  // A headless compositor has no keyboard, and so gives no window the
  // keyboard's focus, until some key has been pressed.
  auto keys = platform::mutter::Session::Open();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (::access(focusFile.c_str(), F_OK) == 0) return true;
    // Each round presses and releases one keysym, then waits 100 ms on p. If p exits during that
    // wait, focus is treated as never taken.
    if (keys) {
      (void)(*keys)->Keysym(0xffe1, true);
      (void)(*keys)->Keysym(0xffe1, false);
    }
    if (p.WaitFor(100ms) != -1) return false;
  }
  return false;
}

std::unique_ptr<SessionProcess> Mutter::StartEntry(const std::string& file) {
  const std::string path = home_ + "/" + file;
  auto p = Start({"/usr/bin/python3", kEntryScript, path}, {}, file + ".log");
  if (!waitFocus(*p, path + ".focus")) return nullptr;
  return p;
}

std::unique_ptr<SessionProcess> Mutter::StartTerminal(const std::string& file) {
  const std::string path = home_ + "/" + file;
  // stty -icanon puts the terminal in non-canonical mode, so cat receives keys without waiting for
  // Enter. The relative file name lands in home_, because Start runs the child there.
  auto p = Start({"foot", "sh", "-c", "stty -icanon; exec cat > " + file}, {}, file + ".log");
  // Type until the terminal is up, focused and writing.
  for (int i = 0; i < 100; ++i) {
    // Each of up to 100 rounds types the probe letters 20 ms apart, then waits 200 ms. Finding
    // "ready" in the file shows the terminal is focused and writing.
    if (base::testing::ReadText(path).find("ready") != std::string::npos) return p;
    if (auto s = platform::mutter::Session::Open()) {
      for (uint32_t sym : {0xffe1u, uint32_t('r'), uint32_t('e'), uint32_t('a'), uint32_t('d'), uint32_t('y')}) {
        (void)(*s)->Keysym(sym, true);
        (void)(*s)->Keysym(sym, false);
        std::this_thread::sleep_for(20ms);
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  return nullptr;
}

std::string ClipboardText() {
  auto s = platform::mutter::Session::Open();
  // Failures are returned as "<message>", so a test comparing the text sees the reason in its
  // output.
  if (!s) return "<" + s.error().message() + ">";
  if (base::Error err = (*s)->EnableClipboard()) return "<" + err.message() + ">";
  auto text = (*s)->Read("text/plain;charset=utf-8", 5s);
  return text ? *text : "<" + text.error().message() + ">";
}

bool Copy(const std::string& text) {
  auto s = platform::mutter::Session::Open();
  // Each step runs only if the previous one succeeded. The last step waits up to 5 s for
  // WaitServed to report the offer served past count 0.
  return s && !(*s)->EnableClipboard() && !(*s)->Offer({{"text/plain;charset=utf-8"}, text}) &&
         (*s)->WaitServed(0, base::Clock::now() + 5s);
}

bool Press(std::initializer_list<uint32_t> keysyms, std::chrono::milliseconds settle) {
  auto s = platform::mutter::Session::Open();
  if (!s) return false;
  bool ok = true;
  if (settle.count() > 0) {
    // With a settle time, one keysym is pressed and released first, then the keys follow after the
    // delay.
    ok = !(*s)->Keysym(0xffe1, true) && !(*s)->Keysym(0xffe1, false);
    std::this_thread::sleep_for(settle);
  }
  // Keys are pressed in order and released in reverse: for {a, b}, that is a down, b down, b up, a
  // up. Because ok is evaluated after each call, a failure never stops the remaining keys from
  // being sent.
  for (uint32_t k : keysyms) ok = !(*s)->Keysym(k, true) && ok;
  for (auto k = std::rbegin(keysyms); k != std::rend(keysyms); ++k) ok = !(*s)->Keysym(*k, false) && ok;
  return ok;
}

}  // namespace platform::testing
