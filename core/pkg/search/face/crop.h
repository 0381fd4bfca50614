// Upright face images for the embedder: each face cut out around its box, turned until the eyes
// are level, and cut to a square around the face. Safe from any thread.
#pragma once

#include <span>
#include <vector>

#include "search/face/recognize.h"
#include "utils/error.h"
#include "utils/model_image.h"

namespace orvanta::search::face {

// One face image per detection, in order. With L the image's longer side, the box in pixels is
// the relative box times L, centre (cx, cy), size bw x bh, and a the angle of the eye line:
//   - the square of half side r = half the box diagonal around the centre is cut out, clamped
//     to the image;
//   - the cut-out is turned by a counter-clockwise as shown (y down) onto a transparent canvas
//     just large enough for it (not turned when a is 0);
//   - the face centre is carried into the canvas by the same turn, and the face image is the
//     square of side max(bw, bh) / 1.2 around it, clamped to the canvas (truncating).
// Pixel positions saturate at the limits of int, so any box, however large, is held at the
// image's and the canvas's edges.
// An image without pixels fails with "invalid image size: width <w>, height <h>".
Result<std::vector<RGBAImage>> CropRotatedFacesFromImage(const RGBAView& image,
                                                         std::span<const RawFaceDetection> faces);

}  // namespace orvanta::search::face
