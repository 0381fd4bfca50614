#include "utils/date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace orvanta {
namespace {

// "Now" cases depend on the local offset being non-zero, as under the test runner's TZ.
class DateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};

TEST_F(DateTest, IsValidTimestamp) {
  EXPECT_FALSE(IsValidTimestamp(Time()));
  EXPECT_TRUE(IsValidTimestamp(Time::Date(2020, 1, 1, 0, 0, 0, 0, 0)));
  EXPECT_TRUE(IsValidTimestamp(Time::Date(1900, 1, 1, 0, 0, 0, 0, 0)));
  EXPECT_FALSE(IsValidTimestamp(Time::Date(1899, 12, 31, 23, 59, 59, 0, 0)));
  // The year counts in the time's own offset.
  EXPECT_TRUE(IsValidTimestamp(Time::Date(1899, 12, 31, 23, 0, 0, 0, 0).In(7200)));
  EXPECT_FALSE(IsValidTimestamp(Time::Date(1900, 1, 1, 1, 0, 0, 0, 0).In(-7200)));
}

TEST_F(DateTest, ZoneFixing) {
  const Time utcNoon = Time::Date(2020, 6, 1, 12, 0, 0, 123, 0);
  const Time fixed = FixTimeZoneForGivenTime(utcNoon, 120);
  EXPECT_EQ(fixed.Offset(), 7200);
  EXPECT_EQ(fixed.RFC3339(), "2020-06-01T12:00:00.000000123+02:00");

  const Time atPlusOne = Time::Date(2020, 6, 1, 12, 0, 0, 0, 3600);
  const Time kept = FixTimeZoneForGivenTime(atPlusOne, 120);
  EXPECT_EQ(kept, atPlusOne);
  EXPECT_EQ(kept.Offset(), 3600);

  // Set moves the instant even when the time has an offset.
  EXPECT_EQ(SetTimeZoneForGivenTime(atPlusOne, -90).RFC3339(), "2020-06-01T12:00:00-01:30");
}

TEST_F(DateTest, GetCurrentTime) {
  const Time before = Time::Now();
  const Time now = GetCurrentTime(330);
  const Time after = Time::Now();
  EXPECT_EQ(now.Offset(), 330 * 60);
  EXPECT_FALSE(now.Before(before));
  EXPECT_FALSE(now.After(after));
}

TEST_F(DateTest, EnforceTimestamp) {
  const Time valid = Time::Date(2019, 5, 6, 7, 8, 9, 0, 0);
  struct Case {
    const char* name;
    Time t;
    std::string dateAdded, fileName;
    std::string want;  // RFC 3339; empty means "now"
  };
  const Case cases[] = {
      {"valid time, zone fixed", valid, "2021-01-01T00:00:00Z", "IMG_20230415_103000.jpg", "2019-05-06T07:08:09+01:00"},
      {"valid time with offset kept", valid.In(-3600), "", "", "2019-05-06T06:08:09-01:00"},
      {"name read as wall clock", Time(), "2021-01-01T00:00:00Z", "IMG_20230415_103000.jpg",
       "2023-04-15T10:30:00+02:00"},
      {"pre-1900 time falls to the name", Time::Date(1850, 1, 1, 0, 0, 0, 0, 0), "", "20230415.jpg",
       "2023-04-15T00:00:00+02:00"},
      {"date added as written", Time(), "2021-03-04T05:06:07.5+03:00", "photo.jpg", "2021-03-04T05:06:07.5+03:00"},
      {"date added without fraction", Time(), "2021-03-04T05:06:07Z", "photo.jpg", "2021-03-04T05:06:07Z"},
      {"empty date added", Time(), "", "photo.jpg", ""},
      {"unreadable date added", Time(), "yesterday", "photo.jpg", ""},
      {"date added before 1900", Time(), "1850-01-01T00:00:00Z", "photo.jpg", ""},
  };
  for (const auto& c : cases) {
    const Time before = Time::Now();
    const Time got = EnforceTimestamp(c.t, c.dateAdded, c.fileName, 60);
    const Time after = Time::Now();
    if (c.want.empty()) {
      EXPECT_FALSE(got.Before(before)) << c.name;
      EXPECT_FALSE(got.After(after)) << c.name;
      EXPECT_NE(got.Offset(), 0) << c.name;
    } else {
      EXPECT_EQ(got.RFC3339(), c.want) << c.name;
    }
  }
}

// A date in a file name is a wall-clock time of the machine's zone (Europe/Berlin here): it takes
// the offset that zone has at that date, whatever the offset is on the day it is read.
TEST_F(DateTest, EnforceTimestampReadsANameAtTheOffsetOfItsOwnDate) {
  struct Case {
    const char* name;
    std::string wantUTC;
    int offsetHours;
  };
  const Case cases[] = {
      {"IMG_20190704_120000.jpg", "2019-07-04T10:00:00Z", 2},
      {"VID_20190704_120000.mp4", "2019-07-04T10:00:00Z", 2},
      {"IMG_20190104_120000.jpg", "2019-01-04T11:00:00Z", 1},
      {"VID_20191231_235959.mp4", "2019-12-31T22:59:59Z", 1},
      // The last hour of summer time and the first of winter time.
      {"IMG_20191027_015959.jpg", "2019-10-26T23:59:59Z", 2},
      {"IMG_20191027_030000.jpg", "2019-10-27T02:00:00Z", 1},
  };
  for (int nowMinutes : {60, 120}) {
    for (const Case& c : cases) {
      const Time got = EnforceTimestamp(Time(), "", c.name, nowMinutes);
      EXPECT_EQ(got.UTC().RFC3339(), c.wantUTC) << c.name << " read at " << nowMinutes;
      EXPECT_EQ(got.Offset(), c.offsetHours * 3600) << c.name << " read at " << nowMinutes;
    }
  }
}

TEST_F(DateTest, EnforceTimestampNowAtGivenOffset) {
  // With no usable input the current time is shown at the given offset; TZ is Europe/Berlin,
  // so a local time is never at offset 0 and keeps its own offset.
  const Time got = EnforceTimestamp(Time(), "not a date", "", 0);
  EXPECT_EQ(got.Offset(), 0);
  const Time local = EnforceTimestamp(Time(), "", "", 0);
  EXPECT_EQ(local.Offset(), LocalOffsetAt(local.Unix()));
}

}  // namespace
}  // namespace orvanta
