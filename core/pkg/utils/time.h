// Instants with a fixed UTC offset.
//
// `Time` holds seconds and nanoseconds since the Unix epoch plus the UTC offset (seconds east)
// in which it is shown, and whether that offset came from the process's local zone. The zero
// value is 0001-01-01 00:00:00 UTC. Comparison is by instant; Offset() tells the zone apart.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace orvanta {

using Duration = std::chrono::nanoseconds;

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate CivilFromDays(int64_t days);

// The broken-down form of a Time in its own offset.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanosecond;
  int weekday;  // 0 = Sunday
  int yearDay;  // 1..366
};

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;

  static Time Now();  // in the local zone
  // An instant from Unix time, shown in the local zone (Go's time.Unix).
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms) { return Unix(ms / 1000 - (ms % 1000 < 0), ((ms % 1000 + 1000) % 1000) * 1'000'000); }
  // A civil time in a fixed offset (seconds east of UTC); fields out of range are normalised.
  static Time Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nsec,
                   int32_t offsetSeconds);
  // A civil time in the local zone.
  static Time DateLocal(int64_t year, int month, int day, int hour, int minute, int second, int64_t nsec);

  int64_t Unix() const { return sec_; }
  // Exact wherever the result fits in 64 bits, the ends of the range included.
  int64_t UnixMilli() const { return static_cast<int64_t>(static_cast<__int128>(sec_) * 1000 + nsec_ / 1'000'000); }
  int64_t UnixNano() const { return sec_ * 1'000'000'000 + nsec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  bool IsLocal() const { return local_; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  Time UTC() const { return Time(sec_, nsec_, 0, false); }
  Time Local() const;
  Time In(int32_t offsetSeconds) const { return Time(sec_, nsec_, offsetSeconds, false); }

  Civil ToCivil() const;

  Time Add(Duration d) const;
  Time AddSeconds(int64_t s) const { return Time(sec_ + s, nsec_, offset_, local_); }
  // Saturates at the limits of Duration, as Go's Sub does.
  Duration Sub(const Time& earlier) const;

  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // RFC 3339 with the shortest fraction (Go's RFC3339Nano): "2024-05-01T10:00:00.5+02:00".
  std::string RFC3339() const;
  // "2006-01-02T15:04:05.000-07:00": milliseconds always, offset as "+hh:mm" (log lines).
  std::string RFC3339Millis() const;
  // "+hh:mm" or "Z" when zuluForUTC and the offset is zero.
  std::string OffsetText(bool zuluForUTC) const;

  // Parses RFC 3339 ("T" separator, "Z" or "±hh:mm", optional fraction of up to 9 digits).
  static Result<Time> ParseRFC3339(std::string_view s);

 private:
  Time(int64_t sec, int64_t nsec, int32_t offset, bool local);

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool local_ = false;
};

// The local zone's offset (seconds east) at a Unix instant.
int32_t LocalOffsetAt(int64_t unixSeconds);

}  // namespace orvanta
