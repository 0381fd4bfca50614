#include "geocoding/resolver.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "geocoding/codec.h"
#include "geocoding/geohash.h"
#include "geocoding/names.h"
#include "geocoding/retriever.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::geocoding {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using fake::FakeService;
using fake::FakeState;
using temp_dir_testing::TempDir;

using Cells = std::vector<std::string>;

// u2 spans latitudes 45 to 50.625 and longitudes 11.25 to 22.5; its block: the cell, then N,
// NE, E, SE, S, SW, W, NW.
const Cells kBlockU2 = {"u2", "u3", "u9", "u8", "sx", "sr", "sp", "u0", "u1"};

constexpr double kKmPerDegree = 6371 * 3.14159265358979323846 / 180;

// The point moved by the given kilometres north and east (good to a few metres here).
Point moved(Point p, double northKm, double eastKm) {
  double lat = p.Lat + northKm / kKmPerDegree;
  double lng = p.Long + eastKm / (kKmPerDegree * std::cos(lat * 3.14159265358979323846 / 180));
  return {float(lat), float(lng)};
}

RegionShape squareShape(int64_t region, std::string country, Point sw, Point ne) {
  RegionShape s;
  s.RegionID = region;
  s.CountryID = std::move(country);
  s.BoundingBox = {sw, ne};
  s.Geometry.push_back(Polygon{{{sw, {sw.Lat, ne.Long}, ne, {ne.Lat, sw.Long}}}});
  return s;
}

Location place(int64_t id, Point at, int category = kCategoryCity, int64_t region = 0) {
  return Location{at, id, region, category};
}

TEST(HaversineTest, KnownDistancesBothWays) {
  // One degree along the equator and along a meridian: 6371 × π / 180 km.
  EXPECT_NEAR(haversine({0, 0}, {0, 1}), 111.19493, 1e-3);
  EXPECT_NEAR(haversine({48, 16}, {49, 16}), 111.19493, 1e-3);
  EXPECT_DOUBLE_EQ(haversine({48.2f, 16.37f}, {52.52f, 13.405f}), haversine({52.52f, 13.405f}, {48.2f, 16.37f}));
  EXPECT_NEAR(haversine({48.2f, 16.37f}, {52.52f, 13.405f}), 523.5, 1.0);  // Vienna to Berlin
  EXPECT_EQ(haversine({10, 20}, {10, 20}), 0);
}

