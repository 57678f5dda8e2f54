#include "platform/wayland/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/protocols.h"

namespace platform::wayland {

namespace {

using base::Clock;

// How long the compositor may take to confirm a new selection, and a reader
// to take one write.
constexpr auto replyTimeout = std::chrono::seconds(5);
// The most taken from another program's clipboard, and how long its whole
// transfer may take: an owner may offer any amount, or dribble it.
constexpr size_t maxClipBytes = 64 << 20;
constexpr auto transferDeadline = std::chrono::seconds(30);

// The type our watchers ask our own sources for: such a read is not a paste.
constexpr const char* kOwnReadMime = "application/x-rechevik-own-read";
constexpr std::array<const char*, 5> kTextMimes = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                                    "STRING", "TEXT"};
constexpr const char* kPngMime = "image/png";

// The count of pastes served, shared with the writer threads, which may
// outlive the clipboard.
struct ServeCount {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t n = 0;
};

// Writes all of data into fd within replyTimeout, then closes it; whether
// all of it went. A reader that closes early must not end the process: the
// thread blocks SIGPIPE and takes the pending one back.
bool writeAll(base::UniqueFd fd, const std::string& data) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  const auto deadline = Clock::now() + replyTimeout;
  size_t off = 0;
  bool ok = true;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd.get(), POLLOUT, 0};
      if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) continue;
    }
    ok = false;
    break;
  }
  // Served once the reader has taken it all from the pipe: a paste still in
  // the pipe may be dropped by a reader that hears of the next selection
  // first, as back-to-back phrases would make it.
  while (ok && Clock::now() < deadline) {
    int queued = 0;
    if (::ioctl(fd.get(), FIONREAD, &queued) != 0 || queued == 0) break;
    pollfd p{fd.get(), 0, 0};
    if (::poll(&p, 1, 1) > 0 && (p.revents & POLLERR)) ok = false;  // the reader went away
  }
  fd.reset();
  const timespec zero{0, 0};
  while (::sigtimedwait(&pipe, nullptr, &zero) > 0) {
  }
  return ok;
}

// Reads everything a selection owner writes into fd, up to maxClipBytes and
// transferDeadline; empty when cancelled, cut or failed.
std::optional<std::string> readAll(int fd, Waiter& waiter) {
  const auto deadline = Clock::now() + transferDeadline;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > maxClipBytes) return std::nullopt;
      continue;
    }
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !waiter.Readable(fd, deadline)) return std::nullopt;
  }
}

// ---- The owner -------------------------------------------------------------

