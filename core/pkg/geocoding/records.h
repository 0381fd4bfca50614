// The in-memory records of geodata tiles and place-name tables.
//
// A location tile (GeoHashData) holds the region outlines and the city and city-district
// centres of one precision-2 geohash cell; a name table (LanguageValues) the names of the
// cell's places in one language, keyed by place id. Place ids of regions, cities, districts and
// countries (their GeoNames ids) share one id space. Records are plain values; once a retriever
// has cached one it is shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvanta::geocoding {

// Degrees.
struct Point {
  float Lat = 0;
  float Long = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  Point SouthWest;  // smallest latitude and longitude
  Point NorthEast;  // largest latitude and longitude
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A list of rings, each a list of vertices in order; the first ring is the outer outline.
struct Polygon {
  std::vector<std::vector<Point>> Points;
  friend bool operator==(const Polygon&, const Polygon&) = default;
};

struct RegionShape {
  int64_t RegionID = 0;
  std::string CountryID;  // two-letter ISO code; "" when the tile has none
  Rect BoundingBox;
  std::vector<Polygon> Geometry;
  friend bool operator==(const RegionShape&, const RegionShape&) = default;
};

inline constexpr int kCategoryCity = 1;
inline constexpr int kCategoryCityDistrict = 2;

struct Location {
  Point CenterPoint;
  int64_t LocationID = 0;
  int64_t RegionID = 0;  // 0: none
  int Category = 0;      // kCategoryCity, kCategoryCityDistrict, or 0 for anything else
  friend bool operator==(const Location&, const Location&) = default;
};

struct GeoHashData {
  std::vector<RegionShape> RegionShapes;
  std::vector<Location> Cities;
  friend bool operator==(const GeoHashData&, const GeoHashData&) = default;
};

// The names of one place, in order.
struct LanguageValue {
  int64_t Key = 0;  // place id
  std::vector<std::string> Values;
  friend bool operator==(const LanguageValue&, const LanguageValue&) = default;
};

// One language's name table as stored: one entry per place (a place may be listed twice).
using LanguageValues = std::vector<LanguageValue>;

// The native table as stored: language code to its table; the key "" holds the default names.
using LanguageValuesByLang = std::map<std::string, LanguageValues>;

// The lookup form of one table: place id to its names.
using LanguageValuesMap = std::unordered_map<int64_t, std::vector<std::string>>;

}  // namespace orvanta::geocoding
