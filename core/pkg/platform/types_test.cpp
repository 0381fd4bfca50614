/*
 * Checks the platform's plain value types: the exact text they print, how a video's rotation
 * affects its reported size, what the two list types do with an index outside their range, and how
 * a media item hashes its file. The expected strings are compared whole, so a changed label,
 * precision or line order in a String method fails here. Only the hashing tests touch the disk,
 * each in a temporary folder of its own.
 */
#include "platform/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "crypto/hash.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using ::testing::HasSubstr;
using temp_dir_testing::TempDir;

TEST(VideoMetaDataTest, CorrectedSizeSwapsForQuarterTurns) {
  struct Case {
    int rotation;
    int wantWidth, wantHeight;
  };
  // A quarter turn either way swaps the sides: 1920x1080 at 90, 270 or -90 reads as 1080x1920,
  // while 0 and 180 leave it alone. The negative case keeps the check from covering positive
  // angles only.
  const Case cases[] = {
      {0, 1920, 1080}, {90, 1080, 1920}, {180, 1920, 1080}, {270, 1080, 1920}, {-90, 1080, 1920},
  };
  for (const Case& c : cases) {
    VideoMetaData v;
    v.Width = 1920;
    v.Height = 1080;
    v.Rotation = c.rotation;
    EXPECT_EQ(v.GetCorrectedWidth(), c.wantWidth) << "rotation " << c.rotation;
    EXPECT_EQ(v.GetCorrectedHeight(), c.wantHeight) << "rotation " << c.rotation;
  }
}

TEST(VideoMetaDataTest, StringWithPositionAndDevice) {
  VideoMetaData v;
  // The quotes and the line break must come out escaped, so that the name stays on one line of the
  // output.
  v.Name = "holiday \"best\"\n.mp4";
  v.Width = 1920;
  v.Height = 1080;
  // Printed with two decimals, so 12.346 is rounded up to 12.35 and not cut to 12.34.
  v.DurationInSeconds = 12.346;
  v.Size = 1048576;
  v.GpsCoordinates = GPSCoordinates{48.2082, -16.3738};
  v.DeviceInfo = DeviceInfo{"iPhone 12", "Apple"};
  v.Timestamp = "2023-05-01T10:00:00+02:00";
  v.Codec = "hevc";
  // Larger than a 32-bit integer can hold, so a narrowed field or format would show here.
  v.BitsPerSecond = 8000000000LL;
  v.Rotation = -90;
  v.Fps = 29.97;
  EXPECT_EQ(v.String(),
            "VideoMetaData {\n"
            "  Name: \"holiday \\\"best\\\"\\n.mp4\"\n"
            "  Width: 1920\n"
            "  Height: 1080\n"
            "  DurationInSeconds: 12.35\n"
            "  Size: 1048576 bytes\n"
            "  GpsCoordinates: lat=48.208200, long=-16.373800\n"
            "  DeviceInfo: Model: iPhone 12, Maker: Apple\n"
            "  Timestamp: 2023-05-01T10:00:00+02:00\n"
            "  Codec: hevc\n"
            "  BitsPerSecond: 8000000000\n"
            "  Rotation: -90°\n"
            "  Fps: 29.97\n"
            "}");
}

// A default-constructed value prints each number as zero and each text as empty, but the absent
// position and device as nil, which keeps them apart from a position at 0, 0 or a device with
// empty names.
TEST(VideoMetaDataTest, StringOfAbsentPositionAndDeviceIsNil) {
  VideoMetaData v;
  EXPECT_EQ(v.String(),
            "VideoMetaData {\n"
            "  Name: \"\"\n"
            "  Width: 0\n"
            "  Height: 0\n"
            "  DurationInSeconds: 0.00\n"
            "  Size: 0 bytes\n"
            "  GpsCoordinates: nil\n"
            "  DeviceInfo: nil\n"
            "  Timestamp: \n"
            "  Codec: \n"
            "  BitsPerSecond: 0\n"
            "  Rotation: 0°\n"
            "  Fps: 0.00\n"
            "}");
}

