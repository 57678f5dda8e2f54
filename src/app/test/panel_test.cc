// The real program's icon in a panel: a private session bus, a watcher and
// a notification server of the test's own, a private PulseAudio server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/panel_icon.h"
#include "app/test/program.h"
#include "app/test/raw_client.h"
#include "platform/testing/session_bus.h"
#include "record/test/pulse_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::freePort;
using app::testing::lines;
using app::testing::Program;
using platform::testing::PanelClient;
using platform::testing::PanelHost;
using platform::testing::SessionBus;

constexpr auto kWait = app::testing::kProgramWait;

// Polls `done` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = kWait) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// True once the page's status stream sends a snapshot that `wanted` accepts.
bool streamShows(int port, const std::function<bool(const nlohmann::json&)>& wanted) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  bool seen = false;
  std::string buf;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    client.Get("/api/record/levels", [&](const char* data, size_t len) {
      buf.append(data, len);
      for (size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) {
        std::string event = buf.substr(0, end);
        if (event.starts_with("data: ") && wanted(nlohmann::json::parse(event.substr(6)))) seen = true;
      }
      return !seen && std::chrono::steady_clock::now() < deadline;
    });
  }
  return seen;
}

std::vector<std::string> visibleLabels(const std::vector<PanelClient::Entry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    if (e.visible) out.push_back(e.label);
  }
  return out;
}

class PanelTest : public app::testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(bus_.error().empty()) << bus_.error();
    auto pulse = record::testing::PulseServer::Start();
    ASSERT_TRUE(pulse.ok()) << pulse.error().message();
    pulse_ = std::move(*pulse);
    port_ = freePort();
    writeConfig("ports.server = " + std::to_string(port_) + "\nrecords.dir = " + records().string() + "\n" + config_);
    opener_ = standIn("xdg-open", "echo \"$1\" >>\"$OPENER_LOG\"\n");
  }

  fs::path records() const { return root_ / "records"; }
  fs::path opened() const { return root_ / "opened"; }
  std::string page() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  std::unique_ptr<Program> start(const std::string& busAddress) {
    auto p = std::make_unique<Program>(
        home(), cwd(),
        std::vector<std::string>{"PULSE_SERVER=" + pulse_->Address(), "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                                 "PATH=" + opener_.string() + ":" + std::getenv("PATH"),
                                 "OPENER_LOG=" + opened().string()});
    EXPECT_TRUE(p->WaitForLog("откройте в браузере")) << p->Log();
    return p;
  }

  // The service of the item `host` has registered (the latest).
  static std::string registered(PanelHost& host) {
    if (!eventually([&] { return !host.Registered().empty(); })) return "";
    return host.Registered().back();
  }

  bool opens(const std::string& url) {
    return eventually([&] {
      auto l = lines(opened());
      return std::find(l.begin(), l.end(), url) != l.end();
    });
  }

  // The folder name of the meeting the page's start made.
  std::string startThroughPage() {
    httplib::Client client("127.0.0.1", port_);
    auto started = client.Post("/api/record/start", R"({"name":"планёрка"})", "application/json");
    if (!started || started->status != 200) {
      ADD_FAILURE() << (started ? started->body : httplib::to_string(started.error()));
      return "";
    }
    return nlohmann::json::parse(started->body)["meeting"];
  }

  // True once both tracks of the meeting hold audio: a stop before that
  // finds nothing recorded.
  bool hasAudio(const std::string& meeting) {
    auto size = [&](const char* track) {
      std::error_code ec;
      auto n = fs::file_size(records() / meeting / track, ec);
      return ec ? 0 : n;
    };
    return eventually([&] { return size("me.wav") > 8192 && size("them.wav") > 8192; });
  }

  // A panel host of `opts`, the program, and the item it registered there.
  void startWithPanel(PanelHost::Options opts) {
    host_ = std::make_unique<PanelHost>(bus_.address(), opts);
    ASSERT_TRUE(host_->error().empty()) << host_->error();
    program_ = start(bus_.address());
    item_ = registered(*host_);
    ASSERT_FALSE(item_.empty()) << program_->Log();
    panel_ = std::make_unique<PanelClient>(bus_.address());
  }

  // SIGTERM ends the program with status 0.
  void terminate(Program& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
  }

  std::string config_;
  SessionBus bus_;
  std::unique_ptr<PanelHost> host_;
  std::unique_ptr<Program> program_;
  std::string item_;
  std::unique_ptr<PanelClient> panel_;
  std::unique_ptr<record::testing::PulseServer> pulse_;
  int port_ = 0;
  fs::path opener_;
};

