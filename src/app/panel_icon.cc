/*
 * Keeps the panel icon in step with the program and carries out its menu. One detached thread owns
 * a PanelIcon, opens the panel and then loops: it waits up to a tick for events posted by the
 * panel's callbacks, handles them, samples a PanelMoment from the recorder, processor and
 * dictation flag, and pushes a new view only when that moment differs from the one shown. Events
 * are the only state the panel's thread and the loop share, through a mutex-guarded queue. Every
 * menu action and quit answer runs on the loop's thread.
 */
#include "app/panel_icon.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/browser.h"
#include "app/panel_pictures.h"
#include "app/shell.h"
#include "base/log.h"
#include "notify/desktop.h"
#include "platform/base_dir.h"
#include "platform/command.h"

namespace app {

namespace {

// How often the picture and the tooltip are brought up to date: the
// recording's clock shows seconds.
constexpr auto kTick = std::chrono::milliseconds(250);

// Hours appear only from an hour up: 3725000 ms gives "1:02:05", 65000 ms gives "01:05".
std::string clock(int64_t ms) {
  int64_t s = ms / 1000;
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

// The checks go in priority order: a failed recording is a fault, recording beats dictation, and
// dictation beats processing, so only one state shows when several hold.
PanelState stateOf(const PanelMoment& m) {
  if (m.recording && m.failed) return PanelState::kFault;
  if (m.recording) return PanelState::kRecording;
  if (m.listening) return PanelState::kDictation;
  if (m.processing) return PanelState::kProcessing;
  return PanelState::kReady;
}

}  // namespace

platform::PanelView panelView(const PanelMoment& m) {
  platform::PanelView v;
  const PanelState state = stateOf(m);
  // Only a fault asks the desktop for attention; every other state is just active.
  v.status = state == PanelState::kFault ? platform::PanelView::Status::kNeedsAttention
                                         : platform::PanelView::Status::kActive;
  v.iconName = panelIconName(state);
  v.pixmaps = panelPixmaps(state);
  v.tipTitle = notify::kTitle;

  std::vector<std::string> lines;
  if (m.recording) {
    lines.push_back(fmt::format("{}: {} · {}", m.failed ? "Сбой записи" : "Идёт запись", m.meeting, clock(m.elapsedMs)));
  }
  if (m.listening) lines.push_back("Диктовка: слушаю");
  if (m.processing) {
    // Cells run 0..20, so five percent each: 13 cells show "65 %". The clamp keeps an out-of-range
    // count within 0..100 %.
    lines.push_back(fmt::format("Разбор {}: {} — {} %", m.processed, m.stage, std::clamp(m.cells, 0, 20) * 5));
  }
  if (lines.empty()) lines.push_back("Готова к записи");
  // Joins the lines with newlines, with no newline before the first or after the last.
  for (size_t i = 0; i < lines.size(); ++i) v.tipText += (i ? "\n" : "") + lines[i];

  // Ids 2 and 6 are the numbers PanelMenuId leaves free and carry empty labels. handle has no case
  // for them or for kMenuMeeting, so clicking any of these does nothing.
  v.menu = {
      {kMenuOpen, "Открыть речевичку"},
      {2, ""},
      {kMenuRecord, m.recording ? "Остановить запись" : "Начать запись"},
      {kMenuMeeting, m.meeting, false, m.recording},
      {kMenuNote, "Заметка…", true, m.recording},
      {6, ""},
      {kMenuQuit, "Выключить"},
  };
  return v;
}

std::string notePage(const std::string& pageUrl) { return pageUrl + "#/record?note=1"; }
std::string shutdownPage(const std::string& pageUrl) { return pageUrl + "#/shutdown"; }

// Returns "" unless the executable's folder is known and the resolved ../share/icons holds a
// hicolor folder. Passing the error code makes a failed lookup return "" instead of throwing.
std::string panelIconThemePath() {
  auto exe = platform::ExecutableDir();
  if (!exe) return "";
  std::error_code ec;
  auto dir = std::filesystem::weakly_canonical(std::filesystem::path(*exe) / ".." / "share" / "icons", ec);
  if (ec || !std::filesystem::is_directory(dir / "hicolor", ec)) return "";
  return dir.string();
}

namespace {

class PanelIcon {
 public:
  explicit PanelIcon(PanelIconDeps deps) : d_(std::move(deps)) {}

