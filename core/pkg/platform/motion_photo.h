// Finding the video inside a motion photo: an image file that carries a short MP4 after its
// image data.
//
// Two sources answer, in this order: the XMP metadata of the Motion Photo format (a flag on the
// camera properties and a directory of the items the file holds, the video filling the end of
// the file), and, when the file has none, a scan of its bytes for the header of an embedded MP4
// file. The codec walker of the segmenter tells whether a found video is real and whether it
// plays as it is.
//
// Every operation reads a seekable source and moves its position; callers rewind it. Neither
// route reads the file whole: exiv2 reads the metadata segments and seeks past the image data
// (the TIFF family, which exiv2 would map whole, has its first directory and XMP field read
// here), and the scan reads the end of the file backwards in windows of fixed size and stops at
// the last header, so memory does not grow with the file and the bytes read are bounded. The file
// is outside input: lengths and offsets are checked against the file size, and malformed XML or
// boxes give errors. Stateless and safe to call from any thread on different sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::platform {

// Namespaces behind the Motion Photo format's "Camera" and "Container" prefixes.
inline constexpr std::string_view kCameraNamespace = "http://ns.google.com/photos/1.0/camera/";
inline constexpr std::string_view kContainerNamespace = "http://ns.google.com/photos/1.0/container/";

// The bytes the fallback scan holds at a time (with the 15 bytes a header can reach into the
// window after).
inline constexpr size_t kMp4ScanWindow = 1 << 16;

// The bytes at the end of a file that the fallback scan reads at most: a motion photo's video
// fills the end of the file, and an original that cannot be sought is searched within as many
// bytes (its first ones) already.
inline constexpr int64_t kMaxMp4ScanBytes = 40 << 20;

// Largest video, in bytes, that plays untranscoded (inclusive).
inline constexpr int64_t kMaxUntranscodedVideoSize = 3145728;

// "no motion photo video stream found". Tested by identity.
const Error& ErrNoMotionPhotoVideo();

// One entry of the Motion Photo container directory.
struct motionPhotoContainerItem {
  std::string semantic;  // the item's role: "MotionPhoto" for the video
  std::string mime;
  int64_t length = 0;  // 0 when not given
  bool operator==(const motionPhotoContainerItem&) const = default;
};

// One attribute of an XML element, its name resolved to namespace and local name.
struct XMLAttr {
  std::string space;
  std::string local;
  std::string value;
};

// The offset at which the embedded video starts, or -1 when the file is no motion photo.
// extension is lower case without the dot; fileSize is the size of the whole file. Errors:
// "failed to extract motion photo offset from google xmp: ..." (the scan is not tried then) and
// "failed to extract motion photo offset from mp4 fallback scan: ...".
Result<int64_t> motionPhotoVideoOffset(ReadSeeker& src, std::string_view extension, int64_t fileSize);

struct xmpOffset {
  int64_t offset = -1;
  std::string mime;  // of the video item
};

// The XMP route alone: -1 unless a packet sets the flag and lists items. Errors: "failed to
// detect format: ...", "failed to reset reader: ...", "failed to map image format: ...",
// "failed to decode xmp: ..." (the reader's or a packet's failure), "failed to extract motion
// photo offset from container: ...".
Result<xmpOffset> extractMotionPhotoOffsetGoogleXmp(ReadSeeker& src, std::string_view extension, int64_t fileSize);

struct xmpPacketResult {
  bool motionPhoto = false;
  std::vector<motionPhotoContainerItem> items;
};

// Parses one XMP packet (trailing zero bytes removed): a "Description" element in any namespace
// may set the flag, "Item" elements of the container namespace are the items, in document
// order. XML errors and attribute errors are returned.
Result<xmpPacketResult> parseMotionPhotoXMPPacket(std::span<const uint8_t> packet);

// The first attribute "MotionPhoto" of namespace space decides: its trimmed value as a base-10
// int64, set when 1. Error: "invalid Camera:MotionPhoto value %q: ..." with the raw value.
Result<bool> parseMotionPhotoFlag(const std::vector<XMLAttr>& attrs, std::string_view space);

// "Mime", "Semantic" and "Length" by local name in any namespace, trimmed; a repeated attribute
// overwrites. Error: "invalid Item:Length value %q: ..." with the raw value.
Result<motionPhotoContainerItem> parseContainerItem(const std::vector<XMLAttr>& attrs);

// The first item with role "MotionPhoto" and an empty or "video/..." media type (any case): its
// offset is fileSize - length. -1 without such an item. Error: "invalid MotionPhoto item length
// %d for file size %d" when the length is not in 1..fileSize.
Result<xmpOffset> motionPhotoOffsetFromContainer(int64_t fileSize, const std::vector<motionPhotoContainerItem>& items);

// The last occurrence of the MP4 header pattern (a 24-byte "ftyp" box of brand "mp42") within
// the last kMaxMp4ScanBytes bytes whose bytes to the end hold a video track; -1 otherwise. Scans
// from the end, so only the bytes after the last header and the header's window are read when
// there is one. fileSize is the size the
// position is checked against; the source's own end bounds the scan. Errors: "failed to reset
// reader: ...", "failed to read file for mp4 fallback scan: ...",
// "invalid mp4 offset %d for file size %d" (the pattern at 0, or at or past the size).
Result<int64_t> extractMotionPhotoOffsetMp4HeaderFallback(ReadSeeker& src, int64_t fileSize);

// Whether the video in src (size bytes) must be transcoded: only "avc1" of at most
// kMaxUntranscodedVideoSize bytes plays as it is. No video track: false and
// ErrNoMotionPhotoVideo(). A failed walk: true and "failed to detect av codecs: ...".
struct transcodeDecision {
  bool transcode = false;
  Error err;
};
transcodeDecision needsTranscoding(ReadSeeker& src, int64_t size);

}  // namespace orvanta::platform
