// Image formats told from the first bytes of a file and its extension. Pure functions.
//
// Format names are lower case: "png", "jpeg", "webp", "tiff", "cr2", "dng", "nef", "pef",
// "arw", "heic", "heif", "avif", or any other lower-cased extension.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta {

// The content decides where it can: PNG, JPEG and WebP signatures; TIFF-based files ("cr2" by
// its marker, else the raw extension "dng", "nef", "pef", "arw" or "cr2", else "tiff"); ISO
// media files by their brands ("avif" before "heic" before "heif"). Otherwise the extension,
// lower-cased without its dot, with "jpg" read as "jpeg" and "tif" as "tiff".
//
// Reads (and consumes) up to 512 bytes; a short or empty source is fine. A read error returns
// the extension as given together with the error.
struct DetectedFormat {
  std::string format;
  Error err;
};
DetectedFormat DetectFormat(std::string_view extension, Reader& source);
// The same on bytes already read (only the first 512 count).
std::string DetectFormatFromHeader(std::string_view extension, std::span<const uint8_t> header);

// Format kinds of the image-metadata reader.
enum class MetadataFormat : int {
  JPEG = 1,
  TIFF = 2,
  PNG = 3,
  WebP = 4,
  HEIF = 5,
  AVIF = 6,
  DNG = 7,
  CR2 = 8,
  NEF = 9,
  ARW = 10,
  PEF = 11,
};

// A format name or extension (any case, with or without the dot) as a metadata format kind;
// others give "unsupported image format: <normalised name>".
Result<MetadataFormat> MapImageFormatToMetadataFormat(std::string_view name);

}  // namespace orvanta
