/*
 * Runs a private PulseAudio daemon for tests and drives it through the PulseAudio command-line
 * tools. Start makes a temporary folder and a startup script, spawns the daemon in the foreground,
 * and polls its socket until a connect succeeds. It then starts a silence player on the speakers
 * sink and loads the microphone sink through LoadMic. Every helper is spawned with ChildEnv, so it
 * sees only the folder's paths and this server's address. The destructor stops the silence players
 * before the daemon and removes the folder.
 */
#include "record/test/pulse_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/testing/files.h"

extern char** environ;

namespace record::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Slightly longer than the two-second block a null sink may already have scheduled when its keeper
// attached, so LoadMic returns only once low-latency rendering has taken over.
constexpr auto kSettle = 2100ms;

// Runs argv with the given environment; stdout goes to `outFd` (or is
// discarded), stderr to `errPath` (or discarded). Returns the pid.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int outFd, const std::string& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    // dup2 leaves descriptor 1 without close-on-exec, so the child keeps the pipe end even though
    // Pactl made the pipe with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, errPath.empty() ? "/dev/null" : errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks a bare name up on PATH and reports failure through its return value, not
  // errno, so rc is what goes into the error; the child gets exactly envp, not this process's
  // environment.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::SysError(fmt::format("spawn {}", argv[0]), rc);
  return pid;
}

// Retries waitpid on EINTR. Only a normal exit with code 0 succeeds; otherwise the error carries
// the raw wait status, so on Linux an exit code of 1 shows as 256.
base::Error Reap(pid_t pid, const std::string& what) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::SysError("waitpid", errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::Error::New(fmt::format("{} ended with status {}", what, status));
}

// Readiness probe: the connect succeeds only once the daemon listens on the socket. sa starts
// zeroed and strncpy copies one byte less than sun_path, so the path stays terminated.
bool CanConnect(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socketPath.c_str(), sizeof(sa.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

}  // namespace

// The length is seconds * rate truncated: 3.0 s at 44100 Hz gives 132300 samples, and a 440 Hz
// tone then repeats about every 100.2 samples.
std::vector<int16_t> Tone(double hz, double seconds, int rate, int amp) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
  }
  return out;
}

// Keeps this process's variables except those that would lead a child to the user's own session,
// then adds the fixture's folders and address; dropping first keeps each key single. The cookie
// and session bus variables are not added back.
std::vector<std::string> PulseServer::ChildEnv() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // The daemon and the tools get their own folders, nothing of the user's.
    static const char* const kDropped[] = {"HOME=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=",
                                           "PULSE_SERVER=", "PULSE_RUNTIME_PATH=", "PULSE_STATE_PATH=",
                                           "PULSE_COOKIE=", "DBUS_SESSION_BUS_ADDRESS="};
    bool drop = false;
    for (const char* d : kDropped) drop = drop || kv.starts_with(d);
    if (!drop) env.emplace_back(kv);
  }
  env.push_back("HOME=" + dir_ + "/home");
  env.push_back("XDG_RUNTIME_DIR=" + dir_ + "/run");
  env.push_back("XDG_CONFIG_HOME=" + dir_ + "/home/.config");
  env.push_back("PULSE_RUNTIME_PATH=" + dir_ + "/run");
  env.push_back("PULSE_STATE_PATH=" + dir_ + "/state");
  env.push_back("PULSE_SERVER=" + address_);
  return env;
}

