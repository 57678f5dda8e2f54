/*
 * Implements the generation counter and the list of weakly held notifiers. Poke bumps the
 * generation under mu_, wakes the waiters, and then runs onPoke_ under a second mutex that Disarm
 * also takes.
 */
#include "base/notifier.h"

#include <algorithm>

namespace base {

uint64_t Notifier::Generation() const {
  std::lock_guard<std::mutex> l(mu_);
  return gen_;
}

void Notifier::Poke() {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++gen_;
  }
  cv_.notify_all();
  std::lock_guard<std::mutex> p(pokeMu_);
  if (onPoke_) onPoke_();
}

void Notifier::Disarm() {
  std::lock_guard<std::mutex> p(pokeMu_);
  onPoke_ = nullptr;
}

bool Notifier::WaitChange(uint64_t seen, std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> l(mu_);
  auto changed = [&] { return gen_ != seen; };
  if (!deadline) {
    cv_.wait(l, changed);
    return true;
  }
  // wait_until returns the predicate's value, so a change that lands right at the deadline still
  // counts as true.
  return cv_.wait_until(l, *deadline, changed);
}

void NotifierList::Add(const std::shared_ptr<Notifier>& n) {
  std::lock_guard<std::mutex> l(mu_);
  list_.push_back(n);
}

void NotifierList::Remove(const std::shared_ptr<Notifier>& n) {
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(list_, [&](const std::weak_ptr<Notifier>& w) {
    auto s = w.lock();
    // Expired entries are dropped along with the match, as PokeAll also does.
    return !s || s == n;
  });
}

void NotifierList::PokeAll() {
  std::vector<std::shared_ptr<Notifier>> live;
  {
    std::lock_guard<std::mutex> l(mu_);
    std::erase_if(list_, [&](const std::weak_ptr<Notifier>& w) {
      auto s = w.lock();
      if (!s) return true;
      live.push_back(std::move(s));
      return false;
    });
  }
  // Pokes run with mu_ released, so a callback may Add or Remove on this list.
  for (auto& n : live) n->Poke();
}

}  // namespace base
