// Crash reports received by the fake service.
//
// Route (fake_crash.cpp): POST /api/v1/crash, without a session. A body that is a JSON object
// whose "events" is a list of objects is kept and answered 200; anything else 400.
#pragma once

#include <string>
#include <vector>

namespace orvanta::fake {

struct CrashArea {
  // Every accepted event as compact JSON, in the order received.
  std::vector<std::string> events;
};

}  // namespace orvanta::fake
