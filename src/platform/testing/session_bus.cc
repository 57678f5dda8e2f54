/*
 * Test helpers over sd-bus. SessionBus runs a private dbus-daemon and reads the address it prints.
 * PanelHost claims the StatusNotifierWatcher and/or Notifications names, records item
 * registrations and notifications, and serves them on its own thread. PanelClient makes
 * synchronous calls into an item to read its properties and menu and to click it, keeping the last
 * failure in error_. PanelHost's callbacks and loop share registered_, notices_, nextId_, tasks_
 * and stop_ under mu_. Once the thread starts, bus work from other threads goes through tasks_, so
 * only the loop thread uses the connection.
 */
#include "platform/testing/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace platform::testing {

namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kNotes[] = "org.freedesktop.Notifications";
constexpr char kNotesPath[] = "/org/freedesktop/Notifications";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemIface[] = "org.kde.StatusNotifierItem";

// The D-Bus error's name and message are preferred when one is set; otherwise the text is strerror
// of the negated return, since sd-bus returns negative errno values.
std::string errorText(int r, const sd_bus_error* e) {
  if (e && sd_bus_error_is_set(e)) return std::string(e->name) + ": " + (e->message ? e->message : "");
  return std::strerror(-r);
}

// A client connection to `address`, or null with *error set.
sd_bus* connect(const std::string& address, std::string* error) {
  // Each step runs only if the previous one succeeded. Marking the connection a bus client makes
  // sd_bus_start perform the bus handshake. On any failure, the partly built connection is
  // released and null is returned.
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    *error = "connect " + address + ": " + std::strerror(-r);
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

// ---- SessionBus ----------------------------------------------------------------

SessionBus::SessionBus() {
  // Both pipe ends are close-on-exec. The adddup2 action copies the write end to the daemon's fd
  // 1, which dup2 leaves open across exec.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe: " + std::string(std::strerror(errno));
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char a0[] = "dbus-daemon", a1[] = "--session", a2[] = "--nofork", a3[] = "--print-address=1";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  // posix_spawnp returns the error number itself rather than setting errno, and pid_ is not
  // meaningful after a failure, so it is reset to -1.
  int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    error_ = "dbus-daemon: " + std::string(std::strerror(rc));
    ::close(out[0]);
    return;
  }
  // The address is the first line it prints, once it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string line;
  // Reading continues until a newline arrives or 30 s pass. Each poll times out after 100 ms, and
  // an EOF or read error ends the loop early.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  size_t nl = line.find('\n');
  // nl == 0 means the first line was empty, which also counts as no address.
  if (nl == std::string::npos || nl == 0) {
    error_ = "dbus-daemon printed no address: " + line;
    return;
  }
  address_ = line.substr(0, nl);
}

