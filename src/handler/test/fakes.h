// Test doubles of the recorder and the processing job, and a live server
// around the handler.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handler/handler.h"

namespace handler::testing {

// A recorder with every extra; what it answers is set by the test.
class FakeRecorder : public Recorder, public MicRecorder, public TabRecorder, public HumanNameSetter {
 public:
  std::string CurrentName() const override {
    std::lock_guard l(mu);
    return name;
  }
  // levelsCalls counts every call, outside the lock. The stream tests watch it to tell whether the
  // levels loop is still polling.
  record::LevelsSnapshot Levels() const override {
    levelsCalls++;
    std::lock_guard l(mu);
    return levels;
  }
  // A non-empty name is the whole recording state, so tests fake a running recording by setting
  // name directly.
  bool Recording() const override {
    std::lock_guard l(mu);
    return !name.empty();
  }
  base::Result<std::string> Start(std::string_view humanName) override {
    return StartWith(humanName, {});
  }
  // "stop" is logged even when nothing is recording, and the call then returns ErrNotRecording.
  // Otherwise the name is cleared and the preset stopResult is returned, the same one every time.
  base::Result<record::StopResult> Stop() override {
    std::lock_guard l(mu);
    calls.push_back("stop");
    if (name.empty()) return record::ErrNotRecording;
    name.clear();
    return stopResult;
  }
  bool MicMuted() const override {
    std::lock_guard l(mu);
    return muted;
  }
  // Muting is refused unless a recording runs, and it leaves calls untouched.
  base::Error SetMicMuted(bool on) override {
    std::lock_guard l(mu);
    if (name.empty()) return record::ErrNotRecording;
    muted = on;
    return {};
  }
  // The call is logged before any check, so refused starts show in Calls too. startErr is checked
  // after the already-recording test and leaves all state as it was. Every success gets the same
  // folder name.
  base::Result<std::string> StartWith(std::string_view humanName, record::StartOptions o) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("start {} tab={} rate={} muted={}", humanName, o.Tab, o.Rate, o.MicMuted));
    if (!name.empty()) return record::ErrAlreadyRecording;
    if (startErr) return startErr;
    name = "2024-05-17_14-30_ab12";
    tab = o.Tab;
    muted = o.MicMuted;
    return name;
  }
  // Goes through StartWith with tab on and the given rate, so it is logged and refused the same
  // way.
  base::Result<std::string> StartTab(std::string_view humanName, int rate) override {
    return StartWith(humanName, {true, rate, false});
  }
  // Works only during a recording started with tab on. It logs the track and the byte count, e.g.
  // "push them 1048576", and drops the data.
  base::Error PushTab(std::string_view track, std::vector<uint8_t> pcm) override {
    std::lock_guard l(mu);
    if (name.empty() || !tab) return record::ErrNotTabRecording;
    calls.push_back(fmt::format("push {} {}", track, pcm.size()));
    return {};
  }
  // Only logs the call; human keeps whatever the test put there.
  void SetHumanName(std::string_view folder, std::string_view humanName) override {
    std::lock_guard l(mu);
    calls.push_back(fmt::format("human {} {}", folder, humanName));
  }
  // Empty whenever no recording runs, whatever human holds.
  std::string CurrentHumanName() const override {
    std::lock_guard l(mu);
    return name.empty() ? "" : human;
  }

  // Returns a copy taken under the lock, so a test can read it while server threads append.
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }

  // Guards every field below except levelsCalls; it is mutable so the const overrides can lock it.
  mutable std::mutex mu;
  mutable std::atomic<int> levelsCalls{0};
  std::string name;
  std::string human;
  bool tab = false;
  bool muted = false;
  base::Error startErr;
  record::LevelsSnapshot levels;
  record::StopResult stopResult;
  std::vector<std::string> calls;
};

// Only the required operations, none of the extras.
class PlainRecorder : public Recorder {
 public:
  std::string CurrentName() const override { return ""; }
  record::LevelsSnapshot Levels() const override { return {0.5, 0.25, 1500, true, {}}; }
  bool Recording() const override { return false; }
  // Start succeeds with the name "m" every time while Recording stays false, and Stop always
  // refuses.
  base::Result<std::string> Start(std::string_view) override { return std::string("m"); }
  base::Result<record::StopResult> Stop() override { return record::ErrNotRecording; }
};

// A job that runs until Cancel or Finish.
class FakeProcessor : public Processor {
 public:
  // Blocks the calling request thread until Cancel or Finish. The wait releases mu, so Status,
  // Cancel and WaitRunning work meanwhile. A running job makes a second call answer ErrBusy, and a
  // preset result is returned without running.
  base::Error Process(const base::Context&, std::string_view name, int speakers) override {
    std::unique_lock l(mu);
    if (running) return ErrBusy;
    if (result) return result;
    running = true;
    status = {std::string(name), "разметка голосов", 1, ""};
    lastSpeakers = speakers;
    // Wakes WaitRunning, which the tests use to know the job has started.
    cv.notify_all();
    cv.wait(l, [&] { return canceled || finished; });
    running = false;
    bool wasCanceled = canceled;
    // Both flags are cleared for the next run. A Finish made while no job runs stays set, so the
    // next Process ends at once.
    canceled = finished = false;
    return wasCanceled ? base::Errorf("разбор: {}", base::ErrCanceled) : base::Error{};
  }
  // Marks only a running job, so a stray Cancel does not end the next one.
  void Cancel() override {
    std::lock_guard l(mu);
    if (running) canceled = true;
    cv.notify_all();
  }
  // Busy means a live job or fakeBusy. status keeps the last job's values after that job ends.
  std::pair<ProcessStatus, bool> Status() override {
    std::lock_guard l(mu);
    return {status, running || fakeBusy};
  }
  void WaitRunning() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return running; });
  }
  void Finish() {
    std::lock_guard l(mu);
    finished = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool running = false, canceled = false, finished = false;
  bool fakeBusy = false;  // report busy with `status` without a job
  ProcessStatus status;
  base::Error result;  // returned at once instead of running
  int lastSpeakers = -1;
};

// The library's default socket options include SO_REUSEPORT, with which
// the kernel may hand a port already bound by another test process to a
// second "free port" bind and split the connections between them.
inline void ExclusivePort(httplib::Server& svr) {
  // Replaces the library's socket-option callback, so only SO_REUSEADDR is set. It must be
  // installed before the bind.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

// The handler on a free loopback port.
class LiveServer {
 public:
  // Routes are mounted and socket options set before binding to a free loopback port. The
  // constructor then waits until the listener runs, so the first request cannot race it.
  explicit LiveServer(std::shared_ptr<Handler> h) : h_(std::move(h)) {
    Mount(svr_, h_);
    ExclusivePort(svr_);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The handler is closed first, then the server is stopped and its thread joined. The stream test
  // expects an open levels stream to end within this teardown.
  ~LiveServer() {
    h_->Close();
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    // URL encoding is off so test paths such as "%2e%2e" or "%00" reach the server exactly as
    // written. The long read timeout covers requests held open, such as a running job.
    c.set_url_encode(false);
    c.set_read_timeout(30, 0);
    return c;
  }

 private:
  std::shared_ptr<Handler> h_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace handler::testing
