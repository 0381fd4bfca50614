/*
 * Checks the conversion from Time to the metadata message, the way back, and the round trip,
 * against counts written out as literals. The cases sit mostly at the edges: the 1900 epoch, the
 * point where nanoseconds overflow 64 bits, negative counts held in an unsigned field, and offsets
 * close to a day. Table rows put their name or raw count into the failure message, so a failing
 * row can be found without a debugger.
 */
#include "api/time_info.h"

#include <gtest/gtest.h>

#include "api/id.h"

namespace orvanta::api {
namespace {

// Noon in Vienna is 10:00 UTC, 152 days and 36,000 s into 2024, so the count is 3,913,056,000 +
// 13,132,800 + 36,000 = 3,926,224,800. Half past midnight at +01:00 is 1800 s before the epoch,
// stored as 2^64 - 1800. Half a second before the epoch truncates toward zero and gives 0, not -1.
TEST(TimeInfoTest, EncodesSecondsSinceNineteenHundredAndTheOffset) {
  struct Case {
    const char* name;
    Time time;
    uint64_t seconds;
    int32_t offset;
  } cases[] = {
      {"epoch", Time::Date(1900, 1, 1, 0, 0, 0, 0, 0), 0, 0},
      {"summer in Vienna", Time::Date(2024, 6, 1, 12, 0, 0, 0, 7200), 3'926'224'800, 7200},
      {"fraction dropped", Time::Date(2024, 1, 1, 0, 0, 0, 999'900'000, 0), 3'913'056'000, 0},
      // The double cannot hold the last nanosecond, so it rounds up to the next second.
      {"next second by rounding", Time::Date(2024, 1, 1, 0, 0, 0, 999'999'999, 0), 3'913'056'001, 0},
      {"saturates", Time::Date(2300, 1, 1, 0, 0, 0, 0, 0), 9'223'372'036, 0},
      {"at the saturation point", Time::Date(2192, 4, 10, 23, 47, 16, 854'775'807, 0), 9'223'372'036, 0},
      {"1900 locally, 1899 in UTC", Time::Date(1900, 1, 1, 0, 30, 0, 0, 3600), 18'446'744'073'709'549'816u, 3600},
      {"half a second before the epoch", Time::Date(1900, 1, 1, 0, 59, 59, 500'000'000, 3600), 0, 3600},
  };
  for (const auto& c : cases) {
    auto info = EncodeTimeInfo(c.time);
    // An assertion that ends the test, because the next lines dereference the optional.
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->secondssinceepochutc(), c.seconds) << c.name;
    EXPECT_EQ(info->secondsutcoffset(), c.offset) << c.name;
  }
}

TEST(TimeInfoTest, InvalidTimesHaveNoMessage) {
  EXPECT_FALSE(EncodeTimeInfo(Time()));
  EXPECT_FALSE(EncodeTimeInfo(Time::Date(1899, 12, 31, 23, 0, 0, 0, -7200)));  // 1900 in UTC, 1899 locally
  EXPECT_FALSE(EncodeTimeInfo(Time::Date(1850, 6, 1, 0, 0, 0, 0, 0)));
}

TEST(TimeInfoTest, DecodesToTheInstantAtTheStoredOffset) {
  EXPECT_TRUE(DecodeTimeInfo(nullptr).IsZero());

  ::protobuf::TimeInfo info;
  info.set_secondssinceepochutc(0);
  // The offset stays in the message for the whole table below, where only the seconds change. It
  // puts the earliest valid count at -3600, which is midnight of 1900-01-01 at +01:00.
  info.set_secondsutcoffset(3600);
  Time t = DecodeTimeInfo(&info);
  EXPECT_EQ(t, Epoch());
  EXPECT_EQ(t.Offset(), 3600);
  EXPECT_FALSE(t.IsLocal());
  EXPECT_EQ(t.RFC3339(), "1900-01-01T01:00:00+01:00");

  // Far values saturate where the encoder does instead of wrapping.
  struct Case {
    // Counts from 2^63 up read as negative. 2^63 itself is INT64_MIN, which clamps to
    // -9,223,372,036 and lands long before 1900; UINT64_MAX - 3600 is -3601, one second too early.
    uint64_t seconds;
    Time want;
  } cases[] = {
      {9'223'372'036, Epoch().AddSeconds(9'223'372'036)},
      {9'223'372'037, Epoch().AddSeconds(9'223'372'036)},
      {UINT64_MAX / 2, Epoch().AddSeconds(9'223'372'036)},
      // Before 1900 at the stored offset: the encoder leaves such a time out, so it is unknown.
      {uint64_t{1} << 63, Time()},
      {18'446'744'073'709'549'816u, Epoch().AddSeconds(-1800)},
      {18'446'744'073'709'548'016u, Epoch().AddSeconds(-3600)},  // 1900-01-01 00:00 at +01:00
      {18'446'744'073'709'548'015u, Time()},                     // one second earlier
      {UINT64_MAX - 3600, Time()},
  };
  for (const auto& c : cases) {
    info.set_secondssinceepochutc(c.seconds);
    const Time got = DecodeTimeInfo(&info);
    EXPECT_EQ(got, c.want) << c.seconds;
    EXPECT_EQ(got.IsZero(), c.want.IsZero()) << c.seconds;
  }
}

TEST(TimeInfoTest, OffsetsOfADayOrMoreReadAsUTC) {
  // The accepted range excludes a full day on both sides. The nearest cases stay 60 s inside it
  // because RFC 3339 writes offsets in whole minutes, and the text has to parse back.
  constexpr int32_t kDay = 24 * 3600;
  struct Case {
    const char* name;
    int32_t stored, want;
    const char* text;
  } cases[] = {
      {"INT32_MIN", INT32_MIN, 0, "2024-01-01T00:00:00Z"},
      {"INT32_MAX", INT32_MAX, 0, "2024-01-01T00:00:00Z"},
      {"minus a day", -kDay, 0, "2024-01-01T00:00:00Z"},
      {"plus a day", kDay, 0, "2024-01-01T00:00:00Z"},
      {"just under a day", kDay - 60, kDay - 60, "2024-01-01T23:59:00+23:59"},
      {"just under minus a day", -(kDay - 60), -(kDay - 60), "2023-12-31T00:01:00-23:59"},
      {"Kiribati", 14 * 3600, 14 * 3600, "2024-01-01T14:00:00+14:00"},
  };
  for (const auto& c : cases) {
    ::protobuf::TimeInfo info;
    info.set_secondssinceepochutc(3'913'056'000);  // 2024-01-01T00:00:00Z
    info.set_secondsutcoffset(c.stored);
    const Time t = DecodeTimeInfo(&info);
    // Compares the instant only: the expected time is in UTC while t may be at +23:59. The offset
    // therefore needs its own check.
    EXPECT_EQ(t, Time::Date(2024, 1, 1, 0, 0, 0, 0, 0)) << c.name;
    EXPECT_EQ(t.Offset(), c.want) << c.name;
    EXPECT_EQ(t.RFC3339(), c.text) << c.name;
    auto back = Time::ParseRFC3339(t.RFC3339());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, t) << c.name;
    // And the stored form that comes out again is the one that was read.
    auto again = EncodeTimeInfo(t);
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->secondsutcoffset(), c.want) << c.name;
  }
}

TEST(TimeInfoTest, RoundTripKeepsTheSecondAndTheWallClockOffset) {
  for (Time t : {Time::Date(2024, 6, 1, 12, 0, 0, 750'000'000, 7200), Time::Date(1900, 1, 1, 0, 30, 0, 0, 3600),
                 Time::Date(1969, 7, 20, 20, 17, 40, 0, -18000)}) {
    auto info = EncodeTimeInfo(t);
    ASSERT_TRUE(info) << t.RFC3339();
    Time back = DecodeTimeInfo(&*info);
    // Subtracting the nanoseconds matches the encoder only for counts that are not negative, or
    // have no fraction. Half a second before the epoch would encode as 0, while this subtraction
    // would give -1; the 1900 sample, at -1800 s, therefore has no fraction.
    EXPECT_EQ(back, t.Add(-Duration(t.Nanosecond()))) << t.RFC3339();
    EXPECT_EQ(back.Offset(), t.Offset());
  }
}

}  // namespace
}  // namespace orvanta::api
