#include "platform/image_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/image_testing.h"
#include "platform/readers.h"
#include "platform/zip_reader.h"
#include "platform/zip_testing.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/resident_testing.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using fs_testing::ReadBytes;
using image_testing::Corner;
using image_testing::MarkedImage;
using image_testing::RedCorner;
using image_testing::Save;
using image_testing::SetOrientation;
using ::testing::HasSubstr;
using temp_dir_testing::TempDir;

class ImageDecodeTest : public ::testing::Test {
 protected:
  // A 64 x 48 marked picture saved under name, with the orientation written when it is not 0.
  std::string marked(const std::string& name, int orientation, bool asLong = false) {
    std::string path = dir.Join(name);
    Save(MarkedImage(64, 48), path, asLong ? 0 : orientation);
    if (asLong) SetOrientation(path, orientation, true);
    return path;
  }
  static Result<vips::VImage> decode(const std::string& path, const std::string& type) {
    auto file = NewFileReader(path);
    if (!file) return Fail(file.error());
    return readAndDecode(**file, type, slog::Logger());
  }
  static Result<DecodedImage> decodeForBox(const std::string& path, const std::string& type, DecodeHint hint) {
    auto file = NewFileReader(path);
    if (!file) return Fail(file.error());
    return readAndDecodeForBox(**file, type, slog::Logger(), hint);
  }
  static Result<Dimensions> sizeOf(const std::string& path, const std::string& type) {
    auto file = NewFileReader(path);
    if (!file) return Fail(file.error());
    return getImageSize(**file, type);
  }

  TempDir dir;
};

TEST_F(ImageDecodeTest, ExifOrientation) {
  std::vector<uint8_t> none = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F'};
  Result<int> o = getExifOrientation(none);
  ASSERT_OK(o);
  EXPECT_EQ(*o, 1);

  o = getExifOrientation(ReadBytes(marked("six.jpg", 6)));
  ASSERT_OK(o);
  EXPECT_EQ(*o, 6);

  // Stored as an unsigned long it is not an orientation.
  o = getExifOrientation(ReadBytes(marked("long.jpg", 6, true)));
  ASSERT_OK(o);
  EXPECT_EQ(*o, 1);

  // A TIFF header whose first directory lies far outside the block.
  std::vector<uint8_t> damaged = {'x', 'I', 'I', 0x2a, 0, 0xff, 0xff, 0, 0};
  o = getExifOrientation(damaged);
  ASSERT_FALSE(o);
  EXPECT_THAT(o.error().Text(), HasSubstr("exif: "));
}

