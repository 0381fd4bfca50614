/*
 * Turns byte counts, seconds and coordinates into short texts by splitting each number into a
 * scaled value or base-60 parts.
 */
#include "utils/human.h"

#include <cmath>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "utils/numeric.h"

namespace orvanta {

namespace {

std::string humanBytes(int64_t n, std::span<const std::string_view> units, double base) {
  // Also catches zero and negative counts, for which the logarithm below has no usable value.
  if (n < 10) return fmt::format("{} B", n);
  const double e = std::floor(std::log(double(n)) / std::log(base));
  const auto unit = units[static_cast<size_t>(e)];
  // Rounds halves up to one decimal: 1126 / 1024 * 10 + 0.5 is about 11.5, floored to 11, giving
  // 1.1. The unit is already fixed, so 1048575 becomes 1024 kB, not 1 MB.
  const double v = std::floor(double(n) / std::pow(base, e) * 10 + 0.5) / 10;
  if (v < 10 && v != std::floor(v)) return fmt::format("{:.1f} {}", v, unit);
  return fmt::format("{:.0f} {}", v, unit);
}

std::string toDMS(double v, char positive, char negative) {
  const double a = std::fabs(v);
  const double whole = std::trunc(a);
  const double minutes = (a - whole) * 60;
  const double wholeMinutes = std::trunc(minutes);
  const double seconds = (minutes - wholeMinutes) * 60;
  // The parts come from the absolute value, so the sign survives only in the letter.
  return fmt::format("{:.0f}\u00b0{:.0f}'{:.2f}\"{}", whole, wholeMinutes, seconds, v < 0 ? negative : positive);
}

}  // namespace

std::string FormatBytes(int64_t n) {
  static constexpr std::string_view kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return humanBytes(n, kUnits, 1024);
}

std::string FormatDuration(float seconds) {
  const int64_t s = TruncSaturating<int64_t>(seconds);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
}

std::string FormatLatLong(double latitude, double longitude) {
  return toDMS(latitude, 'N', 'S') + toDMS(longitude, 'E', 'W');
}

}  // namespace orvanta
