// A replaceable source of the current time, so that code which reads the clock can be tested.
#pragma once

#include "utils/time.h"

namespace orvanta {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system's current time in the local zone. Stateless; safe from any thread.
class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
};

}  // namespace orvanta
