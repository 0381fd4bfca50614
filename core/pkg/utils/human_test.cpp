/*
 * Compares each formatter with fixed texts at the points where its output changes shape: unit
 * steps, rounding halves, minute and hour limits, and signs.
 */
#include "utils/human.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvanta {
namespace {

TEST(HumanTest, FormatBytes) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // 5.25 MB becomes 5.3, since rounding to one decimal takes halves up, while 11.5 kB goes to the
  // even 12. The largest value turns into 2^63 as a double, hence 8 EB.
  const Case cases[] = {
      {-5, "-5 B"},
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {1023, "1023 B"},
      {1024, "1 kB"},
      {1126, "1.1 kB"},
      {1536, "1.5 kB"},
      {10240, "10 kB"},
      {10752, "10 kB"},  // 10.5 rounds to even without decimals
      {11776, "12 kB"},
      {1048575, "1024 kB"},
      {1048576, "1 MB"},
      {5 * 1048576 + 1048576 / 4, "5.3 MB"},
      {int64_t{1} << 40, "1 TB"},
      {std::numeric_limits<int64_t>::max(), "8 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

TEST(HumanTest, FormatDuration) {
  struct Case {
    float s;
    std::string want;
  };
  // Fractions are cut, not rounded, so 59.99 stays below the minute.
  const Case cases[] = {
      {0, "0s"},        {0.9f, "0s"},       {45, "45s"},          {59.99f, "59s"},       {60, "1m0s"},
      {89.9f, "1m29s"}, {120, "2m0s"},      {3599, "59m59s"},     {3600, "1h0m0s"},      {3605, "1h0m5s"},
      {86400, "24h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.s), c.want) << c.s;
}

TEST(HumanTest, FormatLatLong) {
  EXPECT_EQ(FormatLatLong(48.2, 16.366667), "48°12'0.00\"N16°22'0.00\"E");
  EXPECT_EQ(FormatLatLong(-33.8688, -151.2093), "33°52'7.68\"S151°12'33.48\"W");
  EXPECT_EQ(FormatLatLong(0, 0), "0°0'0.00\"N0°0'0.00\"E");
  // The whole degrees are 0 here, so S alone tells that the latitude is negative.
  EXPECT_EQ(FormatLatLong(-0.5, 179.999), "0°30'0.00\"S179°59'56.40\"E");
}

}  // namespace
}  // namespace orvanta