TEST_F(ImageDecodeTest, DecodesUpright) {
  struct Case {
    std::string name;
    int orientation;  // written into the file; 0 for none
    Corner want;
    bool swapped;
  };
  const Case cases[] = {
      {"plain.jpg", 0, Corner::TopLeft, false},
      {"o2.jpg", 2, Corner::TopRight, false},
      {"o3.jpg", 3, Corner::BottomRight, false},
      {"o4.jpg", 4, Corner::BottomLeft, false},
      {"o5.jpg", 5, Corner::TopLeft, true},
      {"o6.jpg", 6, Corner::TopRight, true},
      {"o7.jpg", 7, Corner::BottomRight, true},
      {"o8.jpg", 8, Corner::BottomLeft, true},
      {"o9.jpg", 9, Corner::TopLeft, false},
      // PNG, TIFF and WebP are turned as JPEG is, as the thumbnail tool turns them.
      {"o6.png", 6, Corner::TopRight, true},
      {"o8.png", 8, Corner::BottomLeft, true},
      {"o3.png", 3, Corner::BottomRight, false},
      {"o6.tif", 6, Corner::TopRight, true},
      {"o7.tif", 7, Corner::BottomRight, true},
      {"plain.png", 0, Corner::TopLeft, false},
      {"plain.tif", 0, Corner::TopLeft, false},
      {"plain.gif", 0, Corner::TopLeft, false},
      {"o6.webp", 6, Corner::TopRight, true},
      {"plain.webp", 0, Corner::TopLeft, false},
      {"plain.heic", 0, Corner::TopLeft, false},
      // libheif's own rotation alone turns a HEIF (below); its EXIF orientation never does.
      {"o6.heic", 6, Corner::TopLeft, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = marked(c.name, c.orientation);
    std::string type = c.name.substr(c.name.rfind('.') + 1);
    Result<vips::VImage> im = decode(path, type);
    ASSERT_OK(im);
    EXPECT_EQ(im->width(), c.swapped ? 48 : 64);
    EXPECT_EQ(im->height(), c.swapped ? 64 : 48);
    EXPECT_EQ(RedCorner(*im), c.want);

    Result<Dimensions> size = sizeOf(path, type);
    ASSERT_OK(size);
    EXPECT_EQ(*size, (Dimensions{im->width(), im->height()}));
  }

  // An orientation stored as an unsigned long leaves the picture as it is.
  Result<vips::VImage> asLong = decode(marked("long.jpg", 6, true), "jpg");
  ASSERT_OK(asLong);
  EXPECT_EQ(RedCorner(*asLong), Corner::TopLeft);
}

TEST_F(ImageDecodeTest, HeifIsTurnedOnceByItsContainer) {
  // Stored landscape, shown turned a quarter clockwise: libheif turns it by the container's
  // rotation, and the EXIF orientation that says the same is not applied on top.
  std::string path = marked("turned.heic", 6);
  image_testing::AddHeifRotation(path, 3);
  ASSERT_EQ(getExifOrientation(ReadBytes(path)).value_or(0), 6) << "the fixture lacks its orientation";
  Result<vips::VImage> im = decode(path, "heic");
  ASSERT_OK(im);
  EXPECT_EQ(im->width(), 48);
  EXPECT_EQ(im->height(), 64);
  EXPECT_EQ(RedCorner(*im), Corner::TopRight);

  Result<Dimensions> size = sizeOf(path, "heic");
  ASSERT_OK(size);
  EXPECT_EQ(*size, (Dimensions{48, 64}));
}

TEST_F(ImageDecodeTest, HeifWithoutExifHasASize) {
  std::string path = marked("bare.heic", 0);
  std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_EQ(std::string(bytes.begin(), bytes.end()).find("Exif"), std::string::npos) << "the fixture carries EXIF";
  Result<Dimensions> size = sizeOf(path, "heic");
  ASSERT_OK(size);
  EXPECT_EQ(*size, (Dimensions{64, 48}));
}

TEST_F(ImageDecodeTest, SizeOfAJpegFollowsItsOrientation) {
  struct Case {
    int orientation;
    Dimensions want;
  };
  const Case cases[] = {{6, {3000, 4000}}, {5, {3000, 4000}}, {3, {4000, 3000}}};
  std::string path = dir.Join("big.jpg");
  vips::VImage big = vips::VImage::black(4000, 3000, vips::VImage::option()->set("bands", 3));
  Save(big, path);
  for (const Case& c : cases) {
    SetOrientation(path, c.orientation);
    Result<Dimensions> size = sizeOf(path, "JPG");
    ASSERT_OK(size);
    EXPECT_EQ(*size, c.want) << c.orientation;
  }
}

TEST_F(ImageDecodeTest, ShrinksJpegsWhileDecodingOnlyAsFarAsTheBoxAllows) {
  std::string path = dir.Join("big.jpg");
  Save(MarkedImage(4000, 3000), path);
  SetOrientation(path, 6);
  struct Case {
    DecodeHint hint;
    int wantWidth, wantHeight;
  };
  const Case cases[] = {
      {{}, 3000, 4000},
      {{1920, 1080}, 1500, 2000},  // shown 3000 x 4000, fitted to 810 x 1080: not a quarter
      {{1000, 500}, 375, 500},     // fitted to 375 x 500 exactly: an eighth
      {{150, 150}, 375, 500},      // a square of 150 from the shorter side
      {{0, 1000}, 750, 1000},      // by height alone: a quarter
      {{5000, 5000}, 3000, 4000},  // larger than the picture
  };
  for (const Case& c : cases) {
    Result<DecodedImage> im = decodeForBox(path, "jpg", c.hint);
    ASSERT_OK(im);
    EXPECT_EQ(im->Image.width(), c.wantWidth) << c.hint.Width << "x" << c.hint.Height;
    EXPECT_EQ(im->Image.height(), c.wantHeight) << c.hint.Width << "x" << c.hint.Height;
    EXPECT_EQ(RedCorner(im->Image), Corner::TopRight);
    // The whole picture's size, whatever the shrink.
    EXPECT_EQ(im->Full, (Dimensions{3000, 4000}));
  }
}

TEST_F(ImageDecodeTest, FormatsReadWholeComeFromStreamsOfAnySize) {
  // Beyond the memory limit the source goes to a temporary file, which is gone afterwards.
  const size_t beyond = kMaxImageSourceInMemory + (1 << 20);
  std::string tif = dir.Join("rewritten.tif");
  Save(MarkedImage(400, 300), tif);
  SetOrientation(tif, 1);  // exiv2 writes the directory first and the strips after it
  std::string bigTif = dir.Join("big.tif");
  Save(MarkedImage(2600, 2400), bigTif);
  ASSERT_GT(ReadBytes(bigTif).size(), beyond);
  std::string bmp = dir.Join("big.bmp");
  Save(MarkedImage(2600, 2400), bmp);
  ASSERT_GT(ReadBytes(bmp).size(), beyond);
  std::vector<uint8_t> webp = image_testing::PaddedWebP(ReadBytes(marked("turned.webp", 6)), beyond);
  std::string zip = dir.Join("archive.zip");
  zip_testing::WriteZip(zip, {{"rewritten.tif", ReadBytes(tif), true},
                              {"big.tif", ReadBytes(bigTif), true},
                              {"big.webp", webp, true}});

  struct Case {
    std::string reference, type;
    int width, height;
    Corner corner;
  };
  const Case cases[] = {
      // A TIFF whose strips follow its directory: its decoder seeks, which a member cannot.
      {zip + "/rewritten.tif", "tif", 400, 300, Corner::TopLeft},
      {zip + "/big.tif", "tif", 2600, 2400, Corner::TopLeft},
      {bmp, "bmp", 2600, 2400, Corner::TopLeft},
      // Its EXIF chunk lies past the padding.
      {zip + "/big.webp", "webp", 48, 64, Corner::TopRight},
  };
  const std::vector<int> descriptors = zip_testing::OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    auto open = [&]() -> std::unique_ptr<media::ReadCloserWithSize> {
      if (c.reference.find(".zip") != std::string::npos) return std::move(NewZipFileReader(c.reference).value());
      return std::move(NewFileReader(c.reference).value());
    };
    auto source = open();
    Result<vips::VImage> im = readAndDecode(*source, c.type, slog::Logger());
    ASSERT_OK(im);
    EXPECT_EQ(im->width(), c.width);
    EXPECT_EQ(im->height(), c.height);
    EXPECT_EQ(RedCorner(*im), c.corner);
    source = open();
    Result<Dimensions> size = getImageSize(*source, c.type);
    ASSERT_OK(size);
    EXPECT_EQ(*size, (Dimensions{c.width, c.height}));
  }
  EXPECT_EQ(zip_testing::OpenDescriptors(), descriptors);
}

