// What a two-track recording costs, measured in one run against a private
// PulseAudio server with tones playing into the microphone and the
// speakers:
//
//   1. reference: two `parecord` processes recording the same two sources
//      into WAV files (their CPU time and wake-ups from the kernel);
//   2. the two PulseAudio streams of this library read and thrown away;
//   3. a recording through the Recorder and the capture factory (streams,
//      resamplers, filters, WAV writers);
//   4. the same while two busy processes spin on the processors.
//
// CPU is per minute of audio; wake-ups are voluntary context switches per
// second summed over the process's threads (/proc/<pid>/task/*/status).
//
//   bench_recording [seconds]   (default 60 per phase; real time)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "record/capture.h"
#include "record/recorder.h"
#include "record/test/pulse_fixture.h"
#include "tapedeck/pulse/capture.h"

namespace {

using record::testing::PulseServer;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// Returns CPU time summed over every thread of this process, so a difference taken around a phase
// includes the device, resampler and writer threads as well as the main one; the parecord children
// are not counted here but through wait4.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Returns the first three fields of /proc/loadavg (the 1, 5 and 15 minute load averages), printed
// so a run on a busy machine can be told apart.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Context switches of every thread of `pid` alive now, by thread id.
struct Switches {
  int64_t voluntary = 0, involuntary = 0;
};
// If the task directory cannot be listed (the process has gone), the iterator reports through ec
// and the map comes back empty; a thread whose status cannot be read keeps zero counts.
std::map<std::string, Switches> ThreadSwitches(pid_t pid) {
  std::map<std::string, Switches> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(e.path() / "status");
    std::string line;
    Switches s;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string key;
      int64_t v = 0;
      in >> key >> v;
      // The keys in the status file carry a trailing colon, so the comparison includes it.
      if (key == "voluntary_ctxt_switches:") s.voluntary = v;
      if (key == "nonvoluntary_ctxt_switches:") s.involuntary = v;
    }
    out[e.path().filename().string()] = s;
  }
  return out;
}

// Switches between two samples; threads born in between count from zero.
Switches SwitchesBetween(const std::map<std::string, Switches>& a, const std::map<std::string, Switches>& b) {
  // Only threads present in the later sample are summed: a thread alive at a and b with 100 then
  // 130 voluntary switches adds 30, a new one with 5 adds 5, and one that ended in between adds
  // nothing.
  Switches d;
  for (const auto& [tid, s] : b) {
    auto it = a.find(tid);
    d.voluntary += s.voluntary - (it == a.end() ? 0 : it->second.voluntary);
    d.involuntary += s.involuntary - (it == a.end() ? 0 : it->second.involuntary);
  }
  return d;
}

struct Players {
  // -1 means no player was started.
  pid_t mic = -1, speakers = -1;
};

// Plays a 440 Hz tone at 44.1 kHz into the mic sink and a 1 kHz tone at 48 kHz into the speakers,
// both at amplitude 12000; any failure ends the whole program.
Players StartTones(const PulseServer& s, double seconds) {
  Players p;
  auto a = s.StartPlaying(PulseServer::kMicSink, record::testing::Tone(440, seconds, 44100, 12000), 44100);
  auto b = s.StartPlaying(PulseServer::kSpeakers, record::testing::Tone(1000, seconds, 48000, 12000), 48000);
  if (!a || !b) {
    std::fprintf(stderr, "cannot play: %s\n", (!a ? a.error() : b.error()).message().c_str());
    std::exit(1);
  }
  p.mic = *a;
  p.speakers = *b;
  return p;
}

// Waits for both tone players so each phase starts with a fresh pair; their results are ignored.
void Reap(const PulseServer& s, const Players& p) {
  (void)s.WaitPlayer(p.mic);
  (void)s.WaitPlayer(p.speakers);
}

struct Figures {
  double cpu = 0;      // seconds of CPU
  double wall = 0;     // seconds
  // switchWall is shorter than wall because the first second of each phase is left out of the
  // switch counts.
  Switches switches;   // over `switchWall` seconds
  double switchWall = 0;
};

