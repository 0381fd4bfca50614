// Reverse geocoding of one GPS position from the decoded tiles of its cell and the neighbouring
// cells within 10 km.
//
// `GeoResolver::Lookup` turns a point into a `LocationTag`: the region whose outline holds the
// point (or, failing that, the region with an outline vertex nearer than 20 km) with the region's
// country, the nearest city, the nearest city district, and the precision-2 cell under which
// their names are filed. `GeoTaggerService::Tag` does the same for a medium's metadata record.
// Distances are great-circle distances in kilometres (`haversine`).
//
// Arithmetic follows the tiles' single precision: points are floats, the ray-cast runs in floats
// and the haversine converts degrees to radians in floats before its double formula.
//
// Thread safety: Lookup and Tag may run on many threads at once; they only read the shared tiles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/metadata.h"
#include "geocoding/records.h"
#include "geocoding/retriever.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::geocoding {

struct LocationTag {
  int64_t RegionID = 0;                  // 0: no region found
  std::optional<std::string> CountryID;  // the region's country code ("" possible); absent without a region
  int64_t CityID = 0;                    // 0: none
  int64_t CityDistrictID = 0;            // 0: none
  std::string GeoHash;                   // the chosen city's cell, or the point's own cell
  friend bool operator==(const LocationTag&, const LocationTag&) = default;
};

// Radius 6371 km; see the file comment for the precision of each step.
double haversine(Point a, Point b);

// The cells of precision `precision` to read for a point: its own cell first, then the
// neighbours towards the first of these test points nearer than 10 km (strictly): the
// north-west, north-east, south-west and south-east corners of the own cell (own plus the
// corner's neighbour and the two beside it: for north-west the north-west, west and north
// cells), then the north, south, west and east edges at the point's longitude or latitude (own
// plus that neighbour). No test point that near: the own cell alone.
std::vector<std::string> geoHashesForPoint(Point point, int precision);

// An outline: the vertices of all rings of one record Polygon joined in order, so its edges run
// from each ring's last vertex to the next ring's first and from the very last back to the very
// first. Contains uses the even-odd rule with a ray towards larger latitudes.
class polygon {
 public:
  void Add(Point p) { points_.push_back(p); }
  // Three vertices or more.
  bool IsClosed() const { return points_.size() >= 3; }
  bool Contains(Point p) const;
  const std::vector<Point>& Points() const { return points_; }

  // Whether the ray from `p` along its longitude towards larger latitudes crosses the edge a-b.
  // A point on an endpoint's longitude is moved to the next larger float, for this edge only.
  static bool intersectsWithRaycast(Point p, Point a, Point b);

 private:
  std::vector<Point> points_;
};

polygon polygonFromShape(const Polygon& shape);

struct CityChoice {
  const Location* City = nullptr;      // the nearest candidate that is not a district
  const Location* District = nullptr;  // the nearest district, unless dropped
};

// Candidates: the cities of `regionId` and those without a region when any city belongs to
// `regionId`, else all cities. The nearest district is dropped when it is farther than 2 km and
// farther than the chosen city. The first of equal distances stays. The pointers point into
// `cities`.
CityChoice findCity(Point point, const std::vector<Location>& cities, int64_t regionId);

class GeoResolver {
 public:
  GeoResolver(slog::Logger logger, std::shared_ptr<const GeoHashDataRetriever> retriever);

  // The tag of a point. The own cell's tile is read with the other cells as further cells; its
  // region shapes decide the region (none found is logged at WARN "No shape found for point" and
  // is no error); the cities of the own tile and then of each other cell are the candidates. Any
  // tile that cannot be read fails the lookup with the retriever's error.
  Result<LocationTag> Lookup(const Context& ctx, Point point) const;

  // The first shape in order whose bounding box (edges included) holds the point and one of whose
  // polygons contains it; else the shape of the nearest first-ring vertex when that is nearer
  // than 20 km (strictly; polygons without rings are skipped); else "no shape found". The pointer
  // points into `shapes`.
  Result<const RegionShape*> findShape(Point point, const std::vector<RegionShape>& shapes) const;

 private:
  slog::Logger logger_;
  std::shared_ptr<const GeoHashDataRetriever> retriever_;
};

std::shared_ptr<GeoResolver> NewGeoResolver(slog::Logger logger, std::shared_ptr<const GeoHashDataRetriever> retriever);

class GeoTagger {
 public:
  virtual ~GeoTagger() = default;
  virtual Result<LocationTag> Tag(const Context& ctx, const api::MediaMetaData& metadata) const = 0;
};

class GeoTaggerService final : public GeoTagger {
 public:
  explicit GeoTaggerService(std::shared_ptr<const GeoResolver> geoResolver);

  // "no GPS coordinates for medium" when the record has no position or its latitude and
  // longitude are both exactly 0; otherwise Lookup of the position in single precision.
  Result<LocationTag> Tag(const Context& ctx, const api::MediaMetaData& metadata) const override;

 private:
  std::shared_ptr<const GeoResolver> geoResolver_;
};

std::shared_ptr<GeoTaggerService> NewGeoTaggerService(std::shared_ptr<const GeoResolver> geoResolver);

}  // namespace orvanta::geocoding
