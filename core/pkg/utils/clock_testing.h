// Test support: a clock that shows the time it was set to.
//
//   auto clock = std::make_shared<clock_testing::SettableClock>(Time::Unix(1700000000, 0));
//   clock->Advance(std::chrono::minutes(5));
#pragma once

#include <chrono>
#include <mutex>

#include "utils/clock.h"
#include "utils/time.h"

namespace orvanta::clock_testing {

// Thread-safe.
class SettableClock final : public Clock {
 public:
  explicit SettableClock(Time now) : now_(now) {}

  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace orvanta::clock_testing
