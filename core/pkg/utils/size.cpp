/*
 * Maps a representation name to a target size. The scaling branches fix one side, derive the other
 * from a single-precision ratio, clamp it, and only then raise odd sides to even.
 */
#include "utils/size.h"

#include "utils/numeric.h"

#include <algorithm>
#include <limits>

namespace orvanta {

namespace {

// The largest int is odd and is left alone, because adding one would overflow.
int even(int v) { return v % 2 != 0 && v < std::numeric_limits<int>::max() ? v + 1 : v; }

}  // namespace

Result<PixelSize> CalculateWidthHeight(int w, int h, std::string_view name) {
  const float ratio = float(w) / float(h);
  if (name == "orig") return PixelSize{w, h};
  if (name == "250h") {
    const int height = std::min(h, 250);
    // The cap at w comes before even(): 1 x 3000 scales to 0, is raised to 1, and ends as 2.
    const int width = std::min(std::max(TruncSaturating<int>(float(height) * ratio), 1), w);
    return PixelSize{even(width), even(height)};
  }
  if (name == "150sq") {
    if (w == 0) return PixelSize{250, 250};
    const int side = std::min({w, 250, h});
    return PixelSize{side, side};
  }
  if (name == "1920le") {
    if (w <= 1920 && h <= 1920) return PixelSize{w, h};
    int width, height;
    if (ratio > 1) {
      width = std::min(w, 1920);
      height = std::max(TruncSaturating<int>(float(width) / ratio), 1);
    } else {
      height = std::min(h, 1920);
      width = std::max(TruncSaturating<int>(float(height) * ratio), 1);
    }
    return PixelSize{even(width), even(height)};
  }
  return Fail(Errorf("{} is not a recognized representation", name));
}

}  // namespace orvanta
