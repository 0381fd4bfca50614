// The upload of one queued medium from start to end: its file looked up and opened, imported
// (hashes, duplicates, metadata), uploaded with its representations, indexed, and everything it
// opened released on every way out. The upload loop runs it for each queued medium, the core's
// ProcessUploadItem for one medium by id.
//
// Ownership: a small value over shared collaborators, cheap to make per item; it starts no
// thread and keeps no state between runs. Thread safety: Run may be called from several threads
// at once on different media; the repository, the services and the reporter lock themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "sync/upload_observer.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::db {
class Repo;
}
namespace orvanta::media_cache {
class Provider;
}
namespace orvanta::platform {
class Platform;
}
namespace orvanta::search {
class SearchService;
}

namespace orvanta::sync {

class UploadService;

// How the upload of one medium ended without an error.
enum class UploadOutcome {
  FileGone,             // the file is no longer on the device: the row was deleted
  OutsideBuckets,       // its folder is not among the allowed buckets: the row was deleted
  MergedIntoDuplicate,  // the library held the same content: the row was folded into that one
  NotQueued,            // imported, and left in the state the import gave it, which is not queued
  Uploaded,             // on the service and indexed
  StillChanging,        // the file changed while it was read, or too recently: left queued for a later run
};

// What the upload of one medium reports on its way, called on the upload's thread in the order
// the steps happen. The core implements it over the upload view model and the observer hub; an
// implementation must be thread-safe (several media run at once) and return quickly.
class UploadReporter {
 public:
  virtual ~UploadReporter() = default;
  // The medium's state as the upload screen lists it: Queued when it leaves the queue without
  // an upload, else Processing, Uploading, Confirming and Uploaded in turn.
  virtual void ItemState(int64_t mediaId, db::MediaState state) = 0;
  // The medium's content was in the library already, under another row.
  virtual void ItemAlreadyUploaded(int64_t mediaId) = 0;
  // To the library's observers: the row is gone; the state the grid shows.
  virtual void MediaRemoved(int64_t mediaId) = 0;
  virtual void MediaStateUpdated(int64_t mediaId, db::MediaState state) = 0;
  // Told the upload's own steps and byte progress (UploadService::UploadMediaItem).
  virtual UploadObserver& UploadSteps() = 0;
};

class UploadPipeline {
 public:
  // platform answers the lookups of a medium's file, platformName is its host's name (the
  // bucket check is skipped on "iOS"). A null collaborator throws
  // std::invalid_argument("upload pipeline needs its collaborators").
  UploadPipeline(std::shared_ptr<db::Repo> repo, std::shared_ptr<UploadService> uploadService,
                 std::shared_ptr<platform::Platform> platform, std::shared_ptr<media_cache::Provider> mediaProvider,
                 std::shared_ptr<search::SearchService> searchService, slog::Logger logger, std::string platformName);

  // The system's `processUploadItem`: one medium through the pipeline, first to last.
  //
  // A null medium gives "upload item is nil", one without a local reference or with an empty
  // one "upload item %d has no local reference". Then INFO "Processing upload item:
  // <reference>" and DEBUG "processing needs import". The platform's LocalMediaItem of the
  // reference must find the file; when it fails (WARN "local media lookup failed before
  // import") a file gone (LocalFileGone) deletes the row (FileGone), and any other failure (a
  // folder that cannot be read, a disk not mounted) is returned with the row kept. A row with
  // encoded metadata and a bucket of its own takes that bucket as the item's folder. The bucket
  // check follows: unless on "iOS", a folder that is not empty and not among allowedBuckets
  // (absent or empty: no restriction, always so on the desktop) deletes the row, DEBUG
  // "removing due to upload bucket" (OutsideBuckets).
  //
  // The source is then opened (UploadService::PrepareUploadSource, its error returned) and from
  // here on released on every way out (ERROR "failed to release original reader").
  //
  // A file still being written is never sent. The version of a plain file (not an archive
  // member) is taken as the run first looks at it, before the lookup. A file modified less than
  // kQuietTime before then (and not further ahead), an import failing while the file is no
  // longer that version or with ContentChanged, an import that hashed another version of it, and
  // an upload failing so (UploadService::UploadMediaItem: the bytes sent were not those hashed,
  // or the file changed before they were stored) end the attempt with StillChanging: INFO "file
  // is still being written, left for a later run", the screen and the observers hear Queued, the
  // row stays queued and the attempt is no failure of the file (its announcement, with no file
  // recorded as stored, is withdrawn when settled).
  // ImportNotImportedMediaItem runs with backupMode, its error returned. No row back (it found
  // the file gone and deleted the row): FileGone. A row with another id (merged into an older
  // row with the same content): ItemAlreadyUploaded, MediaRemoved, DEBUG "duplicate item
  // removed" (MergedIntoDuplicate). A row whose state is not queued: NotQueued; one without a
  // local reference: "upload item %d has no local reference after import".
  //
  // Before the upload, DEBUG "processing needs upload", and the lookup and the bucket check are
  // repeated on the item as found (WARN "local media lookup failed before upload"), with the
  // same outcomes as before the import. The screen and the observers hear Processing; from here
  // on the upload's representations are released on every way out, before the source (DEBUG
  // "cleaning up"; WARN "failed to clean photo upload" or "failed to clean video upload"). The
  // screen hears Uploading, and UploadMediaItem runs, told through UploadSteps; its error is
  // logged at ERROR "failed to upload media item" and returned (the screen keeps the last
  // state). The screen and the observers hear Confirming, the medium is indexed (a failure is
  // WARN "failed to index upload item" and counts as uploaded), and both hear Uploaded
  // (Uploaded).
  //
  // A row deleted by a failed lookup or the bucket check, before the import or after it, is
  // first shown Queued on the screen, then deleted (a failure is logged at ERROR "failed to
  // delete upload item" and returned), then MediaRemoved is told either way; an import that
  // deleted it itself: Queued and MediaRemoved. A row left not queued is shown Queued.
  // Exceptions pass through after the releases.
  Result<UploadOutcome> Run(const Context& ctx, const db::Medium* medium,
                            const std::optional<std::vector<std::string>>& allowedBuckets,
                            const std::string& backupMode, UploadReporter& reporter);

 private:
  // The system's `cleanupUploadRepresentations`: the provider's release of an upload's
  // representations by the medium's type (0 and 2 photo, 1 video, others nothing).
  void cleanupUploadRepresentations(const db::Medium& medium);
  // Whether the bucket check removes an item lying in collection.
  bool outsideAllowedBuckets(const std::string& collection,
                             const std::optional<std::vector<std::string>>& allowedBuckets) const;
  // The row deleted and reported removed; only a failing deletion is an error.
  Error removeItem(const Context& ctx, const db::Medium& gone, UploadReporter& reporter);

  const std::shared_ptr<db::Repo> repo_;
  const std::shared_ptr<UploadService> uploadService_;
  const std::shared_ptr<platform::Platform> platform_;
  const std::shared_ptr<media_cache::Provider> mediaProvider_;
  const std::shared_ptr<search::SearchService> searchService_;
  const slog::Logger logger_;
  const std::string platformName_;
};

}  // namespace orvanta::sync