TEST(ToRGBAImageTest, EightBitPremultipliedRGBA) {
  InitVips();
  struct Case {
    std::string name;
    vips::VImage im;
    std::vector<uint8_t> want;  // the first pixel
  };
  vips::VImage grey = vips::VImage::black(3, 2) + 200;
  vips::VImage rgb = vips::VImage::black(3, 2, vips::VImage::option()->set("bands", 3)) + std::vector<double>{10, 20, 30};
  vips::VImage halfRed = (vips::VImage::black(3, 2, vips::VImage::option()->set("bands", 4)) +
                          std::vector<double>{200, 0, 0, 128})
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  vips::VImage deep = (vips::VImage::black(3, 2, vips::VImage::option()->set("bands", 3)) + 0xabcd)
                          .cast(VIPS_FORMAT_USHORT)
                          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  const Case cases[] = {
      {"grey", grey.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)),
       {200, 200, 200, 255}},
      {"rgb", rgb.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
       {10, 20, 30, 255}},
      {"alpha", halfRed.cast(VIPS_FORMAT_UCHAR), {100, 0, 0, 128}},
      {"16 bits", deep, {0xab, 0xab, 0xab, 255}},
  };
  for (const Case& c : cases) {
    Result<RGBAImage> out = ToRGBAImage(c.im);
    ASSERT_OK(out) << c.name;
    EXPECT_EQ(out->Width(), 3) << c.name;
    EXPECT_EQ(out->Height(), 2) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(out->Pix(), out->Pix() + 4), c.want) << c.name;
  }
}

