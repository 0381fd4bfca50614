// Test support for image work: marked pictures made with libvips, EXIF orientation written with
// exiv2, and a HEIF rotation box added to a HEIC written by libvips (which writes none itself).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <vips/vips8>

#include "media/read_closer_with_size.h"
#include "platform/image_decode.h"
#include "platform/tools_testing.h"
#include "utils/fs_testing.h"

namespace orvanta::platform::image_testing {

// A w x h grey RGB picture with a red block in its top-left corner (a quarter of each side).
inline vips::VImage MarkedImage(int w, int h) {
  InitVips();
  vips::VImage im = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 128;
  im = im.cast(VIPS_FORMAT_UCHAR).copy_memory();
  im.draw_rect({255, 0, 0}, 0, 0, w / 4, h / 4, vips::VImage::option()->set("fill", true));
  return im;
}

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight, None };

// The corner whose pixel two pixels in from the edges is clearly red.
inline Corner RedCorner(const vips::VImage& im) {
  auto red = [&](int x, int y) {
    std::vector<double> p = im.getpoint(x, y);
    return p.size() >= 3 && p[0] > 200 && p[1] < 60 && p[2] < 60;
  };
  const int r = im.width() - 3, b = im.height() - 3;
  if (red(2, 2)) return Corner::TopLeft;
  if (red(r, 2)) return Corner::TopRight;
  if (red(2, b)) return Corner::BottomLeft;
  if (red(r, b)) return Corner::BottomRight;
  return Corner::None;
}

// Hands out the first upTo bytes, then fails with "disk on fire" instead of going on.
class CutReader final : public media::ReadCloserWithSize {
 public:
  CutReader(std::vector<uint8_t> bytes, size_t upTo) : bytes_(std::move(bytes)), upTo_(std::min(upTo, bytes_.size())) {}
  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (pos_ >= upTo_) return Fail(Error("disk on fire"));
    size_t n = std::min(dst.size(), upTo_ - pos_);
    std::memcpy(dst.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Close() override { return {}; }
  Error Release() override { return {}; }
  Error Reset() override {
    pos_ = 0;
    return {};
  }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;
  size_t upTo_;
  size_t pos_ = 0;
};

// The bytes in memory as a reader that can be read and rewound but not sought, as a stream from
// a host that is no file; it counts its rewinds.
class StreamReader final : public media::ReadCloserWithSize {
 public:
  explicit StreamReader(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(std::span<uint8_t> dst) override {
    const size_t n = std::min(dst.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + ptrdiff_t(pos_), n, dst.begin());
    pos_ += n;
    return n;
  }
  Error Close() override { return {}; }
  Error Release() override { return {}; }
  Error Reset() override {
    pos_ = 0;
    ++resets_;
    return {};
  }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }

