/*
 * Checks the text-to-date and time-to-text functions with tables of inputs and exact expected
 * strings. Each test loops over its table and names the failing input in the message. Rejections
 * sit beside the matches they resemble, so a change to a matcher shows which border has moved.
 * Only the TimeText test needs a particular local zone.
 */
#include "utils/date_text.h"
#include "utils/process_testing.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

// Covers the three file name forms in the order they are tried, with the limits of year, month and
// hour.
TEST(DateTextTest, ExtractTimeFromName) {
  struct Case {
    std::string name;
    std::string want;  // RFC 3339, empty for none
  };
  // The expected times end in Z because digits from a name are returned at offset 0; giving them a
  // real zone is left to the caller. Day and month are never swapped to rescue a date: "14.13.21
  // 10.30" is day 14 of month 13 and yields none.
  const Case cases[] = {
      // date and time
      {"IMG_20230415_103000.jpg", "2023-04-15T10:30:00Z"},
      {"2023-04-15 10-30-05.png", "2023-04-15T10:30:05Z"},
      {"2023_04_15-10_30_05", "2023-04-15T10:30:05Z"},
      {std::string("20230415\t103000"), "2023-04-15T10:30:00Z"},
      {"x20230415103000", "2023-04-15T10:30:00Z"},
      {"19010101_000000", "1901-01-01T00:00:00Z"},
      {"20230431_120000", "2023-05-01T12:00:00Z"},  // 31 April rolls over
      {"20230229_000000", "2023-03-01T00:00:00Z"},
      {"PXL_20231301_103000.jpg", ""},               // month 13, and no other form matches
      {"19000101_120000", ""},                       // years strictly after 1900
      {"21000101_120000", ""},
      {"20230415_240000", ""},
      {"20230415_236000", ""},
      // only the leftmost match of a form is examined
      {"a_20231301_103000_20230415_103000", ""},
      // date only
      {"2023-04-15-A.jpg", "2023-04-15T00:00:00Z"},
      {"20230415_Z", "2023-04-15T00:00:00Z"},
      {"20230415.jpg", "2023-04-15T00:00:00Z"},
      {"2023_04_15.mov", "2023-04-15T00:00:00Z"},
      {"20230415.mp4", "2023-04-15T00:00:00Z"},
      {"20230415.png", "2023-04-15T00:00:00Z"},
      {"20230415.JPG", ""},
      {"20230415-a.jpg", ""},
      {"20230415.heic", ""},
      {"20230015.jpg", ""},
      // day first with a two-digit year
      {"Foto 03.04.99 um 10.30.jpg", "1999-04-03T10:30:00Z"},
      {"03.04.21 at 10.30.15", "2021-04-03T10:30:15Z"},
      {"03.04.99um10.30", "1999-04-03T10:30:00Z"},
      {"01.02.03_-_10.20", "2003-02-01T10:20:00Z"},
      {"01.02.49 10.20", "2049-02-01T10:20:00Z"},
      {"01.02.50 10.20", "1950-02-01T10:20:00Z"},
      {"03.04.99 10.30.x", "1999-04-03T10:30:00Z"},
      {"13.04.21 10.30", "2021-04-13T10:30:00Z"},  // a first number above 12 is still the day
      {"14.13.21 10.30", ""},
      {"03.04.99 24.00", ""},
      {"03.04.99 um", ""},
      {"no date here.jpg", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = ExtractTimeFromName(c.name);
    if (c.want.empty()) {
      // The message dereferences got, which is fine because it is built only when the expectation
      // fails, that is, when got holds a time.
      EXPECT_FALSE(got) << c.name << " gave " << got->RFC3339();
    } else {
      // ASSERT rather than EXPECT, as the next lines dereference got; a failure here also skips
      // the remaining cases.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->RFC3339(), c.want) << c.name;
      EXPECT_EQ(got->Offset(), 0) << c.name;
    }
  }
}

TEST(DateTextTest, NormalizeDateQuery) {
  struct Case {
    // Equal in and want mean that the text is no date in an accepted layout and must come back
    // untouched, or that it is in normal form already, like "05.03.2021".
    std::string in, want;
  };
  // "29.2." passes because a missing year counts as year 0, a leap year, while "29.2.2021" is
  // checked against 28 days and stays as typed.
  const Case cases[] = {
      {"5.3.2021", "05.03.2021"},
      {"05.03.2021", "05.03.2021"},
      {"5.3", "05.03."},
      {"5.3.", "05.03."},
      {"29.2.2020", "29.02.2020"},
      {"29.2.", "29.02."},  // without a year any leap day is a date
      {"29.2.2021", "29.2.2021"},
      {"31.4.2021", "31.4.2021"},
      {"5.3.21", "5.3.21"},
      {"März 2021", "März 2021"},
      {"123.4.2021", "123.4.2021"},
      {"5.13.", "5.13."},
      {"0.3.", "0.3."},
      {"5.3.2021 ", "5.3.2021 "},
      {"5.3.20211", "5.3.20211"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDateQuery(c.in), c.want) << c.in;
}

TEST(DateTextTest, TimeText) {
  // TimeText takes abbreviations from the local zone, so CET and CEST can be expected only with
  // the zone set to Berlin.
  process_testing::ScopedTZ tz("Europe/Berlin");
  struct Case {
    Time t;
    std::string want;
  };
  // The same July wall clock appears at 7200 and at 3600 seconds: only the first is Berlin's
  // offset on that day and gets CEST. The zero Time and the July noon at offset 0 print UTC, as
  // Berlin is not at offset 0 at either instant.
  const Case cases[] = {
      {Time::Date(2024, 1, 2, 3, 4, 5, 500'000'000, 3600), "2024-01-02 03:04:05.5 +0100 CET"},
      {Time::Date(2024, 7, 2, 3, 4, 5, 0, 7200), "2024-07-02 03:04:05 +0200 CEST"},
      {Time::DateLocal(2024, 7, 2, 3, 4, 5, 120), "2024-07-02 03:04:05.00000012 +0200 CEST"},
      // an offset the local zone does not have at that instant
      {Time::Date(2024, 7, 2, 3, 4, 5, 0, 3600), "2024-07-02 03:04:05 +0100 +0100"},
      {Time::Date(2024, 7, 2, 3, 4, 5, 0, 5 * 3600 + 1800), "2024-07-02 03:04:05 +0530 +0530"},
      {Time::Date(2024, 7, 2, 3, 4, 5, 0, -(3 * 3600 + 1800)), "2024-07-02 03:04:05 -0330 -0330"},
      {Time::Date(2024, 7, 1, 12, 0, 0, 0, 0), "2024-07-01 12:00:00 +0000 UTC"},
      {Time(), "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeText(c.t), c.want) << c.t.RFC3339();
}

}  // namespace
}  // namespace orvanta
