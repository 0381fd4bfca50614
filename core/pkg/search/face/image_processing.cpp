/*
 * Measures how sharp and how well exposed a face crop is. The crop is turned into a grey buffer;
 * one pass over the inner positions then feeds each Laplacian response to a running variance and
 * counts dark and bright centre pixels.
 */
#include "search/face/image_processing.h"

#include <cmath>
#include <vector>

namespace orvanta::search::face {
namespace {

// The weights add up to 0, so an evenly grey area gives no response.
constexpr int kKernel[5][5] = {
    {0, 0, 1, 0, 0}, {0, 1, 2, 1, 0}, {1, 2, -16, 2, 1}, {0, 1, 2, 1, 0}, {0, 0, 1, 0, 0},
};

}  // namespace

CropMeasure MeasureFaceCrop(const RGBAView& crop) {
  const int w = crop.width, h = crop.height;
  // Leaves the loops at least one position (17 x 17 gives exactly one), so n is not 0 in the
  // divisions below.
  if (w <= 16 || h <= 16) return {};
  std::vector<int64_t> grey(size_t(w) * size_t(h));
  for (int y = 0; y < h; y++) {
    const uint8_t* p = crop.Row(y);
    for (int x = 0; x < w; x++, p += 4) {
      grey[size_t(y) * size_t(w) + size_t(x)] = (213 * int64_t(p[0]) + 715 * int64_t(p[1]) + 72 * int64_t(p[2])) / 1000;
    }
  }
  auto at = [&](int x, int y) { return grey[size_t(y) * size_t(w) + size_t(x)]; };

  int64_t n = 0, mean = 0, m2 = 0, dark = 0, bright = 0;
  for (int y = 8; y <= h - 9; y++) {
    for (int x = 8; x <= w - 9; x++) {
      int64_t response = 0;
      for (int l = 0; l < 5; l++) {
        for (int m = 0; m < 5; m++) response += kKernel[l][m] * at(x + m - 8, y + l - 8);
      }
      n++;
      const int64_t delta = response - mean;
      mean += delta / n;
      m2 += (response - mean) * delta;
      const int64_t centre = at(x - 6, y - 6);
      if (centre < 35) dark++;
      if (centre > 220) bright++;
    }
  }
  const auto side = static_cast<int64_t>(std::floor(std::sqrt(double(w - 16) * double(h - 16))));
  // m2 / n is truncated before it is scaled, so regrouping changes results. For a 112 x 112 crop
  // side is 96, which scales the variance by 96 / 256.
  return {(m2 / n) * side / 256, double(dark) / double(n), double(bright) / double(n)};
}

}  // namespace orvanta::search::face
