// Dictation in a GNOME Wayland session, end to end: the real program under
// a headless mutter on a private session bus, the key handed in by
// rechevik-key as GNOME's custom shortcut runs it, speech played into a
// private PulseAudio microphone, and the text pasted through mutter's
// RemoteDesktop session into a GTK entry and into a terminal. A compositor
// the program has no way into keeps the text for the page and says so. With
// gnome-shell and its media-keys daemon, the shortcut written from the
// settings route runs rechevik-key on its key.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/test/gnome_program.h"
#include "app/test/waiting.h"
#include "asr/test/test_audio.h"
#include "base/testing/files.h"
#include "platform/testing/mutter.h"
#include "platform/testing/session_bus.h"
#include "record/test/pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
using app::testing::Count;
using app::testing::GnomeProgram;
using app::testing::WaitUntil;
using platform::testing::Mutter;
using record::testing::PulseServer;

constexpr const char* kStartCue = "pop-window-high-tone.wav";
constexpr const char* kReadyCue = "soap-bubble-sound.wav";


void say(PulseServer& pulse, const std::string& words) {
  ASSERT_FALSE(pulse.Play(PulseServer::kMicSink,
                          asr::testing::ToS16(asr::testing::Synth(asr::testing::Say(words, 0.3), 1.6)), 16000));
}

std::string waitFile(const std::string& path, const std::string& want, std::chrono::milliseconds within) {
  std::string got;
  WaitUntil([&] { return (got = base::testing::ReadText(path)) == want; }, within);
  return got;
}

std::unique_ptr<PulseServer> startPulse() {
  PulseServer::Options opts;
  opts.micRate = 16000;
  auto pulse = PulseServer::Start(opts);
  return pulse ? std::move(*pulse) : nullptr;
}

TEST(GnomeDictation, HeldKeyPastesSpeechIntoTheFocusedWindowAndGivesTheClipboardBack) {
  if (!Mutter::Installed()) GTEST_SKIP() << "mutter is not installed (scripts/setup.sh installs it)";
  Mutter m;
  ASSERT_EQ(m.error(), "");
  auto pulse = startPulse();
  ASSERT_TRUE(pulse);
  ASSERT_TRUE(platform::testing::Copy("ссылка пользователя"));
  auto entry = m.StartEntry("entry");
  ASSERT_TRUE(entry);
  {
    GnomeProgram p(m, *pulse, "entry-program", "ctrl+v");
    ASSERT_TRUE(p.ready()) << p.Log();
    // Held three times in a row. The shortcut's command runs again and
    // again while the key is held (auto-repeat); the hold ends with the
    // key's release, the user's next input.
    const std::string words = "привет это тест";
    std::string all;
    for (int n = 1; n <= 3; ++n) {
      SCOPED_TRACE("hold " + std::to_string(n));
      EXPECT_EQ(p.Key("hold"), 0);
      ASSERT_TRUE(p.WaitCues(kStartCue, n, 30s)) << p.Log();
      EXPECT_EQ(p.Key("hold"), 0);
      say(*pulse, words);
      EXPECT_EQ(p.Key("hold"), 0);
      ASSERT_TRUE(platform::testing::Press({0xffe1}));
      all += words;  // a held key's text comes as it is, with no space before it
      EXPECT_EQ(waitFile(m.home() + "/entry", all, 60s), all) << p.Log();
      EXPECT_TRUE(p.WaitCues(kReadyCue, n, 10s)) << p.Log();
      EXPECT_EQ(platform::testing::ClipboardText(), "ссылка пользователя");
      std::this_thread::sleep_for(600ms);  // out of the double-tap window
    }
    const std::string log = p.Log();
    EXPECT_EQ(Count(log, "диктовка: текст вставлен (15 симв.)"), 3) << log;
    EXPECT_EQ(Count(log, "диктовка: сеанс GNOME — текст вставляется через RemoteDesktop mutter сочетанием Ctrl+V"), 1)
        << log;
    EXPECT_EQ(p.Stop() & 0x7f, 0);
  }

  // A terminal pastes with its own chord; toggled on and off.
  entry.reset();
  auto term = m.StartTerminal("term");
  ASSERT_TRUE(term);
  const std::string before = base::testing::ReadText(m.home() + "/term");
  {
    GnomeProgram p(m, *pulse, "term-program", "ctrl+shift+v");
    ASSERT_TRUE(p.ready()) << p.Log();
    EXPECT_EQ(p.Key("toggle"), 0);
    ASSERT_TRUE(p.WaitCues(kStartCue, 1, 30s)) << p.Log();
    say(*pulse, "бюджет идея");
    EXPECT_EQ(p.Key("toggle"), 0);
    // The hand leaves the shortcut's keys: no paste before that.
    ASSERT_TRUE(platform::testing::Press({0xffe1}));
    EXPECT_EQ(waitFile(m.home() + "/term", before + "бюджет идея", 60s), before + "бюджет идея") << p.Log();
  }

  // A Wayland compositor with neither wlroots' protocols nor mutter's
  // session on the bus: the text is kept for the page, and the log says
  // where, claiming no clipboard.
  platform::testing::SessionBus empty;
  ASSERT_EQ(empty.error(), "");
  {
    GnomeProgram p(m, *pulse, "none-program", "ctrl+v", {{"DBUS_SESSION_BUS_ADDRESS", empty.address()}});
    ASSERT_TRUE(p.ready()) << p.Log();
    EXPECT_EQ(p.Key("toggle"), 0);
    ASSERT_TRUE(p.WaitCues(kStartCue, 1, 30s)) << p.Log();
    say(*pulse, "бюджет идея");
    EXPECT_EQ(p.Key("toggle"), 0);
    const std::string kept = "диктовка: вставка не удалась (текст длиной 11 симв.): в этом сеансе Wayland нет ни "
                             "протоколов wlroots, ни RemoteDesktop GNOME — текст сохранён в журнале диктовок на странице";
    EXPECT_TRUE(WaitUntil([&] { return Count(p.Log(), kept) == 1; }, 60s)) << p.Log();
    const std::string log = p.Log();
    EXPECT_NE(log.find("вставлять текст некуда, распознанный текст сохраняется в журнале диктовок на странице"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("буфер"), std::string::npos) << log;
    httplib::Client c("127.0.0.1", p.port());
    auto res = c.Get("/api/settings");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find(R"("insert_path":"none","dictated":[{"text":"бюджет идея","outcome":"kept",)"),
              std::string::npos)
        << res->body;
  }
}

