// The panel over libsystemd's sd-bus. One thread owns the connection: it
// answers the hosts' calls, emits the change signals, registers the item
// with the watcher and talks to the notification server. Other threads
// leave their work in a mailbox and poke an eventfd.
#include "platform/panel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/log.h"

namespace platform {

namespace {

// The item and its menu are two objects on the same connection, at two paths; the item's Menu
// property hands hosts kMenuPath so they know where to fetch the menu from.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemIface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuIface[] = "com.canonical.dbusmenu";
// The watcher's bus name doubles as its interface name in registerItem's call.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kNotesName[] = "org.freedesktop.Notifications";
constexpr char kNotesPath[] = "/org/freedesktop/Notifications";

// Maps a status to the StatusNotifierItem string; kActive, and any value outside the three cases,
// falls through to "Active".
const char* statusText(PanelView::Status s) {
  switch (s) {
    case PanelView::Status::kPassive:
      return "Passive";
    case PanelView::Status::kNeedsAttention:
      return "NeedsAttention";
    case PanelView::Status::kActive:
      break;
  }
  return "Active";
}

// Prefers the bus error's message, then its name, and only when no bus error is set turns the
// negative return code r into errno text; reply handlers pass r = 0 because their error is always
// set.
std::string busErrorText(int r, const sd_bus_error* e) {
  if (e && sd_bus_error_is_set(e)) return e->message ? e->message : e->name;
  return base::ErrnoText(-r);
}

class BusPanel final : public Panel {
 public:
  // view_ can be initialised from setup_.view because setup_ is declared before view_ and so is
  // already built; the eventfd must exist before the thread starts, since run() polls it from its
  // first pass.
  explicit BusPanel(PanelSetup setup) : setup_(std::move(setup)), view_(setup_.view) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }

  // stop_ is set under the lock and then the thread is woken, so a thread blocked in poll sees it
  // on its next pass; the eventfd is closed only after join, once nothing reads or writes it.
  ~BusPanel() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  // Only the latest view is kept: several Show calls before the bus thread wakes collapse into one
  // apply of the last view.
  void Show(PanelView view) override {
    {
      std::lock_guard lock(mu_);
      nextView_ = std::move(view);
    }
    wake();
  }

  // The work is only queued here; the message is built and sent later on the bus thread, which
  // owns bus_.
  void Notify(std::string summary, std::string body) override {
    post([this, summary = std::move(summary), body = std::move(body)] { sendNotice(summary, body); });
  }

  // `answer` is called on the bus thread, with nullopt when no question could be shown.
  void Ask(std::string summary, std::string body, std::vector<NoticeAction> actions,
           std::function<void(std::optional<std::string>)> answer) override {
    post([this, summary = std::move(summary), body = std::move(body), actions = std::move(actions),
          answer = std::move(answer)]() mutable { ask(summary, body, std::move(actions), std::move(answer)); });
  }

 private:
  using ReplyFn = std::function<void(sd_bus_message* reply)>;

  // Jobs run in the order posted, on the bus thread's next pass.
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    wake();
  }

  // Each write adds 1 to the eventfd counter and makes it readable; the result is ignored, since a
  // counter that cannot grow is already readable.
  void wake() {
    uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  }

  // ---- The bus thread ------------------------------------------------------

