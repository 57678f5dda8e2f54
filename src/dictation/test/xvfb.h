// A private X server for tests: Xvfb on a display number it chooses itself,
// without TCP, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace dictation::testing {

class Xvfb {
 public:
  // Starts the server and returns once it accepts connections.
  static base::Result<std::unique_ptr<Xvfb>> Start();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace dictation::testing
