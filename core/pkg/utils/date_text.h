// Dates as text: typed search dates and capture times in file names (pure functions), and the
// plain text form of a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/time.h"

namespace orvanta {

// A day-first date typed for search in its normal form: "d.m.yyyy" becomes "dd.mm.yyyy",
// "d.m." and "d.m" become "dd.mm." (day and month of one or two digits). Text that is not such
// a date, or names a day the month does not have, is returned unchanged.
std::string NormalizeDateQuery(std::string_view q);

// A capture time in a file name, in UTC, or none. The forms below are tried in their order, and
// the first whose leftmost occurrence holds a plausible date wins:
//   date and time  yyyy[-_]mm[-_]dd[-_ws]HH[-_]MM[-_]SS                  ("IMG_20230415_103000.jpg")
//   date           yyyy[-_]mm[-_]dd followed by -X/_X (X in A..Z) or .jpg/.png/.mp4/.mov
//   day first      dd.mm.yy, separators, optional "um"/"at", separators, HH.MM[.SS]  ("03.04.99 um 10.30")
// Four-digit years (the first two forms) lie strictly between 1900 and 2100; a two-digit year
// y is 1900 + y from 50 on, else 2000 + y. Days 1 to 31 are accepted for every month and roll
// over (31 April is 1 May).
std::optional<Time> ExtractTimeFromName(std::string_view name);

// "2024-01-02 03:04:05.5 +0100 CET": date, time with the shortest fraction, numeric offset and
// the zone's abbreviation. The abbreviation is the local zone's when the offset is the local
// zone's at that instant, "UTC" for +0000, else the numeric offset again. Reads the local zone.
std::string TimeText(const Time& t);

}  // namespace orvanta
