// The export area: a decrypted copy of every original in a local folder E, and the album tree
// beside it made of hard links to those files (copies where the file system refuses hard links).
// The records, the layout below E and the naming are in core/export.h. Only what is missing is
// downloaded or linked: what exists in E decides.
//
// Owns nothing but the hard link it makes (a test may replace it); reads the runtime's
// collaborators at each use. Threads: each operation runs on its caller's thread; an export
// runs four download workers of its own, which end before it returns, and only the caller
// touches the report and the observer. Close of the core cancels a running export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_types.h"
#include "core/export.h"
#include "core/task_observer.h"
#include "media_cache/download.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {
struct Medium;
}

namespace orvanta::core {

class CoreRuntime;

class ExportArea {
 public:
  explicit ExportArea(CoreRuntime& rt) : rt(rt) {}
  ExportArea(const ExportArea&) = delete;
  ExportArea& operator=(const ExportArea&) = delete;

  // Timed as "Export": ExportCtx; a cancellation is no error: the report built up to the stop
  // comes back.
  orvanta::Result<DownloadReport> Export(const CoreContext& ctx, const std::string& exportDir,
                                         AsyncTaskObserver& observer);
  // DEBUG "called Export", then timed as "ExportCtx". requiredLoggedIn first (WARN "export"
  // with `err`, the error returned); E's status (its error as it is; not a folder: "%s is not a
  // directory"); E/media and E/collections made with parents ("could not create media
  // directory: %w", "could not create collections directory: %w"); the pull (SyncRemoteChanges
  // with the hub, its error as it is); GetDownloadableMedia ("could not get downloadable media:
  // %w") and SetTotal(count); every medium's target path ("could not find export path: %w")
  // before any download.
  // Four workers then fetch: a task whose target exists is skipped, else DownloadOriginalMedia
  // writes it, then its live video (downloadMissingSidecars); once ctx is done every task left
  // is answered as cancelled without a download. The written files stay staged until the caller's
  // thread commits the results that have arrived, together: one syncfs of E/media's file system,
  // each file renamed onto its target, one fsync of E/media (a failed syncfs: from then on each
  // file is flushed on its own, as the single downloads do, so that its own error shows); a file
  // that fails there fails its result with that error. Per result in arrival order: SetMessage(file
  // name); skipped: DEBUG "skipping download, already exists" (`id`); failed: ERROR "failed to
  // download original media" (`id`, `err`) and FailedIds; written: DownloadedIds,
  // DownloadedPaths, INFO "downloaded original media" (`id`); each video: ERROR "failed to
  // download sidecar" (`id`, `err`) and FailedIds, or its path to DownloadedPaths;
  // SetFinished(results so far, cancelled ones excepted).
  // Cancelled: the report so far and the cancellation, the album tree untouched. Else the album
  // tree (linkAlbumTree): links that cannot be made add their media to FailedIds (once per id);
  // any other failure: "failed to restore collections: %w", no report.
  exportResult ExportCtx(const Context& ctx, const std::string& exportDir, AsyncTaskObserver& observer);
  // Timed as "RestoreCollections": RestoreCollectionsCtx.
  Error RestoreCollections(const CoreContext& ctx, const std::string& exportDir, AsyncTaskObserver& observer);
  // The album tree alone, timed as "RestoreCollectionsCtx"; the observer is told nothing. A link
  // that cannot be made is logged (linkAlbumTree) and is no error.
  Error RestoreCollectionsCtx(const Context& ctx, const std::string& exportDir, AsyncTaskObserver& observer);
  // Timed as "GetEstimatedExportSize": the pull as in the export (its error as it is), then per
  // downloadable medium its decoded metadata ("could not get downloadable media: %w", "could not
  // get metadata: %w") counted by the metadata's type: 1 a video with its file size; 2 with the
  // medium's format 0 a live photo with its file size + 3,145,728; anything else a photo with its
  // file size. A medium without metadata counts as a photo of 0 bytes.
  orvanta::Result<ExportRepost> GetEstimatedExportSize(const CoreContext& ctx);
  // Timed under their names: E/media/<service id><extension>, resp. <service id>.MOV for the
  // sidecar type 0. Errors: "could not find media with id: %d", "media with id %d has no remote
  // id", "unknown sidecar type: %d", "export path %q is outside the export folder".
  orvanta::Result<std::string> FindExportPath(const std::string& exportDir, int64_t id);
  orvanta::Result<std::string> FindSidecarExportPath(const std::string& exportDir, int64_t id, int64_t sidecarType);

  // The hard link the album tree is made of from now on (link(2) for null); for tests.
  void SetHardLink(int (*link)(const char* from, const char* to)) { hardLink_ = link; }

  // One live video of a download result.
  struct sidecarResult {
    std::optional<std::string> filePath;  // written by this run
    std::string fileName;
    Error err;
    std::optional<media_cache::StagedFile> staged;  // the written file until the export places it
  };

 private:
  // The live video of a medium of type 2 with format 0 (none for others), downloaded when its
  // path does not exist: one result with the path written (staged), the error ("could not find
  // sidecar export path: %w", "could not stat sidecar export path: %w", the download's), or
  // neither when it existed.
  std::vector<sidecarResult> downloadMissingSidecars(const Context& ctx, const std::string& exportDir,
                                                     const db::Medium& medium);
  // The album tree into E/collections: the memberships (GetCollectionMediaAssociations, "could
  // not get collection media associations: %w"), each linked into its album's folder or, trashed,
  // into the trash folder; then the media in no album (GetMediaWithoutCollection, "could not get
  // media without collection: %w"; those without service id are skipped) into the trash folder
  // or the "NotInAnyCollection" folder. A live photo's video gets a link beside it. A link that
  // cannot be made (its original missing, say) is logged ERROR "failed to link media" (`id`,
  // `err`) and its id added to failed once; folders that cannot be made end the restore
  // ("could not create trash directory: %w", "could not create NotInAnyCollection directory:
  // %w", "could not create collection directory: %w").
  Error linkAlbumTree(const Context& ctx, const std::string& exportDir, std::vector<int64_t>& failed);
  // One link in targetFolder to source, named by buildFileName: nothing when the plain name is
  // already source itself (same device and inode) or the path chosen exists; else a hard link,
  // or a copy (0600 kept) when the file system refuses hard links (EPERM, EXDEV, EMLINK,
  // ENOTSUP). Errors: "could not create hard link: %w", "link path %q is outside the export
  // folder".
  Error linkFile(const std::string& source, const std::string& targetFolder, std::string_view fileName,
                 std::string_view serviceId);

  CoreRuntime& rt;
  int (*hardLink_)(const char* from, const char* to) = nullptr;
};

}  // namespace orvanta::core
