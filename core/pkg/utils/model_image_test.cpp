/*
 * Pins down the letterbox resize, the RGB flattening and the face crops with small pictures whose
 * results can be worked out by hand. Helpers build packed images pixel by pixel, pass them to the
 * functions as views and read single pixels back. Uniform pictures check the geometry, and two-
 * and four-pixel rows check the kernel weights, alpha and clamping. Views cut from wider buffers
 * check that the row stride is honoured.
 */
#include "utils/model_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

namespace orvanta {
namespace {

using Pixel = std::array<uint8_t, 4>;
constexpr Pixel kGrey = {114, 114, 114, 255};

RGBAImage filled(int w, int h, Pixel p) {
  RGBAImage img(w, h);
  for (size_t i = 0; i < size_t(w) * size_t(h); i++) std::memcpy(img.Pix() + i * 4, p.data(), 4);
  return img;
}

// Repeats one row, so resampling down the columns leaves the values alone and only the horizontal
// weights show in the result.
RGBAImage fromRow(const std::vector<Pixel>& row, int rows = 1) {
  RGBAImage img(int(row.size()), rows);
  for (int y = 0; y < rows; y++) {
    for (size_t x = 0; x < row.size(); x++) std::memcpy(img.Pix() + (size_t(y) * row.size() + x) * 4, row[x].data(), 4);
  }
  return img;
}

// No bounds check: x and y must lie inside the image, so tests settle the output size first.
Pixel at(const RGBAImage& img, int x, int y) {
  Pixel p;
  std::memcpy(p.data(), img.View().At(x, y), 4);
  return p;
}

Pixel grey(uint8_t v, uint8_t a = 255) { return {v, v, v, a}; }

// Every pixel is `inside` within the w x h top-left block and grey elsewhere.
void expectLetterbox(const RGBAImage& out, int size, int w, int h, Pixel inside) {
  // The size must match before the loops run, since at() would otherwise read outside the buffer.
  // A failed ASSERT leaves only this helper.
  ASSERT_EQ(out.Width(), size);
  ASSERT_EQ(out.Height(), size);
  for (int y = 0; y < size; y++) {
    for (int x = 0; x < size; x++) {
      ASSERT_EQ(at(out, x, y), (x < w && y < h ? inside : kGrey)) << x << "," << y;
    }
  }
}

TEST(ModelImageTest, LetterboxGeometry) {
  const Pixel colour = {200, 10, 50, 255};
  struct Case {
    int w, h, size, scaledW, scaledH;
  };
  // The short edge is short * size / long, truncated: 3x5 into 8 gives 3 * 8 / 5 = 4.8, hence 4
  // where rounding would give 5.
  const Case cases[] = {
      {1000, 500, 64, 64, 32},  // wide: picture on top
      {500, 1000, 64, 32, 64},  // tall: picture on the left
      {30, 30, 16, 16, 16},
      {7, 3, 10, 10, 4},        // short edge truncated (4.28)
      {3, 5, 8, 4, 8},
      {10, 10, 20, 20, 20},     // enlarging
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " into " << c.size);
    auto out = ResizeForML(filled(c.w, c.h, colour).View(), c.size);
    ASSERT_TRUE(out);
    expectLetterbox(*out, c.size, c.scaledW, c.scaledH, colour);
  }
}

// Trace of "shrink": output pixel 0 is centred between the two black source pixels, and the
// weights are 0.867, 0.867, 0.227 and -0.070, summing to 1.891. White's share is 0.156 / 1.891 =
// 0.083, and 0.083 * 255 gives 21. In "alpha" the same 21 is also the coverage, so grey adds 114 *
// 234 / 255 and the pixel becomes 126.
TEST(ModelImageTest, CatmullRomValues) {
  struct Case {
    const char* name;
    std::vector<Pixel> row;
    int rows, size;
    std::vector<Pixel> want;  // the first output row; its width is the scaled width
    int scaledH;
  };
  // Trace of the last pixel of "colour clamped to alpha": colour comes to about 139 but alpha only
  // to 117, because the opaque black neighbour has a negative weight. Colour is held at 117, and
  // grey adds 114 * 138 / 255, about 62, giving 179.
  const Case cases[] = {
      // Enlarging 2 -> 4: weights per output pixel (0.867, -0.070), (0.867, 0.227), (0.227, 0.867),
      // (-0.070, 0.867), normalised; ringing is clipped to the 0..255 range.
      {"enlarge", {grey(0), grey(255)}, 1, 4, {grey(0), grey(53), grey(202), grey(255)}, 2},
      // Shrinking 4 -> 2 with the kernel stretched to support 4.
      {"shrink", {grey(0), grey(0), grey(255), grey(255)}, 2, 2, {grey(21), grey(234)}, 1},
      // Premultiplied alpha: the partly transparent result is composited over the grey.
      {"alpha", {{0, 0, 0, 0}, {0, 0, 0, 0}, grey(255), grey(255)}, 2, 2, {grey(126), grey(244)}, 1},
      {"opaque next to transparent",
       {{255, 0, 0, 255}, {0, 0, 0, 0}},
       1,
       4,
       {{255, 0, 0, 255}, {226, 23, 23, 255}, {143, 90, 90, 255}, kGrey},
       2},
      // An overshooting colour is held at the pixel's alpha before compositing.
      {"colour clamped to alpha", {grey(0), grey(128, 128)}, 1, 4, {grey(0), grey(37), grey(146), grey(179)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = ResizeForML(fromRow(c.row, c.rows).View(), c.size);
    ASSERT_TRUE(out);
    for (int y = 0; y < c.size; y++) {
      for (int x = 0; x < c.size; x++) {
        // The rows of a case are identical, so one wanted row serves for each scaled row.
        const Pixel want = y < c.scaledH && x < int(c.want.size()) ? c.want[size_t(x)] : kGrey;
        EXPECT_EQ(at(*out, x, y), want) << x << "," << y;
      }
    }
  }
}

// At scale 1 the kernel is sampled at whole distances, where it is 1 at zero and 0 elsewhere, so
// the bytes must come back exactly.
TEST(ModelImageTest, SameSizeKeepsPixels) {
  RGBAImage img(5, 5);
  for (size_t i = 0; i < 25; i++) {
    const uint8_t v = uint8_t(i * 37 % 256);
    Pixel p = {v, uint8_t(255 - v), uint8_t(v / 2), 255};
    std::memcpy(img.Pix() + i * 4, p.data(), 4);
  }
  auto out = ResizeForML(img.View(), 5);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::memcmp(out->Pix(), img.Pix(), 100), 0);
}

TEST(ModelImageTest, StridedViewMatchesPackedImage) {
  // A 6x4 picture inside a 9-pixel-wide buffer gives the same result as the packed picture.
  RGBAImage wide(9, 4), packed(6, 4);
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 9; x++) {
      // The magenta columns lie outside the view; they would tint the right edge if the resize
      // read past the view's width.
      Pixel p = x < 6 ? Pixel{uint8_t(x * 40), uint8_t(y * 60), uint8_t(x * y * 10), 255} : Pixel{255, 0, 255, 255};
      std::memcpy(wide.Pix() + (size_t(y) * 9 + size_t(x)) * 4, p.data(), 4);
      if (x < 6) std::memcpy(packed.Pix() + (size_t(y) * 6 + size_t(x)) * 4, p.data(), 4);
    }
  }
  auto a = ResizeForML(wide.View().Sub(0, 0, 6, 4), 5);
  auto b = ResizeForML(packed.View(), 5);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::memcmp(a->Pix(), b->Pix(), 5 * 5 * 4), 0);
}

