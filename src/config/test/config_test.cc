/*
 * Tests the configuration loader and the stored page settings, each in a fresh temporary home and
 * working folder. The fixture clears every variable the loader reads and points HOME at the
 * temporary home. It restores the process's values afterwards, so results depend only on what each
 * test writes. Most tests write .env.rechev in the working or data directory, call Load(cwd_) and
 * compare fields or exact error messages. Others call dataDirFor, expandTilde, resolveSoundDefault
 * and Stored directly. Table-driven tests rewrite the same file for every case, so no case carries
 * over into the next.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/testing/files.h"
#include "config/stored.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Every variable the configuration reads; each test starts with none of
// them set except HOME, and the process's own values come back afterwards.
const char* const kVars[] = {
    "HOME", "RECH_ORT_LIB", "RECH_DIARIZE_LIB", "RECH_ASR_IDLE_MINUTES", "RECH_DATA_DIR",
    "RECH_MODELS_MIRROR", "RECH_MODELS_CATALOG", "LOCALAPPDATA", "RECH_SOUND_DICTATION_START_HOLD",
    "RECH_SOUND_DICTATION_START_CONTINUOUS", "RECH_SOUND_DICTATION_READY",
    "RECH_SOUND_DICTATION_BUFFER_ONLY", "RECH_SOUND_DICTATION_CONTINUOUS_END",
    "RECH_SOUND_DICTATION_EMPTY", "RECH_SOUND_PROGRAM_START", "RECH_SOUND_DICTATION_METRONOME",
};

// Each test gets its own temporary root with a home folder and a working folder under it; HOME
// points at the first, and cwd_ is what Load is given as the working directory.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files written here are the user's own and not writable by others,
    // whatever umask the tests were started with.
    ::umask(022);
    // Saved before unsetting so TearDown can put back what the process started with, HOME
    // included, which SetUp then replaces.
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_[v] = old;
      ::unsetenv(v);
    }
    root_ = tmp_.path();
    home_ = (root_ / "home").string();
    cwd_ = (root_ / "work").string();
    fs::create_directories(home_);
    fs::create_directories(cwd_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  // Unsets everything first, so variables a test set that were not set at the start go away, then
  // restores the saved ones.
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // Creates missing parent folders and truncates any existing file, so each written text fully
  // replaces the last; the umask set in SetUp decides the new file's mode.
  static void write(const fs::path& p, std::string_view body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }
  void writeCwdFile(std::string_view body) { write(fs::path(cwd_) / ".env.rechev", body); }
  // The Linux default when neither RECH_DATA_DIR nor data.dir.linux is set, as DataDirFor checks.
  std::string dataDir() const { return home_ + "/.local/share/rechevik"; }

  base::testing::TempDir tmp_{"config"};
  fs::path root_;
  std::string home_, cwd_;
  std::map<std::string, std::string> saved_;
};

// No file in either place and no variable but HOME: each field checked must hold its built-in
// default.
TEST_F(ConfigTest, DefaultsWithoutAnyFile) {
  auto cfg = Load(cwd_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->RecordsDir, home_ + "/Записи звонков");
  EXPECT_EQ(cfg->PostCommand, "");
  EXPECT_EQ(cfg->ListenAddr(), "127.0.0.1:8788");
  EXPECT_EQ(cfg->DictationKeycode, 108);
  EXPECT_EQ(cfg->DictationHoldThreshold, milliseconds(300));
  EXPECT_EQ(cfg->DictationClickWindow, milliseconds(400));
  EXPECT_EQ(cfg->DictationMaxDuration, minutes(30));
  EXPECT_EQ(cfg->DictationChunkSilence, milliseconds(800));
  EXPECT_EQ(cfg->DictationMetronomeInterval, Duration::zero());
  EXPECT_EQ(cfg->AsrIdleTimeout, minutes(15));
  EXPECT_EQ(cfg->AsrOrtLib, "");
  EXPECT_EQ(cfg->ModelsMirror, "");
  // The build places the shipped sounds beside bin/, where they win over
  // the working folder's (the lookup order has a test of its own below).
  auto shipped = [&](const std::string& name) {
    // The expected path is chosen by the same existence check, so the test holds whether or not
    // the build has placed the sounds.
    fs::path beside = fs::path(RECH_BINARY_DIR) / "share/rechevik/sounds" / name;
    return fs::exists(beside) ? beside.string() : cwd_ + "/assets/sounds/" + name;
  };
  EXPECT_EQ(cfg->SoundProgramStart, shipped("notification-welcome.wav"));
  EXPECT_EQ(cfg->SoundDictationMetronome, shipped("metronome-tick.wav"));
  // ModelsDir follows the Linux data directory under the temporary HOME.
  EXPECT_EQ(*cfg->ModelsDir(), dataDir() + "/models");
}

// One file line (or a few) and what it makes of the configuration, or the
// exact error it ends loading with.
TEST_F(ConfigTest, FileKeys) {
  // A case with a non-empty error never reaches check, so those cases leave it null.
  struct Case {
    std::string file;
    std::string error;  // empty: must load
    std::function<void(const Config&)> check;
  };
  const std::string home = home_;
  // The expectations show the loader's rules: an empty value keeps the default, a repeated key's
  // last value wins, and post.command keeps quotes, "#" and "=" as written. Out-of-range numbers
  // are either errors or clamped: dictation.max_minutes 0 gives the 30-minute default and 500
  // gives 180; dictation.chunk_silence_ms 100 gives 400, 9999 gives 3000 and a non-number gives
  // 800; dictation.metronome_seconds 5000 gives 3600. import.max_mb is in MiB, so 10 gives 10 <<
  // 20 = 10485760 bytes.
  std::vector<Case> cases = {
      {"records.dir = \"~/Звонки/../Calls\"\n", "",
       [&](const Config& c) { EXPECT_EQ(c.RecordsDir, home + "/Calls"); }},
      {"records.dir=~\n", "", [&](const Config& c) { EXPECT_EQ(c.RecordsDir, home); }},
      {"records.dir = ~bob/x\n", "", [](const Config& c) { EXPECT_EQ(c.RecordsDir, "~bob/x"); }},
      {"records.dir =\n", "", [&](const Config& c) { EXPECT_EQ(c.RecordsDir, home + "/Записи звонков"); }},
      {"post.command = \"notify\" # after the quote\n", "",
       [](const Config& c) { EXPECT_EQ(c.PostCommand, "\"notify\" # after the quote"); }},
      {"post.command = 'a' \"b\"\n", "", [](const Config& c) { EXPECT_EQ(c.PostCommand, "'a' \"b\""); }},
      {"post.command = \"\"\n", "", [](const Config& c) { EXPECT_EQ(c.PostCommand, ""); }},
      {"post.command = x\npost.command =\n", "", [](const Config& c) { EXPECT_EQ(c.PostCommand, ""); }},
      {"post.command = a=b # c\n", "", [](const Config& c) { EXPECT_EQ(c.PostCommand, "a=b # c"); }},
      {"ports.server = 9123\n", "", [](const Config& c) { EXPECT_EQ(c.ListenAddr(), "127.0.0.1:9123"); }},
      {"ports.server = +80\n", "", [](const Config& c) { EXPECT_EQ(c.ListenAddr(), "127.0.0.1:80"); }},
      {"ports.server = 127.0.0.1:9000\n",
       "ports.server: нужно число 1–65535, не адрес, получили \"127.0.0.1:9000\"", nullptr},
      {"ports.server = 0\n", "ports.server: нужно число 1–65535, не адрес, получили \"0\"", nullptr},
      {"ports.server = 65536\n", "ports.server: нужно число 1–65535, не адрес, получили \"65536\"", nullptr},
      {"ports.server=\n", "", [](const Config& c) { EXPECT_EQ(c.ListenAddr(), "127.0.0.1:8788"); }},
      {"RECH_MIC = alsa_input.usb\nRECH_MONITOR = sink.monitor\n", "",
       [](const Config& c) {
         EXPECT_EQ(c.MicOverride, "alsa_input.usb");
         EXPECT_EQ(c.MonitorOverride, "sink.monitor");
       }},
      {"dictation.keycode = 255\n", "", [](const Config& c) { EXPECT_EQ(c.DictationKeycode, 255); }},
      {"dictation.keycode = 7\n", "dictation.keycode: нужно целое 8..255, получили \"7\"", nullptr},
      {"dictation.keycode = 0x3d\n", "dictation.keycode: нужно целое 8..255, получили \"0x3d\"", nullptr},
      {"dictation.hold_ms =\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationHoldThreshold, milliseconds(300)); }},
      {"dictation.hold_ms = 0\n",
       "dictation.hold_ms: нужно целое число миллисекунд > 0, получили \"0\"", nullptr},
      {"dictation.click_window_ms = 250ms\n",
       "dictation.click_window_ms: нужно целое число миллисекунд > 0, получили \"250ms\"", nullptr},
      {"dictation.click_window_ms = 250\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationClickWindow, milliseconds(250)); }},
      // Would wrap round to a negative time span if multiplied blindly.
      {"dictation.hold_ms = 9223372036854775\n",
       "dictation.hold_ms: нужно целое число миллисекунд > 0, получили \"9223372036854775\"", nullptr},
      {"dictation.max_minutes = 0\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationMaxDuration, minutes(30)); }},
      {"dictation.max_minutes = 500\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationMaxDuration, minutes(180)); }},
      {"dictation.max_minutes = 45\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationMaxDuration, minutes(45)); }},
      {"dictation.max_minutes = час\n",
       "dictation.max_minutes: нужно целое число минут, получили \"час\"", nullptr},
      {"dictation.chunk_silence_ms = 100\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationChunkSilence, milliseconds(400)); }},
      {"dictation.chunk_silence_ms = abc\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationChunkSilence, milliseconds(800)); }},
      {"dictation.chunk_silence_ms = 9999\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationChunkSilence, milliseconds(3000)); }},
      {"dictation.metronome_seconds = 0\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationMetronomeInterval, Duration::zero()); }},
      {"dictation.metronome_seconds = 5000\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationMetronomeInterval, seconds(3600)); }},
      {"dictation.metronome_seconds = 2\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationMetronomeInterval, seconds(2)); }},
      {"dictation.paste_keys =\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationPasteChord, PasteChord::kCtrlV); }},
      {"dictation.paste_keys = Ctrl + Shift + V\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationPasteChord, PasteChord::kCtrlShiftV); }},
      {"dictation.paste_keys = ctrl+shift+v\ndictation.paste_keys = ctrl+v\n", "",
       [](const Config& c) { EXPECT_EQ(c.DictationPasteChord, PasteChord::kCtrlV); }},
      {"dictation.paste_keys = ctrl+insert\n",
       "dictation.paste_keys: нужно ctrl+v или ctrl+shift+v, получили \"ctrl+insert\"", nullptr},
      {"dictation.keycode = 108\n", "", [](const Config& c) {
         // The file sets neither key, so both switches keep their "on" defaults.
         EXPECT_TRUE(c.ProcessingAuto);
         EXPECT_TRUE(c.LiveLowestPriority);
       }},
      {"processing.auto = Off\n", "", [](const Config& c) { EXPECT_FALSE(c.ProcessingAuto); }},
      {"processing.auto = off\nprocessing.auto = on\n", "", [](const Config& c) { EXPECT_TRUE(c.ProcessingAuto); }},
      {"processing.auto = sometimes\n", "processing.auto: нужно on или off, получили \"sometimes\"", nullptr},
      {"processing.live_lowest = no\n", "", [](const Config& c) { EXPECT_FALSE(c.LiveLowestPriority); }},
      {"processing.auto = on\n", "", [](const Config& c) { EXPECT_EQ(c.ImportMaxBytes, uint64_t(4) << 30); }},
      {"import.max_mb = 10\n", "", [](const Config& c) { EXPECT_EQ(c.ImportMaxBytes, uint64_t(10) << 20); }},
      {"import.max_mb = 0\n", "import.max_mb: нужно целое число МиБ от 1 до 1048576, получили \"0\"", nullptr},
      {"import.max_mb = 4GB\n", "import.max_mb: нужно целое число МиБ от 1 до 1048576, получили \"4GB\"", nullptr},
      {"asr.idle_minutes = 5\n", "", [](const Config& c) { EXPECT_EQ(c.AsrIdleTimeout, minutes(5)); }},
      {"asr.idle_minutes = 0\n", "asr.idle_minutes: нужно целое число минут > 0, получили \"0\"", nullptr},
      {"asr.idle_minutes = 99999999999\n",
       "asr.idle_minutes: нужно целое число минут > 0, получили \"99999999999\"", nullptr},
      {"asr.idle_minutes\n", "", [](const Config& c) { EXPECT_EQ(c.AsrIdleTimeout, minutes(15)); }},
      {"asr.ort_lib = ~/lib/libonnxruntime.so\ndiarize.lib = /opt/d.so\n", "",
       [&](const Config& c) {
         // Paths from the file go through tilde expansion, unlike the same settings given in the
         // environment (see the next test).
         EXPECT_EQ(c.AsrOrtLib, home + "/lib/libonnxruntime.so");
         EXPECT_EQ(c.DiarizeLib, "/opt/d.so");
       }},
      {"sound.program_start = ~/s.wav\nsound.dictation_metronome = /t.wav\n", "",
       [&](const Config& c) {
         EXPECT_EQ(c.SoundProgramStart, home + "/s.wav");
         EXPECT_EQ(c.SoundDictationMetronome, "/t.wav");
       }},
      {"models.mirror = http://127.0.0.1:9/m/\n", "",
       [](const Config& c) { EXPECT_EQ(c.ModelsMirror, "http://127.0.0.1:9/m/"); }},
      {"models.catalog = ~/catalog.json\n", "",
       [&](const Config& c) { EXPECT_EQ(c.ModelsCatalog, home + "/catalog.json"); }},
      {"panel.icon = OFF\n", "", [](const Config& c) { EXPECT_FALSE(c.PanelIcon); }},
      {"panel.icon = off\npanel.icon = on\n", "", [](const Config& c) { EXPECT_TRUE(c.PanelIcon); }},
      {"panel.icon =\n", "", [](const Config& c) { EXPECT_TRUE(c.PanelIcon); }},
      {"panel.icon = hidden\n", "panel.icon: нужно on или off, получили \"hidden\"", nullptr},
      // Comments, blank lines, CRLF, unknown and differently cased keys,
      // white space around key and value, and the last line without LF.
      {"# records.dir = /x\r\n\r\n  \t\r\nRecords.Dir = /y\r\nfoo = bar\r\n  records.dir\t=  /z  \r\n"
       "ports.server=1234",
       "", [](const Config& c) {
         // Only the last, exactly cased records.dir counts: the commented line and "Records.Dir"
         // are ignored, and the final line without LF is still read.
         EXPECT_EQ(c.RecordsDir, "/z");
         EXPECT_EQ(c.ListenAddr(), "127.0.0.1:1234");
       }},
      {"ports.server = 1\nports.server = 2\n", "",
       [](const Config& c) { EXPECT_EQ(c.ListenAddr(), "127.0.0.1:2"); }},
      // The first error ends reading.
      {"ports.server = x\ndictation.keycode = 1\n",
       "ports.server: нужно число 1–65535, не адрес, получили \"x\"", nullptr},
  };
  // Every case rewrites the same working-directory file; SCOPED_TRACE puts that file's text into
  // any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeCwdFile(c.file);
    auto cfg = Load(cwd_);
    // An error case must fail with exactly this message; continue skips check, which is null
    // there.
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    c.check(*cfg);
  }
}

// Environment variables form one layer; the file overrides only the setting it names (asr.ort_lib)
// and leaves the others as the environment set them.
TEST_F(ConfigTest, EnvironmentAndFileLayers) {
  ::setenv("RECH_ORT_LIB", "/env/ort.so", 1);
  ::setenv("RECH_DIARIZE_LIB", "~/env/sherpa.so", 1);  // used as written
  ::setenv("RECH_ASR_IDLE_MINUTES", "7", 1);
  ::setenv("RECH_SOUND_DICTATION_READY", "/env/ready.wav", 1);
  ::setenv("RECH_MODELS_MIRROR", "http://mirror.local/", 1);
  ::setenv("RECH_MODELS_CATALOG", "/env/catalog.json", 1);
  writeCwdFile("asr.ort_lib = /file/ort.so\n");
  auto cfg = Load(cwd_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->AsrOrtLib, "/file/ort.so");
  // Environment values are taken literally, so the tilde stays.
  EXPECT_EQ(cfg->DiarizeLib, "~/env/sherpa.so");
  EXPECT_EQ(cfg->AsrIdleTimeout, minutes(7));
  EXPECT_EQ(cfg->SoundDictationReady, "/env/ready.wav");
  EXPECT_EQ(cfg->ModelsMirror, "http://mirror.local/");
  EXPECT_EQ(cfg->ModelsCatalog, "/env/catalog.json");

  // A bad idle time in the environment is ignored without a word.
  for (const char* bad : {"0", "-3", "abc", "", "99999999999"}) {
    ::setenv("RECH_ASR_IDLE_MINUTES", bad, 1);
    // Each of these values would end loading if it came from the file; from the environment it
    // only falls back to the 15-minute default.
    auto c = Load(cwd_);
    ASSERT_TRUE(c.ok()) << bad;
    EXPECT_EQ(c->AsrIdleTimeout, minutes(15)) << bad;
  }
}

// The file is looked for first in the working directory, then in the data directory, which comes
// from RECH_DATA_DIR or else the system default.
TEST_F(ConfigTest, FileDiscovery) {
  // Only the data directory has a file: it is read.
  write(fs::path(dataDir()) / ".env.rechev", "ports.server = 9001\n");
  // dataDir() is $HOME/.local/share/rechevik here because RECH_DATA_DIR is still unset.
  auto fromData = Load(cwd_);
  ASSERT_TRUE(fromData.ok()) << fromData.error().message();
  EXPECT_EQ(fromData->ListenAddr(), "127.0.0.1:9001");

  // RECH_DATA_DIR moves the data directory.
  std::string other = (root_ / "data").string();
  write(fs::path(other) / ".env.rechev", "ports.server = 9002\n");
  ::setenv("RECH_DATA_DIR", other.c_str(), 1);
  auto fromEnvDir = Load(cwd_);
  ASSERT_TRUE(fromEnvDir.ok());
  EXPECT_EQ(fromEnvDir->ListenAddr(), "127.0.0.1:9002");
  // ModelsDir moves with the data directory.
  EXPECT_EQ(*fromEnvDir->ModelsDir(), other + "/models");

  // A file in the working directory wins; the other one is never read
  // (it is broken here and would fail the load).
  write(fs::path(other) / ".env.rechev", "ports.server = broken\n");
  writeCwdFile("ports.server = 9003\n");
  // Loads only because the broken data-directory file is not opened once the working-directory
  // file exists.
  auto fromCwd = Load(cwd_);
  ASSERT_TRUE(fromCwd.ok()) << fromCwd.error().message();
  EXPECT_EQ(fromCwd->ListenAddr(), "127.0.0.1:9003");

  // The file's own data directory plays no part in finding the file.
  fs::remove(fs::path(cwd_) / ".env.rechev");
  ::unsetenv("RECH_DATA_DIR");
  write(fs::path(dataDir()) / ".env.rechev", "data.dir.linux = " + other + "\n");
  // The file is found in the default data directory; its data.dir.linux then changes what
  // dataDirFor reports, not where this file was looked for.
  auto named = Load(cwd_);
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(*named->dataDirFor("linux"), other);
}

TEST_F(ConfigTest, UnreadableFiles) {
  // A folder under the file's name is a read error, not a missing file.
  fs::create_directories(fs::path(cwd_) / ".env.rechev");
  auto dir = Load(cwd_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "читать " + cwd_ + "/.env.rechev: это каталог");
  fs::remove(fs::path(cwd_) / ".env.rechev");

  // A working directory that is not a folder cannot be checked: an error,
  // not a silent fall-back to another file.
  std::string notDir = (root_ / "plain").string();
  write(notDir, "x");
  // With a plain file as the working directory, the stat of its .env.rechev fails; the message is
  // matched by substring because its tail comes from the system.
  auto bad = Load(notDir);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("stat " + notDir + "/.env.rechev"), std::string::npos);

  // "post.command = " is 15 bytes, so this line is 15 + 65536 bytes, past the 64 KiB limit.
  writeCwdFile("post.command = " + std::string(64 * 1024, 'x') + "\n");
  auto longLine = Load(cwd_);
  ASSERT_FALSE(longLine.ok());
  EXPECT_NE(longLine.error().message().find("длиннее 64 КиБ"), std::string::npos);

  // Exactly 64 KiB is still a line.
  writeCwdFile("post.command=" + std::string(64 * 1024 - 13, 'x') + "\n");
  // "post.command=" is 13 bytes, so the line before its LF is exactly 13 + 65523 = 65536 bytes,
  // and it loads.
  auto limit = Load(cwd_);
  ASSERT_TRUE(limit.ok()) << limit.error().message();
  EXPECT_EQ(limit->PostCommand.size(), 64u * 1024 - 13);
}

// The file may set a shell command and libraries to load: one that other
// users could have changed is refused, wherever it was found.
TEST_F(ConfigTest, FileOthersCanChangeIsRefused) {
  // Both places are checked: a file in the data directory that others can write is refused as
  // well, and the message gives the mode in octal and the chmod command that clears the write
  // bits.
  const std::string inCwd = cwd_ + "/.env.rechev";
  const std::string inData = dataDir() + "/.env.rechev";
  struct Case {
    const char* name;
    std::string path;
    mode_t mode;
    uid_t owner;  // -1: the user running the test
    std::string error;  // empty: read
  } cases[] = {
      {"own, 0644", inCwd, 0644, uid_t(-1), ""},
      {"own, 0600", inCwd, 0600, uid_t(-1), ""},
      {"group-writable", inCwd, 0664, uid_t(-1),
       inCwd + ": файл могут менять другие пользователи (права 0664) и он не читается; исправить: chmod go-w " + inCwd},
      {"world-writable, data directory", inData, 0646, uid_t(-1),
       inData + ": файл могут менять другие пользователи (права 0646) и он не читается; исправить: chmod go-w " +
           inData},
      {"another user's", inCwd, 0644, 65534,
       inCwd + ": файл принадлежит другому пользователю (uid 65534) и не читается"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so that case runs only as root.
    if (c.owner != uid_t(-1) && ::geteuid() != 0) continue;  // only root can give a file away
    // Each case starts with neither file, so only the one written now can be found.
    fs::remove(inCwd);
    fs::remove(inData);
    write(c.path, "ports.server = 8790\n");
    // Set explicitly so the mode does not depend on the umask the file was created under.
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    if (c.owner != uid_t(-1)) {
      ASSERT_EQ(::chown(c.path.c_str(), c.owner, c.owner), 0);
    }
    auto cfg = Load(cwd_);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().message();
      EXPECT_EQ(cfg->ListenAddr(), "127.0.0.1:8790");
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

// Without HOME the load stops with expandTilde's bare message, whereas dataDirFor adds its own
// "data.dir:" prefix.
TEST_F(ConfigTest, HomeUnknown) {
  ::unsetenv("HOME");
  auto cfg = Load(cwd_);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "$HOME is not defined");
  EXPECT_FALSE(expandTilde("~/x").ok());
  // A path without a leading tilde never needs HOME.
  EXPECT_EQ(*expandTilde("/abs"), "/abs");

  // A default-constructed Config has no data.dir values, so dataDirFor falls through to the system
  // default, which needs HOME.
  Config empty;
  auto dir = empty.dataDirFor("linux");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "data.dir: домашний каталог не определён: $HOME is not defined");
  // ModelsDir passes dataDirFor's error on unchanged.
  EXPECT_EQ(empty.ModelsDir().error().message(), dir.error().message());
}

TEST_F(ConfigTest, DataDirFor) {
  Config cfg;
  // Any OS name can be asked for on any system; each has its own default under HOME or
  // LOCALAPPDATA.
  EXPECT_EQ(*cfg.dataDirFor("linux"), dataDir());
  EXPECT_EQ(*cfg.dataDirFor("darwin"), home_ + "/Library/Application Support/rechevik");
  auto win = cfg.dataDirFor("windows");
  ASSERT_FALSE(win.ok());
  EXPECT_EQ(win.error().message(), "data.dir: LOCALAPPDATA не задан");
  ::setenv("LOCALAPPDATA", "C:/Users/u/AppData/Local", 1);
  EXPECT_EQ(*cfg.dataDirFor("windows"), "C:/Users/u/AppData/Local/rechevik");

  // Names other than darwin, linux and windows are errors.
  auto unknown = cfg.dataDirFor("plan9");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "data.dir: неизвестная ОС \"plan9\"");

  ::setenv("RECH_DATA_DIR", "rel/data/", 1);  // as written
  // RECH_DATA_DIR is used for every OS exactly as written: relative, with its trailing slash.
  EXPECT_EQ(*cfg.dataDirFor("linux"), "rel/data/");
  // ModelsDir joins without a doubled slash: "rel/data/" gives "rel/data/models".
  EXPECT_EQ(*cfg.ModelsDir(), "rel/data/models");

  // File values win per OS; the file sets none for windows, so RECH_DATA_DIR still answers there,
  // and ModelsDir follows the linux entry.
  writeCwdFile("data.dir.linux = ~/mine\ndata.dir.darwin = /mac\n");
  auto loaded = Load(cwd_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded->dataDirFor("linux"), home_ + "/mine");
  EXPECT_EQ(*loaded->dataDirFor("darwin"), "/mac");
  EXPECT_EQ(*loaded->dataDirFor("windows"), "rel/data/");
  EXPECT_EQ(*loaded->ModelsDir(), home_ + "/mine/models");
}

TEST_F(ConfigTest, SoundDefaultsPreferTheInstalledFolder) {
  // exeDir/.. is root/opt, so the installed candidate is root/opt/share/rechevik/sounds/tick.wav.
  fs::path exeDir = root_ / "opt/bin";
  fs::path installed = root_ / "opt/share/rechevik/sounds/tick.wav";
  fs::create_directories(exeDir);

  // Nothing exists: the working-directory candidate all the same.
  EXPECT_EQ(resolveSoundDefault(exeDir.string(), cwd_, "tick.wav"), cwd_ + "/assets/sounds/tick.wav");
  write(fs::path(cwd_) / "assets/sounds/tick.wav", "w");
  // The working-directory path is the fallback whether or not the file exists there.
  EXPECT_EQ(resolveSoundDefault(exeDir.string(), cwd_, "tick.wav"), cwd_ + "/assets/sounds/tick.wav");
  write(installed, "w");
  // Once the installed file exists, it wins over the working-directory copy.
  EXPECT_EQ(resolveSoundDefault(exeDir.string(), cwd_, "tick.wav"), installed.string());
  // Without an executable directory, only the working-directory path is considered.
  EXPECT_EQ(resolveSoundDefault(std::nullopt, cwd_, "tick.wav"), cwd_ + "/assets/sounds/tick.wav");
}

// The page's stored choices: kept across a reopen, refused when they
// could not be written back, the old choice then still in force.
TEST_F(ConfigTest, StoredMicChoiceSurvivesAReopenAndRefusesBadNames) {
  // The data folder does not exist yet: Open treats this as a missing file, and SetMic creates the
  // folder.
  const std::string path = (root_ / "data" / std::string(kStoredFileName)).string();
  auto s = Stored::Open(path);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->Mic(), "");

  // SetMic's error converts to false on success; the spaces around the name are trimmed before it
  // is stored.
  ASSERT_FALSE((*s)->SetMic("  alsa_input.usb-Mic.analog-stereo "));
  EXPECT_EQ((*s)->Mic(), "alsa_input.usb-Mic.analog-stereo");
  auto again = Stored::Open(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->Mic(), "alsa_input.usb-Mic.analog-stereo");
  // The file is written with mode 0600, owner read and write only.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Newline and tab are control characters, and 1025 bytes is over the limit; each refusal leaves
  // the previous choice in force.
  for (std::string bad : {std::string("two\nlines"), std::string("tab\tin"), std::string(1025, 'x')}) {
    EXPECT_TRUE((*s)->SetMic(bad)) << bad.size();
    EXPECT_EQ((*s)->Mic(), "alsa_input.usb-Mic.analog-stereo");
  }
  // Back to the server's default.
  ASSERT_FALSE((*s)->SetMic(""));
  // An empty name is accepted, and the stored "mic = " line reads back as empty.
  EXPECT_EQ((*Stored::Open(path))->Mic(), "");

  // Other lines and keys are skipped; spaces around the value go.
  write(path, "# a comment\nother = 1\nmic=  fixed.source \n");
  // Written by hand, with a comment and an unrelated key, to check how Open parses the file.
  EXPECT_EQ((*Stored::Open(path))->Mic(), "fixed.source");
  // A folder in the file's place cannot be read.
  EXPECT_FALSE(Stored::Open((root_ / "data").string()).ok());
  // Nowhere to keep it: said, and nothing changes.
  auto none = Stored::Empty();
  // Empty has no path, so SetMic reports an error and the choice stays empty.
  EXPECT_TRUE(none->SetMic("x"));
  EXPECT_EQ(none->Mic(), "");
}

}  // namespace
}  // namespace config
