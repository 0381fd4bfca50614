/*
 * Picks the representation that an item's record calls for and leaves fetching, decrypting and
 * writing to media_cache. Both entry points that take a record run the same remote id and key
 * checks first, because the lines after them dereference those optionals without looking again.
 * Pictures travel as one file through DownloadMediaUrlToFile, videos as assembled parts through
 * downloadVideoOriginal. On success the caller gets its own target path back.
 */
#include "sync/download.h"

#include <unistd.h>

#include <fmt/format.h>

#include "api/id.h"

namespace orvanta::sync {
namespace {

// The values of db::Medium::Type told apart here; any other value ends in the default branch of
// DownloadOriginalMedia.
constexpr int64_t kPhoto = 0;
constexpr int64_t kVideo = 1;
constexpr int64_t kLivePhoto = 2;

// The checks every download of an item starts with.
Error checkDownloadable(const db::Medium& media) {
  // Absent and empty count the same. The remote id is looked at first, so an item that lacks both
  // reports the remote id.
  if (!media.RemoteID || media.RemoteID->empty()) return Errorf("media remoteId is required for download {}", media.ID);
  if (!media.Key || media.Key->empty()) return Errorf("media key not found {}", media.ID);
  return {};
}

// Dereferences RemoteID unchecked, so it may run only after checkDownloadable has passed.
uint64_t remoteIDOf(const db::Medium& media) {
  return static_cast<uint64_t>(api::IDFromString(*media.RemoteID).Int64());
}

}  // namespace

Result<std::string> DownloadOriginalMedia(const Context& ctx, const db::Medium& media, const api::ApiClient& client,
                                          const std::string& targetPath, progress::Updater& progress,
                                          const media_cache::DownloadLimits& limits,
                                          std::optional<media_cache::StagedFile>* staged) {
  if (Error err = checkDownloadable(media)) return Fail(err);
  progress.SetAction("download");
  switch (media.Type) {
    case kPhoto:
    // The "orig" of a live photo is its still picture; its video is fetched separately by
    // DownloadLivePhotoVideoSidecar.
    case kLivePhoto:
      if (Error err = media_cache::DownloadMediaUrlToFile(ctx, client, remoteIDOf(media), "orig", *media.Key,
                                                          targetPath, progress, limits, staged)) {
        return Fail(err);
      }
      return targetPath;
    case kVideo:
      if (Error err =
              downloadVideoOriginal(ctx, client, remoteIDOf(media), *media.Key, targetPath, progress, limits, staged)) {
        return Fail(err);
      }
      return targetPath;
    default:
      ::unlink(targetPath.c_str());
      return Fail(Errorf("unsupported media type for download {}: {}", media.ID, media.Type));
  }
}

Result<std::string> DownloadLivePhotoVideoSidecar(const Context& ctx, const db::Medium& media,
                                                  const api::ApiClient& client, const std::string& targetPath,
                                                  progress::Updater& progress,
                                                  const media_cache::DownloadLimits& limits,
                                                  std::optional<media_cache::StagedFile>* staged) {
  if (Error err = checkDownloadable(media)) return Fail(err);
  progress.SetAction("download");
  // Both conditions share one message, which names only the type: a type 2 item of format 1 fails
  // with "media type 2 is not a live photo".
  if (media.Type != kLivePhoto || media.Format != 0)
    return Fail(Errorf("media type {} is not a live photo", media.Type));
  if (Error err = media_cache::DownloadMediaUrlToFile(ctx, client, remoteIDOf(media), "live_orig", *media.Key,
                                                      targetPath, progress, limits, staged)) {
    return Fail(err);
  }
  return targetPath;
}

Error downloadVideoOriginal(const Context& ctx, const api::ApiClient& client, uint64_t remoteID,
                            std::span<const uint8_t> key, const std::string& targetPath, progress::Updater& progress,
                            const media_cache::DownloadLimits& limits, std::optional<media_cache::StagedFile>* staged) {
  media_cache::AssemblyError failed = media_cache::AssembleVideoRepresentation(ctx, client, remoteID, "orig", key,
                                                                               targetPath, progress, limits, staged);
  // Only the playlist and create steps get a prefix here; an error from another step is passed on
  // as it came.
  switch (failed.step) {
    case media_cache::AssemblyStep::Playlist:
      return Wrap(failed.err, fmt::format("failed to get HLS orig playlist for {}", remoteID));
    case media_cache::AssemblyStep::Create:
      return Wrap(failed.err, fmt::format("failed to create file {}", targetPath));
    default:
      return failed.err;
  }
}

}  // namespace orvanta::sync
