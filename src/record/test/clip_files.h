// Test helpers for the grabber: what an attachments folder holds, and
// waiting for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "base/testing/files.h"

namespace record::clip::testing {

using namespace std::chrono_literals;

// The contents of every file in dir (none when it does not exist).
inline std::multiset<std::string> contents(const std::string& dir) {
  std::multiset<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.insert(base::testing::ReadText(e.path()));
  return out;
}

// Whether cond() came true within `limit`, asked every 10 ms.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace record::clip::testing
