/*
 * Checks the database's time texts in both directions: what FormatSQLiteTime writes, and which
 * texts ParseColumnTime and parseSQLiteTime accept. Both readers share one scan but take different
 * shapes, so each has its own accepted and rejected texts. Times come from fixed dates or Unix
 * seconds with explicit offsets, so no result depends on the machine's clock or zone.
 */
#include "db/sqlite_time.h"
#include "utils/error_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvanta::db {
namespace {

constexpr int32_t kHour = 3600;

// The last five rows share the instant 1901-02-01 20:40:00 UTC. An offset of 1172 s gives (1172 +
// 30) / 60 = 20 minutes, so the clock shows 21:00. The pair -30 and 29 pins the rounding edge: a
// half goes away from zero to -00:01, while 29 s falls to +00:00.
TEST(FormatSQLiteTime, FractionWithoutTrailingZerosAndOwnOffset) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::Date(2024, 3, 9, 14, 5, 0, 250'000'000, kHour), "2024-03-09 14:05:00.25+01:00"},
      {Time::Date(2024, 3, 9, 14, 5, 0, 0, 0), "2024-03-09 14:05:00+00:00"},
      {Time::Date(2024, 3, 9, 14, 5, 7, 1, -(5 * kHour + 30 * 60)), "2024-03-09 14:05:07.000000001-05:30"},
      {Time(), "0001-01-01 00:00:00+00:00"},
      // Offsets with seconds (local mean times): rounded to the minute, the clock time with them.
      {Time::Unix(-2174700000).In(19 * 60 + 32), "1901-02-01 21:00:00+00:20"},
      {Time::Unix(-2174700000).In(5 * kHour + 21 * 60 + 10), "1901-02-02 02:01:00+05:21"},
      {Time::Unix(-2174700000).In(-(11 * kHour + 26 * 60 + 56)), "1901-02-01 09:13:00-11:27"},
      {Time::Unix(-2174700000, 500).In(-30), "1901-02-01 20:39:00.0000005-00:01"},
      {Time::Unix(-2174700000).In(29), "1901-02-01 20:40:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSQLiteTime(c.t), c.want);
}

TEST(FormatSQLiteTime, AnOffsetWithSecondsReadsBackAsTheSameInstant) {
  for (int32_t offset : {19 * 60 + 32, 5 * kHour + 21 * 60 + 10, -(11 * kHour + 26 * 60 + 56), 59, -59, 30, -30}) {
    // 86399 is the last second of a UTC day, so the positive offsets here also carry the date
    // forward.
    for (Time t : {Time::Unix(-2174700000), Time::Unix(-2174700000, 999'999'999), Time::Unix(86399)}) {
      const Time shown = t.In(offset);
      const std::string text = FormatSQLiteTime(shown);
      auto back = ParseColumnTime(text);
      ASSERT_TRUE(back) << text;
      // Time equality must compare the instant alone, because back carries the rounded offset and
      // t does not; the offset is therefore checked separately below.
      EXPECT_EQ(*back, t) << text;
      EXPECT_EQ(back->Offset() % 60, 0) << text;
      // Rounding to the nearest minute moves an offset by 30 s at most, reached here by 30 and
      // -30.
      EXPECT_LE(std::abs(back->Offset() - offset), 30) << text;
      auto grid = parseSQLiteTime(text);
      ASSERT_OK(grid);
      EXPECT_EQ(*grid, t) << text;
    }
  }
}

// Whole-minute offsets need no rounding, so here the offset must survive exactly as well as the
// instant. The dates cover a time before 1970 and a leap day.
TEST(ParseColumnTime, TheStoredFormRoundTripsWithItsOffset) {
  for (Time t : {Time::Date(2024, 3, 9, 14, 5, 0, 250'000'000, 2 * kHour), Time::Date(1899, 12, 31, 23, 59, 59, 0, 0),
                 Time::Date(2024, 2, 29, 0, 0, 0, 123'456'789, -3 * kHour)}) {
    auto back = ParseColumnTime(FormatSQLiteTime(t));
    ASSERT_TRUE(back) << FormatSQLiteTime(t);
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->Offset(), t.Offset());
  }
}

