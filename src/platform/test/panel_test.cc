// The panel seam on a private session bus, with the test's own watcher,
// notification server and panel client.
#include "platform/panel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/testing/session_bus.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::PanelClient;
using testing::PanelHost;
using testing::SessionBus;

// Polls done every 20 ms for up to 60 seconds, because what the client sees over the bus is only
// checked by polling. It returns false on timeout, so the caller's ASSERT fails instead of the
// test hanging.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Every view gets the same pixmap and tooltip title, so tests vary only the icon name, the tooltip
// text and the menu.
PanelView viewWith(std::string icon, std::string tip, std::vector<PanelMenuItem> menu) {
  PanelView v;
  v.iconName = std::move(icon);
  v.pixmaps = {{2, 1, {255, 1, 2, 3, 0, 0, 0, 0}}};
  v.tipTitle = "t";
  v.tipText = std::move(tip);
  v.menu = std::move(menu);
  return v;
}

class PanelBusTest : public ::testing::Test {
 protected:
  // Points DBUS_SESSION_BUS_ADDRESS at the private bus so that OpenPanel, which is given no
  // address, reaches it. The old value is saved so TearDown can restore it, or unset it when there
  // was none.
  void SetUp() override {
    ASSERT_TRUE(bus_.error().empty()) << bus_.error();
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  SessionBus bus_;
  std::optional<std::string> saved_;
};

// Shown views reach the panel while other threads change them; clicks and
// answers come back; the panel ends cleanly.
TEST_F(PanelBusTest, ViewsClicksAndQuestions) {
  PanelHost host(bus_.address(), {.notifications = true});
  ASSERT_TRUE(host.error().empty()) << host.error();
  std::mutex mu;
  std::vector<int> clicked;
  std::atomic<int> activated{0};
  PanelSetup setup;
  setup.id = "test-item";
  setup.title = "проба";
  // After the id and label, the menu fields come as enabled and then visible. Item 3 is therefore
  // hidden and item 4 greyed out, which the checks on menu[2] and menu[3] confirm.
  setup.view = viewWith("first", "один", {{1, "Один"}, {2, ""}, {3, "Скрытый", true, false}, {4, "Серый", false}});
  setup.events.activate = [&] { activated++; };
  setup.events.menuClicked = [&](int id) {
    std::lock_guard lock(mu);
    clicked.push_back(id);
  };
  auto panel = OpenPanel(std::move(setup));
  ASSERT_TRUE(eventually([&] { return !host.Registered().empty(); }));
  // The last registered name is the panel's item, and every client query is addressed to it.
  const std::string item = host.Registered().back();

  PanelClient client(bus_.address());
  EXPECT_EQ(client.ItemString(item, "Id"), "test-item") << client.error();
  EXPECT_EQ(client.ItemString(item, "Title"), "проба");
  EXPECT_EQ(client.ItemString(item, "IconName"), "first");
  EXPECT_EQ(client.IconPixmap(item), (std::vector<Pixmap>{{2, 1, {255, 1, 2, 3, 0, 0, 0, 0}}}));
  auto menu = client.Menu(item);
  ASSERT_EQ(menu.size(), 4u) << client.error();
  EXPECT_EQ(menu[0].label, "Один");
  EXPECT_EQ(menu[1].label, "");
  EXPECT_FALSE(menu[2].visible);
  EXPECT_FALSE(menu[3].enabled);

  // Views from two threads at once: the last one wins.
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) panel->Show(viewWith("other", std::to_string(i), {{1, "Один"}}));
  });
  for (int i = 0; i < 50; ++i) panel->Show(viewWith("mine", std::to_string(i), {{1, "Один"}}));
  other.join();
  panel->Show(viewWith("last", "два", {{1, "Один"}, {5, "Пять"}}));
  // The icon name "last" shows that the final view has been published; the tooltip and entry 5 are
  // then read from it.
  ASSERT_TRUE(eventually([&] { return client.ItemString(item, "IconName") == "last"; }));
  EXPECT_EQ(client.ToolTip(item).text, "два");
  EXPECT_EQ(client.EntryId(item, "Пять"), 5);

  // Clicks on entries that cannot be chosen are dropped.
  ASSERT_TRUE(client.Click(item, 5)) << client.error();
  ASSERT_TRUE(client.Click(item, 1));
  ASSERT_TRUE(client.Activate(item)) << client.error();
  panel->Show(viewWith("last", "два", {{1, "Один", false}, {5, "Пять"}}));
  // Waits until the client sees item 1 disabled, so the next click is judged against the new menu
  // rather than racing the update.
  ASSERT_TRUE(eventually([&] { return !client.Menu(item).empty() && !client.Menu(item)[0].enabled; }));
  ASSERT_TRUE(client.Click(item, 1));
  ASSERT_TRUE(client.Click(item, 5));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return clicked.size() == 3;
  }));
  {
    std::lock_guard lock(mu);
    // Traced: 5 and 1 are recorded while both are enabled; after item 1 is disabled its click is
    // dropped and the second 5 is recorded, giving {5, 1, 5}.
    EXPECT_EQ(clicked, (std::vector<int>{5, 1, 5}));
  }
  // Activate goes to its own callback and is never counted among the menu clicks.
  EXPECT_EQ(activated.load(), 1);

  // A question and its answer; a plain notice.
  std::mutex amu;
  std::vector<std::optional<std::string>> answers;
  auto record = [&](std::optional<std::string> a) {
    std::lock_guard lock(amu);
    answers.push_back(std::move(a));
  };
  // Each choice is a key and label pair; the host sees them flattened into one action list, as the
  // next check shows.
  panel->Ask("вопрос", "текст", {{"a", "А"}, {"b", "Б"}}, record);
  ASSERT_TRUE(eventually([&] { return host.Notices().size() == 1; }));
  EXPECT_EQ(host.Notices()[0].actions, (std::vector<std::string>{"a", "А", "b", "Б"}));
  // Choosing on the host sends back the key, so the callback receives "b" and not the label.
  host.Choose(host.Notices()[0].id, "b");
  panel->Notify("итог", "готово");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(amu);
    return answers.size() == 1 && host.Notices().size() == 2;
  }));
  EXPECT_EQ(answers[0], "b");
  EXPECT_EQ(host.Notices()[1].summary, "итог");
  // A plain Notify carries no actions, so it cannot be mistaken for a question.
  EXPECT_TRUE(host.Notices()[1].actions.empty());
}

// Without a notification server that offers buttons a question is
// answered "cannot ask" at once.
TEST_F(PanelBusTest, QuestionsWithoutButtons) {
  struct Case {
    const char* name;
    bool server;
    bool actions;
  } cases[] = {{"no server", false, false}, {"a server without actions", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither case runs a watcher. The first has no notification server at all; the second has one
    // that offers no actions.
    PanelHost host(bus_.address(), {.watcher = false, .notifications = c.server, .actions = c.actions});
    ASSERT_TRUE(host.error().empty()) << host.error();
    auto panel = OpenPanel({.id = "x", .title = "x"});
    std::mutex mu;
    std::vector<std::optional<std::string>> answers;
    panel->Ask("вопрос", "", {{"a", "А"}}, [&](std::optional<std::string> a) {
      std::lock_guard lock(mu);
      answers.push_back(std::move(a));
    });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return answers.size() == 1;
    }));
    EXPECT_EQ(answers[0], std::nullopt);
    // No notice reaches the host, so a question is never shown where its buttons could not be
    // offered.
    EXPECT_TRUE(host.Notices().empty());
  }
}

}  // namespace
}  // namespace platform