// The socket must accept connections before any pactl or pacat runs, and the speakers keeper
// starts before LoadMic so its settle wait covers both sinks. On an early return s is destroyed,
// stopping what was started and removing the folder.
base::Result<std::unique_ptr<PulseServer>> PulseServer::Start(Options opts) {
  std::unique_ptr<PulseServer> s(new PulseServer());
  s->opts_ = opts;
  std::string tmpl = (fs::temp_directory_path() / "rech-pulse-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return base::SysError("mkdtemp", errno);
  s->dir_ = tmpl;
  for (const char* sub : {"home", "home/.config", "run", "state"}) fs::create_directories(s->dir_ + "/" + sub);
  s->socket_ = s->dir_ + "/run/native";
  s->address_ = "unix:" + s->socket_;

  const std::string config = s->dir_ + "/daemon.pa";
  {
    std::ofstream f(config);
    // Anonymous access lets clients connect without a cookie. The microphone sink is left out of
    // the script; LoadMic adds it at run time so tests can unload and reload it.
    f << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << s->socket_ << "\n"
      << fmt::format("load-module module-null-sink sink_name={} rate={} channels={}\n", kSpeakers,
                     opts.speakerRate, opts.speakerChannels)
      << "set-default-sink " << kSpeakers << "\n";
    if (!f) return base::Error::New("pulse fixture: cannot write " + config);
  }
  // -n: no default script; the daemon must not exit when idle, and it
  // stays in the foreground so that we own its pid.
  auto pid = Spawn({"pulseaudio", "--daemonize=no", "-n", "-F", config, "--exit-idle-time=-1",
                    "--use-pid-file=no", "--disallow-exit", "--log-target=stderr", "--log-level=warning"},
                   s->ChildEnv(), -1, s->dir_ + "/daemon.log");
  if (!pid) return pid.error();
  s->daemon_ = *pid;

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!CanConnect(s->socket_)) {
    int status = 0;
    // Reaps a daemon that has already exited; daemon_ becomes -1 so the destructor does not signal
    // a reaped pid, and the daemon's log becomes the message.
    if (waitpid(s->daemon_, &status, WNOHANG) == s->daemon_) {
      s->daemon_ = -1;
      return base::Error::New("pulse fixture: pulseaudio exited: " + base::testing::ReadText(s->dir_ + "/daemon.log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error::New("pulse fixture: pulseaudio did not open its socket");
    }
    std::this_thread::sleep_for(20ms);
  }
  auto keeper = s->StartKeeper(kSpeakers, opts.speakerRate);
  if (!keeper) return keeper.error();
  s->speakerKeeper_ = *keeper;
  if (base::Error err = s->LoadMic()) return err;
  return s;
}

// Sends SIGTERM, then polls every 10 ms; after 10 s it sends SIGKILL and waits. Setting pid to -1
// makes a second call, as UnloadMic and then the destructor make, a no-op. The pid <= 0 check
// keeps kill from signalling process groups or every process.
void PulseServer::StopProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid = -1;
}

// A null sink renders in blocks of two seconds until some client asks for
// a lower latency, so a fresh reader of its monitor would first wait that
// long; a real device answers within milliseconds. Endless silence played
// with a small latency (at the sink's own rate, so that the server keeps
// it) makes the null sinks behave like one. (A reader on
// the monitor would do too, but readers follow the default source around.)
base::Result<pid_t> PulseServer::StartKeeper(const std::string& sink, int rate) const {
  // Endless silence from /dev/zero, mono s16le at the sink's own rate, asking for a 10 ms latency.
  auto pid = Spawn({"pacat", "--playback", "--raw", "--latency-msec=10", "-d", sink, "--format=s16le",
                    fmt::format("--rate={}", rate), "--channels=1", "/dev/zero"},
                   ChildEnv(), -1, dir_ + "/keeper.log");
  if (!pid) return pid;
  // Running means the player is attached; the block already scheduled at
  // that moment may still be a long one, which LoadMic waits out (for the
  // speakers' keeper too, started just before).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto list = Pactl({"list", "short", "sinks"});
    if (!list) return list.error();
    bool running = false;
    std::string_view rest(*list);
    while (!rest.empty()) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      // On a last line without a newline, find gives npos, so line is the whole rest and
      // line.size() + 1 would overrun it; hence the min.
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (line.find("\t" + sink + "\t") != std::string_view::npos && line.ends_with("RUNNING")) running = true;
    }
    if (running) break;
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error::New("pulse fixture: " + sink + " does not run");
    }
    std::this_thread::sleep_for(20ms);
  }
  return pid;
}

