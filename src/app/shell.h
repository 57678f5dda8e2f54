// The process's shell on Linux: the main thread waits for signals, and every
// orderly end goes through quitProcess.
//
//   SIGTERM, SIGHUP        quit at once (a running recording is finalised)
//   SIGINT, idle           quit at once
//   SIGINT, recording      ask first: on a terminal "Остаться" (default) or
//                          "Выйти"; without one, a second SIGINT within 5 s
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace record {
class Recorder;
}

namespace app {

// The one recorder of the process, as the quit path sees it.
class ActiveRecorder {
 public:
  virtual ~ActiveRecorder() = default;
  virtual bool Recording() const = 0;
  // Recording, or a start or stop still under way: files are being written.
  virtual bool Busy() const = 0;
  // Stops the recording, or waits for a stop already under way, and
  // returns once its files are finalised.
  virtual void StopAndWait() = 0;
};

// The process's recorder behind the quit path.
std::unique_ptr<ActiveRecorder> HookRecorder(std::shared_ptr<record::Recorder> r);

// Process-wide values, set during start-up before any other thread starts
// and never changed afterwards. Both may stay empty.
extern ActiveRecorder* activeRecorder;
extern std::function<void()> dictationCancel;

// 1 while the recorder records, else 0.
int goIsRecording();

// Finalises a running recording, cancels dictation and ends the process
// with status 0. Callable from any thread; when several threads call it,
// the first one does the work and the others wait for the end, so nobody
// exits while a recording is still being finalised.
[[noreturn]] void quitProcess();

// The part of quitProcess before the exit.
void finishBeforeQuit(ActiveRecorder* recorder, const std::function<void()>& cancelDictation);

// Blocks SIGINT, SIGTERM and SIGHUP and ignores SIGPIPE. Call on the main
// thread before any other thread exists: threads inherit the mask, so the
// signals reach only the shell loop.
void reserveSignals();

// Waits for signals on the calling (main) thread until the process quits.
[[noreturn]] void runSignalShell();

// What an interrupt means.
class InterruptGate {
 public:
  enum class Action {
    kQuit,     // quit now
    kAsk,      // ask on the terminal
    kConfirm,  // first press without a terminal: say that a second one quits
  };
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kConfirmWindow{5};

  Action OnInterrupt(bool recording, bool terminal, Clock::time_point now);

 private:
  std::optional<Clock::time_point> armedAt_;
};

// Asks on the terminal whether to quit during a recording: prints the
// question to out and reads one answer line from inFd. "2" or "Выйти" (any
// case, or its first letter) quits; anything else, an empty line, end of
// input or another SIGINT keeps the program running. SIGTERM or SIGHUP
// arriving on sigFd (a signalfd, or -1) quits.
bool askQuit(int inFd, int sigFd, std::FILE* out);

}  // namespace app
