/*
 * Checks the debug drawing twice over: first the primitives on transparent in-memory images, where
 * each touched pixel can be counted, then the two functions that write files, by loading their
 * output again. Inputs are generated in a temporary folder, so sizes and colours are known
 * beforehand. Colours read from written files are compared with wide margins, because those files
 * are lossy. Folder and file modes and the files left after a failure are checked too.
 */
#include "search/face/debug.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/image_testing.h"
#include "search/face/font_7x13.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::search::face {
namespace {

using platform::image_testing::MarkedImage;
using platform::image_testing::Save;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using temp_dir_testing::TempDir;

// A black, fully transparent canvas.
RGBAImage blank(int w, int h) { return RGBAImage(w, h); }

// Judges by alpha: a blank image is transparent and the colours drawn here have alpha 255, so even
// a black pixel would count as drawn.
bool set(const RGBAImage& im, int x, int y) { return im.View().At(x, y)[3] != 0; }

int countSet(const RGBAImage& im) {
  int n = 0;
  for (int y = 0; y < im.Height(); ++y) {
    for (int x = 0; x < im.Width(); ++x) n += set(im, x, y);
  }
  return n;
}

// A missing file gives 0, which matches none of the expected modes. The mask strips the file type
// bits.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// copy_memory decodes the whole picture at once, so the many getpoint calls read from memory.
vips::VImage load(const std::string& path) {
  platform::InitVips();
  return vips::VImage::new_from_file(path.c_str()).copy_memory();
}

// Radius 3 sets a 5 x 5 square without its corners, 21 pixels; in the image corner 8 of them
// remain. The line leaving the image shows x = 0 to 4 in row 0 and 0 to 3 in row 1. The diagonal
// has 4 pixels on it, 3 on each side shared by neighbouring steps, and 4 around its two ends.
TEST(DrawTest, PointsAndLinesAreClippedToTheImage) {
  struct Case {
    std::string name;
    std::function<void(RGBAImage&)> draw;
    int pixels;
  } cases[] = {
      {"point of radius 3", [](RGBAImage& im) { DrawPoint(im, 10, 10, 3, kEyeColor); }, 21},
      {"point of radius 1", [](RGBAImage& im) { DrawPoint(im, 10, 10, 1, kEyeColor); }, 9},
      {"point in a corner", [](RGBAImage& im) { DrawPoint(im, 0, 0, 3, kEyeColor); }, 8},
      {"point outside", [](RGBAImage& im) { DrawPoint(im, -10, 30, 3, kEyeColor); }, 0},
      // 7 across at y = 5 (the brush reaches one past each end), 5 above and 5 below.
      {"horizontal line", [](RGBAImage& im) { drawLine(im, 2, 5, 6, 5, kGoodFaceColor); }, 17},
      {"line leaving the image", [](RGBAImage& im) { drawLine(im, -5, 0, 3, 0, kGoodFaceColor); }, 5 + 4},
      {"diagonal", [](RGBAImage& im) { drawLine(im, 3, 3, 6, 6, kGoodFaceColor); }, 4 + 3 + 3 + 4},
  };
  for (const Case& c : cases) {
    RGBAImage im = blank(20, 20);
    c.draw(im);
    EXPECT_EQ(countSet(im), c.pixels) << c.name;
  }
  // The radius-3 point: everything within i*i + j*j <= 6 of the centre, nothing else.
  RGBAImage im = blank(20, 20);
  DrawPoint(im, 10, 10, 3, kNoseColor);
  for (int j = -4; j <= 4; ++j) {
    for (int i = -4; i <= 4; ++i) EXPECT_EQ(set(im, 10 + i, 10 + j), i * i + j * j <= 6) << i << "," << j;
  }
  const uint8_t* p = im.View().At(10, 10);
  EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}), (std::array<uint8_t, 4>{255, 0, 255, 255}));
}

TEST(DrawTest, TextMatchesTheGlyphTableOnOneLine) {
  RGBAImage im = blank(40, 20);
  const int x = 2, baseline = 14;
  DrawText(im, x, baseline, "A\ng~", kTextColor);
  const std::string cells = "A?g~";  // the line break takes a cell and draws nothing
  for (size_t k = 0; k < cells.size(); ++k) {
    for (int row = 0; row < kFont7x13Height; ++row) {
      for (int col = 0; col < kFont7x13Width; ++col) {
        // Testing k first keeps the line break's cell from being looked up in the glyph table.
        // Unset bits are compared as well, so stray pixels inside a cell fail the test.
        const bool want = k != 1 && (kFont7x13[cells[k] - kFont7x13First][row] & (0x40 >> col)) != 0;
        EXPECT_EQ(set(im, x + int(k) * 7 + col, baseline - kFont7x13Ascent + row), want)
            << "'" << cells[k] << "' row " << row << " col " << col;
      }
    }
  }
  // Nothing beyond the four cells.
  RGBAImage cellsOnly = blank(40, 20);
  DrawText(cellsOnly, x, baseline, "A", kTextColor);
  // The third cell starts two cells of 7 pixels on, at x + 14. Drawn without the line break, the
  // text must set as many pixels, so nothing was drawn outside the cells checked above.
  DrawText(cellsOnly, x + 14, baseline, "g~", kTextColor);
  EXPECT_EQ(countSet(cellsOnly), countSet(im));
  // 'A' has its known shape: rows 2..10, the bar in row 7.
  EXPECT_EQ(kFont7x13['A' - kFont7x13First][7], 0x7e);
}

