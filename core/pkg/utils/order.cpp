#include "utils/order.h"

#include <algorithm>

namespace orvanta {

int64_t CalculateOrder(const Time& t, int64_t low) {
  static const Time epoch1900 = Time::Date(1900, 1, 1, 0, 0, 0, 0, 0);
  const int64_t d = t.Sub(epoch1900).count();
  // The double step matters: it rounds seconds up where the fraction is lost to precision.
  const double seconds = double(d / 1'000'000'000) + double(d % 1'000'000'000) / 1e9;
  const auto whole = std::clamp(static_cast<int64_t>(seconds), kOrderMinSeconds, kOrderMaxSeconds);
  return static_cast<int64_t>(static_cast<uint64_t>(whole) << kOrderIDBits) | low;
}

}  // namespace orvanta
