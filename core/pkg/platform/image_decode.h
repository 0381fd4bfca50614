// Decoding photos upright and reading their displayed size, with libvips (libjpeg, libpng,
// giflib, libtiff, libwebp and libheif underneath) and exiv2 for the EXIF orientation.
//
// Formats are told by DetectFormat (utils/image_format.h) from the type and the first
// kDetectBufferSize bytes of the source, read with one Read call:
//   - "png", "jpg", "jpeg", "gif", "bmp", "tiff": the general decoders;
//   - "webp": libwebp;
//   - "heic", "heif": libheif, which applies the container's own rotation and mirroring; the
//     EXIF orientation is not applied on top of it;
//   - anything else: "unsupported image format: <format>".
// Orientation: the pixels are turned as the thumbnail tool (libvips' autorotation) turns them, so
// that the decoded picture, the displayed size and the tool's outputs agree: JPEG, PNG and WebP
// by the EXIF block their container holds (the APP1 segment, the "eXIf" chunk, the "EXIF"
// chunk), read with getExifOrientation; TIFF by its own Orientation tag; GIF and BMP not at all.
// PNG and JPEG are streamed from the source. The decoders of the others seek in the file or
// take it whole, so the source is read to its end first: into memory up to
// kMaxImageSourceInMemory bytes, beyond that into a private temporary file (0600, unnamed where
// the file system allows, in the temporary folder: $TMPDIR or /tmp) that libvips maps and reads
// only where it needs to, and that is gone when the call returns.
//
// Decoded images live in memory (no lazy reads from the source remain), so the source may be
// closed once a call returns. Every function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <vips/vips8>

#include "platform/types.h"
#include "utils/error.h"
#include "utils/model_image.h"
#include "utils/reader.h"
#include "utils/slog.h"

namespace orvanta::platform {

// Starts libvips once for the process; the functions here call it themselves.
void InitVips();

// How many bytes format detection reads (one Read call; fewer are fine).
inline constexpr size_t kDetectBufferSize = 8096;

// The largest source read whole that is held in memory; a larger one goes to a temporary file.
inline constexpr size_t kMaxImageSourceInMemory = 16 << 20;

// The most pixels decoded in process at once (after a JPEG's shrink while decoding). The size is
// read from the header first; a larger picture gives "image too large: <w>x<h> pixels" without
// being decoded, as a few hundred bytes of GIF or PNG can declare a picture of gigabytes. At the
// limit a decode takes about 200 MB (RGBA, and the decoder's frame beside it for a GIF), so that
// the few decodes that run side by side stay within a desktop's memory.
inline constexpr int64_t kMaxDecodePixels = 50'000'000;

// The most pixels a picture may declare for representations to be made of it at all, by either
// engine. The largest photos that cameras make are composites of several exposures of about 400
// megapixels (single exposures reach 200); a larger header is no photo's, like the few hundred
// bytes of GIF or PNG declaring 30000 x 30000 (900 megapixels) that would keep the thumbnail tool
// busy for minutes and gigabytes. The limit leaves every photo a quarter of headroom.
inline constexpr int64_t kMaxPicturePixels = 500'000'000;

// The payload of "image too large": the size of the refused picture (as decoded, so a JPEG
// shrunk while decoding counts by its shrunk size).
struct ImageTooLarge {
  Dimensions Size;
};

// "image too large: <w>x<h> pixels", of kind Undecodable with the payload ImageTooLarge, when
// size has more than limit pixels; else no error.
Error CheckPixelCount(Dimensions size, int64_t limit);

// A picture file's header as libvips reads it, without decoding a pixel: the size as stored and
// the orientation by which libvips (and so the thumbnail tool) turns it.
struct PictureHeader {
  Dimensions Stored;
  int Orientation = 1;
  // The size as the tool shows it: swapped for the orientations 5 to 8.
  Dimensions Shown() const;
};

// Reads the header of the file at path. Errors: "open <path>: <reason>" when the file cannot be
// opened, libvips' text (kind Undecodable) for bytes it cannot read as a picture's header.
Result<PictureHeader> ReadPictureHeader(const std::string& path);

// The EXIF orientation (1 to 8, or any other value stored) of the first EXIF block in bytes:
// the first TIFF header ("II*\0" or "MM\0*") found. No block gives 1. Of the tags named
// "Orientation" in the image directories and their sub-directories (the thumbnail's directory
// is left out) whose value is a non-empty list of unsigned shorts, the last one's first number
// counts; tags of another shape are ignored. A block that cannot be parsed at all gives "exif:
// <reason>".
Result<int> getExifOrientation(std::span<const uint8_t> bytes);

// The image turned by an EXIF orientation: 2 mirror left-right, 3 rotate 180°, 4 mirror
// top-bottom, 5 transpose, 6 rotate 90° clockwise, 7 transverse, 8 rotate 90° counter-clockwise,
// anything else unchanged. The result is lazy over im.
vips::VImage applyOrientation(const vips::VImage& im, int orientation);

// The image turned by the orientation that getExifOrientation finds in exif (the bytes of the
// file or its EXIF block); its error is returned as it is, and the image is then unchanged.
Result<vips::VImage> fixOrientation(const vips::VImage& im, std::span<const uint8_t> exif);

// The smallest output a caller needs, for decoders that can scale while they decode (JPEG by
// 1/2, 1/4 or 1/8): a box of Width x Height (Width == Height: a square cut from the image, side
// Width; a side of 0 or less is free). The decoded image then still covers the box as
// computeTargetSize fits it. Both zero: full size.
struct DecodeHint {
  int Width = 0;
  int Height = 0;
};

// An image decoded upright, and the displayed size of the whole picture it was decoded from,
// which is larger than the image when the decoder shrank it on the way.
struct DecodedImage {
  vips::VImage Image;
  Dimensions Full;
};

// Decodes the image upright into memory. The source is read from its current position to its
// end at most. Errors: a read error of the source (end of data is none), also one that libvips
// would take for the end of the file, a failure to write the temporary file, "unsupported image
// format: <format>", "image too large: <w>x<h> pixels" (CheckPixelCount with kMaxDecodePixels),
// libvips' own text for a damaged file, and the EXIF error of a WebP's
// orientation (a JPEG or PNG whose EXIF block cannot be read is left as stored). Logs "done
// decoding" and, for WebP, "done fixing orientation" at DEBUG with "format" and "duration".
Result<vips::VImage> readAndDecode(Reader& source, std::string_view type, const slog::Logger& logger);

// readAndDecode, shrinking while decoding as far as the hint allows.
Result<DecodedImage> readAndDecodeForBox(Reader& source, std::string_view type, const slog::Logger& logger,
                                         DecodeHint hint);

// The displayed size of an image: width and height from the header (HEIF: "failed to read heic
// file: <cause>", "failed to read heic config: <cause>"), swapped for orientations 5 to 8 as
// readAndDecode and the thumbnail tool turn the pixels; an EXIF block that cannot be read gives
// getExifOrientation's error. HEIF: the size libheif reports after its own rotation; a HEIF
// without EXIF is no error, a damaged EXIF block gives "failed to extract exif from heic file:
// <cause>". Other formats: "unsupported format".
Result<Dimensions> getImageSize(Reader& source, std::string_view type);

// The image as 8-bit sRGB with alpha, premultiplied (opaque when it has none), for the face
// models: grey and CMYK are converted, 16-bit channels keep their upper 8 bits. libvips' text
// when a conversion fails.
Result<RGBAImage> ToRGBAImage(const vips::VImage& im);

}  // namespace orvanta::platform