// Scales CPU to one minute of audio and to a share of a core: 0.6 s CPU over 60 s of audio and 60
// s wall prints 0.600 s per minute and 1.00 %.
void Print(const char* what, const Figures& f, double audioSeconds) {
  std::printf("%-44s %7.3f s CPU per minute  %6.2f %% of a core  %7.0f wake-ups/s (+%.0f involuntary)\n", what,
              f.cpu / audioSeconds * 60, f.cpu / f.wall * 100,
              static_cast<double>(f.switches.voluntary) / f.switchWall,
              static_cast<double>(f.switches.involuntary) / f.switchWall);
}

// Two parecord processes on the sources the recorder reads, in the formats
// it asks for, writing WAV files.
Figures Parecord(const PulseServer& s, double seconds) {
  // The child points PULSE_SERVER at the private server before exec; if exec fails it leaves with
  // _exit(127) so none of the parent's cleanup runs in the copy.
  auto spawn = [&](const char* device, const char* format, int rate, int channels, const std::string& file) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("PULSE_SERVER", s.Address().c_str(), 1);
      std::string r = fmt::format("--rate={}", rate), c = fmt::format("--channels={}", channels),
                  fo = fmt::format("--format={}", format);
      execlp("parecord", "parecord", "-d", device, fo.c_str(), r.c_str(), c.c_str(), "--file-format=wav", file.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  // Same rates, channel counts and sample formats as the tones that StartTones plays into each
  // side.
  const pid_t a = spawn("@DEFAULT_SOURCE@", "s16le", 44100, 1, s.Dir() + "/parecord-me.wav");
  const pid_t b = spawn("@DEFAULT_MONITOR@", "float32le", 48000, 2, s.Dir() + "/parecord-them.wav");
  // The first second is skipped so start-up is not in the wake-up figures; the CPU figure still
  // covers each child's whole life.
  std::this_thread::sleep_for(Seconds(1));
  auto a0 = ThreadSwitches(a), b0 = ThreadSwitches(b);
  std::this_thread::sleep_for(Seconds(seconds - 1));
  auto a1 = ThreadSwitches(a), b1 = ThreadSwitches(b);
  Figures f;
  f.wall = seconds;
  f.switchWall = seconds - 1;
  Switches sa = SwitchesBetween(a0, a1), sb = SwitchesBetween(b0, b1);
  f.switches = {sa.voluntary + sb.voluntary, sa.involuntary + sb.involuntary};
  for (pid_t pid : {a, b}) {
    // SIGINT lets parecord end its file; wait4 then reaps the child and returns its resource
    // usage.
    kill(pid, SIGINT);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    // User plus system time, whole seconds and microseconds added separately: 0.4 s + 500000 µs
    // user and 0.1 s system gives 1.0 s.
    f.cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return f;
}

// The two device streams alone, frames taken and thrown away.
Figures BareStreams(double seconds) {
  auto mic = tapedeck::pulse::MicSource::New();
  auto sys = tapedeck::pulse::SystemAudioSource::New();
  auto ctx = base::Context::Background().WithCancel();
  // A started source returns an empty Error, so either device failing to start is truthy here.
  if (mic->Start(ctx) || sys->Start(ctx)) {
    std::fprintf(stderr, "bare streams: devices did not start\n");
    std::exit(1);
  }
  // Each drain loop ends only when Take stops returning kOk; the joins below wait on that
  // happening after the cancel.
  auto drain = [&](tapedeck::Source& s) {
    tapedeck::Frame f;
    while (s.Frames()->Take(f) == base::TakeStatus::kOk) {
    }
  };
  const double cpu0 = CpuSeconds();
  std::thread a([&] { drain(*mic); }), b([&] { drain(*sys); });
  std::this_thread::sleep_for(Seconds(1));
  // Counts every thread of this process, the sleeping main thread and both drain threads included.
  auto s0 = ThreadSwitches(getpid());
  std::this_thread::sleep_for(Seconds(seconds - 1));
  auto s1 = ThreadSwitches(getpid());
  ctx.Cancel();
  a.join();
  b.join();
  Figures f;
  f.cpu = CpuSeconds() - cpu0;
  f.wall = seconds;
  f.switches = SwitchesBetween(s0, s1);
  f.switchWall = seconds - 1;
  return f;
}

struct Recording {
  Figures fig;
  double me = 0, them = 0;  // seconds of audio in each track
  // -1 marks a value that was not read from the manifest or the stop result.
  int64_t meDrops = -1, themDrops = -1;
  int outcome = -1;
};

// Uses a Factory with no overrides, so the real PulseAudio sources and the full filter chains are
// built.
Recording Record(const fs::path& root, double seconds) {
  auto factory = std::make_shared<record::Factory>();
  record::Recorder::Deps deps;
  deps.Root = root;
  deps.Factory = factory;
  record::Recorder rec(deps);

  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  auto name = rec.Start("bench");
  if (!name) {
    std::fprintf(stderr, "%s\n", name.error().message().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(Seconds(1));
  auto s0 = ThreadSwitches(getpid());
  // Sleeps until the phase's end measured from before Start, so start-up time is part of the phase
  // rather than added to it.
  std::this_thread::sleep_until(wall0 + Seconds(seconds));
  auto s1 = ThreadSwitches(getpid());
  const double wall = Seconds(std::chrono::steady_clock::now() - wall0).count();
  // CPU is read after Stop so flushing and closing the WAV files count.
  auto res = rec.Stop();
  Recording r;
  r.fig.cpu = CpuSeconds() - cpu0;
  r.fig.wall = wall;
  r.fig.switches = SwitchesBetween(s0, s1);
  r.fig.switchWall = wall - 1;
  r.outcome = res ? res->Outcome : -1;

  std::ifstream mf(root / *name / "manifest.json");
  // Parsing without exceptions yields a discarded value on bad or missing JSON, caught by the
  // check below.
  auto m = nlohmann::json::parse(mf, nullptr, false);
  if (m.is_discarded() || m["tracks"].size() != 2) {
    std::fprintf(stderr, "no manifest\n");
    std::exit(1);
  }
  // Frames are at the 16 kHz the chains resample to: 960000 frames written reads as 60 s of audio.
  r.me = m["tracks"][0].value("frames_written", 0.0) / 16000;
  r.them = m["tracks"][1].value("frames_written", 0.0) / 16000;
  // A track without a drops entry reads as -1.
  r.meDrops = m["tracks"][0].value("drops", int64_t{-1});
  r.themDrops = m["tracks"][1].value("drops", int64_t{-1});
  return r;
}

void PrintRecording(const char* what, const Recording& r, const Figures& parecord, double seconds) {
  Print(what, r.fig, seconds);
  // The CPU ratio divides by the parecord figure measured over the same number of seconds.
  std::printf("%-44s ratio to parecord %.2f; outcome %d; drops me %lld, them %lld; audio me %.3f s, them %.3f s "
              "of %.3f s wall\n",
              "", r.fig.cpu / parecord.cpu, r.outcome, static_cast<long long>(r.meDrops),
              static_cast<long long>(r.themDrops), r.me, r.them, r.fig.wall);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  // Each phase sleeps one second before its first sample and divides by seconds minus one, so
  // shorter runs would give a zero or negative interval.
  if (seconds < 2) {
    std::fprintf(stderr, "at least 2 seconds\n");
    return 1;
  }
  auto server = PulseServer::Start();
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  (*server)->UseInThisProcess();
  const fs::path root = (*server)->Dir() + "/records";
  std::printf("load average at the start: %s\n", LoadAverage().c_str());

  // Tones run one second past the phase so audio keeps flowing until the measurement ends.
  Players p = StartTones(**server, seconds + 1);
  const Figures parecord = Parecord(**server, seconds);
  Reap(**server, p);
  Print("two parecord processes (reference)", parecord, seconds);

  p = StartTones(**server, seconds + 1);
  const Figures bare = BareStreams(seconds);
  Reap(**server, p);
  Print("two bare streams of this library", bare, seconds);

  p = StartTones(**server, seconds + 1);
  const Recording quiet = Record(root, seconds);
  Reap(**server, p);
  PrintRecording("two-track recording", quiet, parecord, seconds);

  p = StartTones(**server, seconds + 1);
  auto hogs = record::testing::CpuHogs::Start(2);
  if (!hogs) {
    std::fprintf(stderr, "%s\n", hogs.error().message().c_str());
    return 1;
  }
  const Recording loaded = Record(root, seconds);
  // Ends the hogs before waiting for the tones, so they load the machine only while the loaded
  // recording runs.
  hogs->reset();
  Reap(**server, p);
  PrintRecording("two-track recording, two CPU hogs", loaded, parecord, seconds);
  std::printf("load average at the end: %s\n", LoadAverage().c_str());
  return 0;
}
