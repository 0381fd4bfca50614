#include "search/face/crop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "search/face/face_testing.h"
#include "utils/error_testing.h"

namespace orvanta::search::face {
namespace {

using face_testing::Centroid;
using face_testing::Colour;
using face_testing::TiltedFace;

constexpr Colour kRed{255, 0, 0};
constexpr Colour kBlue{0, 0, 255};

TEST(CropRotatedFacesTest, LevelEyesGiveAPlainSquare) {
  // Each pixel carries its own position.
  RGBAImage im(400, 300);
  for (int y = 0; y < 300; y++) {
    for (int x = 0; x < 400; x++) face_testing::Fill(im, x, y, x + 1, y + 1, {uint8_t(x % 256), uint8_t(y), 7});
  }
  RawFaceDetection f;
  f.Rectangle = {{150.0 / 400, 90.0 / 400}, {250.0 / 400, 210.0 / 400}};
  f.Landmarks.EyeLeft = {180.0 / 400, 130.0 / 400};
  f.Landmarks.EyeRight = {220.0 / 400, 130.0 / 400};
  Result<std::vector<RGBAImage>> crops = CropRotatedFacesFromImage(im.View(), std::span(&f, 1));
  ASSERT_OK(crops);
  ASSERT_EQ(crops->size(), 1u);
  const RGBAImage& c = (*crops)[0];
  // Side max(100, 120) / 1.2 around the box centre (200, 150).
  EXPECT_EQ(c.Width(), 100);
  EXPECT_EQ(c.Height(), 100);
  const uint8_t* first = c.View().At(0, 0);
  EXPECT_EQ(first[0], 150);
  EXPECT_EQ(first[1], 100);
}

TEST(CropRotatedFacesTest, TiltedEyesComeOutLevel) {
  face_testing::PaintedFace p = TiltedFace(400, 300, 200, 150, 120, 140, 20);
  Result<std::vector<RGBAImage>> crops = CropRotatedFacesFromImage(p.image.View(), std::span(&p.face, 1));
  ASSERT_OK(crops);
  RGBAView c = (*crops)[0].View();
  // Side max(120, 140) / 1.2, truncated at both ends.
  EXPECT_NEAR(c.width, 116.7, 1);
  EXPECT_NEAR(c.height, 116.7, 1);
  RelativePoint left = Centroid(c.Sub(0, 0, c.width / 2, c.height), kRed);
  RelativePoint right = Centroid(c.Sub(c.width / 2, 0, c.width, c.height), kRed);
  ASSERT_GE(left.X, 0);
  ASSERT_GE(right.X, 0);
  EXPECT_NEAR(left.Y, right.Y, 1.5);
  EXPECT_NEAR(right.X + c.width / 2.0 - left.X, 60, 2);
}

TEST(CropRotatedFacesTest, AFaceAtTheBorderStaysCentred) {
  // The cut-out around a face 25 pixels from the left edge is clamped there, so the face centre
  // is off the cut-out's centre and must turn with the pixels.
  face_testing::PaintedFace p = TiltedFace(400, 300, 25, 150, 100, 100, 20);
  face_testing::Disc(p.image, 25, 150, 4, kBlue);
  Result<std::vector<RGBAImage>> crops = CropRotatedFacesFromImage(p.image.View(), std::span(&p.face, 1));
  ASSERT_OK(crops);
  RGBAView c = (*crops)[0].View();
  RelativePoint centre = Centroid(c, kBlue);
  EXPECT_NEAR(centre.X, c.width / 2.0, 2);
  EXPECT_NEAR(centre.Y, c.height / 2.0, 2);

  // In the corner the cut-out and the canvas are clamped and the call still succeeds.
  face_testing::PaintedFace corner = TiltedFace(400, 300, 0, 0, 60, 60, 20);
  crops = CropRotatedFacesFromImage(corner.image.View(), std::span(&corner.face, 1));
  ASSERT_OK(crops);
  EXPECT_GT((*crops)[0].Width(), 0);
  EXPECT_LE((*crops)[0].Width(), 50);
}

TEST(CropRotatedFacesTest, BoxesFarLargerThanTheImageAreHeldAtItsEdges) {
  // Boxes of 1e6, 2.5e9 and 1e10 pixels around the centre of a 400 x 300 picture: the cut-out is
  // the whole picture, and the face image the whole (turned) canvas.
  for (double side : {1e6, 2.5e9, 1e10}) {
    for (double degrees : {0.0, 20.0}) {
      face_testing::PaintedFace p = TiltedFace(400, 300, 200, 150, side, side, degrees);
      Result<std::vector<RGBAImage>> crops = CropRotatedFacesFromImage(p.image.View(), std::span(&p.face, 1));
      ASSERT_OK(crops) << side << " " << degrees;
      const RGBAImage& c = (*crops)[0];
      if (degrees == 0) {
        EXPECT_EQ(c.Width(), 400) << side;
        EXPECT_EQ(c.Height(), 300) << side;
      } else {
        // The picture turned by 20°: 400 cos 20° + 300 sin 20° = 478 across and
        // 400 sin 20° + 300 cos 20° = 419 down.
        EXPECT_NEAR(c.Width(), 478, 3) << side;
        EXPECT_NEAR(c.Height(), 419, 3) << side;
      }
    }
  }
  // A box far away from the picture cuts nothing out of it.
  face_testing::PaintedFace far = TiltedFace(400, 300, 200, 150, 100, 100, 20);
  for (RelativePoint* q : {&far.face.Rectangle.Min, &far.face.Rectangle.Max}) q->X -= 1e8, q->Y += 5e7;
  Result<std::vector<RGBAImage>> crops = CropRotatedFacesFromImage(far.image.View(), std::span(&far.face, 1));
  ASSERT_OK(crops);
  EXPECT_EQ((*crops)[0].Width(), 0);
}

TEST(CropRotatedFacesTest, AnEmptyImageFails) {
  RawFaceDetection f;
  Result<std::vector<RGBAImage>> crops = CropRotatedFacesFromImage(RGBAImage().View(), std::span(&f, 1));
  ASSERT_FALSE(crops);
  EXPECT_EQ(crops.error().Text(), "invalid image size: width 0, height 0");
}

}  // namespace
}  // namespace orvanta::search::face