  // Where the next read starts.
  size_t Position() const { return pos_; }
  int Resets() const { return resets_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  int resets_ = 0;
};

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// A WebP file (RIFF) with an unknown chunk of n zero bytes put before its "EXIF" chunk (at the
// end when it has none): a large file whose orientation lies far from its start.
inline std::vector<uint8_t> PaddedWebP(const std::vector<uint8_t>& webp, size_t n) {
  auto le32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
  };
  size_t at = 12;
  while (at + 8 <= webp.size() && std::memcmp(&webp[at], "EXIF", 4) != 0) {
    uint32_t size = le32(webp, at + 4);
    at += 8 + size + (size & 1);
  }
  at = std::min(at, webp.size());
  n += n & 1;
  std::vector<uint8_t> out(webp.begin(), webp.begin() + ptrdiff_t(at));
  const uint8_t header[8] = {'P', 'A', 'D', 'D', uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  out.insert(out.end(), header, header + 8);
  out.resize(out.size() + n);
  out.insert(out.end(), webp.begin() + ptrdiff_t(at), webp.end());
  const uint32_t riff = uint32_t(out.size() - 8);
  for (int i = 0; i < 4; i++) out[4 + size_t(i)] = uint8_t(riff >> (8 * i));
  return out;
}

// A GIF of a few dozen bytes whose screen and single image declare w x h pixels: a two-colour
// table and coded data that ends at once (a clear code and the end code), so that every pixel a
// decoder makes is its own fill.
inline std::vector<uint8_t> DeclaredGif(uint16_t w, uint16_t h) {
  auto le16 = [](std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  };
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
  le16(gif, w);
  le16(gif, h);
  gif.insert(gif.end(), {0x00, 0x00, 0x00});  // no global colour table
  gif.push_back(0x2c);                        // image descriptor at 0, 0
  le16(gif, 0);
  le16(gif, 0);
  le16(gif, w);
  le16(gif, h);
  gif.push_back(0x80);                                        // a local table of two colours
  gif.insert(gif.end(), {0, 0, 0, 255, 255, 255});            // black, white
  gif.insert(gif.end(), {0x02, 0x01, 0x2c, 0x00});            // code size 2; codes 4 and 5 in 3 bits
  gif.push_back(0x3b);                                        // trailer
  return gif;
}

// A PNG that libvips wrote of a small picture, with its header rewritten to declare w x h pixels:
// its image data ends long before a picture of that size would.
inline std::vector<uint8_t> DeclaredPng(uint32_t w, uint32_t h) {
  void* buf = nullptr;
  size_t len = 0;
  MarkedImage(16, 12).write_to_buffer(".png", &buf, &len);
  std::vector<uint8_t> png(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  g_free(buf);
  // The signature, then the IHDR chunk: length, "IHDR", width and height first in its 13 bytes, CRC.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) png[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  put32(16, w);
  put32(20, h);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 12; i < 29; i++) {
    crc ^= png[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32(29, ~crc);
  return png;
}

// The bytes of a small JPEG of MarkedImage(width, 32) brightened by shade, which tells such
// pictures apart.
inline std::vector<uint8_t> ShadedJpeg(int shade, int width = 48) {
  vips::VImage im = MarkedImage(width, 32) + shade;
  void* buf = nullptr;
  size_t size = 0;
  im.cast(VIPS_FORMAT_UCHAR).write_to_buffer(".jpg", &buf, &size);
  std::vector<uint8_t> out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + size);
  g_free(buf);
  return out;
}

// A w x h JPEG whose content is its own for each seed, with the make "Orvanta" and a capture time
// of its own in May 2024 (seeds below 672 each get another hour): a camera's photo for backups.
inline void WriteDatedPhoto(const std::string& path, int seed, int w = 640, int h = 480) {
  vips::VImage im = vips::VImage::xyz(w, h).extract_band(0) * (1 + seed % 5) +
                    vips::VImage::xyz(w, h).extract_band(1) * (seed + 1) / 3;
  im = (im % 256).cast(VIPS_FORMAT_UCHAR);
  im = im.bandjoin({im.rot180(), im.flip(VIPS_DIRECTION_HORIZONTAL)});
  im.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 85));
  char taken[32];
  std::snprintf(taken, sizeof taken, "2024:05:%02d %02d:%02d:00", 1 + (seed / 24) % 28, seed % 24, seed % 60);
  auto img = Exiv2::ImageFactory::open(path);
  img->readMetadata();
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Orvanta";
  exif["Exif.Photo.DateTimeOriginal"] = taken;
  img->setExifData(exif);
  img->writeMetadata();
}

// Replaces the file's EXIF with one whose "Exif.Image.Orientation" holds value, stored as an
// unsigned short or, with asLong, as an unsigned long.
inline void SetOrientation(const std::string& path, uint32_t value, bool asLong = false) {
  auto img = Exiv2::ImageFactory::open(path);
  img->readMetadata();
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Orvanta";
  if (asLong) {
    exif["Exif.Image.Orientation"] = value;
  } else {
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(value);
  }
  img->setExifData(exif);
  img->writeMetadata();
}

// An EXIF block as a JPEG's APP1 segment holds it ("Exif\0\0" and the TIFF structure) whose
// "Exif.Image.Orientation" is value.
inline std::vector<uint8_t> ExifWithOrientation(uint16_t value) {
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Orvanta";
  exif["Exif.Image.Orientation"] = value;
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
  static constexpr uint8_t kHeader[] = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<uint8_t> out(sizeof kHeader + blob.size());
  std::copy(std::begin(kHeader), std::end(kHeader), out.begin());
  std::copy(blob.begin(), blob.end(), out.begin() + sizeof kHeader);
  return out;
}

// Saves im by the path's suffix (.jpg, .png, .webp, .heic, .avif, .tif, .gif) with an EXIF
// orientation when it is not 0 (HEIF: none, not even an empty EXIF block, when it is 0). A PNG
// carries it in an "eXIf" chunk, as cameras and libvips write it (exiv2 would write a text
// chunk that neither libvips nor the thumbnail tool reads).
// HEIC and AVIF are encoded by the `vips` tool from a JPEG or PNG: exiv2 cannot write them, and
// the encoders keep allocations past the end of a process, which the leak checker would report.
inline void Save(const vips::VImage& im, const std::string& path, int orientation = 0) {
  if (path.ends_with(".heic") || path.ends_with(".avif")) {
    std::string from = path + (orientation != 0 ? ".jpg" : ".png");
    Save(im, from, orientation);
    std::vector<std::string> args = {"heifsave", from, path, "--compression", path.ends_with(".heic") ? "hevc" : "av1"};
    if (orientation == 0) args.emplace_back("--strip");
    tools_testing::MustRun("vips", args);
    std::remove(from.c_str());
    return;
  }
  if (path.ends_with(".png") && orientation != 0) {
    std::vector<uint8_t> exif = ExifWithOrientation(static_cast<uint16_t>(orientation));
    vips::VImage tagged = im.copy();
    tagged.set("exif-data", nullptr, exif.data(), exif.size());
    tagged.pngsave(path.c_str());
    return;
  }
  if (path.ends_with(".jpg")) {
    im.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 95));
  } else {
    im.write_to_file(path.c_str());
  }
  if (orientation != 0) SetOrientation(path, static_cast<uint32_t>(orientation));
}

