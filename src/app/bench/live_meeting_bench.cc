// A whole meeting as the program records and transcribes it, at the cost of
// the real models: the Recorder with its real capture chains, WAV writers
// and flush cadence records two tracks fed by paced sources (speech-like
// audio on the microphone, three voices taking turns on the computer's
// sound); the LiveHelper runs the real rechevik-live beside it at the
// priority the program gives it; at the stop the finishing helper writes
// the draft and the processing job runs by itself, as the program wires it.
// Then the same tracks, copied without out/live, go through the processing
// job cold, as «Разбор» runs it without the live work.
//
//   bench_live_meeting MODELDIR DIARIZEDIR WORKDIR MINUTES [SPEED [keep-priority] [favour-jobs] [rt-capture]]
//
// MODELDIR: the recognition models (src/asr/bench/make_big_encoder.py and
// make_big_decoding.py for the real cost); DIARIZEDIR: the diarization
// models (build/bench/diarize_models_real). SPEED > 1 feeds the tracks that
// many times faster than real time while the live work is at most
// kLagLimit behind and until the last kRealTimeTail of the meeting, which
// is always fed in real time, so that the stop finds the live work where a
// real-time recording would. The helper takes the lowest priority, as in
// the program, unless keep-priority is given: then it runs at this
// program's priority (as the program's setting for busy machines does).
//
// On a machine whose cores are busy with other work, threads at the usual
// priority can wait seconds for a core, which trips the recorder's 3 s
// stall watchdog and ends the recording. Started as the leader of a
// session of its own (setsid), the benchmark raises its autogroup to nice
// -10 while it records, as a desktop favours the program in front of the
// user, and puts it back at 0 at the stop, before anything is timed (with
// favour-jobs it stays at -10 for the jobs too, which then get the share
// of the machine that a quieter one would give them); the helper at the
// lowest priority has an autogroup of its own. Even so, a helper at the
// usual priority (keep-priority) shares the autogroup and its busy threads
// starved the recording for 3 s on a loaded machine; with rt-capture the
// session's threads (the paced sources, the filters' pumps, the writers)
// run under SCHED_FIFO, as a sound server's capture does, while the helper,
// the jobs and everything else keep the usual policy.
//
// Prints: the load average at each step; when the transcript files appear
// after the stop (the draft, then the final one); the CPU time of the
// helpers (from the children's usage: the following ones, the finishing
// one); the wall and CPU time of the cold job; whether the final outputs
// equal the cold ones.
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/process.h"
#include "asr/bench/speech_like.h"
#include "asr/engine.h"
#include "asr/engine_cache.h"
#include "asr/transcribe.h"
#include "diarize/bench/speech_turns.h"
#include "diarize/diarize.h"
#include "platform/command.h"
#include "platform/sherpa_lib.h"
#include "record/capture.h"
#include "record/live.h"
#include "record/recorder.h"
#include "tapedeck/testing/fake_source.h"
#include "transcript/live.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRate = 16000;
constexpr double kLagLimit = 50;       // seconds of audio the live work may lag at full speed
constexpr double kRealTimeTail = 120;  // seconds of audio at the end always fed in real time
const char* const kOutputs[] = {"out/me.json",    "out/them.json",  "out/dialogue.json", "transcript.md",
                                "transcript.srt", "transcript.vtt", "transcript.txt"};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double childrenCPU() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The nice value of this session's autogroup, when this process leads it.
void setAutogroupNice(int nice) {
  if (::getsid(0) != ::getpid()) return;
  if (FILE* f = std::fopen("/proc/self/autogroup", "w")) {
    std::fprintf(f, "%d", nice);
    std::fclose(f);
  }
}

// The calling thread's policy: real-time (as the sound server's capture
// threads run) or the usual one. Threads inherit it from their creator.
void setRealtime(bool on) {
  sched_param p{};
  p.sched_priority = on ? 5 : 0;
  if (::sched_setscheduler(0, on ? SCHED_FIFO : SCHED_OTHER, &p) != 0 && on)
    std::fprintf(stderr, "real-time capture threads: %s\n", std::strerror(errno));
}

