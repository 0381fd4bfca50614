// The representations of a medium: made from the local original, handed out as paths or
// readers, and released again.
//
//   name        photo / live photo (types 0, 2)          video (type 1)        cache key
//   "orig"      the original itself                      full-size still       70 "original.webp"
//   "1920le"    by path the original itself; for an      still, same size      30
//               upload scaled to at most 1920
//   "250h"      at most 250 high                         still, same size      20
//   "150sq"     square, side at most 250                 still, same size      10
//   "live_orig" the video part as found (sidecar file,   none                  90
//               or the bytes of a motion photo)
//   "live_web"  the video for playback: H.264/AAC at     none                  100
//               4 Mbit/s, or the motion video as it is
//
// Sizes come from CalculateWidthHeight of the medium's metadata record; images are WebP at
// quality 85, made by the platform (ScaleMediaAll for photos, GetVideoPreview for videos) and
// videos by TranscodeOriginalVideoH264AAC. Every file made goes to a temporary name in the key's
// folder (keeping the extension, from which the tools choose the format), is checked non-empty
// and renamed to the key's path: a cancelled, failed or concurrent making never leaves a partial
// file under a key, and two callers making one representation both get a whole file.
//
// A medium handed to the path and reader operations must be present and carry a local
// reference; otherwise they throw std::invalid_argument("media item is nil or localReference is
// nil").
//
// Thread safety: no lock and no state beyond the fields set at construction; calls from the
// upload workers, the cache worker and front-end threads run at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/metadata.h"
#include "cache/access_cache.h"
#include "db/models.h"
#include "media/read_closer_with_size.h"
#include "platform/platform.h"
#include "platform/tools.h"
#include "platform/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::media_cache {

// Representation name to its reader. Readers are shared so that "orig" can be the caller's own
// reader of the original.
using ReaderMap = std::map<std::string, std::shared_ptr<media::ReadCloserWithSize>>;

// Bytes of a non-seekable original held in memory for the motion-video search.
inline constexpr int64_t kMaxMotionSearchBuffer = 40 << 20;

class Provider {
 public:
  // `platform` is the platform as the service container hands it out (the timing wrapper on the
  // desktop); `originalReader` opens originals (the desktop platform itself); `tools` are where
  // the sidecar search finds ffprobe.
  Provider(std::shared_ptr<cache::AccessCache> cache, std::shared_ptr<platform::Platform> platform,
           std::shared_ptr<platform::PlatformOriginalReader> originalReader, slog::Logger logger,
           platform::ToolFolders tools = platform::DefaultToolFolders());

  // The host platform; other components read it.
  const std::shared_ptr<platform::Platform> Platform;

  // The original's reader from originalReader, its error unchanged. The caller owns it.
  Result<std::unique_ptr<media::ReadCloserWithSize>> GetOriginalReader(const std::string& reference) const;
  // The original's size; the opening error unchanged.
  Result<int64_t> GetOriginalSize(const std::string& reference) const;

  // The path of a representation, made on a miss. Each call logs DEBUG "called
  // GetImageRepresentationPath" (rep, mediaItem, localReference). "orig" and "1920le" of a photo
  // or live photo are the local reference itself and nothing is written. A file already at the
  // key's path is returned as it is (no platform call, no accounting).
  //
  // On a miss the size comes from the record (0 x 0 without one; CalculateWidthHeight's error
  // unchanged; DEBUG "calculated width and height") and the platform task runs under ctx:
  // GetVideoPreview's and the run's errors unchanged, ScaleMediaAll's as "error
  // scaleOriginalMedia %s (%dx%d,smartcrop=%t,quality:%d): %w". An output that cannot be queried
  // or is empty gives "error resizing media validation %s -> %s: %w" (the cause "file is empty"
  // for an empty one) and nothing is kept. Otherwise the file is renamed into place and
  // registered with the access cache (its error returned).
  //
  // Before a type-70 key ("orig" of a video) is made, the medium's whole orig folder is removed.
  // The path stays valid until the entry is deleted; the caller does not own the file.
  Result<std::string> GetImageRepresentationPath(const Context& ctx, std::string_view rep,
                                                 const db::Medium* medium) const;
  // "orig" of a photo or live photo is the original (GetOriginalReader); anything else the file
  // at GetImageRepresentationPath. Errors unchanged.
  Result<std::unique_ptr<media::ReadCloserWithSize>> GetImageRepresentationReader(const Context& ctx,
                                                                                 std::string_view rep,
                                                                                 const db::Medium* medium) const;

