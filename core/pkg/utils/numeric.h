// Numeric conversions shared by the utilities.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace orvanta {

// f truncated toward zero, saturating at the limits of Int instead of overflowing; NaN gives 0.
template <std::integral Int, std::floating_point Float>
constexpr Int TruncSaturating(Float f) {
  if (std::isnan(f)) return 0;
  // Float(max) is max or rounds up to a power of two, so anything below it converts safely.
  if (f >= static_cast<Float>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
  if (f <= static_cast<Float>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
  return static_cast<Int>(f);
}

}  // namespace orvanta
