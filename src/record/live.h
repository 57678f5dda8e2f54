// The live transcript helper of the meeting being recorded: rechevik-live
// (transcript/live.h) is started with the meeting and started again
// whenever it dies while the meeting records. At the stop it is killed
// (the chunks it cached stay; the one in flight is lost) and a finishing
// helper recognises the rest and writes the draft; it is given up after
// finishTimeout. Helpers end with the thread that started them, which
// lives until they are done.
//
// Then AfterStop runs on the meeting's supervising thread: the program
// starts the processing job there.
//
// Any thread may call any operation. Destruction kills the helpers and
// waits for the supervising threads, AfterStop included.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "record/recorder.h"

namespace record {

class LiveHelper final : public MeetingWatcher {
 public:
  struct Options {
    std::string program = {};   // the helper executable
    std::string modelDir = {};  // recognition models
    std::string ortLib = {};    // ONNX Runtime library; empty: the helper's search
    std::string diarizeLib = {};  // speech toolkit library; empty: the helper's search
    bool lowestPriority = true;  // false: the helper keeps this program's priority (tests)
    std::chrono::milliseconds restartDelay{1000};
    std::chrono::milliseconds finishTimeout{std::chrono::minutes(10)};
    std::function<void(const std::string& name, const std::filesystem::path& dir)> AfterStop = {};
  };

  explicit LiveHelper(Options o) : o_(std::move(o)) {}
  ~LiveHelper() override;

  void Started(const std::string& name, const std::filesystem::path& dir) override;
  void Stopped(const std::string& name, const std::filesystem::path& dir) override;

  // After a restart of the program: the finishing work for a meeting that
  // was cut off (recovered), then AfterStop, on a thread of its own.
  void Resume(const std::string& name, const std::filesystem::path& dir);

  // How many helpers have been started so far, and the process ids of
  // those running now (for tests and diagnostics).
  int starts() const;
  std::vector<int> running() const;

 private:
  struct meeting;
  void supervise(const std::shared_ptr<meeting>& m, bool following);
  std::vector<std::string> argv(const meeting& m, bool finish) const;
  // Runs one helper to its end; finish ones are killed at the deadline.
  base::Error runOne(const std::shared_ptr<meeting>& m, bool finish);
  void reapDone();

  const Options o_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<meeting>> meetings_;
  int starts_ = 0;
  bool quitting_ = false;
};

}  // namespace record
