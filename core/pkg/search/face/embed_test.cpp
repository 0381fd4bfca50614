/*
 * Runs FaceEmbedder on painted pictures and tiny ONNX models, from cropping to the finished
 * vector. Every test goes through the fixture's embed, which builds a fresh platform from a named
 * model set, so a test picks the model's behaviour by that name. The pictures are grey with red
 * discs for eyes; as the model in "painted1" adds up red minus green, only the eyes give it
 * anything to answer with.
 */
#include "search/face/embed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "search/face/face_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::search::face {
namespace {

using face_testing::TiltedFace;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using temp_dir_testing::TempDir;

class EmbedTest : public ::testing::Test {
 protected:
  // An empty set name leaves the platform without a runner. The media id matters only in debug
  // mode, where it goes into the file names.
  Result<std::vector<std::vector<float>>> embed(const std::string& set, const RGBAView& image,
                                                std::span<const RawFaceDetection> faces, bool debug = false,
                                                int64_t mediaId = 7) {
    FaceEmbedder e(face_testing::PlatformWith(set, dir.Join("data")), logs.logger, debug);
    return e.GenerateEmbeddings(Context(), image, faces, mediaId);
  }
  // Summed in double, so that the 1e-6 tolerance judges the vector and not this sum's rounding.
  static double length(const std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    return std::sqrt(sum);
  }

  TempDir dir;
  slog_testing::Capture logs{slog::LevelDebug};
};

TEST_F(EmbedTest, TheModelSeesLevelEyes) {
  // The test embedder answers, for each of the 112 rows of its input, the sum of red minus
  // green: the eyes of a levelled face fill the same few rows.
  face_testing::PaintedFace p = TiltedFace(400, 300, 200, 150, 120, 140, 20);
  Result<std::vector<std::vector<float>>> vectors = embed("painted1", p.image.View(), std::span(&p.face, 1));
  ASSERT_OK(vectors);
  ASSERT_EQ(vectors->size(), 1u);
  const std::vector<float>& v = (*vectors)[0];
  ASSERT_EQ(v.size(), 128u);
  EXPECT_NEAR(length(v), 1, 1e-6);
  int first = -1, last = -1;
  // Only the first 112 of the 128 values stand for picture rows. Grey rows give 0, and ten rows
  // sharing a unit vector equally would hold about 0.32 each, so 0.01 drops little but faint
  // edges.
  for (int i = 0; i < 112; i++) {
    if (v[size_t(i)] > 0.01f) {
      if (first < 0) first = i;
      last = i;
    }
  }
  // Without this, an answer with no row above the threshold would pass the next check, as -1 - -1
  // is 0.
  ASSERT_GE(first, 0);
  // Eyes of 10 pixels, about one to one in the letterbox; tilted by 20° they would span 30 rows.
  EXPECT_LE(last - first, 13);
}

TEST_F(EmbedTest, EveryVectorHasUnitLength) {
  face_testing::PaintedFace a = TiltedFace(640, 400, 200, 200, 120, 140, -10);
  face_testing::PaintedFace b = TiltedFace(640, 400, 450, 200, 100, 120, 5);
  // Only b's detection is used, not its picture, so its face is painted into a's. Without red
  // there, its crop would answer all zeros and fail; discs of radius 5 and 3 also set it apart
  // from a.
  face_testing::Disc(a.image, 450, 180, 5, {255, 0, 0});
  face_testing::Disc(a.image, 420, 180, 3, {255, 0, 0});
  RawFaceDetection faces[] = {a.face, b.face};
  Result<std::vector<std::vector<float>>> vectors = embed("painted1", a.image.View(), faces);
  ASSERT_OK(vectors);
  ASSERT_EQ(vectors->size(), 2u);
  for (const auto& v : *vectors) EXPECT_NEAR(length(v), 1, 1e-6);
  EXPECT_NE((*vectors)[0], (*vectors)[1]);
}

TEST_F(EmbedTest, NoFacesRunNoModel) {
  face_testing::PaintedFace p = TiltedFace(400, 300, 200, 150, 120, 140, 0);
  // Without a runner any run would fail.
  Result<std::vector<std::vector<float>>> vectors = embed("", p.image.View(), {});
  ASSERT_OK(vectors);
  EXPECT_THAT(*vectors, IsEmpty());
}

TEST_F(EmbedTest, Failures) {
  face_testing::PaintedFace p = TiltedFace(400, 300, 200, 150, 120, 140, 20);
  // All grey, so red minus green is 0 in each row, while the detection still points inside the
  // picture.
  RGBAImage blank(400, 300);
  face_testing::Fill(blank, 0, 0, 400, 300, {128, 128, 128});
  struct Case {
    std::string name, set;
    const RGBAImage* image;
    std::string want;
  };
  // The lengths expected in the last two cases are the value times sqrt(128) = 11.3137.
  const Case cases[] = {
      {"no runner", "", &p.image,
       "failed to start embedding task via ONNX for face 0: no ONNX runner attached"},
      {"no pixels", "painted1", nullptr,
       "could not crop faces from image: invalid image size: width 0, height 0"},
      {"a row of zeros", "painted1", &blank, "failed to decode embedding results for face 0: every value is zero"},
      {"not a number", "nan", &p.image, "failed to decode embedding results for face 0: value 0 is not finite"},
      {"no rows", "norows", &p.image, "failed to decode embedding results for face 0: the model returned no rows"},
      // Single precision cannot square these: a float sum of squares made the first a vector of
      // length 0 and left the second at 1e-29.
      {"1e20 everywhere", "overflow", &p.image,
       "failed to decode embedding results for face 0: vector length 1.13137e+21 is out of range"},
      {"1e-30 everywhere", "underflow", &p.image,
       "failed to decode embedding results for face 0: vector length 1.13137e-29 is out of range"},
  };
  // A null image in the table means this one, of size 0 x 0.
  RGBAImage empty;
  for (const Case& c : cases) {
    Result<std::vector<std::vector<float>>> vectors =
        embed(c.set, c.image ? c.image->View() : empty.View(), std::span(&p.face, 1));
    // Ends the test at the first case that succeeds, since the next line reads the error.
    ASSERT_FALSE(vectors) << c.name;
    EXPECT_EQ(vectors.error().Text(), c.want) << c.name;
  }
}

TEST_F(EmbedTest, DebugModeWritesTheFaces) {
  face_testing::PaintedFace a = TiltedFace(640, 400, 200, 200, 120, 140, 10);
  face_testing::PaintedFace b = TiltedFace(640, 400, 450, 200, 120, 140, 0);
  face_testing::Disc(a.image, 420, 180, 5, {255, 0, 0});  // b's eyes in a's picture
  face_testing::Disc(a.image, 480, 180, 5, {255, 0, 0});
  RawFaceDetection faces[] = {a.face, b.face};
  ASSERT_OK(embed("painted1", a.image.View(), faces, true, 42));
  const std::string folder = dir.Join("data/cache/face/embedding_crops");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // directory_iterator promises no order. Comparing the full list also shows that no temporary
  // file stays behind.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("face_42_0.jpg", "face_42_1.jpg"));
  struct stat st{};
  ASSERT_EQ(::stat((folder + "/face_42_0.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Result<std::string> jpeg = ReadFile(folder + "/face_42_1.jpg");
  ASSERT_OK(jpeg);
  // A JPEG starts with the marker ff d8, and the marker after it opens with ff.
  EXPECT_TRUE(jpeg->starts_with("\xff\xd8\xff"));
}

}  // namespace
}  // namespace orvanta::search::face
