// The media sort key: whole seconds from 1900-01-01 00:00:00 UTC to the capture time shifted
// left by 30 bits, with a row id in the low 30 bits.
//
// Keys of one second order by id; times before 1900 give negative keys. Seconds up to
// 2^33 - 1 (2172-03-15 12:56:31 UTC) keep the order; the shift keeps the low 64 bits, so later
// times wrap.
#pragma once

#include <cstdint>

#include "utils/time.h"

namespace orvanta {

inline constexpr int kOrderIDBits = 30;
inline constexpr int64_t kOrderIDMask = (int64_t{1} << kOrderIDBits) - 1;

// The seconds are the nanosecond difference to 1900 (saturated at the int64 limits) converted
// to a double and truncated toward zero; `low` is or-ed in as given.
int64_t CalculateOrder(const Time& t, int64_t low);

// True when the low 30 bits of the key are zero.
constexpr bool IsPrimaryKeyZero(int64_t key) { return (key & kOrderIDMask) == 0; }

}  // namespace orvanta
