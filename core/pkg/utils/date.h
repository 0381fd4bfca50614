// Capture-time helpers: zone fixing and the choice of a capture time for a medium.
//
// `tzMinutes` is a UTC offset in minutes east (the host's current offset). All functions are
// pure apart from reading the clock.
#pragma once

#include <string_view>

#include "utils/time.h"

namespace orvanta {

// True when t is set (not the zero Time) and its year in its own offset is 1900 or later.
bool IsValidTimestamp(const Time& t);

// The same calendar date and wall-clock time (nanoseconds kept) at offset tzMinutes; the
// instant moves.
Time SetTimeZoneForGivenTime(const Time& t, int tzMinutes);

// t unchanged when its offset is not zero; otherwise SetTimeZoneForGivenTime.
Time FixTimeZoneForGivenTime(const Time& t, int tzMinutes);

// The current instant shown at offset tzMinutes.
Time GetCurrentTime(int tzMinutes);

// The capture time to use for a medium, from the best source at hand: a valid t, with its zone
// fixed; else a date the file name holds (ExtractTimeFromName), as that wall-clock time in the
// local zone's rules at that date and time (Time::DateLocal, as a time without zone in the EXIF
// tags is read: "IMG_20190704_120000.jpg" in Europe/Berlin is 10:00 UTC, one of January 11:00
// UTC, whatever tzMinutes is); else, when dateAdded is empty, now with its zone fixed; else
// dateAdded when it is valid RFC 3339 text, as written; else now at tzMinutes.
Time EnforceTimestamp(const Time& t, std::string_view dateAdded, std::string_view fileName, int tzMinutes);

}  // namespace orvanta
