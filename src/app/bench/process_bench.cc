// What the processing job adds around the transcript pipeline: a process
// request whose transcript run returns at once, against a plain
// /api/version round trip on the same server.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/process.h"
#include "app/server.h"
#include "handler/handler.h"
#include "platform/file_tree.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRequests = 50;
constexpr char kMeeting[] = "2024-05-17_14-30_ab12";

// The program's server with the HTTP interface and a processing job whose
// transcript run does nothing.
class Program {
 public:
  Program() {
    char tmpl[] = "/tmp/bench-process-XXXXXX";
    top_ = ::mkdtemp(tmpl);
    fs::create_directories(top_ / kMeeting);
    std::ofstream(top_ / kMeeting / "me.wav") << "RIFF";
    auto processor = std::make_shared<app::meetingProcessor>(app::meetingProcessor::Deps{
        .root = top_.string(),
        .transcribe = [](const base::Context&, const std::string&, const std::string&, int) { return base::Error(); },
    });
    api_ = handler::New(std::make_shared<platform::EmbeddedTree>(), std::make_shared<journal::Journal>(top_.string()),
                        nullptr, processor);
    server_ = std::make_unique<app::HttpServer>(
        "bench", [api = api_](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body) {
          api->Serve(req, res, body);
        });
    if (base::Error err = server_->Listen("127.0.0.1:0")) std::abort();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Program() {
    api_->Close();
    server_->Stop();
    thread_.join();
    fs::remove_all(top_);
  }
  int port() const { return server_->port(); }

 private:
  fs::path top_;
  std::shared_ptr<handler::Handler> api_;
  std::unique_ptr<app::HttpServer> server_;
  std::thread thread_;
};

// Median wall time of kRequests requests on one keep-alive connection,
// after one warm-up request.
void run(benchmark::State& state, const std::string& method, const std::string& path) {
  Program program;
  httplib::Client c("127.0.0.1", program.port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  for (auto _ : state) {
    std::vector<double> us;
    for (int i = 0; i <= kRequests; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto res = method == "GET" ? c.Get(path) : c.Post(path, "", "application/json");
      auto t1 = std::chrono::steady_clock::now();
      if (!res || res->status != 200) {
        state.SkipWithError("request failed");
        return;
      }
      if (i > 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    state.counters["median_us"] = us[us.size() / 2];
  }
}

void BM_ProcessRequest(benchmark::State& state) {
  run(state, "POST", std::string("/api/meetings/") + kMeeting + "/process");
}
void BM_VersionRequest(benchmark::State& state) { run(state, "GET", "/api/version"); }

BENCHMARK(BM_ProcessRequest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VersionRequest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
