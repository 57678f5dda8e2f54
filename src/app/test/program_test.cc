// The real program, started the way a user starts it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "asr/test/test_audio.h"
#include "record/test/pulse_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the program may be built with sanitizers on a loaded machine.
constexpr auto kWait = 60s;

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One run of the program with its standard error collected.
class Program {
 public:
  Program(const fs::path& home, const fs::path& cwd, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
          v.starts_with("RECH_") || v.starts_with("PULSE_")) {
        continue;
      }
      env.emplace_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("DISPLAY=");
    for (auto& e : extraEnv) env.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::string exe = std::string(RECH_BINARY_DIR) + "/bin/rechevik";
    char* argv[] = {exe.data(), nullptr};
    int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    EXPECT_EQ(rc, 0) << exe;
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      changed_.notify_all();
    });
  }

  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // True once standard error holds text.
  bool WaitForLog(const std::string& text) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return err_.find(text) != std::string::npos || eof_; }) &&
           err_.find(text) != std::string::npos;
  }

  // The exit status, or -1 when it did not exit normally in time.
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    while (true) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  std::string Log() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string err_;
  bool eof_ = false;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rechevik-run-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(home());
    fs::create_directories(cwd());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path home() const { return root_ / "home"; }
  fs::path cwd() const { return root_ / "work"; }
  void writeConfig(const std::string& text) { std::ofstream(cwd() / ".env.rechev") << text; }

  fs::path root_;
};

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

  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page built from ui/ is compiled in: its own document, not the
  // built-in stand-in.
  EXPECT_NE(page->body.find("<title>rechevik</title>"), std::string::npos) << page->body;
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

std::vector<int16_t> toInt16(const asr::PCM& pcm) {
  std::vector<int16_t> out(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) out[i] = int16_t(std::lround(pcm[i] * 32767.0f));
  return out;
}

// The program killed in the middle of a recording loses nothing: the next
// start finishes the meeting, which then lists and processes like any other.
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
                                       toInt16(asr::testing::Synth(asr::testing::Say("привет это тест", 0.4), 2.4)), 16000);
    auto me = (*pulse)->StartPlaying(record::testing::PulseServer::kMicSink,
                                     toInt16(asr::testing::Synth(asr::testing::Say("бюджет идея", 0.4), 2.4)), 16000);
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

  auto processed = client.Post("/api/meetings/" + meeting + "/process", "", "application/json");
  ASSERT_TRUE(processed) << httplib::to_string(processed.error());
  EXPECT_EQ(processed->status, 200) << processed->body << p.Log();
  std::ifstream in(dir / "transcript.md");
  std::string transcript((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(transcript.find("Собеседники:** привет это тест"), std::string::npos) << transcript << p.Log();
  EXPECT_NE(transcript.find("Я:** бюджет идея"), std::string::npos) << transcript << p.Log();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Log();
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
  writeConfig("dictation.keycode = 300\n");
  Program p(home(), cwd());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Log().find("config: dictation.keycode: нужно целое 8..255, получили \"300\""), std::string::npos)
      << p.Log();
}

}  // namespace