namespace detail {

inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline uint64_t beN(const std::vector<uint8_t>& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | b[at + size_t(i)];
  return v;
}
inline void putN(std::vector<uint8_t>& b, size_t at, int n, uint64_t v) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) b[at + size_t(i)] = uint8_t(v);
}

struct Box {
  std::string type;
  std::vector<uint8_t> bytes;  // the whole box, header included (32-bit sizes only)
};

inline std::vector<Box> children(const std::vector<uint8_t>& b, size_t from, size_t to) {
  std::vector<Box> out;
  while (from + 8 <= to) {
    uint32_t size = be32(b, from);
    if (size < 8 || from + size > to) throw std::runtime_error("unexpected HEIF box layout");
    out.push_back({std::string(reinterpret_cast<const char*>(&b[from + 4]), 4),
                   std::vector<uint8_t>(b.begin() + ptrdiff_t(from), b.begin() + ptrdiff_t(from + size))});
    from += size;
  }
  return out;
}

inline std::vector<uint8_t> box(const std::string& type, const std::vector<uint8_t>& header,
                                const std::vector<Box>& kids) {
  std::vector<uint8_t> out(8);
  std::memcpy(&out[4], type.data(), 4);
  out.insert(out.end(), header.begin(), header.end());
  for (const Box& k : kids) out.insert(out.end(), k.bytes.begin(), k.bytes.end());
  putN(out, 0, 4, out.size());
  return out;
}

}  // namespace detail

