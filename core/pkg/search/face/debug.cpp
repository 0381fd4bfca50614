/*
 * Produces pictures for inspecting face recognition: a whole image with its detections drawn on
 * it, or one crop per face. Both paths decode through decodeUpright, compress in memory with
 * encode and hand the finished bytes to WriteFileAtomic. Relative coordinates pass through
 * toPixel, and each drawn pixel ends in setPixel, which does the clipping, so the drawing
 * functions check no bounds themselves. Exceptions from libvips are turned into error results
 * inside encode.
 */
#include "search/face/debug.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <vips/vips8>

#include "platform/image_decode.h"
#include "search/face/font_7x13.h"
#include "utils/file_name.h"
#include "utils/fs.h"
#include "utils/numeric.h"
#include "utils/reader.h"

namespace orvanta::search::face {
namespace {

// The bounds are checked before the address is formed. The colour replaces what was there, without
// blending; at alpha 128 a channel of 200 is stored as 200 * 128 / 255 = 100.
void setPixel(RGBAImage& image, int x, int y, Color c) {
  if (x < 0 || y < 0 || x >= image.Width() || y >= image.Height()) return;
  uint8_t* p = image.Pix() + size_t(y) * image.Stride() + size_t(x) * 4;
  // Premultiplied, as the image is kept.
  p[0] = uint8_t(unsigned(c.R) * c.A / 255);
  p[1] = uint8_t(unsigned(c.G) * c.A / 255);
  p[2] = uint8_t(unsigned(c.B) * c.A / 255);
  p[3] = c.A;
}

// The image at path decoded upright; the open error and the decode error wrapped apart.
Result<RGBAImage> decodeUpright(const std::string& path, std::string_view openText, std::string_view decodeText) {
  auto file = FileReader::Open(path);
  if (!file) return Fail(Wrap(file.error(), openText));
  auto decoded = platform::readAndDecode(*file, LowerExtension(path), slog::Logger());
  if (!decoded) return Fail(Wrap(decoded.error(), decodeText));
  auto rgba = platform::ToRGBAImage(*decoded);
  if (!rgba) return Fail(Wrap(rgba.error(), decodeText));
  return std::move(*rgba);
}

// The view's pixels encoded by libvips ("jpeg" or "webp" at the quality); libvips' text on
// failure.
Result<std::string> encode(const RGBAView& view, bool webp, int quality) {
  if (view.Empty()) return Fail(Errorf("empty image {}x{}", view.width, view.height));
  try {
    platform::InitVips();
    std::vector<uint8_t> rgb = ImgToRGBBytes(view);
    // libvips does not copy this buffer, so rgb has to live as long as im; being declared first,
    // it is destroyed last.
    vips::VImage im =
        vips::VImage::new_from_memory(rgb.data(), rgb.size(), view.width, view.height, 3, VIPS_FORMAT_UCHAR);
    VipsBlob* blob = webp ? im.webpsave_buffer(vips::VImage::option()->set("Q", quality))
                          : im.jpegsave_buffer(vips::VImage::option()->set("Q", quality));
    size_t len = 0;
    // data points into the blob, which the caller owns, so the bytes are copied out before the
    // reference is dropped.
    const auto* data = static_cast<const char*>(vips_blob_get(blob, &len));
    std::string out(data, len);
    vips_area_unref(VIPS_AREA(blob));
    return out;
  } catch (const vips::VError& e) {
    return Fail(Error(e.what()));
  }
}

// Pixels drawn for a position: the dots reach 3 pixels from it and the lines 1.
constexpr int kDrawReach = 3;

// trunc(v * longer), held within kDrawReach + 1 pixels beyond the image: what lies farther out
// is not drawn either way, and a box far larger than the image neither overflows int nor sends
// the line drawing along millions of pixels outside it.
int toPixel(double v, int longer) {
  // With longer = 400 the margin is 4: 0.5 gives 200, -10 gives -4 and 1e10 gives 404. Saturating
  // comes before clamping, since converting an out-of-range double to int is undefined.
  const int margin = kDrawReach + 1;
  return std::clamp(TruncSaturating<int>(v * longer), -margin, longer + margin);
}

std::string baseName(const std::string& path) {
  size_t sep = path.rfind('/');
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

}  // namespace

void DrawPoint(RGBAImage& image, int x, int y, int radius, Color color) {
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      // The limit is 2 * radius, not radius squared. For radius 3 it is 6: offset (2, 1) gives 5
      // and is set, while (2, 2) gives 8 and (3, 0) gives 9 and are not, so the dot is 5 pixels
      // across.
      if (i * i + j * j <= 2 * radius) setPixel(image, x + i, y + j, color);
    }
  }
}

void DrawText(RGBAImage& image, int x, int y, std::string_view text, Color color) {
  const int top = y - kFont7x13Ascent;
  for (size_t k = 0; k < text.size(); ++k) {
    const int glyph = static_cast<unsigned char>(text[k]) - kFont7x13First;
    const int left = x + static_cast<int>(k) * kFont7x13Width;
    // left depends on the index alone, so a skipped character does not shift the later ones. Cells
    // go by byte: a multi-byte UTF-8 character takes several.
    if (glyph < 0 || glyph >= kFont7x13Glyphs) continue;
    for (int row = 0; row < kFont7x13Height; ++row) {
      // One byte per row: 0x40 is the leftmost of the 7 columns, 0x01 the rightmost.
      const uint8_t bits = kFont7x13[glyph][row];
      for (int col = 0; col < kFont7x13Width; ++col) {
        if (bits & (0x40 >> col)) setPixel(image, left + col, top + row, color);
      }
    }
  }
}