  void Run() {
    platform::PanelSetup setup;
    setup.id = "rechevik";
    setup.title = notify::kTitle;
    setup.iconThemePath = d_.iconThemePath;
    // The first moment is both shown and remembered, so the loop pushes a view only after
    // something changes.
    shownMoment_ = moment();
    setup.view = panelView(shownMoment_);
    setup.events.activate = [this] { post({Event::kActivate}); };
    setup.events.menuClicked = [this](int id) { post({Event::kMenu, id}); };
    panel_ = platform::OpenPanel(std::move(setup));

    for (;;) {
      std::deque<Event> events;
      {
        std::unique_lock lock(mu_);
        // Wakes on a posted event or after kTick, so the picture follows the program even with no
        // events.
        changed_.wait_for(lock, kTick, [&] { return !events_.empty(); });
        // Swapping the queue out lets the handlers below run without mu_. They may block in
        // recorder calls or notifications while the panel's thread keeps posting.
        events.swap(events_);
      }
      for (const Event& e : events) handle(e);
      PanelMoment m = moment();
      // Because the clock is cut to whole seconds in moment(), a running recording redraws about
      // once a second, not every tick.
      if (m != shownMoment_) {
        shownMoment_ = m;
        panel_->Show(panelView(m));
      }
    }
  }

 private:
  struct Event {
    enum Kind { kActivate, kMenu, kQuitAnswer } kind;
    int id = 0;
    std::optional<std::string> answer = std::nullopt;
  };

  // From the panel's thread: queued for this one, which may block.
  void post(Event e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    changed_.notify_one();
  }

  PanelMoment moment() const {
    PanelMoment m;
    record::LevelsSnapshot lv = d_.recorder->Levels();
    m.recording = d_.recorder->Recording();
    if (m.recording) {
      m.failed = lv.failed;
      // The tooltip's clock shows whole seconds.
      m.elapsedMs = lv.elapsedMs / 1000 * 1000;
      // The human name comes only from a recorder that also implements HumanNameSetter. An empty
      // result falls back to the folder name.
      if (auto* named = dynamic_cast<handler::HumanNameSetter*>(d_.recorder.get())) m.meeting = named->CurrentHumanName();
      if (m.meeting.empty()) m.meeting = d_.recorder->CurrentName();
    }
    if (d_.processor) {
      auto [status, busy] = d_.processor->Status();
      // A busy processor with no meeting name leaves the processing fields at their defaults.
      if (busy && !status.Meeting.empty()) {
        m.processing = true;
        m.processed = status.Meeting;
        m.stage = status.Stage;
        m.cells = status.Cells;
      }
    }
    // An empty listening function counts as not listening.
    m.listening = d_.listening && d_.listening();
    return m;
  }

  void open(const std::string& url) {
    // Asked for by a click in the panel: a graphical session is there.
    std::thread([url] { runBrowserOpener(url, true, platform::RunCommand); }).detach();
  }

  void handle(const Event& e) {
    switch (e.kind) {
      case Event::kActivate:
        return open(d_.pageUrl);
      case Event::kQuitAnswer:
        // No answer opens the shutdown page, which asks instead. «Остаться» ("stay") comes back as
        // "stay" and does nothing.
        if (!e.answer) return open(shutdownPage(d_.pageUrl));
        if (*e.answer == "quit") quitProcess();
        return;
      case Event::kMenu:
        break;
    }
    switch (e.id) {
      case kMenuOpen:
        return open(d_.pageUrl);
      case kMenuNote:
        return open(notePage(d_.pageUrl));
      case kMenuRecord:
        // Decides by the recorder's state at click time, not by the label the menu showed.
        return d_.recorder->Recording() ? stop() : start();
      case kMenuQuit:
        return quit();
    }
  }

  // The page's calls, with the page's errors.
  void start() {
    // Starts out as a success holding an empty name, so only a failed start call below yields a
    // notification.
    base::Result<std::string> started = std::string();
    if (auto* mic = dynamic_cast<handler::MicRecorder*>(d_.recorder.get())) {
      // A microphone recorder starts through StartWith with default options; any other recorder
      // goes through Start.
      started = mic->StartWith("", record::StartOptions{});
    } else {
      started = d_.recorder->Start("");
    }
    if (!started) panel_->Notify(notify::kTitle, started.error().message());
  }

  void stop() {
    auto stopped = d_.recorder->Stop();
    if (!stopped) return panel_->Notify(notify::kTitle, stopped.error().message());
    // A stop that worked but did not complete reports its summary.
    if (stopped->Outcome != record::StopComplete) panel_->Notify(notify::kTitle, stopped->Summary());
  }

  void quit() {
    if (goIsRecording() != 1) quitProcess();
    // The answer is posted back as an event, so it is handled on the loop's thread like a click.
    panel_->Ask("Идёт запись", "Если выйти сейчас, запись остановится и сохранится.",
                {{"stay", "Остаться"}, {"quit", "Выйти"}},
                [this](std::optional<std::string> answer) { post({Event::kQuitAnswer, 0, std::move(answer)}); });
  }

  const PanelIconDeps d_;
  std::unique_ptr<platform::Panel> panel_;
  PanelMoment shownMoment_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Event> events_;  // guarded by mu_
};

}  // namespace

void startPanelIcon(PanelIconDeps deps) {
  // The icon lives as long as the process, which ends by _exit.
  std::thread([icon = std::make_shared<PanelIcon>(std::move(deps))] { icon->Run(); }).detach();
}

}  // namespace app
