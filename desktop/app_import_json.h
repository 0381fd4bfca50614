// JSON forms of the Takeout importer's records, for the binding table: the per-media metadata
// record, the platform's media item and an album, each keyed by its field names. Included only
// by the code that binds or tests the importer callbacks.
#pragma once

#include <type_traits>

#include "api/id_json.h"
#include "api/json.h"
#include "api/metadata.h"
#include "platform/types.h"
#include "takeout/types.h"

namespace orvanta::api {

// The std::type_identity parameter is an empty tag that selects the overload by type, so no
// GpsCoordinates object is needed. Argument-dependent lookup also searches the namespace of the
// tag's template argument, which is why each overload stands in the namespace of its record.
inline auto JsonFields(std::type_identity<GpsCoordinates>) {
  return json::Record("GpsCoordinates", json::Field("Latitude", &GpsCoordinates::Latitude),
                      json::Field("Longitude", &GpsCoordinates::Longitude));
}

// The key is the string and the value comes from the member pointer. Renaming a C++ member
// therefore leaves the JSON key as it is unless the string is changed too.
inline auto JsonFields(std::type_identity<DeviceInfo>) {
  return json::Record("DeviceInfo", json::Field("Maker", &DeviceInfo::Maker), json::Field("Model", &DeviceInfo::Model));
}

// Used for the PhotoMetaData member of MediaMetaData below; the same word serves as record name
// here and as key there.
inline auto JsonFields(std::type_identity<PhotoMetaData>) {
  return json::Record("PhotoMetaData", json::Field("IsoSpeed", &PhotoMetaData::IsoSpeed),
                      json::Field("ExposureTime", &PhotoMetaData::ExposureTime),
                      json::Field("FocalLength", &PhotoMetaData::FocalLength),
                      json::Field("Aperture", &PhotoMetaData::Aperture));
}

// The counterpart of PhotoMetaData for clips; the outer record has a separate key for each, so
// neither replaces the other.
inline auto JsonFields(std::type_identity<VideoMetaData>) {
  return json::Record("VideoMetaData", json::Field("DurationInSeconds", &VideoMetaData::DurationInSeconds),
                      json::Field("Fps", &VideoMetaData::Fps), json::Field("Bitrate", &VideoMetaData::Bitrate));
}

// One face of a medium. The outer record lists these under the plural key "FaceEmbeddings", while
// "Embedding" in here is a field of the single face.
inline auto JsonFields(std::type_identity<FaceEmbedding>) {
  return json::Record("FaceEmbedding", json::Field("Embedding", &FaceEmbedding::Embedding),
                      json::Field("Model", &FaceEmbedding::Model),
                      json::Field("Representation", &FaceEmbedding::Representation),
                      json::Field("TopLeftX", &FaceEmbedding::TopLeftX),
                      json::Field("TopLeftY", &FaceEmbedding::TopLeftY), json::Field("Width", &FaceEmbedding::Width),
                      json::Field("Height", &FaceEmbedding::Height), json::Field("ClusterId", &FaceEmbedding::ClusterId),
                      json::Field("Id", &FaceEmbedding::Id),
                      json::Field("ExcludedClusterIds", &FaceEmbedding::ExcludedClusterIds),
                      json::Field("IsCorePoint", &FaceEmbedding::IsCorePoint));
}

// The outer record, which nests the records above. Its keys are the member names and not the type
// names: a GpsCoordinates value stands under "GpsCoords" and a DeviceInfo value under "Device".
inline auto JsonFields(std::type_identity<MediaMetaData>) {
  return json::Record(
      "MediaMetaData", json::Field("MediaType", &MediaMetaData::MediaType), json::Field("Name", &MediaMetaData::Name),
      json::Field("FileSize", &MediaMetaData::FileSize), json::Field("Height", &MediaMetaData::Height),
      json::Field("Width", &MediaMetaData::Width), json::Field("GpsCoords", &MediaMetaData::GpsCoords),
      json::Field("Device", &MediaMetaData::Device), json::Field("Timestamp", &MediaMetaData::Timestamp),
      json::Field("XXH3Hash", &MediaMetaData::XXH3Hash), json::Field("SHA1Hash", &MediaMetaData::SHA1Hash),
      json::Field("PhotoMetaData", &MediaMetaData::PhotoMetaData),
      json::Field("VideoMetaData", &MediaMetaData::VideoMetaData),
      json::Field("SearchLabels", &MediaMetaData::SearchLabels),
      json::Field("Description", &MediaMetaData::Description),
      json::Field("FaceEmbeddings", &MediaMetaData::FaceEmbeddings));
}

}  // namespace orvanta::api

namespace orvanta::platform {

// A flat record, unlike MediaMetaData: the position is two keys of its own, "GPSLatitude" and
// "GPSLongitude", not a nested object, and the kind of medium is "Type" rather than "MediaType".
// The json helpers need the api qualifier here because this namespace is not orvanta::api.
inline auto JsonFields(std::type_identity<LocalMediaItem>) {
  return api::json::Record(
      "LocalMediaItem", api::json::Field("LocalReference", &LocalMediaItem::LocalReference),
      api::json::Field("Type", &LocalMediaItem::Type), api::json::Field("Name", &LocalMediaItem::Name),
      api::json::Field("Collection", &LocalMediaItem::Collection),
      api::json::Field("DateAdded", &LocalMediaItem::DateAdded), api::json::Field("MimeType", &LocalMediaItem::MimeType),
      api::json::Field("Size", &LocalMediaItem::Size), api::json::Field("Liked", &LocalMediaItem::Liked),
      api::json::Field("Width", &LocalMediaItem::Width), api::json::Field("Height", &LocalMediaItem::Height),
      api::json::Field("GPSLatitude", &LocalMediaItem::GPSLatitude),
      api::json::Field("GPSLongitude", &LocalMediaItem::GPSLongitude),
      api::json::Field("Camera", &LocalMediaItem::Camera));
}

}  // namespace orvanta::platform

namespace orvanta::takeout {

// Holds the same two members that App::ImportCollectionsFromTakeout copies into the core's
// collection records, so a member added to both needs a field here as well.
inline auto JsonFields(std::type_identity<AlbumInfo>) {
  return api::json::Record("AlbumInfo", api::json::Field("Name", &AlbumInfo::Name),
                           api::json::Field("CreationTime", &AlbumInfo::CreationTime));
}

}  // namespace orvanta::takeout
