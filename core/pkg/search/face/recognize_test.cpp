/*
 * Pins three layers in turn: the crop measurement on tiny hand-computed images, the conversion of
 * detector rows into faces, and the whole recognizer with a test model set behind the platform.
 * Most cases pass through the detect helper, which feeds hand-made rows to DetectionsFromRows and
 * lets the test read the resulting faces and the captured log lines. Rows come from Row(centre x,
 * centre y, width, height, confidence) in pixels of the 640 square, and single values are then
 * overwritten where a case needs it. The last fixture instead builds a Yolov5FaceRecognizer per
 * call and checks its logging and exact error texts.
 */
#include "search/face/recognize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "search/face/face_testing.h"
#include "search/face/image_processing.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::search::face {
namespace {

using face_testing::Checkered;
using face_testing::Fill;
using face_testing::Row;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using temp_dir_testing::TempDir;

// Builds each row from its own iterator range, so rows of unequal length keep their lengths; the
// short-row test depends on that.
platform::FloatRows floats(const std::vector<std::vector<double>>& rows) {
  platform::FloatRows out;
  for (const auto& r : rows) out.emplace_back(r.begin(), r.end());
  return out;
}

// The wanted triples read sharpness, dark share, bright share. A side of 16 leaves no position to
// measure, so all three stay 0; a side of 17 is the smallest that gives one. A single position has
// a bright or dark share but no variance, hence sharpness 0 beside a bright share of 1.
TEST(MeasureFaceCropTest, KnownAnswers) {
  struct Case {
    std::string name;
    int w, h;
    std::vector<std::pair<int, int>> white;  // white pixels on black
    CropMeasure want;
  };
  const Case cases[] = {
      {"16 wide", 16, 40, {{2, 2}}, {0, 0, 0}},
      {"16 high", 40, 16, {}, {0, 0, 0}},
      // One position (8, 8): its block starts at (0, 0) and its centre pixel is (2, 2).
      {"one position", 17, 17, {{2, 2}}, {0, 0, 1}},
      // Positions (8, 8) and (9, 8): responses -16 * 255 and 2 * 255; Welford gives m2 =
      // 2295 * 4590, so (m2 / 2) * floor(sqrt(2)) / 256 = 20574; centres (2, 2) white, (3, 2) black.
      {"two positions", 18, 17, {{2, 2}}, {20574, 0.5, 0.5}},
      {"black", 30, 30, {}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    RGBAImage im(c.w, c.h);
    Fill(im, 0, 0, c.w, c.h, {0, 0, 0});
    for (auto [x, y] : c.white) Fill(im, x, y, x + 1, y + 1, {255, 255, 255});
    CropMeasure m = MeasureFaceCrop(im.View());
    EXPECT_EQ(m.Sharpness, c.want.Sharpness) << c.name;
    EXPECT_DOUBLE_EQ(m.DarkShare, c.want.DarkShare) << c.name;
    EXPECT_DOUBLE_EQ(m.BrightShare, c.want.BrightShare) << c.name;
  }
  // Grey by its weights: (213 * 255 + 715 * 0 + 72 * 0) / 1000 = 54 is not dark; pure blue is.
  RGBAImage red(20, 20), blue(20, 20);
  // Blue weighs only 72 * 255 / 1000 = 18, so this pair holds the dark limit between 18 and 54 and
  // fails if the channel order is swapped.
  Fill(red, 0, 0, 20, 20, {255, 0, 0});
  Fill(blue, 0, 0, 20, 20, {0, 0, 255});
  EXPECT_DOUBLE_EQ(MeasureFaceCrop(red.View()).DarkShare, 0);
  EXPECT_DOUBLE_EQ(MeasureFaceCrop(blue.View()).DarkShare, 1);
}

// Shared by the row tests: one checkered picture that passes the blur test and one log capture per
// test. The picture's longer side is 640, equal to the model input, so one input pixel is one
// picture pixel and a row's width is directly the size the 112 limit sees.
class DetectionsTest : public ::testing::Test {
 protected:
  std::vector<RawFaceDetection> detect(const std::vector<std::vector<double>>& rows, bool debug,
                                       const RGBAImage& image) {
    return DetectionsFromRows(floats(rows), image.View(), 640, debug, logs.logger);
  }

  RGBAImage sharp = Checkered(640, 480);
  slog_testing::Capture logs{slog::LevelDebug};
};

// Each threshold is tried on its passing value and just beyond it: 120/300 = 0.4 passes and
// 119/300 = 0.397 fails, 200/200 = 1.0 passes and 201/200 = 1.005 fails. The reason is nullopt
// outside debug mode but an empty string in debug mode when every test passed, so the two must not
// be treated as equal.
TEST_F(DetectionsTest, QualityTests) {
  struct Case {
    std::string name;
    std::vector<double> row;
    bool debug;
    bool kept;
    bool lowQuality;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"good", Row(320, 240, 150, 180, 0.9), false, true, false, std::nullopt},
      {"good in debug", Row(320, 240, 150, 180, 0.9), true, true, false, ""},
      {"confidence 0.49 dropped", Row(320, 240, 150, 180, 0.49), false, false, false, std::nullopt},
      {"confidence 0.5 kept", Row(320, 240, 150, 180, 0.5), true, true, true, "conf"},
      {"confidence 0.8 passes", Row(320, 240, 150, 180, 0.8), true, true, false, ""},
      {"aspect 0.4 passes", Row(320, 240, 120, 300, 0.9), true, true, false, ""},
      {"aspect 1.0 passes", Row(320, 240, 200, 200, 0.9), true, true, false, ""},
      {"aspect below 0.4", Row(320, 240, 119, 300, 0.9), true, true, true, "asp_ratio"},
      {"aspect above 1.0", Row(320, 240, 201, 200, 0.9), true, true, true, "asp_ratio"},
      {"112 passes", Row(320, 240, 112, 112, 0.9), true, true, false, ""},
      {"111 fails", Row(320, 240, 111, 112, 0.9), true, true, true, "abs_size"},
      // The later failing test names the reason.
      {"conf then size", Row(320, 240, 100, 112, 0.6), true, true, true, "abs_size"},
  };
  for (const Case& c : cases) {
    std::vector<RawFaceDetection> got = detect({c.row}, c.debug, sharp);
    // The assertion guards the got[0] reads below, and dropped rows leave the loop body before
    // them.
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u) << c.name;
    if (!c.kept) continue;
    EXPECT_EQ(got[0].LowQuality, c.lowQuality) << c.name;
    EXPECT_EQ(got[0].rejectionReason, c.reason) << c.name;
  }
}

