// rechevik-live: follows one meeting while it is recorded (transcript/live.h)
// for the program that started it, and ends with its parent.
//
//   rechevik-live [--parent PID] [--ort-lib PATH] [--diarize-lib PATH] [--finish] [--keep-priority] FOLDER MODELS
//
// MODELS holds the recognition and the diarization models; --diarize-lib
// names the speech toolkit library (else it is searched for).
//
// Following, it takes the lowest priority the desktop honours: it leads a
// session of its own, so that its autogroup — the unit the kernel shares
// the processor between — can be set to nice 19, and runs at nice 19 under
// SCHED_IDLE too. It stops at SIGTERM or SIGKILL; the chunks it cached stay.
//
// With --finish (after the recording stopped) it recognises the rest of
// both tracks, writes the draft and exits, 0 on success. The user waits for
// that: it keeps a fair share of the processor (an autogroup of its own at
// the usual nice), its threads at nice 19.
//
// --keep-priority leaves the priority as it was (tests on a machine that is
// busy by design, where the lowest priority gets no processor at all).
// Messages go to out/live/log.txt of the meeting.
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
#include "diarize/diarize.h"
#include "platform/sherpa_lib.h"
#include "transcript/live.h"

namespace {

constexpr const char* usage =
    "usage: rechevik-live [--parent PID] [--ort-lib PATH] [--diarize-lib PATH] [--finish] [--keep-priority] FOLDER "
    "MODELS\n";

// Every step is best effort: a kernel without autogroups, or a policy the
// system refuses, leaves the others in force.
void lowerPriority(bool lowest) {
  (void)::setsid();
  (void)::setpriority(PRIO_PROCESS, 0, 19);
  if (!lowest) return;
  if (FILE* f = std::fopen("/proc/self/autogroup", "w")) {
    std::fputs("19", f);
    std::fclose(f);
  }
  sched_param p{};
  (void)::sched_setscheduler(0, SCHED_IDLE, &p);
}

}  // namespace

int main(int argc, char** argv) {
  long parent = 0;
  bool finishNow = false, lower = true;
  std::string ortLib, diarizeLib;
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--parent" && i + 1 < argc) parent = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--ort-lib" && i + 1 < argc) ortLib = argv[++i];
    else if (a == "--diarize-lib" && i + 1 < argc) diarizeLib = argv[++i];
    else if (a == "--finish") finishNow = true;
    else if (a == "--keep-priority") lower = false;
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
  if (lower) lowerPriority(!finishNow);

  // SIGTERM is taken between passes; threads started later inherit the mask.
  sigset_t set;
  sigemptyset(&set);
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
  platform::SetSherpaLibOverride(diarizeLib);
  diarize::SetDir(models);

  transcript::Follower follower(folder, models);
  if (finishNow) {
    if (base::Error err = follower.Finish(base::Context::Background())) {
      base::Logf("черновик {}: {}", folder, err);
      return 1;
    }
    return 0;
  }
  std::string lastErr;
  for (;;) {
    auto taken = follower.Pass(base::Context::Background());
    std::string err = taken ? "" : taken.error().message();
    // A lasting failure (say, a broken model) is logged once.
    if (!err.empty() && err != lastErr) base::Logf("распознавание по ходу {}: {}", folder, err);
    lastErr = err;
    timespec wait{1, 0};
    if (::sigtimedwait(&set, nullptr, &wait) == SIGTERM) return 0;
  }
}