TEST(GnomeDictation, TheShortcutWrittenFromTheSettingsRunsTheKey) {
  if (!Mutter::Installed(true)) GTEST_SKIP() << "gnome-shell is not installed (scripts/setup.sh installs it)";
  Mutter m(Mutter::Options{.shell = true});
  ASSERT_EQ(m.error(), "");
  auto pulse = startPulse();
  ASSERT_TRUE(pulse);
  // A shortcut of the user's own, which must stay as it is.
  const std::string mine = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";
  ASSERT_EQ(m.Run({"gsettings", "set", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings",
                   "['" + mine + "']"}),
            0);
  auto list = [&] {
    std::string out;
    m.Run({"gsettings", "get", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings"}, &out);
    return out;
  };
  GnomeProgram p(m, *pulse, "program", "ctrl+v");
  ASSERT_TRUE(p.ready()) << p.Log();
  httplib::Client c("127.0.0.1", p.port());
  auto set = c.Post("/api/settings/gnome-key", R"({"binding":"<Control><Alt>space","mode":"toggle"})", "application/json");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;
  EXPECT_EQ(list(), "['" + mine + "', '/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/rechevik/']\n");
  auto view = c.Get("/api/settings");
  ASSERT_TRUE(view);
  EXPECT_NE(view->body.find(R"("gnome_key":{"binding":"\u003cControl\u003e\u003cAlt\u003espace","mode":"toggle","error":""})"),
            std::string::npos)
      << view->body;

  // The key, as the user presses it: gsd-media-keys runs rechevik-key,
  // which starts dictation; pressed again, it stops it. The daemon picks
  // the new shortcut up a moment after it was written.
  bool started = false;
  for (int i = 0; i < 20 && !started; ++i) {
    ASSERT_TRUE(platform::testing::Press({0xffe3, 0xffe9, 0x20}, 200ms));  // Control_L, Alt_L, space
    started = p.WaitCues(kStartCue, 1, 3s);
  }
  EXPECT_TRUE(started) << p.Log() << base::testing::ReadText(m.home() + "/media-keys.log");
  if (started) {
    say(*pulse, "бюджет идея");
    ASSERT_TRUE(platform::testing::Press({0xffe3, 0xffe9, 0x20}, 200ms));
    EXPECT_TRUE(WaitUntil([&] { return Count(p.Log(), "диктовка: текст ") == 1; }, 60s)) << p.Log();
  }

  auto removed = c.Delete("/api/settings/gnome-key");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(list(), "['" + mine + "']\n");
}

}  // namespace
