// EXIF, IPTC and XMP tags of an image, read by exiv2 through a seekable reader.
//
// Tags carry the common tag names, not exiv2's keys; only the tags that photo metadata and the
// keyword indexer use are delivered (kept in one table in tags.cpp):
//   EXIF (image directory)  Make, Model, ModifyDate, Orientation, ImageDescription
//   EXIF (Exif directory)   DateTimeOriginal, OffsetTime, OffsetTimeOriginal, FNumber,
//                           ExposureTime, FocalLength, ISO, ExifImageWidth, ExifImageHeight,
//                           UserComment (its character-set prefix removed)
//   EXIF (GPS directory)    GPSLatitudeRef, GPSLatitude, GPSLongitudeRef, GPSLongitude
//   XMP                     Description, ImageDescription (the x-default text of a language
//                           alternative), DateTimeOriginal, CreateDate, Subject, Keywords
//   IPTC                    Caption-Abstract, Keywords, DateCreated ("YYYY-MM-DD"),
//                           TimeCreated ("HH:MM:SS±hh:mm")
// The thumbnail's directory is never read, so its tags cannot replace the image's.
//
// Stateless; safe from any thread with one reader per call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"
#include "utils/image_format.h"
#include "utils/reader.h"

namespace orvanta::photo {

struct URational {
  uint32_t Num = 0;
  uint32_t Den = 0;
  friend bool operator==(const URational&, const URational&) = default;
};
struct SRational {
  int32_t Num = 0;
  int32_t Den = 0;
  friend bool operator==(const SRational&, const SRational&) = default;
};

// One value of a tag: a text, a 16- or 32-bit unsigned integer or a rational.
using TagScalar = std::variant<std::string, uint16_t, uint32_t, URational, SRational>;
// A tag's value: one scalar, or a list of them (several numbers, an XMP bag or sequence).
using TagList = std::vector<TagScalar>;
using TagValue = std::variant<std::string, uint16_t, uint32_t, URational, SRational, TagList>;

enum class TagSource { Exif, Iptc, Xmp };

// Tag name to value, one map per source.
using TagMap = std::map<std::string, TagValue, std::less<>>;
struct TagSets {
  TagMap Exif;
  TagMap Iptc;
  TagMap Xmp;

  TagMap& Of(TagSource source);
  // The tag's value when it holds a T (a tag of another kind counts as absent).
  template <class T>
  static const T* Get(const TagMap& tags, std::string_view name) {
    auto it = tags.find(name);
    return it == tags.end() ? nullptr : std::get_if<T>(&it->second);
  }
};

// Which sources a decode delivers; the pixel size is always read.
struct TagSourceSet {
  bool Exif = true;
  bool Iptc = true;
  bool Xmp = true;
};

using TagHandler = std::function<void(TagSource source, const std::string& name, const TagValue& value)>;

struct PixelSize {
  int Width = 0;
  int Height = 0;
};

// Decodes the image of the given format from the reader's first byte with exiv2 and calls
// handler for every tag of the chosen sources, in the order exiv2 lists them (EXIF, IPTC, XMP).
// Returns the image's pixel size as the format's header states it (0 when it has none). The
// reader is left anywhere. Errors: "failed to get image size: <cause>" when the reader cannot
// seek to its end, the reader's own error when a read or seek fails, and exiv2's own text, of
// kind Undecodable, when the image it read does not decode (content that is not of the format, a
// damaged file). TIFF-based formats are read whole into memory; one larger than 1 GiB gives
// "image too large to read its metadata".
Result<PixelSize> DecodeTags(ReadSeeker& reader, MetadataFormat format, TagSourceSet sources,
                             const TagHandler& handler);

}  // namespace orvanta::photo
