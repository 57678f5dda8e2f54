// Dictation in a Wayland session, end to end: the real program under a
// headless sway, as the session's user, takes the key from the
// compositor's bindings (rechevik-key run by sway), records what the
// microphone hears, and pastes the text with Ctrl+Shift+V into foot, whose
// `cat` writes it to a file. The key is pressed through wtype's virtual
// keyboard, as a real keyboard would press it. What a Wayland program
// copies during a recording is kept with the meeting.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "app/test/sway_program.h"
#include "asr/test/test_audio.h"
#include "base/testing/files.h"
#include "dictation/test/outcomes.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::Sway;
using record::testing::PulseServer;

constexpr const char* kStartCue = "pop-window-high-tone.wav";
constexpr const char* kReadyCue = "soap-bubble-sound.wav";

// As the user guide gives them. Without --no-repeat a held key's repeated downs,
// each its own rechevik-key run, may reach the program after the up.
constexpr const char* kBindings =
    "bindsym --no-repeat Alt_R exec KEY down\n"
    "bindsym --release Alt_R exec KEY up\n"
    "bindsym --no-repeat Pause exec KEY toggle\n";
// The same, each run noted in keys.log of the session's working folder
// with what became of it, so that a press that leaves no line in the
// program's log shows whether sway ran it and what rechevik-key said.
// (sway splits its commands at ';' and ',': none in the shell's line.)
constexpr const char* kTracedBindings =
    "bindsym --no-repeat Alt_R exec echo start down >>keys.log && "
    "(KEY down 2>>keys.log && echo sent down >>keys.log || echo failed down >>keys.log)\n"
    "bindsym --release Alt_R exec echo start up >>keys.log && "
    "(KEY up 2>>keys.log && echo sent up >>keys.log || echo failed up >>keys.log)\n";

