// Value types of the platform: media found on the device, sizes, video facts, requested outputs
// of scaling jobs, integer lists and video encoding targets. Plain values: copy them freely; a
// value is used by one thread at a time unless it is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::platform {

// Media types of LocalMediaItem::Type and MediaType().
inline constexpr int kMediaTypeUnsupported = -1;
inline constexpr int kMediaTypePhoto = 0;
inline constexpr int kMediaTypeVideo = 1;
inline constexpr int kMediaTypeLivePhoto = 2;

// One media file found on the device. The desktop fills LocalReference, Type, Name, Collection,
// DateAdded and, on lookups, Size; the rest stays empty or zero.
struct LocalMediaItem {
  // A file path, or the path of a zip archive (ending in ".zip") followed by the entry's path
  // (platform/zip_reader.h splitZipPath).
  std::string LocalReference;
  int Type = 0;  // 0 photo, 1 video, 2 live photo, -1 unsupported extension
  std::string Name;
  std::string Collection;  // folder levels below the sync folder joined by "|||"
  std::string DateAdded;   // RFC 3339
  std::string MimeType;
  int64_t Size = 0;  // bytes
  bool Liked = false;
  int Width = 0;
  int Height = 0;
  double GPSLatitude = 0;
  double GPSLongitude = 0;
  std::string Camera;

  // The 20-byte SHA-1 of the original at LocalReference (a file or a zip archive member, read
  // as DesktopPlatform::Sha1HashMedia does); the open or read error when it cannot be read.
  Result<std::vector<uint8_t>> Sha1() const;

  friend bool operator==(const LocalMediaItem&, const LocalMediaItem&) = default;
};

struct Dimensions {
  int Width = 0;
  int Height = 0;

  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

struct GPSCoordinates {
  double Latitude = 0;
  double Longitude = 0;

  // "lat=%f, long=%f" (six decimals).
  std::string String() const;

  friend bool operator==(const GPSCoordinates&, const GPSCoordinates&) = default;
};

struct DeviceInfo {
  std::string Model;
  std::string Maker;

  // "Model: %s, Maker: %s".
  std::string String() const;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct VideoMetaData {
  int Width = 0;
  int Height = 0;
  double DurationInSeconds = 0;
  int64_t Size = 0;  // bytes
  std::optional<platform::GPSCoordinates> GpsCoordinates;
  std::optional<platform::DeviceInfo> DeviceInfo;
  std::string Timestamp;
  std::string Codec;
  int64_t BitsPerSecond = 0;
  int Rotation = 0;  // degrees
  std::string Name;
  double Fps = 0;

  // Width and height as shown: swapped when Rotation is neither 0 nor 180.
  int GetCorrectedWidth() const;
  int GetCorrectedHeight() const;

  // A multi-line text, one field per line ("VideoMetaData {\n  Name: \"clip.mp4\"\n ..."); the
  // name is quoted with escapes, an absent position or device reads "nil".
  std::string String() const;

  friend bool operator==(const VideoMetaData&, const VideoMetaData&) = default;
};

// One requested output of a scaling or preview job. Equal width and height ask for a square made
// by cropping.
struct ResizeSetting {
  int Width = 0;
  int Height = 0;
  int Quality = 0;
  std::string TargetPath;

  friend bool operator==(const ResizeSetting&, const ResizeSetting&) = default;
};

// Settings are processed in list order, largest first.
struct ResizeSettingList {
  std::vector<ResizeSetting> Items;

  int Size() const { return static_cast<int>(Items.size()); }
  // The i-th setting; i outside the list is a broken invariant (throws std::out_of_range).
  const ResizeSetting& Get(int i) const;
};

class IntegerList {
 public:
  IntegerList() = default;
  explicit IntegerList(std::vector<int64_t> items) : items_(std::move(items)) {}

  int Size() const { return static_cast<int>(items_.size()); }
  // The i-th value; 0 when i is negative or not below Size().
  int64_t Get(int i) const;

 private:
  std::vector<int64_t> items_;
};

IntegerList NewIntegerList(std::vector<int64_t> items);

// The target of one video rendition.
struct EncodingSettings {
  std::string Codec;
  double Mbps = 0;
  double Fps = 0;
  int Width = 0;
  int Height = 0;

  // "EncodingSettings{Codec=%s, Mbps=%.2f, Fps=%.2f, Resolution=%dx%d}".
  std::string String() const;

  friend bool operator==(const EncodingSettings&, const EncodingSettings&) = default;
};

// A watched sync folder as the library stores it.
struct SyncDirectory {
  int64_t ID = 0;  // the library's sync-folder row id
  std::string Path;
  // A scan's start kept from before the library knew the files it handed on (or a rescan's
  // cursor): the files unchanged since become known at the next scan, which then forgets it.
  std::optional<Time> LastScan;

  friend bool operator==(const SyncDirectory&, const SyncDirectory&) = default;
};

}  // namespace orvanta::platform
