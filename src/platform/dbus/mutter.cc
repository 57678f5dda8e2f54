// mutter's RemoteDesktop session and idle monitor over libsystemd's sd-bus.
// A Session's connection is its caller's alone and is driven only while a
// call waits; the ActiveWatch's belongs to its own thread, which other
// threads reach through a mailbox and an eventfd, as the panel's does.
#include "platform/dbus/mutter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/unique_fd.h"

namespace platform::mutter {

namespace {

constexpr char kRemoteName[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kRemotePath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char kSessionIface[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr char kIdleName[] = "org.gnome.Mutter.IdleMonitor";
constexpr char kIdlePath[] = "/org/gnome/Mutter/IdleMonitor/Core";
// A call that gets no answer within this is given up.
constexpr uint64_t kCallTimeoutUs = 5'000'000;

std::string busErrorText(int r, const sd_bus_error* e) {
  if (e && sd_bus_error_is_set(e)) return e->message ? e->message : e->name;
  return base::ErrnoText(-r);
}

base::Error callError(const char* what, int r, sd_bus_error* e) {
  base::Error err = base::Errorf("mutter: {}: {}", what, busErrorText(r, e));
  sd_bus_error_free(e);
  return err;
}

int64_t usUntil(base::Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - base::Clock::now()).count();
  return left < 0 ? 0 : left;
}

// Appends {"mime-types": <as>} or {} to m.
int appendMimeOptions(sd_bus_message* m, const std::vector<std::string>* mimes) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0 && mimes) {
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "mime-types");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const std::string& t : *mimes) {
      if (r >= 0) r = sd_bus_message_append(m, "s", t.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Reads the "mime-types" entry of an a{sv}; other entries are skipped.
std::vector<std::string> readMimeOptions(sd_bus_message* m) {
  std::vector<std::string> out;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return out;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) break;
    const char* inside = nullptr;
    // mutter sends the list in a structure of its own: <(as)>; a bare <as>
    // is read too.
    if (std::strcmp(key, "mime-types") == 0 && sd_bus_message_peek_type(m, nullptr, &inside) > 0 && inside &&
        (std::strcmp(inside, "(as)") == 0 || std::strcmp(inside, "as") == 0) &&
        sd_bus_message_enter_container(m, 'v', inside) > 0) {
      const bool wrapped = inside[0] == '(';
      if (!wrapped || sd_bus_message_enter_container(m, 'r', "as") > 0) {
        char** types = nullptr;
        if (sd_bus_message_read_strv(m, &types) >= 0 && types) {
          for (char** t = types; *t; ++t) {
            out.emplace_back(*t);
            std::free(*t);
          }
          std::free(types);
        }
        if (wrapped) sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  return out;
}

}  // namespace

bool SessionBusHas(const char* name) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  const bool has = sd_bus_get_name_creds(bus, name, 0, nullptr) >= 0;
  sd_bus_flush_close_unref(bus);
  return has;
}

bool RemoteDesktopOffered() { return SessionBusHas(kRemoteName); }

// ---- Session ---------------------------------------------------------------------

base::Result<std::unique_ptr<Session>> Session::Open() {
  std::unique_ptr<Session> s(new Session());
  int r = sd_bus_open_user(&s->bus_);
  if (r < 0) {
    s->bus_ = nullptr;
    return base::Errorf("mutter: нет сеансовой шины D-Bus: {}", base::ErrnoText(-r));
  }
  sd_bus_set_method_call_timeout(s->bus_, kCallTimeoutUs);
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(s->bus_, kRemoteName, kRemotePath, kRemoteName, "CreateSession", &e, &reply, "");
  if (r < 0) return callError("CreateSession", r, &e);
  const char* path = nullptr;
  r = sd_bus_message_read(reply, "o", &path);
  if (r >= 0) s->path_ = path;
  sd_bus_message_unref(reply);
  if (r < 0) return callError("CreateSession", r, &e);
  r = sd_bus_match_signal(s->bus_, &s->transferSlot_, kRemoteName, s->path_.c_str(), kSessionIface,
                          "SelectionTransfer", onTransfer, s.get());
  if (r >= 0) {
    r = sd_bus_match_signal(s->bus_, &s->ownerSlot_, kRemoteName, s->path_.c_str(), kSessionIface,
                            "SelectionOwnerChanged", onOwnerChanged,
                            s.get());
  }
  if (r < 0) return callError("подписка на сигналы сеанса", r, &e);
  r = sd_bus_call_method(s->bus_, kRemoteName, s->path_.c_str(), kSessionIface, "Start", &e, nullptr, "");
  if (r < 0) return callError("Start", r, &e);
  return s;
}

Session::~Session() {
  if (!bus_) return;
  if (!path_.empty()) {
    sd_bus_call_method(bus_, kRemoteName, path_.c_str(), kSessionIface, "Stop", nullptr, nullptr, "");
  }
  sd_bus_slot_unref(transferSlot_);
  sd_bus_slot_unref(ownerSlot_);
  sd_bus_flush_close_unref(bus_);
}

base::Error Session::Keysym(uint32_t keysym, bool pressed) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, kRemoteName, path_.c_str(), kSessionIface, "NotifyKeyboardKeysym", &e, nullptr,
                             "ub", keysym, int(pressed));
  return r < 0 ? callError("NotifyKeyboardKeysym", r, &e) : base::Error();
}