// Tells the LiveHelper of the meeting from a thread at the usual policy,
// so that the helper's threads and processes never inherit the capture's.
class usualPolicyWatcher final : public record::MeetingWatcher {
 public:
  explicit usualPolicyWatcher(std::shared_ptr<record::LiveHelper> live) : live_(std::move(live)) {}
  void Started(const std::string& name, const fs::path& dir) override {
    setRealtime(false);
    live_->Started(name, dir);
  }
  void Stopped(const std::string& name, const fs::path& dir) override { live_->Stopped(name, dir); }

 private:
  std::shared_ptr<record::LiveHelper> live_;
};

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t cachedChunks(const std::string& dir) {
  size_t n = 0;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".json";
  return n;
}

int run(const std::string& modelDir, const std::string& diarizeDir, const std::string& work, double minutes,
        double speed, bool lowestPriority, bool favourJobs, bool rtCapture) {
  const double seconds = minutes * 60;
  const int64_t blocks = int64_t(seconds * 10);  // 100 ms blocks
  std::printf("load average at the start: %s\n", loadAverage().c_str());
  std::printf("meeting of %.0f min, fed at up to %.1fx real time (the last %.0f s in real time); helper at %s\n",
              minutes, speed, std::min(seconds, kRealTimeTail),
              lowestPriority ? "the lowest priority" : "this program's priority");

  const std::string ortLib = std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so";
  asr::SetORTLibOverride(ortLib);
  platform::SetSherpaLibOverride(std::string(RECH_BINARY_DIR) + "/lib/libsherpa-onnx-c-api.so");
  diarize::SetDir(diarizeDir);
  fs::remove_all(work);
  const std::string root = work + "/records", coldRoot = work + "/cold";
  fs::create_directories(root);
  fs::create_directories(coldRoot);

  const std::vector<float> me = asr::bench::speechLike(seconds, 8);
  const auto them = diarize::bench::speechLikeTurns(seconds);
  std::printf("remote side: %d turns of three voices, %.0f s voiced\n", them.turns, them.voicedSeconds);

  // As in the program, where dictation loads the shared engine at start-up
  // and keeps it (its memory is there; each job loads an engine of its own).
  auto loadStart = Clock::now();
  if (auto e = asr::WarmEngine(modelDir)) return std::fprintf(stderr, "engine: %s\n", e.message().c_str()), 1;
  std::printf("dictation's engine loaded in this process in %.1f s\n", since(loadStart));
  std::fflush(stdout);

  // The live view's progress, for the pace of the sources.
  std::atomic<double> liveDone{0};
  std::string meetingDir;
  std::mutex dirMu;

  auto processor = std::make_shared<app::meetingProcessor>(app::meetingProcessor::Deps{.root = root, .modelDir = modelDir});
  std::mutex mu;
  Clock::time_point finalStart{}, finalEnd{};
  double finalCPU = 0;
  base::Error jobErr;
  bool jobDone = false;
  // As the program's start-up wires it (app/startup.cc).
  auto live = std::make_shared<record::LiveHelper>(record::LiveHelper::Options{
      .program = std::string(RECH_BINARY_DIR) + "/bin/rechevik-live",
      .modelDir = modelDir,
      .ortLib = ortLib,
      .lowestPriority = lowestPriority,
      .AfterStop = [&](const std::string& name, const fs::path&) {
        auto start = Clock::now();
        double cpu0 = processCPU();
        app::LowerThreadPriority();
        base::Error err = processor->Process(base::Context::Background(), name, 0);
        std::lock_guard l(mu);
        finalStart = start;
        finalEnd = Clock::now();
        finalCPU = processCPU() - cpu0;
        jobErr = err;
        jobDone = true;
      }});

  std::shared_ptr<tapedeck::testing::PacedSource> sources[2];
  // A source is asked only once started, when sources[k] is set.
  auto pace = [&](int k) {
    return [&, k]() -> std::chrono::nanoseconds {
      const double heard = double(sources[k]->framesSent()) / kRate;
      const bool fast = speed > 1 && heard < seconds - kRealTimeTail && heard - liveDone.load() < kLagLimit;
      return std::chrono::nanoseconds(int64_t(1e8 / (fast ? speed : 1)));
    };
  };
  auto factory = std::make_shared<record::Factory>();
  factory->Logger = base::SLogger::Text(base::Level::kWarn);
  factory->MakeMic = [&] {
    sources[0] = std::make_shared<tapedeck::testing::PacedSource>(tapedeck::testing::PacedSource::Options{
        .format = {kRate, 1, 16, false},
        .maxBlocks = blocks,
        .closeAfterMax = false,
        .sample = [&](int64_t i, int) { return size_t(i) < me.size() ? double(me[size_t(i)]) : 0.0; },
        .pace = pace(0)});
    return sources[0];
  };
  factory->MakeSystemAudio = [&] {
    sources[1] = std::make_shared<tapedeck::testing::PacedSource>(tapedeck::testing::PacedSource::Options{
        .format = {kRate, 2, 32, true},
        .maxBlocks = blocks,
        .closeAfterMax = false,
        .sample = [&](int64_t i, int) { return size_t(i) < them.pcm.size() ? double(them.pcm[size_t(i)]) : 0.0; },
        .pace = pace(1)});
    return sources[1];
  };
  record::Recorder recorder(
      {.Root = root,
       .Factory = factory,
       .Tab = nullptr,
       .Clips = nullptr,
       .Random = nullptr,
       .Watcher = std::make_shared<usualPolicyWatcher>(live)});

  setAutogroupNice(-10);
  std::printf("while recording: %s", readText("/proc/self/autogroup").c_str());
  const double cpuChildren0 = childrenCPU();
  auto recStart = Clock::now();
  // The recorder starts its session's thread before it tells the watcher,
  // which puts this thread back to the usual policy.
  if (rtCapture) setRealtime(true);
  auto name = recorder.Start("замер");
  setRealtime(false);
  if (!name) return std::fprintf(stderr, "start: %s\n", name.error().message().c_str()), 1;
  const std::string dir = root + "/" + *name;

  // Watches the live view and the helpers. The children's usage counts a
  // helper once it has been waited for: the following helper is, before the
  // finishing one starts, so the usage when the finishing helper is first
  // seen is the following helpers' CPU time.
  std::atomic<bool> stopped{false}, quit{false};
  double followingCPU = -1;  // guarded by mu
  std::thread sampler([&] {
    std::set<int> following;
    while (!quit) {
      for (int pid : live->running()) {
        if (!stopped) {
          following.insert(pid);
        } else if (!following.count(pid)) {
          std::lock_guard l(mu);
          if (followingCPU < 0) followingCPU = childrenCPU() - cpuChildren0;
        }
      }
      try {
        auto v = nlohmann::json::parse(readText(dir + "/" + transcript::liveViewFile));
        liveDone = v.at("done").get<double>();
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  // Feeds until both tracks hold the whole meeting.
  int lastMinute = -1;
  while (!sources[0] || !sources[1] || sources[0]->framesSent() < blocks * 1600 ||
         sources[1]->framesSent() < blocks * 1600) {
    std::this_thread::sleep_for(5ms);
    if (recorder.Levels().failed) {
      std::fprintf(stderr, "the recording failed after %.1f s\n", since(recStart));
      quit = true;
      sampler.join();
      return 1;
    }
    double heard = sources[0] ? double(sources[0]->framesSent()) / kRate : 0;
    if (int(heard / 60) != lastMinute && int(heard / 60) % 5 == 0) {
      lastMinute = int(heard / 60);
      std::printf("  %5.1f min of audio after %6.1f s; live work done up to %6.1f s; load %s\n", heard / 60,
                  since(recStart), liveDone.load(), loadAverage().c_str());
      std::fflush(stdout);
    }
  }
  const double recWall = since(recStart);
  const double doneAtStop = liveDone.load();
  const size_t meCached = cachedChunks(transcript::chunkCacheDir(dir, "me.wav"));
  const size_t themCached = cachedChunks(transcript::chunkCacheDir(dir, "them.wav"));
  const size_t chunksPerTrack = asr::chunkRanges(size_t(blocks) * 1600).size();
  std::printf("recording took %.1f s of wall time for %.1f s of audio; load %s\n", recWall, seconds,
              loadAverage().c_str());
  std::printf("at the stop: live view done up to %.1f s; chunks cached: me %zu, them %zu of %zu each\n", doneAtStop,
              meCached, themCached, chunksPerTrack);
  std::fflush(stdout);

  // The stop, and the transcript files it brings.
  const std::string md = dir + "/transcript.md";
  if (!favourJobs) setAutogroupNice(0);
  std::printf("from the stop on: %s", readText("/proc/self/autogroup").c_str());
  auto stopAt = Clock::now();
  stopped = true;
  auto res = recorder.Stop();
  const double stopCall = since(stopAt);
  if (!res) return std::fprintf(stderr, "stop: %s\n", res.error().message().c_str()), 1;
  double draftAt = -1;
  std::string draft;
  for (;;) {
    {
      std::lock_guard l(mu);
      if (jobDone) break;
    }
    if (draftAt < 0 && fs::exists(md)) {
      draftAt = since(stopAt);
      draft = readText(md);
    }
    std::this_thread::sleep_for(20ms);
  }
  quit = true;
  sampler.join();
  const double helpersCPU = childrenCPU() - cpuChildren0;
  if (jobErr) return std::fprintf(stderr, "job after the stop: %s\n", jobErr.message().c_str()), 1;
  // Negative when the finishing helper was never seen running.
  const double following = followingCPU, finishing = followingCPU < 0 ? -1 : helpersCPU - followingCPU;
  const bool isDraft = draft.starts_with(transcript::draftNotice);
  std::printf("load average after the job: %s\n", loadAverage().c_str());
  std::printf("stop call (tracks closed, manifest written): %.2f s\n", stopCall);
  std::printf("stop -> draft transcript.md: %.1f s (%s)\n", draftAt,
              isDraft ? "a draft" : "NOT a draft: the final transcript came first");
  std::printf("stop -> finishing helper done, job started: %.1f s\n",
              std::chrono::duration<double>(finalStart - stopAt).count());
  std::printf("stop -> final transcript: %.1f s (the job: %.1f s wall, %.1f s CPU of this process)\n",
              std::chrono::duration<double>(finalEnd - stopAt).count(),
              std::chrono::duration<double>(finalEnd - finalStart).count(), finalCPU);
  std::printf("helpers: %d started; CPU %.1f s in all: following %.1f s, finishing %.1f s\n",
              live->starts(), helpersCPU, following, finishing);
  std::printf("live work per minute of recording: following %.2f s CPU, all helpers %.2f s CPU\n",
              following / minutes, helpersCPU / minutes);
  std::fflush(stdout);

  // The same tracks without the live work, as «Разбор» runs the job.
  const std::string cold = coldRoot + "/" + *name;
  fs::create_directories(cold);
  for (const char* f : {"me.wav", "them.wav", "manifest.json"}) fs::copy_file(dir + "/" + f, cold + "/" + f);
  app::meetingProcessor coldJob({.root = coldRoot, .modelDir = modelDir});
  std::printf("cold job starts; load %s\n", loadAverage().c_str());
  std::fflush(stdout);
  double cpu0 = processCPU();
  auto coldStart = Clock::now();
  if (base::Error err = coldJob.Process(base::Context::Background(), *name, 0))
    return std::fprintf(stderr, "cold job: %s\n", err.message().c_str()), 1;
  std::printf("cold job: %.1f s wall, %.1f s CPU; load %s\n", since(coldStart), processCPU() - cpu0,
              loadAverage().c_str());
  int differ = 0;
  for (const char* f : kOutputs)
    if (readText(dir + "/" + f) != readText(cold + "/" + f)) {
      std::printf("differs from the cold run: %s\n", f);
      differ++;
    }
  std::printf("final outputs %s the cold run's\n", differ ? "DIFFER from" : "are byte-equal to");
  return differ ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool lowest = true, favourJobs = false, rtCapture = false, known = true;
  for (int i = 6; i < argc; i++) {
    std::string o = argv[i];
    if (o == "keep-priority") lowest = false;
    else if (o == "favour-jobs") favourJobs = true;
    else if (o == "rt-capture") rtCapture = true;
    else known = false;
  }
  if (argc >= 5 && known)
    return run(argv[1], argv[2], argv[3], std::stod(argv[4]), argc >= 6 ? std::stod(argv[5]) : 1, lowest, favourJobs, rtCapture);
  // Without arguments (as scripts/bench.sh runs every benchmark) there is
  // nothing to measure: the models take a separate step to build.
  std::fprintf(stderr, "usage: %s MODELDIR DIARIZEDIR WORKDIR MINUTES [SPEED [keep-priority] [favour-jobs] [rt-capture]]\n", argv[0]);
  return argc == 1 ? 0 : 2;
}
