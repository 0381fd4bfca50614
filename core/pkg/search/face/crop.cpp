#include "search/face/crop.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <vips/vips8>

#include "platform/image_decode.h"
#include "utils/numeric.h"

namespace orvanta::search::face {
namespace {

RGBAImage copyOf(const RGBAView& v) {
  RGBAImage out(std::max(0, v.width), std::max(0, v.height));
  for (int y = 0; y < out.Height(); y++) std::memcpy(out.Pix() + size_t(y) * out.Stride(), v.Row(y), out.Stride());
  return out;
}

// The pixels of v as a libvips image that owns a copy of them (4 bands, premultiplied as they
// are).
vips::VImage toVips(const RGBAView& v) {
  const size_t stride = size_t(v.width) * 4;
  RGBAImage packed;
  const uint8_t* pix = v.pix;
  if (v.stride != stride) {
    packed = copyOf(v);
    pix = packed.Pix();
  }
  VipsImage* im =
      vips_image_new_from_memory_copy(pix, stride * size_t(v.height), v.width, v.height, 4, VIPS_FORMAT_UCHAR);
  if (!im) throw vips::VError();
  return vips::VImage(im);
}

}  // namespace

Result<std::vector<RGBAImage>> CropRotatedFacesFromImage(const RGBAView& image,
                                                         std::span<const RawFaceDetection> faces) {
  if (image.Empty()) return Fail(Errorf("invalid image size: width {}, height {}", image.width, image.height));
  const double L = std::max(image.width, image.height);
  std::vector<RGBAImage> out;
  out.reserve(faces.size());
  for (const RawFaceDetection& f : faces) {
    const double x0 = f.Rectangle.Min.X * L, y0 = f.Rectangle.Min.Y * L;
    const double x1 = f.Rectangle.Max.X * L, y1 = f.Rectangle.Max.Y * L;
    const double bw = x1 - x0, bh = y1 - y0;
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    const double a = std::atan2((f.Landmarks.EyeRight.Y - f.Landmarks.EyeLeft.Y) * L,
                                (f.Landmarks.EyeRight.X - f.Landmarks.EyeLeft.X) * L);

    // Pixel positions truncate towards zero and saturate, and the cut-out's are held inside the
    // image: a box far larger than the image, or far away from it, cannot overflow.
    auto pixel = [](double v) { return TruncSaturating<int>(v); };
    const double r = std::hypot(bw, bh) / 2;
    int left = std::clamp(pixel(cx - r), 0, image.width), top = std::clamp(pixel(cy - r), 0, image.height);
    int right = std::clamp(pixel(cx + r), 0, image.width), bottom = std::clamp(pixel(cy + r), 0, image.height);
    if (right < left) std::swap(left, right);
    if (bottom < top) std::swap(top, bottom);
    RGBAView cut = image.Sub(left, top, right, bottom);

    // The centre's offset from the cut-out's centre, non-zero where the cut-out met the border.
    const double dx = (cx - left) - (right - left) / 2.0, dy = (cy - top) - (bottom - top) / 2.0;
    const double h = std::max(bw, bh) / 2.4;
    if (a == 0 || cut.Empty()) {
      const double fx = dx + cut.width / 2.0, fy = dy + cut.height / 2.0;
      out.push_back(copyOf(cut.Sub(std::max(0, pixel(fx - h)), std::max(0, pixel(fy - h)),
                                   std::min(cut.width, pixel(fx + h)), std::min(cut.height, pixel(fy + h)))));
      continue;
    }
    try {
      platform::InitVips();
      // libvips turns clockwise as shown for a positive angle.
      vips::VImage turned = toVips(cut)
                                .rotate(-a * 180 / std::numbers::pi,
                                        vips::VImage::option()->set("background", std::vector<double>{0, 0, 0, 0}))
                                .copy_memory();
      const int W = turned.width(), H = turned.height();
      // The same turn for the face centre: counter-clockwise as shown, with y pointing down.
      const double fx = std::cos(a) * dx + std::sin(a) * dy + W / 2.0;
      const double fy = -std::sin(a) * dx + std::cos(a) * dy + H / 2.0;
      const int fx0 = std::max(0, pixel(fx - h)), fy0 = std::max(0, pixel(fy - h));
      const int fx1 = std::min(W, pixel(fx + h)), fy1 = std::min(H, pixel(fy + h));
      const auto* pix = static_cast<const uint8_t*>(turned.data());
      RGBAView canvas{pix, W, H, size_t(W) * 4};
      out.push_back(copyOf(canvas.Sub(fx0, fy0, fx1, fy1)));
    } catch (const vips::VError& e) {
      return Fail(Error(std::string("could not turn face: ") + e.what()));
    }
  }
  return out;
}

}  // namespace orvanta::search::face