base::Error Session::Keycode(uint32_t code, bool pressed) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, kRemoteName, path_.c_str(), kSessionIface, "NotifyKeyboardKeycode", &e, nullptr,
                             "ub", code, int(pressed));
  return r < 0 ? callError("NotifyKeyboardKeycode", r, &e) : base::Error();
}

base::Error Session::EnableClipboard() {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kRemoteName, path_.c_str(), kSessionIface, "EnableClipboard");
  if (r >= 0) r = appendMimeOptions(m, nullptr);
  sd_bus_error e = SD_BUS_ERROR_NULL;
  if (r >= 0) r = sd_bus_call(bus_, m, 0, &e, nullptr);
  sd_bus_message_unref(m);
  return r < 0 ? callError("EnableClipboard", r, &e) : base::Error();
}

std::vector<std::string> Session::OfferedTypes() {
  // mutter says who owns the clipboard while it enables it, before its
  // answer; a round trip to the same connection behind that call has every
  // such signal queued here by the time its own answer comes.
  if (!ownerSaid_) {
    sd_bus_call_method(bus_, kRemoteName, kRemotePath, "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, "");
    (void)pump(base::Clock::now());
  }
  return offered_;
}

base::Result<std::string> Session::Read(const std::string& mime, std::chrono::milliseconds within, size_t limit) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus_, kRemoteName, path_.c_str(), kSessionIface, "SelectionRead", &e, &reply, "s",
                             mime.c_str());
  if (r < 0) return callError("SelectionRead", r, &e);
  int raw = -1;
  r = sd_bus_message_read(reply, "h", &raw);
  base::UniqueFd fd(r >= 0 ? ::fcntl(raw, F_DUPFD_CLOEXEC, 3) : -1);
  sd_bus_message_unref(reply);
  if (!fd) return base::Errorf("mutter: SelectionRead: {}", base::ErrnoText(r < 0 ? -r : errno));
  const auto until = base::Clock::now() + within;
  std::string out;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    const int ms = static_cast<int>(usUntil(until) / 1000);
    if (::poll(&p, 1, ms) <= 0) return base::Errorf("mutter: буфер обмена не прочитан за {} мс", within.count());
    char buf[65536];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Errorf("mutter: чтение буфера обмена: {}", base::ErrnoText(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return base::Errorf("mutter: в буфере обмена больше {} байт", limit);
  }
}

base::Error Session::Offer(Selection sel) {
  own_ = std::move(sel);
  owning_ = true;
  served_ = 0;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, kRemoteName, path_.c_str(), kSessionIface, "SetSelection");
  if (r >= 0) r = appendMimeOptions(m, &own_.mimeTypes);
  sd_bus_error e = SD_BUS_ERROR_NULL;
  if (r >= 0) r = sd_bus_call(bus_, m, 0, &e, nullptr);
  sd_bus_message_unref(m);
  return r < 0 ? callError("SetSelection", r, &e) : base::Error();
}

bool Session::WaitServed(int seen, base::Clock::time_point until) {
  while (served_ <= seen) {
    if (failure_ || base::Clock::now() >= until) return false;
    if (pump(until)) return false;
  }
  return true;
}

base::Result<std::chrono::milliseconds> IdleTime() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return base::Errorf("mutter: нет сеансовой шины D-Bus: {}", base::ErrnoText(-r));
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, kIdleName, kIdlePath, kIdleName, "GetIdletime", &e, &reply, "");
  uint64_t ms = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "t", &ms);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  if (r < 0) return callError("GetIdletime", r, &e);
  return std::chrono::milliseconds(ms);
}

base::Error Session::pump(base::Clock::time_point until) {
  int r;
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  if (r >= 0) r = sd_bus_wait(bus_, static_cast<uint64_t>(usUntil(until)));
  if (r < 0 && r != -EINTR && !failure_) failure_ = base::Errorf("mutter: связь с сеансовой шиной: {}", base::ErrnoText(-r));
  return failure_;
}

int Session::onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Session*>(userdata);
  self->ownerSaid_ = true;
  self->offered_ = readMimeOptions(m);
  return 0;
}

int Session::onTransfer(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Session*>(userdata);
  const char* mime = nullptr;  // every format carries the same bytes
  uint32_t serial = 0;
  if (sd_bus_message_read(m, "su", &mime, &serial) < 0) return 0;
  self->serve(serial);
  return 0;
}

