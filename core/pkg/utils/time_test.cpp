/*
 * Pins down the printing, parsing, normalising and comparing of Time against fixed texts and Unix
 * seconds. Each test runs with the local zone set to Europe/Berlin by the fixture, so results that
 * depend on the process's zone have one expected value. Parsed and built instants are checked both
 * as numbers and as text, which catches errors that cancel out in a round trip.
 */
#include "utils/error_testing.h"
#include "utils/process_testing.h"
#include "utils/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace orvanta {
namespace {

using process_testing::ScopedTZ;

class TimeTest : public ::testing::Test {
 protected:
  // Berlin is one hour east of UTC in winter and two in summer, so a local offset taken for the
  // wrong date shows up.
  ScopedTZ tz_{"Europe/Berlin"};
};

TEST_F(TimeTest, ZeroValueIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  Civil c = zero.ToCivil();
  EXPECT_EQ(c.year, 1);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.weekday, 1);  // a Monday
  // Year 1 lies before the epoch, so this also runs the day arithmetic on negative day counts.
  EXPECT_EQ(Time::Date(1, 1, 1, 0, 0, 0, 0, 0), zero);
}

TEST_F(TimeTest, RFC3339RoundTrips) {
  struct Case {
    std::string text;
    int64_t unix;
    int32_t nsec, offset;
  };
  // Unix seconds are those of the UTC instant: 12:00:00.5 at +02:00 is 10:00:00.5Z, the same
  // second as the first row. Before the epoch the seconds round down and the nanoseconds count
  // forward, so one nanosecond before 1970 is -1 s plus 999999999 ns.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", 1714557600, 0, 0},
      {"2024-05-01T12:00:00.5+02:00", 1714557600, 500000000, 7200},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0},
      {"2020-02-29T00:00:00.000001-09:30", 1582968600, 1000, -34200},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
      {"1899-12-31T23:00:00-01:00", -2208988800, 0, -3600},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_OK(t) << c.text;
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.text;
    EXPECT_EQ(t->Offset(), c.offset) << c.text;
    // Printing must give the input back exactly, so the rows use the shortest fraction and "Z" for
    // offset zero.
    EXPECT_EQ(t->RFC3339(), c.text);
  }
}

TEST_F(TimeTest, ParseRejectsMalformed) {
  for (const char* bad : {"", "2024-05-01", "2024-05-01 10:00:00Z", "2024-13-01T00:00:00Z", "2024-04-31T00:00:00Z",
                          "2024-05-01T10:00:00", "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00+0200",
                          "2024-05-01T10:00:00Zjunk"}) {
    auto t = Time::ParseRFC3339(bad);
    EXPECT_FALSE(t) << bad;
    if (!t) {
      EXPECT_NE(t.error().Text().find("cannot parse"), std::string::npos);
    }
  }
}

TEST_F(TimeTest, LocalZoneUsesOffsetOfTheInstant) {
  Time summer = Time::Unix(1714557600);  // 2024-05-01T10:00:00Z
  EXPECT_TRUE(summer.IsLocal());
  EXPECT_EQ(summer.Offset(), 7200);
  EXPECT_EQ(summer.RFC3339Millis(), "2024-05-01T12:00:00.000+02:00");
  Time winter = Time::DateLocal(2024, 1, 15, 8, 30, 0, 123456789);
  EXPECT_EQ(winter.Offset(), 3600);
  EXPECT_EQ(winter.RFC3339(), "2024-01-15T08:30:00.123456789+01:00");
  EXPECT_EQ(winter.RFC3339Millis(), "2024-01-15T08:30:00.123+01:00");
  EXPECT_EQ(winter.UTC().RFC3339(), "2024-01-15T07:30:00.123456789Z");
}

TEST_F(TimeTest, NegativeOffsetsAndNanosecondsNormalise) {
  // 1.5e9 ns carries one second into 23:59:59, which rolls over minute, hour, day, month and year.
  Time t = Time::Date(2024, 12, 31, 23, 59, 59, 1'500'000'000, -18000);
  EXPECT_EQ(t.RFC3339(), "2025-01-01T00:00:00.5-05:00");
  EXPECT_EQ(t.UTC().RFC3339(), "2025-01-01T05:00:00.5Z");
  // -1 ms becomes second -1 plus 999 ms, as the nanosecond part is kept non-negative.
  Time before = Time::UnixMilli(-1);
  EXPECT_EQ(before.Unix(), -1);
  EXPECT_EQ(before.Nanosecond(), 999000000);
  EXPECT_EQ(before.UnixMilli(), -1);
}

TEST_F(TimeTest, OffsetTextOfAnyOffset) {
  struct Case {
    int32_t offset;
    const char* want;
  } cases[] = {
      {0, "+00:00"},
      {3600, "+01:00"},
      {-(5 * 3600 + 30 * 60), "-05:30"},
      {3599, "+00:59"},  // seconds are not shown
      {86399, "+23:59"},
      {-86400, "-24:00"},
      {INT32_MIN, "-596523:14"},
      {INT32_MAX, "+596523:14"},
  };
  for (const auto& c : cases) EXPECT_EQ(Time::Unix(0).In(c.offset).OffsetText(false), c.want) << c.offset;
}

TEST_F(TimeTest, ComparisonIsByInstant) {
  Time a = Time::Date(2024, 5, 1, 12, 0, 0, 0, 7200);
  Time b = Time::Date(2024, 5, 1, 10, 0, 0, 0, 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.Offset(), b.Offset());
  EXPECT_LT(b, b.Add(std::chrono::nanoseconds(1)));
  EXPECT_EQ(b.Add(std::chrono::seconds(-1)).Sub(b), std::chrono::seconds(-1));
  // Go saturates Sub at the range of a duration.
  EXPECT_EQ(Time::Now().Sub(Time()), Duration::max());
}

}  // namespace
}  // namespace orvanta
