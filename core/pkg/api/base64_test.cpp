/*
 * Checks the Base64 functions in both directions: known pairs must encode and decode exactly, and
 * malformed text must fail with the offset of its first fault. Both tests run through tables, so a
 * new case is one more row.
 */
#include "api/base64.h"
#include "utils/error_testing.h"

#include <gtest/gtest.h>

namespace orvanta::api {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, StandardAlphabetWithPadding) {
  struct Case {
    std::vector<uint8_t> data;
    const char* text;
  } cases[] = {
      {bytes(""), ""},          {bytes("f"), "Zg=="},         {bytes("fo"), "Zm8="},
      {bytes("foo"), "Zm9v"},   {bytes("foob"), "Zm9vYg=="},  {bytes("fooba"), "Zm9vYmE="},
      {bytes("foobar"), "Zm9vYmFy"}, {{0xfb, 0xff}, "+/8="},  {{0x00, 0x10, 0x83, 0xff}, "ABCD/w=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBinary(c.data), c.text);
    auto back = DecodeBinary(c.text);
    ASSERT_OK(back) << c.text;
    EXPECT_EQ(*back, c.data) << c.text;
  }
  // All 256 byte values in one string, which also ends in a partial group, since 256 = 85 * 3 + 1.
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; i++) all[i] = uint8_t(i);
  auto back = DecodeBinary(EncodeBinary(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(Base64Test, DecodingIsStrict) {
  struct Case {
    const char* text;
    // Where input ends too early, the offset is the text's length: "Zg" fails at 2, the first
    // character that is not there.
    size_t at;
  } cases[] = {
      {"Zg", 2},            // padding missing
      {"Zg=", 3},           // padding cut short
      {"Zm9vY", 5},         // truncated group
      {"Zm9v\nYmFy", 4},    // line break
      {"Zm9v\r\nYmFy", 4},
      {"Zm9v YmFy", 4},
      {"Zg==Zg==", 2},      // padding before the end
      {"Z===", 1},          // too much padding
      {"Zg=a", 3},
      {"Zh==", 1},          // bits that no byte uses
      {"Zm9=", 2},
      {"Zm-v", 2},          // URL-safe alphabet
      {"Zm_v", 2},
      {"Zm9v====", 4},
  };
  for (const auto& c : cases) {
    auto r = DecodeBinary(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), fmt::format("illegal base64 data at input byte {}", c.at)) << c.text;
  }
}

}  // namespace
}  // namespace orvanta::api
