// Images prepared for the face models: letterboxing into a square, flattening to RGB bytes and
// cropping detected boxes back out of the original.
//
// Images are 8-bit RGBA with premultiplied alpha (opaque photos are unaffected), stored row by
// row from the top with a row stride in bytes. An RGBAView borrows pixels; the owner must
// outlive it. All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/error.h"

namespace orvanta {

struct RGBAView {
  const uint8_t* pix = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;  // bytes from one row to the next, at least 4 * width

  const uint8_t* Row(int y) const { return pix + size_t(y) * stride; }
  const uint8_t* At(int x, int y) const { return Row(y) + size_t(x) * 4; }
  bool Empty() const { return width <= 0 || height <= 0; }
  // The part inside [x0, x1) x [y0, y1), clipped to this view; shares its pixels.
  RGBAView Sub(int x0, int y0, int x1, int y1) const;
};

// An owned RGBA image with rows packed (stride 4 * width).
class RGBAImage {
 public:
  RGBAImage() = default;
  RGBAImage(int width, int height);  // transparent black

  int Width() const { return width_; }
  int Height() const { return height_; }
  size_t Stride() const { return size_t(width_) * 4; }
  uint8_t* Pix() { return pix_.data(); }
  const uint8_t* Pix() const { return pix_.data(); }
  RGBAView View() const { return {pix_.data(), width_, height_, Stride()}; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> pix_;
};

// Letterboxes the image into size x size: the long edge is scaled to size (the short edge
// truncated) with the Catmull-Rom kernel, placed at the top-left corner over opaque grey 114;
// the grey stays to the right or below. An empty image gives "invalid image size width %d,
// height %d"; a size of 0 or less gives an empty image.
Result<RGBAImage> ResizeForML(const RGBAView& image, int size);

// Red, green and blue of every pixel, row by row from the top (alpha dropped): w * h * 3 bytes.
std::vector<uint8_t> ImgToRGBBytes(const RGBAView& image);

// A point as fractions of the side of the square an image was letterboxed into.
struct RelativePoint {
  double X = 0;
  double Y = 0;
};
struct RelativeRectangle {
  RelativePoint Min;  // top-left
  RelativePoint Max;  // bottom-right
};

// One view per rectangle, in order: the rectangle scaled by the image's longer side, put in
// order and clipped to the image (empty when it misses the image). The views share the
// image's pixels.
std::vector<RGBAView> CropFacesFromImage(const RGBAView& image, std::span<const RelativeRectangle> rects);

}  // namespace orvanta
