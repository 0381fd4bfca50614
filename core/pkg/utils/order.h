// The media sort key: whole seconds from 1900-01-01 00:00:00 UTC to the capture time shifted
// left by 30 bits, with a row id in the low 30 bits.
//
// Keys of one second order by id; times before 1900 give negative keys. The seconds a time's key
// holds run from -2^33 + 1 (1627-10-18 11:03:29 UTC) to 2^33 - 1 (2172-03-15 12:56:31 UTC); a
// time outside takes the nearest end, so it sorts first (later times) or last (earlier times)
// rather than wrapping into the middle: the zero date 1601-01-01 of damaged metadata sorts below
// every key of a time in range. The second below them, -2^33, is the key of a medium without a
// capture time (OrderWithoutTime), below every medium that has one.
#pragma once

#include <cstdint>
#include <limits>

#include "utils/time.h"

namespace orvanta {

inline constexpr int kOrderIDBits = 30;
inline constexpr int64_t kOrderIDMask = (int64_t{1} << kOrderIDBits) - 1;
// The range of the whole seconds since 1900 that the key of a time holds.
inline constexpr int64_t kOrderMinSeconds = -(int64_t{1} << 33) + 1;
inline constexpr int64_t kOrderMaxSeconds = (int64_t{1} << 33) - 1;

// The seconds are the nanosecond difference to 1900 (saturated at the int64 limits) converted
// to a double, truncated toward zero and brought into the range above; `low` is or-ed in as
// given.
int64_t CalculateOrder(const Time& t, int64_t low);

// The key of a medium without a capture time: the lowest seconds, `low` or-ed in.
constexpr int64_t OrderWithoutTime(int64_t low) { return std::numeric_limits<int64_t>::min() | low; }

// True when the low 30 bits of the key are zero.
constexpr bool IsPrimaryKeyZero(int64_t key) { return (key & kOrderIDMask) == 0; }

}  // namespace orvanta
