/*
 * Builds and queries the sway test harness. The constructor starts sway, a PulseAudio server, the
 * data folder, a fake cue player, the config file, the terminal and finally the program, each step
 * needing values from earlier ones. It stops at the first failure and stores the reason in error_.
 * The accessors read files the session writes and poll them with WaitUntil.
 */
#include "app/test/sway_program.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/test/raw_client.h"
#include "app/test/waiting.h"
#include "base/testing/files.h"

namespace app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The search resumes after the inserted text, so a replacement that contains `what` is not
// replaced again; "KEY x KEY" with KEY → "/b/k" becomes "/b/k x /b/k".
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace

SwayProgram::SwayProgram(const std::string& modelsDir, const std::string& swayConfig,
                         const platform::testing::Env& env) {
  const std::string bin = std::string(RECH_BINARY_DIR) + "/bin/";
  // Every KEY in the config lines becomes the full path of rechevik-key before sway reads them.
  sway_ = std::make_unique<platform::testing::Sway>(replaceAll(swayConfig, "KEY", bin + "rechevik-key"));
  if (!(error_ = sway_->error()).empty()) return;
  const std::string home = sway_->home();

  record::testing::PulseServer::Options opts;
  opts.micRate = 16000;
  auto pulse = record::testing::PulseServer::Start(opts);
  if (!pulse) {
    error_ = pulse.error().message();
    return;
  }
  pulse_ = std::move(*pulse);
  // The server's socket, for the session's user too (it asks no cookie).
  for (const std::string& d : {pulse_->Dir(), pulse_->Dir() + "/run"}) ::chmod(d.c_str(), 0711);
  ::chmod((pulse_->Dir() + "/run/native").c_str(), 0777);

  // Everything the program writes belongs to the session's user.
  const std::string data = home + "/data";
  fs::create_directories(data);
  fs::create_directory_symlink(modelsDir, data + "/models");
  for (const std::string& p : {data, data + "/models"}) {
    // lchown changes the symlink itself, not the models folder it points to; a gid of -1 leaves
    // the group unchanged.
    if (::lchown(p.c_str(), sway_->uid(), static_cast<gid_t>(-1)) != 0) {
      error_ = "chown " + p;
      return;
    }
  }
  // Each call appends the base name of the first argument as a line to the cues file, which Cues
  // counts.
  base::testing::WriteText(home + "/bin/paplay", "#!/bin/sh\necho \"$(basename \"$1\")\" >>" + home + "/cues\n");
  fs::permissions(home + "/bin/paplay", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  port_ = freePort();
  base::testing::WriteText(home + "/.env.rechev", "ports.server = " + std::to_string(port_) + "\n" +
                                                     "records.dir = " + recordsDir() + "\n" +
                                                     "dictation.paste_keys = ctrl+shift+v\n");
  ::chmod((home + "/.env.rechev").c_str(), 0644);

  // The terminal is started before the program, so it is already running to take typed keys.
  foot_ = sway_->StartTerminalInto("typed");
  if (!foot_) {
    error_ = "foot never took typed keys; see " + home + "/programs.log";
    return;
  }

  // The session's bin comes first on PATH so the fake paplay shadows any real one; the caller's
  // variables are appended after these.
  platform::testing::Env all = {{"PULSE_SERVER", pulse_->Address()},
                                {"PATH", home + "/bin:" + std::getenv("PATH")},
                                {"RECH_DATA_DIR", data},
                                {"RECH_NO_BROWSER", "1"}};
  all.insert(all.end(), env.begin(), env.end());
  program_ = sway_->Start({bin + "rechevik"}, all, "rechevik.log");
  if (!WaitForLog("жест принимается только от rechevik-key", 1, 60s)) {
    error_ = "dictation did not start:\n" + Log();
    return;
  }
  // Dictation is up before the server listens; a key pressed in between
  // finds nobody to hand it to.
  auto answers = [&] {
    // A new connection for each attempt; the program answers once the response head contains a 200
    // status.
    Raw r(port_);
    return r.Send(Get("/api/version", port_)) && r.ReadUntil("\r\n\r\n", 5s).find(" 200 ") != std::string::npos;
  };
  // On timeout only error_ is set; the program is left running.
  if (!WaitUntil(answers, 60s)) {
    error_ = "the program never answered on its port:\n" + Log();
  }
}

SwayProgram::~SwayProgram() = default;

std::string SwayProgram::Typed() const { return base::testing::ReadText(sway_->home() + "/typed"); }

std::string SwayProgram::TypedAfter(size_t from, size_t bytes, std::chrono::milliseconds within) const {
  std::string got;
  WaitUntil(
      [&] {
        got = Typed();
        // A file still no longer than `from` gives an empty result; on timeout the shorter text is
        // returned, for example "ef" from "abcdef" with from 4 and bytes 3.
        got = got.size() > from ? got.substr(from) : "";
        return got.size() >= bytes;
      },
      within);
  return got;
}

std::string SwayProgram::Log() const { return base::testing::ReadText(sway_->home() + "/rechevik.log"); }

std::string SwayProgram::SessionLog() const { return base::testing::ReadText(sway_->home() + "/sway.log"); }

bool SwayProgram::WaitForLog(const std::string& text, int times, std::chrono::milliseconds within) const {
  // The whole log is counted, so `times` includes lines written before this call.
  return WaitUntil([&] { return Count(Log(), text) >= times; }, within);
}

int SwayProgram::Cues(const std::string& sound) const {
  // Matching with the newline keeps a name such as "start" from counting lines for "start2".
  return Count(base::testing::ReadText(sway_->home() + "/cues"), sound + "\n");
}

bool SwayProgram::WaitForCues(const std::string& sound, int times, std::chrono::milliseconds within) const {
  return WaitUntil([&] { return Cues(sound) >= times; }, within);
}

int SwayProgram::Stop() {
  // -1 when the program never started, when WaitFor gives up, or when the exit was not normal.
  if (!program_) return -1;
  ::kill(program_->pid(), SIGTERM);
  int st = program_->WaitFor(60s);
  if (st == -1) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace app::testing