SessionBus::~SessionBus() {
  // The daemon is sent SIGTERM and then reaped, so no zombie is left behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// ---- PanelHost -------------------------------------------------------------------

int PanelHost::onRegister(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // userdata is the PanelHost passed to sd_bus_add_object_vtable. Services are recorded as sent,
  // duplicates included. The registration signal is emitted before the empty reply.
  auto* self = static_cast<PanelHost*>(userdata);
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  {
    std::lock_guard lock(self->mu_);
    self->registered_.push_back(service);
  }
  sd_bus_emit_signal(self->bus_, "/StatusNotifierWatcher", kWatcher, "StatusNotifierItemRegistered", "s", service);
  return sd_bus_reply_method_return(m, "");
}

// One getter serves all three watcher properties. Any name other than the two tested falls through
// to the string array, which is RegisteredStatusNotifierItems.
int PanelHost::onWatcherProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                                 void* userdata, sd_bus_error*) {
  auto* self = static_cast<PanelHost*>(userdata);
  std::string_view p(property);
  if (p == "IsStatusNotifierHostRegistered") return sd_bus_message_append(reply, "b", 1);
  if (p == "ProtocolVersion") return sd_bus_message_append(reply, "i", 0);
  std::vector<std::string> items;
  {
    std::lock_guard lock(self->mu_);
    // The list is copied under the lock, so the reply is built without holding mu_.
    items = self->registered_;
  }
  int r = sd_bus_message_open_container(reply, 'a', "s");
  for (const auto& s : items) {
    if (r >= 0) r = sd_bus_message_append(reply, "s", s.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int PanelHost::onCapabilities(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<PanelHost*>(userdata);
  // "actions" is advertised only when opts_.actions is set.
  if (self->opts_.actions) return sd_bus_reply_method_return(m, "as", 2, "body", "actions");
  return sd_bus_reply_method_return(m, "as", 1, "body");
}

int PanelHost::onNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<PanelHost*>(userdata);
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  uint32_t replaces = 0;
  // Only the first five arguments are read, and replaces is ignored. The action list from
  // read_strv is allocated for us and freed entry by entry. Hints and timeout are left unread.
  int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  if (r < 0) return r;
  Notice n;
  n.summary = summary;
  n.body = body;
  char** actions = nullptr;
  r = sd_bus_message_read_strv(m, &actions);
  if (r < 0) return r;
  for (char** a = actions; a && *a; ++a) {
    n.actions.emplace_back(*a);
    std::free(*a);
  }
  std::free(actions);
  {
    std::lock_guard lock(self->mu_);
    // nextId_ is post-incremented, so every Notify gets a fresh id, even when it asked to replace
    // an earlier one.
    n.id = self->nextId_++;
    self->notices_.push_back(n);
  }
  return sd_bus_reply_method_return(m, "u", n.id);
}

PanelHost::PanelHost(const std::string& address, Options opts) : opts_(opts) {
  bus_ = connect(address, &error_);
  if (!bus_) return;
  // The vtables are static and shared by every instance; each registration passes its own this as
  // userdata.
  static const sd_bus_vtable watcher[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, 0),
      SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", onWatcherProperty, 0, 0),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", onWatcherProperty, 0, 0),
      SD_BUS_PROPERTY("ProtocolVersion", "i", onWatcherProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable notes[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCapabilities", "", "as", onCapabilities, 0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, 0),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
      SD_BUS_VTABLE_END,
  };
  int r = 0;
  if (opts_.watcher) {
    r = sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", kWatcher, watcher, this);
    if (r >= 0) r = sd_bus_request_name(bus_, kWatcher, 0);
  }
  if (r >= 0 && opts_.notifications) {
    r = sd_bus_add_object_vtable(bus_, nullptr, kNotesPath, kNotes, notes, this);
    if (r >= 0) r = sd_bus_request_name(bus_, kNotes, 0);
  }
  // Any failure stops here, before the thread starts. bus_ stays set and is closed by the
  // destructor.
  if (r < 0) {
    error_ = std::string("host names: ") + std::strerror(-r);
    return;
  }
  // The thread is started last, so no callback can run before construction has finished.
  thread_ = std::thread([this] { loop(); });
}

// Each turn checks stop_, runs the queued tasks, dispatches every pending message, then waits up
// to 20000 µs (20 ms). A stop or a new task is therefore picked up within about 20 ms.
void PanelHost::loop() {
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    sd_bus_wait(bus_, 20000);
  }
}

// stop_ is set under the lock, and the loop returns on its next turn. The connection is closed
// only after the join, so the loop thread is no longer using it.
PanelHost::~PanelHost() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

std::vector<std::string> PanelHost::Registered() {
  std::lock_guard lock(mu_);
  return registered_;
}

std::vector<PanelHost::Notice> PanelHost::Notices() {
  std::lock_guard lock(mu_);
  return notices_;
}

// Choose only queues the work; the loop thread emits ActionInvoked and then NotificationClosed
// with value 2. id and key are captured by value, so the caller's string may go away.
void PanelHost::Choose(uint32_t id, const std::string& key) {
  std::lock_guard lock(mu_);
  tasks_.push_back([this, id, key] {
    sd_bus_emit_signal(bus_, kNotesPath, kNotes, "ActionInvoked", "us", id, key.c_str());
    sd_bus_emit_signal(bus_, kNotesPath, kNotes, "NotificationClosed", "uu", id, 2u);
  });
}

// ---- PanelClient -------------------------------------------------------------------

PanelClient::PanelClient(const std::string& address) { bus_ = connect(address, &error_); }

PanelClient::~PanelClient() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

// Failures return "" and record error_. Without a bus it also returns "", but error_ is not
// changed. free(nullptr) is harmless when no value came back.
std::string PanelClient::ItemString(const std::string& service, const std::string& property) {
  if (!bus_) return "";
  sd_bus_error err = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  int r = sd_bus_get_property_string(bus_, service.c_str(), kItemPath, kItemIface, property.c_str(), &err, &value);
  std::string out;
  if (r < 0) {
    error_ = errorText(r, &err);
  } else {
    out = value;
  }
  std::free(value);
  sd_bus_error_free(&err);
  return out;
}

namespace {

// Enters the array and then each struct in turn. For each struct it reads width, height and the
// byte array, copying the bytes because data points into the message. Entering returns 0 at the
// end of the array, which ends the loop.
int readPixmaps(sd_bus_message* m, std::vector<Pixmap>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "(iiay)");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iiay")) > 0) {
    Pixmap p;
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read(m, "ii", &p.width, &p.height);
    if (r >= 0) r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r >= 0) p.argb.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    out.push_back(std::move(p));
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

}  // namespace

