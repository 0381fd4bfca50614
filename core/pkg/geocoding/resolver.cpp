/*
 * Resolves a GPS position to the ids of a region, a city and a district by measuring it against
 * the outlines and centres in geohash tiles. Tag checks and narrows the position; Lookup then
 * picks the cells, reads the own tile, finds the region with findShape, gathers the cities of all
 * cells read and passes both to findCity. The region has to be settled before the cities are
 * chosen, because it narrows the candidates. A tile that cannot be read ends the lookup, while a
 * missing region, city or district leaves its field at the default.
 */
#include "geocoding/resolver.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "geocoding/geohash.h"

namespace orvanta::geocoding {
namespace {

constexpr double kEarthRadiusKm = 6371;
constexpr double kNeighbourCellKm = 10;
constexpr double kNearestShapeKm = 20;
constexpr double kDistrictKeptKm = 2;
constexpr int kTilePrecision = 2;

float toRadians(float degrees) {
  constexpr float pi = 3.14159265358979323846f;
  return degrees * pi / 180.0f;
}

std::string pointText(Point p) { return fmt::format("{{{} {}}}", p.Lat, p.Long); }

}  // namespace

double haversine(Point a, Point b) {
  float latA = toRadians(a.Lat);
  float latB = toRadians(b.Lat);
  // The differences are taken in floats, so between 0.5 and 1 radian one float step is already
  // about 0.4 m on the ground.
  float dLat = latB - latA;
  float dLong = toRadians(b.Long) - toRadians(a.Long);
  double sLat = std::sin(double(dLat) / 2);
  // The squared sine of the half difference also handles the 180th meridian: longitudes 179.9 and
  // -179.9 differ by 359.8 degrees, but the sine of 179.9 is as small as that of 0.1, so the short
  // way is measured.
  double sLong = std::sin(double(dLong) / 2);
  double h = sLat * sLat + std::cos(double(latA)) * std::cos(double(latB)) * sLong * sLong;
  return 2 * std::asin(std::sqrt(h)) * kEarthRadiusKm;
}

std::vector<std::string> geoHashesForPoint(Point point, int precision) {
  using geohash::Direction;
  std::string own = geohash::Encode(point.Lat, point.Long, precision);
  geohash::Box box = geohash::Bounds(own);
  float north = float(box.MaxLat), south = float(box.MinLat);
  float west = float(box.MinLng), east = float(box.MaxLng);

  struct Test {
    Point at;
    std::vector<Direction> cells;
  };
  // Corners come before edges because the loop stops at the first hit. A point near a corner is as
  // a rule near an edge too, and testing the edge first would lose two of the three neighbours.
  const Test tests[] = {
      {{north, west}, {Direction::NorthWest, Direction::West, Direction::North}},
      {{north, east}, {Direction::NorthEast, Direction::North, Direction::East}},
      {{south, west}, {Direction::SouthWest, Direction::West, Direction::South}},
      {{south, east}, {Direction::SouthEast, Direction::South, Direction::East}},
      {{north, point.Long}, {Direction::North}},
      {{south, point.Long}, {Direction::South}},
      {{point.Lat, west}, {Direction::West}},
      {{point.Lat, east}, {Direction::East}},
  };
  // Lookup takes the first entry as the point's own cell, so it has to stay in front.
  std::vector<std::string> cells{own};
  for (const Test& t : tests) {
    if (haversine(point, t.at) < kNeighbourCellKm) {
      for (Direction d : t.cells) cells.push_back(geohash::Neighbour(own, d));
      break;
    }
  }
  return cells;
}

bool polygon::intersectsWithRaycast(Point p, Point a, Point b) {
  if (a.Long > b.Long) std::swap(a, b);  // a: the smaller longitude
  // Without the nudge a ray through a vertex could count for both edges that share it, or for
  // neither. It loops because the next float may be the other endpoint's longitude. An edge along
  // a meridian is a miss by the range check below, as p never ends up strictly between its ends.
  while (p.Long == a.Long || p.Long == b.Long) {
    p.Long = std::nextafter(p.Long, std::numeric_limits<float>::infinity());
  }
  if (p.Long < a.Long || p.Long > b.Long) return false;
  // Above both ends the ray towards larger latitudes misses the edge, below both it has to cross;
  // only points level with the edge need the slopes.
  if (a.Lat > b.Lat) {
    if (p.Lat > a.Lat) return false;
    if (p.Lat < b.Lat) return true;
  } else {
    if (p.Lat > b.Lat) return false;
    if (p.Lat < a.Lat) return true;
  }
  // Here a.Long < p.Long < b.Long and p.Lat lies within the edge's latitudes, so the edge is
  // not parallel to the ray. Divisions by zero keep their IEEE meaning (an infinite slope).
  auto slope = [](float dLong, float dLat) {
    if (dLat == 0) return dLong > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return dLong / dLat;
  };
  // For the edge from latitude 0, longitude 0 to 10, 10, the point 5, 6 gives 6/5 >= 1: at
  // longitude 6 the edge lies at latitude 6, above the point, so the ray crosses. The point 5, 4
  // gives 4/5 and misses.
  return slope(p.Long - a.Long, p.Lat - a.Lat) >= slope(b.Long - a.Long, b.Lat - a.Lat);
}

bool polygon::Contains(Point p) const {
  // Also keeps back() and front() below from running on an empty list.
  if (!IsClosed()) return false;
  // The closing edge from last to first vertex sets the starting parity; each further crossing
  // flips it.
  bool inside = intersectsWithRaycast(p, points_.back(), points_.front());
  for (size_t i = 1; i < points_.size(); ++i) {
    if (intersectsWithRaycast(p, points_[i - 1], points_[i])) inside = !inside;
  }
  return inside;
}

polygon polygonFromShape(const Polygon& shape) {
  polygon out;
  for (const auto& ring : shape.Points) {
    for (Point p : ring) out.Add(p);
  }
  return out;
}

CityChoice findCity(Point point, const std::vector<Location>& cities, int64_t regionId) {
  std::vector<const Location*> collected;
  bool matched = false;
  for (const Location& c : cities) {
    if (c.RegionID == regionId) {
      collected.push_back(&c);
      matched = true;
    }
    // With regionId 0 a city without a region is collected twice, which changes nothing, since the
    // strict comparisons below keep the first.
    if (c.RegionID == 0) collected.push_back(&c);
  }
  if (!matched) {
    // The cities without a region are in the list already and would otherwise appear twice.
    // Districts count as matches too, so one district of the region is enough to avoid this
    // fallback.
    collected.clear();
    for (const Location& c : cities) collected.push_back(&c);
  }

  CityChoice choice;
  double cityKm = std::numeric_limits<double>::infinity();
  double districtKm = std::numeric_limits<double>::infinity();
  for (const Location* c : collected) {
    double d = haversine(point, c->CenterPoint);
    if (c->Category == kCategoryCityDistrict) {
      if (d < districtKm) choice.District = c, districtKm = d;
    } else if (d < cityKm) {
      choice.City = c, cityKm = d;
    }
  }
  // Both have to be set: a district without any city to compare with stays, however far it is.
  if (choice.District && districtKm > kDistrictKeptKm && choice.City && districtKm > cityKm) {
    choice.District = nullptr;
  }
  return choice;
}

GeoResolver::GeoResolver(slog::Logger logger, std::shared_ptr<const GeoHashDataRetriever> retriever)
    : logger_(std::move(logger)), retriever_(std::move(retriever)) {}

std::shared_ptr<GeoResolver> NewGeoResolver(slog::Logger logger, std::shared_ptr<const GeoHashDataRetriever> retriever) {
  return std::make_shared<GeoResolver>(std::move(logger), std::move(retriever));
}

Result<const RegionShape*> GeoResolver::findShape(Point point, const std::vector<RegionShape>& shapes) const {
  for (const RegionShape& shape : shapes) {
    const Rect& box = shape.BoundingBox;
    bool inBox = box.SouthWest.Lat <= point.Lat && point.Lat <= box.NorthEast.Lat &&
                 box.SouthWest.Long <= point.Long && point.Long <= box.NorthEast.Long;
    // The cheap box test comes first because each polygon test copies all vertices into a new
    // outline.
    if (!inBox) continue;
    for (const Polygon& p : shape.Geometry) {
      if (polygonFromShape(p).Contains(point)) return &shape;
    }
  }

  logger_.Info("No shape found for point, searching nearest shape...", slog::String("point", pointText(point)));
  const RegionShape* nearest = nullptr;
  double nearestKm = std::numeric_limits<double>::infinity();
  for (const RegionShape& shape : shapes) {
    for (const Polygon& p : shape.Geometry) {
      if (p.Points.empty()) continue;  // no ring: no outline to measure
      // Distance is taken to vertices, not to the edges between them: a point 1 km off the middle
      // of a 60 km edge is about 30 km from both its ends.
      for (Point v : p.Points.front()) {
        double d = haversine(point, v);
        if (d < nearestKm) nearest = &shape, nearestKm = d;
      }
    }
  }
  if (nearest && nearestKm < kNearestShapeKm) {
    logger_.Info("Found close shape for point", slog::String("point", pointText(point)),
                 slog::Int64("shape", nearest->RegionID), slog::Float64("distance", nearestKm));
    return nearest;
  }
  return Fail(Error("no shape found"));
}

Result<LocationTag> GeoResolver::Lookup(const Context& ctx, Point point) const {
  std::vector<std::string> cells = geoHashesForPoint(point, kTilePrecision);
  LocationTag tag;
  tag.GeoHash = cells.front();
  logger_.Debug("Looking up geohash", slog::String("geohash", tag.GeoHash), slog::String("point", pointText(point)));

  // Names the cells the loop below will ask for, so the retriever knows them at the first read.
  std::vector<std::string> further(cells.begin() + 1, cells.end());
  auto own = retriever_->GetGeoHashData(ctx, cells.front(), further);
  if (!own) return Fail(own.error());

  if (auto shape = findShape(point, (*own)->RegionShapes); shape) {
    tag.RegionID = (*shape)->RegionID;
    tag.CountryID = (*shape)->CountryID;
  } else {
    logger_.Warn("No shape found for point", slog::String("point", pointText(point)));
  }

  // A copy, because the cached tile is shared and must not grow. The list has to be complete
  // before findCity runs: its result points into this vector, and a later insert could leave those
  // pointers dangling.
  std::vector<Location> cities = (*own)->Cities;
  for (const std::string& cell : further) {
    auto tile = retriever_->GetGeoHashData(ctx, cell, {});
    if (!tile) return Fail(tile.error());
    cities.insert(cities.end(), (*tile)->Cities.begin(), (*tile)->Cities.end());
  }

  // Without a region the id is still 0, and findCity then prefers cities that have no region
  // themselves.
  CityChoice choice = findCity(point, cities, tag.RegionID);
  if (choice.District) tag.CityDistrictID = choice.District->LocationID;
  if (choice.City) {
    tag.CityID = choice.City->LocationID;
    // Replaces the point's own cell: a point in u2 whose nearest city lies in u3 is tagged u3. A
    // district alone leaves the cell as it was.
    tag.GeoHash = geohash::Encode(choice.City->CenterPoint.Lat, choice.City->CenterPoint.Long, kTilePrecision);
  }
  return tag;
}

GeoTaggerService::GeoTaggerService(std::shared_ptr<const GeoResolver> geoResolver)
    : geoResolver_(std::move(geoResolver)) {}

std::shared_ptr<GeoTaggerService> NewGeoTaggerService(std::shared_ptr<const GeoResolver> geoResolver) {
  return std::make_shared<GeoTaggerService>(std::move(geoResolver));
}

Result<LocationTag> GeoTaggerService::Tag(const Context& ctx, const api::MediaMetaData& metadata) const {
  // Both have to be 0 to be refused; latitude 0 with longitude 5 is a position on the equator and
  // goes on.
  if (!metadata.GpsCoords || (metadata.GpsCoords->Latitude == 0 && metadata.GpsCoords->Longitude == 0)) {
    return Fail(Error("no GPS coordinates for medium"));
  }
  Point p{float(metadata.GpsCoords->Latitude), float(metadata.GpsCoords->Longitude)};
  return geoResolver_->Lookup(ctx, p);
}

}  // namespace orvanta::geocoding
