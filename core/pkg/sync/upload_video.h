// A video's prepared upload (upload_video.cpp): the H.264 rendition "1920le" cut into HLS
// segments, the source cut into as many raw byte parts ("orig"), the three preview stills, and
// the file list that carries them encrypted to the upload addresses. UploadService::UploadVideo
// (upload_service.h) drives them inside a work folder of the caller's.
//
// Work folder W of one video (every folder 0700, every file 0600: they hold the user's video in
// the clear):
//   W/1920le/video.mp4                    the rendition written by the transcoder
//   W/1920le_0000.mp4, W/1920le_0001.m4s  its init segment and media segments (the segmenter's)
//   W/orig/seg0000.m4s, ...               consecutive byte ranges of the source
//
// Plain values and stateless functions; a result is used by one thread at a time, the transfer
// opens its segment files from its own workers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/media.h"
#include "api/metadata.h"
#include "db/models.h"
#include "platform/types.h"
#include "sync/transfer.h"
#include "sync/upload_photo.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/reader.h"
#include "utils/slog.h"

namespace orvanta::platform {
class Platform;
}

namespace orvanta::sync {

// The segment step handed to the segmenter: so short that every video sync sample of the
// rendition starts a media segment, so segments follow the encoder's keyframes.
inline constexpr int64_t kVideoSegmentStepMs = 5;

// Representation name -> the settings of its rendition; only "1920le" is made.
using EncodingSettingsMap = std::map<std::string, platform::EncodingSettings>;

// `VideoPreProcessingResult` is the system's name: everything prepared for one video before the
// service is asked.
struct VideoPreProcessingResult {
  // The medium's decoded metadata record.
  api::MediaMetaData MetaData;
  // "1920le" and "orig", each representation's segments in order (Path set, Size encrypted).
  api::Chunks Chunks;
  // The preview stills "1920le", "250h", "150sq" in FileMap; its MetaData stays empty.
  PhotoPreProcessResult Preview;
  // The caller's work folder.
  std::string WorkDir;

  // The upload list: for every representation (map order) and every segment i an entry
  //   S3Key "<remoteId>/chunks/<rep>/%04d", ProgressKey "video_<rep>_%04d", Name the segment's
  //   path, Size the segment's Size, Url entry i of chunkUrls[rep], opened from its path when
  //   the transfer reaches it;
  // then for every preview P an entry S3Key "<remoteId>/P", ProgressKey "preview_P", Name
  // localReference + "_preview_" + P, Size the reader's size + 28, Url previewUrls[P], the
  // reader itself as its source. Every entry carries useChecksumHeader.
  // An address list shorter than its representation's segments, a representation or a preview
  // without addresses: "missing upload address for %s %d" (representation and segment index, or
  // "preview" and the preview's name as "missing upload address for preview %s"), so that no
  // PUT goes to an empty address.
  Result<sync::UploadFiles> UploadFiles(const std::string& localReference, const std::string& remoteId,
                                        const std::map<std::string, std::string>& previewUrls,
                                        const std::map<std::string, std::vector<std::string>>& chunkUrls,
                                        bool useChecksumHeader) const;
};

// `CalculateEncodingSettings` is the system's name. "1920le" -> {Codec "h264", Mbps, Fps,
// CalculateWidthHeight(width, height, "1920le")} (its error returned). Mbps is 4 and Fps 30,
// unless details are given with a bit rate other than 0: then Mbps = min(4, 0.75 × bit rate /
// 1,048,576) and Fps = max(30, frame rate). Fps is only shown in the log; the transcoder gets
// the whole part of Mbps, at least 1.
Result<EncodingSettingsMap> CalculateEncodingSettings(const std::optional<platform::VideoMetaData>& details, int width,
                                                      int height);

// `PrepareHLS` is the system's name. For every (rep, settings): the platform's transcoder writes
// W/rep/video.mp4 (the medium's LocalReference, the settings' size, bit rate as above), run
// under ctx through AsyncTaskWrapper (cancelling ctx stops ffmpeg and waits for it); the
// rendition is cut with platform::segmenter::SplitMP4ToFMP4 (prefix W/rep, step
// kVideoSegmentStepMs) and listed init segment first, sizes encrypted (+ 28), each logged at
// INFO "created chunk: <path>" with duration, size and name. Errors in order:
//   the transcoder's start error unchanged;
//   "task failed: %w: %s" (the run's error, the task's result text), also for a cancelled run;
//   "could not write intermediateFile, due to some trascoding error, file must not be empty %w:
//     %s" (the status error and the path; without a status error "... must not be empty: %s");
//   the open error of the rendition unchanged;
//   "failed to split mp4 %s: %w" (the rendition's path).
// Files written before a failure stay: the caller removes the work folder.
Result<api::Chunks> PrepareHLS(const Context& ctx, const slog::Logger& logger, const db::Medium& medium,
                               const std::string& workDir, const EncodingSettingsMap& settings,
                               platform::Platform& platform);

// `SplitFile` is the system's name. Copies reader, from where it stands, into parts
// "<dir>/seg%04d.m4s" (from 0; created or truncated, 0600) of totalSize / count + 1 bytes each,
// never holding more than a buffer in memory (a file read in place, utils' or the platform's
// FileReader, is copied by the kernel). Each part is listed with Size = its bytes + 28
// and Duration = trunc(totalDurationSeconds / count × 1000) milliseconds, the same for all. The
// split stops when the reader ends; a part that would be empty is not made, so a small source
// may give fewer than count parts (6 bytes in 3 give 3 and 3). Logs DEBUG "splitting file" with
// totalSize, chunkCount, totalDurationInSeconds. Errors: "could not create part file %s: %w";
// read, write and close errors unchanged; "invalid part count %d" for a count below 1.
Result<std::vector<api::Segment>> SplitFile(const slog::Logger& logger, Reader& reader, int64_t totalSize,
                                            const std::string& dir, int count, double totalDurationSeconds);

}  // namespace orvanta::sync
