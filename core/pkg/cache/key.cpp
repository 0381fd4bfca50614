/*
 * Makes the keys that identify cached files and maps a key's type to its folder name. The factory
 * functions fix type, part and extension for each kind of entry, so callers pass just ids, names
 * or a segment number, and a part other than -1 comes only from the chunk factory.
 */
#include "cache/key.h"

#include <stdexcept>

#include <fmt/format.h>

#include "utils/file_name.h"

namespace orvanta::cache {

// A default-constructed Key has Type 0, which matches no case and throws.
std::string Key::Prefix() const {
  switch (Type) {
    case kTypeSquare: return "150sq";
    case kType250h: return "250h";
    case kType1920le: return "1920le";
    case kTypePlaylist: return "playlist";
    case kTypeChunk: return "chunk";
    case kTypeGeodata: return "geodata";
    case kTypeOrig: return "orig";
    case kTypeFace: return "face";
    case kTypeLiveOrig: return "live_orig";
    case kTypeLiveWeb: return "live_web";
    default: throw std::invalid_argument(fmt::format("unknown prefix for {}", Type));
  }
}

// Does not go through Prefix, so a key of unknown type can still be printed: chunk 3 of medium 7
// gives "50:7 (3)".
std::string Key::String() const { return fmt::format("{}:{} ({})", Type, Reference, Part); }

Key NewPhotoRepKey(std::string_view rep, int64_t mediaID) {
  if (rep == "150sq") return Key{kTypeSquare, mediaID, -1, "webp", ""};
  if (rep == "250h") return Key{kType250h, mediaID, -1, "webp", ""};
  if (rep == "1920le") return Key{kType1920le, mediaID, -1, "webp", ""};
  if (rep == "orig") return Key{kTypeOrig, mediaID, -1, "webp", "original.webp"};
  if (rep == "live_orig") return Key{kTypeLiveOrig, mediaID, -1, "mp4", ""};
  if (rep == "live_web") return Key{kTypeLiveWeb, mediaID, -1, "mp4", ""};
  throw std::invalid_argument("unknown rep: " + std::string(rep));
}

Key NewOrigKey(int64_t mediaID, std::string_view fileName) {
  std::string extension;
  // "a.tar.gz" gives "gz"; in "v1.2/clip" a slash follows the last dot, so that dot belongs to a
  // folder and the extension stays empty.
  size_t dot = fileName.rfind('.');
  if (dot != std::string_view::npos && fileName.find('/', dot) == std::string_view::npos) {
    extension = fileName.substr(dot + 1);
  }
  return Key{kTypeOrig, mediaID, -1, std::move(extension), SanitizeFileName(fileName)};
}

Key NewVideoPreviewOrigKey(int64_t mediaID) { return Key{kTypeOrig, mediaID, -1, "webp", "preview.webp"}; }

Key NewPlaylistKey(int64_t mediaID) { return Key{kTypePlaylist, mediaID, -1, "m3u8", ""}; }

Key NewVideoChunkKey(int64_t mediaID, int64_t segment) { return Key{kTypeChunk, mediaID, segment, "m4s", ""}; }

Key NewFaceKey(int64_t faceID) { return Key{kTypeFace, faceID, -1, "jpg", ""}; }

}  // namespace orvanta::cache
