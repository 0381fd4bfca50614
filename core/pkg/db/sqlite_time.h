// Time texts of the library database.
//
// Times are stored as "YYYY-MM-DD HH:MM:SS[.frac]±hh:mm": the fraction without trailing zeros
// (absent when zero) and the value's own offset (UTC as +00:00), so a stored time reads back as
// the same instant in the same offset. An offset with seconds (local mean time, as zones kept it
// before standard time: Amsterdam +00:19:32 until 1937) is written rounded to the minute with the
// clock time moved to match: the text names the same instant, read back in that rounded offset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::db {

// The stored form of t, e.g. "2024-03-09 14:05:00.25+01:00"; 20:59:32 at +00:19:32 is
// "21:00:00+00:20".
std::string FormatSQLiteTime(const Time& t);

// Reads a time column's text: a trailing "Z" is dropped, then the first matching form is taken:
// date blank time fraction offset; date "T" time fraction offset; date blank time fraction;
// date "T" time fraction; date blank time; date "T" time; date blank hh:mm; date "T" hh:mm;
// date alone (fractions optional). The offset written is kept; no offset means UTC. Empty when
// no form matches.
std::optional<Time> ParseColumnTime(std::string_view text);

// The parse of the grid function: RFC 3339 with or without fraction ("Z" or ±hh:mm), or date
// blank time with an optional fraction and ±hh:mm, or date blank time without zone (UTC). Fails
// with "failed to parse sqlite time %q".
Result<Time> parseSQLiteTime(std::string_view text);

}  // namespace orvanta::db
