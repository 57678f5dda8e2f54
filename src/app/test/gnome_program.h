// The real program in a headless GNOME session, for tests and benchmarks:
// started in a folder of its own under the session's home with its own data
// folder holding the given models, a .env.rechev with its port, the paste
// chord given and the records folder, the caller's PulseAudio server as its
// microphone and a stand-in cue player that notes each sound.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/testing/mutter.h"
#include "record/test/pulse_fixture.h"

namespace app::testing {

class GnomeProgram {
 public:
  GnomeProgram(platform::testing::Mutter& m, record::testing::PulseServer& pulse, const std::string& name,
               const std::string& pasteKeys, const platform::testing::Env& env = {});
  ~GnomeProgram();
  GnomeProgram(const GnomeProgram&) = delete;
  GnomeProgram& operator=(const GnomeProgram&) = delete;

  // Dictation has started and the page answers.
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string Log() const;
  // How often the cue `sound` (a file name) was played.
  int Cues(const std::string& sound) const;
  bool WaitCues(const std::string& sound, int n, std::chrono::milliseconds within) const;
  // rechevik-key with `edge`, as a GNOME shortcut runs it; its wait status.
  int Key(const std::string& edge);
  // Ends the program with SIGTERM; its wait status.
  int Stop();

 private:
  platform::testing::Mutter& m_;
  const std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<platform::testing::SessionProcess> proc_;
};

}  // namespace app::testing
