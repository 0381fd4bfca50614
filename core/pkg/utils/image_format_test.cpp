/*
 * Checks format detection from header bytes and extension, and the mapping of names to metadata
 * kinds. Small helpers build byte vectors and ftyp boxes, which a table of cases feeds through a
 * BytesReader into DetectFormat. Separate tests pin the 512-byte limit and, with a reader that
 * fails on its second call, what comes back on a read error.
 */
#include "utils/image_format.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvanta {
namespace {

using namespace std::string_view_literals;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An ftyp box: size, "ftyp", major brand, minor version, compatible brands.
std::vector<uint8_t> ftyp(uint32_t size, std::string_view brands) {
  // The size is written big-endian (28 gives 00 00 00 1c) and is whatever the caller claims, not
  // the real length, so cases can state a box that is too short, 0 or 1.
  std::vector<uint8_t> b = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
  auto rest = bytes(std::string("ftyp").append(brands));
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// Puts brands behind a 64-bit size: ftyp(1, ...) with eight size bytes is 16 bytes long, and the
// 12 appended ones make 28, within the claimed 0x20.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ImageFormatTest, DetectFormat) {
  // The sv suffix keeps the embedded NUL bytes; a plain literal would be cut at the first one.
  const auto png = bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv);
  const auto jpeg = bytes("\xff\xd8\xff\xe0\0\x10JFIF"sv);
  const auto tiffLE = bytes("II\x2a\x00\x08\x00\x00\x00\x00\x00\x00\x00"sv);
  const auto tiffBE = bytes("MM\x00\x2a\x00\x00\x00\x08"sv);
  // Split in two because "\x00C" would be read as a single hex escape, swallowing the C.
  const auto cr2 = bytes("II\x2a\x00\x10\x00\x00\x00" "CR\x02\x00"sv);
  struct Case {
    const char* name;
    std::string ext;
    std::vector<uint8_t> data;
    std::string want;
  };
  const Case cases[] = {
      {"png named jpg", ".jpg", png, "png"},
      {"jpeg named JPG", ".JPG", jpeg, "jpeg"},
      {"webp", "webp", bytes("RIFF\x10\0\0\0WEBPVP8 "sv), "webp"},
      {"riff that is not webp", ".wav", bytes("RIFF\x10\0\0\0WAVEfmt "sv), "wav"},
      {"short unknown, extension TIF", ".TIF", bytes("abc"sv), "tiff"},
      {"empty, extension jpg", "Jpg", {}, "jpeg"},
      {"empty, no extension", "", {}, ""},
      {"unknown extension kept lower case", ".MOV", bytes("0123456789"sv), "mov"},
      {"tiff named nef", ".nef", tiffLE, "nef"},
      {"tiff named NEF", "NEF", tiffLE, "nef"},
      {"tiff named dng", ".dng", tiffBE, "dng"},
      {"tiff named arw", ".arw", tiffLE, "arw"},
      {"tiff named pef", ".pef", tiffLE, "pef"},
      {"tiff named cr2", ".cr2", tiffLE, "cr2"},
      {"tiff named tif", ".tif", tiffLE, "tiff"},
      {"tiff named png", ".png", tiffBE, "tiff"},
      {"cr2 marker wins", ".jpg", cr2, "cr2"},
      {"avif anywhere wins", ".heic", ftyp(28, "mif1\0\0\0\0heicavif"sv), "avif"},
      {"avis", "", ftyp(24, "avis\0\0\0\0mif1"sv), "avif"},
      {"heic over mif1", ".jpg", ftyp(24, "mif1\0\0\0\0heic"sv), "heic"},
      {"heic before mif1", "", ftyp(24, "heix\0\0\0\0mif1"sv), "heic"},
      {"mif1 alone", ".jpg", ftyp(16, "mif1\0\0\0\0"sv), "heif"},
      {"msf1 alone", "", ftyp(16, "msf1\0\0\0\0"sv), "heif"},
      {"minor version is not a brand", "", ftyp(20, "mif1avif\0\0\0\0"sv), "heif"},
      {"brand past the box size", ".mp4", ftyp(16, "isom\0\0\0\0avif"sv), "mp4"},
      {"box size too small", ".mp4", ftyp(12, "mif1\0\0\0\0heic"sv), "mp4"},
      {"box size zero runs to the end", "", ftyp(0, "mif1\0\0\0\0heic"sv), "heic"},
      {"64-bit box size", "", concat(ftyp(1, "\0\0\0\0\0\0\0\x20"sv), bytes("mif1\0\0\0\0heic"sv)),
       "heic"},
      {"64-bit box size needs 24 bytes", ".x", concat(ftyp(1, "\0\0\0\0\0\0\0\x20"sv), {}), "x"},
      {"too short for ftyp", ".mp4", ftyp(16, "mif"sv), "mp4"},
  };
  for (const auto& c : cases) {
    BytesReader r(c.data);
    auto got = DetectFormat(c.ext, r);
    EXPECT_FALSE(got.err) << c.name;
    EXPECT_EQ(got.format, c.want) << c.name;
  }
}

TEST(ImageFormatTest, DetectFormatLooksAt512Bytes) {
  // Brands beyond the first 512 bytes are not seen, and only 512 bytes are consumed.
  std::vector<uint8_t> data = ftyp(1000, "mif1\0\0\0\0"sv);
  // The box claims 1000 bytes, more than the 600 present, so its size does not hide the avif at
  // 520; only the 512-byte limit does.
  data.resize(600, ' ');
  std::memcpy(data.data() + 520, "avif", 4);
  BytesReader r(data);
  auto got = DetectFormat(".heic", r);
  // The extension alone would give "heic", so "heif" shows that mif1 in the content decided.
  EXPECT_EQ(got.format, "heif");
  EXPECT_EQ(r.Remaining(), 88u);
}

// Hands out one byte and then fails, so the error arrives after a partial read.
class FailingReader final : public Reader {
 public:
  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (calls_++ == 0) {
      dst[0] = 0xff;
      return size_t{1};
    }
    return Fail(Error("disk on fire"));
  }

 private:
  int calls_ = 0;
};

TEST(ImageFormatTest, DetectFormatReadError) {
  FailingReader r;
  auto got = DetectFormat(".JPG", r);
  // The extension comes back with its dot and case, not normalised to "jpeg".
  EXPECT_EQ(got.format, ".JPG");
  EXPECT_EQ(got.err.Text(), "disk on fire");
}

TEST(ImageFormatTest, MapImageFormatToMetadataFormat) {
  struct Case {
    std::string name;
    int want;
  };
  // Plain numbers rather than enumerators, so that renumbering MetadataFormat fails here.
  const Case cases[] = {
      {"jpg", 1}, {".JPEG", 1}, {"tif", 2}, {"TIFF", 2}, {"png", 3},  {".webp", 4}, {"heic", 5}, {"HEIF", 5},
      {"avif", 6}, {"dng", 7},  {"cr2", 8}, {"nef", 9},  {"arw", 10}, {"pef", 11},
  };
  for (const auto& c : cases) {
    auto got = MapImageFormatToMetadataFormat(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(static_cast<int>(*got), c.want) << c.name;
  }
  auto gif = MapImageFormatToMetadataFormat(".GIF");
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().Text(), "unsupported image format: gif");
  EXPECT_FALSE(MapImageFormatToMetadataFormat(""));
}

}  // namespace
}  // namespace orvanta
