/*
 * Settles which source and which UTC offset a capture time gets. EnforceTimestamp tries its
 * sources in a fixed order and leans on the other functions for the validity test, the re-reading
 * of a wall clock at another offset and the current time. Offset 0 counts as "zone unknown" in the
 * fixing step, so a time given in UTC is re-read too.
 */
#include "utils/date.h"

#include "utils/date_text.h"

namespace orvanta {

namespace {

int32_t offsetSeconds(int tzMinutes) { return static_cast<int32_t>(int64_t{tzMinutes} * 60); }

}  // namespace

bool IsValidTimestamp(const Time& t) { return !t.IsZero() && t.ToCivil().year >= 1900; }

Time SetTimeZoneForGivenTime(const Time& t, int tzMinutes) {
  const Civil c = t.ToCivil();
  return Time::Date(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, offsetSeconds(tzMinutes));
}

Time FixTimeZoneForGivenTime(const Time& t, int tzMinutes) {
  return t.Offset() != 0 ? t : SetTimeZoneForGivenTime(t, tzMinutes);
}

Time GetCurrentTime(int tzMinutes) { return Time::Now().In(offsetSeconds(tzMinutes)); }

Time EnforceTimestamp(const Time& t, std::string_view dateAdded, std::string_view fileName, int tzMinutes) {
  if (IsValidTimestamp(t)) return FixTimeZoneForGivenTime(t, tzMinutes);
  if (auto fromName = ExtractTimeFromName(fileName)) {
    // The digits are a wall-clock time of the machine's zone at that date, not of today's offset.
    const Civil c = fromName->ToCivil();
    return Time::DateLocal(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond);
  }
  if (dateAdded.empty()) return FixTimeZoneForGivenTime(Time::Now(), tzMinutes);
  // Returned without zone fixing: "2021-03-04T05:06:07Z" stays at offset 0 even when tzMinutes is
  // 60.
  if (auto added = Time::ParseRFC3339(dateAdded); added && IsValidTimestamp(*added)) return *added;
  return FixTimeZoneForGivenTime(GetCurrentTime(tzMinutes), tzMinutes);
}

}  // namespace orvanta
