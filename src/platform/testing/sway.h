// Test helper: a headless sway (the wlroots compositor) with programs run
// in its session.
//
// sway will not run as root, and CI runs as root: then the session belongs
// to the account "rechevik-test" (created on first use), and every program
// started through it runs as that account, so that it is "the local user"
// of whatever else runs there. Run as another user, the session is simply
// that user's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

using Env = std::vector<std::pair<std::string, std::string>>;

// A program of the session, ended (SIGTERM, then reaped) on destruction.
class SessionProcess {
 public:
  explicit SessionProcess(pid_t pid) : pid_(pid) {}
  ~SessionProcess();
  SessionProcess(const SessionProcess&) = delete;
  SessionProcess& operator=(const SessionProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for it to end; its wait status.
  int Wait();
  // The same within `within`; -1 when it is still running then.
  int WaitFor(std::chrono::milliseconds within);

 private:
  pid_t pid_;
  bool reaped_ = false;
};

class Sway {
 public:
  // extraConfig: lines added to the configuration (key bindings).
  explicit Sway(const std::string& extraConfig = "");
  ~Sway();
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // Whether a sway program is installed.
  static bool Installed();

  // Empty when the session runs; else why it does not.
  const std::string& error() const { return error_; }
  // The Wayland socket, an absolute path (fit for WAYLAND_DISPLAY).
  const std::string& socket() const { return socket_; }
  // A folder of the session's user, for its files.
  const std::string& home() const { return home_; }
  uid_t uid() const { return uid_; }

  // Starts argv as the session's user in home(), with this process's
  // environment less DISPLAY, plus the session's WAYLAND_DISPLAY,
  // XDG_RUNTIME_DIR and HOME, plus env. Output goes to home()/<log>.
  std::unique_ptr<SessionProcess> Start(const std::vector<std::string>& argv, const Env& env = {},
                                        const std::string& log = "programs.log");
  // The same, waiting for it; the wait status, and its standard output in
  // *out when given.
  int Run(const std::vector<std::string>& argv, std::string* out = nullptr, const Env& env = {});

  // foot, a terminal, as the focused window running `cat` into
  // home()/<file> byte by byte (not line by line), so that whatever is
  // typed or pasted there lands in the file at once. Returns once typed
  // text has reached the file (the word "ready", left at its start); null
  // when it never does.
  std::unique_ptr<SessionProcess> StartTerminalInto(const std::string& file);

 private:
  pid_t spawn(const std::vector<std::string>& argv, const Env& env, int outFd, int errFd);

  std::string error_;
  std::string top_, run_, home_, socket_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::unique_ptr<SessionProcess> sway_;
  std::unique_ptr<SessionProcess> keyboard_;
};

}  // namespace platform::testing
