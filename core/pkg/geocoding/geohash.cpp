/*
 * Converts between positions and cells by way of two integers, a column and a row. Encode finds
 * both, fromIndices interleaves their bits into one number, and FromInt writes that number at five
 * bits a character; Bounds takes the same path backwards. Neighbour uses both directions: it moves
 * the centre of a cell's box and encodes the new point. Bounds and fromIndices must agree on the
 * bit order, and both rely on bitsOf for the number of bits per axis.
 */
#include "geocoding/geohash.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvanta::geocoding::geohash {
namespace {

struct Bits {
  int lng, lat;
};

// Longitude takes the first bit of every pair, so it gets the odd one out.
Bits bitsOf(int precision) {
  // Precision 5 has 25 bits, 13 for longitude and 12 for latitude; precision 2 has 5 of each.
  int total = 5 * precision;
  return {(total + 1) / 2, total / 2};
}

// The index of x in [lo, hi] cut into `cells` equal parts; hi belongs to the last part.
uint64_t indexOf(double x, double lo, double hi, uint64_t cells) {
  if (!(x > lo)) return 0;  // NaN reads as the lower bound
  if (x >= hi) return cells - 1;
  // Longitude 16.37 in 32 cells: 196.37 / 360 * 32 is about 17.46, so the index is 17.
  auto i = static_cast<uint64_t>(std::floor((x - lo) / (hi - lo) * static_cast<double>(cells)));
  // Rounding can lift an x just below hi to `cells` itself, which would need one bit too many.
  return std::min(i, cells - 1);
}

// Interleaved index of a cell: lng bits at even positions from the top, lat bits at odd ones.
std::string fromIndices(uint64_t lngIndex, uint64_t latIndex, int precision) {
  Bits b = bitsOf(precision);
  uint64_t value = 0;
  int lngBit = b.lng, latBit = b.lat;
  for (int i = 0; i < 5 * precision; ++i) {
    // The decrement comes before the shift, so both indices are read from their top bit down.
    // Column 17 (10001) and row 24 (11000) give 11010 00010, which is 26 and 2, the cell "u2".
    uint64_t bit = (i % 2 == 0) ? (lngIndex >> --lngBit) & 1 : (latIndex >> --latBit) & 1;
    value = (value << 1) | bit;
  }
  return FromInt(value, precision);
}

void requireValid(std::string_view cell) {
  if (!Valid(cell)) throw std::invalid_argument("geohash: invalid cell \"" + std::string(cell) + "\"");
}

}  // namespace

bool Valid(std::string_view cell) {
  // The empty case needs its own test, because all_of is true for an empty range.
  return !cell.empty() && cell.size() <= static_cast<size_t>(kMaxPrecision) &&
         std::all_of(cell.begin(), cell.end(), [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

std::string Encode(double lat, double lng, int precision) {
  if (precision < 1 || precision > kMaxPrecision) throw std::invalid_argument("geohash: invalid precision");
  Bits b = bitsOf(precision);
  return fromIndices(indexOf(lng, -180, 180, uint64_t{1} << b.lng), indexOf(lat, -90, 90, uint64_t{1} << b.lat),
                     precision);
}

Box Bounds(std::string_view cell) {
  requireValid(cell);
  const int precision = static_cast<int>(cell.size());
  uint64_t lngIndex = 0, latIndex = 0;
  int i = 0;
  for (char c : cell) {
    auto v = kAlphabet.find(c);
    // `i` runs on across characters and must not restart: with five bits each, the second
    // character begins with a latitude bit.
    for (int bit = 4; bit >= 0; --bit, ++i) {
      uint64_t x = (v >> bit) & 1;
      if (i % 2 == 0) {
        lngIndex = (lngIndex << 1) | x;
      } else {
        latIndex = (latIndex << 1) | x;
      }
    }
  }
  Bits b = bitsOf(precision);
  const double w = 360.0 / static_cast<double>(uint64_t{1} << b.lng);
  const double h = 180.0 / static_cast<double>(uint64_t{1} << b.lat);
  Box box;
  // For "u2", column 17 gives -180 + 17 * 11.25 = 11.25 and row 24 gives -90 + 24 * 5.625 = 45.
  box.MinLng = -180 + static_cast<double>(lngIndex) * w;
  box.MaxLng = box.MinLng + w;
  box.MinLat = -90 + static_cast<double>(latIndex) * h;
  box.MaxLat = box.MinLat + h;
  return box;
}

std::string Neighbour(std::string_view cell, Direction d) {
  Box box = Bounds(cell);
  double dLat = 0, dLng = 0;
  switch (d) {
    case Direction::North: dLat = 1; break;
    case Direction::NorthEast: dLat = 1; dLng = 1; break;
    case Direction::East: dLng = 1; break;
    case Direction::SouthEast: dLat = -1; dLng = 1; break;
    case Direction::South: dLat = -1; break;
    case Direction::SouthWest: dLat = -1; dLng = -1; break;
    case Direction::West: dLng = -1; break;
    case Direction::NorthWest: dLat = 1; dLng = -1; break;
  }
  // A step of one whole cell from the centre lands on the next cell's centre, well away from
  // borders where rounding could pick the wrong cell.
  double lat = box.CenterLat() + dLat * (box.MaxLat - box.MinLat);
  double lng = box.CenterLng() + dLng * (box.MaxLng - box.MinLng);
  lat = std::clamp(lat, -90.0, 90.0);
  // Must happen before Encode, which would hold the value at the bound instead of wrapping it.
  // East of "zz", 174.375 + 11.25 = 185.625 becomes -174.375, in the first column.
  if (lng > 180) lng -= 360;
  if (lng < -180) lng += 360;
  return Encode(lat, lng, static_cast<int>(cell.size()));
}

std::array<std::string, 8> Neighbours(std::string_view cell) {
  return {Neighbour(cell, Direction::North), Neighbour(cell, Direction::NorthEast),
          Neighbour(cell, Direction::East),  Neighbour(cell, Direction::SouthEast),
          Neighbour(cell, Direction::South), Neighbour(cell, Direction::SouthWest),
          Neighbour(cell, Direction::West),  Neighbour(cell, Direction::NorthWest)};
}

std::string FromInt(uint64_t value, int precision) {
  if (precision < 1 || precision > kMaxPrecision) throw std::invalid_argument("geohash: invalid precision");
  std::string out(static_cast<size_t>(precision), '0');
  // Fills from the right because the lowest five bits are the last character. Small values keep
  // leading "0" characters, and bits above 5 * precision are dropped.
  for (int i = precision - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[value & 31];
    value >>= 5;
  }
  return out;
}

}  // namespace orvanta::geocoding::geohash
