// Test helper: what a clipboard's Watch reports, collected on a thread of
// its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clipboard.h"

namespace platform::testing {

using namespace std::chrono_literals;

class Recorded {
 public:
  Recorded(Clipboard& board) : board_(board) {
    thread_ = std::thread([this] {
      err_ = board_.Watch(ctx_, [this](ClipKind k, std::string b) {
        std::lock_guard<std::mutex> l(mu_);
        got_.emplace_back(k, std::move(b));
        cv_.notify_all();
      });
    });
  }
  ~Recorded() { Stop(); }
  base::Error Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  // Waits for a change with these bytes; true when seen in time.
  bool WaitFor(ClipKind kind, const std::string& bytes, std::chrono::seconds limit = 30s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (auto& [k, b] : got_) {
        if (k == kind && b == bytes) return true;
      }
      return false;
    });
  }
  // The watch only hears changes made after it started: keep writing a
  // probe until one is heard.
  void WaitLive() {
    for (int i = 0; i < 100; ++i) {
      std::string probe = "probe " + std::to_string(i);
      ASSERT_FALSE(board_.WriteText(probe));
      std::unique_lock<std::mutex> l(mu_);
      if (cv_.wait_for(l, 300ms, [&] { return !got_.empty(); })) return;
    }
    FAIL() << "the watch never heard a change";
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return got_.size();
  }

 private:
  Clipboard& board_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<ClipKind, std::string>> got_;
  base::Error err_;
  std::thread thread_;
};

}  // namespace platform::testing
