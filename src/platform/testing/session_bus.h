// Test helpers for the panel: a private session bus, a panel host of the
// test's own (a status notifier watcher and a notification server), and a
// client that reads and clicks a status notifier item as a panel does.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/panel.h"

namespace platform::testing {

// `dbus-daemon --session` in a temporary folder, ended on destruction.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Empty when the bus runs; else why it does not.
  const std::string& error() const { return error_; }
  // Fit for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string error_;
  std::string address_;
};

// What a host keeps on a connection of its own, served by its own thread:
// org.kde.StatusNotifierWatcher, which records the items that register,
// and optionally org.freedesktop.Notifications, which records what it is
// asked to show and answers questions when told to.
class PanelHost {
 public:
  struct Options {
    bool watcher = true;
    bool notifications = false;
    bool actions = true;  // the notification server's "actions" capability
  };
  PanelHost(const std::string& address, Options opts);
  ~PanelHost();
  PanelHost(const PanelHost&) = delete;
  PanelHost& operator=(const PanelHost&) = delete;

  // Empty when the names are owned; else why not.
  const std::string& error() const { return error_; }

  // Every RegisterStatusNotifierItem so far: the service named.
  std::vector<std::string> Registered();

  struct Notice {
    uint32_t id = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label, …
  };
  std::vector<Notice> Notices();

  // The user chose `key` in notification `id`: ActionInvoked, then
  // NotificationClosed.
  void Choose(uint32_t id, const std::string& key);

 private:
  void loop();
  static int onRegister(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int onNotify(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int onCapabilities(sd_bus_message* m, void* userdata, sd_bus_error* err);
  static int onWatcherProperty(sd_bus*, const char*, const char*, const char* property,
                               sd_bus_message* reply, void* userdata, sd_bus_error*);

  Options opts_;
  sd_bus* bus_ = nullptr;
  std::string error_;
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::string> registered_;
  std::vector<Notice> notices_;
  std::vector<std::function<void()>> tasks_;  // run on the host's thread
  uint32_t nextId_ = 1;
};

// A panel's view of an item, from the calling thread.
class PanelClient {
 public:
  explicit PanelClient(const std::string& address);
  ~PanelClient();
  PanelClient(const PanelClient&) = delete;
  PanelClient& operator=(const PanelClient&) = delete;

  const std::string& error() const { return error_; }

  // A string property of the item; "" (and error()) when the call fails.
  std::string ItemString(const std::string& service, const std::string& property);
  std::vector<Pixmap> IconPixmap(const std::string& service);
  struct Tip {
    std::string title;
    std::string text;
  };
  Tip ToolTip(const std::string& service);

  struct Entry {
    int id = 0;
    std::string label;   // "" for a separator
    bool enabled = true;
    bool visible = true;
  };
  // The menu's entries as GetLayout gives them.
  std::vector<Entry> Menu(const std::string& service);
  // The entry labelled `label`, visible; id 0 when there is none.
  int EntryId(const std::string& service, const std::string& label);
  // Event "clicked" on entry id.
  bool Click(const std::string& service, int id);
  bool Activate(const std::string& service);

 private:
  sd_bus* bus_ = nullptr;
  std::string error_;
};

}  // namespace platform::testing