class FaceDebugTest : public ::testing::Test {
 protected:
  TempDir dir{"face_debug"};
};

// The landmarks sit close around the centre of the box, with the nose exactly on it. Offsets are
// relative too: 0.02 is 8 pixels when the longer side is 400.
RawFaceDetection detection(double x0, double y0, double x1, double y1, bool low) {
  RawFaceDetection d;
  d.Rectangle = {{x0, y0}, {x1, y1}};
  d.Confidence = 0.9f;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  d.Landmarks = {
      {cx - 0.02, cy - 0.02}, {cx + 0.02, cy - 0.02}, {cx, cy}, {cx - 0.02, cy + 0.03}, {cx + 0.02, cy + 0.03}};
  d.LowQuality = low;
  if (low) d.rejectionReason = "blur";
  return d;
}

// Both axes scale by the longer side, 400, so the boxes span y = 40 to 120 and x = 40 to 120 and
// 240 to 320. The rejection text has its baseline at 40 + 15 = 55 and the measures at 120 + 15 =
// 135, which is where whiteIn looks.
TEST_F(FaceDebugTest, DrawsGoodAndLowQualityFacesUprightIntoAPrivateFile) {
  // Stored 200 x 400, shown turned to 400 x 200: boxes are measured on the upright picture.
  vips::VImage grey =
      (vips::VImage::black(200, 400, vips::VImage::option()->set("bands", 3)) + 128).cast(VIPS_FORMAT_UCHAR);
  const std::string photo = dir.Join("in/photo.jpg");
  fs::create_directories(dir.Join("in"));
  Save(grey, photo, 6);
  const std::vector<RawFaceDetection> faces = {detection(0.1, 0.1, 0.3, 0.3, false),
                                               detection(0.6, 0.1, 0.8, 0.3, true)};
  const std::string out = dir.Join("cache/face");
  ASSERT_OK(DrawFaceDetections(faces, photo, out));

  const std::string written = out + "/photo.jpg";
  EXPECT_EQ(modeOf(out), 0700u);
  EXPECT_EQ(modeOf(written), 0600u);
  vips::VImage im = load(written);
  const auto bytes = fs_testing::ReadBytes(written);
  ASSERT_GE(bytes.size(), 12u);
  // A WebP file names its format in bytes 8 to 11; the .jpg name says nothing about the content.
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WEBP");
  ASSERT_EQ(im.width(), 400);
  ASSERT_EQ(im.height(), 200);
  auto pixel = [&](int x, int y) { return im.getpoint(x, y); };
  // Box edges along the top (y = 40): green at x = 80, red at x = 280.
  auto green = pixel(80, 40), red = pixel(280, 40);
  EXPECT_TRUE(green[1] > 180 && green[0] < 90 && green[2] < 90) << green[0] << "," << green[1] << "," << green[2];
  EXPECT_TRUE(red[0] > 180 && red[1] < 90 && red[2] < 90) << red[0] << "," << red[1] << "," << red[2];
  // White text just under each box's top ("rej blur") only in the red one.
  auto whiteIn = [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        auto p = pixel(x, y);
        if (p[0] > 220 && p[1] > 220 && p[2] > 220) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(whiteIn(242, 275, 46, 54));
  EXPECT_FALSE(whiteIn(42, 75, 46, 54));
  // The measures under each box.
  EXPECT_TRUE(whiteIn(40, 100, 126, 134));
  EXPECT_TRUE(whiteIn(240, 300, 126, 134));
}

TEST_F(FaceDebugTest, BoxesFarLargerThanTheImageAreDrawnAtItsEdges) {
  // Boxes of 1e6, 2.5e9 and 1e10 pixels around the centre of a 400 x 200 picture, given as the
  // detector made them: each edge lies far outside, so nothing of the box is drawn; the
  // landmarks near the centre are.
  vips::VImage grey =
      (vips::VImage::black(400, 200, vips::VImage::option()->set("bands", 3)) + 128).cast(VIPS_FORMAT_UCHAR);
  const std::string photo = dir.Join("in/huge.jpg");
  fs::create_directories(dir.Join("in"));
  Save(grey, photo);
  std::vector<RawFaceDetection> faces;
  // The three sizes strain int differently: 1e6 fits, 2.5e9 has edges at about 1.25e9 that fit but
  // a width that does not, and 1e10 has edges that do not fit either. Held to the margin, each box
  // runs from -4 to 404.
  for (double side : {1e6, 2.5e9, 1e10}) {
    RawFaceDetection d = detection(0.45, 0.2, 0.55, 0.3, false);
    const double half = side / 400 / 2;
    d.Rectangle = {{0.5 - half, 0.25 - half}, {0.5 + half, 0.25 + half}};
    faces.push_back(d);
  }
  const std::string out = dir.Join("cache/face");
  ASSERT_OK(DrawFaceDetections(faces, photo, out));
  vips::VImage im = load(out + "/huge.jpg");
  ASSERT_EQ(im.width(), 400);
  ASSERT_EQ(im.height(), 200);
  // The margin of 60 per channel absorbs the compression loss and still tells grey from magenta.
  auto near = [&](int x, int y, std::array<int, 3> want) {
    auto p = im.getpoint(x, y);
    return std::abs(p[0] - want[0]) < 60 && std::abs(p[1] - want[1]) < 60 && std::abs(p[2] - want[2]) < 60;
  };
  for (auto [x, y] : {std::pair{0, 0}, {399, 0}, {0, 199}, {399, 199}, {200, 0}, {0, 100}}) {
    EXPECT_TRUE(near(x, y, {128, 128, 128})) << x << "," << y;
  }
  EXPECT_TRUE(near(200, 100, {255, 0, 255}));  // the nose
}

TEST_F(FaceDebugTest, AMissingImageWritesNothing) {
  const std::string out = dir.Join("cache/face");
  Error err = DrawFaceDetections({detection(0.1, 0.1, 0.3, 0.3, false)}, dir.Join("gone.jpg"), out);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("failed to open image file: "));
  // Not even the folder may exist, which holds because it is made after the image has been
  // decoded.
  EXPECT_FALSE(fs::exists(out));
}

