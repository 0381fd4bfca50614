// Live photos from Apple devices: a still and a QuickTime video side by side that carry the same
// content identifier, the still in its EXIF maker note (tag 17), the video as the QuickTime key
// "com.apple.quicktime.content.identifier". A pair needs both matching names and equal
// identifiers; names alone never suffice.
//
// The folder scan merges each pair into one item of type 2 and drops the video
// (markAndFilterFilenameLivePhotos); the representations of a type-2 medium find the video beside
// the photo again (findLivePhotoSidecarVideoByFilename). No failure reaches the caller: a file
// that cannot be read simply has no identifier. Only the two ffprobe failures are logged, at
// ERROR, on the given logger.
//
// Stateless; safe from any thread. Each video identifier costs one ffprobe run, which cannot be
// cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tools.h"
#include "platform/types.h"
#include "utils/slog.h"

namespace orvanta::platform {

// The text of ASCII tag `tag` of an Apple maker note: "Apple iOS" and a zero byte, two bytes not
// read, "II" or "MM" at offset 12, the entry count at 14, then 12-byte entries (tag, type,
// count, value or offset from the note's first byte). The first entry of that tag with type 2
// and a count above 0 decides: a value of up to 4 bytes lies in the entry itself, a longer one
// at its offset. Trailing zero bytes and then surrounding white space are removed. Nothing for
// a short or foreign note, a value reaching past the note's end, or an empty text. Counts and
// offsets are checked in 64-bit arithmetic, so a crafted note never makes it read outside
// `note`.
std::optional<std::string> appleMakerNoteStringTag(std::span<const uint8_t> note, uint16_t tag);

// The identifier in the maker note of the image file at path: the EXIF tags read by exiv2, and
// of those named "MakerNote" or "MakerNoteApple", in order, the first whose raw bytes give
// tag 17. Nothing when the file cannot be read or holds no such note.
std::optional<std::string> applePhotoContentIdentifier(const std::string& path);

// The video's format tag "com.apple.quicktime.content.identifier", trimmed, from ffprobe "-v"
// "quiet" "-print_format" "json" "-show_format", MediaInputOptions (platform/tools.h) and the
// path as a "file:" argument, killed past limit for the file's size ("ffprobe ran past its time
// limit of <n>s: context deadline exceeded"). A failed run logs
// ERROR "ffprobe failed to extract content identifier", a document that does not parse ERROR
// "failed to unmarshal ffprobe output", both with path, error, exit (the exit code, -1 when
// killed), stdout_bytes and stderr_bytes: the output itself carries the file's tags, positions
// among them, and is not logged. Nothing is found then, nor for an empty tag.
std::optional<std::string> appleVideoContentIdentifier(const std::string& path, const slog::Logger& logger,
                                                       const ToolFolders& tools = DefaultToolFolders(),
                                                       ToolTimeLimit limit = {});

// The photo and video positions of a pair, when one was found.
struct livePhotoPair {
  size_t photo = 0;
  size_t video = 0;
};

// Of the photos at photoPositions (in that order) the first with an identifier that one of the
// videos at videoPositions (in that order) carries too, with the first such video. Photos
// without an identifier are passed over; every photo with one probes the videos again.
std::optional<livePhotoPair> pickFilenameAndContentIdentifierMatchedLivePhoto(std::span<const size_t> photoPositions,
                                                                              std::span<const size_t> videoPositions,
                                                                              const std::vector<LocalMediaItem>& items,
                                                                              const slog::Logger& logger,
                                                                              const ToolFolders& tools);

// The scan pairing of one folder's sorted list. Photos (type 0) and videos (type 1) whose stems
// (the name without its extension) begin with "IMG_" (exact case) or are a UUID in either case,
// optionally followed by "_" and digits, are grouped by their folder and their stem without a
// final "_3"; other items take no part. For each group holding both, at most one pair is picked
// (identifiers are read only for such groups): its photo becomes type 2 and its video is
// dropped. The other items keep their order.
std::vector<LocalMediaItem> markAndFilterFilenameLivePhotos(std::vector<LocalMediaItem> items,
                                                            const slog::Logger& logger,
                                                            const ToolFolders& tools = DefaultToolFolders());

// The video of the live photo at photoReference: nothing for an archive member or
// one that is no photo by its extension. Otherwise the photo's folder is listed by name, and the
// non-folder entries with a video extension (any case) whose stem equals the photo's stem, both
// taken without a final "_3" and compared exactly, are candidates; the first whose identifier
// equals the photo's is the result (the folder joined with its name). No "IMG_" or UUID form is
// needed here. Nothing when the folder cannot be listed or the photo has no identifier.
std::optional<std::string> findLivePhotoSidecarVideoByFilename(const std::string& photoReference,
                                                               const slog::Logger& logger,
                                                               const ToolFolders& tools = DefaultToolFolders());

}  // namespace orvanta::platform
