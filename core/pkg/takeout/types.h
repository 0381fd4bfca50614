// The records of a Takeout import: archive entries, their groups by base name, the media files
// still to import, matched pairs and albums, and the album metadata files' JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::takeout {

inline constexpr int64_t kFileTypeMedia = 0;
inline constexpr int64_t kFileTypeJson = 1;

// One archive entry.
struct FileInfo {
  std::string fileName;  // the entry's last element
  std::string filePath;  // the entry name as stored in the archive
  std::string zipPath;   // the archive's path
  int64_t fileType = kFileTypeMedia;

  // The entry's reference: the archive path, "/" and the entry name (platform/zip_reader.h).
  std::string FullPath() const;
  // Orders by fileName, then filePath, byte-wise: negative, zero or positive.
  int Compare(const FileInfo& other) const;

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// The entries that share one base name, each list in reading order.
struct FileInfos {
  std::vector<FileInfo> JsonFiles;
  std::vector<FileInfo> MediaFiles;
};

// A media file and the albums it belongs to.
struct MediaFileInfo : FileInfo {
  std::vector<std::string> Collections;
};

// A media file paired with its sidecar (both as full paths).
struct MatchInfo {
  std::vector<std::string> Collections;
  std::string Json;
  std::string FilePath;

  friend bool operator==(const MatchInfo&, const MatchInfo&) = default;
};

// An album, from its folder's metadata file. A zero CreationTime means none was given.
struct AlbumInfo {
  std::string Name;
  Time CreationTime;

  friend bool operator==(const AlbumInfo&, const AlbumInfo&) = default;
};

// A time as the export writes it: decimal seconds since the epoch as text.
struct googTimeObject {
  std::string timestamp;
  std::string formatted;

  // The instant in the local zone; the zero Time for 0 or for text that is no decimal number.
  orvanta::Time Time() const;
};

struct googGeoData {
  double latitude = 0;
  double longitude = 0;
  double altitude = 0;
};

struct googAlbumLocation {
  std::string name;
  std::string description;
  int64_t latitudeE7 = 0;
  int64_t longitudeE7 = 0;
};

struct googMapEnrichment {
  googAlbumLocation origin;
  googAlbumLocation destination;
};

struct googLocationEnrichment {
  std::vector<googAlbumLocation> location;
};

struct googAlbumEnrichments {
  googMapEnrichment mapEnrichment;
  googLocationEnrichment locationEnrichment;
};

// An album metadata file ("metadata.json" and its translations).
struct GoogleAlbumInfo {
  std::string title;
  std::string description;
  std::string access;
  googTimeObject date;
  std::string location;
  googGeoData geoData;
  std::vector<googAlbumEnrichments> enrichments;
};

// The place a media file's sidecar names.
struct googEnrichments {
  std::string Text;
  double Latitude = 0;
  double Longitude = 0;
};

struct Person {
  std::string name;
};

// The sidecar of one media file. Times and positions are absent when their key is missing (or
// null). The import reads photoTakenTime, creationTime, date, geoDataExif, description and
// favorited; the other fields are decoded and not used.
struct GoogleMetaData {
  std::string title;
  std::string description;
  std::string category;
  std::optional<googTimeObject> date;
  std::optional<googTimeObject> photoTakenTime;
  std::optional<googTimeObject> creationTime;
  std::optional<googGeoData> geoDataExif;
  std::optional<googGeoData> geoData;
  bool trashed = false;
  bool archived = false;
  std::string url;
  bool favorited = false;
  googEnrichments enrichments;
  std::vector<Person> people;

  // Decodes the first JSON value of text: the content of {"albumData": {...}} when the text
  // decodes in that form with "albumData" present, else the text as the flat record (whose
  // decoding error is returned). Keys match without regard to ASCII case; unknown keys are
  // ignored.
  Error UnmarshalJSON(std::string_view text);
};

}  // namespace orvanta::takeout