  void run() {
    // When there is no bus, queued jobs still run, because sendNotice and ask see bus_ null and
    // log or answer nullopt; nextView_ is never taken in this loop.
    if (!connect()) {
      // Nothing to serve: wait for the end, and drop the answers asked for.
      for (;;) {
        std::deque<std::function<void()>> jobs;
        {
          std::lock_guard lock(mu_);
          if (stop_) break;
          jobs.swap(jobs_);
        }
        for (auto& j : jobs) j();
        // With no bus only the eventfd is watched, and the thread sleeps until Show, a post or the
        // destructor writes to it.
        pollfd fd{wakeFd_, POLLIN, 0};
        ::poll(&fd, 1, -1);
        drainWake();
      }
      return;
    }
    // Each pass takes the stop flag, the queued jobs and the pending view together under the lock,
    // then works on them without holding it.
    for (;;) {
      std::deque<std::function<void()>> jobs;
      std::optional<PanelView> view;
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        jobs.swap(jobs_);
        view.swap(nextView_);
      }
      if (view) apply(std::move(*view));
      for (auto& j : jobs) j();
      int r;
      // sd_bus_process handles at most one message per call, so it is repeated until it returns 0;
      // messages left in sd-bus's own queue would not wake poll on the socket.
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      // A negative return means the connection is unusable; lost_ makes this logged once, stops
      // the bus fd from being polled and makes later notices and questions fail at once.
      if (r < 0 && !lost_) {
        base::Logf("панель: связь с сеансовой шиной потеряна: {}", base::ErrnoText(-r));
        lost_ = true;
      }
      // The second slot stays at fd -1 (ignored by poll) and n stays 1 while the bus is lost, so
      // only the eventfd can wake the thread then.
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
      int n = 1;
      int timeout = -1;
      if (!lost_) {
        // sd_bus_get_events asks for POLLIN, plus POLLOUT while outgoing messages are queued, and
        // the timeout is sd-bus's next deadline, such as a pending call's reply timeout.
        fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
        n = 2;
        timeout = busTimeoutMs();
      }
      ::poll(fds, n, timeout);
      drainWake();
    }
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

  // The eventfd is non-blocking and one read resets its counter to zero, so the loop ends on the
  // following read's EAGAIN; several wakes before this point cost one pass.
  void drainWake() {
    uint64_t v;
    while (::read(wakeFd_, &v, sizeof v) > 0) {
    }
  }

  // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time in microseconds, UINT64_MAX when
  // nothing is due; the rest is rounded up to whole milliseconds so poll does not return just
  // before the deadline and spin, e.g. 1500 µs left gives (1500 + 999) / 1000 = 2 ms.
  int busTimeoutMs() {
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
    if (until <= now) return 0;
    uint64_t ms = (until - now + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  // Runs on the bus thread; any failure leaves bus_ null and the panel without an icon, which is
  // only logged.
  bool connect() {
    int r = sd_bus_open_user(&bus_);
    if (r < 0) {
      base::Logf("панель: нет сеансовой шины D-Bus ({}) — значка в панели не будет", base::ErrnoText(-r));
      bus_ = nullptr;
      return false;
    }
    // The usual name of an item, unique per process.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // err is never filled by these calls, so the logged text comes from r through busErrorText's
    // errno fallback.
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const char* step = "";
    // The chain stops at the first failing step, and `step` names it for the log; the objects must
    // be registered before the name is taken, so a host that sees the name can already query them.
    if ((r = sd_bus_add_object_vtable(bus_, nullptr, kItemPath, kItemIface, kItemVtable, this)) < 0) {
      step = "объект значка";
    } else if ((r = sd_bus_add_object_vtable(bus_, nullptr, kMenuPath, kMenuIface, kMenuVtable, this)) < 0) {
      step = "объект меню";
    } else if ((r = sd_bus_request_name(bus_, name_.c_str(), 0)) < 0) {
      step = "имя на шине";
    } else if ((r = sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameOwnerChanged", onNameOwnerChanged,
                                        this)) < 0 ||
               (r = sd_bus_match_signal(bus_, nullptr, nullptr, kNotesPath, kNotesName, "ActionInvoked",
                                        onNoticeSignal, this)) < 0 ||
               (r = sd_bus_match_signal(bus_, nullptr, nullptr, kNotesPath, kNotesName, "NotificationClosed",
                                        onNoticeSignal, this)) < 0) {
      step = "подписка на сигналы";
    }
    if (r < 0) {
      base::Logf("панель: сеансовая шина D-Bus не приняла {}: {} — значка в панели не будет", step,
                 busErrorText(r, &err));
      sd_bus_error_free(&err);
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
      return false;
    }
    // Registration is asynchronous: connect reports success before the watcher has answered.
    registerItem();
    return true;
  }

  // Asks the watcher to show the item. A missing watcher is said once; the
  // item is registered when one appears (onNameOwnerChanged).
  void registerItem() {
    // Auto-start is turned off so the bus does not try to launch a watcher; a missing one yields
    // the ServiceUnknown or NameHasNoOwner error handled below.
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kWatcherName, kWatcherPath, kWatcherName,
                                           "RegisterStatusNotifierItem");
    if (r >= 0) r = sd_bus_message_set_auto_start(m, 0);
    if (r >= 0) r = sd_bus_message_append(m, "s", name_.c_str());
    if (r >= 0) {
      r = callAsync(m, [this](sd_bus_message* reply) {
        const sd_bus_error* e = sd_bus_message_get_error(reply);
        if (!e) return;
        if (sd_bus_error_has_names(e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
          if (!saidNoWatcher_) {
            base::Logf("панель: на сеансовой шине нет {} — значок появится, когда запустится панель", kWatcherName);
            saidNoWatcher_ = true;
          }
          return;
        }
        base::Logf("панель: {} не зарегистрировал значок: {}", kWatcherName, busErrorText(0, e));
      });
    }
    sd_bus_message_unref(m);
    if (r < 0) base::Logf("панель: регистрация значка не отправлена: {}", base::ErrnoText(-r));
  }

  // Sends m and runs `done` with the reply (or the error of a call that got
  // none) on this thread.
  int callAsync(sd_bus_message* m, ReplyFn done) {
    // A null slot leaves the call owned by the bus, and every reply goes to onReply, which finds
    // `done` by the cookie the message was given when it was sent.
    int r = sd_bus_call_async(bus_, nullptr, m, onReply, this, 0);
    if (r < 0) return r;
    uint64_t cookie = 0;
    sd_bus_message_get_cookie(m, &cookie);
    replies_[cookie] = std::move(done);
    return r;
  }

  // The entry is moved out and erased before `done` runs because `done` may itself call callAsync
  // (ask does), which inserts into replies_; a cookie with no entry is ignored.
  static int onReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusPanel*>(userdata);
    uint64_t cookie = 0;
    sd_bus_message_get_reply_cookie(reply, &cookie);
    auto it = self->replies_.find(cookie);
    if (it == self->replies_.end()) return 0;
    ReplyFn done = std::move(it->second);
    self->replies_.erase(it);
    done(reply);
    return 0;
  }

