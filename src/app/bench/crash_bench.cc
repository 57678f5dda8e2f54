// What a crash costs, with the real program and a private PulseAudio server.
//
// 1. Audio lost by kill -9: a tone is fed to both devices while a meeting
//    records; the program is killed at a random moment, started again (which
//    recovers the meeting) and the recovered tracks are measured: how many
//    seconds of the tone fed before the kill they lack. Reference in the
//    same run: the same recording ended by the page's stop, whose tracks
//    lack only what the devices had not yet delivered.
// 2. Start-up time with a one-hour meeting cut off by a crash (both tracks,
//    575 MB, headers describing nothing) against the same start once the
//    meeting is recovered.
//
//   bench_crash [kills]   (default 10)
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "asr/wav.h"
#include "record/test/pulse_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using record::testing::PulseServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_crash: %s\n", why.c_str());
  std::exit(1);
}

// One run of the program in `work`, its standard error in work/log.
class Program {
 public:
  Program(const fs::path& work, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("DISPLAY=") || v.starts_with("RECH_") || v.starts_with("PULSE_")) continue;
      env.emplace_back(v);
    }
    env.push_back("HOME=" + (work / "home").string());
    env.push_back("DISPLAY=");
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (work / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    std::string exe = std::string(RECH_BINARY_DIR) + "/bin/rechevik";
    char* argv[] = {exe.data(), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) die("spawn " + exe);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) Kill(SIGKILL);
  }
  void Kill(int sig) {
    ::kill(pid_, sig);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until the program answers; returns how long that took.
double waitServing(int port, Clock::time_point since) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(0, 200000);
  for (int i = 0; i < 6000; ++i) {
    if (auto r = c.Get("/api/version"); r && r->status == 200) return secondsSince(since);
    std::this_thread::sleep_for(2ms);
  }
  die("the program did not answer");
}

// Seconds of the tone in a recovered track: from its first loud sample to
// the end.
double toneSeconds(const fs::path& wav) {
  auto r = asr::ReadPCM(wav.string());
  if (!r) die(r.error().message());
  auto it = std::find_if(r->samples.begin(), r->samples.end(), [](float s) { return std::fabs(s) > 0.05f; });
  return double(r->samples.end() - it) / r->rate;
}

struct Lost {
  double me, them;
};

// One recording with the tone playing, ended by SIGKILL (then recovered by
// a fresh start) or by the page's stop after `after` seconds of tone.
Lost recordOnce(const PulseServer& pulse, const fs::path& work, int port, double after, bool kill) {
  const std::vector<std::string> env = {"PULSE_SERVER=" + pulse.Address()};
  std::string meeting;
  double fed = 0;
  {
    Program p(work, env);
    waitServing(port, Clock::now());
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto r = c.Post("/api/record/start", "{}", "application/json");
    if (!r || r->status != 200) die("start failed");
    meeting = nlohmann::json::parse(r->body)["meeting"];
    const fs::path dir = work / "records" / meeting;
    for (int i = 0; i < 1000; ++i) {
      std::error_code a, b;
      if (fs::file_size(dir / "me.wav", a) > 76 && fs::file_size(dir / "them.wav", b) > 76) break;
      std::this_thread::sleep_for(10ms);
    }
    auto mic = pulse.StartPlaying(PulseServer::kMicSink, record::testing::Tone(440, after + 5, 44100, 12000), 44100);
    auto spk = pulse.StartPlaying(PulseServer::kSpeakers, record::testing::Tone(1000, after + 5, 48000, 12000), 48000);
    if (!mic || !spk) die("cannot play");
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(after));
    fed = secondsSince(t0);
    if (kill) {
      p.Kill(SIGKILL);
    } else {
      auto s = c.Post("/api/record/stop", "", "application/json");
      if (!s || s->status != 200) die("stop failed");
      p.Kill(SIGTERM);
    }
    // At once: a player that drains its buffer would leak tone into the
    // next run.
    ::kill(*mic, SIGKILL);
    ::kill(*spk, SIGKILL);
    (void)pulse.WaitPlayer(*mic);
    (void)pulse.WaitPlayer(*spk);
  }
  if (kill) {
    Program again(work, env);  // recovers the meeting before it serves
    waitServing(port, Clock::now());
    again.Kill(SIGTERM);
  }
  const fs::path dir = work / "records" / meeting;
  if (!fs::exists(dir / "manifest.json")) die("no manifest after recovery");
  Lost l{fed - toneSeconds(dir / "me.wav"), fed - toneSeconds(dir / "them.wav")};
  fs::remove_all(dir);
  return l;
}

