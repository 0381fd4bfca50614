/*
 * Checks extension matching from two sides: a table of chosen paths with expected codes, and a
 * sweep over the very lists the matcher searches.
 */
#include "platform/media_type.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/text.h"

namespace orvanta::platform {
namespace {

TEST(MediaTypeTest, ByExtension) {
  struct Case {
    std::string path;
    // Expected MediaType result: 0 image, 1 video, -1 neither.
    int want;
  };
  const Case cases[] = {
      {"/home/u/Pictures/IMG_0001.JPG", 0},
      {"/home/u/Videos/clip.MKV", 1},
      {"/home/u/a.avif", -1},
      {"/home/u/a.bmp", -1},
      {"/home/u/README", -1},
      {"/home/u/photo.", -1},
      {"/home/u/jpg", -1},      // no dot
      {".jpg", 0},              // nothing before the dot
      {"a.heic", 0},
      {"a.HeIfS", 0},
      {"a.hif", 0},
      {"scan.TIF", 0},
      {"scan.tiff", 0},
      {"a.3gp", 1},
      {"a.MPEG", 1},
      {"a.webm", 1},
      {"a.jpg.txt", -1},        // only the last extension counts
      {"a.txt.jpg", 0},
      {"dir.jpg/file", -1},     // a folder's extension is not the file's
      {"a.jpgx", -1},
      {"a.mp4 ", -1},
      {"/archive.zip/IMG_1.jpeg", 0},
      {"a\nb.mov", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MediaType(c.path), c.want) << c.path;
    // Both predicates are derived from the same code, so a -1 row requires each of them to reject
    // the path.
    EXPECT_EQ(IsImagePath(c.path), c.want == 0) << c.path;
    EXPECT_EQ(IsVideoPath(c.path), c.want == 1) << c.path;
  }
}

TEST(MediaTypeTest, EveryListedExtensionIsRecognisedInUpperCase) {
  for (std::string_view e : ImageExtensions()) {
    // An added extension longer than kLongestExtension (5) fails here, since the matcher rejects
    // it before comparing.
    const std::string upper = "X." + ToUpperAscii(e);
    EXPECT_EQ(MediaType(upper), 0) << upper;
  }
  for (std::string_view e : VideoExtensions()) {
    const std::string upper = "X." + ToUpperAscii(e);
    EXPECT_EQ(MediaType(upper), 1) << upper;
  }
  // The loops would pass on an empty or shortened list; these sizes catch that and must change
  // with the lists.
  EXPECT_EQ(ImageExtensions().size(), 14u);
  EXPECT_EQ(VideoExtensions().size(), 8u);
}

}  // namespace
}  // namespace orvanta::platform