TEST_F(ImageDecodeTest, Failures) {
  std::string avif = dir.Join("a.avif");
  Save(MarkedImage(64, 48), avif);
  Result<vips::VImage> im = decode(avif, "avif");
  ASSERT_FALSE(im);
  EXPECT_EQ(im.error().Text(), "unsupported image format: avif");
  Result<Dimensions> size = sizeOf(avif, "avif");
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().Text(), "unsupported format");

  // A JPEG cut after its header.
  std::vector<uint8_t> bytes = ReadBytes(marked("whole.jpg", 0));
  bytes.resize(bytes.size() / 2);
  BytesReader cut(bytes);
  im = readAndDecode(cut, "jpg", slog::Logger());
  EXPECT_FALSE(im);

  // A source that fails halfway: libvips takes that for the end of the file and fills in the
  // rest, but the decoding fails with the source's error.
  std::string big = dir.Join("big.jpg");
  Save(MarkedImage(2000, 1500), big);
  std::vector<uint8_t> whole = ReadBytes(big);
  image_testing::CutReader failing(whole, whole.size() / 2);
  im = readAndDecode(failing, "jpg", slog::Logger());
  ASSERT_FALSE(im);
  EXPECT_EQ(im.error().Text(), "disk on fire");

  BytesReader empty(std::span<const uint8_t>{});
  size = getImageSize(empty, "heic");
  ASSERT_FALSE(size);
  EXPECT_THAT(size.error().Text(), HasSubstr("failed to read heic config: "));
}

// A picture whose header declares more than kMaxDecodePixels is refused before any pixel is
// decoded, whatever its file costs: a GIF of a few dozen bytes declaring 9248 x 6144 (227 MB as
// RGBA) and a JPEG of 8000 x 7000. The memory the call takes stays far below one such picture.
// A JPEG shrunk while decoding counts by its decoded size.
TEST_F(ImageDecodeTest, PicturesAboveThePixelLimitAreRefusedFromTheirHeader) {
  constexpr size_t kMiB = size_t{1} << 20;
  InitVips();
  const std::string gif = dir.Join("declared.gif");
  image_testing::WriteBytes(gif, image_testing::DeclaredGif(9248, 6144));
  const std::string jpeg = dir.Join("large.jpg");
  vips::VImage::black(8000, 7000, vips::VImage::option()->set("bands", 3)).jpegsave(jpeg.c_str());
  ASSERT_GT(int64_t{8000} * 7000, kMaxDecodePixels);

  struct Case {
    std::string path, type;
    DecodeHint hint;
    std::string error;   // empty: decodes
    Dimensions decoded;  // when it decodes
  } cases[] = {
      {gif, "gif", {}, "image too large: 9248x6144 pixels", {}},
      {gif, "gif", {250, 250}, "image too large: 9248x6144 pixels", {}},
      {jpeg, "jpg", {}, "image too large: 8000x7000 pixels", {}},
      {jpeg, "jpg", {1920, 1920}, "", {4000, 3500}},  // shrunk by 2: 14 megapixels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " for " + std::to_string(c.hint.Width));
    // The header reader still tells the declared size.
    auto size = sizeOf(c.path, c.type);
    ASSERT_OK(size);
    Result<DecodedImage> im = Fail(Error("not decoded"));
    std::optional<size_t> grown = resident_testing::PeakGrowth([&] { im = decodeForBox(c.path, c.type, c.hint); });
    if (c.error.empty()) {
      ASSERT_OK(im);
      EXPECT_EQ(im->Image.width(), c.decoded.Width);
      EXPECT_EQ(im->Image.height(), c.decoded.Height);
      EXPECT_EQ(im->Full.Width, size->Width);
      continue;
    }
    ASSERT_FALSE(im);
    EXPECT_EQ(im.error().Text(), c.error);
    if (grown) {
      EXPECT_LT(*grown, 32 * kMiB) << "peak resident growth " << *grown / kMiB << " MiB";
    }
  }
}

