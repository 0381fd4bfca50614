// Records of the media and upload endpoints (the operations are methods of ApiClient, api/api.h).
//
// Upload of one item: CreatePhotoMediaRequest or CreateVideoMediaRequest announces it and
// answers one presigned address per file; each encrypted file is PUT there (with the header
// X-Checksum-XXH3 when the answer asks for it); ConfirmUpload then names the XXH3 of every file
// under its storage key. Creation and confirmation answer a StatusResult: 409 means the service
// already holds the item (the record decoded from the answer's body comes with it), 507 that the
// account's storage is full (with the RestStatus error); test those before the error.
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

#include "api/id.h"
#include "api/json.h"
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

// Chunks is written and read as the map it is.
template <>
struct json::Codec<Chunks> : json::Codec<std::map<VideoRep, std::vector<Segment>>> {
  static std::string Name() { return "Chunks"; }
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

// ---- JSON keys -------------------------------------------------------------------------------

namespace detail {
// The keys of Media but "by", which records that embed Media may give a type of their own.
inline auto MediaJsonWithoutCreator(std::string_view name) {
  return json::Extend(DefaultFieldsJson<MediaStatus>(), name, json::OmitEmpty("ty", &Media::Type),
                      json::OmitEmpty("t", &Media::Timestamp), json::Field("a", &Media::AspectRatio),
                      json::OmitEmpty("m", &Media::CryMeta), json::OmitEmpty("li", &Media::Liked),
                      json::OmitEmpty("hi", &Media::Hidden));
}
}  // namespace detail

inline auto JsonFields(std::type_identity<Media>) {
  return json::Extend(detail::MediaJsonWithoutCreator("Media"), "Media", json::OmitEmpty("by", &Media::CreatedBy));
}

inline auto JsonFields(std::type_identity<CreateMediaRequest>) {
  using R = CreateMediaRequest;
  return json::Record("CreateMediaRequest", json::OmitEmpty("mf", &R::MetaDataFormat),
                      json::Field("collectionId", &R::CollectionId), json::Field("cryMeta", &R::CryMeta),
                      json::Field("cryKey", &R::CryKey), json::Field("type", &R::Type),
                      json::Field("uploadSizes", &R::UploadSizes), json::Field("aspectRatio", &R::AspectRatio),
                      json::Field("timestamp", &R::Timestamp), json::Field("format", &R::Format),
                      json::Field("liked", &R::Liked), json::Field("hidden", &R::Hidden));
}

inline auto JsonFields(std::type_identity<CreateMediaResponse>) {
  using R = CreateMediaResponse;
  return json::Extend(JsonFields(std::type_identity<Media>{}), "CreateMediaResponse",
                      json::Field("UploadUrls", &R::UploadUrls),
                      json::OmitEmpty("useXxh3ChecksumHeader", &R::UseXxh3ChecksumHeader));
}

inline auto JsonFields(std::type_identity<Preview>) {
  return json::Record("Preview", json::Field("uploadSizes", &Preview::UploadSizes));
}

inline auto JsonFields(std::type_identity<Segment>) {
  return json::Record("Segment", json::Field("s", &Segment::Size), json::Field("d", &Segment::Duration));
}

inline auto JsonFields(std::type_identity<CreateVideoRequest>) {
  using R = CreateVideoRequest;
  return json::Record("CreateVideoRequest", json::OmitEmpty("mf", &R::MetaDataFormat),
                      json::Field("collectionId", &R::CollectionId), json::Field("preview", &R::Preview),
                      json::Field("cryMeta", &R::CryMeta), json::Field("cryKey", &R::CryKey),
                      json::Field("chunks", &R::Chunks), json::Field("aspectRatio", &R::AspectRatio),
                      json::Field("timestamp", &R::Timestamp), json::Field("type", &R::Type),
                      json::Field("format", &R::Format), json::Field("hidden", &R::Hidden),
                      json::Field("liked", &R::Liked));
}

inline auto JsonFields(std::type_identity<VideoUploadUrls>) {
  return json::Record("VideoUploadUrls", json::Field("Preview", &VideoUploadUrls::Preview),
                      json::Field("Chunks", &VideoUploadUrls::Chunks));
}

inline auto JsonFields(std::type_identity<CreateVideoResponse>) {
  using R = CreateVideoResponse;
  return json::Extend(JsonFields(std::type_identity<Media>{}), "CreateVideoResponse",
                      json::Field("uploadUrls", &R::UploadUrls),
                      json::OmitEmpty("useXxh3ChecksumHeader", &R::UseXxh3ChecksumHeader));
}

inline auto JsonFields(std::type_identity<ConfirmUploadRequest>) {
  return json::Record("ConfirmUploadRequest", json::OmitEmpty("checksums", &ConfirmUploadRequest::Checksums));
}

inline auto JsonFields(std::type_identity<PushMediaRequestItem>) {
  using R = PushMediaRequestItem;
  return json::Record("PushMediaRequestItem", json::Field("mediaId", &R::MediaId), json::Field("status", &R::Status),
                      json::Field("cryMeta", &R::CryMeta), json::Field("liked", &R::Liked),
                      json::Field("hidden", &R::Hidden), json::Field("version", &R::Version),
                      json::OmitEmpty("timestamp", &R::Timestamp));
}

inline auto JsonFields(std::type_identity<MediaAddDefaultKeyRequestItem>) {
  using R = MediaAddDefaultKeyRequestItem;
  return json::Record("MediaAddDefaultKeyRequestItem", json::Field("mediaId", &R::MediaId),
                      json::Field("cryKey", &R::CryKey));
}

inline auto JsonFields(std::type_identity<TrashMediasRequest>) {
  return json::Record("TrashMediasRequest", json::Field("mediaIds", &TrashMediasRequest::MediaIds));
}

}  // namespace orvanta::api
