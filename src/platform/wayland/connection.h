// A connection to the Wayland compositor with the globals the program uses
// bound: the first seat, data-control and virtual-keyboard when offered.
#pragma once

#include <wayland-client.h>

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/notifier.h"
#include "base/result.h"

namespace platform::wayland {

class Connection {
 public:
  // Connects to `name` ("" = $WAYLAND_DISPLAY; an absolute path is a
  // socket) and binds the globals in one round trip. Error
  // `wayland: cannot connect to "…"` when no compositor answers.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  wl_display* display() const { return display_; }
  // Null when the compositor offers none.
  wl_seat* seat() const { return seat_; }
  wl_proxy* dataControl() const { return dataControl_; }
  wl_proxy* virtualKeyboard() const { return virtualKeyboard_; }

  // Sends what is queued and waits until the compositor has handled it,
  // dispatching the events that came meanwhile; the error once the
  // connection has failed.
  // REQUIRES: no other thread reads or dispatches this connection.
  base::Error Roundtrip();
  // The connection's failure, if it has failed.
  base::Error Failure() const;

 private:
  Connection() = default;
  static void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void globalRemove(void*, wl_registry*, uint32_t) {}

  std::string name_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* dataControl_ = nullptr;
  wl_proxy* virtualKeyboard_ = nullptr;
};

// Whether this process runs in a Wayland session ($WAYLAND_DISPLAY set).
bool SessionIsWayland();

// What the compositor of $WAYLAND_DISPLAY offers; asked once per process,
// on the first call. Any thread.
struct Offers {
  base::Error err;  // could not connect
  bool dataControl = false;
  bool virtualKeyboard = false;
};
const Offers& SessionOffers();

// Waits on a descriptor until it is readable, a context ends or a deadline
// passes. Made once per context and reused by one thread.
class Waiter {
 public:
  explicit Waiter(base::Context ctx);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Whether fd became readable (or hung up) before ctx ended or the
  // deadline passed.
  bool Readable(int fd, std::optional<base::Clock::time_point> deadline = std::nullopt);
  // Wakes a Readable in progress from any thread; it returns false.
  void Poke();

 private:
  const base::Context ctx_;
  const int wake_;
  std::shared_ptr<base::Notifier> notifier_;
};

}  // namespace platform::wayland