void drawLine(RGBAImage& image, int x0, int y0, int x1, int y1, Color color) {
  // dy is kept negative, so err is the sum of both. From (0, 0) to (2, 1), dx = 2, dy = -1 and err
  // = 1: the first step moves in x and y to (1, 1) and leaves err at 2, the second moves in x
  // alone to (2, 1).
  const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    setPixel(image, x0, y0, color);
    setPixel(image, x0 - 1, y0, color);
    setPixel(image, x0 + 1, y0, color);
    setPixel(image, x0, y0 - 1, color);
    setPixel(image, x0, y0 + 1, color);
    // Tested after drawing, so the end point is included and a line of no length still gets its
    // cross.
    if (x0 == x1 && y0 == y1) break;
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

Error DrawFaceDetections(const std::vector<RawFaceDetection>& detections, const std::string& imagePath,
                         const std::string& outputFolder) {
  auto canvas = decodeUpright(imagePath, "failed to open image file", "failed to decode image");
  if (!canvas) return canvas.error();
  RGBAImage& img = *canvas;
  const int longer = std::max(img.Width(), img.Height());
  auto px = [&](double v) { return toPixel(v, longer); };

  for (const RawFaceDetection& d : detections) {
    const Color box = d.LowQuality ? kLowQualityFaceColor : kGoodFaceColor;
    const int left = px(d.Rectangle.Min.X), top = px(d.Rectangle.Min.Y);
    const int right = px(d.Rectangle.Max.X), bottom = px(d.Rectangle.Max.Y);
    drawLine(img, left, top, right, top, box);
    drawLine(img, right, top, right, bottom, box);
    drawLine(img, left, bottom, right, bottom, box);
    drawLine(img, left, top, left, bottom, box);
    const FacialLandmarks& l = d.Landmarks;
    DrawPoint(img, px(l.EyeRight.X), px(l.EyeRight.Y), kDrawReach, kEyeColor);
    DrawPoint(img, px(l.EyeLeft.X), px(l.EyeLeft.Y), kDrawReach, kEyeColor);
    DrawPoint(img, px(l.MouthLeft.X), px(l.MouthLeft.Y), kDrawReach, kMouthColor);
    DrawPoint(img, px(l.MouthRight.X), px(l.MouthRight.Y), kDrawReach, kMouthColor);
    DrawPoint(img, px(l.Nose.X), px(l.Nose.Y), kDrawReach, kNoseColor);

    // These are whole pixels, but the ratio below is taken in double: a box of no height prints
    // inf or nan instead of dividing integers by zero.
    const int w = right - left, h = bottom - top;
    DrawText(img, left, bottom + 15,
             fmt::format("conf: {:.3f} r: {:.2f} {}x{} \nvar: {} bright: {:.2f} dark: {:.2f}", d.Confidence,
                         double(w) / double(h), w, h, d.LaplacianVar, d.CountBright, d.CountDark),
             kTextColor);
    if (d.LowQuality) {
      DrawText(img, left, top + 15, fmt::format("rej {}", d.rejectionReason.value_or("")), kTextColor);
    }
  }

  // Comes after decoding, so an unreadable image leaves no folder behind.
  if (Error err = MakeFolders(outputFolder, 0700)) return Wrap(err, "failed to create face cache directory");
  auto webp = encode(img.View(), true, 90);
  if (!webp) return Wrap(webp.error(), "failed to encode output image");
  // The name keeps its extension, so photo.jpg then holds WebP data. Images of the same name from
  // different folders share one output file.
  if (Error err = WriteFileAtomic(outputFolder + "/" + baseName(imagePath), *webp, 0600)) {
    return Wrap(err, "failed to create output file");
  }
  return {};
}

Error writeClusterToFiles(const Context& ctx, const std::vector<FaceDetection>& faces, int64_t /*clusterId*/,
                          bool /*isNew*/, const std::string& folder, media_cache::ThumbnailProvider& provider) {
  if (Error err = MakeFolders(folder, 0700)) return Wrap(err, "could not create cache directory");
  for (const FaceDetection& face : faces) {
    std::optional<std::string> thumbnail = provider.GetThumbnailPath(ctx, face.MediaId, "1920le");
    if (!thumbnail) continue;
    auto image = decodeUpright(*thumbnail, "could not open thumbnail file", "could not decode thumbnail image");
    if (!image) return image.error();
    std::vector<RGBAView> crops = CropFacesFromImage(image->View(), std::span(&face.Rectangle, 1));
    const std::string path = fmt::format("{}/face_{}.jpg", folder, face.Id);
    if (Error err = MakeFolders(folder, 0700)) return Wrap(err, "could not create destination directory");
    auto jpeg = encode(crops.front(), false, 75);
    if (!jpeg) continue;  // an encoder failure leaves this face out
    // Files already written for earlier faces stay in the folder when a later face fails.
    if (Error err = WriteFileAtomic(path, *jpeg, 0600)) return Wrap(err, "could not create destination file");
  }
  return {};
}

}  // namespace orvanta::search::face
