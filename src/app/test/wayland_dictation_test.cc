// Dictation in a Wayland session, end to end: the real program under a
// headless sway, as the session's user, takes the key from the
// compositor's bindings (rechevik-key run by sway), records what the
// microphone hears, and pastes the text with Ctrl+Shift+V into foot, whose
// `cat` writes it to a file. The key is pressed through wtype's virtual
// keyboard, as a real keyboard would press it. What a Wayland program
// copies during a recording is kept with the meeting.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "app/test/sway_program.h"
#include "asr/test/test_audio.h"
#include "base/testing/files.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::Sway;
using record::testing::PulseServer;

constexpr const char* kStartCue = "pop-window-high-tone.wav";
constexpr const char* kReadyCue = "soap-bubble-sound.wav";

// As README gives them. Without --no-repeat a held key's repeated downs,
// each its own rechevik-key run, may reach the program after the up.
constexpr const char* kBindings =
    "bindsym --no-repeat Alt_R exec KEY down\n"
    "bindsym --release Alt_R exec KEY up\n"
    "bindsym --no-repeat Pause exec KEY toggle\n";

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
  auto stopped = client.Post("/api/record/stop", "", "application/json");
  ASSERT_TRUE(stopped) << httplib::to_string(stopped.error());
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  EXPECT_EQ(p.Stop(), 0) << p.Log();
}

}  // namespace