// Picture, status and tooltip follow a recording the page starts and
// stops, a failing track included.
TEST_F(PanelTest, TheIconFollowsARecording) {
  ASSERT_NO_FATAL_FAILURE(startWithPanel({}));

  EXPECT_EQ(panel_->ItemString(item_, "Id"), "rechevik") << panel_->error();
  EXPECT_EQ(panel_->ItemString(item_, "Status"), "Active");
  EXPECT_EQ(panel_->ItemString(item_, "IconName"), "rechevik-ready");
  const auto ready = panel_->IconPixmap(item_);
  ASSERT_FALSE(ready.empty()) << panel_->error();
  for (const auto& px : ready) {
    EXPECT_GT(px.width, 0);
    EXPECT_EQ(px.argb.size(), size_t(px.width) * px.height * 4);
  }
  EXPECT_TRUE(std::any_of(ready.begin(), ready.end(), [](const auto& px) { return px.width == 22; }));
  EXPECT_EQ(panel_->ToolTip(item_).title, "речевичка");
  EXPECT_EQ(panel_->ToolTip(item_).text, "Готова к записи");
  EXPECT_EQ(visibleLabels(panel_->Menu(item_)),
            (std::vector<std::string>{"Открыть речевичку", "", "Начать запись", "", "Выключить"}));
  // The theme folder beside the program, where our pictures are.
  const std::string themes = panel_->ItemString(item_, "IconThemePath");
  EXPECT_TRUE(fs::exists(fs::path(themes) / "hicolor/scalable/status/rechevik-recording.svg")) << themes;

  const std::string meeting = startThroughPage();
  ASSERT_FALSE(meeting.empty());
  ASSERT_TRUE(eventually([&] {
    return panel_->ItemString(item_, "IconName") == "rechevik-recording" &&
           panel_->ToolTip(item_).text.starts_with("Идёт запись: планёрка · 00:0");
  })) << panel_->ToolTip(item_).text;
  EXPECT_EQ(panel_->ItemString(item_, "Status"), "Active");
  EXPECT_NE(panel_->IconPixmap(item_), ready);
  EXPECT_EQ(visibleLabels(panel_->Menu(item_)),
            (std::vector<std::string>{"Открыть речевичку", "", "Остановить запись", "планёрка", "Заметка…", "",
                                      "Выключить"}));

  ASSERT_TRUE(hasAudio(meeting));
  // The microphone goes away: the fault lamp.
  ASSERT_FALSE(pulse_->UnloadMic());
  ASSERT_TRUE(eventually([&] {
    return panel_->ItemString(item_, "Status") == "NeedsAttention" &&
           panel_->ItemString(item_, "IconName") == "rechevik-fault" &&
           panel_->ToolTip(item_).text.starts_with("Сбой записи: планёрка");
  })) << panel_->ToolTip(item_).text;
  EXPECT_EQ(panel_->ItemString(item_, "AttentionIconName"), "rechevik-fault");

  httplib::Client client("127.0.0.1", port_);
  auto stopped = client.Post("/api/record/stop", "", "application/json");
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(eventually([&] {
    return panel_->ItemString(item_, "IconName") == "rechevik-ready" && panel_->ItemString(item_, "Status") == "Active" &&
           panel_->ToolTip(item_).text == "Готова к записи";
  }));
  EXPECT_EQ(panel_->IconPixmap(item_), ready);

  terminate(*program_);
}

