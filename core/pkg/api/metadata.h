// The metadata record of one media item, as every component handles it. MetadataCodec
// (metadata_codec.h) turns it into the protobuf bytes that the library stores and the service
// keeps encrypted.
//
// Plain values: copy freely; not synchronised (do not change one while another thread reads it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/id.h"
#include "utils/time.h"

namespace orvanta::api {

// The numbers of the protobuf enum; other numbers from newer writers are kept as they are.
enum class MediaType : int32_t { Photo = 0, Video = 1, LivePhoto = 2 };

struct GpsCoordinates {
  double Latitude = 0;  // decimal degrees
  double Longitude = 0;
};

struct DeviceInfo {
  std::string Maker;
  std::string Model;
};

struct PhotoMetaData {
  uint16_t IsoSpeed = 0;
  float ExposureTime = 0;
  float FocalLength = 0;
  float Aperture = 0;
};

struct VideoMetaData {
  float DurationInSeconds = 0;
  float Fps = 0;
  uint64_t Bitrate = 0;
};

struct FaceEmbedding {
  std::vector<float> Embedding;  // 128 values
  int64_t Model = 0;             // the model that computed the vector; negative: no vector
  int64_t Representation = 0;    // 0 the original, 1 the 1920-pixel representation
  float TopLeftX = 0;
  float TopLeftY = 0;
  float Width = 0;
  float Height = 0;
  std::optional<ID> ClusterId;  // the person the face belongs to
  int64_t Id = 0;
  std::vector<ID> ExcludedClusterIds;
  bool IsCorePoint = false;
};

struct MediaMetaData {
  api::MediaType MediaType = api::MediaType::Photo;
  std::string Name;   // file name of the original
  uint32_t FileSize = 0;
  int64_t Height = 0;
  int64_t Width = 0;
  std::optional<GpsCoordinates> GpsCoords;
  std::optional<DeviceInfo> Device;
  Time Timestamp;  // capture time with its zone; the zero time when unknown
  std::optional<uint64_t> XXH3Hash;
  std::optional<std::vector<uint8_t>> SHA1Hash;
  std::optional<api::PhotoMetaData> PhotoMetaData;
  std::optional<api::VideoMetaData> VideoMetaData;
  std::vector<ID> SearchLabels;
  std::optional<std::string> Description;
  std::vector<FaceEmbedding> FaceEmbeddings;

  // Width / Height in single precision (infinite or NaN for a zero height).
  float AspectRatio() const;
  // A multi-line text for debug dumps and log lines (faces left out).
  std::string String() const;
};

}  // namespace orvanta::api