TEST_F(DetectionsTest, Geometry) {
  // A portrait picture 1000 high: s = 1000 / 640.
  RGBAImage portrait = Checkered(750, 1000);
  // The box is 128 x 160 around (320, 320), so it runs from 256 to 384 across, 0.4 to 0.6, and
  // from 240 to 400 down, 0.375 to 0.625. In the picture that is 200 x 250 pixels, an aspect of
  // 0.8, which passes both size tests.
  std::vector<RawFaceDetection> got = detect({Row(320, 320, 128, 160, 0.95)}, false, portrait);
  ASSERT_EQ(got.size(), 1u);
  const RawFaceDetection& d = got[0];
  EXPECT_DOUBLE_EQ(d.Rectangle.Min.X, 0.4);
  EXPECT_DOUBLE_EQ(d.Rectangle.Min.Y, 0.375);
  EXPECT_DOUBLE_EQ(d.Rectangle.Max.X, 0.6);
  EXPECT_DOUBLE_EQ(d.Rectangle.Max.Y, 0.625);
  EXPECT_FLOAT_EQ(d.Confidence, 0.95f);
  // The row helper sets landmarks a quarter of the box from the centre: 320 - 128/4 = 288 for the
  // left eye, 320 + 160/4 = 360 for the mouth.
  EXPECT_DOUBLE_EQ(d.Landmarks.EyeLeft.X, 288.0 / 640);
  EXPECT_DOUBLE_EQ(d.Landmarks.MouthRight.Y, 360.0 / 640);
  EXPECT_FALSE(d.LowQuality);
  EXPECT_GT(d.LaplacianVar, 600);

  // 64 x 72 input pixels are 100 x 112.5 in the picture: too narrow.
  got = detect({Row(320, 320, 64, 72, 0.95)}, true, portrait);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rejectionReason, "abs_size");
}