// The menu records as the page does; the page's status stream shows it,
// and a failure comes back as a notification with the page's error.
TEST_F(PanelTest, TheMenuStartsAndStopsARecording) {
  ASSERT_NO_FATAL_FAILURE(startWithPanel({.notifications = true}));

  // A records folder that cannot be made: the page's error, as a notification.
  base::testing::WriteText(records(), "not a folder");
  ASSERT_TRUE(panel_->Click(item_, panel_->EntryId(item_, "Начать запись"))) << panel_->error();
  ASSERT_TRUE(eventually([&] { return !host_->Notices().empty(); }));
  const auto notice = host_->Notices().front();
  EXPECT_EQ(notice.summary, "речевичка");
  httplib::Client client("127.0.0.1", port_);
  auto refused = client.Post("/api/record/start", "", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(notice.body.substr(0, notice.body.find(':')), refused->body.substr(0, refused->body.find(':')));
  EXPECT_FALSE(notice.body.empty());
  fs::remove(records());

  ASSERT_TRUE(panel_->Click(item_, panel_->EntryId(item_, "Начать запись"))) << panel_->error();
  ASSERT_TRUE(streamShows(port_, [](const nlohmann::json& s) { return s["elapsed_ms"].get<int64_t>() > 0; }));
  std::string meeting;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : panel_->Menu(item_)) {
      if (e.id == app::kMenuMeeting && e.visible) meeting = e.label;
    }
    return !meeting.empty();
  }));
  // No human name: the folder's.
  EXPECT_TRUE(fs::is_directory(records() / meeting)) << meeting;

  // The page, and its note field of the meeting.
  ASSERT_TRUE(panel_->Click(item_, panel_->EntryId(item_, "Заметка…")));
  EXPECT_TRUE(opens(page() + "#/record?note=1"));
  ASSERT_TRUE(panel_->Activate(item_)) << panel_->error();
  ASSERT_TRUE(panel_->Click(item_, panel_->EntryId(item_, "Открыть речевичку")));
  EXPECT_TRUE(eventually([&] {
    auto l = lines(opened());
    return std::count(l.begin(), l.end(), page()) >= 2;
  }));

  ASSERT_TRUE(hasAudio(meeting));
  ASSERT_TRUE(panel_->Click(item_, panel_->EntryId(item_, "Остановить запись")));
  ASSERT_TRUE(streamShows(port_, [](const nlohmann::json& s) { return s["elapsed_ms"].get<int64_t>() == 0; }));
  EXPECT_TRUE(eventually([&] { return fs::exists(records() / meeting / "manifest.json"); }));
  EXPECT_TRUE(eventually([&] { return panel_->EntryId(item_, "Начать запись") != 0; }));
  EXPECT_EQ(host_->Notices().size(), 1u);

  terminate(*program_);
}

// «Выключить» during a recording asks; only «Выйти» ends the program, and
// the meeting is finalised first.
TEST_F(PanelTest, QuittingDuringARecordingAsksFirst) {
  ASSERT_NO_FATAL_FAILURE(startWithPanel({.notifications = true}));

  const std::string meeting = startThroughPage();
  ASSERT_TRUE(eventually([&] { return panel_->EntryId(item_, "Остановить запись") != 0; }));
  const int quit = panel_->EntryId(item_, "Выключить");

  ASSERT_TRUE(panel_->Click(item_, quit));
  ASSERT_TRUE(eventually([&] { return host_->Notices().size() == 1; })) << program_->Log();
  auto asked = host_->Notices()[0];
  EXPECT_EQ(asked.summary, "Идёт запись");
  EXPECT_EQ(asked.body, "Если выйти сейчас, запись остановится и сохранится.");
  EXPECT_EQ(asked.actions, (std::vector<std::string>{"stay", "Остаться", "quit", "Выйти"}));
  host_->Choose(asked.id, "stay");

  // Still there and still recording: asked again, and this time «Выйти».
  ASSERT_TRUE(panel_->Click(item_, quit)) << panel_->error();
  ASSERT_TRUE(eventually([&] { return host_->Notices().size() == 2; })) << program_->Log();
  ASSERT_TRUE(streamShows(port_, [](const nlohmann::json& s) { return s["elapsed_ms"].get<int64_t>() > 0; }));
  host_->Choose(host_->Notices()[1].id, "quit");
  EXPECT_EQ(program_->Wait(), 0) << program_->Log();
  EXPECT_TRUE(fs::exists(records() / meeting / "manifest.json"));
}

