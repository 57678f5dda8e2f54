// The real program, started the way a user starts it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/test/program.h"
#include "app/test/raw_client.h"
#include "asr/test/test_audio.h"
#include "base/testing/files.h"
#include "record/test/pulse_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using app::testing::freePort;
using app::testing::lines;
using app::testing::Program;
using app::testing::ProgramTest;

TEST_F(ProgramTest, ServesUntilTerminatedAndRefusesATakenPort) {
  int port = freePort();
  writeConfig("ports.server = " + std::to_string(port) + "\n");
  std::string addr = "127.0.0.1:" + std::to_string(port);

  Program first(home(), cwd());
  ASSERT_TRUE(first.WaitForLog(" → http://" + addr + "/\n")) << first.Log();
  std::string log = first.Log();
  EXPECT_NE(log.find("режим embed: статика вшита в бинарь"), std::string::npos) << log;
  size_t banner = log.find("rechevik ");
  ASSERT_NE(banner, std::string::npos);
  std::string version = log.substr(banner + 9, log.find(" → http://", banner) - banner - 9);
  // Without a graphical session the address is shown instead of a browser.
  ASSERT_TRUE(first.WaitForLog("откройте в браузере http://" + addr + "/")) << first.Log();

  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10);
  auto v = client.Get("/api/version");
  ASSERT_TRUE(v) << httplib::to_string(v.error());
  EXPECT_EQ(v->status, 200);
  EXPECT_EQ(v->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(v->body, nlohmann::json({{"version", version}}).dump());
  EXPECT_NE(v->body.back(), '\n');
  // A page of another site whose name was made to resolve to 127.0.0.1
  // learns nothing, not even the version.
  auto rebound = client.Get("/api/version", {{"Host", "rebind.example:" + std::to_string(port)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(rebound->body, "чужой источник запроса\n");

  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page built from ui/ is compiled in: its own document, not the
  // built-in stand-in.
  EXPECT_NE(page->body.find("<title>речевичка</title>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("/assets/"), std::string::npos) << page->body;
  EXPECT_EQ(page->body.find("я жив"), std::string::npos);
  auto missing = client.Get("/nope.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  // The same port again: the listener's error and status 1, and no attempt
  // to show the page.
  {
    Program second(home(), cwd());
    EXPECT_EQ(second.Wait(), 1);
    std::string log2 = second.Log();
    EXPECT_NE(log2.find("listen tcp " + addr + ": bind: address already in use"), std::string::npos) << log2;
    EXPECT_EQ(log2.find("откройте в браузере"), std::string::npos) << log2;
  }

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Log();
}

// Every way out during a recording finishes the meeting's files first.
TEST_F(ProgramTest, QuitDuringARecordingFinalisesIt) {
  auto pulse = record::testing::PulseServer::Start();
  ASSERT_TRUE(pulse.ok()) << pulse.error().message();

  struct Case {
    const char* name;
    std::vector<int> signals;  // sent one after another
  } cases[] = {
      {"SIGTERM", {SIGTERM}},
      {"SIGHUP", {SIGHUP}},
      {"two interrupts without a terminal", {SIGINT, SIGINT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = freePort();
    writeConfig("ports.server = " + std::to_string(port) + "\nrecords.dir = " + (root_ / c.name).string() + "\n");
    Program p(home(), cwd(), {"PULSE_SERVER=" + (*pulse)->Address()});
    ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();

    httplib::Client client("127.0.0.1", port);
    auto started = client.Post("/api/record/start", R"({"name":"планёрка"})", "application/json");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    std::string meeting = nlohmann::json::parse(started->body)["meeting"];
    std::this_thread::sleep_for(500ms);

    for (size_t i = 0; i < c.signals.size(); ++i) {
      p.Signal(c.signals[i]);
      if (i + 1 < c.signals.size()) {
        // The first interrupt only warns; the program keeps recording.
        ASSERT_TRUE(p.WaitForLog("Ctrl+C ещё раз")) << p.Log();
        auto still = client.Get("/api/version");
        ASSERT_TRUE(still);
      }
    }
    EXPECT_EQ(p.Wait(), 0) << p.Log();

    fs::path dir = root_ / c.name / meeting;
    std::ifstream in(dir / "manifest.json");
    ASSERT_TRUE(in) << dir;
    auto manifest = nlohmann::json::parse(in);
    EXPECT_EQ(manifest["session_id"], meeting);
    EXPECT_EQ(manifest["tracks"].size(), 2u);
    EXPECT_TRUE(fs::exists(dir / "me.wav"));
    EXPECT_TRUE(fs::exists(dir / "them.wav"));
  }
}

// The sizes a track's header declares: RIFF size and data size.
std::pair<uint32_t, uint32_t> headerSizes(const fs::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  unsigned char h[76] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  auto le32 = [&](int off) { return uint32_t(h[off]) | uint32_t(h[off + 1]) << 8 | uint32_t(h[off + 2]) << 16 | uint32_t(h[off + 3]) << 24; };
  return {le32(4), le32(72)};
}

// The program killed in the middle of a recording loses nothing: the next
// start finishes the meeting, which then lists like any other and is
// processed by itself.
TEST_F(ProgramTest, RecordingCutOffByAKillIsRecoveredAtTheNextStart) {
  auto pulse = record::testing::PulseServer::Start();
  ASSERT_TRUE(pulse.ok()) << pulse.error().message();
  // The suite's small recognition models serve as the installed ones.
  fs::create_directories(root_ / "data");
  fs::create_directory_symlink(asr::testing::ModelsDir(), root_ / "data" / "models");
  const fs::path records = root_ / "records";
  int port = freePort();
  writeConfig("ports.server = " + std::to_string(port) + "\nrecords.dir = " + records.string() + "\n");
  const std::vector<std::string> env = {"PULSE_SERVER=" + (*pulse)->Address(), "RECH_DATA_DIR=" + (root_ / "data").string()};

  std::string meeting;
  {
    Program p(home(), cwd(), env);
    ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();
    httplib::Client client("127.0.0.1", port);
    auto started = client.Post("/api/record/start", R"({"name":"обрыв"})", "application/json");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    meeting = nlohmann::json::parse(started->body)["meeting"];
    const fs::path dir = records / meeting;
    // Both devices deliver before the words are said.
    for (int i = 0; i < 1000; ++i) {
      std::error_code a, b;
      if (fs::file_size(dir / "me.wav", a) > 76 && fs::file_size(dir / "them.wav", b) > 76) break;
      std::this_thread::sleep_for(10ms);
    }
    auto them = (*pulse)->StartPlaying(record::testing::PulseServer::kSpeakers,
                                       asr::testing::ToS16(asr::testing::Synth(asr::testing::Say("привет это тест", 0.4), 2.4)), 16000);
    auto me = (*pulse)->StartPlaying(record::testing::PulseServer::kMicSink,
                                     asr::testing::ToS16(asr::testing::Synth(asr::testing::Say("бюджет идея", 0.4), 2.4)), 16000);
    ASSERT_TRUE(them.ok() && me.ok());
    ASSERT_FALSE((*pulse)->WaitPlayer(*them));
    ASSERT_FALSE((*pulse)->WaitPlayer(*me));
    std::this_thread::sleep_for(300ms);
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), -1);
    // What the kill left: the name given at the start, no session manifest.
    std::ifstream in(dir / "manifest.json");
    EXPECT_EQ(nlohmann::json::parse(in), nlohmann::json({{"human_name", "обрыв"}}));
  }

  Program p(home(), cwd(), env);
  ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();
  EXPECT_NE(p.Log().find("запись " + meeting + " оборвалась, восстановлена: me "), std::string::npos) << p.Log();
  const fs::path dir = records / meeting;
  for (const char* track : {"me.wav", "them.wav"}) {
    SCOPED_TRACE(track);
    auto size = fs::file_size(dir / track);
    EXPECT_GT(size, 76u + 16000 * 2 * 2) << "at least two seconds of audio";
    auto [riff, data] = headerSizes(dir / track);
    EXPECT_EQ(uint64_t(riff), size - 8);
    EXPECT_EQ(uint64_t(data), size - 76);
  }

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);
  auto list = client.Get("/api/meetings");
  ASSERT_TRUE(list);
  auto meetings = nlohmann::json::parse(list->body);
  ASSERT_EQ(meetings.size(), 1u) << list->body << p.Log();
  EXPECT_EQ(meetings[0]["name"], meeting);
  EXPECT_EQ(meetings[0]["human_name"], "обрыв");
  ASSERT_TRUE(meetings[0].contains("duration_seconds")) << list->body;
  EXPECT_GT(meetings[0]["duration_seconds"].get<double>(), 2.0);

  // The recovered meeting is processed by itself, a draft first, then the
  // final transcript.
  std::string transcript;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    std::error_code ec;
    if (!fs::exists(dir / "out" / "dialogue.json", ec)) continue;
    transcript = base::testing::ReadText(dir / "transcript.md");
    if (transcript.starts_with("# ")) break;
  }
  ASSERT_TRUE(transcript.starts_with("# ")) << transcript << p.Log();
  // Each side's words, in order. The tones reach the devices through a
  // real sound server in real time, and a rare stray token around them is
  // the recogniser's matter, not the recovery's.
  auto saysInOrder = [&](const std::string& who, std::vector<std::string> words) {
    size_t at = transcript.find(who + ":** ");
    if (at == std::string::npos) return false;
    size_t end = transcript.find('\n', at);
    for (const std::string& w : words) {
      at = transcript.find(w, at);
      if (at == std::string::npos || at > end) return false;
      at += w.size();
    }
    return true;
  };
  EXPECT_TRUE(saysInOrder("Собеседники", {"привет", "это", "тест"})) << transcript << p.Log();
  EXPECT_TRUE(saysInOrder("Я", {"бюджет", "идея"})) << transcript << p.Log();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

// Notes taken while a real recording runs: stamped with the recording's
// time, kept in notes.tsv, and woven into the transcript once processed.
TEST_F(ProgramTest, NotesDuringARecordingReachTheTranscript) {
  auto pulse = record::testing::PulseServer::Start();
  ASSERT_TRUE(pulse.ok()) << pulse.error().message();
  fs::create_directories(root_ / "data");
  fs::create_directory_symlink(asr::testing::ModelsDir(), root_ / "data" / "models");
  const fs::path records = root_ / "records";
  int port = freePort();
  writeConfig("ports.server = " + std::to_string(port) + "\nrecords.dir = " + records.string() + "\n");
  Program p(home(), cwd(), {"PULSE_SERVER=" + (*pulse)->Address(), "RECH_DATA_DIR=" + (root_ / "data").string()});
  ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(120, 0);

  auto note = [&](const std::string& text) { return client.Post("/api/record/note", nlohmann::json({{"text", text}}).dump(), "application/json"); };
  auto early = note("рано");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 409);
  EXPECT_EQ(early->body, "запись не идёт\n");

  auto started = client.Post("/api/record/start", R"({"name":"заметки"})", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const auto t0 = std::chrono::steady_clock::now();
  const std::string meeting = nlohmann::json::parse(started->body)["meeting"];
  const fs::path dir = records / meeting;
  auto them = (*pulse)->StartPlaying(record::testing::PulseServer::kSpeakers,
                                     asr::testing::ToS16(asr::testing::Synth(asr::testing::Say("привет это тест", 0.4), 2.4)), 16000);
  ASSERT_TRUE(them.ok());
  ASSERT_FALSE((*pulse)->WaitPlayer(*them));
  // Notes at two moments of the recording, the second well after the first.
  std::vector<std::pair<std::string, double>> taken;
  for (const char* text : {"решили\tперенести", "отметка"}) {
    std::this_thread::sleep_for(700ms);  // the recording's time passes between the notes
    const double expected = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    auto r = note(text);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    taken.emplace_back(text, expected);
  }
  auto stopped = client.Post("/api/record/stop", "", "application/json");
  ASSERT_TRUE(stopped);
  ASSERT_EQ(stopped->status, 200) << stopped->body;

  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(base::testing::ReadText(dir / "notes.tsv"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }();
  ASSERT_EQ(lines.size(), 2u) << base::testing::ReadText(dir / "notes.tsv");
  const char* want[] = {"решили перенести", "отметка"};
  for (size_t i = 0; i < 2; ++i) {
    size_t tab = lines[i].find('\t');
    ASSERT_NE(tab, std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].substr(tab + 1), want[i]);
    EXPECT_NEAR(std::stod(lines[i].substr(0, tab)), taken[i].second, 0.5) << lines[i];
  }
  auto late = note("поздно");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409);

  auto processed = client.Post("/api/meetings/" + meeting + "/process", "", "application/json");
  ASSERT_TRUE(processed);
  ASSERT_EQ(processed->status, 200) << processed->body << p.Log();
  const std::string md = base::testing::ReadText(dir / "transcript.md");
  for (size_t i = 0; i < 2; ++i) {
    const std::string stamp = fmt::format("{:02d}:{:02d}", int(std::stod(lines[i].substr(0, lines[i].find('\t')))) / 60,
                                          int(std::stod(lines[i].substr(0, lines[i].find('\t')))) % 60);
    EXPECT_NE(md.find("- **[" + stamp + "]** " + want[i] + "\n"), std::string::npos) << md;
    EXPECT_NE(md.find("> 📝 **[" + stamp + "] Заметка:** " + want[i] + "\n"), std::string::npos) << md;
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

// The dictation key from a desktop's own key bindings: rechevik-key finds
// the program through the same configuration and hands it one edge per
// run, and passes on why when it cannot. Without an X display the program
// takes the key from it alone, and a hold or two toggles carry speech to
// recognition and on to insertion (which, without any desktop, can only
// fail and say so).
TEST_F(ProgramTest, DictationKeyFromTheDesktopsBindings) {
  auto pulse = record::testing::PulseServer::Start();
  ASSERT_TRUE(pulse.ok()) << pulse.error().message();
  int port = freePort();
  writeConfig("ports.server = " + std::to_string(port) + "\n");
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // A stand-in player that notes each cue sound.
  const fs::path cues = root_ / "cues";
  const fs::path bin = standIn("paplay", "echo \"$(basename \"$1\")\" >>" + cues.string() + "\n");
  std::vector<std::string> env = {"PULSE_SERVER=" + (*pulse)->Address(),
                                  "PATH=" + bin.string() + ":" + std::getenv("PATH")};

  auto key = [&](std::vector<std::string> args, const fs::path& where) {
    args.insert(args.begin(), std::string(RECH_BINARY_DIR) + "/bin/rechevik-key");
    Program run(home(), where, env, args);
    int status = run.Wait();
    return std::make_pair(status, run.Log());
  };
  auto startCues = [&] { return std::ranges::count(lines(cues), "pop-window-high-tone.wav"); };
  auto waitStartCue = [&](int n) {
    for (int i = 0; i < 6000 && startCues() < n; ++i) std::this_thread::sleep_for(10ms);
    return startCues() >= n;
  };

  const std::string usage = "использование: rechevik-key [--port ПОРТ] down|up|toggle|hold\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // how standard error begins
  } refused[] = {
      {{}, 2, usage},
      {{"sideways"}, 2, "rechevik-key: неизвестное действие клавиши \"sideways\" — нужно down, up, toggle или hold\n" + usage},
      {{"down", "up"}, 2, "rechevik-key: лишний аргумент \"up\"\n"},
      {{"--port", "0", "down"}, 2, "rechevik-key: --port: нужно число 1–65535, получили \"0\"\n"},
      {{"down"}, 1, "rechevik-key: программа не отвечает на " + addr + " — речевичка не запущена?\n"},
  };
  for (const Case& c : refused) {
    auto [status, err] = key(c.args, cwd());
    EXPECT_EQ(status, c.status) << err;
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
  }

  {
    // A program whose dictation is off refuses the edge with its reason,
    // which the command passes on.
    httplib::Server off;
    std::string posted;
    off.Post("/api/dictation/key", [&](const httplib::Request& req, httplib::Response& res) {
      posted = req.body;
      res.status = 503;
      res.set_content("диктовка не запущена\n", "text/plain; charset=utf-8");
    });
    int offPort = off.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { off.listen_after_bind(); });
    while (!off.is_running()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(key({"--port", std::to_string(offPort), "toggle"}, cwd()),
              std::make_pair(1, std::string("rechevik-key: диктовка не запущена\n")));
    // With the time the command started, on the monotonic clock.
    EXPECT_EQ(posted.rfind(R"({"edge":"toggle","at_ns":)", 0), 0u) << posted;
    off.stop();
    serving.join();
  }

  // The suite's small recognition models serve as the installed ones.
  fs::create_directories(root_ / "data");
  fs::create_directory_symlink(asr::testing::ModelsDir(), root_ / "data" / "models");
  env.push_back("RECH_DATA_DIR=" + (root_ / "data").string());
  Program p(home(), cwd(), env);
  ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();
  ASSERT_TRUE(p.WaitForLog("диктовка: клавиша диктовки не слушается: X-дисплей не открывается (")) << p.Log();
  EXPECT_NE(p.Log().find(") — пока жест принимается только от rechevik-key; "), std::string::npos) << p.Log();

  struct Gesture {
    std::vector<std::string> first, second;
    fs::path where;
    const char* words;
    int length;  // in code points
  } gestures[] = {
      {{"down"}, {"up"}, cwd(), "привет это тест", 15},
      // The port given outright, from a folder without the configuration.
      {{"--port", std::to_string(port), "toggle"}, {"toggle", "--port", std::to_string(port)}, home(), "бюджет идея", 11},
  };
  int n = 0;
  for (const Gesture& g : gestures) {
    SCOPED_TRACE(g.words);
    EXPECT_EQ(key(g.first, g.where), std::make_pair(0, std::string()));
    ASSERT_TRUE(waitStartCue(++n)) << p.Log();
    ASSERT_FALSE((*pulse)->Play(record::testing::PulseServer::kMicSink,
                                asr::testing::ToS16(asr::testing::Synth(asr::testing::Say(g.words, 0.3), 1.6)), 16000));
    EXPECT_EQ(key(g.second, g.where), std::make_pair(0, std::string()));
    EXPECT_TRUE(p.WaitForLog(fmt::format("диктовка: вставка не удалась (текст длиной {} симв.)", g.length)))
        << p.Log();
  }

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
  // Dictation has ended with the program.
  EXPECT_EQ(key({"up"}, cwd()).first, 1);
}

TEST_F(ProgramTest, InterruptWhileIdleQuits) {
  int port = freePort();
  writeConfig("ports.server = " + std::to_string(port) + "\n");
  Program p(home(), cwd());
  ASSERT_TRUE(p.WaitForLog("rechevik ")) << p.Log();
  ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

TEST_F(ProgramTest, BrokenConfigurationStopsTheStart) {
  // A model catalog of the user's own that cannot be used is no reason to
  // fall back to the built-in one quietly.
  std::string catalog = (cwd() / "catalog.json").string();
  std::string absent = (cwd() / "absent.json").string();
  base::testing::WriteText(catalog, R"({"models":[{"id":"x","name":"X","file":"../x.onnx","size_mb":1,"sha256":")" +
                                        std::string(64, 'a') + R"(","url":"http://127.0.0.1:9/x"}]})");
  struct Case {
    std::string config, message;
  } cases[] = {
      {"dictation.keycode = 300\n", "config: dictation.keycode: нужно целое 8..255, получили \"300\""},
      {"models.catalog = " + catalog + "\n", "models.catalog: каталог: недопустимый путь файла ../x.onnx"},
      {"models.catalog = " + absent + "\n", "models.catalog: каталог: не читается " + absent},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.config);
    writeConfig(tc.config);
    Program p(home(), cwd());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Log().find(tc.message), std::string::npos) << p.Log();
  }
}