// Confidence 0.6 is enough to be kept but fails "conf", so the face is already bad when the crop
// measurement is due; whether it still happens then depends on debug mode alone.
TEST_F(DetectionsTest, MeasuresOnlyWhereTheyCount) {
  RGBAImage flat(640, 480);
  Fill(flat, 0, 0, 640, 480, {128, 128, 128});
  // Outside debug a face that already failed is not measured and carries no reason.
  std::vector<RawFaceDetection> got = detect({Row(320, 240, 150, 180, 0.6)}, false, sharp);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].LowQuality);
  EXPECT_EQ(got[0].LaplacianVar, 0);
  EXPECT_EQ(got[0].CountDark, 0);
  EXPECT_EQ(got[0].CountBright, 0);
  EXPECT_EQ(got[0].rejectionReason, std::nullopt);

  // In debug mode it is measured, and a flat crop is blurred: the last reason wins.
  Fill(flat, 0, 0, 640, 480, {10, 10, 10});
  got = detect({Row(320, 240, 150, 180, 0.6)}, true, flat);
  // A uniform crop has no edges, so its sharpness is 0, below 600, and "blur" replaces the earlier
  // "conf". All samples have grey 10, which counts as dark, so the share is exactly 1.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rejectionReason, "blur");
  EXPECT_EQ(got[0].CountDark, 1);
  EXPECT_EQ(got[0].CountBright, 0);

  // A good face whose crop is flat fails on blur with a zero sharpness.
  got = detect({Row(100, 360, 150, 180, 0.9)}, false, flat);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].LowQuality);
  EXPECT_EQ(got[0].LaplacianVar, 0);
}

TEST_F(DetectionsTest, Pose) {
  // A box 0.3 wide (192 input pixels) with level eyes at (0.40, 0.30) and (0.50, 0.30).
  auto row = [](double leftX, double rightX, double noseX) {
    std::vector<double> r = Row(288, 230, 192, 230, 0.9);
    // Overwrites both eyes and the nose's horizontal position, turning relative values back into
    // input pixels. The nose's height is left alone, since with level eyes only its horizontal
    // position matters along the eye line.
    r[5] = leftX * 640, r[6] = 0.30 * 640, r[7] = rightX * 640, r[8] = 0.30 * 640, r[9] = noseX * 640;
    return r;
  };
  struct Case {
    std::string name;
    std::vector<double> row;
    bool sideways;
  };
  const Case cases[] = {
      {"frontal", row(0.40, 0.50, 0.45), false},
      {"nose beyond the right eye", row(0.40, 0.50, 0.52), true},
      {"nose beyond the left eye", row(0.40, 0.50, 0.39), true},
      {"eyes too close", row(0.44, 0.475, 0.45), true},
      {"eyes far enough", row(0.44, 0.48, 0.45), false},
  };
  for (const Case& c : cases) {
    std::vector<RawFaceDetection> got = detect({c.row}, true, sharp);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rejectionReason, c.sideways ? "sideways" : "") << c.name;
  }
}

TEST_F(DetectionsTest, ShortRowsAreSkippedWithAWarning) {
  std::vector<double> shortRow = Row(320, 240, 150, 180, 0.9);
  // One value fewer than the 16 a row needs. The intact row after it must still yield a face, so a
  // bad row is skipped without ending the decoding.
  shortRow.pop_back();
  std::vector<RawFaceDetection> got = detect({shortRow, Row(320, 240, 150, 180, 0.9)}, false, sharp);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_THAT(logs.Tails(), ElementsAre(HasSubstr("level=WARN msg=\"Invalid detection result\" result=\"[320 240")));
}

