// A photo's metadata record from its EXIF, IPTC and XMP tags (photo/tags.h), completed from the
// platform (pixel size, UTC offset) and from the scanned file (position, date added, name), and
// the keywords of an image for the keyword indexer.
//
// Both operations keep no state and may run on several threads at once, each with its own
// reader. Log lines go to the process logger.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/metadata.h"
#include "photo/tags.h"
#include "platform/platform.h"
#include "platform/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/reader.h"
#include "utils/time.h"

namespace orvanta::photo {

// The record of the photo `item` read from `reader` (the original, seekable), with the host
// reached through `platform`. Sets, by precedence:
//   Width, Height  on the platforms "desktop" and "cli" the platform's dimensions of the item's
//                  LocalReference (when both are positive); elsewhere the image's pixel size
//                  (swapped for orientations 5 to 8 except in HEIF and AVIF), when both exceed 1;
//                  else ExifImageWidth/Height (swapped for orientations 5 to 8); else the
//                  platform's dimensions
//   Device         Make and Model trimmed, when either is a text
//   Description    the first non-empty of UserComment, EXIF ImageDescription, XMP Description,
//                  XMP ImageDescription, IPTC Caption-Abstract, cut to its first 2000 bytes
//   PhotoMetaData  FNumber, ExposureTime, FocalLength (first rationals), ISO; present when any
//                  of those or Orientation is
//   GpsCoords      the item's position when either coordinate is non-zero, else the GPS tags
//                  unless they are missing or exactly (0, 0)
//   Name           the last path element of the item's Name
//   FileSize       the reader's size, low 32 bits; the reader is left at its end
//   Timestamp      photoTimestamp, else EnforceTimestamp of the item's DateAdded and Name at the
//                  platform's UTC offset
// A format exiv2 does not read is no error: the record then rests on the platform's dimensions
// and the item. The context is not consulted. Errors:
//   "failed to decode photo metadata for %s: %w" (the item's Name; a seek, read or decode failure, the
//   last of kind Undecodable)
//   "could not get image dimensions from platform: %w" (also logged at ERROR)
//   "could not get file size: %w", "could not get file offset: %w"
Result<api::MediaMetaData> ExtractPhotoMetaData(const Context& ctx, const platform::LocalMediaItem& item,
                                                platform::Platform& platform, ReadSeeker& reader);

// The keywords and subjects of an image, for the keyword indexer: for every tag named
// "Keywords" or "Subject" of any source, in the order the reader delivers them, a list adds
// each element trimmed of white space and a text adds each piece between commas trimmed (empty
// pieces included). `extension` is the file's, without its dot. Errors: "failed to detect
// format: %w", "failed to reset reader: %w", "unsupported image format: %s", and the decode's.
Result<std::vector<std::string>> ExtractPhotoTags(ReadSeeker& reader, std::string_view extension);

// ---- steps, exposed for tests ----

struct photoMetadata {
  TagSets tags;
  int width = 0;   // the pixel size, already turned for orientations 5 to 8 (not HEIF, AVIF)
  int height = 0;
};

// Reads the tag sets and pixel size; an unsupported format gives empty sets and 0 x 0.
Result<photoMetadata> readPhotoMetadata(ReadSeeker& reader, std::string_view fileName);

// The capture time from the tags: DateTimeOriginal+OffsetTimeOriginal unless ModifyDate+OffsetTime
// is earlier, else XMP DateTimeOriginal, then XMP CreateDate, else IPTC DateCreated with
// TimeCreated. Forms without zone are read as parsePhotoTimestamp reads them.
std::optional<Time> photoTimestamp(const TagSets& tags);

// The first of RFC 3339, RFC 3339 without zone, the EXIF form "YYYY:MM:DD HH:MM:SS" with a zone,
// and the EXIF form without zone that reads as a time of the year 1900 or later. A fraction of
// a second may follow the seconds in every form. A form without zone is a wall-clock time of the
// machine's zone: it is read in the local zone's rules at that date and time (Time::DateLocal, as
// mktime does), so a June photo in Berlin gets +02:00 and a December one +01:00, whenever it is
// read; a time with its own offset keeps it.
std::optional<Time> parsePhotoTimestamp(std::string_view text);

// The position from the EXIF GPS tags; none when they are missing or malformed, at (0, 0), or off
// the globe (a latitude beyond 90 degrees either way, a longitude beyond 180).
std::optional<api::GpsCoordinates> photoGPSCoordinates(const TagSets& tags);

// A rational (or a list's first element) as a float, and whether it was one.
struct rationalValue {
  float value = 0;
  bool present = false;
};
rationalValue firstRational(const TagValue* value);

}  // namespace orvanta::photo