std::vector<Pixmap> PanelClient::IconPixmap(const std::string& service) {
  std::vector<Pixmap> out;
  if (!bus_) return out;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus_, service.c_str(), kItemPath, kItemIface, "IconPixmap", &err, &reply, "a(iiay)");
  if (r >= 0) r = readPixmaps(reply, out);
  if (r < 0) error_ = errorText(r, &err);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return out;
}

PanelClient::Tip PanelClient::ToolTip(const std::string& service) {
  Tip tip;
  if (!bus_) return tip;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus_, service.c_str(), kItemPath, kItemIface, "ToolTip", &err, &reply, "(sa(iiay)ss)");
  const char *icon = nullptr, *title = nullptr, *text = nullptr;
  std::vector<Pixmap> ignored;
  // The tooltip is a struct of icon name, pixmaps, title and text. The icon name and pixmaps are
  // read only to move past them.
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_read(reply, "s", &icon);
  if (r >= 0) r = readPixmaps(reply, ignored);
  if (r >= 0) r = sd_bus_message_read(reply, "ss", &title, &text);
  if (r >= 0) {
    tip.title = title;
    tip.text = text;
  } else {
    error_ = errorText(r, &err);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  return tip;
}

std::vector<PanelClient::Entry> PanelClient::Menu(const std::string& service) {
  std::vector<Entry> out;
  if (!bus_) return out;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* m = nullptr;
  // Asks for the layout under parent 0 with depth -1 and no property filter. The root's own
  // properties are skipped. Each child's id and properties are read, and its own children are
  // skipped with "av", so only direct children of the root are returned.
  int r = sd_bus_call_method(bus_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &err, &m,
                             "iias", 0, -1, 0);
  uint32_t revision = 0;
  int32_t root = 0;
  if (r >= 0) r = sd_bus_message_read(m, "u", &revision);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_read(m, "i", &root);
  if (r >= 0) r = sd_bus_message_skip(m, "a{sv}");
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "v");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
    Entry e;
    r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_read(m, "i", &e.id);
    if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      r = sd_bus_message_read(m, "s", &key);
      char type = 0;
      const char* contents = nullptr;
      // The variant's contents signature picks the branch. String values are kept only for
      // "label", boolean values only for "enabled" and "visible", and any other type is skipped.
      if (r >= 0) r = sd_bus_message_peek_type(m, &type, &contents);
      if (r >= 0 && std::strcmp(contents, "s") == 0) {
        const char* s = nullptr;
        r = sd_bus_message_read(m, "v", "s", &s);
        if (r >= 0 && std::strcmp(key, "label") == 0) e.label = s;
      } else if (r >= 0 && std::strcmp(contents, "b") == 0) {
        int b = 0;
        r = sd_bus_message_read(m, "v", "b", &b);
        if (r >= 0 && std::strcmp(key, "enabled") == 0) e.enabled = b;
        if (r >= 0 && std::strcmp(key, "visible") == 0) e.visible = b;
      } else if (r >= 0) {
        r = sd_bus_message_skip(m, "v");
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = sd_bus_message_skip(m, "av");
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    out.push_back(std::move(e));
  }
  // Any parse error empties the whole list, so callers never see a partial menu.
  if (r < 0) {
    error_ = errorText(r, &err);
    out.clear();
  }
  sd_bus_message_unref(m);
  sd_bus_error_free(&err);
  return out;
}

// Returns the first visible entry whose label matches exactly, or 0 when none does.
int PanelClient::EntryId(const std::string& service, const std::string& label) {
  for (const Entry& e : Menu(service)) {
    if (e.visible && e.label == label) return e.id;
  }
  return 0;
}

bool PanelClient::Click(const std::string& service, int id) {
  if (!bus_) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // The event is sent as id, "clicked", a string variant holding "", and timestamp 0; no reply
  // body is read.
  int r = sd_bus_call_method(bus_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &err, nullptr,
                             "isvu", id, "clicked", "s", "", 0u);
  if (r < 0) error_ = errorText(r, &err);
  sd_bus_error_free(&err);
  return r >= 0;
}

bool PanelClient::Activate(const std::string& service) {
  if (!bus_) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  // Activate is called with coordinates 0, 0.
  int r = sd_bus_call_method(bus_, service.c_str(), kItemPath, kItemIface, "Activate", &err, nullptr, "ii", 0, 0);
  if (r < 0) error_ = errorText(r, &err);
  sd_bus_error_free(&err);
  return r >= 0;
}

}  // namespace platform::testing
