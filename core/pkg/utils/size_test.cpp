/*
 * Checks the size calculation against a table of exact results, then checks the error text for a
 * name that is not recognized.
 */
#include "utils/size.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(SizeTest, CalculateWidthHeight) {
  struct Case {
    int w, h;
    std::string name;
    PixelSize want;
  };
  // 4000 x 3000 as "250h" gives 250 * 1.3333 = 333.33, truncated to 333 and made even as 334. 1921
  // x 1 as "1920le" gives a height of 0.9995, truncated to 0, raised to 1 and then to 2.
  const Case cases[] = {
      {4000, 3000, "orig", {4000, 3000}},
      {4000, 3000, "250h", {334, 250}},
      {4000, 3000, "1920le", {1920, 1440}},
      {4000, 3000, "150sq", {250, 250}},
      {100, 3000, "250h", {8, 250}},
      {1000, 800, "1920le", {1000, 800}},
      {1921, 1, "1920le", {1920, 2}},
      {1001, 1921, "1920le", {1000, 1920}},  // 1920 * 0.5210828 = 1000.48
      {1921, 1921, "1920le", {1920, 1920}},
      {1919, 1917, "1920le", {1919, 1917}},  // small enough: odd sides stay
      {3000, 1, "250h", {3000, 2}},          // the height made even
      {301, 201, "250h", {302, 202}},
      {1, 3000, "250h", {2, 250}},           // at least 1 pixel wide
      {7, 7, "150sq", {7, 7}},               // not made even
      {100, 3000, "150sq", {100, 100}},
      {0, 0, "150sq", {250, 250}},
  };
  for (const auto& c : cases) {
    auto got = CalculateWidthHeight(c.w, c.h, c.name);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << c.w << "x" << c.h << " " << c.name;
    EXPECT_EQ(*got, c.want) << c.w << "x" << c.h << " " << c.name << " gave " << got->width << "x" << got->height;
  }
  auto bad = CalculateWidthHeight(10, 10, "thumb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "thumb is not a recognized representation");
}

}  // namespace
}  // namespace orvanta
