/*
 * Checks the three codecs against the generated protobuf messages. Records are encoded and decoded
 * back, the written bytes are compared as hex, and messages filled in by hand are given to Decode
 * to reach states that Encode does not produce, such as a region with no country code. Where the
 * records cannot show a difference, the encoded bytes are parsed as a plain message and its fields
 * are asked directly. The tests share no state and can run in any order.
 */
#include "geocoding/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protobuf/core/location.pb.h"
#include "protobuf/core/name.pb.h"
#include "protobuf/wire_testing.h"
#include "utils/error_testing.h"

namespace orvanta::geocoding {
namespace {

using wire_testing::Hex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Coordinates are float literals or small whole numbers, which 32-bit fields carry exactly, so the
// round trip can be compared with == and needs no tolerance.
GeoHashData sampleTile() {
  GeoHashData d;
  RegionShape a;
  a.RegionID = 2950157;
  a.CountryID = "DE";
  a.BoundingBox = Rect{{47.25f, 5.875f}, {55.0625f, 15.0f}};
  // The nesting is uneven on purpose of the check: the first polygon has lists of three points and
  // one point, the second a single list of one. Merged, swapped or dropped levels would therefore
  // change the record.
  a.Geometry = {Polygon{{{{1, 2}, {3, 4}, {5, 6.5f}}, {{-1, -2}}}}, Polygon{{{{7, 8}}}}};
  // CountryID and Geometry stay empty here, so a sparse region travels beside a full one.
  RegionShape b;
  b.RegionID = -3;  // ids are signed
  b.BoundingBox = Rect{{-90, -180}, {90, 180}};
  d.RegionShapes = {a, b};
  // The last location has a zero centre and region id 0: values equal to the defaults must come
  // back too.
  d.Cities = {Location{{52.52f, 13.405f}, 2950159, 2950157, kCategoryCity},
              Location{{52.5f, 13.4f}, 6545310, 2950157, kCategoryCityDistrict},
              Location{{0, 0}, 1, 0, kCategoryCity}};
  return d;
}

TEST(LocationCodecTest, EveryFieldRoundTrips) {
  LocationCodec codec;
  const GeoHashData tile = sampleTile();
  auto bytes = codec.Encode(tile);
  ASSERT_OK(bytes);
  auto back = codec.Decode(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, tile);
  // The same record gives the same bytes.
  EXPECT_EQ(*codec.Encode(*back), *bytes);
}

// A round trip would still pass if Encode and Decode agreed on a wrong field number or type. Fixed
// bytes catch that, and with it any change that would make existing files unreadable.
TEST(LocationCodecTest, KnownBytes) {
  LocationCodec codec;
  struct Case {
    const char* name;
    GeoHashData tile;
    const char* bytes;
  } cases[] = {
      {"empty tile", {}, ""},
      // The country code and the bounding box with both corners are always written.
      {"bare region", {{RegionShape{5, "", {}, {}}}, {}}, "0a 0a 08 05 12 00 1a 04 0a 00 12 00"},
      {"district, points as fixed32",
       {{}, {Location{{1.0f, 2.0f}, 7, 3, kCategoryCityDistrict}}},
       "12 12 0a 0a 0d 00 00 80 3f 15 00 00 00 40 10 07 18 03 20 01"},
      // CITY is the enum's default and is not written.
      {"city", {{}, {Location{{}, 7, 0, kCategoryCity}}}, "12 04 0a 00 10 07"},
      {"category 0 written as CITY", {{}, {Location{{}, 7, 0, 0}}}, "12 04 0a 00 10 07"},
      {"category 9 written as CITY", {{}, {Location{{}, 7, 0, 9}}}, "12 04 0a 00 10 07"},
  };
  for (const auto& c : cases) {
    auto bytes = codec.Encode(c.tile);
    ASSERT_OK(bytes) << c.name;
    EXPECT_EQ(Hex(*bytes), c.bytes) << c.name;
  }
}

TEST(LocationCodecTest, EdgeCasesOfDecoding) {
  LocationCodec codec;

  // Zero bytes are a valid protobuf message with no field set, so this is a success with empty
  // lists and not a parse error.
  auto empty = codec.Decode("");
  ASSERT_OK(empty);
  EXPECT_THAT(empty->RegionShapes, IsEmpty());
  EXPECT_THAT(empty->Cities, IsEmpty());

  // A region without countryID reads as ""; without a bounding box as zero corners.
  protobuf::GeoHashData m;
  m.add_regionshapes()->set_regionid(11);
  auto* withCode = m.add_regionshapes();
  withCode->set_countryid("AT");
  // This creates the box and its north-east corner but leaves the south-west corner absent and the
  // longitude unset. The expected Rect is therefore {0, 0} followed by {3.5, 0}.
  withCode->mutable_boundingbox()->mutable_northeast()->set_lat(3.5f);
  // Categories: CITY -> 1, CITY_DISTRICT -> 2, any other number -> 0; no centre reads as zero.
  for (int category : {0, 1, 2, 5, -1}) {
    auto* l = m.add_cities();
    // The id carries the category number that was put in, so 99 stands for -1 and 105 for 5 when
    // the results are compared below.
    l->set_locationid(100 + category);
    // The cast lets numbers without an enum name into the message, which is how Decode's fallback
    // to 0 is reached.
    l->set_category(static_cast<protobuf::LocationCategory>(category));
  }
  auto tile = codec.Decode(m.SerializeAsString());
  ASSERT_OK(tile);
  ASSERT_EQ(tile->RegionShapes.size(), 2u);
  EXPECT_EQ(tile->RegionShapes[0].RegionID, 11);
  EXPECT_EQ(tile->RegionShapes[0].CountryID, "");
  EXPECT_EQ(tile->RegionShapes[0].BoundingBox, Rect{});
  EXPECT_EQ(tile->RegionShapes[1].CountryID, "AT");
  EXPECT_EQ(tile->RegionShapes[1].BoundingBox, (Rect{{0, 0}, {3.5f, 0}}));
  std::vector<std::pair<int64_t, int>> categories;
  for (const Location& l : tile->Cities) {
    EXPECT_EQ(l.CenterPoint, Point{});
    categories.emplace_back(l.LocationID, l.Category);
  }
  // ElementsAre compares positions as well, so this also shows that list order is kept: 99 comes
  // last because -1 was added last.
  EXPECT_THAT(categories, ElementsAre(Pair(100, 1), Pair(101, 2), Pair(102, 0), Pair(105, 0), Pair(99, 0)));

  // A region without countryID encodes with an empty one, which then reads as present.
  auto bytes = codec.Encode(*tile);
  ASSERT_OK(bytes);
  protobuf::GeoHashData written;
  // The raw message is needed here: in a record an absent country code and an empty one are both
  // "".
  ASSERT_TRUE(written.ParseFromString(*bytes));
  EXPECT_TRUE(written.regionshapes(0).has_countryid());
  EXPECT_EQ(written.regionshapes(0).countryid(), "");
  // Category 0 went out as CITY and comes back as 1.
  auto again = codec.Decode(*bytes);
  ASSERT_OK(again);
  // Index 2 was added with number 2, which the first Decode turned into 0.
  EXPECT_EQ(again->Cities[2].Category, kCategoryCity);
  EXPECT_EQ(again->Cities[0].Category, kCategoryCity);
  EXPECT_EQ(again->Cities[1].Category, kCategoryCityDistrict);
}

TEST(NameCodecTest, EntriesRoundTripInOrderWithoutTheLanguageField) {
  NameCodec codec;
  // Key 42 occurs twice with another key between, so entries must stay a list and not be merged by
  // key. The entry with no values and the one holding a single empty string must also stay
  // distinct.
  const LanguageValues table = {{42, {"Wien", "Vienna"}}, {7, {}}, {42, {"later"}}, {-1, {""}}};
  auto bytes = codec.Encode(table);
  ASSERT_OK(bytes);
  auto back = codec.Decode(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, table);
  protobuf::LanguageValues written;
  ASSERT_TRUE(written.ParseFromString(*bytes));
  // The record has no place for a language, so only the parsed message can show that the field was
  // left out.
  EXPECT_FALSE(written.has_language());
  EXPECT_EQ(Hex(*codec.Encode({{1, {"a"}}})), "0a 05 08 01 12 01 61");

  // The language field is read past.
  protobuf::LanguageValues m;
  m.set_language("de");
  auto* v = m.add_values();
  v->set_key(3);
  v->add_values("Köln");
  auto read = codec.Decode(m.SerializeAsString());
  ASSERT_OK(read);
  EXPECT_EQ(*read, (LanguageValues{{3, {"Köln"}}}));
}

TEST(MultiLangCodecTest, TablesRoundTripAndTheEmptyKeyHoldsTheDefaults) {
  MultiLangCodec codec;
  // The "sl" table is empty but its key must survive, as a language with no entries differs from a
  // missing one.
  const LanguageValuesByLang native = {
      {"", {{1, {"Wien"}}}},
      {"de", {{1, {"Wien"}}, {2, {"Graz", "Gratz"}}}},
      {"hr", {{1, {"Beč"}}}},
      {"sl", {}},
  };
  auto bytes = codec.Encode(native);
  ASSERT_OK(bytes);
  auto back = codec.Decode(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(*back, native);
  ASSERT_TRUE(back->contains(""));
  EXPECT_EQ(back->at("")[0].Values, std::vector<std::string>{"Wien"});
  // Keys are written in order, so the bytes do not depend on the map's iteration.
  EXPECT_EQ(*codec.Encode(*back), *bytes);
  // The keys are given as "b", "a" and come out with 61 ("a") before 62 ("b"). Both entries take
  // five bytes, because the empty table is still written as a value of length zero.
  EXPECT_EQ(Hex(*codec.Encode({{"b", {}}, {"a", {}}})), "0a 05 0a 01 61 12 00 0a 05 0a 01 62 12 00");
}

TEST(CodecTest, BytesThatAreNoMessageFailAndInvalidTextIsRefused) {
  // Field 1 as a length-delimited value longer than the input; a lone end-group tag.
  for (const std::string& bad : {std::string("\x0a\x05\x01", 3), std::string("\x0c", 1)}) {
    // The same bad bytes go to all three decoders, so only the message name in the error differs.
    auto tile = LocationCodec().Decode(bad);
    ASSERT_FALSE(tile);
    EXPECT_EQ(tile.error().Text(), "proto: cannot parse protobuf.GeoHashData");
    auto names = NameCodec().Decode(bad);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().Text(), "proto: cannot parse protobuf.LanguageValues");
    auto native = MultiLangCodec().Decode(bad);
    ASSERT_FALSE(native);
    EXPECT_EQ(native.error().Text(), "proto: cannot parse protobuf.MultiLanguageValues");
  }

  // The byte 0xff occurs nowhere in valid UTF-8, so one byte is enough.
  const std::string invalid("\xff", 1);
  auto tile = LocationCodec().Encode({{RegionShape{1, invalid, {}, {}}}, {}});
  ASSERT_FALSE(tile);
  EXPECT_EQ(tile.error().Text(), "proto: invalid UTF-8 in protobuf.RegionShape.countryID");
  // The bad text comes after a good one, so a check of the first value alone would miss it. The
  // next two lines place it in a map key and in a value inside a language's table.
  EXPECT_FALSE(NameCodec().Encode({{1, {"ok", invalid}}}));
  EXPECT_FALSE(MultiLangCodec().Encode({{invalid, {}}}));
  EXPECT_FALSE(MultiLangCodec().Encode({{"de", {{1, {invalid}}}}}));
}

}  // namespace
}  // namespace orvanta::geocoding
