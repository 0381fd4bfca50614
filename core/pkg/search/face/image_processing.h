// The sharpness and exposure measure of a face crop. Pure; safe from any thread.
#pragma once

#include <cstdint>

#include "utils/model_image.h"

namespace orvanta::search::face {

struct CropMeasure {
  int64_t Sharpness = 0;  // the Laplacian variance scaled by the crop's size
  double DarkShare = 0;   // of the sampled centre pixels, grey below 35
  double BrightShare = 0; // grey above 220
};

// Integer arithmetic as the stored measures were made: grey = (213 R + 715 G + 72 B) / 1000; the
// 5 x 5 Laplacian block of each position (x, y), 8 <= x < W - 8, 8 <= y < H - 8, has its
// top-left pixel 8 up and left of (x, y) and its centre at (x - 6, y - 6); Welford's running
// variance with truncating division; sharpness = (m2 / n) * floor(sqrt((W - 16)(H - 16))) / 256;
// the centre pixel counts dark or bright. A crop of 16 pixels or less on a side measures 0.
CropMeasure MeasureFaceCrop(const RGBAView& crop);

}  // namespace orvanta::search::face