// Thumbnails by medium; none for the others.
class MapThumbnails final : public media_cache::ThumbnailProvider {
 public:
  std::map<int64_t, std::string> paths;
  std::vector<std::string> asked;
  Result<std::string> GetFaceThumbnailPath(const Context&, int64_t, std::string_view) override {
    return Fail(Error("not used"));
  }
  // Records the request before looking it up, so media without a thumbnail show up in asked as
  // well.
  std::optional<std::string> GetThumbnailPath(const Context&, int64_t mediaID, std::string_view rep) override {
    asked.emplace_back(rep);
    auto it = paths.find(mediaID);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }
};

// Face 100 + i belongs to medium i + 1, and medium 2 has no thumbnail, so face 101 is skipped.
// Crops scale by the longer side, 400: 0.25 by 0.125 is 100 x 50. The last box runs from 360 to
// 480 and from 160 to 240, and the 400 x 200 image cuts it to 40 x 40.
TEST_F(FaceDebugTest, ClusterCropsSkipFacesWithoutAThumbnail) {
  const std::string thumb = dir.Join("1920le.webp");
  Save(MarkedImage(400, 200), thumb);
  MapThumbnails thumbs;
  thumbs.paths[1] = thumb;
  thumbs.paths[3] = thumb;
  std::vector<FaceDetection> faces(3);
  for (int i = 0; i < 3; ++i) {
    faces[size_t(i)].Id = 100 + i;
    faces[size_t(i)].MediaId = i + 1;
    faces[size_t(i)].Rectangle = {{0.0, 0.0}, {0.25, 0.125}};  // the red corner, 100 x 50
  }
  faces[2].Rectangle = {{0.9, 0.4}, {1.2, 0.6}};  // clamped to 40 x 40

  const std::string folder = dir.Join("cache/clusters/7");
  ASSERT_OK(writeClusterToFiles(Context(), faces, 7, true, folder, thumbs));
  EXPECT_EQ(thumbs.asked, (std::vector<std::string>{"1920le", "1920le", "1920le"}));
  EXPECT_TRUE(fs::exists(folder + "/face_100.jpg"));
  EXPECT_FALSE(fs::exists(folder + "/face_101.jpg"));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/face_100.jpg"), 0600u);
  vips::VImage corner = load(folder + "/face_100.jpg");
  EXPECT_EQ(corner.width(), 100);
  EXPECT_EQ(corner.height(), 50);
  EXPECT_EQ(platform::image_testing::RedCorner(corner), platform::image_testing::Corner::TopLeft);
  vips::VImage clamped = load(folder + "/face_102.jpg");
  EXPECT_EQ(clamped.width(), 40);
  EXPECT_EQ(clamped.height(), 40);

  // A thumbnail that is not an image ends the call.
  const std::string broken = dir.Join("broken.webp");
  // The unnamed stream is destroyed at the end of the statement, so the text is on disk before it
  // is read.
  std::ofstream(broken) << "not a picture";
  thumbs.paths[2] = broken;
  // Uses a new folder, so files of the first run cannot satisfy the checks. Face 100 comes before
  // the broken thumbnail and is kept; face 102 comes after it and is not reached.
  Error err = writeClusterToFiles(Context(), faces, 7, false, dir.Join("cache/clusters/8"), thumbs);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("could not decode thumbnail image: "));
  EXPECT_TRUE(fs::exists(dir.Join("cache/clusters/8/face_100.jpg")));
  EXPECT_FALSE(fs::exists(dir.Join("cache/clusters/8/face_102.jpg")));
}

}  // namespace
}  // namespace orvanta::search::face
