#include "platform/command.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
  std::string tmpl = (fs::temp_directory_path() / "command-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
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

  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  EXPECT_NE(s.find("SigBlk:\t0000000000000000"), std::string::npos) << s;
  // SIGPIPE is signal 13: bit 12 of the ignored set.
  auto ign = s.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  unsigned long long mask = std::stoull(s.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << 12), 0u) << s;
  ASSERT_GE(leaked, 50);
  EXPECT_EQ(s.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << s;
  fs::remove_all(dir);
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
