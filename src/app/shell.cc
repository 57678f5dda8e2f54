#include "app/shell.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "record/recorder.h"

namespace app {

ActiveRecorder* activeRecorder = nullptr;
std::function<void()> dictationCancel;

namespace {

sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

bool isQuitAnswer(std::string_view answer) {
  for (std::string_view yes : {"2", "выйти", "Выйти", "ВЫЙТИ", "в", "В"}) {
    if (answer == yes) return true;
  }
  return false;
}

}  // namespace

int goIsRecording() { return activeRecorder && activeRecorder->Recording() ? 1 : 0; }

namespace {

class RecorderHook final : public ActiveRecorder {
 public:
  explicit RecorderHook(std::shared_ptr<record::Recorder> r) : r_(std::move(r)) {}
  bool Recording() const override { return r_->Recording(); }
  bool Busy() const override { return r_->Busy(); }
  // The stop result has no one to be shown to at quit.
  void StopAndWait() override { r_->Finish(); }

 private:
  std::shared_ptr<record::Recorder> r_;
};

}  // namespace

std::unique_ptr<ActiveRecorder> HookRecorder(std::shared_ptr<record::Recorder> r) {
  return std::make_unique<RecorderHook>(std::move(r));
}

void finishBeforeQuit(ActiveRecorder* recorder, const std::function<void()>& cancelDictation) {
  // A stop that another path began (the page's stop button) is waited for
  // as well: its headers and manifest are not on disk yet.
  if (recorder && recorder->Busy()) recorder->StopAndWait();
  if (cancelDictation) cancelDictation();
}

void quitProcess() {
  static std::atomic<bool> quitting{false};
  if (quitting.exchange(true)) {
    // Someone else is finalising; the process ends when they are done.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  finishBeforeQuit(activeRecorder, dictationCancel);
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing else is waited for: requests in progress are cut off.
  ::_exit(0);
}

void reserveSignals() {
  sigset_t set = quitSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A client that goes away must not end the program; writes report EPIPE.
  ::signal(SIGPIPE, SIG_IGN);
}

InterruptGate::Action InterruptGate::OnInterrupt(bool recording, bool terminal, Clock::time_point now) {
  if (!recording) {
    armedAt_.reset();
    return Action::kQuit;
  }
  if (terminal) return Action::kAsk;
  if (armedAt_ && now - *armedAt_ <= kConfirmWindow) return Action::kQuit;
  armedAt_ = now;
  return Action::kConfirm;
}

bool askQuit(int inFd, int sigFd, std::FILE* out) {
  std::fputs(
      "\nИдёт запись\n"
      "Если выйти сейчас, запись остановится и сохранится.\n"
      "  1 — Остаться (по умолчанию)\n"
      "  2 — Выйти\n"
      "> ",
      out);
  std::fflush(out);

  std::string line;
  for (;;) {
    pollfd fds[2] = {{inFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
    int n = ::poll(fds, sigFd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (sigFd >= 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo si{};
      if (::read(sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGHUP) return true;
        std::fputs("\n", out);
        return false;  // another Ctrl+C: the default answer
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char c;
      ssize_t r = ::read(inFd, &c, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;  // end of input: the default answer
      if (c == '\n') return isQuitAnswer(base::TrimSpace(line));
      if (line.size() < 256) line += c;
    }
  }
}

void runSignalShell() {
  sigset_t set = quitSignals();
  int sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sigFd < 0) {
    // Without a signal descriptor the plain wait still serves every rule
    // except an answer typed at the prompt.
    base::Logf("signalfd: {}", base::ErrnoText(errno));
  }
  InterruptGate gate;
  for (;;) {
    int sig = 0;
    if (sigFd >= 0) {
      signalfd_siginfo si{};
      ssize_t r = ::read(sigFd, &si, sizeof si);
      if (r != static_cast<ssize_t>(sizeof si)) continue;
      sig = static_cast<int>(si.ssi_signo);
    } else if (sigwait(&set, &sig) != 0) {
      continue;
    }
    if (sig == SIGTERM || sig == SIGHUP) quitProcess();
    if (sig != SIGINT) continue;

    bool terminal = sigFd >= 0 && ::isatty(STDIN_FILENO);
    switch (gate.OnInterrupt(goIsRecording() == 1, terminal, InterruptGate::Clock::now())) {
      case InterruptGate::Action::kQuit:
        quitProcess();
      case InterruptGate::Action::kAsk:
        if (askQuit(STDIN_FILENO, sigFd, stderr)) quitProcess();
        base::Log("запись продолжается");
        break;
      case InterruptGate::Action::kConfirm:
        base::Log(
            "Идёт запись. Если выйти сейчас, запись остановится и сохранится. "
            "Чтобы выйти, нажмите Ctrl+C ещё раз в течение 5 секунд.");
        break;
    }
  }
}

}  // namespace app