// A notification server that cannot ask: the page opens with its shutdown
// dialog, and the program keeps recording. Idle, «Выключить» quits at once.
TEST_F(PanelTest, WithoutActionsThePageAsks) {
  ASSERT_NO_FATAL_FAILURE(startWithPanel({.notifications = true, .actions = false}));

  const std::string meeting = startThroughPage();
  ASSERT_TRUE(eventually([&] { return panel_->EntryId(item_, "Остановить запись") != 0; }));
  ASSERT_TRUE(panel_->Click(item_, panel_->EntryId(item_, "Выключить")));
  ASSERT_TRUE(opens(page() + "#/shutdown")) << program_->Log();
  EXPECT_TRUE(host_->Notices().empty());
  ASSERT_TRUE(streamShows(port_, [](const nlohmann::json& s) { return s["elapsed_ms"].get<int64_t>() > 0; }));

  ASSERT_TRUE(hasAudio(meeting));
  ASSERT_TRUE(panel_->Click(item_, panel_->EntryId(item_, "Остановить запись")));
  ASSERT_TRUE(eventually([&] { return panel_->EntryId(item_, "Начать запись") != 0; }));
  // The program may be gone before its answer to the click is sent.
  const int quit = panel_->EntryId(item_, "Выключить");
  ASSERT_NE(quit, 0);
  panel_->Click(item_, quit);
  EXPECT_EQ(program_->Wait(), 0) << program_->Log();
  EXPECT_TRUE(fs::exists(records() / meeting / "manifest.json"));
}

// A panel that starts after the program, or starts again, gets the item.
TEST_F(PanelTest, AWatcherThatComesLaterOrRestartsGetsTheItem) {
  auto p = start(bus_.address());
  ASSERT_TRUE(p->WaitForLog("на сеансовой шине нет org.kde.StatusNotifierWatcher")) << p->Log();
  std::string first;
  {
    PanelHost host(bus_.address(), {});
    ASSERT_TRUE(host.error().empty()) << host.error();
    first = registered(host);
    ASSERT_FALSE(first.empty()) << p->Log();
  }
  PanelHost again(bus_.address(), {});
  ASSERT_TRUE(again.error().empty()) << again.error();
  EXPECT_EQ(registered(again), first) << p->Log();
  PanelClient panel(bus_.address());
  EXPECT_EQ(panel.ItemString(first, "IconName"), "rechevik-ready") << panel.error();

  // Said once, however often the watcher comes and goes.
  std::string log = p->Log();
  size_t at = log.find("нет org.kde.StatusNotifierWatcher");
  EXPECT_EQ(log.find("нет org.kde.StatusNotifierWatcher", at + 1), std::string::npos) << log;
  terminate(*p);
}

// No session bus: one line in the log. Everything else works.
TEST_F(PanelTest, WithoutABusTheProgramWorks) {
  auto p = start("unix:path=" + (root_ / "no-bus").string());
  ASSERT_TRUE(p->WaitForLog("панель: нет сеансовой шины D-Bus")) << p->Log();
  const std::string meeting = startThroughPage();
  ASSERT_FALSE(meeting.empty());
  ASSERT_TRUE(streamShows(port_, [](const nlohmann::json& s) { return s["elapsed_ms"].get<int64_t>() > 0; }));
  ASSERT_TRUE(hasAudio(meeting));
  httplib::Client client("127.0.0.1", port_);
  auto stopped = client.Post("/api/record/stop", "", "application/json");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  std::string log = p->Log();
  EXPECT_EQ(log.find("панель:"), log.rfind("панель:")) << log;
  terminate(*p);
}

class PanelOffTest : public PanelTest {
 protected:
  PanelOffTest() { config_ = "panel.icon = off\n"; }
};

// The setting turns the icon off: nothing registers, nothing is said.
TEST_F(PanelOffTest, TheSettingTurnsTheIconOff) {
  PanelHost host(bus_.address(), {});
  ASSERT_TRUE(host.error().empty()) << host.error();
  auto p = start(bus_.address());
  const std::string meeting = startThroughPage();
  ASSERT_FALSE(meeting.empty());
  ASSERT_TRUE(hasAudio(meeting));
  httplib::Client client("127.0.0.1", port_);
  auto stopped = client.Post("/api/record/stop", "", "application/json");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body << p->Log();
  EXPECT_TRUE(host.Registered().empty());
  EXPECT_EQ(p->Log().find("панель:"), std::string::npos) << p->Log();
  terminate(*p);
}

}  // namespace
