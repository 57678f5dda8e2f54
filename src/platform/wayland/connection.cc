#include "platform/wayland/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <wayland-client-protocol.h>

#include "base/notifier.h"
#include "base/quote.h"
#include "platform/wayland/protocols.h"

namespace platform::wayland {

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& name) {
  std::unique_ptr<Connection> c(new Connection);
  c->name_ = name;
  if (c->name_.empty()) {
    const char* env = std::getenv("WAYLAND_DISPLAY");
    c->name_ = env ? env : "wayland-0";
  }
  c->display_ = wl_display_connect(name.empty() ? nullptr : name.c_str());
  if (!c->display_) {
    return base::Error::New(fmt::format("wayland: cannot connect to {}: {}", base::Quote(c->name_),
                                        std::strerror(errno)));
  }
  static const wl_registry_listener listener = {&Connection::global, &Connection::globalRemove};
  c->registry_ = wl_display_get_registry(c->display_);
  wl_registry_add_listener(c->registry_, &listener, c.get());
  if (base::Error err = c->Roundtrip()) return err;
  return c;
}

void Connection::global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                        uint32_t version) {
  auto* c = static_cast<Connection*>(data);
  const std::string_view iface(interface);
  if (iface == wl_seat_interface.name && !c->seat_) {
    c->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (iface == dataControlManagerInterface.name && !c->dataControl_) {
    // Version 1 is all we use; the primary selection is not watched.
    (void)version;
    c->dataControl_ = static_cast<wl_proxy*>(wl_registry_bind(registry, name, &dataControlManagerInterface, 1));
  } else if (iface == virtualKeyboardManagerInterface.name && !c->virtualKeyboard_) {
    c->virtualKeyboard_ =
        static_cast<wl_proxy*>(wl_registry_bind(registry, name, &virtualKeyboardManagerInterface, 1));
  }
}

Connection::~Connection() {
  if (!display_) return;
  if (dataControl_) destroyDataControlManager(dataControl_);
  if (virtualKeyboard_) wl_proxy_destroy(virtualKeyboard_);
  if (seat_) wl_seat_destroy(seat_);
  if (registry_) wl_registry_destroy(registry_);
  wl_display_flush(display_);
  wl_display_disconnect(display_);
}

base::Error Connection::Failure() const {
  int err = wl_display_get_error(display_);
  if (err == 0) return {};
  return base::Error::New(
      fmt::format("wayland: the connection to {} failed: {}", base::Quote(name_), std::strerror(err)));
}

base::Error Connection::Roundtrip() {
  if (wl_display_roundtrip(display_) < 0) return Failure();
  return {};
}

bool SessionIsWayland() {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return w && *w;
}

const Offers& SessionOffers() {
  static const Offers offers = [] {
    Offers o;
    auto c = Connection::Open("");
    if (!c) {
      o.err = c.error();
      return o;
    }
    o.dataControl = (*c)->dataControl() && (*c)->seat();
    o.virtualKeyboard = (*c)->virtualKeyboard() && (*c)->seat();
    return o;
  }();
  return offers;
}

Waiter::Waiter(base::Context ctx)
    : ctx_(std::move(ctx)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  notifier_ = std::make_shared<base::Notifier>([this] { Poke(); });
  ctx_.Watch(notifier_);
}

Waiter::~Waiter() {
  ctx_.Unwatch(notifier_);
  notifier_->Disarm();
  ::close(wake_);
}

void Waiter::Poke() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

bool Waiter::Readable(int fd, std::optional<base::Clock::time_point> deadline) {
  for (;;) {
    if (ctx_.Done()) return false;
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
      if (left.count() < 0) return false;
      timeout = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
    if (r > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
      return false;
    }
  }
}

}  // namespace platform::wayland
