// How the sync engine's log lines write a duration: whole milliseconds followed by "ms".
#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace orvanta::sync {

// "<whole milliseconds since start>ms", e.g. "350ms".
inline std::string ElapsedMs(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return fmt::format("{}ms", ms.count());
}

}  // namespace orvanta::sync