TEST(ValueTextTest, Formats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string got, want;
  };
  // The edge cases are numeric: -0.0000001 rounds to zero at six decimals but keeps its sign,
  // infinities carry an explicit sign, and 1.005 prints as 1.00 because the nearest double lies
  // just below it.
  const Case cases[] = {
      {GPSCoordinates{52.520008, 13.404954}.String(), "lat=52.520008, long=13.404954"},
      {GPSCoordinates{-33.8688, 0}.String(), "lat=-33.868800, long=0.000000"},
      {GPSCoordinates{0.0000004, -0.0000001}.String(), "lat=0.000000, long=-0.000000"},
      {GPSCoordinates{nan, -inf}.String(), "lat=NaN, long=-Inf"},
      {DeviceInfo{"EOS R5", "Canon"}.String(), "Model: EOS R5, Maker: Canon"},
      {DeviceInfo{}.String(), "Model: , Maker: "},
      {EncodingSettings{"h264", 2.5, 30, 1280, 720}.String(),
       "EncodingSettings{Codec=h264, Mbps=2.50, Fps=30.00, Resolution=1280x720}"},
      {EncodingSettings{"", 1.005, inf, 0, 0}.String(),
       "EncodingSettings{Codec=, Mbps=1.00, Fps=+Inf, Resolution=0x0}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Both -1 and the index equal to the size give 0, as does any read of an empty list, so a caller
// can't tell a stored 0 from a missing entry by Get alone. Repeated values are kept and counted.
TEST(IntegerListTest, GetOutsideTheListIsZero) {
  IntegerList l = NewIntegerList({1, 640, 640, 3});
  EXPECT_EQ(l.Size(), 4);
  EXPECT_EQ(l.Get(0), 1);
  EXPECT_EQ(l.Get(3), 3);
  EXPECT_EQ(l.Get(-1), 0);
  EXPECT_EQ(l.Get(4), 0);
  EXPECT_EQ(IntegerList().Get(0), 0);
  EXPECT_EQ(IntegerList().Size(), 0);
}

// Unlike the integer list, this one throws, since no setting could stand in for a missing one.
TEST(ResizeSettingListTest, GetOutsideTheListIsABrokenInvariant) {
  ResizeSettingList l{{{1920, 1080, 80, "/t/a.webp"}, {250, 250, 70, "/t/b.webp"}}};
  EXPECT_EQ(l.Size(), 2);
  EXPECT_EQ(l.Get(1), (ResizeSetting{250, 250, 70, "/t/b.webp"}));
  EXPECT_THROW((void)l.Get(2), std::out_of_range);
  EXPECT_THROW((void)l.Get(-1), std::out_of_range);
}

TEST(LocalMediaItemTest, Sha1OfTheFile) {
  TempDir dir;
  std::string path = dir.Join("a.jpg");
  ASSERT_OK(WriteFileAtomic(path, "abc"));
  LocalMediaItem item;
  item.LocalReference = path;
  auto sum = item.Sha1();
  ASSERT_OK(sum);
  // The well-known SHA-1 of the three bytes "abc", so the digest covers the file's content and not
  // its path.
  EXPECT_EQ(crypto::FormatSha1(*sum), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(LocalMediaItemTest, Sha1ReturnsTheOpenOrReadError) {
  TempDir dir;
  LocalMediaItem missing;
  missing.LocalReference = dir.Join("missing.jpg");
  auto sum = missing.Sha1();
  ASSERT_FALSE(sum);
  // Callers can tell a missing file by its error kind; the text also names the operation and the
  // path.
  EXPECT_TRUE(Is(sum.error(), ErrorKind::NotExist));
  EXPECT_THAT(sum.error().Text(), HasSubstr("open " + missing.LocalReference));

  LocalMediaItem folder;  // opens, but reading a folder fails
  folder.LocalReference = dir.Path().string();
  sum = folder.Sha1();
  ASSERT_FALSE(sum);
  // Only the path is checked, as the wording of a failed folder read is left open.
  EXPECT_THAT(sum.error().Text(), HasSubstr(folder.LocalReference));
}

}  // namespace
}  // namespace orvanta::platform