// What a request made as `uid` with curl got: the status and the body.
std::pair<int, std::string> curlAs(uid_t uid, const std::string& method, const std::string& url) {
  std::string cmd = fmt::format(
      "setpriv --reuid={0} --regid={0} --clear-groups -- curl -sS -X {1} -o - -w '\n%{{http_code}}' '{2}' 2>&1", uid,
      method, url);
  std::FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {-1, "popen"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {-1, out};
  return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
}

// Any account of the machine can reach the loopback port; only the user
// running the program, and root, are served.
TEST_F(ProgramTest, OnlyItsOwnUserIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  constexpr uid_t kNobody = 65534, kStranger = 65533;
  // The program as nobody runs from a copy any user may execute.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(root_ / "bin");
  fs::copy_file(std::string(RECH_BINARY_DIR) + "/bin/rechevik", root_ / "bin/rechevik");
  fs::create_directories(root_ / "nobody");
  ASSERT_EQ(::chown((root_ / "nobody").c_str(), kNobody, kNobody), 0);

  const std::string refused = "доступ только для пользователя, запустившего программу\n";
  struct Case {
    const char* name;
    uid_t program;
    std::vector<std::pair<uid_t, bool>> clients;  // user, served
  } cases[] = {
      {"run by root", 0, {{0, true}, {kNobody, false}, {kStranger, false}}},
      {"run by nobody", kNobody, {{kNobody, true}, {0, true}, {kStranger, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = freePort();
    writeConfig("ports.server = " + std::to_string(port) + "\n");
    std::vector<std::string> command;
    fs::path home = this->home();
    if (c.program != 0) {
      command = {"setpriv", fmt::format("--reuid={}", c.program), fmt::format("--regid={}", c.program),
                "--clear-groups", "--", (root_ / "bin/rechevik").string()};
      home = root_ / "nobody";
    }
    Program p(home, cwd(), {}, command);
    ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    for (auto [uid, served] : c.clients) {
      SCOPED_TRACE(fmt::format("request by uid {}", uid));
      struct Route {
        const char* method;
        const char* path;
        int status;  // when served
      } routes[] = {{"GET", "/api/meetings", 200}, {"GET", "/api/version", 200}, {"POST", "/api/record/stop", 409}};
      for (const Route& r : routes) {
        auto [status, body] = curlAs(uid, r.method, base + r.path);
        EXPECT_EQ(status, served ? r.status : 403) << r.path << ": " << body;
        if (!served) {
          EXPECT_EQ(body, refused);
        }
      }
    }
    EXPECT_TRUE(p.WaitForLog("http: отказано: соединение пользователя ? (uid 65533)\n")) << p.Log();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
  }
}

// Forty open status streams and a client sending its body a byte a second
// leave the program answering at once.
TEST_F(ProgramTest, StreamsAndASlowClientDoNotStarveIt) {
  int port = freePort();
  writeConfig("ports.server = " + std::to_string(port) + "\n");
  Program p(home(), cwd());
  ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();

  std::vector<std::unique_ptr<app::testing::Raw>> streams;
  int open = 0, busy = 0;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<app::testing::Raw>(port));
    ASSERT_TRUE(streams.back()->Send(app::testing::Get("/api/record/levels", port)));
    std::string head = streams.back()->ReadUntil("\r\n\r\n");
    if (head.rfind("HTTP/1.1 200", 0) == 0) ++open;
    if (head.rfind("HTTP/1.1 503", 0) == 0) ++busy;
  }
  EXPECT_EQ(open, 16);
  EXPECT_EQ(busy, 24);

  app::testing::Raw slow(port);
  ASSERT_TRUE(slow.Send("POST /api/record/mic HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"));
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread dribble([&] {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, 1s, [&] { return stop; })) {
      if (!slow.Send(" ")) return;
    }
  });

  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto stopped = client.Post("/api/record/stop", "", "application/json");
    ASSERT_TRUE(stopped) << httplib::to_string(stopped.error());
    EXPECT_EQ(stopped->status, 409);
    auto list = client.Get("/api/meetings");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }

  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  dribble.join();
  streams.clear();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