// Adds an "irot" property (turns counter-clockwise in quarter turns) to the primary item of a
// HEIF file as libvips writes it (32-bit boxes; ipma with 7-bit indexes), moving the file
// offsets in "iloc" by the growth of "meta".
inline void AddHeifRotation(const std::string& path, int quarterTurnsCCW) {
  using namespace detail;
  std::vector<uint8_t> f = fs_testing::ReadBytes(path);
  std::vector<Box> top = children(f, 0, f.size());
  std::vector<uint8_t> out;
  for (const Box& t : top) {
    if (t.type != "meta") {
      out.insert(out.end(), t.bytes.begin(), t.bytes.end());
      continue;
    }
    const std::vector<uint8_t>& m = t.bytes;
    std::vector<uint8_t> metaHeader(m.begin() + 8, m.begin() + 12);
    std::vector<Box> kids = children(m, 12, m.size());
    uint32_t primary = 0;
    for (const Box& k : kids) {
      if (k.type == "pitm") primary = uint32_t(beN(k.bytes, 12, 2));
    }
    int grow = 0;
    for (Box& k : kids) {
      if (k.type != "iprp") continue;
      std::vector<Box> props = children(k.bytes, 8, k.bytes.size());
      int index = 0;
      for (Box& p : props) {
        if (p.type == "ipco") {
          std::vector<Box> items = children(p.bytes, 8, p.bytes.size());
          items.push_back({"irot", {0, 0, 0, 9, 'i', 'r', 'o', 't', uint8_t(quarterTurnsCCW & 3)}});
          index = static_cast<int>(items.size());
          p.bytes = box("ipco", {}, items);
          grow += 9;
        }
      }
      for (Box& p : props) {
        if (p.type != "ipma") continue;
        std::vector<uint8_t>& b = p.bytes;
        if (b[8] != 0 || (b[11] & 1) != 0) throw std::runtime_error("unexpected ipma form");
        uint32_t count = be32(b, 12);
        size_t at = 16;
        for (uint32_t i = 0; i < count; i++) {
          uint32_t id = uint32_t(beN(b, at, 2));
          uint8_t n = b[at + 2];
          if (id == primary) {
            b[at + 2] = uint8_t(n + 1);
            b.insert(b.begin() + ptrdiff_t(at + 3 + n), uint8_t(0x80 | index));
            putN(b, 0, 4, b.size());
            grow += 1;
            break;
          }
          at += 3 + n;
        }
      }
      k.bytes = box("iprp", {}, props);
    }
    for (Box& k : kids) {
      if (k.type != "iloc") continue;
      std::vector<uint8_t>& b = k.bytes;
      int version = b[8];
      int offSize = b[12] >> 4, lenSize = b[12] & 15, baseSize = b[13] >> 4;
      int idxSize = version >= 1 ? (b[13] & 15) : 0;
      size_t at = 14;
      uint32_t items = uint32_t(beN(b, at, version < 2 ? 2 : 4));
      at += version < 2 ? 2 : 4;
      for (uint32_t i = 0; i < items; i++) {
        at += version < 2 ? 2 : 4;
        int method = 0;
        if (version >= 1) {
          method = b[at + 1] & 15;
          at += 2;
        }
        at += 2;  // data reference index
        size_t baseAt = at;
        at += size_t(baseSize);
        uint32_t extents = uint32_t(beN(b, at, 2));
        at += 2;
        if (method == 0 && baseSize > 0) putN(b, baseAt, baseSize, beN(b, baseAt, baseSize) + uint64_t(grow));
        for (uint32_t e = 0; e < extents; e++) {
          at += size_t(idxSize);
          if (method == 0 && baseSize == 0) putN(b, at, offSize, beN(b, at, offSize) + uint64_t(grow));
          at += size_t(offSize + lenSize);
        }
      }
    }
    std::vector<uint8_t> meta = box("meta", metaHeader, kids);
    out.insert(out.end(), meta.begin(), meta.end());
  }
  WriteBytes(path, out);
}

}  // namespace orvanta::platform::image_testing
