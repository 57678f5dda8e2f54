// Test helpers: a private X server and child programs that talk to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::testing {

// An Xvfb on a display number of its own choosing, or on `display` (":N")
// when given, stopped on destruction.
class Xvfb {
 public:
  explicit Xvfb(const std::string& display = "");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Empty when the server could not be started.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A program started with DISPLAY set and standard input read from a file
// ("" = /dev/null); killed and reaped on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& display, const std::string& stdinPath = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Runs a program with DISPLAY set, waits for it and returns its standard
// output; `status` gets the wait status.
std::string Output(const std::vector<std::string>& argv, const std::string& display, int* status = nullptr);

}  // namespace platform::testing
