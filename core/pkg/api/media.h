// Records of the media and upload endpoints (the operations are methods of ApiClient, api/api.h).
//
// Upload of one item: CreatePhotoMediaRequest or CreateVideoMediaRequest announces it and
// answers one presigned address per file; each encrypted file is PUT there (with the header
// X-Checksum-XXH3 when the answer asks for it); ConfirmUpload then names the XXH3 of every file
// under its storage key. Creation and confirmation answer a StatusAnswer: status 409 means the
// service already holds the item (the record decoded from the answer's body comes with it). Any
// other unexpected status is an error of kind RestStatus (507: the account's storage is full).
//
// The JSON keys of these records are in api/media_json.h.
//
// Plain values: copy freely; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/base64.h"
#include "api/id.h"
#include "api/metadata.h"
#include "api/paging.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::api {

// The state of a media item on the service; a record without "s" reads as 0.
enum class MediaStatus : int32_t { OnService = 1, Trashed = 2, Deleted = 3 };

// The name of a video representation: "orig" (the source file) or "1920le" (the rendition).
using VideoRep = std::string;
inline constexpr std::string_view kVideoRepOrig = "orig";
inline constexpr std::string_view kVideoRep1920le = "1920le";

// The service's record of one media item.
struct Media : DefaultFields<MediaStatus> {
  api::MediaType Type = api::MediaType::Photo;
  int64_t Timestamp = 0;  // kept by the service; not read by the client
  float AspectRatio = 0;
  Bytes CryMeta;  // the metadata record sealed with the media key
  ID CreatedBy;
  bool Liked = false;
  bool Hidden = false;
};

// Representation name ("orig", "1920le", "250h", ...) -> size of its encrypted file.
using UploadSizes = std::map<std::string, int64_t>;

struct CreateMediaRequest {
  int64_t MetaDataFormat = 0;
  ID CollectionId;  // the collection whose key seals CryKey
  Bytes CryMeta;
  Bytes CryKey;
  api::MediaType Type = api::MediaType::Photo;
  api::UploadSizes UploadSizes;
  float AspectRatio = 0;
  Time Timestamp;
  int16_t Format = 0;
  bool Liked = false;
  bool Hidden = false;
};

struct CreateMediaResponse : Media {
  std::map<std::string, std::string> UploadUrls;  // representation name -> presigned address
  bool UseXxh3ChecksumHeader = false;
};

struct Preview {
  api::UploadSizes UploadSizes;
};

// One encrypted HLS segment file.
struct Segment {
  int64_t Size = 0;
  int64_t Duration = 0;  // milliseconds
  std::string Path;      // the local file; never sent

  // "invalid segment size %d" outside 0 to 1 GiB, then "invalid segment duration %d" below 0.
  Error Validate() const;
};

// The segments of each video representation in playback order.
struct Chunks : std::map<VideoRep, std::vector<Segment>> {
  using map::map;

  // "invalid video representation '%s'" for a key other than "orig" and "1920le", else the
  // first error of a segment.
  Error Validate() const;
};

struct CreateVideoRequest {
  int64_t MetaDataFormat = 0;
  ID CollectionId;
  api::Preview Preview;
  Bytes CryMeta;
  Bytes CryKey;
  api::Chunks Chunks;
  float AspectRatio = 0;
  Time Timestamp;
  api::MediaType Type = api::MediaType::Video;
  int16_t Format = 0;
  bool Hidden = false;
  bool Liked = false;
};

struct VideoUploadUrls {
  std::map<std::string, std::string> Preview;             // preview name -> address
  std::map<std::string, std::vector<std::string>> Chunks;  // representation -> one address per segment
};

struct CreateVideoResponse : Media {
  VideoUploadUrls UploadUrls;
  bool UseXxh3ChecksumHeader = false;
};

// Storage key of each uploaded file -> XXH3 of the bytes sent.
using Checksums = std::map<std::string, uint64_t>;

struct ConfirmUploadRequest {
  api::Checksums Checksums;
};

struct PushMediaRequestItem {
  ID MediaId;
  MediaStatus Status{};
  Bytes CryMeta;
  bool Liked = false;
  bool Hidden = false;
  int16_t Version = 0;  // the version the change is based on
  std::optional<Time> Timestamp;
};

// The service's records of pushed items it did not take as they were.
using PushMediaConflictResponse = std::vector<Media>;

struct MediaAddDefaultKeyRequestItem {
  ID MediaId;
  Bytes CryKey;  // the media key sealed with the default collection's key
};
using MediaAddDefaultKeyRequest = std::vector<MediaAddDefaultKeyRequestItem>;

struct TrashMediasRequest {
  std::vector<ID> MediaIds;
};

}  // namespace orvanta::api
