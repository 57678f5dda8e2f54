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
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/test/raw_client.h"
#include "asr/test/test_audio.h"
#include "base/testing/files.h"
#include "platform/dbus/mutter.h"
#include "platform/testing/mutter.h"
#include "platform/testing/session_bus.h"
#include "record/test/pulse_fixture.h"

namespace {

using namespace std::chrono_literals;
using platform::testing::Mutter;
using record::testing::PulseServer;
namespace mutter = platform::mutter;

constexpr const char* kStartCue = "pop-window-high-tone.wav";
constexpr const char* kReadyCue = "soap-bubble-sound.wav";

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

template <typename F>
bool waitUntil(F done, std::chrono::milliseconds within) {
  for (const auto until = std::chrono::steady_clock::now() + within; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string clipboardText() {
  auto s = mutter::Session::Open();
  if (!s) return "<" + s.error().message() + ">";
  if (base::Error err = (*s)->EnableClipboard()) return "<" + err.message() + ">";
  auto text = (*s)->Read("text/plain;charset=utf-8", 5s);
  return text ? *text : "<" + text.error().message() + ">";
}

void copy(const std::string& text) {
  auto s = mutter::Session::Open();
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_FALSE((*s)->EnableClipboard());
  ASSERT_FALSE((*s)->Offer({{"text/plain;charset=utf-8"}, text}));
  ASSERT_TRUE((*s)->WaitServed(0, base::Clock::now() + 5s));
}

// Keys of the user, as a keyboard would press them.
void press(std::initializer_list<uint32_t> keysyms) {
  auto s = mutter::Session::Open();
  ASSERT_TRUE(s.ok()) << s.error().message();
  for (uint32_t k : keysyms) ASSERT_FALSE((*s)->Keysym(k, true));
  for (auto k = std::rbegin(keysyms); k != std::rend(keysyms); ++k) ASSERT_FALSE((*s)->Keysym(*k, false));
}

// The real program in the session, with its own data folder, the test's
// microphone and a cue player that notes each sound.
class Program {
 public:
  Program(Mutter& m, PulseServer& pulse, const std::string& name, const std::string& pasteKeys,
          const platform::testing::Env& env = {})
      : m_(m), dir_(m.home() + "/" + name) {
    std::filesystem::create_directories(dir_ + "/data/records");
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directory_symlink(asr::testing::ModelsDir(), dir_ + "/data/models");
    base::testing::WriteText(dir_ + "/bin/paplay", "#!/bin/sh\necho \"$(basename \"$1\")\" >>" + dir_ + "/cues\n");
    std::filesystem::permissions(dir_ + "/bin/paplay", std::filesystem::perms::owner_all);
    port_ = app::testing::freePort();
    base::testing::WriteText(dir_ + "/.env.rechev", "ports.server = " + std::to_string(port_) +
                                                       "\nrecords.dir = " + dir_ + "/data/records\n" +
                                                       "dictation.paste_keys = " + pasteKeys + "\n");
    platform::testing::Env all = {{"PULSE_SERVER", pulse.Address()},
                                  {"PATH", dir_ + "/bin:" + std::getenv("PATH")},
                                  {"RECH_DATA_DIR", dir_ + "/data"},
                                  {"RECH_NO_BROWSER", "1"}};
    all.insert(all.end(), env.begin(), env.end());
    // Started in its own folder: it reads .env.rechev there.
    proc_ = m.Start({"sh", "-c", "cd " + dir_ + " && exec " + std::string(RECH_BINARY_DIR) + "/bin/rechevik"}, all,
                    name + "/rechevik.log");
    ready_ = waitUntil([&] { return count(Log(), "жест принимается только от rechevik-key") > 0; }, 90s) &&
             waitUntil(
                 [&] {
                   app::testing::Raw r(port_);
                   return r.Send(app::testing::Get("/api/version", port_)) &&
                          r.ReadUntil("\r\n\r\n", 5s).find(" 200 ") != std::string::npos;
                 },
                 60s);
  }
  ~Program() { Stop(); }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string Log() const { return base::testing::ReadText(dir_ + "/rechevik.log"); }
  int Cues(const std::string& sound) const { return count(base::testing::ReadText(dir_ + "/cues"), sound + "\n"); }
  bool WaitCues(const std::string& sound, int n, std::chrono::milliseconds within) const {
    return waitUntil([&] { return Cues(sound) >= n; }, within);
  }
  // rechevik-key as a shortcut runs it; its exit status.
  int Key(const std::string& edge) {
    return m_.Run({std::string(RECH_BINARY_DIR) + "/bin/rechevik-key", "--port", std::to_string(port_), edge});
  }
  int Stop() {
    if (!proc_) return -1;
    ::kill(proc_->pid(), SIGTERM);
    int st = proc_->WaitFor(60s);
    proc_.reset();
    return st;
  }

 private:
  Mutter& m_;
  const std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<platform::testing::SessionProcess> proc_;
};

void say(PulseServer& pulse, const std::string& words) {
  ASSERT_FALSE(pulse.Play(PulseServer::kMicSink,
                          asr::testing::ToS16(asr::testing::Synth(asr::testing::Say(words, 0.3), 1.6)), 16000));
}

std::string waitFile(const std::string& path, const std::string& want, std::chrono::milliseconds within) {
  std::string got;
  waitUntil([&] { return (got = base::testing::ReadText(path)) == want; }, within);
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
  copy("ссылка пользователя");
  auto entry = m.StartEntry("entry");
  ASSERT_TRUE(entry);
  {
    Program p(m, *pulse, "entry-program", "ctrl+v");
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
      press({0xffe1});
      all += n == 1 ? words : " " + words;
      EXPECT_EQ(waitFile(m.home() + "/entry", all, 60s), all) << p.Log();
      EXPECT_TRUE(p.WaitCues(kReadyCue, n, 10s)) << p.Log();
      EXPECT_EQ(clipboardText(), "ссылка пользователя");
      std::this_thread::sleep_for(600ms);  // out of the double-tap window
    }
    const std::string log = p.Log();
    EXPECT_EQ(count(log, "диктовка: текст вставлен (15 симв.)"), 3) << log;
    EXPECT_EQ(count(log, "диктовка: сеанс GNOME — текст вставляется через RemoteDesktop mutter сочетанием Ctrl+V"), 1)
        << log;
    EXPECT_EQ(p.Stop() & 0x7f, 0);
  }

  // A terminal pastes with its own chord; toggled on and off.
  entry.reset();
  auto term = m.StartTerminal("term");
  ASSERT_TRUE(term);
  const std::string before = base::testing::ReadText(m.home() + "/term");
  {
    Program p(m, *pulse, "term-program", "ctrl+shift+v");
    ASSERT_TRUE(p.ready()) << p.Log();
    EXPECT_EQ(p.Key("toggle"), 0);
    ASSERT_TRUE(p.WaitCues(kStartCue, 1, 30s)) << p.Log();
    say(*pulse, "бюджет идея");
    EXPECT_EQ(p.Key("toggle"), 0);
    EXPECT_EQ(waitFile(m.home() + "/term", before + "бюджет идея", 60s), before + "бюджет идея") << p.Log();
  }

  // A Wayland compositor with neither wlroots' protocols nor mutter's
  // session on the bus: the text is kept for the page, and the log says
  // where, claiming no clipboard.
  platform::testing::SessionBus empty;
  ASSERT_EQ(empty.error(), "");
  {
    Program p(m, *pulse, "none-program", "ctrl+v", {{"DBUS_SESSION_BUS_ADDRESS", empty.address()}});
    ASSERT_TRUE(p.ready()) << p.Log();
    EXPECT_EQ(p.Key("toggle"), 0);
    ASSERT_TRUE(p.WaitCues(kStartCue, 1, 30s)) << p.Log();
    say(*pulse, "бюджет идея");
    EXPECT_EQ(p.Key("toggle"), 0);
    const std::string kept = "диктовка: вставка не удалась (текст длиной 11 симв.): в этом сеансе Wayland нет ни "
                             "протоколов wlroots, ни RemoteDesktop GNOME — текст сохранён в журнале диктовок на странице";
    EXPECT_TRUE(waitUntil([&] { return count(p.Log(), kept) == 1; }, 60s)) << p.Log();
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
  Program p(m, *pulse, "program", "ctrl+v");
  ASSERT_TRUE(p.ready()) << p.Log();
  httplib::Client c("127.0.0.1", p.port());
  auto set = c.Post("/api/settings/gnome-key", R"({"binding":"<Control><Alt>F9","mode":"toggle"})", "application/json");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;
  EXPECT_EQ(list(), "['" + mine + "', '/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/rechevik/']\n");
  auto view = c.Get("/api/settings");
  ASSERT_TRUE(view);
  EXPECT_NE(view->body.find(R"("gnome_key":{"binding":"<Control><Alt>F9","mode":"toggle","error":""})"),
            std::string::npos)
      << view->body;

  // The key, as the user presses it: gsd-media-keys runs rechevik-key,
  // which starts dictation; pressed again, it stops it. The daemon picks
  // the new shortcut up a moment after it was written.
  bool started = false;
  for (int i = 0; i < 20 && !started; ++i) {
    press({0xffe3, 0xffe9, 0xffc6});  // Control_L, Alt_L, F9
    started = p.WaitCues(kStartCue, 1, 3s);
  }
  EXPECT_TRUE(started) << p.Log() << base::testing::ReadText(m.home() + "/media-keys.log");
  if (started) {
    say(*pulse, "бюджет идея");
    press({0xffe3, 0xffe9, 0xffc6});
    EXPECT_TRUE(waitUntil([&] { return count(p.Log(), "диктовка: текст ") == 1; }, 60s)) << p.Log();
  }

  auto removed = c.Delete("/api/settings/gnome-key");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(list(), "['" + mine + "']\n");
}

}  // namespace