TEST(WaylandDictation, TheCompositorsBindingsCarrySpeechIntoTheFocusedTerminal) {
  if (!Sway::Installed()) GTEST_SKIP() << "sway is not installed (scripts/setup.sh installs it)";
  app::testing::SwayProgram p(asr::testing::ModelsDir(), kBindings);
  ASSERT_EQ(p.error(), "");

  struct Case {
    const char* name;
    // Started as the gesture begins; `end`, when given, ends it after the
    // speech, else the first ends it by itself.
    std::vector<std::string> begin, end;
    const char* words;
  } cases[] = {
      // wtype holds the key for as long as it runs: ending it earlier would
      // release the key.
      {"held", {"wtype", "-P", "Alt_R", "-s", "6000", "-p", "Alt_R"}, {}, "привет это тест"},
      {"toggled twice", {"wtype", "-k", "Pause"}, {"wtype", "-k", "Pause"}, "бюджет идея"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const size_t from = p.Typed().size();
    auto begin = p.sway().Start(c.begin);
    ASSERT_TRUE(p.WaitForCues(kStartCue, n, 30s)) << p.Log();
    ASSERT_FALSE(p.pulse().Play(PulseServer::kMicSink,
                                asr::testing::ToS16(asr::testing::Synth(asr::testing::Say(c.words, 0.3), 1.6)),
                                16000));
    if (!c.end.empty()) {
      EXPECT_EQ(p.sway().Run(c.end), 0);
    }
    EXPECT_EQ(begin->WaitFor(30s), 0);
    EXPECT_EQ(p.TypedAfter(from, std::string(c.words).size(), 60s), c.words) << p.Log();
    EXPECT_TRUE(p.WaitForCues(kReadyCue, n, 10s)) << p.Log();
    // Out of the double-tap window before the next gesture.
    std::this_thread::sleep_for(600ms);
  }

  const std::string log = p.Log();
  EXPECT_EQ(p.Stop(), 0) << log;
  // Said once, at the start: there is no window check on Wayland.
  size_t said = log.find("диктовка: сеанс Wayland — окно в фокусе не проверить: текст вставляется сочетанием "
                         "Ctrl+Shift+V в то окно, что в фокусе\n");
  EXPECT_NE(said, std::string::npos) << log;
  EXPECT_EQ(log.find("диктовка: сеанс Wayland", said + 1), std::string::npos) << log;
}

// The press and the release of a hold reach the program as two runs of
// rechevik-key, each a process and a request of its own, which a busy
// machine may delay or let overtake each other (a quick tap's two runs
// often do). Every press that reaches the program ends in exactly one line
// of its log that says what became of it, a hold stays a hold however late
// its press arrived, and nothing is left recording.
TEST(WaylandDictation, EveryPressEndsInOneLoggedOutcome) {
  if (!Sway::Installed()) GTEST_SKIP() << "sway is not installed (scripts/setup.sh installs it)";
  app::testing::SwayProgram p(asr::testing::ModelsDir(), kTracedBindings);
  ASSERT_EQ(p.error(), "");
  httplib::Client client("127.0.0.1", p.port());

  auto outcomes = [&] {
    std::vector<std::string> found;
    std::istringstream lines(p.Log());
    for (std::string line; std::getline(lines, line);) {
      // After the "YYYY/MM/DD HH:MM:SS " of each line.
      if (line.size() > 20 && dictation::testing::IsOutcome(line.substr(20))) found.push_back(line.substr(20));
    }
    return found;
  };
  // One edge as rechevik-key posts it, with the time it saw the key.
  auto post = [&](const char* edge, std::chrono::steady_clock::time_point sent) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sent.time_since_epoch()).count();
    auto res = client.Post("/api/dictation/key",
                           "{\"edge\":\"" + std::string(edge) + "\",\"at_ns\":" + std::to_string(ns) + "}",
                           "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << res->body;
  };
  const std::string words = "привет это тест";
  auto holdAndSpeak = [&] {
    const int cues = p.Cues(kStartCue);
    auto wtype = p.sway().Start({"wtype", "-P", "Alt_R", "-s", "5000", "-p", "Alt_R"});
    ASSERT_TRUE(p.WaitForCues(kStartCue, cues + 1, 30s)) << p.Log();
    ASSERT_FALSE(p.pulse().Play(PulseServer::kMicSink,
                                asr::testing::ToS16(asr::testing::Synth(asr::testing::Say(words, 0.3), 1.6)),
                                16000));
    EXPECT_EQ(wtype->WaitFor(30s), 0);
  };

  struct Case {
    const char* name;
    std::function<void()> gesture;
    // What its one line may say (the start of it).
    std::vector<std::string> outcome;
    std::string typed;
  };
  const std::vector<std::string> nothingHeard = {"диктовка: запись пустая (0 сэмплов)",
                                                 "диктовка: распознавание вернуло пустой текст"};
  const std::vector<std::string> tap = {"диктовка: короткое нажатие — запись отброшена"};
  const Case cases[] = {
      {"held while speaking", [&] { holdAndSpeak(); }, {"диктовка: текст вставлен (15 симв.)"}, words},
      {"tapped", [&] { EXPECT_EQ(p.sway().Run({"wtype", "-P", "Alt_R", "-p", "Alt_R"}), 0); }, tap, ""},
      {"tapped, the release overtaking the press",
       [&] {
         const auto up = std::chrono::steady_clock::now();
         post("up", up);
         post("down", up - 1ms);
       },
       tap, ""},
      // Its press arrived 0.2 s before its release: the capture is short,
      // but it is a hold, said so, not taken for a tap.
      {"held, the press 3 s late",
       [&] {
         const auto down = std::chrono::steady_clock::now();
         std::this_thread::sleep_for(3s);  // the key is held; its press is on its way
         post("down", down);
         std::this_thread::sleep_for(200ms);
         post("up", std::chrono::steady_clock::now());
       },
       nothingHeard, ""},
      {"held, the release overtaking the press",
       [&] {
         const auto down = std::chrono::steady_clock::now();
         std::this_thread::sleep_for(3200ms);  // held, and the press still on its way
         post("up", std::chrono::steady_clock::now());
         post("down", down);
       },
       nothingHeard, ""},
      // Nothing was left recording by the ones before.
      {"held while speaking again", [&] { holdAndSpeak(); }, {"диктовка: текст вставлен (15 симв.)"}, words},
  };
  // A loaded machine may start the binding's `rechevik-key down` so late
  // that it begins after the release's run, or so late that the recording
  // starts long into the hold and is over before the speech is: the program
  // can only call the first a tap and cut the second short, and it logs
  // the late press either way. A sound server starved for seconds ends the
  // recording early, said so too. Such a hold (and a tap the machine's delays
  // stretched into a hold) is tried again, once or twice, and only then
  // counts against the program.
  auto lateLines = [&] {
    const std::string log = p.Log();
    size_t n = 0;
    for (const std::string late : {"диктовка: нажатие клавиши дошло позже её отпускания",
                                   "диктовка: нажатие клавиши дошло до программы через",
                                   "диктовка: микрофон отказал по ходу записи"}) {
      for (size_t at = log.find(late); at != std::string::npos; at = log.find(late, at + 1)) ++n;
    }
    return n;
  };
  auto wanted = [](const Case& c, const std::string& line) {
    return std::any_of(c.outcome.begin(), c.outcome.end(),
                       [&](const std::string& want) { return line.rfind(want, 0) == 0; });
  };
  size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t from = 0;
    std::string line;
    for (int attempt = 0; attempt < 3; ++attempt) {
      from = p.Typed().size();
      const size_t late = lateLines();
      c.gesture();
      std::vector<std::string> lines;
      for (auto until = std::chrono::steady_clock::now() + 60s;
           (lines = outcomes()).size() <= ended && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_EQ(lines.size(), ended + 1) << p.Log() << "sway:\n"
                                         << p.SessionLog() << "its bindings' runs:\n"
                                         << base::testing::ReadText(p.sway().home() + "/keys.log");
      line = lines[ended++];
      // wtype's tap lasts no time at all; a hold seen in it is the time
      // the machine took to start the two runs, before they could look at
      // the clock.
      const bool tapTakenForHold = &c == &cases[1] && std::any_of(nothingHeard.begin(), nothingHeard.end(),
                                                                   [&](const std::string& o) { return line.rfind(o, 0) == 0; });
      const bool environmentsFault =
          tapTakenForHold || (!c.typed.empty() && lateLines() > late &&
                              (!wanted(c, line) || p.TypedAfter(from, c.typed.size(), 30s) != c.typed));
      if (!environmentsFault) break;
      std::this_thread::sleep_for(600ms);
    }
    EXPECT_TRUE(wanted(c, line)) << line;
    if (!c.typed.empty()) {
      EXPECT_EQ(p.TypedAfter(from, c.typed.size(), 30s), c.typed) << p.Log();
    }
    // Out of the double-tap window before the next gesture.
    std::this_thread::sleep_for(600ms);
  }
  // No second line for any of them came later.
  EXPECT_EQ(outcomes().size(), ended) << p.Log();
  EXPECT_EQ(p.Stop(), 0) << p.Log();
}