  // Subscribed to the bus driver's NameOwnerChanged for every name; only the watcher's name with a
  // non-empty new owner matters, and an empty new owner (the watcher went away) needs nothing.
  static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusPanel*>(userdata);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    // A watcher that starts, or starts again, knows nothing of us.
    if (std::strcmp(name, kWatcherName) == 0 && after && *after) self->registerItem();
    return 0;
  }

  // ---- Showing ---------------------------------------------------------------

  void apply(PanelView next) {
    // The old view is kept only to compare with, so a signal goes out only for the parts that
    // changed.
    const PanelView before = std::move(view_);
    view_ = std::move(next);
    if (before.status != view_.status) {
      sd_bus_emit_signal(bus_, kItemPath, kItemIface, "NewStatus", "s", statusText(view_.status));
    }
    // Both icon signals go out because the attention icon properties repeat the icon and pixmaps
    // whenever the status is kNeedsAttention.
    if (before.iconName != view_.iconName || before.pixmaps != view_.pixmaps) {
      sd_bus_emit_signal(bus_, kItemPath, kItemIface, "NewIcon", "");
      sd_bus_emit_signal(bus_, kItemPath, kItemIface, "NewAttentionIcon", "");
    }
    if (before.tipTitle != view_.tipTitle || before.tipText != view_.tipText) {
      sd_bus_emit_signal(bus_, kItemPath, kItemIface, "NewToolTip", "");
    }
    // The revision rises on each menu change; LayoutUpdated with parent 0 tells hosts to fetch the
    // whole layout again from the root.
    if (before.menu != view_.menu) {
      ++revision_;
      sd_bus_emit_signal(bus_, kMenuPath, kMenuIface, "LayoutUpdated", "ui", revision_, 0);
    }
  }

  // Writes an a(iiay) array, one struct per pixmap of width, height and ARGB bytes; an empty
  // vector gives an empty array, and the first failing step stops the loop and is returned.
  static int appendPixmaps(sd_bus_message* m, const std::vector<Pixmap>& pixmaps) {
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    for (const Pixmap& p : pixmaps) {
      if (r < 0) break;
      r = sd_bus_message_open_container(m, 'r', "iiay");
      if (r >= 0) r = sd_bus_message_append(m, "ii", p.width, p.height);
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // One getter serves every item property by name, reading view_ as last applied on the bus
  // thread; a name not handled here returns -ENOENT.
  static int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                          void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusPanel*>(userdata);
    const PanelView& v = self->view_;
    std::string_view p(property);
    const bool attention = v.status == PanelView::Status::kNeedsAttention;
    if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (p == "Id") return sd_bus_message_append(reply, "s", self->setup_.id.c_str());
    if (p == "Title") return sd_bus_message_append(reply, "s", self->setup_.title.c_str());
    if (p == "Status") return sd_bus_message_append(reply, "s", statusText(v.status));
    if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
    if (p == "IconName") return sd_bus_message_append(reply, "s", v.iconName.c_str());
    if (p == "IconPixmap") return appendPixmaps(reply, v.pixmaps);
    if (p == "IconThemePath") return sd_bus_message_append(reply, "s", self->setup_.iconThemePath.c_str());
    // Outside kNeedsAttention the attention icon is empty, so a host shows the attention icon only
    // while attention is asked for.
    if (p == "AttentionIconName") return sd_bus_message_append(reply, "s", attention ? v.iconName.c_str() : "");
    if (p == "AttentionIconPixmap") return appendPixmaps(reply, attention ? v.pixmaps : std::vector<Pixmap>{});
    if (p == "OverlayIconName" || p == "AttentionMovieName") return sd_bus_message_append(reply, "s", "");
    if (p == "OverlayIconPixmap") return appendPixmaps(reply, {});
    if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
    if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
    // The tooltip struct carries the icon name, no pixmaps, then the title and text of the current
    // view.
    if (p == "ToolTip") {
      int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
      if (r >= 0) r = sd_bus_message_append(reply, "s", v.iconName.c_str());
      if (r >= 0) r = appendPixmaps(reply, {});
      if (r >= 0) r = sd_bus_message_append(reply, "ss", v.tipTitle.c_str(), v.tipText.c_str());
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    }
    return -ENOENT;
  }

  // The callback runs on the bus thread before the reply is sent, so a slow callback holds up all
  // bus traffic.
  static int onActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusPanel*>(userdata);
    if (self->setup_.events.activate) self->setup_.events.activate();
    return sd_bus_reply_method_return(m, "");
  }

  // Middle clicks, scrolling and a menu drawn by us: nothing to do.
  static int onIgnored(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // ---- The menu --------------------------------------------------------------

  const PanelMenuItem* findItem(int id) const {
    // A linear search over the flat menu; the pointer points into view_ and stays valid until the
    // next apply replaces view_ on this same thread.
    for (const PanelMenuItem& it : view_.menu) {
      if (it.id == id) return &it;
    }
    return nullptr;
  }

  // The properties of entry `id` (0 is the root) as a{sv}.
  int appendProps(sd_bus_message* m, int id) const {
    // The entry lambda shares r by reference, so after one failure every later entry is skipped
    // and the error reaches the caller; an id that is neither 0 nor found gives an empty
    // dictionary.
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    auto entry = [&](const char* key, const char* type, auto value) {
      if (r < 0) return;
      r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", key);
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
      if (r >= 0) r = sd_bus_message_append(m, type, value);
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
    };
    if (id == 0) {
      entry("children-display", "s", "submenu");
    } else if (const PanelMenuItem* it = findItem(id)) {
      // An entry with an empty label is shown as a separator instead of a labelled item.
      if (it->label.empty()) {
        entry("type", "s", "separator");
      } else {
        entry("label", "s", it->label.c_str());
      }
      // Booleans go in as int because sd-bus reads a "b" argument from varargs as an int.
      entry("enabled", "b", int(it->enabled));
      entry("visible", "b", int(it->visible));
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // (ia{sv}av) of entry `id`; the root carries every entry as its children.
  int appendLayout(sd_bus_message* m, int id, bool children) const {
    // The menu is flat: only the root has children, each entry is written with children false so
    // it never nests, and any other id gets an empty child array. With entries 1 and 2 the root
    // comes out as (0, {children-display: submenu}, [v(1, {...}, []), v(2, {...}, [])]).
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", id);
    if (r >= 0) r = appendProps(m, id);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    if (id == 0 && children) {
      for (const PanelMenuItem& it : view_.menu) {
        if (r < 0) break;
        r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
        if (r >= 0) r = appendLayout(m, it.id, false);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }

  // Only the parent id and depth are read; the property-name list is not, and every property is
  // always returned. A depth of 0 means the node alone, any other depth includes the root's
  // children.
  static int onGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    auto* self = static_cast<BusPanel*>(userdata);
    int32_t parent = 0, depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    if (parent != 0 && !self->findItem(parent)) {
      return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu entry %d", parent);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", self->revision_);
    if (r >= 0) r = self->appendLayout(reply, parent, depth != 0);
    // A null bus tells sd_bus_send to use the bus the reply belongs to; the reply is built by hand
    // because its nested structure cannot be written with sd_bus_reply_method_return.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int onGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusPanel*>(userdata);
    const int32_t* ids = nullptr;
    size_t size = 0;
    // The array is read as raw bytes, so `size` counts bytes and is divided by four to get the
    // number of ids.
    int r = sd_bus_message_read_array(m, 'i', reinterpret_cast<const void**>(&ids), &size);
    if (r < 0) return r;
    std::vector<int> wanted(ids, ids + size / sizeof(int32_t));
    // An empty id list means every entry of the menu, without the root.
    if (wanted.empty()) {
      for (const PanelMenuItem& it : self->view_.menu) wanted.push_back(it.id);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    for (int id : wanted) {
      if (r < 0) break;
      // Ids that are not in the menu are left out of the reply instead of failing the call; id 0
      // is kept and answers with the root's properties.
      if (id != 0 && !self->findItem(id)) continue;
      r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply, "i", id);
      if (r >= 0) r = self->appendProps(reply, id);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int onGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* err) {
    auto* self = static_cast<BusPanel*>(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    const PanelMenuItem* it = self->findItem(id);
    // Only entries of view_.menu are looked up, so id 0 gets this error too.
    if (!it) return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
    std::string_view p(name);
    if (p == "label") return sd_bus_reply_method_return(m, "v", "s", it->label.c_str());
    if (p == "enabled") return sd_bus_reply_method_return(m, "v", "b", int(it->enabled));
    if (p == "visible") return sd_bus_reply_method_return(m, "v", "b", int(it->visible));
    return sd_bus_error_setf(err, SD_BUS_ERROR_INVALID_ARGS, "no property %s", name);
  }

  // Only a "clicked" event on an existing, enabled, visible entry that is not a separator reaches
  // the callback; every other event name is dropped.
  void menuEvent(int id, std::string_view event) {
    const PanelMenuItem* it = findItem(id);
    if (event != "clicked" || !it || !it->enabled || !it->visible || it->label.empty()) return;
    if (setup_.events.menuClicked) setup_.events.menuClicked(id);
  }

  static int onEvent(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusPanel*>(userdata);
    int32_t id = 0;
    const char* event = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &event);
    if (r < 0) return r;
    self->menuEvent(id, event);
    return sd_bus_reply_method_return(m, "");
  }

  // Each (isvu) struct is opened in turn, its variant data and timestamp skipped; enter_container
  // returns 0 at the array's end, ending the loop.
  static int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusPanel*>(userdata);
    std::vector<int32_t> unknown;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
      int32_t id = 0;
      const char* event = nullptr;
      r = sd_bus_message_read(m, "is", &id, &event);
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r < 0) break;
      // Known ids go through menuEvent; unknown ones are returned in the "ai" reply as the entries
      // that could not be found.
      if (self->findItem(id)) {
        self->menuEvent(id, event);
      } else {
        unknown.push_back(id);
      }
    }
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  // The menu is always up to date: nothing to prepare before it opens.
  static int onAboutToShow(sd_bus_message* m, void*, sd_bus_error*) {
    // Returns false: the layout needs no update before it is shown.
    return sd_bus_reply_method_return(m, "b", 0);
  }
  static int onAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
    // Two empty id arrays: no entries need updating and none are unknown.
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  // Fixed values for the menu object; the IconThemePath answer is an array with zero strings.
  static int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                          void*, sd_bus_error*) {
    std::string_view p(property);
    if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
    if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
    if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
    if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
    return -ENOENT;
  }

  // ---- Notifications -----------------------------------------------------------

  // Notify(app name, replaces, icon, summary, body, actions, hints, timeout).
  int newNotice(sd_bus_message** m, const std::string& summary, const std::string& body,
                const std::vector<NoticeAction>& actions) {
    // Arguments in order: the title as the app name, 0 so the server makes a new notification, the
    // id as the icon, then summary and body.
    int r = sd_bus_message_new_method_call(bus_, m, kNotesName, kNotesPath, kNotesName, "Notify");
    if (r >= 0) {
      r = sd_bus_message_append(*m, "susss", setup_.title.c_str(), 0u, setup_.id.c_str(), summary.c_str(),
                                body.c_str());
    }
    if (r >= 0) r = sd_bus_message_open_container(*m, 'a', "s");
    // Actions go as a flat string array of key and label pairs, e.g. {"yes","Yes","no","No"} for
    // two actions.
    for (const NoticeAction& a : actions) {
      if (r >= 0) r = sd_bus_message_append(*m, "ss", a.key.c_str(), a.label.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(*m);
    // A question waits for its answer; a plain notice goes as the server likes.
    if (r >= 0) r = sd_bus_message_append(*m, "a{sv}i", 0, actions.empty() ? -1 : 0);
    return r;
  }

  void sendNotice(const std::string& summary, const std::string& body) {
    // The lambda keeps its own copies of summary and body, so the reply handler can still log them
    // after sendNotice has returned.
    auto logIt = [summary, body](const std::string& why) {
      base::Logf("панель: уведомление не показано ({}): {}: {}", why, summary, body);
    };
    if (!bus_ || lost_) return logIt("нет сеансовой шины");
    sd_bus_message* m = nullptr;
    int r = newNotice(&m, summary, body, {});
    if (r >= 0) {
      r = callAsync(m, [logIt](sd_bus_message* reply) {
        if (const sd_bus_error* e = sd_bus_message_get_error(reply)) logIt(busErrorText(0, e));
      });
    }
    sd_bus_message_unref(m);
    if (r < 0) logIt(base::ErrnoText(-r));
  }

  void ask(const std::string& summary, const std::string& body, std::vector<NoticeAction> actions,
           std::function<void(std::optional<std::string>)> answer) {
    // With no bus or a lost one, the question is answered nullopt at once.
    if (!bus_ || lost_) return answer(std::nullopt);
    sd_bus_message* m = nullptr;
    // The server's capabilities are asked first, and the question is sent only when it lists
    // "actions".
    int r = sd_bus_message_new_method_call(bus_, &m, kNotesName, kNotesPath, kNotesName, "GetCapabilities");
    if (r >= 0) {
      // This handler runs from onReply, which has already erased its own entry, so the nested
      // callAsync can add the Notify call to replies_.
      r = callAsync(m, [this, summary, body, actions = std::move(actions), answer](sd_bus_message* reply) mutable {
        if (!offersActions(reply)) return answer(std::nullopt);
        sd_bus_message* n = nullptr;
        int r = newNotice(&n, summary, body, actions);
        if (r >= 0) {
          r = callAsync(n, [this, answer](sd_bus_message* reply) {
            uint32_t id = 0;
            // A method error, or a reply without the notification id, ends the question with
            // nullopt.
            if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &id) < 0) {
              return answer(std::nullopt);
            }
            // The answer waits here, keyed by the id the server gave, until onNoticeSignal sees
            // that id.
            asks_[id] = answer;
          });
        }
        sd_bus_message_unref(n);
        if (r < 0) answer(std::nullopt);
      });
    }
    sd_bus_message_unref(m);
    if (r < 0) answer(std::nullopt);
  }

  // read_strv allocates a NULL-terminated array and its strings, and both are freed here; an error
  // reply or an empty list yields false.
  static bool offersActions(sd_bus_message* reply) {
    if (sd_bus_message_is_method_error(reply, nullptr)) return false;
    char** caps = nullptr;
    if (sd_bus_message_read_strv(reply, &caps) < 0 || !caps) return false;
    bool actions = false;
    for (char** c = caps; *c; ++c) {
      if (std::strcmp(*c, "actions") == 0) actions = true;
      std::free(*c);
    }
    std::free(caps);
    return actions;
  }

  // ActionInvoked(u id, s key) and NotificationClosed(u id, u reason): the
  // answer to a question, or a dismissal without one.
  static int onNoticeSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusPanel*>(userdata);
    uint32_t id = 0;
    // The match takes these signals from any sender on the notifications path, so ids not in
    // asks_, such as plain notices or other programs' notifications, are ignored.
    if (sd_bus_message_read(m, "u", &id) < 0) return 0;
    auto it = self->asks_.find(id);
    if (it == self->asks_.end()) return 0;
    std::string key;
    // For NotificationClosed `key` stays empty, so a dismissal answers with an engaged optional
    // holding "" and not nullopt.
    if (std::strcmp(sd_bus_message_get_member(m), "ActionInvoked") == 0) {
      const char* k = nullptr;
      if (sd_bus_message_read(m, "s", &k) < 0 || !k) return 0;
      key = k;
    }
    // The entry is erased before the answer runs, so a later signal for the same id, such as a
    // close following an ActionInvoked, finds nothing.
    auto answer = std::move(it->second);
    self->asks_.erase(it);
    answer(key);
    return 0;
  }

  // Defined below the class; each is registered with `this` as userdata, which every static
  // handler casts back to BusPanel.
  static const sd_bus_vtable kItemVtable[];
  static const sd_bus_vtable kMenuVtable[];

  const PanelSetup setup_;
  int wakeFd_ = -1;
  std::thread thread_;

  std::mutex mu_;
  // The only state shared with other threads; Show, post and the destructor write it and the bus
  // thread reads it.
  bool stop_ = false;                        // guarded by mu_
  std::optional<PanelView> nextView_;         // guarded by mu_
  std::deque<std::function<void()>> jobs_;    // guarded by mu_

  // The bus thread's own.
  sd_bus* bus_ = nullptr;
  // Once set it is never cleared: the bus fd is no longer polled and notices and questions fail at
  // once.
  bool lost_ = false;
  bool saidNoWatcher_ = false;
  std::string name_;
  PanelView view_;
  // Sent with every GetLayout reply and every LayoutUpdated; it starts at 1 and rises by one per
  // menu change.
  uint32_t revision_ = 1;
  // Pending calls by message cookie; each entry is removed on its first reply.
  std::map<uint64_t, ReplyFn> replies_;
  // Open questions by notification id; an entry lives until ActionInvoked or NotificationClosed
  // comes for that id.
  std::map<uint32_t, std::function<void(std::optional<std::string>)>> asks_;
};

// Properties not marked const carry no emits-change flag: their changes are announced through the
// New* signals that apply emits.
const sd_bus_vtable BusPanel::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", itemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("AttentionMovieName", "s", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemProperty, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", itemProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", onActivate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", onIgnored, 0),
    SD_BUS_METHOD("ContextMenu", "ii", "", onIgnored, 0),
    SD_BUS_METHOD("Scroll", "is", "", onIgnored, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// Every menu property is constant; menu changes reach hosts only through LayoutUpdated.
const sd_bus_vtable BusPanel::kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", onGetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", onGetGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", onGetProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", onEvent, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", onEventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", onAboutToShow, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", onAboutToShowGroup, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// The constructor starts the bus thread at once and the connection is made there, so this returns
// before the bus is reached and a failure is only logged.
std::unique_ptr<Panel> OpenPanel(PanelSetup setup) { return std::make_unique<BusPanel>(std::move(setup)); }

}  // namespace platform
