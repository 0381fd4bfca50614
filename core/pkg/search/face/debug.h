// Debug pictures of face recognition, written while the flag face_debug is on: an analysed image
// with its detections drawn on it, and the face crops each person collected.
//
// Folders are made 0700 and files 0600 (they show the user's photos); every file is written
// under a temporary name and renamed, so a reader never sees half a picture. Images are decoded
// upright, as the face indexer measured them, so boxes land on the faces of turned photos.
//
// Drawing clips to the image: pixels outside it are ignored. Functions hold no state and may
// run on any thread; two writers of one output file leave the last one's picture.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media_cache/thumbnail.h"
#include "search/face/dbscan.h"
#include "search/face/recognize.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/model_image.h"

namespace orvanta::search::face {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color kGoodFaceColor{0, 255, 0, 255};
inline constexpr Color kLowQualityFaceColor{255, 0, 0, 255};
inline constexpr Color kEyeColor{0, 0, 255, 255};
inline constexpr Color kMouthColor{255, 255, 0, 255};
inline constexpr Color kNoseColor{255, 0, 255, 255};
inline constexpr Color kTextColor{255, 255, 255, 255};

// Sets every pixel (x + i, y + j) with -radius <= i, j <= radius and i*i + j*j <= 2 * radius.
void DrawPoint(RGBAImage& image, int x, int y, int radius, Color color);
// The text in the 7 x 13 font (font_7x13.h), its baseline starting at (x, y), one cell per
// character on one line; a character the font lacks (a line break, say) is not drawn and
// still takes its cell.
void DrawText(RGBAImage& image, int x, int y, std::string_view text, Color color);
// Bresenham's line from (x0, y0) to (x1, y1), both ends included, each step setting the pixel
// and its four direct neighbours.
void drawLine(RGBAImage& image, int x0, int y0, int x1, int y1, Color color);

// Draws the detections on the image at imagePath and writes it as lossy WebP (quality 90) into
// outputFolder under the image's file name. A relative value v becomes the pixel trunc(v * L), L
// the image's longer side, held within 4 pixels beyond the image (nothing is drawn out there;
// the sizes in the text are those of the box so held). Per face: the box (green, red when low quality), dots of radius 3 at
// the eyes (blue), mouth corners (yellow) and nose (magenta), below the box the text "conf: %.3f
// r: %.2f %dx%d \nvar: %d bright: %.2f dark: %.2f", and for a low-quality face "rej %s" with its
// reason 15 pixels below the box's top. Errors: "failed to open image file: %w", "failed to
// decode image: %w", "failed to create face cache directory: %w", "failed to encode output
// image: %w", "failed to create output file: %w"; nothing is written on failure.
Error DrawFaceDetections(const std::vector<RawFaceDetection>& detections, const std::string& imagePath,
                         const std::string& outputFolder);

// Writes "face_<face id>.jpg" (JPEG at quality 75) into folder for each face, cut from its
// medium's "1920le" thumbnail; a face without one is skipped, and a crop that cannot be encoded
// is left out. The cluster id and its new mark change nothing. The first failure ends the call:
// "could not create cache directory: %w", "could not open thumbnail file: %w", "could not decode
// thumbnail image: %w", "could not create destination directory: %w", "could not create
// destination file: %w".
Error writeClusterToFiles(const Context& ctx, const std::vector<FaceDetection>& faces, int64_t clusterId, bool isNew,
                          const std::string& folder, media_cache::ThumbnailProvider& provider);

}  // namespace orvanta::search::face