// Hands the bytes to the reader that asked (transfer `serial`), whatever
// format it asked for: every format offered carries the same bytes.
void Session::serve(uint32_t serial) {
  bool ok = false;
  sd_bus_message* reply = nullptr;
  if (owning_ && sd_bus_call_method(bus_, kRemoteName, path_.c_str(), kSessionIface, "SelectionWrite", nullptr,
                                    &reply, "u", serial) >= 0) {
    int raw = -1;
    base::UniqueFd fd(sd_bus_message_read(reply, "h", &raw) >= 0 ? ::fcntl(raw, F_DUPFD_CLOEXEC, 3) : -1);
    std::string_view left = own_.bytes;
    // A reader that stops reading is given up after the call timeout.
    const auto until = base::Clock::now() + std::chrono::microseconds(kCallTimeoutUs);
    ok = static_cast<bool>(fd);
    if (fd) ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    while (ok && !left.empty()) {
      ssize_t n = ::write(fd.get(), left.data(), left.size());
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd.get(), POLLOUT, 0};
        ok = ::poll(&p, 1, static_cast<int>(usUntil(until) / 1000)) > 0;
      } else if (n < 0 && errno != EINTR) {
        ok = false;
      }
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_call_method(bus_, kRemoteName, path_.c_str(), kSessionIface, "SelectionWriteDone", nullptr, nullptr, "ub",
                     serial, int(ok));
  if (ok) ++served_;
}

// ---- ActiveWatch -----------------------------------------------------------------

struct ActiveWatch::State {
  std::function<void()> fired;
  int wakeFd = -1;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;              // guarded by mu
  uint64_t armRequests = 0;       // guarded by mu
  uint64_t armDone = 0;           // guarded by mu
  base::Error armErr;             // guarded by mu, of the last arming

  // The thread's own.
  sd_bus* bus = nullptr;
  bool armed = false;
  uint32_t id = 0;
  bool saidFailure = false;

  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  static int onFired(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<State*>(userdata);
    uint32_t id = 0;
    if (sd_bus_message_read(m, "u", &id) < 0 || !self->armed || id != self->id) return 0;
    self->armed = false;
    self->fired();
    return 0;
  }

  base::Error arm() {
    if (armed) return {};
    if (!bus) {
      int r = sd_bus_open_user(&bus);
      if (r < 0) {
        bus = nullptr;
        return base::Errorf("mutter: нет сеансовой шины D-Bus: {}", base::ErrnoText(-r));
      }
      sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
      r = sd_bus_match_signal(bus, nullptr, kIdleName, kIdlePath, kIdleName, "WatchFired", onFired, this);
      if (r < 0) {
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
        return base::Errorf("mutter: подписка на WatchFired: {}", base::ErrnoText(-r));
      }
    }
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kIdleName, kIdlePath, kIdleName, "AddUserActiveWatch", &e, &reply, "");
    if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
    sd_bus_message_unref(reply);
    if (r < 0) {
      base::Error err = callError("AddUserActiveWatch", r, &e);
      // A connection that failed is made anew at the next arming.
      sd_bus_flush_close_unref(bus);
      bus = nullptr;
      return err;
    }
    armed = true;
    return {};
  }

  void run() {
    uint64_t handled = 0;
    for (;;) {
      uint64_t wanted;
      {
        std::lock_guard l(mu);
        if (stop) break;
        wanted = armRequests;
      }
      if (wanted != handled) {
        base::Error err = arm();
        handled = wanted;
        std::lock_guard l(mu);
        armDone = handled;
        armErr = err;
        cv.notify_all();
      }
      if (bus) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
          if (!saidFailure) base::Logf("mutter: слежение за вводом прервано: {}", base::ErrnoText(-r));
          saidFailure = true;
          sd_bus_flush_close_unref(bus);
          bus = nullptr;
          armed = false;
        }
      }
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
      int n = 1;
      if (bus) {
        fds[1] = {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
        n = 2;
      }
      ::poll(fds, n, -1);
      uint64_t v;
      while (::read(wakeFd, &v, sizeof v) > 0) {
      }
    }
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

ActiveWatch::ActiveWatch(std::function<void()> fired) : state_(std::make_shared<State>()) {
  state_->fired = std::move(fired);
  state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

ActiveWatch::~ActiveWatch() {
  {
    std::lock_guard l(state_->mu);
    state_->stop = true;
  }
  state_->wake();
  state_->thread.join();
  ::close(state_->wakeFd);
}

base::Error ActiveWatch::Arm() {
  std::unique_lock l(state_->mu);
  const uint64_t mine = ++state_->armRequests;
  state_->wake();
  if (!state_->cv.wait_for(l, std::chrono::microseconds(2 * kCallTimeoutUs),
                           [&] { return state_->armDone >= mine || state_->stop; })) {
    return base::Error::New("mutter: слежение за вводом не ответило");
  }
  return state_->armErr;
}

}  // namespace platform::mutter