TEST(GeoHashesForPointTest, TheFirstTestPointNearerThan10KmDecides) {
  const Point nw{50.625f, 11.25f}, ne{50.625f, 22.5f}, sw{45, 11.25f}, se{45, 22.5f};
  struct Case {
    const char* name;
    Point point;
    Cells want;
  };
  const Case cases[] = {
      {"middle", {47.8f, 16.9f}, {"u2"}},
      {"north-west corner", moved(nw, -3, 4), {"u2", "u1", "u0", "u3"}},
      {"north-east corner", moved(ne, -3, -4), {"u2", "u9", "u3", "u8"}},
      {"south-west corner", moved(sw, 3, 4), {"u2", "sp", "u0", "sr"}},
      {"south-east corner", moved(se, 3, -4), {"u2", "sx", "sr", "u8"}},
      {"north edge", moved({50.625f, 16.9f}, -5, 0), {"u2", "u3"}},
      {"south edge", moved({45, 16.9f}, 5, 0), {"u2", "sr"}},
      {"west edge", moved({47.8f, 11.25f}, 0, 5), {"u2", "u0"}},
      {"east edge", moved({47.8f, 22.5f}, 0, -5), {"u2", "u8"}},
      // 8 km from the north and the west edge, 11.3 km from their corner: the north edge comes first.
      {"two edges", moved(nw, -8, 8), {"u2", "u3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(geoHashesForPoint(c.point, 2), c.want) << c.name;

  // The point whose distance to the north edge is the last one of 10 km or more, and the next
  // float north of it: only the second reads the north neighbour.
  const float lng = 16.9f;
  float lat = 50.625f - float(10 / kKmPerDegree);
  auto km = [&](float at) { return haversine({at, lng}, {50.625f, lng}); };
  while (km(lat) < 10) lat = std::nextafter(lat, -90.0f);
  while (km(lat) >= 10) lat = std::nextafter(lat, 90.0f);
  float outside = std::nextafter(lat, -90.0f);
  ASSERT_GE(km(outside), 10);
  ASSERT_LT(km(lat), 10);
  EXPECT_EQ(geoHashesForPoint({outside, lng}, 2), Cells{"u2"});
  EXPECT_EQ(geoHashesForPoint({lat, lng}, 2), (Cells{"u2", "u3"}));
}

TEST(PolygonTest, EvenOddRuleOverJoinedRingsWithEndpointNudge) {
  // Latitude first: the square spans latitudes 0 to 10 and longitudes 0 to 10.
  polygon square = polygonFromShape(Polygon{{{{0, 0}, {0, 10}, {10, 10}, {10, 0}}}});
  // A hole 3 to 7 in a second ring: joined, the edges (10,0)-(3,3) and (7,3)-(0,0) join the rings.
  polygon holed =
      polygonFromShape(Polygon{{{{0, 0}, {0, 10}, {10, 10}, {10, 0}}, {{3, 3}, {3, 7}, {7, 7}, {7, 3}}}});
  ASSERT_EQ(holed.Points().size(), 8u);
  struct Case {
    const char* name;
    const polygon& poly;
    Point point;
    bool inside;
  };
  const Case cases[] = {
      {"square middle", square, {5, 5}, true},
      {"square beyond north", square, {15, 5}, false},
      {"square below south", square, {-1, 5}, false},
      {"square beyond east", square, {5, 11}, false},
      // On a vertex longitude the point moves east by one float for each edge: the west edge
      // counts as inside, the east edge as outside.
      {"square west edge", square, {5, 0}, true},
      {"square east edge", square, {5, 10}, false},
      {"in the hole", holed, {5, 5}, false},
      {"between the rings", holed, {1, 1}, true},
      {"north of the hole", holed, {8.5f, 5}, true},
      // Between the two joining edges: outside, as the joined outline has it.
      {"between the joining edges", holed, {5, 1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.poly.Contains(c.point), c.inside) << c.name;

  polygon two;
  two.Add({0, 0});
  two.Add({10, 10});
  EXPECT_FALSE(two.IsClosed());
  EXPECT_FALSE(two.Contains({5, 5}));
  EXPECT_FALSE(polygon().Contains({0, 0}));
}

TEST(FindCityTest, CandidatesDistancesAndDistricts) {
  const Point p{48.2f, 16.37f};
  struct Case {
    const char* name;
    std::vector<Location> cities;
    int64_t region;
    int64_t wantCity;
    int64_t wantDistrict;
  };
  const Case cases[] = {
      {"no cities", {}, 0, 0, 0},
      {"districts only", {place(1, moved(p, 3, 0), kCategoryCityDistrict)}, 0, 0, 1},
      {"a city however far", {place(1, moved(p, 3000, 0))}, 0, 1, 0},
      {"nearest of any category but district",
       {place(1, moved(p, 5, 0)), place(2, moved(p, 2, 0), 0), place(3, moved(p, 1, 0), kCategoryCityDistrict)},
       0, 2, 3},
      {"first of equal distances", {place(1, moved(p, 5, 0)), place(2, moved(p, 5, 0))}, 0, 1, 0},
      {"district at 3 km, city at 1 km: dropped",
       {place(1, moved(p, 1, 0)), place(2, moved(p, 0, 3), kCategoryCityDistrict)}, 0, 1, 0},
      {"district at 3 km, city at 5 km: kept",
       {place(1, moved(p, 5, 0)), place(2, moved(p, 0, 3), kCategoryCityDistrict)}, 0, 1, 2},
      {"district at 1.5 km, city at 0.5 km: kept",
       {place(1, moved(p, 0.5, 0)), place(2, moved(p, 0, 1.5), kCategoryCityDistrict)}, 0, 1, 2},
      {"region's cities and those without region",
       {place(1, moved(p, 1, 0), kCategoryCity, 9), place(2, moved(p, 4, 0), kCategoryCity, 7),
        place(3, moved(p, 3, 0), kCategoryCity, 0), place(4, moved(p, 0, 2), kCategoryCityDistrict, 9)},
       7, 3, 0},
      {"no city of the region: all",
       {place(1, moved(p, 1, 0), kCategoryCity, 9), place(2, moved(p, 4, 0), kCategoryCity, 8)}, 7, 1, 0},
      {"region 0: the cities without region",
       {place(1, moved(p, 1, 0), kCategoryCity, 9), place(2, moved(p, 4, 0), kCategoryCity, 0)}, 0, 2, 0},
  };
  for (const Case& c : cases) {
    CityChoice got = findCity(p, c.cities, c.region);
    EXPECT_EQ(got.City ? got.City->LocationID : 0, c.wantCity) << c.name;
    EXPECT_EQ(got.District ? got.District->LocationID : 0, c.wantDistrict) << c.name;
  }
}

// The resolver over the real memory and file layers, with the tiles served by the fake store.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(fake.Start());
    for (const std::string& cell : kBlockU2) offer(cell, {});
    auto files = NewCacheRetriever(dir.Join("cache"), fake.BaseUrl(), {}, std::make_shared<LocationCodec>());
    ASSERT_OK(files);
    resolver = NewGeoResolver(logs.logger, NewMemoryCacheRetriever(*files));
    tagger = NewGeoTaggerService(resolver);
  }

  void offer(const std::string& cell, const GeoHashData& tile) {
    auto bytes = LocationCodec().Encode(tile);
    ASSERT_OK(bytes);
    fake.WithState([&](FakeState& s) { s.geodata.tiles[cell] = *bytes; });
  }
  Cells tilesRead() {
    Cells out;
    for (const auto& r : fake.Requests()) out.push_back(r.path);
    return out;
  }
  static std::string tilePath(const std::string& cell) { return "/geodata/v1/" + cell + "/location.pb"; }

  Result<LocationTag> lookup(Point p) { return resolver->Lookup(Context::Background(), p); }

  FakeService fake;
  TempDir dir;
  slog_testing::Capture logs{slog::LevelDebug};
  std::shared_ptr<GeoResolver> resolver;
  std::shared_ptr<GeoTaggerService> tagger;
};

TEST_F(ResolverTest, RegionByOutlineWithCityDistrictAndTheTilesNearTheCorner) {
  const Point p = moved({50.625f, 11.25f}, -3, 4);  // 5 km from the north-west corner
  GeoHashData own;
  own.RegionShapes.push_back(squareShape(100, "DE", moved(p, -50, -50), moved(p, 50, 50)));
  own.Cities = {place(11, moved(p, 0, 1), kCategoryCityDistrict, 100), place(10, moved(p, -20, 0), kCategoryCity, 100)};
  offer("u2", own);

  auto tag = lookup(p);
  ASSERT_OK(tag);
  EXPECT_EQ(*tag, (LocationTag{100, "DE", 10, 11, "u2"}));
  EXPECT_EQ(tilesRead(), (Cells{tilePath("u2"), tilePath("u1"), tilePath("u0"), tilePath("u3")}));
  EXPECT_THAT(logs.Tails().front(), HasSubstr("level=DEBUG msg=\"Looking up geohash\" geohash=u2 point="));
}

TEST_F(ResolverTest, ACityFromANeighbouringCellNamesItsCell) {
  const Point p = moved({50.625f, 16.9f}, -5, 0);  // 5 km from the north edge
  offer("u2", GeoHashData{{}, {place(1, moved(p, -40, 0))}});
  offer("u3", GeoHashData{{}, {place(2, moved(p, 8, 0)), place(3, moved(p, 7, 0), kCategoryCityDistrict)}});
  auto tag = lookup(p);
  ASSERT_OK(tag);
  EXPECT_EQ(*tag, (LocationTag{0, std::nullopt, 2, 3, "u3"}));
  EXPECT_EQ(tilesRead(), (Cells{tilePath("u2"), tilePath("u3")}));
  EXPECT_THAT(logs.Tails(), Contains(HasSubstr("level=WARN msg=\"No shape found for point\" point=\"{50.58")));
}

// No city among the candidates: no city id, and the point's own cell.
TEST_F(ResolverTest, NoCityCandidatesKeepTheOwnCell) {
  const Point p{47.8f, 16.9f};
  offer("u2", GeoHashData{{}, {place(4, moved(p, 1, 0), kCategoryCityDistrict)}});
  auto tag = lookup(p);
  ASSERT_OK(tag);
  EXPECT_EQ(*tag, (LocationTag{0, std::nullopt, 0, 4, "u2"}));
}

TEST_F(ResolverTest, ShapesInTileOrderAndTheBoundingBoxEdge) {
  const Point p{47.8f, 16.9f};
  // The first box holds the point but its outline does not; the second and third contain it.
  RegionShape off = squareShape(1, "AT", moved(p, -10, -10), moved(p, 10, 10));
  off.Geometry = {Polygon{{{moved(p, 5, 5), moved(p, 5, 8), moved(p, 8, 8), moved(p, 8, 5)}}}};
  offer("u2", GeoHashData{{off, squareShape(2, "AT", moved(p, -5, -5), moved(p, 5, 5)),
                           squareShape(3, "SK", moved(p, -20, -20), moved(p, 20, 20))},
                          {}});
  auto tag = lookup(p);
  ASSERT_OK(tag);
  EXPECT_EQ(tag->RegionID, 2);
  EXPECT_EQ(tag->CountryID, "AT");

  // A box whose south-west corner lies on the point, with an outline around it: held. One float
  // further south the box fails, and the outline's vertices are too far away.
  RegionShape edge = squareShape(5, "", p, moved(p, 30, 30));
  edge.Geometry = {Polygon{{{moved(p, -25, -25), moved(p, -25, 55), moved(p, 55, 55), moved(p, 55, -25)}}}};
  std::vector<RegionShape> shapes{edge};
  auto found = resolver->findShape(p, shapes);
  ASSERT_OK(found);
  EXPECT_EQ((*found)->RegionID, 5);
  auto south = resolver->findShape({std::nextafter(p.Lat, -90.0f), p.Long}, shapes);
  ASSERT_FALSE(south);
  EXPECT_EQ(south.error().Text(), "no shape found");
}

TEST_F(ResolverTest, NearestFirstRingVertexWithin20Km) {
  const Point p{47.8f, 16.9f};
  auto shapeWithVertexAt = [&](int64_t region, double km) {
    // A triangle north of the point whose nearest vertex lies `km` away.
    RegionShape s;
    s.RegionID = region;
    s.CountryID = "HU";
    s.BoundingBox = {moved(p, km, -5), moved(p, km + 10, 5)};
    s.Geometry = {Polygon{{{moved(p, km, 0), moved(p, km + 10, -5), moved(p, km + 10, 5)}}}};
    return s;
  };
  // A polygon without rings, and a second ring 2 km away that the search does not read.
  RegionShape noRings{7, "SK", {p, p}, {Polygon{}}};
  RegionShape secondRing = shapeWithVertexAt(8, 30);
  secondRing.Geometry[0].Points.push_back({moved(p, 2, 0), moved(p, 2, 1), moved(p, 3, 1)});

  offer("u2", GeoHashData{{noRings, secondRing, shapeWithVertexAt(9, 15)}, {}});
  auto near = lookup(p);
  ASSERT_OK(near);
  EXPECT_EQ(near->RegionID, 9);
  EXPECT_EQ(near->CountryID, "HU");
  EXPECT_THAT(logs.Tails(), Contains(HasSubstr("level=INFO msg=\"Found close shape for point\" point=\"{47.8 16.9}\" "
                                               "shape=9 distance=15.")));

  std::vector<RegionShape> far{noRings, secondRing, shapeWithVertexAt(9, 25)};
  auto none = resolver->findShape(p, far);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no shape found");
  EXPECT_THAT(logs.Tails(), Contains("level=INFO msg=\"No shape found for point, searching nearest shape...\" "
                                     "point=\"{47.8 16.9}\"\n"));
}

TEST_F(ResolverTest, AnUnreadableTileFailsTheLookup) {
  const Point p = moved({50.625f, 16.9f}, -5, 0);
  fake.WithState([](FakeState& s) { s.geodata.tiles.erase("u3"); });
  auto tag = lookup(p);
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().Text(), "invalid status code: 404");
}

// Repeated lookups through the decoy layer (secure draws) when a cell the lookup reads has no
// tile in the store: the cell is asked for once, inside a batch among its decoys, like each of
// them, and never again in this process.
TEST(ResolverThroughDecoysTest, ACellWithoutATileIsAskedForOnceAmongItsDecoys) {
  struct Case {
    const char* name;
    Point point;
    std::string missing;
    bool missingNames;  // the store lacks the cell's native table too
  };
  const Case cases[] = {
      {"own cell without tile or names", {47.8f, 16.9f}, "u2", true},
      {"own cell without tile", {47.8f, 16.9f}, "u2", false},
      {"neighbour within 10 km without tile", moved({50.625f, 16.9f}, -5, 0), "u3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake;
    ASSERT_OK(fake.Start());
    TempDir dir;
    slog_testing::Capture logs{slog::LevelDebug};
    auto tile = LocationCodec().Encode(GeoHashData{{}, {place(1, c.point)}});
    auto native = MultiLangCodec().Encode({{"en", {{1, {"One"}}}}});
    ASSERT_OK(tile);
    ASSERT_OK(native);
    fake.WithState([&](FakeState& s) {
      for (uint32_t i = 0; i < 1024; ++i) {
        const std::string cell = geohash::FromInt(i, 2);
        if (cell != c.missing) s.geodata.tiles[cell] = *tile;
        if (cell != c.missing || !c.missingNames) s.geodata.tables[{cell, "native"}] = *native;
      }
    });
    auto files = NewCacheRetriever(dir.Join("cache"), fake.BaseUrl(), {}, std::make_shared<LocationCodec>());
    ASSERT_OK(files);
    auto names = NewNameRetrieverService(dir.Join("cache"), fake.BaseUrl(), {}, std::make_shared<NameCodec>(),
                                         std::make_shared<MultiLangCodec>(), logs.logger);
    ASSERT_OK(names);
    auto resolver = NewGeoResolver(
        logs.logger, NewPrivacyEnhancingGeoHashRetriever(NewMemoryCacheRetriever(*files),
                                                         std::shared_ptr<NameRetriever>(std::move(*names)),
                                                         logs.logger, "en"));

    std::map<std::string, int> perCell;
    for (int i = 0; i < 5; ++i) {
      fake.ClearRequests();
      auto tag = resolver->Lookup(Context::Background(), c.point);
      ASSERT_FALSE(tag);
      EXPECT_EQ(tag.error().Text(), "invalid status code: 404");
      std::set<std::string> tiles;
      for (const auto& r : fake.Requests()) {
        if (!r.path.ends_with("/location.pb")) continue;
        const std::string cell = r.path.substr(std::string("/geodata/v1/").size(), 2);
        tiles.insert(cell);
        perCell[cell]++;
      }
      if (i == 0) {
        // One batch: the missing cell among at least the other eight of its block.
        EXPECT_TRUE(tiles.contains(c.missing));
        EXPECT_GE(tiles.size(), 9u);
      } else {
        EXPECT_THAT(fake.Requests(), ::testing::IsEmpty()) << "lookup " << i;
      }
    }
    EXPECT_EQ(perCell[c.missing], 1);
    for (const auto& [cell, n] : perCell) EXPECT_EQ(n, 1) << cell;
  }
}

TEST_F(ResolverTest, TagNeedsAPositionOtherThanZeroZero) {
  api::MediaMetaData md;
  auto none = tagger->Tag(Context::Background(), md);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no GPS coordinates for medium");
  md.GpsCoords = api::GpsCoordinates{0, 0};
  auto zero = tagger->Tag(Context::Background(), md);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "no GPS coordinates for medium");
  EXPECT_THAT(fake.Requests(), ::testing::IsEmpty());

  // (0, 5) lies on the south edge of s0, whose south neighbour is kp.
  offer("s0", GeoHashData{{}, {place(42, {0.5f, 5.2f})}});
  offer("kp", {});
  md.GpsCoords = api::GpsCoordinates{0, 5};
  auto tag = tagger->Tag(Context::Background(), md);
  ASSERT_OK(tag);
  EXPECT_EQ(*tag, (LocationTag{0, std::nullopt, 42, 0, "s0"}));
  EXPECT_EQ(tilesRead(), (Cells{tilePath("s0"), tilePath("kp")}));
}

}  // namespace
}  // namespace orvanta::geocoding
