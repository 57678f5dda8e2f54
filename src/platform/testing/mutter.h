// Test helper: a headless GNOME compositor (mutter, or gnome-shell when the
// shell's own services are wanted) on a private session bus, with programs
// run in its session.
//
// Everything runs as the calling user: mutter, unlike sway, runs as root.
// The calling process is moved onto the private bus
// (DBUS_SESSION_BUS_ADDRESS), so the code under test finds mutter there.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/session_bus.h"
#include "platform/testing/sway.h"

namespace platform::testing {

class Mutter {
 public:
  struct Options {
    // gnome-shell instead of plain mutter, with a system bus of its own
    // and gsd-media-keys, which runs the custom shortcuts.
    bool shell = false;
  };
  Mutter() : Mutter(Options{}) {}
  explicit Mutter(Options opts);
  ~Mutter();
  Mutter(const Mutter&) = delete;
  Mutter& operator=(const Mutter&) = delete;

  // Whether the programs are installed.
  static bool Installed(bool shell = false);

  // Empty when the session runs; else why it does not.
  const std::string& error() const { return error_; }
  // The Wayland socket, an absolute path.
  const std::string& socket() const { return socket_; }
  const std::string& home() const { return home_; }
  const std::string& busAddress() const { return bus_->address(); }
  // The environment a program of the session gets.
  Env SessionEnv() const;

  // Starts argv in home() with this process's environment less DISPLAY,
  // plus SessionEnv(), plus env; output goes to home()/<log>.
  std::unique_ptr<SessionProcess> Start(const std::vector<std::string>& argv, const Env& env = {},
                                        const std::string& log = "programs.log");
  // The same, waiting; the wait status, and standard output in *out.
  int Run(const std::vector<std::string>& argv, std::string* out = nullptr, const Env& env = {});

  // A GTK window with one text entry, focused, whose text is kept in
  // home()/<file>; null when it never took the focus.
  std::unique_ptr<SessionProcess> StartEntry(const std::string& file);
  // foot running `cat` into home()/<file>, focused; null when it never
  // showed up.
  std::unique_ptr<SessionProcess> StartTerminal(const std::string& file);

 private:
  bool waitFocus(SessionProcess& p, const std::string& focusFile);

  std::string error_;
  std::string top_, run_, home_, socket_;
  std::string oldBus_;
  bool hadBus_ = false;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<SessionBus> systemBus_;
  std::unique_ptr<SessionProcess> mutter_;
  std::unique_ptr<SessionProcess> mediaKeys_;
};

// The clipboard's text, read through a session of the caller's own; "<why>"
// when it cannot be read.
std::string ClipboardText();
// Copies text as another program would; mutter keeps it after the session.
// Whether mutter took it.
bool Copy(const std::string& text);
// Presses the keys (keysyms) in order and lets them go in reverse, as a
// keyboard of the user would; whether mutter took them. With `settle`, a
// Shift is tapped first and the keys follow that long after: a session's
// first key only makes a keyboard where there was none, and windows (and
// the shell's shortcuts) miss it.
bool Press(std::initializer_list<uint32_t> keysyms,
           std::chrono::milliseconds settle = std::chrono::milliseconds(0));

}  // namespace platform::testing