TEST(WaylandDictation, ACopyMadeInTheSessionDuringARecordingIsKeptWithTheMeeting) {
  if (!Sway::Installed()) GTEST_SKIP() << "sway is not installed (scripts/setup.sh installs it)";
  app::testing::SwayProgram p(asr::testing::ModelsDir(), "");
  ASSERT_EQ(p.error(), "");
  httplib::Client client("127.0.0.1", p.port());
  // Dictation is up before the server listens.
  for (int i = 0; i < 500 && !client.Get("/api/version"); ++i) std::this_thread::sleep_for(20ms);
  auto started = client.Post("/api/record/start", R"({"name":"созвон"})", "application/json");
  ASSERT_TRUE(started) << httplib::to_string(started.error()) << p.Log();
  ASSERT_EQ(started->status, 200) << started->body;

  // The attachments of the one meeting folder, by content.
  auto kept = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& meeting : std::filesystem::directory_iterator(p.recordsDir(), ec)) {
      for (const auto& f : std::filesystem::directory_iterator(meeting.path() / "attachments", ec)) {
        all += base::testing::ReadText(f.path()) + "\n";
      }
    }
    return all;
  };
  // A copy goes through the compositor to the program's watch; the watch
  // may start a moment after the recording did, so copy until one is kept.
  bool saved = false;
  for (int i = 0; i < 20 && !saved; ++i) {
    ASSERT_EQ(p.sway().Run({"wl-copy", "ссылка на документ"}), 0);
    for (int j = 0; j < 50 && !saved; ++j) {
      saved = kept().find("ссылка на документ") != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(saved) << p.Log();
  // The copy may be kept before a loaded machine has the sound streams
  // open; a stop before then would end a recording that never began.
  auto recording = [&] {
    std::error_code ec;
    for (const auto& meeting : std::filesystem::directory_iterator(p.recordsDir(), ec)) {
      if (std::filesystem::file_size(meeting.path() / "me.wav", ec) > 44 && !ec) return true;
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !recording() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(recording()) << p.Log();
  auto stopped = client.Post("/api/record/stop", "", "application/json");
  ASSERT_TRUE(stopped) << httplib::to_string(stopped.error());
  EXPECT_EQ(stopped->status, 200) << stopped->body << p.Log();
  EXPECT_EQ(p.Stop(), 0) << p.Log();
}

}  // namespace