// Three positions times two bad values give six rows and six warnings, and only the untouched last
// row survives. The confidence case matters because a comparison with NaN is false, so a plain
// "below 0.5" test would let it through.
TEST_F(DetectionsTest, RowsWithValuesThatAreNoNumbersAreSkippedWithAWarning) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> rows;
  for (size_t at : {size_t{4}, size_t{2}, size_t{5}}) {  // confidence, width, a landmark
    for (double bad : {nan, inf}) {
      rows.push_back(Row(320, 240, 150, 180, 0.9));
      rows.back()[at] = bad;
    }
  }
  rows.push_back(Row(320, 240, 150, 180, 0.9));
  std::vector<RawFaceDetection> got = detect(rows, true, sharp);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0].Confidence, 0.9f);
  EXPECT_EQ(logs.Tails().size(), 6u);
  for (const std::string& line : logs.Tails()) {
    // The prefix holds for all six because the centre, indexes 0 and 1, is never overwritten.
    EXPECT_THAT(line, HasSubstr("level=WARN msg=\"Invalid detection result\" result=\"[320 240"));
  }
}

// The refused boxes share no area with the picture. The one at -75 with width 150 ends exactly at
// 0, so it touches the edge without overlapping; the one at 600 down starts at 510, below the
// picture's 480 but still inside the 640 square.
TEST_F(DetectionsTest, BoxesAndLandmarksAreHeldInsideTheImage) {
  // The 640 x 480 picture spans 0..1 across and 0..0.75 down. Boxes of 1e6, 2.5e9 and 1e10
  // pixels around its centre cover it whole; their landmarks (a quarter of the box from the
  // centre) sit on its edges. The quality tests judge the box as held: a box covering the whole
  // landscape picture is too wide for a face, one cut to 115 x 180 pixels by the edge still is a
  // face, and one cut to 100 pixels is too small.
  const RelativeRectangle whole{{0, 0}, {1, 0.75}};
  struct Case {
    std::string name;
    std::vector<double> row;
    std::optional<RelativeRectangle> want;  // none: refused
    std::string reason;                     // of the debug run; empty: good
  };
  // The widths 2.5e9 and 1e10 exceed the signed and the unsigned 32-bit range, so converting an
  // unclamped size to such an integer would break these cases. Once clamped, the picture's 640 /
  // 480 = 1.33 is above the 1.0 limit.
  const Case cases[] = {
      {"1e6 pixels", Row(320, 240, 1e6, 1e6, 0.9), whole, "asp_ratio"},
      {"2.5e9 pixels", Row(320, 240, 2.5e9, 2.5e9, 0.9), whole, "asp_ratio"},
      {"1e10 pixels", Row(320, 240, 1e10, 1e10, 0.9), whole, "asp_ratio"},
      {"partly beyond the right edge", Row(600, 240, 150, 180, 0.9),
       RelativeRectangle{{525.0 / 640, 150.0 / 640}, {1, 330.0 / 640}}, ""},
      {"cut below the size of a face", Row(615, 240, 150, 180, 0.9),
       RelativeRectangle{{540.0 / 640, 150.0 / 640}, {1, 330.0 / 640}}, "abs_size"},
      {"beyond the right edge", Row(800, 240, 150, 180, 0.9), std::nullopt, ""},
      {"above the top", Row(320, -200, 150, 180, 0.9), std::nullopt, ""},
      {"touching the left edge from outside", Row(-75, 240, 150, 180, 0.9), std::nullopt, ""},
      {"below the picture, inside the letterbox", Row(320, 600, 150, 180, 0.9), std::nullopt, ""},
  };
  // Box, landmarks and verdict must agree in both modes; only the reason is limited to debug runs.
  for (bool debug : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (debug ? " (debug)" : ""));
      // The capture lives as long as the test, so a warning from an earlier case would otherwise
      // be counted against this one.
      logs.writer->Clear();
      std::vector<RawFaceDetection> got = detect({c.row}, debug, sharp);
      if (!c.want) {
        EXPECT_THAT(got, IsEmpty());
        EXPECT_THAT(logs.Tails(), ElementsAre(HasSubstr("level=WARN msg=\"Invalid detection result\"")));
        continue;
      }
      ASSERT_EQ(got.size(), 1u);
      const RawFaceDetection& d = got[0];
      EXPECT_DOUBLE_EQ(d.Rectangle.Min.X, c.want->Min.X);
      EXPECT_DOUBLE_EQ(d.Rectangle.Min.Y, c.want->Min.Y);
      EXPECT_DOUBLE_EQ(d.Rectangle.Max.X, c.want->Max.X);
      EXPECT_DOUBLE_EQ(d.Rectangle.Max.Y, c.want->Max.Y);
      EXPECT_EQ(d.LowQuality, !c.reason.empty());
      if (debug) {
        EXPECT_EQ(d.rejectionReason, c.reason);
      }
      const FacialLandmarks& l = d.Landmarks;
      for (const RelativePoint& p : {l.EyeLeft, l.EyeRight, l.Nose, l.MouthLeft, l.MouthRight}) {
        EXPECT_TRUE(p.X >= 0 && p.X <= 1 && p.Y >= 0 && p.Y <= 0.75) << p.X << "," << p.Y;
      }
      EXPECT_THAT(logs.Tails(), IsEmpty());
    }
  }
}