class WaylandClipboard final : public Clipboard {
 public:
  explicit WaylandClipboard(std::string display) : display_(std::move(display)) {}
  ~WaylandClipboard() override {
    if (!owner_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    waiter_->Poke();
    owner_.join();
    for (auto& [source, bytes] : sources_) destroyDataSource(source);
    if (device_) destroyDataDevice(device_);
    conn_.reset();
  }

  base::Error Init() override {
    std::call_once(once_, [this] { initErr_ = Start(); });
    return initErr_;
  }

  base::Error WriteText(std::string_view text) override {
    if (!owner_.joinable()) return base::Error::New("wayland: clipboard not initialised");
    auto bytes = std::make_shared<const std::string>(text);
    std::unique_lock<std::mutex> l(mu_);
    if (failed_) return failed_;
    const uint64_t ticket = ++posted_;
    tasks_.push_back([this, bytes, ticket] { SetSelection(bytes, ticket); });
    l.unlock();
    waiter_->Poke();
    l.lock();
    if (!confirmedCv_.wait_for(l, replyTimeout, [&] { return confirmed_ >= ticket || failed_; })) {
      return base::Error::New("wayland: the compositor did not confirm the new selection");
    }
    return confirmed_ >= ticket ? base::Error() : failed_;
  }

  uint64_t Served() override {
    std::lock_guard<std::mutex> l(served_->mu);
    return served_->n;
  }

  bool WaitServed(uint64_t seen, Clock::time_point until) override {
    std::unique_lock<std::mutex> l(served_->mu);
    return served_->cv.wait_until(l, until, [&] { return served_->n > seen; });
  }

  base::Error Watch(const base::Context& ctx, const std::function<void(ClipKind, std::string)>& onChange) override;

 private:
  base::Error Start() {
    auto c = Connection::Open(display_);
    if (!c) return c.error();
    if (!(*c)->dataControl() || !(*c)->seat()) {
      return base::Error::New("wayland: the compositor offers no data-control clipboard");
    }
    conn_ = std::move(*c);
    device_ = getDataDevice(conn_->dataControl(), conn_->seat());
    // The owner reads nothing: each offer is let go once it is announced
    // as the selection, after its types have come.
    static const DataOfferListener ignoreTypes = {[](void*, wl_proxy*, const char*) {}};
    static const DataDeviceListener deviceListener = {
        [](void*, wl_proxy*, wl_proxy* offer) { addListener(offer, &ignoreTypes, nullptr); },
        [](void*, wl_proxy*, wl_proxy* offer) {
          if (offer) destroyDataOffer(offer);
        },
        [](void* data, wl_proxy*) {
          static_cast<WaylandClipboard*>(data)->Fail(
              base::Error::New("wayland: the compositor withdrew the clipboard device"));
        },
        [](void*, wl_proxy*, wl_proxy*) {},
    };
    addListener(device_, &deviceListener, this);
    if (base::Error err = conn_->Roundtrip()) return err;
    waiter_ = std::make_unique<Waiter>(base::Context::Background());
    owner_ = std::thread([this] { Loop(); });
    return {};
  }

  void Fail(base::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    if (!failed_) failed_ = std::move(err);
    confirmedCv_.notify_all();
  }

  void Loop() {
    wl_display* d = conn_->display();
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_ || failed_) return;
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
      wl_display_flush(d);
      if (waiter_->Readable(wl_display_get_fd(d))) {
        wl_display_read_events(d);
      } else {
        wl_display_cancel_read(d);
      }
      wl_display_dispatch_pending(d);
      if (base::Error err = conn_->Failure()) Fail(std::move(err));
    }
  }

  // On the owner thread.
  void SetSelection(std::shared_ptr<const std::string> bytes, uint64_t ticket) {
    static const DataSourceListener sourceListener = {
        [](void* data, wl_proxy* source, const char* mime, int32_t fd) {
          static_cast<WaylandClipboard*>(data)->Send(source, mime, base::UniqueFd(fd));
        },
        [](void* data, wl_proxy* source) {
          auto* self = static_cast<WaylandClipboard*>(data);
          self->sources_.erase(source);
          destroyDataSource(source);
        },
    };
    wl_proxy* source = createDataSource(conn_->dataControl());
    addListener(source, &sourceListener, this);
    for (const char* mime : kTextMimes) offerMime(source, mime);
    offerMime(source, kOwnReadMime);
    sources_[source] = std::move(bytes);
    setSelection(device_, source);
    // The selection is ours once the compositor has answered a sync sent
    // after it.
    wl_callback* cb = wl_display_sync(conn_->display());
    syncs_[cb] = ticket;
    static const wl_callback_listener syncListener = {[](void* data, wl_callback* cb, uint32_t) {
      auto* self = static_cast<WaylandClipboard*>(data);
      const uint64_t ticket = self->syncs_[cb];
      self->syncs_.erase(cb);
      wl_callback_destroy(cb);
      std::lock_guard<std::mutex> l(self->mu_);
      self->confirmed_ = std::max(self->confirmed_, ticket);
      self->confirmedCv_.notify_all();
    }};
    wl_callback_add_listener(cb, &syncListener, this);
  }

  // On the owner thread: hands the bytes to a reader without holding up the
  // loop.
  void Send(wl_proxy* source, const char* mime, base::UniqueFd fd) {
    auto it = sources_.find(source);
    if (it == sources_.end()) return;
    const bool paste = std::strcmp(mime, kOwnReadMime) != 0;
    std::thread([bytes = it->second, fd = std::move(fd), paste, served = served_]() mutable {
      if (writeAll(std::move(fd), *bytes) && paste) {
        std::lock_guard<std::mutex> l(served->mu);
        ++served->n;
        served->cv.notify_all();
      }
    }).detach();
  }

  const std::string display_;
  std::once_flag once_;
  base::Error initErr_;
  std::unique_ptr<Connection> conn_;
  wl_proxy* device_ = nullptr;
  std::unique_ptr<Waiter> waiter_;
  std::thread owner_;
  // Owner thread only.
  std::map<wl_proxy*, std::shared_ptr<const std::string>> sources_;
  std::map<wl_callback*, uint64_t> syncs_;

  std::mutex mu_;
  std::condition_variable confirmedCv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  base::Error failed_;                       // guarded by mu_
  uint64_t posted_ = 0;                      // guarded by mu_
  uint64_t confirmed_ = 0;                   // guarded by mu_

  std::shared_ptr<ServeCount> served_ = std::make_shared<ServeCount>();
};

