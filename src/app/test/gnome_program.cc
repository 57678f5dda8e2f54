#include "app/test/gnome_program.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/test/raw_client.h"
#include "app/test/waiting.h"
#include "asr/test/test_audio.h"
#include "base/testing/files.h"

namespace app::testing {

using namespace std::chrono_literals;

GnomeProgram::GnomeProgram(platform::testing::Mutter& m, record::testing::PulseServer& pulse, const std::string& name,
                           const std::string& pasteKeys, const platform::testing::Env& env)
    : m_(m), dir_(m.home() + "/" + name) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/data/records");
  fs::create_directories(dir_ + "/bin");
  fs::create_directory_symlink(asr::testing::ModelsDir(), dir_ + "/data/models");
  base::testing::WriteText(dir_ + "/bin/paplay", "#!/bin/sh\necho \"$(basename \"$1\")\" >>" + dir_ + "/cues\n");
  fs::permissions(dir_ + "/bin/paplay", fs::perms::owner_all);
  port_ = freePort();
  base::testing::WriteText(dir_ + "/.env.rechev", "ports.server = " + std::to_string(port_) + "\nrecords.dir = " +
                                                     dir_ + "/data/records\ndictation.paste_keys = " + pasteKeys +
                                                     "\n");
  platform::testing::Env all = {{"PULSE_SERVER", pulse.Address()},
                                {"PATH", dir_ + "/bin:" + std::getenv("PATH")},
                                {"RECH_DATA_DIR", dir_ + "/data"},
                                {"RECH_NO_BROWSER", "1"}};
  all.insert(all.end(), env.begin(), env.end());
  // Started in its own folder: it reads .env.rechev there.
  proc_ = m.Start({"sh", "-c", "cd '" + dir_ + "' && exec '" + std::string(RECH_BINARY_DIR) + "/bin/rechevik'"}, all,
                  name + "/rechevik.log");
  // Because of &&, the HTTP probe starts only once the log line has appeared within 90 s. A
  // timeout in either wait leaves ready_ false.
  ready_ = WaitUntil([&] { return Count(Log(), "жест принимается только от rechevik-key") > 0; }, 90s) &&
           WaitUntil(
               [&] {
                 // Each poll opens a new connection, so a port that is not yet listening only
                 // fails that one attempt.
                 Raw r(port_);
                 return r.Send(Get("/api/version", port_)) &&
                        r.ReadUntil("\r\n\r\n", 5s).find(" 200 ") != std::string::npos;
               },
               60s);
}

GnomeProgram::~GnomeProgram() { Stop(); }

std::string GnomeProgram::Log() const { return base::testing::ReadText(dir_ + "/rechevik.log"); }

int GnomeProgram::Cues(const std::string& sound) const {
  return Count(base::testing::ReadText(dir_ + "/cues"), sound + "\n");
}

bool GnomeProgram::WaitCues(const std::string& sound, int n, std::chrono::milliseconds within) const {
  return WaitUntil([&] { return Cues(sound) >= n; }, within);
}

int GnomeProgram::Key(const std::string& edge) {
  return m_.Run({std::string(RECH_BINARY_DIR) + "/bin/rechevik-key", "--port", std::to_string(port_), edge});
}

int GnomeProgram::Stop() {
  if (!proc_) return -1;
  ::kill(proc_->pid(), SIGTERM);
  const int st = proc_->WaitFor(60s);
  // The reset makes a later Stop, such as the destructor's after an explicit call, return -1
  // without signalling again.
  proc_.reset();
  return st;
}

}  // namespace app::testing
