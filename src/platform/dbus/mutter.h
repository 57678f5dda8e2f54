// GNOME's compositor, mutter, as a program of the session reaches it on the
// session bus: a RemoteDesktop session (keys and the clipboard) and the
// idle monitor (when the user last touched a key or the mouse).
//
// An unsandboxed program of the user needs no consent for either. A session
// lives as long as the bus connection that made it, and while one exists the
// shell shows its "screen is shared" indicator, so a session is made for one
// piece of work and closed right after.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/notifier.h"
#include "base/result.h"


namespace platform::mutter {

// Whether the session bus has mutter's RemoteDesktop service; asked anew at
// every call. Any thread.
bool RemoteDesktopOffered();
// Whether some program owns `name` on the session bus now (the panel's
// status notifier watcher, for one). Any thread.
bool SessionBusHas(const char* name);

// The clipboard's contents as one format of them.
struct Selection {
  std::vector<std::string> mimeTypes;  // what to offer them as
  std::string bytes;
};

// One RemoteDesktop session on a bus connection of its own. The connection
// and the session belong to the thread that made them: every call is made
// from that thread, and the clipboard's readers are served only while one of
// the calls below waits (Serve, WaitServed, the reads).
class Session {
 public:
  // Connects to the session bus, creates and starts a session. An error
  // says which step failed.
  static base::Result<std::unique_ptr<Session>> Open();
  // Stops the session and closes the connection.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A key by its keysym (X keysym numbers), pressed or released. mutter
  // drops a keysym that the active layout cannot produce without saying so.
  base::Error Keysym(uint32_t keysym, bool pressed);
  // A key by its evdev code (linux/input-event-codes.h): the same key
  // whatever the layout, so Ctrl+V is Ctrl+V under a Russian layout too.
  base::Error Keycode(uint32_t code, bool pressed);

  // Makes the clipboard available to this session.
  base::Error EnableClipboard();
  // The formats the clipboard offers now, as mutter said when the clipboard
  // was enabled or last changed; empty when the clipboard is empty.
  std::vector<std::string> OfferedTypes();
  // The clipboard's contents in `mime`, read within `within`, at most
  // `limit` bytes (an error beyond it).
  base::Result<std::string> Read(const std::string& mime, std::chrono::milliseconds within,
                                 size_t limit = 16u << 20);
  // Makes this session the clipboard's owner with `sel`; every reader that
  // asks is served its bytes from now on, while the session serves (below).
  base::Error Offer(Selection sel);
  // How many readers have been served since the last Offer. mutter keeps a
  // copy of a new selection, so its own read comes first, at once.
  int Served() const { return served_; }
  // Serves readers until more than `seen` have been served or `until`
  // passes; whether they were.
  bool WaitServed(int seen, base::Clock::time_point until);

 private:
  Session() = default;
  // Handles what came and waits up to `until` for more.
  base::Error pump(base::Clock::time_point until);
  static int onTransfer(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
  void serve(uint32_t serial);

  sd_bus* bus_ = nullptr;
  std::string path_;  // the session's object
  sd_bus_slot* transferSlot_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  bool ownerSaid_ = false;
  std::vector<std::string> offered_;
  Selection own_;
  bool owning_ = false;
  int served_ = 0;
  base::Error failure_;
};

// How long no input (a key, the mouse; auto-repeat aside) has come, by
// mutter's idle monitor, asked on a connection of the call's own. Any thread.
base::Result<std::chrono::milliseconds> IdleTime();

// Calls `fired` on a thread of its own at the next input of the user (a
// key pressed or released, the mouse moved) after Arm: mutter's user-active
// watch. Auto-repeat of a held key does not count as input.
class ActiveWatch {
 public:
  // Connects to the session bus on its own thread; errors are logged once.
  explicit ActiveWatch(std::function<void()> fired);
  ~ActiveWatch();
  ActiveWatch(const ActiveWatch&) = delete;
  ActiveWatch& operator=(const ActiveWatch&) = delete;

  // Asks for one call of `fired` at the next input; a watch already armed
  // stays the one. Returns once mutter has the watch, so that input after
  // the return is seen; the error when it cannot be set.
  base::Error Arm();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::mutter
