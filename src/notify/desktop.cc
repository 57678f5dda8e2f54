/*
 * Implements the desktop notifier. Done starts the sound player without waiting, then runs
 * notify-send and waits for it; each goes through its injected Runner when one is set, and through
 * platform commands otherwise.
 */
#include "notify/desktop.h"

#include <memory>
#include <thread>

#include "platform/command.h"
#include "platform/player.h"

namespace notify {

namespace {

// The child handle moves into a detached thread that waits on it, so the process is reaped without
// blocking the caller; its exit status is dropped.
base::Error startInBackground(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::StartCommand(argv);
  if (!child) return child.error();
  std::thread([c = std::move(*child)] { (void)c->Wait(); }).detach();
  return {};
}

base::Error runAndWait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::RunCommand(argv);
}

}  // namespace

base::Error Desktop::Done(std::string_view name) {
  base::Error soundErr;
  if (!Sound.empty()) {
    const std::string& player = Player.empty() ? platform::Player() : Player;
    soundErr = playSound ? playSound(player, {Sound}) : startInBackground(player, {Sound});
  }
  // "--": a meeting name that begins with a dash is text, not an option.
  std::vector<std::string> args{"--", kTitle, kBodyPrefix + std::string(name)};
  base::Error err = run ? run("notify-send", args) : runAndWait("notify-send", args);
  return soundErr ? soundErr : err;
}

}  // namespace notify