PulseServer::~PulseServer() {
  StopProcess(micKeeper_);
  StopProcess(speakerKeeper_);
  StopProcess(daemon_);
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void PulseServer::UseInThisProcess() const { setenv("PULSE_SERVER", address_.c_str(), 1); }

std::string PulseServer::DeadAddress() const { return "unix:" + dir_ + "/run/nobody-listens"; }

// Closing the write end at once lets read see end-of-file when pactl exits. Reading everything
// before reaping keeps a full pipe from stalling pactl while the parent waits. After a failed
// spawn, read hits end-of-file at once and the spawn error is returned.
base::Result<std::string> PulseServer::Pactl(const std::vector<std::string>& args) const {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return base::SysError("pipe", errno);
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = Spawn(argv, ChildEnv(), fds[1], dir_ + "/pactl.log");
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (!pid) return pid.error();
  if (base::Error err = Reap(*pid, "pactl " + (args.empty() ? "" : args[0]))) return err;
  return out;
}

// load-module prints the new module's index; atoi reads it, ignoring the newline, for UnloadMic.
// The monitor then becomes the default source, a keeper starts and kSettle is waited out.
base::Error PulseServer::LoadMic() {
  auto idx = Pactl({"load-module", "module-null-sink", std::string("sink_name=") + kMicSink,
                    fmt::format("rate={}", opts_.micRate), "channels=1", "format=s16le"});
  if (!idx) return idx.error();
  micModule_ = std::atoi(idx->c_str());
  auto def = Pactl({"set-default-source", kMicSource});
  if (!def) return def.error();
  auto keeper = StartKeeper(kMicSink, opts_.micRate);
  if (!keeper) return keeper.error();
  micKeeper_ = *keeper;
  std::this_thread::sleep_for(kSettle);
  return {};
}

// The index and the keeper are cleared even when unload-module fails; that error is returned
// afterwards.
base::Error PulseServer::UnloadMic() {
  if (micModule_ < 0) return base::Error::New("pulse fixture: no microphone loaded");
  auto r = Pactl({"unload-module", std::to_string(micModule_)});
  micModule_ = -1;
  StopProcess(micKeeper_);
  return r ? base::Error() : r.error();
}

base::Result<pid_t> PulseServer::StartPlaying(const std::string& sink, const std::vector<int16_t>& pcm,
                                              int rate) const {
  // The mutable counter gives each file a new name, so two players started at once never share
  // one; the files stay until the folder is removed.
  const std::string path = fmt::format("{}/play-{}.raw", dir_, ++playCount_);
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    if (!f) return base::Error::New("pulse fixture: cannot write " + path);
  }
  return Spawn({"pacat", "--playback", "--raw", "-d", sink, "--format=s16le", fmt::format("--rate={}", rate),
                "--channels=1", path},
               ChildEnv(), -1, dir_ + "/pacat.log");
}

// Reap makes sure espeak-ng has finished the WAV before paplay reads it; reaping paplay makes the
// call block through playback.
base::Error PulseServer::Speak(const std::string& sink, const std::string& text) const {
  const std::string path = fmt::format("{}/speech-{}.wav", dir_, ++playCount_);
  auto synth = Spawn({"espeak-ng", "-v", "ru", "-w", path, text}, ChildEnv(), -1, dir_ + "/espeak.log");
  if (!synth) return synth.error();
  if (base::Error err = Reap(*synth, "espeak-ng")) return err;
  auto player = Spawn({"paplay", "-d", sink, path}, ChildEnv(), -1, dir_ + "/paplay.log");
  if (!player) return player.error();
  return Reap(*player, "paplay");
}

base::Error PulseServer::WaitPlayer(pid_t pid) const { return Reap(pid, "pacat"); }

// Hogs get the full environment and /dev/null for all output; if a spawn fails, h is destroyed and
// kills those already running.
base::Result<std::unique_ptr<CpuHogs>> CpuHogs::Start(int count) {
  std::unique_ptr<CpuHogs> h(new CpuHogs());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (int i = 0; i < count; ++i) {
    auto pid = Spawn({"/bin/sh", "-c", "while :; do :; done"}, env, -1, "");
    if (!pid) return pid.error();
    h->pids_.push_back(*pid);
  }
  return h;
}

// All are killed before any is reaped, so they stop together; waitpid is retried on EINTR.
CpuHogs::~CpuHogs() {
  for (pid_t pid : pids_) kill(pid, SIGKILL);
  for (pid_t pid : pids_) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

base::Error PulseServer::Play(const std::string& sink, const std::vector<int16_t>& pcm, int rate) const {
  auto pid = StartPlaying(sink, pcm, rate);
  if (!pid) return pid.error();
  return WaitPlayer(*pid);
}

}  // namespace record::testing

#if defined(__SANITIZE_THREAD__)
// libpulse hands data between its threads through its own lock-free queues
// and futex semaphores; the library is not instrumented, so ThreadSanitizer
// cannot see that ordering and reports races inside it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulse.so\n"
         "race:libpulsecommon\n";
}
#endif
