// Geohash cells: the standard base-32 geohash over the alphabet
// "0123456789bcdefghjkmnpqrstuvwxyz", bits interleaved starting with longitude.
//
// A cell of precision p is p characters; at precision 2 the world is 1,024 cells, each 11.25
// degrees of longitude wide and 5.625 degrees of latitude high.
//
// Neighbours: the neighbour of a cell in a direction is the cell, at the same precision, that
// holds the cell's centre moved by one cell height and/or one cell width that way. Longitude
// wraps at ±180 degrees, so the east neighbour of a cell at the antimeridian is the cell at
// the other side. Latitude does not wrap: a centre moved past a pole is held at the pole, so
// the north neighbour of a cell in the top row is the cell itself, its north-east neighbour
// its east neighbour (the bottom row alike to the south).
//
// A cell that is not Valid and a precision outside 1 to kMaxPrecision are broken invariants:
// the functions below throw std::invalid_argument for them, so check input from outside first.
//
// Everything here is a pure function, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::geocoding::geohash {

inline constexpr std::string_view kAlphabet = "0123456789bcdefghjkmnpqrstuvwxyz";
inline constexpr int kMaxPrecision = 12;

// Whether `cell` is 1 to kMaxPrecision characters of the alphabet.
bool Valid(std::string_view cell);

// The cell of precision `precision` (1 to kMaxPrecision) that holds the position. Latitudes
// outside [-90, 90] and longitudes outside [-180, 180] are held at the nearest bound; a position
// on a cell border belongs to the cell to its north or east, and 90 and 180 to the last row and
// column.
std::string Encode(double lat, double lng, int precision);

struct Box {
  double MinLat = 0, MaxLat = 0, MinLng = 0, MaxLng = 0;
  double CenterLat() const { return (MinLat + MaxLat) / 2; }
  double CenterLng() const { return (MinLng + MaxLng) / 2; }
  friend bool operator==(const Box&, const Box&) = default;
};

// The bounds of a valid cell.
Box Bounds(std::string_view cell);

enum class Direction { North, NorthEast, East, SouthEast, South, SouthWest, West, NorthWest };

// The neighbour of a valid cell in one direction (see above).
std::string Neighbour(std::string_view cell, Direction d);

// The eight neighbours of a valid cell in the order north, north-east, east, south-east, south,
// south-west, west, north-west.
std::array<std::string, 8> Neighbours(std::string_view cell);

// The cell of precision `precision` whose 5 × precision bits are the low bits of `value`: at
// precision 2, value / 32 picks the first character and value % 32 the second.
std::string FromInt(uint64_t value, int precision);

}  // namespace orvanta::geocoding::geohash
