// The supervision of the live transcript helper: stand-in helpers (shell
// scripts) that crash, finish, hang or are missing, and the real helper's
// place at the bottom of the scheduler.
#include "record/live.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testing/files.h"
#include "base/testing/poll.h"
#include "platform/command.h"

namespace record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ReadText;

constexpr auto kWait = 60s;

bool eventually(const std::function<bool()>& cond) { return base::testing::Eventually(cond, kWait); }

// The lines a stand-in wrote into the meeting folder's "runs" file.
std::vector<std::string> runs(const fs::path& dir) {
  std::ifstream in(dir / "runs");
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A stand-in helper. It notes "follow" or "finish" (with --finish) in the
// folder's "runs" file; a following one crashes while the folder holds a
// "crash" file (removing it), a finishing one hangs while it holds "hang".
std::string standIn(const fs::path& bin) {
  std::string script = R"(#!/bin/sh
mode=follow
for a in "$@"; do [ "$a" = --finish ] && mode=finish; done
for a in "$@"; do dir=$models; models=$a; done
echo "$mode" >> "$dir/runs"
if [ $mode = finish ]; then
  [ -e "$dir/hang" ] && exec sleep 3600
  exit 0
fi
if [ -e "$dir/crash" ]; then rm "$dir/crash"; exit 3; fi
exec sleep 3600
)";
  fs::create_directories(bin);
  base::testing::WriteText(bin / "helper", script);
  fs::permissions(bin / "helper", fs::perms::owner_all);
  return (bin / "helper").string();
}

struct Stopped {
  std::mutex mu;
  std::vector<std::string> names;
  void add(const std::string& n) {
    std::lock_guard l(mu);
    names.push_back(n);
  }
  size_t count() {
    std::lock_guard l(mu);
    return names.size();
  }
};

TEST(LiveHelper, FollowsRestartsAndFinishes) {
  struct Case {
    const char* what;
    const char* plant;  // a file that steers the stand-in
    std::vector<std::string> want;
  } cases[] = {
      {"following, then finishing", nullptr, {"follow", "finish"}},
      {"a crash while following: started again", "crash", {"follow", "follow", "finish"}},
      {"a finishing helper that hangs is given up", "hang", {"follow", "finish"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::testing::TempDir tmp;
    const fs::path dir = tmp / "meeting";
    fs::create_directories(dir);
    if (c.plant) base::testing::WriteText(dir / c.plant, "");
    Stopped after;
    {
      LiveHelper live({.program = standIn(tmp / "bin"),
                       .modelDir = "/models",
                       .restartDelay = 50ms,
                       .finishTimeout = 500ms,
                       .AfterStop = [&](const std::string& name, const fs::path&) { after.add(name); }});
      live.Started("m1", dir);
      // Following: one helper runs (after a crash, the one started again).
      const size_t followers = c.want.size() - 1;
      ASSERT_TRUE(eventually([&] { return runs(dir).size() == followers && live.running().size() == 1; }));
      EXPECT_EQ(after.count(), 0u);
      live.Stopped("m1", dir);
      ASSERT_TRUE(eventually([&] { return after.count() == 1; })) << ::testing::PrintToString(runs(dir));
      EXPECT_EQ(runs(dir), c.want);
      EXPECT_TRUE(live.running().empty());
    }
    EXPECT_EQ(after.names, std::vector<std::string>{"m1"});
  }
}

TEST(LiveHelper, ResumedAndMissingHelpers) {
  base::testing::TempDir tmp;
  const fs::path dir = tmp / "meeting";
  fs::create_directories(dir);
  Stopped after;
  auto onAfter = [&](const std::string& name, const fs::path&) { after.add(name); };
  {
    // A meeting recovered after a crash: only the finishing helper runs.
    LiveHelper live({.program = standIn(tmp / "bin"), .modelDir = "/m", .AfterStop = onAfter});
    live.Resume("m1", dir);
    ASSERT_TRUE(eventually([&] { return after.count() == 1; }));
    EXPECT_EQ(runs(dir), std::vector<std::string>{"finish"});
  }
  {
    // Without the helper the meeting still ends in AfterStop.
    LiveHelper live({.program = tmp / "nowhere", .modelDir = "/m", .AfterStop = onAfter});
    live.Started("m2", dir);
    live.Stopped("m2", dir);
    ASSERT_TRUE(eventually([&] { return after.count() == 2; }));
  }
}

// The real helper takes the lowest place the scheduler offers: a session
// and an autogroup of its own at nice 19, SCHED_IDLE.
TEST(LiveHelper, TheRealHelperYields) {
  base::testing::TempDir tmp;
  const fs::path dir = tmp / "meeting";
  fs::create_directories(dir);
  LiveHelper live(
      {.program = std::string(RECH_BINARY_DIR) + "/bin/rechevik-live", .modelDir = tmp / "no-models"});
  live.Started("m1", dir);
  int pid = 0;
  ASSERT_TRUE(eventually([&] {
    auto r = live.running();
    if (r.empty()) return false;
    pid = r[0];
    // Lowered once it leads its own session.
    return ::getsid(pid) == pid;
  }));
  ASSERT_TRUE(eventually([&] { return ::sched_getscheduler(pid) == SCHED_IDLE; }));
  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(pid)), 19);
  std::string group = ReadText("/proc/" + std::to_string(pid) + "/autogroup");
  if (fs::exists("/proc/sys/kernel/sched_autogroup_enabled") &&
      ReadText("/proc/sys/kernel/sched_autogroup_enabled").starts_with("1")) {
    EXPECT_NE(group.find(" nice 19"), std::string::npos) << group;
  }
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
}

}  // namespace
}  // namespace record

namespace record {
namespace {

// A helper whose parent goes away (the program killed, or here the thread
// that started it) ends too.
TEST(LiveHelper, TheRealHelperEndsWithTheThreadThatStartedIt) {
  base::testing::TempDir tmp;
  const fs::path dir = tmp / "meeting";
  fs::create_directories(dir);
  std::shared_ptr<platform::Child> child;
  std::thread([&] {
    auto c = platform::StartCommand({std::string(RECH_BINARY_DIR) + "/bin/rechevik-live", "--parent",
                                     std::to_string(::getpid()), dir.string(), tmp / "no-models"});
    ASSERT_TRUE(c) << c.error().message();
    child = *c;
    // It has tied its end to this thread once it leads its own session.
    ASSERT_TRUE(eventually([&] { return ::getsid(child->pid()) == child->pid(); }));
  }).join();
  ASSERT_TRUE(child);
  auto ended = std::async(std::launch::async, [&] { return child->Wait(); });
  ASSERT_EQ(ended.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(ended.get());  // killed, or gone by itself when it saw the parent gone
}

}  // namespace
}  // namespace record
