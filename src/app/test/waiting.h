// Small helpers of the tests that run the real program: counting lines of
// its log and waiting, with a deadline, for something to come true.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace app::testing {

// How often `what` occurs in text.
inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Asks done() every millisecond until it is true (true) or `within` has
// passed (false).
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds within) {
  for (const auto until = std::chrono::steady_clock::now() + within; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace app::testing
