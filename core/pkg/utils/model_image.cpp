#include "utils/model_image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "utils/numeric.h"

namespace orvanta {

namespace {

constexpr uint8_t kGrey = 114;

// Separable Catmull-Rom resampling (cubic convolution, B = 0, C = 0.5, support 2). When
// shrinking, the kernel is stretched by the scale so that every source pixel contributes.
// Channels are worked in 16 bits (v * 0x101) as doubles; each output is normalised by its
// total weight, so edges need no padding.
constexpr double kSupport = 2;

double catmullRom(double t) {
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

struct Contrib {
  int32_t coord;
  double weight;
};

struct Source {
  int32_t lo, hi;     // source range [lo, hi) looked at
  int32_t first, end;  // its non-zero contributions in Distrib::contribs
  double invTotalWeight;
  double invTotalWeightFFFF;
};

// How sw source columns (or rows) spread over dw destination ones.
struct Distrib {
  std::vector<Source> sources;
  std::vector<Contrib> contribs;
};

Distrib newDistrib(int32_t dw, int32_t sw) {
  const double scale = double(sw) / double(dw);
  double halfWidth = kSupport, argScale = 1.0;
  if (scale > 1) {
    halfWidth *= scale;
    argScale = 1 / scale;
  }
  Distrib d;
  d.sources.resize(size_t(dw));
  d.contribs.reserve(size_t(dw) * size_t(std::ceil(2 * halfWidth) + 1));
  for (int32_t x = 0; x < dw; x++) {
    const double center = (double(x) + 0.5) * scale - 0.5;
    int32_t lo = int32_t(std::floor(center - halfWidth));
    if (lo < 0) lo = 0;
    int32_t hi = int32_t(std::ceil(center + halfWidth));
    if (hi > sw) hi = std::max(sw, lo);
    Source& s = d.sources[size_t(x)];
    s.lo = lo;
    s.hi = hi;
    s.first = int32_t(d.contribs.size());
    double total = 0;
    for (int32_t coord = lo; coord < hi; coord++) {
      const double t = std::fabs((center - double(coord)) * argScale);
      if (t >= kSupport) continue;
      const double w = catmullRom(t);
      if (w == 0) continue;
      total += w;
      d.contribs.push_back({coord, w});
    }
    s.end = int32_t(d.contribs.size());
    s.invTotalWeight = 1 / total;
    s.invTotalWeightFFFF = s.invTotalWeight / 0xffff;
  }
  return d;
}

// [0, 1] to [0, 0xffff], rounding half up; out-of-range and NaN values clamp.
uint32_t ftou(double f) {
  const double v = 0xffff * f + 0.5;
  if (!(v >= 1)) return 0;
  if (v >= 0xffff) return 0xffff;
  return uint32_t(v);
}

// 8-bit channel values widened to 16 bits (v * 0x101), as doubles.
constexpr auto kWide = [] {
  std::array<double, 256> t{};
  for (uint32_t v = 0; v < 256; v++) t[v] = double(v * 0x101);
  return t;
}();

// One source row scaled horizontally: dw pixels of four channels in [0, 1].
void scaleRow(const uint8_t* row, const Distrib& h, double* out) {
  for (const Source& s : h.sources) {
    double r = 0, g = 0, b = 0, a = 0;
    for (int32_t k = s.first; k < s.end; k++) {
      const Contrib& c = h.contribs[size_t(k)];
      const uint8_t* p = row + size_t(c.coord) * 4;
      r += kWide[p[0]] * c.weight;
      g += kWide[p[1]] * c.weight;
      b += kWide[p[2]] * c.weight;
      a += kWide[p[3]] * c.weight;
    }
    out[0] = r * s.invTotalWeightFFFF;
    out[1] = g * s.invTotalWeightFFFF;
    out[2] = b * s.invTotalWeightFFFF;
    out[3] = a * s.invTotalWeightFFFF;
    out += 4;
  }
}

// The scaled pixel (premultiplied, 16-bit) composited over dst, both as 8-bit RGBA.
void over(uint8_t* dst, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  const uint32_t inv = (0xffff - a) * 0x101;
  dst[0] = uint8_t((dst[0] * inv / 0xffff + r) >> 8);
  dst[1] = uint8_t((dst[1] * inv / 0xffff + g) >> 8);
  dst[2] = uint8_t((dst[2] * inv / 0xffff + b) >> 8);
  dst[3] = uint8_t((dst[3] * inv / 0xffff + a) >> 8);
}

// Scales src to dw x dh and composites it over the top-left corner of canvas. Horizontal
// passes of source rows are computed once each, in order, into a ring just large enough for
// the rows one output row needs.
void scaleOver(const RGBAView& src, int32_t dw, int32_t dh, RGBAImage& canvas) {
  const Distrib h = newDistrib(dw, src.width);
  const Distrib v = newDistrib(dh, src.height);
  int32_t ringRows = 1;
  for (const Source& s : v.sources) ringRows = std::max(ringRows, s.hi - s.lo);
  const size_t rowLen = size_t(dw) * 4;
  std::vector<double> ring(size_t(ringRows) * rowLen);
  std::vector<double> acc(rowLen);
  int32_t nextRow = 0;

  for (int32_t y = 0; y < dh; y++) {
    const Source& s = v.sources[size_t(y)];
    for (; nextRow < s.hi; nextRow++) {
      scaleRow(src.Row(nextRow), h, ring.data() + size_t(nextRow % ringRows) * rowLen);
    }
    std::fill(acc.begin(), acc.end(), 0.0);
    for (int32_t k = s.first; k < s.end; k++) {
      const Contrib& c = v.contribs[size_t(k)];
      const double* row = ring.data() + size_t(c.coord % ringRows) * rowLen;
      for (size_t i = 0; i < rowLen; i++) acc[i] += row[i] * c.weight;
    }
    uint8_t* out = canvas.Pix() + size_t(y) * canvas.Stride();
    for (int32_t x = 0; x < dw; x++, out += 4) {
      double* p = acc.data() + size_t(x) * 4;
      // Negative lobes can push a premultiplied channel above alpha.
      const double a = p[3];
      const double r = std::min(p[0], a), g = std::min(p[1], a), b = std::min(p[2], a);
      // Over the transparent scaled image first, then over the canvas.
      const uint32_t r0 = ftou(r * s.invTotalWeight) >> 8, g0 = ftou(g * s.invTotalWeight) >> 8,
                     b0 = ftou(b * s.invTotalWeight) >> 8, a0 = ftou(a * s.invTotalWeight) >> 8;
      over(out, r0 * 0x101, g0 * 0x101, b0 * 0x101, a0 * 0x101);
    }
  }
}

}  // namespace

RGBAView RGBAView::Sub(int x0, int y0, int x1, int y1) const {
  x0 = std::clamp(x0, 0, std::max(width, 0));
  x1 = std::clamp(x1, 0, std::max(width, 0));
  y0 = std::clamp(y0, 0, std::max(height, 0));
  y1 = std::clamp(y1, 0, std::max(height, 0));
  if (x0 >= x1 || y0 >= y1) return {};
  return {At(x0, y0), x1 - x0, y1 - y0, stride};
}

RGBAImage::RGBAImage(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), pix_(size_t(width_) * size_t(height_) * 4) {}

Result<RGBAImage> ResizeForML(const RGBAView& image, int size) {
  const int w = image.width, h = image.height;
  if (w <= 0 || h <= 0) return Fail(Errorf("invalid image size width {}, height {}", w, h));
  if (size <= 0) return RGBAImage();
  int64_t dw, dh;
  if (h < w) {
    dw = size;
    dh = int64_t(h) * size / w;
  } else {
    dw = int64_t(w) * size / h;
    dh = size;
  }
  RGBAImage canvas(size, size);
  uint8_t* p = canvas.Pix();
  for (size_t i = 0; i < size_t(size) * size_t(size); i++, p += 4) {
    p[0] = p[1] = p[2] = kGrey;
    p[3] = 0xff;
  }
  if (dw > 0 && dh > 0) scaleOver(image, int32_t(dw), int32_t(dh), canvas);
  return canvas;
}

std::vector<uint8_t> ImgToRGBBytes(const RGBAView& image) {
  if (image.Empty()) return {};
  std::vector<uint8_t> out(size_t(image.width) * size_t(image.height) * 3);
  uint8_t* o = out.data();
  for (int y = 0; y < image.height; y++) {
    const uint8_t* p = image.Row(y);
    for (int x = 0; x < image.width; x++, p += 4, o += 3) {
      o[0] = p[0];
      o[1] = p[1];
      o[2] = p[2];
    }
  }
  return out;
}

std::vector<RGBAView> CropFacesFromImage(const RGBAView& image, std::span<const RelativeRectangle> rects) {
  const double s = double(std::max(image.width, image.height));
  std::vector<RGBAView> out;
  out.reserve(rects.size());
  for (const auto& r : rects) {
    int x0 = std::max(0, TruncSaturating<int>(r.Min.X * s)), y0 = std::max(0, TruncSaturating<int>(r.Min.Y * s));
    int x1 = std::min(image.width, TruncSaturating<int>(r.Max.X * s)), y1 = std::min(image.height, TruncSaturating<int>(r.Max.Y * s));
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    out.push_back(image.Sub(x0, y0, x1, y1));
  }
  return out;
}

}  // namespace orvanta
