#include "platform/clipself.h"

#include <openssl/sha.h>

#include <algorithm>

namespace platform::clipself {

Journal::Journal(base::Clock::duration ttl, NowFn now)
    : ttl_(ttl == base::Clock::duration::zero() ? DefaultTTL : ttl),
      now_(now ? std::move(now) : [] { return base::Clock::now(); }) {}

Journal::Digest Journal::Sum(std::string_view bytes) {
  Digest d;
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

void Journal::Prune(base::Clock::time_point now) {
  // A mark exactly TTL old still counts.
  std::erase_if(entries_, [&](const Entry& e) { return now - e.at > ttl_; });
}

void Journal::Mark(std::string_view bytes) {
  Digest sum = Sum(bytes);
  std::lock_guard<std::mutex> l(mu_);
  auto now = now_();
  Prune(now);
  entries_.push_back({sum, now});
}

bool Journal::Consume(std::string_view bytes) {
  Digest sum = Sum(bytes);
  std::lock_guard<std::mutex> l(mu_);
  Prune(now_());
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.sum == sum; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

Journal& Default() {
  static Journal j;
  return j;
}

}  // namespace platform::clipself
