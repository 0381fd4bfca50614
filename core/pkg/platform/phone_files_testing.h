// Test support for the files phones write: Apple maker notes that carry a live photo's content
// identifier, JPEGs with an XMP packet, and MP4s with the 24-byte "mp42" file-type box that
// motion photos embed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include "platform/exiv2_setup.h"
#include "utils/bytes.h"

namespace orvanta::platform::phone_files_testing {

// Assembles an Apple maker note: header, byte order, entries, and after them the values that do
// not fit an entry.
class MakerNote {
 public:
  explicit MakerNote(bool little) : little_(little) {}

  // An entry of type 2 whose value is text (its count includes what the text holds, so add the
  // zero byte yourself); longer than 4 bytes it goes behind the entries.
  MakerNote& Text(uint16_t tag, std::string_view text) { return Raw(tag, 2, text); }
  MakerNote& Raw(uint16_t tag, uint16_t type, std::string_view value) {
    entries_.push_back({tag, type, static_cast<uint32_t>(value.size()), std::string(value), std::nullopt});
    return *this;
  }
  // An entry whose count and offset are given as they are.
  MakerNote& At(uint16_t tag, uint32_t count, uint32_t offset) {
    entries_.push_back({tag, 2, count, "", offset});
    return *this;
  }

  orvanta::Bytes Bytes() const {
    orvanta::Bytes out = {'A', 'p', 'p', 'l', 'e', ' ', 'i', 'O', 'S', 0, 0, 1};
    out.push_back(little_ ? 'I' : 'M');
    out.push_back(little_ ? 'I' : 'M');
    put(out, static_cast<uint16_t>(entries_.size()), 2);
    orvanta::Bytes tail;
    size_t dataStart = out.size() + 12 * entries_.size();
    for (const Entry& e : entries_) {
      put(out, e.tag, 2);
      put(out, e.type, 2);
      put(out, e.count, 4);
      if (e.offset) {
        put(out, *e.offset, 4);
      } else if (e.value.size() <= 4) {
        std::string v = e.value;
        v.resize(4, '\0');
        out.insert(out.end(), v.begin(), v.end());
      } else {
        put(out, static_cast<uint32_t>(dataStart + tail.size()), 4);
        tail.insert(tail.end(), e.value.begin(), e.value.end());
      }
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }

 private:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string value;
    std::optional<uint32_t> offset;
  };
  void put(orvanta::Bytes& out, uint32_t v, int n) const {
    for (int i = 0; i < n; i++) {
      int shift = little_ ? 8 * i : 8 * (n - 1 - i);
      out.push_back(static_cast<uint8_t>(v >> shift));
    }
  }

  bool little_;
  std::vector<Entry> entries_;
};

// Writes the note as the raw value of Exif.Photo.MakerNote of an existing image, with the make.
inline void WriteMakerNote(const std::string& path, const Bytes& note) {
  InitExiv2();
  auto image = Exiv2::ImageFactory::open(path);
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  exif["Exif.Image.Make"] = "Apple";
  Exiv2::DataValue value(Exiv2::undefined);
  value.read(note.data(), static_cast<long>(note.size()));
  exif.add(Exiv2::ExifKey("Exif.Photo.MakerNote"), &value);
  image->setExifData(exif);
  image->writeMetadata();
}

// A JPEG with an XMP packet in an APP1 segment right after its start marker.
inline Bytes JpegWithXmp(const Bytes& jpeg, std::string_view xmp) {
  constexpr std::string_view kXmpSignature("http://ns.adobe.com/xap/1.0/\0", 29);
  Bytes app1(kXmpSignature.begin(), kXmpSignature.end());
  app1.insert(app1.end(), xmp.begin(), xmp.end());
  const size_t len = app1.size() + 2;
  Bytes out = {jpeg[0], jpeg[1], 0xFF, 0xE1, uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// An MP4 written by ffmpeg with its file-type box replaced by the 24-byte "mp42" box that phones
// write and the motion search looks for. ffmpeg's own box is longer and followed by an empty
// "free" box; the difference becomes a "free" box, so every later offset stays where it was.
// With `size` given, a "free" box at the end brings the file to exactly that size.
inline Bytes WithMp42Header(Bytes mp4, size_t size = 0) {
  auto put32 = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  const size_t ftyp = mp4.size() >= 8 ? (size_t(mp4[2]) << 8) | mp4[3] : 0;
  const Bytes emptyFree = {0, 0, 0, 8, 'f', 'r', 'e', 'e'};
  EXPECT_TRUE(ftyp >= 24 && mp4.size() >= ftyp + 8 && std::equal(mp4.begin() + 4, mp4.begin() + 8, "ftyp") &&
              std::equal(emptyFree.begin(), emptyFree.end(), mp4.begin() + ftyp))
      << "not ffmpeg's file-type box followed by an empty free box";
  if (ftyp < 24 || mp4.size() < ftyp + 8) return mp4;
  Bytes header(ftyp + 8, 0);
  put32(header, 0, 24);
  std::copy_n("ftypmp42\0\0\0\0isommp42", 20, header.begin() + 4);
  put32(header, 24, uint32_t(ftyp + 8 - 24));
  std::copy_n("free", 4, header.begin() + 28);
  std::copy(header.begin(), header.end(), mp4.begin());
  if (size > 0) {
    EXPECT_GE(size, mp4.size() + 8) << "the padding needs a box of its own";
    if (size < mp4.size() + 8) return mp4;
    Bytes pad(size - mp4.size(), 0);
    put32(pad, 0, uint32_t(pad.size()));
    std::copy_n("free", 4, pad.begin() + 4);
    mp4.insert(mp4.end(), pad.begin(), pad.end());
  }
  return mp4;
}

}  // namespace orvanta::platform::phone_files_testing