// Damaged JPEGs decoded from many threads at once, each decode failing somewhere in libvips'
// pipeline while others run: every one ends with an image or an error, none takes the process
// down. The inputs are a picture cut short at many lengths, with runs of its coded data
// overwritten, or both; libvips makes the most of a damaged file, so half of them come from a
// source that fails where they end.
TEST_F(ImageDecodeTest, ConcurrentDamagedDecodesEndInAnImageOrAnError) {
  const std::vector<uint8_t> whole = ReadBytes(marked("whole.jpg", 0));
  std::string big = dir.Join("big.jpg");
  Save(MarkedImage(480, 360), big);
  const std::vector<uint8_t> jpeg = ReadBytes(big);
  constexpr size_t kInputs = 2000, kThreads = 8;
  auto damaged = [&](size_t i) {
    std::vector<uint8_t> b = jpeg;
    std::mt19937 random(static_cast<uint32_t>(i));
    if (i % 3 != 1) b.resize(jpeg.size() / 4 + random() % (jpeg.size() * 3 / 4));
    if (i % 3 != 0) {
      for (int run = 0; run < 4; ++run) {
        const size_t at = jpeg.size() / 4 + random() % (b.size() - jpeg.size() / 4);
        for (size_t k = at; k < std::min(b.size(), at + 32); ++k) b[k] = uint8_t(random());
      }
    }
    return b;
  };
  std::atomic<size_t> next{0}, images{0}, errors{0}, unexplained{0};
  auto work = [&] {
    for (size_t i; (i = next++) < kInputs;) {
      std::vector<uint8_t> b = damaged(i);
      // Every other input comes from a source that fails where the damaged bytes end.
      BytesReader bytes(b);
      image_testing::CutReader failing(b, b.size());
      Reader& src = i % 4 < 2 ? static_cast<Reader&>(bytes) : failing;
      Result<vips::VImage> im = Fail(Error("not decoded"));
      if (i % 2 == 0) {
        im = readAndDecode(src, "jpg", slog::Logger());
      } else if (auto boxed = readAndDecodeForBox(src, "jpg", slog::Logger(), DecodeHint{100, 100}); boxed) {
        im = boxed->Image;
      } else {
        im = Fail(boxed.error());
      }
      if (!im) {
        (im.error().Text().empty() ? unexplained : errors)++;
        continue;
      }
      auto rgba = ToRGBAImage(im->resize(0.5));
      (rgba ? images : errors)++;
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(images + errors, kInputs);
  EXPECT_EQ(unexplained, 0u);
  EXPECT_GE(errors, kInputs / 4) << "the failing sources went unnoticed";

  // libvips still decodes after all those failures.
  BytesReader src(whole);
  auto im = readAndDecode(src, "jpg", slog::Logger());
  ASSERT_OK(im);
  EXPECT_EQ(im->width(), 64);
}

}  // namespace
}  // namespace orvanta::platform
