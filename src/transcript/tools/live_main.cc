// rechevik-live: follows one meeting while it is recorded (transcript/live.h)
// at the lowest priority the desktop honours, for the program that started
// it. It leads a session of its own, so that its autogroup — the unit the
// kernel shares the processor between — can be set to nice 19, and its
// threads run at nice 19 under SCHED_IDLE too. It ends with its parent.
//
//   rechevik-live [--parent PID] [--ort-lib PATH] [--finish] FOLDER MODELS
//
// SIGUSR1: the recording has stopped — recognise the rest, write the draft
// and exit (0 on success). SIGTERM: exit at once. --finish does the stop's
// work right away. Messages go to out/live/log.txt of the meeting.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "asr/engine.h"
#include "base/files.h"
#include "base/log.h"
#include "transcript/live.h"

namespace {

constexpr const char* usage = "usage: rechevik-live [--parent PID] [--ort-lib PATH] [--finish] FOLDER MODELS\n";

// Every step is best effort: a kernel without autogroups, or a policy the
// system refuses, leaves the others in force.
void lowerPriority() {
  (void)::setsid();
  if (FILE* f = std::fopen("/proc/self/autogroup", "w")) {
    std::fputs("19", f);
    std::fclose(f);
  }
  (void)::setpriority(PRIO_PROCESS, 0, 19);
  sched_param p{};
  (void)::sched_setscheduler(0, SCHED_IDLE, &p);
}

}  // namespace

int main(int argc, char** argv) {
  long parent = 0;
  bool finishNow = false;
  std::string ortLib;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--parent" && i + 1 < argc) parent = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--ort-lib" && i + 1 < argc) ortLib = argv[++i];
    else if (a == "--finish") finishNow = true;
    else args.emplace_back(a);
  }
  if (args.size() != 2) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string folder = args[0], models = args[1];
  if (parent > 0) {
    // Its parent's end is its own, even when the parent was killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 1;
  }
  lowerPriority();

  // Signals are taken synchronously; threads started later inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string logPath = base::JoinPath({folder, transcript::liveDir, "log.txt"});
  (void)base::MkdirAll(base::JoinPath({folder, transcript::liveDir}), 0755);
  auto logFile = std::make_shared<std::ofstream>(logPath, std::ios::app);
  base::SetLogSink([logFile](std::string_view line) {
    *logFile << line << '\n';
    logFile->flush();
  });
  if (!ortLib.empty()) asr::SetORTLibOverride(ortLib);

  transcript::Follower follower(folder, models);
  auto finish = [&] {
    if (base::Error err = follower.Finish(base::Context::Background())) {
      base::Logf("черновик {}: {}", folder, err);
      return 1;
    }
    return 0;
  };
  if (finishNow) return finish();
  std::string lastErr;
  for (;;) {
    auto taken = follower.Pass(base::Context::Background());
    std::string err = taken ? "" : taken.error().message();
    // A lasting failure (say, a broken model) is logged once.
    if (!err.empty() && err != lastErr) base::Logf("распознавание по ходу {}: {}", folder, err);
    lastErr = err;
    timespec wait{1, 0};
    int sig = ::sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGTERM) return 0;
    if (sig == SIGUSR1) return finish();
  }
}
