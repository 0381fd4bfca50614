// Pixel sizes of an image's representations. Pure functions.
#pragma once

#include <string_view>

#include "utils/error.h"

namespace orvanta {

struct PixelSize {
  int width;
  int height;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The size of representation `name` of a w x h image, with the aspect ratio and its products
// in single precision, truncated toward zero; "even" raises an odd number by one.
//   "orig"    w x h
//   "1920le"  unchanged when both sides are at most 1920; else the long side 1920 and the
//             other scaled (at least 1), both even
//   "250h"    height min(h, 250), width scaled (1 to w), both even
//   "150sq"   a square of side min(w, h, 250) (250 when w is 0), not made even
// Other names give "<name> is not a recognized representation".
Result<PixelSize> CalculateWidthHeight(int w, int h, std::string_view name);

}  // namespace orvanta
