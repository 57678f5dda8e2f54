/*
 * Checks the quit path of the shell. InterruptGate decides for each Ctrl+C press whether to quit,
 * ask on the terminal, or warn and wait for a second press. askQuit prints the recording question,
 * then returns on a typed answer or on a signal read from a signalfd. finishBeforeQuit stops a
 * busy recorder and calls the cancel callback. goIsRecording reports on the global activeRecorder.
 * FakeRecorder stands in for ActiveRecorder and counts its stops.
 */
#include "app/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace app {
namespace {

using Action = InterruptGate::Action;
using namespace std::chrono_literals;

TEST(InterruptGate, ConfirmationRule) {
  // Press times are offsets from an hour past the clock's epoch, so every press lies well after a
  // default-constructed time_point.
  const auto t0 = InterruptGate::Clock::time_point{} + 1h;
  struct Press {
    bool recording;
    bool terminal;
    std::chrono::milliseconds at;
    Action want;
  };
  // The window after a warning includes its end: a press at 5000 ms quits, one at 5001 ms only
  // warns again and restarts the window, so the next press at 6000 ms, 999 ms after that second
  // warning, quits.
  struct Case {
    const char* name;
    std::vector<Press> presses;
  } cases[] = {
      {"idle quits at once", {{false, false, 0ms, Action::kQuit}}},
      {"idle on a terminal quits at once", {{false, true, 0ms, Action::kQuit}}},
      {"recording on a terminal asks every time",
       {{true, true, 0ms, Action::kAsk}, {true, true, 100ms, Action::kAsk}}},
      {"second press within 5 s quits", {{true, false, 0ms, Action::kConfirm}, {true, false, 5000ms, Action::kQuit}}},
      {"a late second press only warns again",
       {{true, false, 0ms, Action::kConfirm},
        {true, false, 5001ms, Action::kConfirm},
        {true, false, 6000ms, Action::kQuit}}},
      {"a press while idle forgets an earlier warning",
       {{true, false, 0ms, Action::kConfirm}, {false, false, 1000ms, Action::kQuit},
        {true, false, 2000ms, Action::kConfirm}}},
  };
  for (const Case& c : cases) {
    // A fresh gate for each case, so a warning left by one case cannot turn the next case's first
    // press into a quit.
    InterruptGate gate;
    for (const Press& p : c.presses) {
      EXPECT_EQ(gate.OnInterrupt(p.recording, p.terminal, t0 + p.at), p.want) << c.name << " at " << p.at.count();
    }
  }
}

// The terminal question, answered through a pipe.
TEST(AskQuit, Answers) {
  // Only a whole line counts as an answer. Both "" and "2" with no newline reach end of input and
  // mean staying. An answer quits if it is "2", the quit word with any case or surrounding spaces,
  // or its first letter.
  struct Case {
    std::string typed;
    bool quit;
  } cases[] = {
      {"2\n", true}, {"Выйти\n", true}, {"  выйти \n", true}, {"в\n", true},
      {"\n", false}, {"1\n", false}, {"Остаться\n", false}, {"", false}, {"2", false},  // no line: end of input
      {"yes\n", false},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The write end is closed at once, so after the typed bytes askQuit sees end of input instead
    // of blocking.
    ASSERT_EQ(::write(fds[1], c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    ::close(fds[1]);
    char* text = nullptr;
    size_t size = 0;
    // open_memstream fills text and size only on flush or close, so they are read after fclose
    // below.
    std::FILE* out = ::open_memstream(&text, &size);
    // A signal descriptor of -1 leaves the pipe as the only thing askQuit reads.
    EXPECT_EQ(askQuit(fds[0], -1, out), c.quit) << c.typed;
    std::fclose(out);
    std::string shown(text, size);
    std::free(text);
    // The question and both choices must be printed for every input, including empty input.
    EXPECT_NE(shown.find("Идёт запись\nЕсли выйти сейчас, запись остановится и сохранится.\n"), std::string::npos);
    EXPECT_NE(shown.find("Остаться"), std::string::npos);
    EXPECT_NE(shown.find("Выйти"), std::string::npos);
    ::close(fds[0]);
  }
}

// While the question waits, SIGTERM quits and another Ctrl+C keeps running.
TEST(AskQuit, SignalsWhileAsking) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Both signals are blocked so they stay pending for the signalfd instead of running their
  // default action and ending the test process.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  int sigFd = ::signalfd(-1, &set, SFD_CLOEXEC);
  ASSERT_GE(sigFd, 0);
  int fds[2];
  // The pipe never delivers data or end of input, so only the signal descriptor can end each
  // askQuit call.
  ASSERT_EQ(::pipe(fds), 0);  // nothing typed, never closed
  std::FILE* out = std::fopen("/dev/null", "w");

  // The signal is pending before askQuit starts, so its first read of sigFd finds it; SIGTERM
  // means quit, SIGINT means stay.
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
  EXPECT_TRUE(askQuit(fds[0], sigFd, out));
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGINT), 0);
  EXPECT_FALSE(askQuit(fds[0], sigFd, out));

  std::fclose(out);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(sigFd);
  // Restores the earlier mask so later tests get normal signal delivery.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Busy stays true while either flag is set. StopAndWait clears both flags and counts the call,
// which lets tests tell a stop from a skip.
class FakeRecorder : public ActiveRecorder {
 public:
  explicit FakeRecorder(bool recording, bool finalising = false)
      : recording_(recording), finalising_(finalising) {}
  bool Recording() const override { return recording_; }
  bool Busy() const override { return recording_ || finalising_; }
  void StopAndWait() override {
    ++stops;
    recording_ = false;
    finalising_ = false;
  }
  std::atomic<int> stops{0};

 private:
  std::atomic<bool> recording_;
  std::atomic<bool> finalising_;
};

TEST(FinishBeforeQuit, StopsARunningRecordingAndCancelsDictation) {
  int cancels = 0;
  auto cancel = [&] { ++cancels; };

  FakeRecorder recording(true);
  // A running recording is stopped once and the cancel callback runs once.
  finishBeforeQuit(&recording, cancel);
  EXPECT_EQ(recording.stops, 1);
  EXPECT_EQ(cancels, 1);

  FakeRecorder idle(false);
  // A null cancel callback is accepted, and an idle recorder is left alone.
  finishBeforeQuit(&idle, nullptr);
  EXPECT_EQ(idle.stops, 0);

  // A stop begun elsewhere is still writing the files: waited for.
  FakeRecorder stopping(false, true);
  finishBeforeQuit(&stopping, nullptr);
  EXPECT_EQ(stopping.stops, 1);

  // With no recorder the callback still runs, which brings cancels to 2.
  finishBeforeQuit(nullptr, cancel);  // no recorder, no dictation: fine
  EXPECT_EQ(cancels, 2);
}

TEST(GoIsRecording, FollowsTheRecorder) {
  // No active recorder reads as 0.
  EXPECT_EQ(goIsRecording(), 0);
  FakeRecorder rec(true);
  activeRecorder = &rec;
  EXPECT_EQ(goIsRecording(), 1);
  rec.StopAndWait();
  EXPECT_EQ(goIsRecording(), 0);
  // The global is reset so later tests do not reach the destroyed local recorder.
  activeRecorder = nullptr;
}

}  // namespace
}  // namespace app
