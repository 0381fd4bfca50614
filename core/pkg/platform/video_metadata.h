// Video facts from ffprobe: the JSON document it prints for "-show_format -show_streams", the
// probes of a file and of a stream fed to its standard input, and the conversion into
// VideoMetaData (displayed size, duration, frame and bit rate, capture time, camera, position).
//
// Only the tool's standard output is read as the document; its standard error only ever ends up
// in an error text. The JSON mapping is in platform/video_metadata_json.h.
//
// Stateless; safe from any thread. Each probe runs its own tool process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_platform.h"
#include "platform/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/reader.h"
#include "utils/slog.h"

namespace orvanta::platform {

// An integer that the document writes as a string of decimal digits ("bit_rate": "48144").
struct QuotedInt64 {
  int64_t Value = 0;

  friend bool operator==(const QuotedInt64&, const QuotedInt64&) = default;
};

// The rotation of a display matrix in degrees as the tool prints it: an integer, a fraction, or
// what stands for a matrix that describes no rotation (one of zeros): "-nan", which is no JSON
// and is read as null, or the smallest 64-bit integer from older versions. Any JSON number is
// taken as it is; null or any other value reads as NaN.
struct RotationDegrees {
  double Value = 0;

  RotationDegrees() = default;
  RotationDegrees(double v) : Value(v) {}  // NOLINT: written as a plain number

  friend bool operator==(const RotationDegrees&, const RotationDegrees&) = default;
};

struct SideDataItem {
  std::string SideDataType;  // "Display Matrix", ...
  RotationDegrees Rotation;

  friend bool operator==(const SideDataItem&, const SideDataItem&) = default;
};

struct Stream {
  int Index = 0;
  std::string CodecName;
  std::string CodecType;  // "video", "audio", ...
  int Width = 0;
  int Height = 0;
  std::string Duration;      // decimal seconds
  std::string AvgFrameRate;  // "30000/1001"
  QuotedInt64 BitRate;
  std::map<std::string, std::string> Tags;
  std::vector<SideDataItem> SideDataList;

  // AvgFrameRate as numerator / denominator when it is exactly two decimal integers separated
  // by "/", else 0. A zero denominator gives 0 too.
  double GetFPS() const;

  friend bool operator==(const Stream&, const Stream&) = default;
};

struct Format {
  std::map<std::string, std::string> Tags;
  int NbStreams = 0;
  std::string FormatName;

  friend bool operator==(const Format&, const Format&) = default;
};

struct FFMpegData {
  std::vector<platform::Stream> Streams;
  platform::Format Format;

  // A copy of the first stream of that codec type ("video", "audio"), or none.
  std::optional<platform::Stream> GetVideoStream() const;
  std::optional<platform::Stream> GetAudioStream() const;

  friend bool operator==(const FFMpegData&, const FFMpegData&) = default;
};

// Reads the document from the tool's standard output: one JSON value, blanks around it allowed,
// anything else after it fails. Unknown keys are ignored and missing ones leave their zero value;
// a bit_rate that is no string of decimal digits fails the document. A number the tool prints as
// a word because it is not finite ("nan", "-nan", "inf", "-inf") reads as null.
Result<FFMpegData> ParseFFMpegData(std::string_view text);

// Probes the file at path: ffprobe "-v" "quiet" "-print_format" "json" "-show_format"
// "-show_streams", MediaInputOptions (platform/tools.h) and the path as a "file:" argument, run
// under ctx. The run's error unchanged (a cancellation tests as one; a file that is no container
// of a medium, such as a playlist or a concat list, fails the run), with kind Undecodable when
// ffprobe ran to its end and refused the file (a status above 0); a document that does not
// parse gives "error unmarshalling json for <path> : <cause>".
Result<FFMpegData> ExtractProbeData(const Context& ctx, const std::string& path, DesktopPlatform& platform);

// Probes the bytes of `in` through the tool's standard input (MediaInputOptions for standard
// input, "-i" "pipe:0"), then converts the
// document with size as the video's size. A failed run gives "call to ffmpeg failed: <cause>";
// a document that does not parse "error unmarshalling json for <item.Name> : <cause>". The
// caller keeps and closes the reader; the run only reads it.
Result<VideoMetaData> ExtractVideoMetaDataReader(const Context& ctx, const LocalMediaItem& item,
                                                 std::shared_ptr<Reader> in, int64_t size, DesktopPlatform& platform);

// The document as VideoMetaData named after item.Name, with Size = size:
//  - every video stream, in order, sets Width, Height (0 for a negative one), DurationInSeconds
//    ("duration"; 0 when not a number or negative), Fps (from "avg_frame_rate" when it holds a
//    "/": numerator / denominator when both parse, else 0, and 0 for a zero denominator or a
//    negative ratio), BitsPerSecond (when its bit rate is above 0) and Timestamp (its tag
//    "creation_time", empty without one); each "Display Matrix"
//    entry whose rotation, rounded to the nearest multiple of 90, is 90 or -90 swaps Width and
//    Height; a rotation that is not finite or beyond a full turn counts as 0 and logs WARN
//    "ignoring invalid display matrix rotation: <value>" on logger;
//  - any other stream only raises DurationInSeconds to its own "duration" read at single
//    precision;
//  - format tags: "com.apple.quicktime.model" and "com.apple.quicktime.make" give DeviceInfo;
//    "com.apple.quicktime.location.ISO6709" and then "location" (which wins) give
//    GpsCoordinates; "com.apple.quicktime.creationdate" ("2023-06-01T12:34:56+0200", else
//    RFC 3339) gives Timestamp in RFC 3339 to the second with its offset, else the tag
//    "creation_time" gives it unchanged;
//  - without a bit rate, BitsPerSecond = size × 8 / the duration rounded up to whole seconds,
//    and 0 for a negative size or one whose bits do not fit 64 bits.
// Rotation and Codec stay empty. A position text without the ISO 6709 form, or one off the globe
// (a latitude beyond 90 degrees either way, a longitude beyond 180), logs WARN "ignoring invalid
// iso6709 location tag: <text>" on logger and is skipped. Errors: a creation date in
// neither form (the RFC 3339 parse error), and a matching position whose number does not parse
// ("strconv.ParseFloat: parsing \"+1.2.3\": invalid syntax").
Result<VideoMetaData> convertFFMpegDataToVideoMetaData(const FFMpegData& data, const LocalMediaItem& item, int64_t size,
                                                       const slog::Logger& logger);

}  // namespace orvanta::platform
