// Shared by the fuzz targets. A property that does not hold aborts, so that the fuzzing engine
// keeps the input and the replay test fails on it. Plain C++: the targets also build with GCC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace orvanta::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// Takes one byte from the front (0 when nothing is left).
inline uint8_t TakeByte(std::string_view& in) {
  if (in.empty()) return 0;
  auto b = static_cast<uint8_t>(in.front());
  in.remove_prefix(1);
  return b;
}

// Takes the text up to the first NUL (or all of it) and drops the NUL.
inline std::string_view TakePart(std::string_view& in) {
  size_t nul = in.find('\0');
  std::string_view part = in.substr(0, nul);
  in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  return part;
}

}  // namespace orvanta::fuzz
