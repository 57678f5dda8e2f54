// The real program started the way a user starts it, for tests: its
// standard error collected, its exit awaited with a deadline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/files.h"

extern char** environ;

namespace app::testing {

namespace fs = std::filesystem;

// Generous: the program may be built with sanitizers on a loaded machine.
inline constexpr auto kProgramWait = std::chrono::seconds(60);

// One run of the program with its standard error collected.
class Program {
 public:
  // extraEnv entries replace variables of the same name; `command`, when
  // given, is the command line that runs the program. An interactive run
  // reads its standard input from this object (until CloseInput) and
  // writes its standard output into the log too.
  Program(const fs::path& home, const fs::path& cwd, std::vector<std::string> extraEnv = {},
          std::vector<std::string> command = {}, bool interactive = false) {
    auto nameOf = [](std::string_view kv) { return kv.substr(0, kv.find('=') + 1); };
    auto overridden = [&](std::string_view kv) {
      return std::any_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& x) { return nameOf(x) == nameOf(kv); });
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
          v.starts_with("RECH_") || v.starts_with("PULSE_") || overridden(v)) {
        continue;
      }
      env.emplace_back(v);
    }
    env.push_back("HOME=" + home.string());
    if (!overridden("DISPLAY=")) env.push_back("DISPLAY=");
    for (auto& e : extraEnv) env.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int input[2] = {-1, -1};
    if (interactive) {
      EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, input[0], 0);
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (command.empty()) command.push_back(std::string(RECH_BINARY_DIR) + "/bin/rechevik");
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (interactive) {
      ::close(input[0]);
      input_ = input[1];
    }
    EXPECT_EQ(rc, 0) << command[0];
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      eof_ = true;
      changed_.notify_all();
    });
  }

  ~Program() {
    CloseInput();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // True once standard error holds text (`times` times).
  bool WaitForLog(const std::string& text, int times = 1) {
    std::unique_lock lock(mu_);
    auto count = [&] {
      int n = 0;
      for (size_t at = err_.find(text); at != std::string::npos; at = err_.find(text, at + 1)) ++n;
      return n;
    };
    changed_.wait_for(lock, kProgramWait, [&] { return count() >= times || eof_; });
    return count() >= times;
  }

  // The exit status, or -1 when it did not exit normally in time.
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + kProgramWait;
    int status = 0;
    while (true) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exited_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Ends an interactive run's standard input.
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  std::string Log() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string err_;
  bool eof_ = false;
};

// The lines of the file at `path`; none when it does not exist yet.
inline std::vector<std::string> lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration file must not be writable by others.
    ::umask(022);
    root_ = tmp_.path();
    fs::create_directories(home());
    fs::create_directories(cwd());
  }
  fs::path home() const { return root_ / "home"; }
  fs::path cwd() const { return root_ / "work"; }
  void writeConfig(const std::string& text) { base::testing::WriteText(cwd() / ".env.rechev", text); }
  // A stand-in for the command `name`, run by /bin/sh, in the folder this
  // returns, which a test puts first on the program's PATH.
  fs::path standIn(const std::string& name, const std::string& script) {
    const fs::path bin = root_ / "fakebin";
    base::testing::WriteText(bin / name, "#!/bin/sh\n" + script);
    fs::permissions(bin / name, fs::perms::owner_all);
    return bin;
  }

  base::testing::TempDir tmp_{"rechevik-run"};
  fs::path root_;
};

}  // namespace app::testing
