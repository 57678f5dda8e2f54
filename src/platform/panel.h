// The program's place in the desktop's panel: a status notifier item
// (org.kde.StatusNotifierItem at /StatusNotifierItem, its menu as
// com.canonical.dbusmenu at /MenuBar) registered with the session's
// org.kde.StatusNotifierWatcher, and desktop notifications
// (org.freedesktop.Notifications), all on the session bus.
//
// Threads: OpenPanel starts one thread that owns the bus connection; every
// member of Panel may be called from any thread and only hands the work to
// it. The callbacks (PanelEvents, Ask's answer) run on that thread and must
// return quickly: hand real work to a thread of the caller's.
//
// Failures are logged, never returned: without a session bus, one line says
// so and the panel does nothing; without a watcher, one line says so and
// the item registers as soon as a watcher appears. A watcher that restarts
// gets the item registered again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// An image as the panel protocol carries it: width × height pixels row by
// row, each four bytes A, R, G, B.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
  bool operator==(const Pixmap&) const = default;
};

// One entry of the item's menu. An empty label makes a separator.
struct PanelMenuItem {
  int id = 0;  // > 0, the same for the same entry across views
  std::string label;
  bool enabled = true;
  bool visible = true;
  bool operator==(const PanelMenuItem&) const = default;
};

// What the item shows.
struct PanelView {
  enum class Status { kActive, kPassive, kNeedsAttention };
  Status status = Status::kActive;
  std::string iconName;          // an icon of the theme (hicolor)
  std::vector<Pixmap> pixmaps;   // the same icon drawn, for hosts without it
  std::string tipTitle;
  std::string tipText;
  std::vector<PanelMenuItem> menu;
  bool operator==(const PanelView&) const = default;
};

struct PanelEvents {
  std::function<void()> activate;           // the icon was clicked
  std::function<void(int id)> menuClicked;  // a menu entry was chosen
};

struct PanelSetup {
  std::string id = {};             // the item's stable identifier ("rechevik")
  std::string title = {};          // the program's name as the panel shows it
  std::string iconThemePath = {};  // a folder holding hicolor/…; may be empty
  PanelView view = {};             // shown from the start
  PanelEvents events = {};
};

// A choice offered by a notification: its key and the button's text.
struct NoticeAction {
  std::string key;
  std::string label;
};

class Panel {
 public:
  virtual ~Panel() = default;

  // Shows `view` from now on; hosts are told what changed.
  virtual void Show(PanelView view) = 0;

  // A desktop notification under the program's title. When no server
  // shows it, its text goes to the log.
  virtual void Notify(std::string summary, std::string body) = 0;

  // A notification that asks. `answer` gets the key of the action chosen,
  // "" when the notification was dismissed without a choice, or nullopt at
  // once when no notification server can show actions (none on the bus, or
  // one without the "actions" capability).
  virtual void Ask(std::string summary, std::string body, std::vector<NoticeAction> actions,
                   std::function<void(std::optional<std::string>)> answer) = 0;
};

// Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus) on the panel's own thread and exports the item
// there. Returns at once. Destroying the panel closes the connection and
// joins the thread.
std::unique_ptr<Panel> OpenPanel(PanelSetup setup);

}  // namespace platform