// The page reloads itself after a restart: the restarted program must not
// open it once more.
TEST_F(ProgramTest, RestartOpensNoSecondPage) {
  int port = freePort();
  writeConfig("ports.server = " + std::to_string(port) + "\n");
  const fs::path opened = root_ / "opened";
  const fs::path bin = standIn("xdg-open", "echo \"$*\" >>\"$OPENER_LOG\"\n");
  Program p(home(), cwd(),
            {"DISPLAY=:77", "PATH=" + bin.string() + ":" + std::getenv("PATH"), "OPENER_LOG=" + opened.string()});
  ASSERT_TRUE(p.WaitForLog(" → http://")) << p.Log();
  for (int i = 0; i < 500 && lines(opened).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(lines(opened), std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/"});

  httplib::Client client("127.0.0.1", port);
  auto restarted = client.Post("/api/restart", "", "application/json");
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->status, 200);
  ASSERT_TRUE(p.WaitForLog(" → http://", 2)) << p.Log();
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    httplib::Client again("127.0.0.1", port);
    auto v = again.Get("/api/version");
    up = v && v->status == 200;
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up) << p.Log();
  // The opener runs right after the listener opens; give a second one,
  // were it started, the time to show.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lines(opened).size(), 1u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

// ---- Other accounts of the machine --------------------------------------------

// What the tests below need of another account: network clients and a
// server, in Python, run through runuser as that account (or as this one).
// Each ends when its standard input does.
constexpr const char* kStranger = R"PY(
import selectors, socket, sys
mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
family = socket.AF_INET6 if ":" in host else socket.AF_INET
if mode == "hold":
    # Opens n connections and holds them idle until standard input ends,
    # then says how many were refused.
    conns = []
    for _ in range(int(sys.argv[4])):
        s = socket.socket(family)
        s.settimeout(10)
        try:
            s.connect((host, port))
            conns.append(s)
        except OSError:
            s.close()
    print("connected", len(conns), flush=True)
    sys.stdin.read()
    refused = 0
    for s in conns:
        try:
            refused += s.recv(64).startswith(b"HTTP/1.1 403 ")
        except OSError:
            pass
    print("refused", refused, flush=True)
elif mode == "flood":
    # One request with n header lines; says the answer's status line.
    s = socket.create_connection((host, port), timeout=60)
    s.sendall(("GET /api/version HTTP/1.1\r\nHost: %s:%d\r\n" % (host, port)).encode())
    block = b"X: y\r\n" * 100000
    try:
        for _ in range(int(sys.argv[4]) // 100000):
            s.sendall(block)
        s.sendall(b"\r\n")
    except OSError:
        pass
    try:
        print("answer", s.recv(4096).split(b"\r\n")[0].decode() or "none", flush=True)
    except OSError:
        print("answer none", flush=True)
elif mode == "serve":
    # Answers every request the way the program answers /api/version, and
    # says what it was asked.
    l = socket.socket(family)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((host, port))
    l.listen(16)
    print("listening", flush=True)
    sel = selectors.DefaultSelector()
    sel.register(l, selectors.EVENT_READ)
    sel.register(sys.stdin, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is sys.stdin:
                if not sys.stdin.buffer.read1(64):
                    sys.exit(0)
                continue
            c, _ = l.accept()
            c.settimeout(5)
            try:
                data = c.recv(65536)
            except OSError:
                data = b""
            if data:
                print("asked", data.split(b"\r\n")[0].decode(), flush=True)
                body = b'{"version":"x"}'
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                          b"Connection: close\r\n\r\n%s" % (len(body), body))
            c.close()
)PY";

// The command line that runs the script above as `user` (empty: as this
// process's user).
std::vector<std::string> stranger(const std::string& user, std::vector<std::string> args) {
  std::vector<std::string> cmd;
  if (!user.empty()) cmd = {"runuser", "-u", user, "--"};
  cmd.insert(cmd.end(), {"/usr/bin/python3", "-c", kStranger});
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when absent.
long statusKb(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Starts the process's peak resident size (VmHWM) over from now.
void resetPeak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// The soft and the hard limit of open files of a process, as /proc says.
std::pair<std::string, std::string> openFilesLimit(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Connections of another account are refused before a byte of theirs is
// read, so they cost the program neither memory nor workers nor file
// handles; the user's own requests are bounded too. The program starts as
// a desktop session starts it, with a soft limit of 1024 open files, which
// it raises to the hard one.
TEST_F(ProgramTest, OtherAccountsCostNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max <= 1024) GTEST_SKIP() << "the hard limit of open files leaves nothing to raise";
  const int port = freePort();
  const std::string host = "127.0.0.1", portText = std::to_string(port);
  writeConfig("ports.server = " + portText + "\n");
  Program p(home(), cwd(), {},
            {"prlimit", fmt::format("--nofile=1024:{}", files.rlim_max), "--",
             std::string(RECH_BINARY_DIR) + "/bin/rechevik"});
  ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();
  auto [soft, hard] = openFilesLimit(p.pid());
  EXPECT_EQ(soft, std::to_string(files.rlim_max));
  EXPECT_EQ(hard, std::to_string(files.rlim_max));

  struct Flood {
    const char* name;
    std::string user;    // empty: the program's own user
    std::string answer;  // the status line read back
  } floods[] = {
      {"another account", "nobody", "answer HTTP/1.1 403 Forbidden\n"},
      {"the user", "", "answer HTTP/1.1 431 Request Header Fields Too Large\n"},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    resetPeak(p.pid());
    const long before = statusKb(p.pid(), "VmRSS");
    Program flood(home(), "/", {}, stranger(f.user, {"flood", host, portText, "9000000"}), true);
    EXPECT_EQ(flood.Wait(), 0) << flood.Log();
    EXPECT_NE(flood.Log().find(f.answer), std::string::npos) << flood.Log();
    const long grown = statusKb(p.pid(), "VmHWM") - before;
    EXPECT_LT(grown, 10 * 1024) << "kB, while refusing nine million header lines";
  }

  // A thousand idle connections of another account: the user is served
  // at once all the same. The quickest of three requests counts: a busy
  // machine may keep any one of them from a core for a while, which is
  // not what the connections cost (before, they cost minutes).
  Program hold(home(), "/", {}, stranger("nobody", {"hold", host, portText, "1000"}), true);
  ASSERT_TRUE(hold.WaitForLog("connected 1000\n")) << hold.Log();
  httplib::Client client(host, port);
  auto quickest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto v = client.Get("/api/version");
    quickest = std::min(quickest, std::chrono::steady_clock::now() - t0);
    ASSERT_TRUE(v) << httplib::to_string(v.error());
    EXPECT_EQ(v->status, 200);
  }
  EXPECT_LT(quickest, 1s);
  hold.CloseInput();
  EXPECT_TRUE(hold.WaitForLog("refused 1000\n")) << hold.Log();
  EXPECT_EQ(hold.Wait(), 0) << hold.Log();
  // A flood of refusals does not flood the log.
  const std::string log = p.Log();
  size_t lines = 0;
  for (size_t at = log.find("http: отказано: соединение пользователя nobody"); at != std::string::npos;
       at = log.find("http: отказано: соединение пользователя nobody", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << log;
  EXPECT_LE(lines, 3u) << log;

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

// A request's body is bounded as it streams in, with a length or in
// chunks, and Host and origin are checked before any of it is read: no
// page can make the program take in a 300 MiB body.
TEST_F(ProgramTest, BodiesAreBoundedHoweverTheyArrive) {
  const int port = freePort();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  writeConfig("ports.server = " + std::to_string(port) + "\nrecords.dir = " + (root_ / "records").string() + "\n");
  Program p(home(), cwd());
  ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();

  constexpr size_t kBody = size_t(300) << 20;
  struct Case {
    const char* name;
    std::string head;  // the request line and headers but the body's framing
    bool chunked;      // else the whole length declared
    std::string answer, text;
  } cases[] = {
      {"a route reads as far as its limit",
       "PATCH /api/meetings/2024-05-17_14-30_abcd HTTP/1.1\r\nHost: " + self + "\r\nContent-Type: application/json\r\n",
       true, "HTTP/1.1 413 ", "тело запроса слишком большое\n"},
      {"another site's name for this machine",
       "PATCH /api/meetings/2024-05-17_14-30_abcd HTTP/1.1\r\nHost: rebind.example:" + std::to_string(port) + "\r\n",
       true, "HTTP/1.1 403 ", "чужой источник запроса\n"},
      {"another site's page", "POST /api/record/stop HTTP/1.1\r\nHost: " + self + "\r\nOrigin: http://evil.example\r\n",
       true, "HTTP/1.1 403 ", "чужой источник запроса\n"},
      {"a cross-site fetch", "POST /api/record/tab/me HTTP/1.1\r\nHost: " + self + "\r\nSec-Fetch-Site: cross-site\r\n",
       true, "HTTP/1.1 403 ", "чужой источник запроса\n"},
      {"a length beyond any route's", "POST /api/record/tab/me HTTP/1.1\r\nHost: " + self + "\r\n", false,
       "HTTP/1.1 413 ", "тело запроса слишком большое\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeak(p.pid());
    const long before = statusKb(p.pid(), "VmRSS");
    app::testing::Raw r(port);
    ASSERT_TRUE(r.Send(c.head + (c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                           : "Content-Length: " + std::to_string(kBody) + "\r\n\r\n")));
    // The body goes out as fast as the program takes it, until it stops.
    std::atomic<size_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const std::string piece(64 << 10, 'x');
      const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      while (!stop && sent < kBody && r.Send(c.chunked ? chunk : piece)) sent += piece.size();
      if (c.chunked && sent >= kBody) r.Send("0\r\n\r\n");
    });
    std::string got = r.ReadUntil(c.text, 60s);
    stop = true;
    r.Shutdown();
    sender.join();
    EXPECT_EQ(got.rfind(c.answer, 0), 0u) << got;
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
    EXPECT_LT(sent.load(), size_t(64) << 20) << "bytes of the body sent before the answer";
    const long grown = statusKb(p.pid(), "VmHWM") - before;
    EXPECT_LT(grown, 10 * 1024) << "kB";
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

// The status stream follows the same origin rules as every route that
// changes state: pages of other sites cannot take its few slots from the
// program's own page.
TEST_F(ProgramTest, CrossSitePagesGetNoStatusStream) {
  const int port = freePort();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  writeConfig("ports.server = " + std::to_string(port) + "\n");
  Program p(home(), cwd());
  ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();

  auto stream = [&](const std::string& host, const std::string& headers) {
    auto r = std::make_unique<app::testing::Raw>(port);
    EXPECT_TRUE(r->Send("GET /api/record/levels HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n"));
    return r;
  };
  const std::string page = "Sec-Fetch-Site: same-origin\r\nOrigin: http://" + self + "\r\n";
  struct Case {
    const char* name;
    std::string host, headers;
    std::string answer;
  } cases[] = {
      {"a cross-site fetch", self, "Sec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403 "},
      {"another site's origin", self, "Origin: http://evil.example:" + std::to_string(port) + "\r\n", "HTTP/1.1 403 "},
      {"another site's name for this machine", "rebind.example:" + std::to_string(port), "", "HTTP/1.1 403 "},
      {"the page itself", self, page, "HTTP/1.1 200 "},
  };
  // Each twenty times over, held open: more than there are slots.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<app::testing::Raw>> held;
    for (int i = 0; i < (c.answer == "HTTP/1.1 200 " ? 1 : 20); ++i) {
      held.push_back(stream(c.host, c.headers));
      std::string got = held.back()->ReadUntil("\r\n\r\n");
      ASSERT_EQ(got.rfind(c.answer, 0), 0u) << got;
    }
    if (c.answer != "HTTP/1.1 200 ") continue;
    EXPECT_NE(held.back()->ReadUntil("data: {").find("data: {"), std::string::npos);
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
}

// No other account can answer on the program's port: the program holds
// both loopback addresses, refuses to start without the second, and its
// clients (rechevik --open, rechevik-key) send nothing to a program of
// another user.
TEST_F(ProgramTest, NoOtherAccountAnswersOnItsPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  {
    SCOPED_TRACE("[::1] taken first");
    const int port = freePort();
    writeConfig("ports.server = " + std::to_string(port) + "\n");
    Program impostor(home(), "/", {}, stranger("nobody", {"serve", "::1", std::to_string(port)}), true);
    ASSERT_TRUE(impostor.WaitForLog("listening\n")) << impostor.Log();
    Program p(home(), cwd());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Log().find(fmt::format(
                  "listen tcp [::1]:{0}: bind: address already in use — порт {0} на адресе [::1] занят другой программой",
                  port)),
              std::string::npos)
        << p.Log();
    EXPECT_EQ(p.Log().find("откройте в браузере"), std::string::npos) << p.Log();
  }
  {
    SCOPED_TRACE("both addresses held");
    const int port = freePort();
    writeConfig("ports.server = " + std::to_string(port) + "\n");
    Program p(home(), cwd());
    ASSERT_TRUE(p.WaitForLog("откройте в браузере")) << p.Log();
    for (const std::string host : {"127.0.0.1", "[::1]", "localhost"}) {
      auto [status, body] = curlAs(::geteuid(), "GET", fmt::format("http://{}:{}/api/version", host, port));
      EXPECT_EQ(status, 200) << host << ": " << body;
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Log();
  }

  SCOPED_TRACE("another account's program on the port");
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  writeConfig("ports.server = " + std::to_string(port) + "\n");
  Program impostor(home(), "/", {}, stranger("nobody", {"serve", "127.0.0.1", std::to_string(port)}), true);
  ASSERT_TRUE(impostor.WaitForLog("listening\n")) << impostor.Log();
  const fs::path opened = root_ / "opened";
  const fs::path bin = standIn("xdg-open", "echo \"$*\" >>\"$OPENER_LOG\"\n");
  const std::vector<std::string> env = {"DISPLAY=:77", "PATH=" + bin.string() + ":" + std::getenv("PATH"),
                                        "OPENER_LOG=" + opened.string()};
  const std::string whose = "на " + addr + " отвечает программа пользователя nobody (uid 65534), а не ваша";
  struct Case {
    std::vector<std::string> command;
    std::string said;
  } cases[] = {
      {{std::string(RECH_BINARY_DIR) + "/bin/rechevik", "--open"}, whose + " — страница не открыта\n"},
      {{std::string(RECH_BINARY_DIR) + "/bin/rechevik-key", "down"},
       "rechevik-key: " + whose + " — нажатие не отправлено\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    Program run(home(), cwd(), env, c.command);
    EXPECT_EQ(run.Wait(), 1) << run.Log();
    EXPECT_TRUE(run.Log().ends_with(c.said)) << run.Log();
  }
  EXPECT_TRUE(lines(opened).empty());
  impostor.CloseInput();
  EXPECT_EQ(impostor.Wait(), 0) << impostor.Log();
  EXPECT_EQ(impostor.Log().find("asked"), std::string::npos) << impostor.Log();
}

}  // namespace
