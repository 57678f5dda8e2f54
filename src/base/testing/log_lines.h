// Collects the process log's messages, without their time prefix, while it
// lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace base::testing {

class LogLines {
 public:
  LogLines() {
    prev_ = base::SetLogSink([this](std::string_view line) {
      // "YYYY/MM/DD HH:MM:SS " before, a newline after.
      if (line.size() >= 20) line.remove_prefix(20);
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { base::SetLogSink(prev_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> get() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  base::LogSink prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace base::testing
