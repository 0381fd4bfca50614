#include "utils/vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace orvanta {
namespace {

TEST(VectorTest, DeserializeFloat32) {
  const std::vector<uint8_t> two = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x20, 0xc0};  // 1.0, -2.5
  EXPECT_EQ(DeserializeFloat32(two), (std::vector<float>{1.0f, -2.5f}));
  std::vector<uint8_t> nine = two;
  nine.push_back(0x7f);
  EXPECT_EQ(DeserializeFloat32(nine), (std::vector<float>{1.0f, -2.5f}));
  EXPECT_TRUE(DeserializeFloat32(std::vector<uint8_t>{1, 2, 3}).empty());
  EXPECT_TRUE(DeserializeFloat32({}).empty());
}

TEST(VectorTest, NormalizeVector) {
  std::vector<float> v = {3, 4};
  NormalizeVector(v);
  EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));

  std::vector<float> zero = ZeroVector();
  NormalizeVector(zero);
  EXPECT_EQ(zero, ZeroVector());

  // Far from unit length, where single-precision squares overflow or vanish.
  for (float x : {1e20f, 1e-30f, -3e38f}) {
    std::vector<float> v(128, x);
    NormalizeVector(v);
    double sum = 0;
    for (float y : v) sum += double(y) * y;
    EXPECT_NEAR(std::sqrt(sum), 1, 1e-6) << x;
    EXPECT_FLOAT_EQ(v[0], std::copysign(1 / std::sqrt(128.0f), x)) << x;
  }
}

TEST(VectorTest, SquaredEuclideanDistance) {
  const std::vector<float> a = {1, 2, 3}, b = {1, 0, 0};
  EXPECT_EQ(SquaredEuclideanDistance(a, b), 13.0);
  EXPECT_EQ(SquaredEuclideanDistance(a, a), 0.0);
  // The difference is taken in single precision before squaring.
  const std::vector<float> big = {16777216.0f}, half = {0.5f};
  EXPECT_EQ(SquaredEuclideanDistance(big, half), 16777216.0 * 16777216.0);
  EXPECT_THROW((void)SquaredEuclideanDistance(a, big), std::invalid_argument);
}

TEST(VectorTest, SquaredEuclideanDistanceAtMostSumsAlike) {
  // 0.73f squared in double is below its square in single precision: on the limit the two
  // forms must agree.
  const std::vector<float> a = {0.73f, 0, 3}, b = {0, 0, 3};
  const double exact = double(0.73f) * double(0.73f);
  EXPECT_EQ(SquaredEuclideanDistance(a, b), exact);
  EXPECT_LT(exact, double(0.73f * 0.73f));
  struct Case {
    double limit;
    bool want;
  } cases[] = {{exact, true}, {std::nextafter(exact, 0.0), false}, {1, true}, {0, false}};
  for (const Case& c : cases) EXPECT_EQ(SquaredEuclideanDistanceAtMost(a, b, c.limit), c.want) << c.limit;
  EXPECT_TRUE(SquaredEuclideanDistanceAtMost(a, a, 0));
  // Past the limit early, the rest is not read (a NaN there would compare as within).
  const std::vector<float> far = {10, 0, 0}, nan = {0, 0, std::nanf("")};
  EXPECT_FALSE(SquaredEuclideanDistanceAtMost(far, nan, 50));
  EXPECT_THROW((void)SquaredEuclideanDistanceAtMost(a, std::vector<float>{1}, 1), std::invalid_argument);
}

TEST(VectorTest, ZeroVector) {
  const auto z = ZeroVector();
  EXPECT_EQ(z.size(), 128u);
  for (float x : z) EXPECT_EQ(x, 0.0f);
}

}  // namespace
}  // namespace orvanta
