// The metadata files that the desktop export of another photo service keeps for each media file,
// in a folder "metadata" beside it ("<folder>/metadata/<file name>.json"), and how the import of
// a local file applies them to the record it read from the file.
//
// The records are plain values; the functions keep no state and may run on several threads at
// once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/metadata.h"
#include "platform/types.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::sync {

// `EnteTimestampDisplay` is the system's name. A point in time as the export writes it.
struct EnteTimestampDisplay {
  int64_t Timestamp = 0;  // "timestamp": Unix seconds, written as a JSON string of decimal digits
  std::string Formatted;  // "formatted": not used
  // `ToTime` is the system's name: the zero time (none) for a timestamp of 0 or below, else the
  // instant that many seconds after 1970-01-01 00:00 UTC, held in the local zone.
  Time ToTime() const;
};

// `EnteGeoData` is the system's name: "latitude" and "longitude", JSON numbers in degrees.
struct EnteGeoData {
  double Latitude = 0;
  double Longitude = 0;
};

// `EnteMediaItem` is the system's name: one metadata file. "title" and "modificationTime" are
// read but not used; other keys are ignored.
struct EnteMediaItem {
  std::string Title;
  EnteTimestampDisplay CreationTime;
  EnteTimestampDisplay ModificationTime;
  EnteGeoData GeoData;
  std::optional<std::string> Description;  // absent when missing or null
};

// Reads the file's first JSON value into `item`, field by field. Keys match exactly, else
// without regard to ASCII case; null leaves a field as it was. A value of the wrong type (also a
// "timestamp" that is not a string of decimal digits within the 64-bit range) is skipped and
// reported while the other fields still apply; the reports come back joined, one line each,
// naming the field ("EnteMediaItem.creationTime.timestamp: ..."). An open error (kind NotExist
// for a missing file), a syntax error or a value that is not an object fills nothing and is
// returned as it is.
Error ReadEnteMediaItem(const std::string& path, EnteMediaItem& item);

// `checkForEnteMetadata` is the system's name. Applies the metadata file of `item` to
// `metadata`. The item's LocalReference ("/" separated; trailing "/" ignored) is split at its
// last "/" into folder and file name; nothing happens unless "<folder>/metadata" is a folder and
// "<folder>/metadata/<file name>.json" a regular file (a pipe there would block the read). The
// file is read with ReadEnteMediaItem.
//
// Only when the read reported nothing does a creation time (ToTime not zero) replace the
// record's capture time, when the record has none or the creation time is earlier; DEBUG "Using
// ente timestamp for <item Name>" on the process logger. The rest runs on whatever a failed read
// filled in: when the record has no position and both coordinates differ from 0 they become the
// position (DEBUG "Using ente gps coordinates for <item Name>"), and a description that is not
// empty, cut to its first 2000 bytes, replaces the record's. Nothing is returned: a missing or
// broken file leaves the record as the file's own tags made it.
void checkForEnteMetadata(const platform::LocalMediaItem& item, api::MediaMetaData& metadata);

// The longest description taken from a metadata file, in bytes.
inline constexpr size_t kEnteMaxDescriptionBytes = 2000;

}  // namespace orvanta::sync
