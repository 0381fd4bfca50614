/*
 * Checks the sort key: its exact values, its order and its behaviour at the ends of the range.
 * Times are built as offsets from 1900, so the seconds in the upper bits are known and can be
 * compared with a shifted constant. Order checks pair the largest id on the lower key with id 0 on
 * the higher one, so the seconds alone must decide.
 */
#include "utils/order.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvanta {
namespace {

const Time kEpoch1900 = Time::Date(1900, 1, 1, 0, 0, 0, 0, 0);
// The key of the first second a time's key holds.
const int64_t kFirst = std::numeric_limits<int64_t>::min() + (int64_t{1} << 30);

TEST(OrderTest, CalculateOrder) {
  struct Case {
    const char* name;
    Time t;
    int64_t low;
    int64_t want;
  };
  // One second with id 5 is 2^30 + 5 = 1073741829. Half a second before 1900 is -0.5, which
  // truncates to 0 and leaves just the id. 12:30 at offset 7200 is 10:30 UTC. In "double rounding"
  // the sum becomes exactly 2^33, as doubles there lie about a microsecond apart; without the
  // clamp, shifting it by 30 would wrap to the lowest int64.
  const Case cases[] = {
      {"epoch", kEpoch1900, 7, 7},
      {"one second", kEpoch1900.AddSeconds(1), 5, 1073741829},
      {"fraction truncated", kEpoch1900.Add(Duration(1'999'999'999)), 0, int64_t{1} << 30},
      {"half a second before counts as zero", kEpoch1900.Add(Duration(-500'000'000)), 3, 3},
      {"one second before is negative", kEpoch1900.AddSeconds(-1), 0, -(int64_t{1} << 30)},
      {"negative key keeps the id bits", kEpoch1900.AddSeconds(-1), 3, -(int64_t{1} << 30) | 3},
      {"offset does not matter", Time::Date(2023, 4, 15, 12, 30, 0, 0, 7200), 42, 4177439166667161642},
      {"last second that keeps the order", kEpoch1900.AddSeconds((int64_t{1} << 33) - 1), 0,
       int64_t(((uint64_t{1} << 33) - 1) << 30)},
      {"later times keep the last second", kEpoch1900.AddSeconds(int64_t{1} << 33), 5,
       int64_t(((uint64_t{1} << 33) - 1) << 30) | 5},
      // The seconds go through a double, which rounds this fraction up to the next second.
      {"double rounding", kEpoch1900.AddSeconds((int64_t{1} << 33) - 1).Add(Duration(999'999'999)), 0,
       int64_t(((uint64_t{1} << 33) - 1) << 30)},
      {"first second of the range", kEpoch1900.AddSeconds(-(int64_t{1} << 33) + 1), 4, kFirst | 4},
      {"earlier times keep the first second", kEpoch1900.AddSeconds(-(int64_t{1} << 33)), 4, kFirst | 4},
      {"the zero date of damaged metadata", Time::Date(1601, 1, 1, 0, 0, 0, 0, 0), 9, kFirst | 9},
      {"the zero time", Time(), 0, kFirst},
  };
  for (const auto& c : cases) EXPECT_EQ(CalculateOrder(c.t, c.low), c.want) << c.name;
}

TEST(OrderTest, FarTimesSaturate) {
  // int64 nanoseconds reach about 292 years, so differences of 500 and 700 years both saturate and
  // then clamp to the same last second.
  const Time far = Time::Date(2400, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(CalculateOrder(far, 1), CalculateOrder(Time::Date(2600, 1, 1, 0, 0, 0, 0, 0), 1));
  const Time early = Time::Date(1500, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(CalculateOrder(early, 1), CalculateOrder(Time::Date(1400, 1, 1, 0, 0, 0, 0, 0), 1));
  // And they stay at the ends: above, resp. below, every time the key holds.
  const Time inRange[] = {kEpoch1900, Time::Date(1628, 1, 1, 0, 0, 0, 0, 0), Time::Date(2172, 3, 1, 0, 0, 0, 0, 0)};
  for (const Time& t : inRange) {
    EXPECT_GT(CalculateOrder(Time::Date(2200, 3, 1, 0, 0, 0, 0, 0), 0), CalculateOrder(t, kOrderIDMask));
    EXPECT_LT(CalculateOrder(Time::Date(1601, 1, 1, 0, 0, 0, 0, 0), kOrderIDMask), CalculateOrder(t, 0));
  }
  // Media without a time below them all.
  EXPECT_LT(OrderWithoutTime(kOrderIDMask), CalculateOrder(Time(), 0));
  // The lowest int64 has its low 30 bits clear, so the id can be read back unchanged.
  EXPECT_EQ(OrderWithoutTime(7) & kOrderIDMask, 7);
}

// The 0.9 s is cut off, so both keys hold the same second and ids 1 and 2 decide. The next second
// sorts above them even with id 0.
TEST(OrderTest, SameSecondOrdersById) {
  const Time t = Time::Date(2021, 7, 1, 8, 0, 0, 0, 0);
  const int64_t a = CalculateOrder(t, 1), b = CalculateOrder(t.Add(Duration(900'000'000)), 2);
  EXPECT_LT(a, b);
  EXPECT_EQ(a >> 30, b >> 30);
  EXPECT_LT(b, CalculateOrder(t.AddSeconds(1), 0));
}

TEST(OrderTest, IsPrimaryKeyZero) {
  const Time t = Time::Date(2021, 7, 1, 8, 0, 0, 0, 0);
  EXPECT_TRUE(IsPrimaryKeyZero(CalculateOrder(t, 0)));
  // A negative key works too: -5 shifted left by 30 still has 30 zero bits at the bottom.
  EXPECT_TRUE(IsPrimaryKeyZero(CalculateOrder(kEpoch1900.AddSeconds(-5), 0)));
  EXPECT_FALSE(IsPrimaryKeyZero(CalculateOrder(t, 1)));
  EXPECT_FALSE(IsPrimaryKeyZero(CalculateOrder(t, kOrderIDMask)));
}

}  // namespace
}  // namespace orvanta
