/*
 * Computes the aspect ratio of a media record and prints the record as text, with a placeholder
 * for parts it lacks.
 */
#include "api/metadata.h"

#include <fmt/format.h>

#include "crypto/hash.h"

namespace orvanta::api {

// Both sides become floats before the division, so 4000 / 3000 gives 1.3333334 instead of 1, and a
// zero height does not become an integer division by zero.
float MediaMetaData::AspectRatio() const { return static_cast<float>(Width) / static_cast<float>(Height); }

std::string MediaMetaData::String() const {
  constexpr std::string_view na = "N/A";
  // The parts start as N/A and are replaced below when the record has them; labels starts empty
  // and then prints as [].
  std::string gps(na), device(na), photo(na), video(na), sha1(na), xxh3(na), labels;
  if (GpsCoords) gps = fmt::format("Latitude: {:.6f}, Longitude: {:.6f}", GpsCoords->Latitude, GpsCoords->Longitude);
  if (Device) device = fmt::format("Maker: {}, Model: {}", Device->Maker, Device->Model);
  if (PhotoMetaData) {
    photo = fmt::format("IsoSpeed: {}, ExposureTime: {:.2f}, FocalLength: {:.2f}, Aperture: {:.2f}",
                        PhotoMetaData->IsoSpeed, PhotoMetaData->ExposureTime, PhotoMetaData->FocalLength,
                        PhotoMetaData->Aperture);
  }
  if (VideoMetaData) {
    video = fmt::format("DurationInSeconds: {:.2f}, Fps: {:.2f}", VideoMetaData->DurationInSeconds, VideoMetaData->Fps);
  }
  if (SHA1Hash) sha1 = crypto::FormatSha1(*SHA1Hash);
  if (XXH3Hash) xxh3 = fmt::format("{}", *XXH3Hash);
  for (size_t i = 0; i < SearchLabels.size(); i++) {
    if (i > 0) labels += ", ";
    labels += SearchLabels[i].String();
  }
  // RFC 3339 with whole seconds.
  const std::string timestamp = Timestamp.Add(-Duration(Timestamp.Nanosecond())).RFC3339();
  // StringListsTheRecord compares this text exactly, including the one-space indent of the last
  // lines. The media type prints as its number, so a value without a name prints too.
  return fmt::format(
      "MediaMetaData{{\n"
      "  MediaType: {},\n"
      "  Name: {},\n"
      "  Description: {},\n"
      "  FileSize: {},\n"
      "  Width: {}, Height: {},\n"
      "  GpsCoords: {},\n"
      "  Device: {},\n"
      "  Timestamp: {},\n"
      "  PhotoMetaData: {},\n"
      "  VideoMetaData: {},\n"
      " SHA1: {},\n"
      " XXH3: {}\n"
      " SearchLabels: [{}]\n"
      "}}",
      static_cast<int32_t>(MediaType), Name, Description ? std::string_view(*Description) : na, FileSize, Width,
      Height, gps, device, timestamp, photo, video, sha1, xxh3, labels);
}

}  // namespace orvanta::api
