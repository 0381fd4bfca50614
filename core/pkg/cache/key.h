// The identity of one cached file and the layout of the cache folder.
//
// A Key names one file below the cache folder; its Type picks the sub-folder:
//
//   10 "150sq"   square thumbnail               150sq/REF.webp
//   20 "250h"    thumbnail, at most 250 high    250h/REF.webp
//   30 "1920le"  large image, longer edge 1920  1920le/REF.webp
//   40 "playlist" HLS playlist                  playlist/REF.m3u8
//   50 "chunk"   one HLS segment                chunk/REF_PART.m4s
//   60 "geodata" (the folder only)
//   70 "orig"    the original, or an image standing for it: orig/REF/<FileName>
//   80 "face"    JPEG crop of one face          face/FACEID.jpg
//   90 "live_orig", 100 "live_web": the video of a live or motion photo, REF.mp4
//
// REF is the reference printed "%06d" (at least six digits), PART the part printed "%04d". A
// Part of -1 marks an entry that is one file. FileName is used by type 70 only.
//
// A type not in the table and a representation name NewPhotoRepKey does not know are broken
// invariants of the caller: Prefix and NewPhotoRepKey throw std::invalid_argument ("unknown
// prefix for %d", "unknown rep: <name>").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::cache {

inline constexpr int64_t kTypeSquare = 10;
inline constexpr int64_t kType250h = 20;
inline constexpr int64_t kType1920le = 30;
inline constexpr int64_t kTypePlaylist = 40;
inline constexpr int64_t kTypeChunk = 50;
inline constexpr int64_t kTypeGeodata = 60;
inline constexpr int64_t kTypeOrig = 70;
inline constexpr int64_t kTypeFace = 80;
inline constexpr int64_t kTypeLiveOrig = 90;
inline constexpr int64_t kTypeLiveWeb = 100;

struct Key {
  int64_t Type = 0;
  int64_t Reference = 0;  // the local media id; the face id for type 80
  int64_t Part = -1;      // -1: one file; else the part (segment) number
  std::string Extension;  // without the dot
  std::string FileName;   // type 70 only: the name inside the medium's own folder

  // The type's folder name.
  std::string Prefix() const;
  // "type:reference (part)", as error messages and logs show keys.
  std::string String() const;

  friend bool operator==(const Key&, const Key&) = default;
};

// "150sq", "250h", "1920le" (webp), "orig" (type 70, "original.webp"), "live_orig" and
// "live_web" (mp4).
Key NewPhotoRepKey(std::string_view rep, int64_t mediaID);
// Type 70 under the sanitised file name ("unnamed" for an empty name or ".."); the extension is
// what follows the last dot of the name as given, empty without a dot or when a "/" follows it.
Key NewOrigKey(int64_t mediaID, std::string_view fileName);
// Type 70, "preview.webp".
Key NewVideoPreviewOrigKey(int64_t mediaID);
Key NewPlaylistKey(int64_t mediaID);
Key NewVideoChunkKey(int64_t mediaID, int64_t segment);
Key NewFaceKey(int64_t faceID);

}  // namespace orvanta::cache
