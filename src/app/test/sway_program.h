// The real program in a headless sway session, for tests and benchmarks:
// run as the session's user (see platform/testing/sway.h) with its own data
// folder holding the given models, a private PulseAudio server whose
// microphone the caller feeds, a stand-in cue player on PATH that notes
// each sound it is asked to play, and foot running `cat` into a file as the
// focused window, with the paste chord set to Ctrl+Shift+V for it.
//
// In the sway configuration lines given, KEY stands for the full path of
// rechevik-key; the program's port is in .env.rechev of the session's home,
// which is both the program's and the compositor's working folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/testing/sway.h"
#include "record/test/pulse_fixture.h"

namespace app::testing {

class SwayProgram {
 public:
  SwayProgram(const std::string& modelsDir, const std::string& swayConfig, const platform::testing::Env& env = {});
  ~SwayProgram();
  SwayProgram(const SwayProgram&) = delete;
  SwayProgram& operator=(const SwayProgram&) = delete;

  // Empty when everything runs; else why not.
  const std::string& error() const { return error_; }
  platform::testing::Sway& sway() { return *sway_; }
  // The program's HTTP port and its meeting folders' parent.
  int port() const { return port_; }
  std::string recordsDir() const { return sway_->home() + "/data/records"; }
  record::testing::PulseServer& pulse() { return *pulse_; }

  // What the target window has written to its file.
  std::string Typed() const;
  // Waits until the file has grown past `from` by at least `bytes`; what it
  // grew by.
  std::string TypedAfter(size_t from, size_t bytes, std::chrono::milliseconds within) const;
  // The program's standard error.
  std::string Log() const;
  // What sway and the commands of its bindings (rechevik-key) printed.
  std::string SessionLog() const;
  bool WaitForLog(const std::string& text, int times, std::chrono::milliseconds within) const;
  // How often the cue `sound` (a file name) was played.
  int Cues(const std::string& sound) const;
  bool WaitForCues(const std::string& sound, int times, std::chrono::milliseconds within) const;
  // Ends the program with SIGTERM; its exit status (-1: not a normal exit).
  int Stop();

 private:
  std::string error_;
  int port_ = 0;
  std::unique_ptr<platform::testing::Sway> sway_;
  std::unique_ptr<record::testing::PulseServer> pulse_;
  std::unique_ptr<platform::testing::SessionProcess> foot_;
  std::unique_ptr<platform::testing::SessionProcess> program_;
};

}  // namespace app::testing