void writeTrack(const fs::path& p, const char* header, size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(header, 76);
  std::vector<char> block(1 << 20, '\x01');
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(left, block.size());
    out.write(block.data(), std::streamsize(n));
    left -= n;
  }
}

// A 76-byte header of the recorder's layout describing no audio.
std::string emptyHeader(int channels, int bits, bool isFloat) {
  std::string h(76, '\0');
  auto put = [&](size_t off, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) h[off + i] = char((v >> (8 * i)) & 0xff);
  };
  h.replace(0, 4, "RIFF");
  put(4, 68, 4);
  h.replace(8, 4, "WAVE");
  h.replace(12, 4, "ds64");
  put(16, 24, 4);
  put(20, 68, 8);
  h.replace(44, 4, "fmt ");
  put(48, 16, 4);
  put(52, isFloat ? 3 : 1, 2);
  put(54, channels, 2);
  put(56, 16000, 4);
  put(60, 16000 * channels * bits / 8, 4);
  put(64, channels * bits / 8, 2);
  put(66, bits, 2);
  h.replace(68, 4, "data");
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const int kills = argc > 1 ? std::atoi(argv[1]) : 10;
  auto pulse = PulseServer::Start();
  if (!pulse) die(pulse.error().message());
  char tmpl[] = "/tmp/bench-crash-XXXXXX";
  const fs::path work = ::mkdtemp(tmpl);
  fs::create_directories(work / "home");
  const int port = 18000 + int(::getpid() % 2000);
  std::ofstream(work / ".env.rechev") << "ports.server = " << port << "\nrecords.dir = " << (work / "records").string()
                                      << "\n";

  std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<double> moment(3.0, 8.0);
  auto report = [](const char* what, std::vector<Lost> v) {
    double meSum = 0, themSum = 0, worst = 0;
    for (auto& l : v) {
      meSum += l.me;
      themSum += l.them;
      worst = std::max({worst, l.me, l.them});
    }
    std::printf("%-28s runs %2zu  lost me %.3f s, them %.3f s (mean)  worst %.3f s\n", what, v.size(),
                meSum / double(v.size()), themSum / double(v.size()), worst);
  };
  std::vector<Lost> stopped, killed;
  for (int i = 0; i < 3; ++i) stopped.push_back(recordOnce(**pulse, work, port, moment(rng), false));
  for (int i = 0; i < kills; ++i) {
    double at = moment(rng);
    killed.push_back(recordOnce(**pulse, work, port, at, true));
    std::printf("  kill after %.2f s of tone: lost me %.3f s, them %.3f s\n", at, killed.back().me, killed.back().them);
  }
  report("orderly stop (reference)", stopped);
  report("kill -9, then recovery", killed);

  // A one-hour meeting cut off by a crash.
  const fs::path hour = work / "records" / "2026-03-14_09-05_ab0c";
  fs::create_directories(hour);
  writeTrack(hour / "me.wav", emptyHeader(1, 16, false).data(), size_t(16000) * 2 * 3600);
  writeTrack(hour / "them.wav", emptyHeader(2, 32, true).data(), size_t(16000) * 8 * 3600);
  ::sync();  // after a crash the audio is on disk already
  auto start = [&] {
    Program p(work, {"PULSE_SERVER=" + (*pulse)->Address()});
    double t = waitServing(port, Clock::now());
    p.Kill(SIGTERM);
    return t;
  };
  double recovering = start();
  if (!fs::exists(hour / "manifest.json")) die("the hour was not recovered");
  std::vector<double> plain;
  for (int i = 0; i < 5; ++i) plain.push_back(start());
  std::sort(plain.begin(), plain.end());
  std::printf("start-up, recovering a one-hour meeting: %.3f s; the same start afterwards (median of 5): %.3f s; "
              "ratio %.2f\n",
              recovering, plain[2], recovering / plain[2]);
  fs::remove_all(work);
  return 0;
}