class RecognizeFaceTest : public ::testing::Test {
 protected:
  // The set name picks the model files behind the platform; an empty name leaves it without an
  // ONNX runner, which the failure test uses.
  Result<std::vector<RawFaceDetection>> recognize(const std::string& set, const RGBAImage& image, bool debug = false) {
    Yolov5FaceRecognizer r(face_testing::PlatformWith(set, dir.Join("data")), logs.logger, debug);
    return r.RecognizeFace(Context(), image.View());
  }

  TempDir dir;
  slog_testing::Capture logs{slog::LevelDebug};
};

TEST_F(RecognizeFaceTest, RunsTheDetectorOnTheLetterbox) {
  RGBAImage image = Checkered(640, 480);
  // The second row's confidence of 0.3 is under the 0.5 cut, so one face is expected from two
  // painted rows. The picture is already 640 wide, so the letterbox does not scale it.
  face_testing::PaintRows(image, {Row(320, 240, 150, 180, 0.9), Row(100, 100, 150, 180, 0.3)});
  Result<std::vector<RawFaceDetection>> got = recognize("painted2", image);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  // The tolerance of 1e-6 of the side is less than a thousandth of a pixel.
  EXPECT_NEAR((*got)[0].Rectangle.Min.X, (320 - 75) / 640.0, 1e-6);
  EXPECT_NEAR((*got)[0].Rectangle.Max.Y, (240 + 90) / 640.0, 1e-6);
  EXPECT_FALSE((*got)[0].LowQuality);
  std::vector<std::string> tails = logs.Tails();
  EXPECT_THAT(tails, ::testing::Contains(HasSubstr("msg=\"Detection results decoded\"")));

  // No rows: nothing, and no error.
  got = recognize("empty", image);
  ASSERT_OK(got);
  EXPECT_THAT(*got, IsEmpty());
}

// One failure per stage, each checked for its full text so the chain of prefixes stays intact.
TEST_F(RecognizeFaceTest, Failures) {
  RGBAImage image = Checkered(640, 480);
  Result<std::vector<RawFaceDetection>> got = recognize("", image);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to start detection task via ONNX: no ONNX runner attached");

  // This set has a runner, so the error shows that the empty image is rejected while resizing,
  // before any inference.
  got = recognize("painted1", RGBAImage());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "failed to resize image: invalid image size width 0, height 0");

  got = recognize("flat", image);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "failed to start detection task via ONNX: failed to run ONNX model yolov5s: ONNX model output has fewer "
            "than two dimensions");
}

}  // namespace
}  // namespace orvanta::search::face
