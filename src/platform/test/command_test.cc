#include "platform/command.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(RunCommand, Outcomes) {
  EXPECT_TRUE(RunCommand({"true"}).ok());
  EXPECT_EQ(RunCommand({"sh", "-c", "exit 3"}).message(), "exit status 3");
  EXPECT_EQ(RunCommand({"sh", "-c", "kill -KILL $$"}).message(), "signal: killed");
  EXPECT_EQ(RunCommand({"no-such-program-here"}).message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_FALSE(RunCommand({"/nonexistent/prog"}).ok());
  EXPECT_FALSE(RunCommand({}).ok());
}

// A child must not inherit the blocked quit signals of the main thread, an
// ignored SIGPIPE, nor any descriptor beyond the standard three.
TEST(RunCommand, ChildStartsClean) {
  base::testing::TempDir tmp("command");
  fs::path dir = tmp.path();
  fs::path out = dir / "status";

  sigset_t quit, old;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  int leaked = ::fcntl(1, F_DUPFD, 50);  // not close-on-exec

  base::Error err = RunCommand(
      {"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$1\"; ls /proc/self/fd >> \"$1\"", "sh",
       out.string()});

  ::close(leaked);
  ::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(err.ok()) << err.message();

  std::string s = base::testing::ReadText(out);
  EXPECT_NE(s.find("SigBlk:\t0000000000000000"), std::string::npos) << s;
  // SIGPIPE is signal 13: bit 12 of the ignored set.
  auto ign = s.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  unsigned long long mask = std::stoull(s.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << 12), 0u) << s;
  ASSERT_GE(leaked, 50);
  EXPECT_EQ(s.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << s;
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(StartCommand, KillWaitAndLateKill) {
  auto child = StartCommand({"sleep", "30"});
  ASSERT_TRUE(child.ok()) << child.error().message();
  (*child)->Kill();
  EXPECT_EQ((*child)->Wait().message(), "signal: killed");
  // Reaped: a second wait answers the same, a late kill signals nobody.
  EXPECT_EQ((*child)->Wait().message(), "signal: killed");
  (*child)->Kill();

  auto quick = StartCommand({"sh", "-c", "exit 4"});
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ((*quick)->Wait().message(), "exit status 4");
  EXPECT_EQ(StartCommand({"no-such-program-here"}).error().message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(RunCaptured, SeparatesOutputAndSetsEnvironment) {
  auto ctx = base::Context::Background();
  struct Case {
    std::string script;
    std::string out, err, failure;
  } cases[] = {
      {"printf out; printf err >&2", "out", "err", ""},
      {"printf \"$RECH_A|$RECH_B\"", "один|$(x) `y`", "", ""},
      {"echo gone >&2; exit 1", "", "gone\n", "exit status 1"},
      {"kill -TERM $$", "", "", "signal: terminated"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.script);
    Captured c = RunCaptured(ctx, {"/bin/sh", "-c", tc.script}, {{"RECH_A", "один"}, {"RECH_B", "$(x) `y`"}});
    EXPECT_EQ(c.Stdout, tc.out);
    EXPECT_EQ(c.Stderr, tc.err);
    EXPECT_EQ(c.Err.message(), tc.failure);
  }
  // More than a pipe holds on both streams at once must not stall.
  Captured big = RunCaptured(ctx, {"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"});
  EXPECT_TRUE(big.Err.ok()) << big.Err.message();
  EXPECT_EQ(big.Stdout.size(), 300000u);
  EXPECT_EQ(big.Stderr.size(), 200000u);
  // The environment of this process is passed on.
  ::setenv("RECH_INHERITED", "yes", 1);
  EXPECT_EQ(RunCaptured(ctx, {"/bin/sh", "-c", "printf $RECH_INHERITED"}).Stdout, "yes");
  ::unsetenv("RECH_INHERITED");
  EXPECT_EQ(RunCaptured(ctx, {"no-such-program-here"}).Err.message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
}

// The deadline ends the shell and what it started, which would otherwise
// keep the output pipes open.
TEST(RunCaptured, DeadlineKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // Long enough for a loaded machine to start the shell and let it print.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(1500));
  Captured c = RunCaptured(ctx, {"/bin/sh", "-c", "echo started; sleep 30 & sleep 30; echo never"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(c.Err.message(), "signal: killed");
  EXPECT_TRUE(base::Is(c.Err, base::ErrDeadlineExceeded));
  EXPECT_EQ(c.Stdout, "started\n");

  auto done = base::Context::Background().WithCancel();
  done.Cancel();
  EXPECT_TRUE(base::Is(RunCaptured(done, {"true"}).Err, base::ErrCanceled));
}

}  // namespace
}  // namespace platform