TEST(ModelImageTest, ResizeForMLEdges) {
  auto empty = ResizeForML(RGBAImage(0, 5).View(), 640);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid image size width 0, height 5");

  // The short edge truncates to nothing: only grey remains.
  auto line = ResizeForML(filled(1000, 1, grey(0)).View(), 64);
  ASSERT_TRUE(line);
  // 1 * 64 / 1000 is 0.064, which truncates to a height of 0.
  expectLetterbox(*line, 64, 0, 0, kGrey);

  auto none = ResizeForML(filled(4, 4, grey(0)).View(), 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Width(), 0);
}

TEST(ModelImageTest, ImgToRGBBytes) {
  auto img = fromRow({{1, 2, 3, 4}, {5, 6, 7, 8}});
  EXPECT_EQ(ImgToRGBBytes(img.View()), (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));

  // The view starts one pixel in and keeps the 12-byte stride, so each row gives 6 bytes and the
  // next starts 12 bytes on, not 6.
  auto wide = fromRow({{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}}, 2);
  EXPECT_EQ(ImgToRGBBytes(wide.View().Sub(1, 0, 3, 2)), (std::vector<uint8_t>{4, 5, 6, 7, 8, 9, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(ImgToRGBBytes(RGBAView{}).empty());
}

TEST(ModelImageTest, CropFacesFromImage) {
  const RGBAImage img(1000, 500);
  const RGBAView v = img.View();
  const RelativeRectangle rects[] = {
      {{0.1, 0.1}, {0.2, 0.9}},     // reaches into the grey below the picture
      {{0.2, 0.3}, {0.1, 0.2}},     // corners swapped
      {{-0.5, -0.1}, {0.05, 0.02}},  // starts outside
      {{1.2, 0.1}, {1.5, 0.2}},     // misses the picture
      {{NAN, 0.1}, {0.2, INFINITY}},
  };
  // Both axes scale by the longer side, 1000: the first rectangle's bottom is 0.9 * 1000 = 900,
  // clipped to 500. NaN is expected to count as 0 and infinity to end at the picture's edge.
  const auto faces = CropFacesFromImage(v, rects);
  ASSERT_EQ(faces.size(), 5u);
  struct Want {
    int x0, y0, x1, y1;
  };
  const Want want[] = {{100, 100, 200, 500}, {100, 200, 200, 300}, {0, 0, 50, 20}, {0, 0, 0, 0}, {0, 100, 200, 500}};
  for (size_t i = 0; i < faces.size(); i++) {
    const Want& w = want[i];
    EXPECT_EQ(faces[i].width, w.x1 - w.x0) << i;
    EXPECT_EQ(faces[i].height, w.y1 - w.y0) << i;
    // For a crop that misses the picture only emptiness is checked, not where its pointer lies.
    if (w.x1 > w.x0) {
      EXPECT_EQ(faces[i].pix, v.At(w.x0, w.y0)) << i << ": shares the image's pixels";
      EXPECT_EQ(faces[i].stride, v.stride) << i;
    } else {
      EXPECT_TRUE(faces[i].Empty()) << i;
    }
  }
}

}  // namespace
}  // namespace orvanta
