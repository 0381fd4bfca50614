#include "utils/order.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvanta {
namespace {

const Time kEpoch1900 = Time::Date(1900, 1, 1, 0, 0, 0, 0, 0);

TEST(OrderTest, CalculateOrder) {
  struct Case {
    const char* name;
    Time t;
    int64_t low;
    int64_t want;
  };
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
      {"later times wrap", kEpoch1900.AddSeconds(int64_t{1} << 33), 0, std::numeric_limits<int64_t>::min()},
      // The seconds go through a double, which rounds this fraction up to the next second.
      {"double rounding", kEpoch1900.AddSeconds((int64_t{1} << 33) - 1).Add(Duration(999'999'999)), 0,
       std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(CalculateOrder(c.t, c.low), c.want) << c.name;
}

TEST(OrderTest, FarTimesSaturate) {
  const Time far = Time::Date(2400, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(CalculateOrder(far, 1), CalculateOrder(Time::Date(2600, 1, 1, 0, 0, 0, 0, 0), 1));
  const Time early = Time::Date(1500, 1, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(CalculateOrder(early, 1), CalculateOrder(Time::Date(1400, 1, 1, 0, 0, 0, 0, 0), 1));
}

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
  EXPECT_TRUE(IsPrimaryKeyZero(CalculateOrder(kEpoch1900.AddSeconds(-5), 0)));
  EXPECT_FALSE(IsPrimaryKeyZero(CalculateOrder(t, 1)));
  EXPECT_FALSE(IsPrimaryKeyZero(CalculateOrder(t, kOrderIDMask)));
}

}  // namespace
}  // namespace orvanta
