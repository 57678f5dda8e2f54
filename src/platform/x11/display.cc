#include "platform/x11/display.h"

#include "base/quote.h"

namespace platform::x11 {

namespace {

XErrorHandler previousHandler = nullptr;

int onXError(Display* d, XErrorEvent* e) {
  if (Connections().Mine(d)) return 0;
  return previousHandler ? previousHandler(d, e) : 0;
}

}  // namespace

ConnectionSet& Connections() {
  static auto* set = new ConnectionSet;
  return *set;
}

base::Result<Display*> ConnectionSet::Open(const std::string& name) {
  static std::once_flag handler;
  std::call_once(handler, [] { previousHandler = XSetErrorHandler(onXError); });
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) {
    return base::Error::New("x11: cannot open display " + base::Quote(XDisplayName(name.empty() ? nullptr : name.c_str())));
  }
  std::lock_guard<std::mutex> l(mu_);
  open_.insert(d);
  return d;
}

void ConnectionSet::Close(Display* d) {
  if (!d) return;
  // Errors still on their way are handled while the connection counts as ours.
  XSync(d, False);
  {
    std::lock_guard<std::mutex> l(mu_);
    open_.erase(d);
  }
  XCloseDisplay(d);
}

bool ConnectionSet::Mine(Display* d) {
  std::lock_guard<std::mutex> l(mu_);
  return open_.count(d) > 0;
}

}  // namespace platform::x11
