// Human-readable texts of sizes, durations and positions. Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta {

// Base-1024 sizes with units "B", "kB", "MB", "GB", "TB", "PB", "EB": "9 B", "1 kB", "1.5 kB",
// "10 kB", "1024 kB". One decimal only below 10 and only when it is not zero; halves round up
// to one decimal, and a zero-decimal text rounds halves to even.
std::string FormatBytes(int64_t n);

// Whole seconds (truncated) as "0s", "45s", "1m30s", "1h0m5s".
std::string FormatDuration(float seconds);

// Degrees, minutes and seconds of latitude directly followed by those of longitude, for
// example 48°12'0.00"N16°22'0.00"E; "S" and "W" for negative values, which are written
// without a sign.
std::string FormatLatLong(double latitude, double longitude);

}  // namespace orvanta
