// The program's icon in the desktop's panel.
//
// Its picture and tooltip follow the recorder, the processing job and
// dictation. Its menu opens the page, starts and stops a recording with the
// page's calls (a failure comes back as a desktop notification), opens the
// page's note field for the meeting being recorded, and quits through
// quitProcess with the confirmation rule: while recording, a notification
// asks «Остаться» or «Выйти»; where the notification server cannot ask,
// the page opens with its shutdown dialog. Nothing quits mid-meeting
// without a «Выйти».
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "handler/collaborators.h"
#include "platform/panel.h"

namespace app {

// Menu entries.
enum PanelMenuId : int {
  kMenuOpen = 1,
  kMenuRecord = 3,   // «Начать запись» or «Остановить запись»
  kMenuMeeting = 4,  // the meeting being recorded, a caption
  kMenuNote = 5,
  kMenuQuit = 7,
};

// What the panel shows of one moment of the program.
struct PanelMoment {
  bool recording = false;
  bool failed = false;    // a track of the recording failed
  std::string meeting = {};  // its human name, else its folder name
  int64_t elapsedMs = 0;
  bool processing = false;
  std::string processed = {};  // the meeting being processed
  std::string stage = {};
  int cells = 0;          // 0..20
  bool listening = false; // dictation records the microphone
  bool operator==(const PanelMoment&) const = default;
};

platform::PanelView panelView(const PanelMoment& m);

// The page's addresses the menu opens: the page, its note field of the
// meeting being recorded, its shutdown dialog.
std::string notePage(const std::string& pageUrl);
std::string shutdownPage(const std::string& pageUrl);

struct PanelIconDeps {
  std::shared_ptr<handler::Recorder> recorder;    // the page's recorder
  std::shared_ptr<handler::Processor> processor;  // may be null
  std::function<bool()> listening;                // may be empty
  std::string pageUrl;                            // "http://127.0.0.1:8788/"
  std::string iconThemePath;                      // may be empty
};

// Shows the icon for the rest of the process's life, kept current by a
// thread of its own, which also carries out the menu's commands.
void startPanelIcon(PanelIconDeps deps);

// Where our theme icons are beside the executable (exeDir/../share/icons),
// or "" when they are not.
std::string panelIconThemePath();

}  // namespace app