// ---- Watching --------------------------------------------------------------

// The selections one device hears, with the types each offer announced.
struct Selections {
  std::map<wl_proxy*, std::vector<std::string>> offers;
  wl_proxy* current = nullptr;
  bool changed = false;
  bool finished = false;

  void Forget(wl_proxy* offer) {
    if (!offer) return;
    offers.erase(offer);
    destroyDataOffer(offer);
  }
  ~Selections() {
    for (auto& [offer, mimes] : offers) destroyDataOffer(offer);
  }
};

const DataOfferListener offerListener = {
    [](void* data, wl_proxy* offer, const char* mime) { static_cast<Selections*>(data)->offers[offer].push_back(mime); },
};

const DataDeviceListener watchListener = {
    [](void* data, wl_proxy*, wl_proxy* offer) {
      auto* s = static_cast<Selections*>(data);
      s->offers[offer];
      addListener(offer, &offerListener, s);
    },
    [](void* data, wl_proxy*, wl_proxy* offer) {
      auto* s = static_cast<Selections*>(data);
      if (s->current != offer) s->Forget(s->current);
      s->current = offer;
      s->changed = true;
    },
    [](void* data, wl_proxy*) { static_cast<Selections*>(data)->finished = true; },
    [](void* data, wl_proxy*, wl_proxy* offer) { static_cast<Selections*>(data)->Forget(offer); },
};

// The type to ask for and what it gives; none when nothing fits.
std::optional<std::pair<std::string, ClipKind>> pickType(const std::vector<std::string>& mimes) {
  auto has = [&](std::string_view m) { return std::find(mimes.begin(), mimes.end(), m) != mimes.end(); };
  if (has(kPngMime)) return std::pair{std::string(kPngMime), ClipKind::kPng};
  if (has(kOwnReadMime)) return std::pair{std::string(kOwnReadMime), ClipKind::kText};
  for (const char* m : kTextMimes) {
    if (has(m)) return std::pair{std::string(m), ClipKind::kText};
  }
  return std::nullopt;
}

// Asks the owner of offer for its contents as mime.
std::optional<std::string> receive(Connection& c, wl_proxy* offer, const std::string& mime, Waiter& waiter) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  receiveOffer(offer, mime.c_str(), writeEnd.get());
  wl_display_flush(c.display());
  writeEnd.reset();
  return readAll(readEnd.get(), waiter);
}

base::Error WaylandClipboard::Watch(const base::Context& ctx,
                                    const std::function<void(ClipKind, std::string)>& onChange) {
  auto c = Connection::Open(display_);
  if (!c) return c.error();
  Connection& conn = **c;
  if (!conn.dataControl() || !conn.seat()) {
    return base::Error::New("wayland: the compositor offers no data-control clipboard");
  }
  Selections sel;
  wl_proxy* device = getDataDevice(conn.dataControl(), conn.seat());
  addListener(device, &watchListener, &sel);
  base::Error err = conn.Roundtrip();
  // What the clipboard held before the watch began is not a change.
  sel.changed = false;
  Waiter waiter(ctx);
  wl_display* d = conn.display();
  while (!err && !ctx.Done()) {
    if (sel.finished) {
      err = base::Error::New("wayland: the compositor withdrew the clipboard device");
      break;
    }
    if (sel.changed) {
      sel.changed = false;
      if (sel.current) {
        if (auto type = pickType(sel.offers[sel.current])) {
          if (auto bytes = receive(conn, sel.current, type->first, waiter)) onChange(type->second, std::move(*bytes));
        }
      }
      continue;
    }
    while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
    wl_display_flush(d);
    if (waiter.Readable(wl_display_get_fd(d))) {
      wl_display_read_events(d);
    } else {
      wl_display_cancel_read(d);
    }
    wl_display_dispatch_pending(d);
    err = conn.Failure();
  }
  destroyDataDevice(device);
  return ctx.Done() ? base::Error() : err;
}

}  // namespace

std::shared_ptr<Clipboard> NewClipboard(std::string display) {
  return std::make_shared<WaylandClipboard>(std::move(display));
}

}  // namespace platform::wayland
