// JSON keys of the media and upload records (api/media.h). Included only by the code that
// sends or reads them, so that the records stay free of the JSON library.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/json.h"
#include "api/media.h"
#include "api/paging_json.h"

namespace orvanta::api {

// Chunks is written and read as the map it is.
template <>
struct json::Codec<Chunks> : json::Codec<std::map<VideoRep, std::vector<Segment>>> {
  // Replaces the name inherited from the map codec, which would spell out the map and its element
  // type, so that type errors say "Chunks". The specialisation is needed because Chunks is a class
  // derived from the map, and template specialisations for the map do not match it.
  static std::string Name() { return "Chunks"; }
};

namespace detail {
// The keys of Media but "by", which records that embed Media may give a type of their own.
inline auto MediaJsonWithoutCreator(std::string_view name) {
  // The default fields come first, then these keys. "a" is written even when it is 0, while the
  // others are left out when empty, so a reader must take a missing key as the zero value.
  return json::Extend(DefaultFieldsJson<MediaStatus>(), name, json::OmitEmpty("ty", &Media::Type),
                      json::OmitEmpty("t", &Media::Timestamp), json::Field("a", &Media::AspectRatio),
                      json::OmitEmpty("m", &Media::CryMeta), json::OmitEmpty("li", &Media::Liked),
                      json::OmitEmpty("hi", &Media::Hidden));
}
}  // namespace detail

// Adds the creator last, completing the key set that both creation responses extend below.
inline auto JsonFields(std::type_identity<Media>) {
  return json::Extend(detail::MediaJsonWithoutCreator("Media"), "Media", json::OmitEmpty("by", &Media::CreatedBy));
}

// Apart from "mf", these keys are written even for zero or false, so the service sees
// "liked":false and not a missing key.
inline auto JsonFields(std::type_identity<CreateMediaRequest>) {
  using R = CreateMediaRequest;
  return json::Record("CreateMediaRequest", json::OmitEmpty("mf", &R::MetaDataFormat),
                      json::Field("collectionId", &R::CollectionId), json::Field("cryMeta", &R::CryMeta),
                      json::Field("cryKey", &R::CryKey), json::Field("type", &R::Type),
                      json::Field("uploadSizes", &R::UploadSizes), json::Field("aspectRatio", &R::AspectRatio),
                      json::Field("timestamp", &R::Timestamp), json::Field("format", &R::Format),
                      json::Field("liked", &R::Liked), json::Field("hidden", &R::Hidden));
}

// The key is "UploadUrls" here but "uploadUrls" in CreateVideoResponse. Reading ignores case, but
// writing uses exactly this spelling.
inline auto JsonFields(std::type_identity<CreateMediaResponse>) {
  using R = CreateMediaResponse;
  return json::Extend(JsonFields(std::type_identity<Media>{}), "CreateMediaResponse",
                      json::Field("UploadUrls", &R::UploadUrls),
                      json::OmitEmpty("useXxh3ChecksumHeader", &R::UseXxh3ChecksumHeader));
}

inline auto JsonFields(std::type_identity<Preview>) {
  return json::Record("Preview", json::Field("uploadSizes", &Preview::UploadSizes));
}

// Path has no key, which is what keeps the local file name out of the request. A segment of 1000
// bytes lasting 4 seconds is written as {"s":1000,"d":4000}.
inline auto JsonFields(std::type_identity<Segment>) {
  return json::Record("Segment", json::Field("s", &Segment::Size), json::Field("d", &Segment::Duration));
}

// "preview" nests the Preview record with its own "uploadSizes" key, and "chunks" goes through the
// Chunks codec above, giving an object of segment lists such as {"orig":[{"s":1000,"d":4000}]}.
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

// Shares Media's keys with CreateMediaResponse, but its addresses form a nested VideoUploadUrls
// object instead of a flat map.
inline auto JsonFields(std::type_identity<CreateVideoResponse>) {
  using R = CreateVideoResponse;
  return json::Extend(JsonFields(std::type_identity<Media>{}), "CreateVideoResponse",
                      json::Field("uploadUrls", &R::UploadUrls),
                      json::OmitEmpty("useXxh3ChecksumHeader", &R::UseXxh3ChecksumHeader));
}

// With no checksums the key is left out and the body is an empty object.
inline auto JsonFields(std::type_identity<ConfirmUploadRequest>) {
  return json::Record("ConfirmUploadRequest", json::OmitEmpty("checksums", &ConfirmUploadRequest::Checksums));
}

// Liked and hidden are written even when false, so a push can clear them as well as set them. An
// absent timestamp drops its key altogether, where Field would write null.
inline auto JsonFields(std::type_identity<PushMediaRequestItem>) {
  using R = PushMediaRequestItem;
  return json::Record("PushMediaRequestItem", json::Field("mediaId", &R::MediaId), json::Field("status", &R::Status),
                      json::Field("cryMeta", &R::CryMeta), json::Field("liked", &R::Liked),
                      json::Field("hidden", &R::Hidden), json::Field("version", &R::Version),
                      json::OmitEmpty("timestamp", &R::Timestamp));
}

// Describes a single item; AddDefaultKey sends a span of them, so the body is an array with no
// enclosing object.
inline auto JsonFields(std::type_identity<MediaAddDefaultKeyRequestItem>) {
  using R = MediaAddDefaultKeyRequestItem;
  return json::Record("MediaAddDefaultKeyRequestItem", json::Field("mediaId", &R::MediaId),
                      json::Field("cryKey", &R::CryKey));
}

// The ids sit under a key in an object, unlike the push and default-key bodies, which are bare
// arrays. TrashMedias and EmptyTrash both send this form, so a change here affects both.
inline auto JsonFields(std::type_identity<TrashMediasRequest>) {
  return json::Record("TrashMediasRequest", json::Field("mediaIds", &TrashMediasRequest::MediaIds));
}

}  // namespace orvanta::api
