#include "platform/x11/display.h"

#include <unistd.h>

#include "base/quote.h"
#include "platform/x11/opening.h"

namespace platform::x11 {

namespace {

XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;

int onXError(Display* d, XErrorEvent* e) {
  if (Connections().Mine(d)) return 0;
  return previousHandler ? previousHandler(d, e) : 0;
}

// The default handler ends the process; for ours, returning lets Xlib go
// on to onIOExit.
int onIOError(Display* d) {
  if (Connections().Mine(d)) return 0;
  return previousIOHandler ? previousIOHandler(d) : 0;
}

// Called instead of exiting the process.
void onIOExit(Display* d, void*) { Connections().MarkBroken(d); }

}  // namespace

std::mutex& OpeningLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

ConnectionSet& Connections() {
  static auto* set = new ConnectionSet;
  return *set;
}

base::Result<Display*> ConnectionSet::Open(const std::string& name) {
  static std::once_flag handler;
  std::call_once(handler, [] {
    previousHandler = XSetErrorHandler(onXError);
    previousIOHandler = XSetIOErrorHandler(onIOError);
  });
  Display* d = nullptr;
  {
    std::lock_guard<std::mutex> l(OpeningLock());
    d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  }
  if (!d) {
    return base::Error::New("x11: cannot open display " + base::Quote(XDisplayName(name.empty() ? nullptr : name.c_str())));
  }
  XSetIOErrorExitHandler(d, onIOExit, nullptr);
  std::lock_guard<std::mutex> l(mu_);
  open_.insert(d);
  return d;
}

void ConnectionSet::Close(Display* d) {
  if (!d) return;
  if (Broken(d)) {
    // Xlib can block for ever closing a connection it reported lost: only
    // the socket is closed, the Display stays with us.
    ::close(ConnectionNumber(d));
    std::lock_guard<std::mutex> l(mu_);
    open_.erase(d);
    lost_.push_back(d);
    return;
  }
  // Errors still on their way are handled while the connection counts as ours.
  XSync(d, False);
  {
    std::lock_guard<std::mutex> l(mu_);
    open_.erase(d);
  }
  XCloseDisplay(d);
}

bool ConnectionSet::Broken(Display* d) {
  std::lock_guard<std::mutex> l(mu_);
  return broken_.count(d) > 0;
}

void ConnectionSet::MarkBroken(Display* d) {
  std::lock_guard<std::mutex> l(mu_);
  if (open_.count(d)) broken_.insert(d);
}

bool ConnectionSet::Mine(Display* d) {
  std::lock_guard<std::mutex> l(mu_);
  return open_.count(d) > 0;
}

}  // namespace platform::x11
