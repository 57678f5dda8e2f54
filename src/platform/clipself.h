// The journal of the program's own clipboard writes.
//
// Whoever is about to put bytes on the clipboard marks them here first; the
// attachment grabber consumes a mark for each clipboard change it sees, and
// skips the change when one was found. Only SHA-256 digests are kept, and
// only for a short while.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/notifier.h"

namespace platform::clipself {

// What the grabber asks: were these bytes written by us?
class OwnWrites {
 public:
  virtual ~OwnWrites() = default;
  // True, using up the claim, when the bytes were announced recently.
  virtual bool Consume(std::string_view bytes) = 0;
};

inline constexpr std::chrono::seconds DefaultTTL{5};

// All operations may be called from any thread.
class Journal final : public OwnWrites {
 public:
  using NowFn = std::function<base::Clock::time_point()>;

  // ttl 0 means DefaultTTL; a null clock is the steady system clock.
  explicit Journal(base::Clock::duration ttl = {}, NowFn now = nullptr);

  // Records that exactly these bytes are about to be put on the clipboard.
  void Mark(std::string_view bytes);
  // True, removing the oldest matching mark, when the bytes were marked no
  // longer than the TTL ago. One mark excuses one change.
  bool Consume(std::string_view bytes) override;

 private:
  using Digest = std::array<uint8_t, 32>;
  struct Entry {
    Digest sum;
    base::Clock::time_point at;
  };
  static Digest Sum(std::string_view bytes);
  // REQUIRES: mu_ held.
  void Prune(base::Clock::time_point now);

  const base::Clock::duration ttl_;
  const NowFn now_;
  std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first
};

// The one journal of the process: dictation marks, the grabber consumes.
Journal& Default();

}  // namespace platform::clipself
