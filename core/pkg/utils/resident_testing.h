// Test support: the process's resident memory as Linux reports it in /proc/self/status.
//
//   std::optional<size_t> grown = resident_testing::PeakGrowth([&] { decode(); });
//   if (grown) EXPECT_LT(*grown, 32 << 20);
#pragma once

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::resident_testing {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it is missing.
inline size_t StatusBytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return size_t(std::stoull(line.substr(field.size() + 1))) * 1024;
    }
  }
  return 0;
}

// Starts the peak resident size (VmHWM) again from the present one; false where the kernel does
// not offer that.
inline bool ResetPeakResident() {
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";
  reset.flush();
  return bool(reset);
}

// How far the peak resident size rose above the resident size while fn ran; nothing where the
// peak cannot be reset.
template <class Fn>
std::optional<size_t> PeakGrowth(Fn&& fn) {
  const bool measured = ResetPeakResident();
  const size_t before = StatusBytes("VmRSS");
  fn();
  const size_t peak = StatusBytes("VmHWM");
  if (!measured) return std::nullopt;
  return peak > before ? peak - before : 0;
}

}  // namespace orvanta::resident_testing
