// An item's files downloaded to paths: the source of a photo, live photo or video, and the video
// part of a live photo, for exports and the media-file operations of the core.
//
// Downloads follow media_cache/download.h: one redirect to storage without the service's
// headers, progress (action "download") after every full 512 bytes of each file, decryption as
// the bytes arrive. Unless the caller gives other limits, a download is bounded as a transfer
// (media_cache::TransferLimits: a connect limit and the stall limit, no limit on the whole
// exchange), so that a large original answered by the service itself is not cut on a slow line. A target appears only whole: it is written to a 0600 temporary file beside
// it and renamed into place when every byte is written and authentic; a failure removes the
// temporary file and leaves the target as it was (absent, or an earlier file untouched). The
// finished target is 0600, as every decrypted file.
//
// Thread safety: no state; any number of calls may run at once over one service client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "api/api.h"
#include "db/models.h"
#include "media_cache/download.h"
#include "progress/updater.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::sync {

// The source file of an item at targetPath; returns the path. The remote id text is read as an
// unsigned decimal number. Errors, in the order they are checked: "media remoteId is required
// for download %d" and "media key not found %d" (local id) before any request; then for a photo
// or live photo (types 0, 2) representation "orig" with DownloadMediaUrlToFile's errors; for a
// video (type 1) downloadVideoOriginal's; any other type removes whatever is at targetPath and
// fails with "unsupported media type for download %d: %d" (local id, type). With `staged`, the
// file is left there staged (media_cache::StagedFile) instead of renamed onto the target.
Result<std::string> DownloadOriginalMedia(const Context& ctx, const db::Medium& media, const api::ApiClient& client,
                                          const std::string& targetPath, progress::Updater& progress,
                                          const media_cache::DownloadLimits& limits = media_cache::TransferLimits(),
                                          std::optional<media_cache::StagedFile>* staged = nullptr);

// The video part of a live photo (representation "live_orig") at targetPath; returns the path.
// The remote id and key checks of DownloadOriginalMedia, then an item other than type 2 with
// format 0 fails with "media type %d is not a live photo" (its type); then
// DownloadMediaUrlToFile's errors. `staged` as for DownloadOriginalMedia.
Result<std::string> DownloadLivePhotoVideoSidecar(
    const Context& ctx, const db::Medium& media, const api::ApiClient& client, const std::string& targetPath,
    progress::Updater& progress, const media_cache::DownloadLimits& limits = media_cache::TransferLimits(),
    std::optional<media_cache::StagedFile>* staged = nullptr);

// A video's source restored at targetPath from the parts of its "orig" representation, which are
// consecutive byte ranges of it, in playlist order (media_cache::AssembleVideoRepresentation;
// progress is reported per part). Errors: "failed to get HLS orig playlist for %d: %w" (the
// remote id), "failed to create file %s: %w" (the target), then the playlist's refused lines,
// the download, decryption and write errors as they come. `staged` as for DownloadOriginalMedia.
Error downloadVideoOriginal(const Context& ctx, const api::ApiClient& client, uint64_t remoteID,
                            std::span<const uint8_t> key, const std::string& targetPath, progress::Updater& progress,
                            const media_cache::DownloadLimits& limits = media_cache::TransferLimits(),
                            std::optional<media_cache::StagedFile>* staged = nullptr);

}  // namespace orvanta::sync
