/*
 * Guards a counter with a mutex and wakes waiters through a condition variable when it reaches
 * zero.
 */
#include "utils/wait_group.h"

#include <stdexcept>

namespace orvanta {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) throw std::logic_error("negative wait group counter");
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping and after each wake-up, so spurious wake-ups do no
  // harm.
  zero_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, limit, [&] { return count_ == 0; });
}

}  // namespace orvanta