// Two rows show less obvious rules: the tenth fraction digit is dropped, not rounded, and a "Z"
// after a numeric offset is stripped before parsing, so +02:00 still counts.
TEST(ParseColumnTime, Forms) {
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2024-03-09 14:05:00.5+02:00", Time::Date(2024, 3, 9, 14, 5, 0, 500'000'000, 2 * kHour)},
      {"2024-03-09T14:05:00.5-01:00", Time::Date(2024, 3, 9, 14, 5, 0, 500'000'000, -kHour)},
      {"2024-03-09 14:05:00.123", Time::Date(2024, 3, 9, 14, 5, 0, 123'000'000, 0)},
      {"2024-03-09T14:05:00.1234567891", Time::Date(2024, 3, 9, 14, 5, 0, 123'456'789, 0)},
      {"2024-03-09 14:05:00", Time::Date(2024, 3, 9, 14, 5, 0, 0, 0)},
      {"2024-03-09T14:05:00Z", Time::Date(2024, 3, 9, 14, 5, 0, 0, 0)},
      {"2024-03-09 14:05", Time::Date(2024, 3, 9, 14, 5, 0, 0, 0)},
      {"2024-03-09T14:05", Time::Date(2024, 3, 9, 14, 5, 0, 0, 0)},
      {"2024-03-09", Time::Date(2024, 3, 9, 0, 0, 0, 0, 0)},
      {"2024-03-09 14:05:00+02:00Z", Time::Date(2024, 3, 9, 14, 5, 0, 0, 2 * kHour)},
  };
  for (const auto& c : cases) {
    auto t = ParseColumnTime(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
    EXPECT_EQ(t->Offset(), c.want.Offset()) << c.text;
  }
}

// Each text breaks one rule, for example an offset without seconds, a day the month lacks, hour
// 24, a trailing blank, or a point with no digit after it.
TEST(ParseColumnTime, TextsInNoForm) {
  for (const char* text : {"09.03.2024", "", "2024-03-09 14:05+02:00", "2024-02-30", "2024-03-09 24:00:00",
                           "2024-03-09 14:05:00 ", "2024-03-09x14:05:00", "2024-03-09 14:05:00.", "2024-3-9"}) {
    EXPECT_FALSE(ParseColumnTime(text)) << text;
  }
}

TEST(ParseSQLiteTime, TheFiveFormsAndNothingElse) {
  struct Case {
    const char* text;
    Time want;
  } ok[] = {
      {"2024-03-31T23:30:00.25Z", Time::Date(2024, 3, 31, 23, 30, 0, 250'000'000, 0)},
      {"2024-03-31T23:30:00+02:00", Time::Date(2024, 3, 31, 23, 30, 0, 0, 2 * kHour)},
      {"2024-03-31 23:30:00.5-03:00", Time::Date(2024, 3, 31, 23, 30, 0, 500'000'000, -3 * kHour)},
      {"2024-03-31 23:30:00+00:00", Time::Date(2024, 3, 31, 23, 30, 0, 0, 0)},
      {"2024-03-31 23:30:00", Time::Date(2024, 3, 31, 23, 30, 0, 0, 0)},
  };
  for (const auto& c : ok) {
    auto t = parseSQLiteTime(c.text);
    ASSERT_OK(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // ParseColumnTime accepts all four of these; the grid parser wants seconds, a zone after "T",
  // and no "Z" after a blank.
  for (const char* text : {"2024-03-31T23:30:00", "2024-03-31 23:30:00Z", "2024-03-31", "2024-03-31 23:30"}) {
    EXPECT_FALSE(parseSQLiteTime(text)) << text;
  }
  // The message quotes its input, so the line break must appear as a backslash and an n, which the
  // raw string below spells out.
  auto bad = parseSQLiteTime("09.03.2024\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(failed to parse sqlite time "09.03.2024\n")");
}

}  // namespace
}  // namespace orvanta::db