  // What an upload sends besides the encrypted original, in one pass:
  //   photo       "orig" (= original), "1920le", "250h", "150sq", and "live_web" for a motion photo
  //   live photo  "orig", "1920le", "250h", "150sq", and "live_orig", "live_web" when a sidecar
  //               video is found beside it
  //   video       "1920le", "250h", "150sq" (stills)
  // The three pictures come from one platform task and are not accounted; "live_orig" of a
  // motion photo is stored with Put (accounted). A photo found to carry a motion video that is
  // used becomes type 2 (medium->Type). `original` is rewound on every way out of the
  // motion-video search. Errors:
  //   "failed to get metadata for %s: %w" (no record, or one that does not decode)
  //   CalculateWidthHeight's, the platform call's and the task's errors unchanged
  //   "error resizing media validation %s -> %s: %w" (a picture not made)
  //   "failed to open live photo sidecar video for %s: %w",
  //   "failed to transcode live photo sidecar video for %s: %w",
  //   "failed to open transcoded live photo sidecar video for %s: %w"
  //   the motion video's: "failed to get buffer read seeker from reader: %w", "failed to seek to
  //   motion video offset: %w", "failed to cache motion video: %w", "failed to get motion video
  //   from cache: %w", "failed to reset cache file: %w", "failed to transcode motion video for
  //   %s: %w", "failed to open transcoded motion video for %s: %w", "failed to reset original
  //   reader: %w"
  //   "failed to get medium representation for %s: %w", "failed to get 250h representation for
  //   %s: %w", "failed to get 150sq representation for %s: %w" (every reader in the map, the
  //   original included, is closed then)
  // A motion video whose offset cannot be found, or whose payload has no video stream, leaves a
  // plain photo (logged at WARN). The caller owns the readers; the files stay until released.
  Result<ReaderMap> GetAllImageRepresentationReader(const Context& ctx, db::Medium* medium,
                                                    std::shared_ptr<media::ReadCloserWithSize> original) const;

  // The metadata record of a video on disk from the platform's probe: position, device, duration,
  // frame rate and bit rate, width and height as shown (swapped for a rotation of 90 or 270), the
  // size (32 bits), and the capture time: the probe's timestamp (RFC 3339), else the item's date
  // through EnforceTimestamp with the platform's UTC offset. Errors: "unable to get video
  // metadata for %s: %w", "parse video timestamp for %s: %w", "invalid video timestamp for %s:
  // %s", "parse video fallback date for %s: %w", "invalid video fallback date for %s: %s", "get
  // video fallback timezone: %w" (a valid time is set and from 1900 on).
  Result<api::MediaMetaData> GetVideoMetaData(const Context& ctx, const platform::LocalMediaItem& item) const;

  // Each deletes entries through the access cache in order and stops at the first error; a
  // missing file is no error, and any type-70 key removes the medium's whole orig folder.
  //   photo upload: the original (NewOrigKey), "250h", "1920le", "150sq" only when the
  //                 platform's Name is exactly "desktop" or "cli", "live_web", "live_orig"
  //   video upload: the original (NewOrigKey), the still's original entry, "250h", "1920le",
  //                 "150sq" (the upload's stills, which nothing accounts)
  //   all keys:     the still's original entry, "250h", "1920le", "150sq", "live_web", "live_orig"
  Error ReleasePhotoUploadRepresentations(int64_t mediaID, const std::string& fileName) const;
  Error ReleaseVideoUploadRepresentations(int64_t mediaID, const std::string& fileName) const;
  Error ReleaseAllMediaKeys(const Context& ctx, int64_t mediaID) const;

 private:
  Result<std::shared_ptr<media::ReadCloserWithSize>> extractEmbeddedMotionPhotoVideo(
      const Context& ctx, db::Medium& medium, const api::MediaMetaData& md, media::ReadCloserWithSize& original) const;
  Result<std::shared_ptr<media::ReadCloserWithSize>> findEmbeddedVideo(const Context& ctx, db::Medium& medium,
                                                                      const api::MediaMetaData& md,
                                                                      media::ReadCloserWithSize& original) const;
  // Transcodes source into the key's path through a temporary file.
  Error transcodeInto(const Context& ctx, const std::string& source, const cache::Key& key) const;

  std::shared_ptr<cache::AccessCache> cache_;
  std::shared_ptr<platform::PlatformOriginalReader> originalReader_;
  slog::Logger logger_;
  platform::ToolFolders tools_;
};

}  // namespace orvanta::media_cache
