#include "geocoding/geohash.h"

#include <array>
#include <deque>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "geocoding/random_draw.h"
#include "utils/error_testing.h"

namespace orvanta::geocoding {
namespace {

using ::testing::ElementsAreArray;

TEST(GeohashTest, EncodeKnownPositions) {
  struct Case {
    double lat, lng;
    int precision;
    const char* want;
  } cases[] = {
      {57.64911, 10.40744, 11, "u4pruydqqvj"},
      {48.2, 16.37, 2, "u2"},
      {48.2, 16.37, 5, "u2edh"},
      {0, 0, 2, "s0"},        // a border belongs to the cell north and east of it
      {-0.0001, -0.0001, 2, "7z"},
      {-90, -180, 2, "00"},
      {90, 180, 2, "zz"},     // the upper bounds belong to the last row and column
      {95, 200, 2, "zz"},     // beyond the bounds: held at them
      {-95, -200, 2, "00"},
      {45, 11.25, 2, "u2"},   // the south-west corner of u2
      {50.625, 22.5, 2, "u9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(geohash::Encode(c.lat, c.lng, c.precision), c.want) << c.lat << "," << c.lng;
  }
}

TEST(GeohashTest, BoundsAndFromInt) {
  EXPECT_EQ(geohash::Bounds("u2"), (geohash::Box{45, 50.625, 11.25, 22.5}));
  EXPECT_EQ(geohash::Bounds("00"), (geohash::Box{-90, -84.375, -180, -168.75}));
  EXPECT_EQ(geohash::Bounds("zz"), (geohash::Box{84.375, 90, 168.75, 180}));
  EXPECT_EQ(geohash::Bounds("u"), (geohash::Box{45, 90, 0, 45}));

  EXPECT_EQ(geohash::FromInt(0, 2), "00");
  EXPECT_EQ(geohash::FromInt(26 * 32 + 2, 2), "u2");
  EXPECT_EQ(geohash::FromInt(1023, 2), "zz");
  // Every integer below 1,024 is its own cell, and back again through its centre.
  std::set<std::string> cells;
  for (uint64_t r = 0; r < 1024; ++r) {
    std::string cell = geohash::FromInt(r, 2);
    auto box = geohash::Bounds(cell);
    EXPECT_EQ(geohash::Encode(box.CenterLat(), box.CenterLng(), 2), cell);
    EXPECT_DOUBLE_EQ(box.MaxLat - box.MinLat, 5.625);
    EXPECT_DOUBLE_EQ(box.MaxLng - box.MinLng, 11.25);
    cells.insert(cell);
  }
  EXPECT_EQ(cells.size(), 1024u);

  for (const char* bad : {"", "ua", "U2", "u2 ", "..", "0123456789bcd"}) EXPECT_FALSE(geohash::Valid(bad)) << bad;
  EXPECT_THROW(geohash::Bounds("ua"), std::invalid_argument);
  EXPECT_THROW(geohash::Encode(0, 0, 0), std::invalid_argument);
}

// North, north-east, east, south-east, south, south-west, west, north-west.
TEST(GeohashTest, NeighboursWrapInLongitudeAndStopAtThePoles) {
  struct Case {
    const char* cell;
    std::array<const char*, 8> want;
  } cases[] = {
      {"u2", {"u3", "u9", "u8", "sx", "sr", "sp", "u0", "u1"}},
      {"u2edh", {"u2edk", "u2edm", "u2edj", "u2e9v", "u2e9u", "u2e9g", "u2ed5", "u2ed7"}},
      // The antimeridian, from either side.
      {"xb", {"xc", "81", "80", "2p", "rz", "rx", "x8", "x9"}},
      {"80", {"81", "83", "82", "2r", "2p", "rz", "xb", "xc"}},
      // The top row: north stays in the row (north-east is east, north-west is west).
      {"zz", {"zz", "bp", "bp", "bn", "zy", "zw", "zx", "zx"}},
      {"bp", {"bp", "br", "br", "bq", "bn", "zy", "zz", "zz"}},
      // The bottom row alike to the south.
      {"h0", {"h1", "h3", "h2", "h2", "h0", "5b", "5b", "5c"}},
      {"00", {"01", "03", "02", "02", "00", "pb", "pb", "pc"}},
      {"pb", {"pc", "01", "00", "00", "pb", "p8", "p8", "p9"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(geohash::Neighbours(c.cell), ElementsAreArray(c.want)) << c.cell;
  }
  EXPECT_EQ(geohash::Neighbour("u2", geohash::Direction::SouthWest), "sp");
}

// A source that hands out scripted 32-bit numbers, big-endian, then fails.
RandomSource scripted(std::deque<uint32_t> numbers) {
  auto queue = std::make_shared<std::deque<uint32_t>>(std::move(numbers));
  return [queue](std::span<uint8_t> out) -> Error {
    if (out.size() != 4) return Error("want 4 bytes");
    if (queue->empty()) return Error("source exhausted");
    uint32_t x = queue->front();
    queue->pop_front();
    out[0] = uint8_t(x >> 24), out[1] = uint8_t(x >> 16), out[2] = uint8_t(x >> 8), out[3] = uint8_t(x);
    return {};
  };
}

TEST(UniformBelowTest, RejectsTheBiasedTopAndPassesErrorsOn) {
  // 2^32 mod 9 = 4: the top four numbers would favour 0 to 3 and are read again.
  auto source = scripted({0xFFFFFFFF, 0xFFFFFFFC, 0xFFFFFFFB, 7, 1027, 1023, 3});
  EXPECT_EQ(UniformBelow(source, 9).value(), 0xFFFFFFFBu % 9);
  EXPECT_EQ(UniformBelow(source, 9).value(), 7u);
  EXPECT_EQ(UniformBelow(source, 1024).value(), 3u);
  EXPECT_EQ(UniformBelow(source, 1024).value(), 1023u);
  EXPECT_EQ(UniformBelow(source, 2).value(), 1u);
  auto failed = UniformBelow(source, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "source exhausted");

  // The real source reaches every value.
  for (uint32_t n : {2u, 9u}) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 400; ++i) {
      auto r = UniformBelow(SecureRandom(), n);
      ASSERT_OK(r);
      ASSERT_LT(*r, n);
      seen.insert(*r);
    }
    EXPECT_EQ(seen.size(), n);
  }
}

}  // namespace
}  // namespace orvanta::geocoding
