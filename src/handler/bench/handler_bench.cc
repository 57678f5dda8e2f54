// The HTTP interface under load: the meetings list over a large archive,
// and what one open status stream costs the process.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "handler/handler.h"
#include "handler/test/fakes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// 1000 meetings, each with a manifest, both tracks and two attachments.
class Archive {
 public:
  Archive() {
    char tmpl[] = "/tmp/bench-handler-XXXXXX";
    top_ = mkdtemp(tmpl);
    for (int i = 0; i < 1000; ++i) {
      fs::path m = top_ / fmt::format("2024-{:02}-{:02}_{:02}-{:02}_{:04x}", 1 + i % 12, 1 + i % 28, i % 24, i % 60, i);
      fs::create_directories(m / "attachments");
      std::ofstream(m / "manifest.json")
          << R"({"started_at":"2024-05-17T14:30:05+03:00","ended_at":"2024-05-17T15:30:05+03:00",)"
          << R"("duration_seconds":3600,"human_name":"Встреча )" << i << "\"}";
      std::ofstream(m / "me.wav") << std::string(32768, '\0');
      std::ofstream(m / "them.wav") << std::string(32768, '\0');
      std::ofstream(m / "attachments/a.png") << "png";
      std::ofstream(m / "attachments/b.txt") << "txt";
    }
  }
  ~Archive() { fs::remove_all(top_); }
  std::string root() const { return top_.string(); }

 private:
  fs::path top_;
};

Archive& TheArchive() {
  static Archive a;
  return a;
}

double ProcessCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The server works on its own threads, so the CPU that counts is the
// process's, per call.
void ReportProcessCPU(benchmark::State& state, double cpu0) {
  state.counters["process_cpu_ms"] =
      benchmark::Counter((ProcessCPUSeconds() - cpu0) * 1000 / static_cast<double>(state.iterations()));
}

void BM_MeetingsRoute(benchmark::State& state) {
  auto journal = std::make_shared<journal::Journal>(TheArchive().root());
  handler::testing::LiveServer s(handler::New(nullptr, journal, nullptr, nullptr));
  auto c = s.Client();
  c.set_keep_alive(true);
  size_t bytes = 0;
  double cpu0 = ProcessCPUSeconds();
  for (auto _ : state) {
    auto res = c.Get("/api/meetings");
    if (!res || res->status != 200) state.SkipWithError("request failed");
    bytes = res->body.size();
  }
  ReportProcessCPU(state, cpu0);
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

// Reference: the same listing and encoding without HTTP.
void BM_JournalListAndEncode(benchmark::State& state) {
  journal::Journal j(TheArchive().root());
  double cpu0 = ProcessCPUSeconds();
  for (auto _ : state) {
    auto list = j.List();
    base::JsonWriter w;
    w.BeginArray();
    for (const auto& m : *list) journal::WriteMeetingJSON(w, m);
    w.EndArray();
    benchmark::DoNotOptimize(w.Finish());
  }
  ReportProcessCPU(state, cpu0);
}

// Process CPU time per minute of wall time with `streams` pages connected
// (0 is the idle server, the reference).
void BM_LevelsStreamCPU(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  auto rec = std::make_shared<handler::testing::FakeRecorder>();
  rec->name = "m";
  rec->levels = {0.42, 0.17, 123456, false};
  auto proc = std::make_shared<handler::testing::FakeProcessor>();
  proc->fakeBusy = true;
  proc->status = {"2024-05-17_14-30", "распознавание", 7, "чанк 3/9"};
  handler::testing::LiveServer s(handler::New(nullptr, nullptr, rec, proc));
  const auto window = std::chrono::seconds(5);
  const std::string url = fmt::format("http://{}/api/record/levels", s.host());
  for (auto _ : state) {
    // The pages are curl processes, so the process's CPU time is the
    // server's alone.
    std::vector<pid_t> clients;
    for (int i = 0; i < streams; ++i) {
      const char* argv[] = {"curl", "-sN", "-o", "/dev/null", url.c_str(), nullptr};
      pid_t pid;
      if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        state.SkipWithError("curl");
        return;
      }
      clients.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connected
    int ticks0 = rec->levelsCalls;
    double cpu0 = ProcessCPUSeconds();
    std::this_thread::sleep_for(window);
    double cpu = ProcessCPUSeconds() - cpu0;
    int ticks = rec->levelsCalls - ticks0;
    for (pid_t pid : clients) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    state.counters["cpu_ms_per_min"] = cpu * 1000 * 60 / static_cast<double>(window.count());
    state.counters["events_per_s"] = ticks / static_cast<double>(window.count());
  }
}

BENCHMARK(BM_MeetingsRoute)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_JournalListAndEncode)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_LevelsStreamCPU)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
