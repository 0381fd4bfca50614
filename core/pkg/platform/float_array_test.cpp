#include "platform/float_array.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/protobuf/platform.pb.h"
#include "utils/error_testing.h"

namespace orvanta::platform {
namespace {

TEST(FloatArrayTest, RoundTrip) {
  const FloatRows cases[] = {
      {{1.5f, -2.25f, 0.0f}},
      {{0.1f}, {}, {3.0f, 4.0f}},  // an empty row stays in its place
      {{}},
      {{std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), -0.0f}},
      {std::vector<float>(16, 0.5f), std::vector<float>(16, 0.25f), std::vector<float>(16, 0.125f)},
  };
  for (const FloatRows& rows : cases) {
    auto bytes = EncodeFloatsArray(rows);
    ASSERT_OK(bytes);
    auto back = DecodeFloatsArray(*bytes);
    ASSERT_OK(back);
    EXPECT_EQ(*back, rows);
  }
}

TEST(FloatArrayTest, NoRowsAreZeroBytes) {
  auto bytes = EncodeFloatsArray({});
  ASSERT_OK(bytes);
  EXPECT_TRUE(bytes->empty());
  auto rows = DecodeFloatsArray({});
  ASSERT_OK(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(FloatArrayTest, NotANumberSurvives) {
  auto bytes = EncodeFloatsArray({{std::nanf(""), 1.0f}});
  ASSERT_OK(bytes);
  auto rows = DecodeFloatsArray(*bytes);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_EQ(rows->at(0).size(), 2u);
  EXPECT_TRUE(std::isnan(rows->at(0)[0]));
  EXPECT_EQ(rows->at(0)[1], 1.0f);
}

// The wire form that other clients of the schema read: field 1 of the outer message holds one
// length-delimited FloatArray per row, whose field 1 is packed little-endian floats.
TEST(FloatArrayTest, WireForm) {
  auto bytes = EncodeFloatsArray({{1.0f}, {}});
  ASSERT_OK(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x0a, 0x06, 0x0a, 0x04, 0x00, 0x00, 0x80, 0x3f, 0x0a, 0x00}));

  ::platform::LongArray longs;  // the shape message's wire form
  longs.add_data(1);
  longs.add_data(640);
  EXPECT_EQ(longs.SerializeAsString(), std::string("\x0a\x03\x01\x80\x05", 5));
}

TEST(FloatArrayTest, BytesThatAreNotTheMessageFail) {
  const std::vector<uint8_t> cases[] = {
      {0x0a},                    // length missing
      {0x0a, 0x05, 0x0a},        // length beyond the end
      {0xff, 0xff, 0xff, 0xff},  // not a field
      {0x0b},                    // start of a group that never ends
  };
  for (const auto& data : cases) {
    auto rows = DecodeFloatsArray(data);
    ASSERT_FALSE(rows) << ::testing::PrintToString(data);
    EXPECT_EQ(rows.error().Text(), "proto: cannot parse platform.NestedFloatArray: invalid wire format");
  }
}

}  // namespace
}  // namespace orvanta::platform
