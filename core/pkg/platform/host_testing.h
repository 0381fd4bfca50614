// Test support for host facts: the CPUs the calling thread may run on, and another set of them for
// the length of a scope (environment variables: utils/process_testing.h). Tests that use it run on
// one thread.
#pragma once

#include <sched.h>

#include <stdexcept>
#include <vector>

namespace orvanta::platform::host_testing {

// The CPUs the calling thread may run on now, in ascending order.
inline std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity failed");
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; i++) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

// Restricts the calling thread to the given CPUs; restores its former set when destroyed.
class ScopedAffinity {
 public:
  explicit ScopedAffinity(const std::vector<int>& cpus) {
    CPU_ZERO(&old_);
    if (::sched_getaffinity(0, sizeof old_, &old_) != 0) throw std::runtime_error("sched_getaffinity failed");
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_setaffinity failed");
  }
  ~ScopedAffinity() { (void)::sched_setaffinity(0, sizeof old_, &old_); }
  ScopedAffinity(const ScopedAffinity&) = delete;
  ScopedAffinity& operator=(const ScopedAffinity&) = delete;

 private:
  cpu_set_t old_;
};

}  // namespace orvanta::platform::host_testing
