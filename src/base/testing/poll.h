// Waiting in tests for what another thread or process does: a condition
// polled until it holds or a deadline passes, never read once.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace base::testing {

// True once cond holds; false when it still does not after `within`.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::steady_clock::duration within = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace base::testing
