// The upload service: the steps of the per-item import and upload. The upload pipeline takes one
// queued row at a time, opens its file (PrepareUploadSource), imports and uploads it, and releases
// the source on every way out (upload_pipeline.h); the core's backup actions queue single rows.
//
// Ownership: one per process, built by the service container (NewUploadService) and shared; it
// holds its collaborators shared. Its only threads help send the files of media: a bounded set
// shared by every medium under way, whose threads end when idle and are joined when the service
// goes. Thread safety: the service keeps no per-item state, so the upload loop's workers and the
// core's operations call it at once; the concurrency override is written under the write lock
// and read under the read lock of one reader-writer lock, and the claims of rows' announcements
// are kept under a lock of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "api/api.h"
#include "api/http.h"
#include "db/models.h"
#include "media/read_closer_with_size.h"
#include "platform/types.h"
#include "sync/media_observer.h"
#include "sync/transfer.h"
#include "sync/upload_observer.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/on_demand_threads.h"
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

namespace orvanta::sync {

struct VideoPreProcessingResult;

// The limits of the upload client.
inline constexpr std::chrono::seconds kUploadStallLimit{120};
inline constexpr std::chrono::seconds kUploadConnectLimit{120};
inline constexpr size_t kUploadIdleConnectionsPerHost = 15;

// `SetupUploadClient` is the system's name. The HTTP client for the transfers to upload
// addresses, separate from the service client. Every call gives a client over the process's one
// upload transport, made on the first call and never destroyed: connections of its own, at most
// 15 of them kept idle per host (any number of transfers run at once), no proxy whatever the
// environment says, 120 seconds to connect. The client ends a transfer during which no byte
// moved for 120 seconds and sets no limit on the whole exchange, so a large file on a slow line
// is not cut while it moves. The service container calls it once, when it is made.
api::HttpClient SetupUploadClient();

// Whether a failed LocalMediaItem lookup of a queued row's reference means that its file is gone
// for good, so that the row may go: the platform reports that with kind NotExist (the desktop:
// not found while the folder that should hold it can be listed). Any other failure (a folder
// that may not be read, a disk not mounted, an I/O error) keeps the row for a later attempt.
// The upload of one item and the import decide by it alike.
bool LocalFileGone(const Error& lookupError);

// How long a file must have been left alone before its content counts as complete. A file that
// is still being copied in changes its size or modification time with every write, many times a
// second; one modified less than this long ago is left for a later run, without waiting and
// without counting as a failure. Three seconds outlast the two-second time stamps of FAT memory
// cards and a short stall of a copy from a phone or a network share, and leave for the next run
// only what was written in the moments before the run reached it.
inline constexpr std::chrono::seconds kQuietTime{3};

// A file's size and modification time: what the import saw of the file it hashed.
struct FileVersion {
  int64_t Size = 0;
  int64_t ModifiedNs = 0;  // since the epoch

  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The version of the file at path (following links); the stat error (PathError) otherwise.
Result<FileVersion> CurrentFileVersion(const std::string& path);
// Empty when there is no version to hold to or the file at path is still that version; else
// "file %s changed since it was hashed" (path) with ContentChanged, also when it cannot be
// looked at.
Error UnchangedSinceHashed(const std::string& path, const std::optional<FileVersion>& hashed);

// One opened media file for import and upload, made by PrepareUploadSource. Move-only; used by
// one thread at a time. Its owner calls Release when done; a source destroyed without it still
// removes its staging folder (errors ignored).
class UploadSource {
 public:
  // The file's bytes: Reset starts again from the first byte, Size is the length; a file on disk
  // (on the desktop every source) can also seek (ReadSeeker, utils/reader.h).
  std::unique_ptr<media::ReadCloserWithSize> Reader;
  // The path actually read: the row's own local reference, or the staged copy of an archive
  // member.
  std::string LocalReference;

  UploadSource() = default;
  UploadSource(UploadSource&& other) noexcept;
  UploadSource& operator=(UploadSource&& other) noexcept;
  ~UploadSource();

  // The folder holding the staged copy of an archive member; empty for a plain file.
  const std::string& StagingDirectory() const { return stagingDirectory; }
  // The version of a plain file that the import hashed; none before the import and for a staged
  // copy, which nothing but the upload writes.
  std::optional<FileVersion> Hashed;

  // The reader's Release, then the staging folder removed with everything in it; the two errors
  // joined (none when both succeed). Once the folder is gone a second Release removes nothing
  // and reports only the reader's Release again.
  Error Release();

 private:
  friend class UploadService;
  std::string stagingDirectory;
};

class UploadService {
 public:
  // uploadClient carries the transfers to upload addresses (SetupUploadClient); client is the
  // service's REST client. A null repository, provider or platform throws
  // std::invalid_argument("upload service needs its collaborators"). uploadConcurrency is the
  // default number of a medium's files sent at once (the container hands over the platform's
  // worker count, or 5); a value below 1 counts as 1.
  UploadService(std::shared_ptr<db::Repo> repo, slog::Logger logger, std::shared_ptr<media_cache::Provider> mediaProvider,
                std::shared_ptr<platform::Platform> platform, api::ApiClient client, api::HttpClient uploadClient,
                int uploadConcurrency);
  UploadService(const UploadService&) = delete;
  UploadService& operator=(const UploadService&) = delete;

  // The override replaces the default concurrency while it is above 0; the upload loop sets it
  // in its fast mode and clears it (back to 0) when it ends.
  void SetUploadConcurrencyOverride(int n);
  void ClearUploadConcurrencyOverride();
  // `currentUploadConcurrency` is the system's name. The override when above 0, else the
  // default. Read when a medium's files are about to be sent, so a changed override reaches only
  // the media started afterwards.
  int currentUploadConcurrency() const;

  // Queues one row for upload. No row with the id (or a failed read) gives "could not find media
  // with id: %d". A row never uploaded (state Unset or below) is marked for upload (MarkForUpload:
  // NotQueued becomes Queued with error count 0, other states stay; its error returned), then
  // observer.MediaStateUpdated(id, Queued) is told, also for a row that already was Queued. A row
  // uploaded, trashed or deleted (state Uploaded and above) is left as it is and nobody is told.
  Error AddUpload(const Context& ctx, int64_t mediaId, MediaObserver& observer);

  // Opens the file of a row for reading.
  // A reference that names no archive member (platform::IsArchiveMember) is a plain file: the provider's file reader (its error
  // unchanged; an empty reader without an error gives "failed to get original reader for %s:
  // nil reader returned"); LocalReference is the reference, no staging folder.
  // Otherwise it names an archive member (platform/zip_reader.h). It is staged in
  // the staging folder <cache folder>/takeout/upload_<id as %06d> (the platform's
  // CacheDirectory, its error returned) by platform::GetUnzippedPath: the member's path made
  // safe and relative below the folder, a 0600 file in 0700 folders written through a temporary
  // name. Its errors pass through ("file %s not found in zip", "invalid file path: %s" also for
  // a member whose path sanitises to nothing or an archive gone since the first look).
  // The staged file is opened read-only (seekable); LocalReference is its path. Any failure
  // once the staging folder is named removes it with everything in it and joins the removal's
  // error to the one returned.
  Result<UploadSource> PrepareUploadSource(int64_t mediaId, const std::string& localReference);

  // `ImportNotImportedMediaItem` is the system's name (import.cpp). Reads the file of a found
  // row from `source` (PrepareUploadSource) and completes the row, or folds it into the row that
  // already holds the same content. `item` is not consulted: the file is looked up again.
  //
  // A row without a local reference gives "local reference is nil id=%d". The platform's
  // LocalMediaItem of the reference must still find the file. A file gone (LocalFileGone) logs
  // ERROR "failed to get local media item apparently its gone now" and deletes the row: no row
  // and the deletion's error (none when it succeeded). Any other failure keeps the row: "failed
  // to get local media item %s: %w" (reference).
  //
  // Duplicates are found by content. One read of the source gives both hashes
  // (crypto::HashReader; a read error gives "failed to calculate xxh3Hash for item %s: %w" with
  // the item's Name). A plain file (no staging folder) is looked at before and after that read
  // (CurrentFileVersion; a failure before it is wrapped the same way): one whose size or
  // modification time changed meanwhile, or that cannot be looked at after it, gives "file %s
  // changed while it was hashed" (the reference) with ContentChanged and nothing stored; else the
  // version read becomes the source's Hashed. The folder album is filed (CreateCollectionForMedia: "failed to associate
  // item to local collection %s: %w") before any duplicate is looked for, so that a merge
  // carries it over. The XXH3 is then stored unless another of the user's rows carries it
  // (Repo::SetXxh3OrFindDuplicates, whose error is returned unchanged: a medium received
  // through a share never absorbs the user's file); the first carrier in the order a copy is
  // kept by is merged with (DEBUG "same xxHash detected") and the merge's result returned. The
  // SHA-1 goes the same way (DEBUG "same sha1 detected, setting local reference"), except that a
  // failing SHA-1 store is passed over as if no row carried it.
  //
  // The record. An item without DateAdded takes the row's capture time (year 1900 or later).
  // The source is rewound (a failure is logged at ERROR "failed to reset original reader") and
  // the record read from a copy of the item whose LocalReference is the source's (an archive
  // member's staged copy): a video row through the provider's GetVideoMetaData, any other
  // through photo::ExtractPhotoMetaData, which needs a seekable source ("original photo reader
  // does not support seeking: %s"); errors unchanged; a width or height of 0: "failed to detect
  // width/height %s -> %s". A record the row already holds wins for its capture time (year 1900
  // or later), position and non-empty description; one that does not decode fails the import
  // with "failed to decode metadata for item %s" (no cause). The metadata file of the export
  // beside the file is applied next (checkForEnteMetadata, sync/ente_sidecar.h). A capture time
  // still missing comes from the file name, else from DateAdded (RFC 3339), else now.
  //
  // The row is completed by SetImportInfo with the row's type, the item's Name, the source's
  // Size and the record ("failed to add upload to local media item %s: %w"). The row it gives
  // back is the result, with the item's LocalReference (an archive path, not the staged copy)
  // and the state the row had before the mode's state is written. Mode (db::BackupMode) "all"
  // gives state -5 (DEBUG "added upload"), any other -6 (DEBUG "added ignored"), written only
  // when the row is in another state: "failed to set media state to scanned for item %d: %w".
  //
  // A merge (`handleDuplicate`) gives the existing row the new row's albums (one it has already:
  // DEBUG "collection already contains media"), deletes the new row, and moves the new row's
  // local reference and non-empty bucket onto the existing row where they differ. The result is
  // the existing row with those changes; its id tells the caller that the new row is gone.
  // Errors: "failed to get collections for duplicate %d: %w", the membership's unchanged,
  // "failed to delete media %d: %w", "failed to set local reference for original media %d: %w",
  // "failed to set local bucket for original media %d: %w".
  Result<std::optional<db::Medium>> ImportNotImportedMediaItem(const Context& ctx, const db::Medium& medium,
                                                               const platform::LocalMediaItem& item,
                                                               const std::string& mode, UploadSource& source);

  // `UploadMediaItem` is the system's name (upload_photo.cpp). Uploads one imported, queued row
  // read from `source` (PrepareUploadSource) and tells `observer` its steps. For the whole call
  // the row's LocalReference is the source's (the path actually read, through which the
  // representation makers open the file); it is put back on every way out. The source is
  // rewound first, its error returned.
  //
  // A photo (type 0) or a live or motion photo (type 2) goes through UploadPhoto. When that
  // fails, the row's cached representations are dropped (ReleaseAllMediaKeys, a failure logged
  // at WARN), the observer hears Error and the error is returned (ErrStorageQuotaExceeded as
  // that very value). With a service id the observer hears Uploaded, INFO "uploaded photo".
  // With neither (the service already holds the medium) the row is deleted and its
  // representations dropped (failures logged at ERROR), WARN "photo is already uploaded";
  // nobody is told and nothing is returned.
  //
  // A video (type 1) goes through UploadVideo in the work folder <data folder>/uploads/<id as
  // %06d> (0700; a data folder not learnt is logged at ERROR and the folder formed from an empty
  // one). An error reaches the observer and is returned; a service id: Uploaded, INFO "uploaded
  // video"; neither: the row is deleted (a failure logged at ERROR), WARN "video is already
  // uploaded". On every outcome the clean-up follows: ReleaseAllMediaKeys (ERROR),
  // ReleaseVideoUploadRepresentations (WARN "failed to clean video upload"), the work folder
  // removed with everything in it (ERROR "failed to cleanup video work directory: ...").
  //
  // Any other type gives "file %s is not supported, supported formats include: %s" (the
  // reference, the platform's image extensions joined by ", ").
  //
  // After an upload the albums whose cover is this row are marked for the next push (a failure
  // logged at WARN "failed to mark collections dirty by cover media"); a successful photo's
  // representations stay cached for display. The row's state stays -5 in the library until the
  // confirmed record is stored.
  Error UploadMediaItem(const Context& ctx, db::Medium& medium, UploadObserver& observer, UploadSource& source);

  // `UploadPhoto` is the system's name. Uploads a photo or live or motion photo whose file
  // `reader` holds (shared with the representation map as "orig"); observer may be null. The
  // result is the confirmed id.
  //
  // It needs the default collection's id and key ("invalid collection id or collection key"
  // without them) and makes a fresh media key. The observer hears Processing while the
  // representations are made (the provider's errors unchanged; a motion photo's row becomes
  // type 2) and the row's record is decoded (the codec's error unchanged).
  //
  // It hears Uploading before the create request (preparePhotoUploadRequest: "failed to prepare
  // photo upload request: %w"), which carries the row's liked and hidden flags. Status 409 means
  // the service holds the medium: no id and no error. Status 507 gives ErrStorageQuotaExceeded;
  // any other failure "failed to create media for %d: %w" (row id). The file list follows (its
  // "no prepared file for representation %s" before any byte is sent) with a progress tracker
  // over their total, which reports 0 at once, and the encrypted transfer at
  // currentUploadConcurrency(): "failed to upload media for %d: %w".
  //
  // It hears Confirming before the confirmation, which goes through Retry with 3 attempts, the
  // last attempt's answer counting. 409: no id and no error. Failure: "failed to confirm media
  // for %d: %w". An answer without a record (null, or no id) is no proof that the service holds
  // the medium: "confirmation of media %d returned no record". Last, the row's RemoteID becomes
  // the confirmed id (unsigned decimal) and SetRemoteMediaInfo stores the record's name, capture
  // time and hashes, the media key, the row's stored metadata and the confirmed type, state,
  // update time, version, format and flags in one step (its error unchanged).
  //
  // The original is sent only in the content its row was hashed from: with both of the row's
  // hashes the original's bytes must hash to them, and with `hashed` (the version the import
  // hashed, UploadSource::Hashed) the file at the row's reference must still be that version
  // once every file is stored. Otherwise the upload fails with ContentChanged before anything is
  // confirmed or recorded as stored ("failed to upload media for %d: %w" around the transfer's
  // error, or UnchangedSinceHashed's), so that the announcement is withdrawn.
  Result<std::optional<api::ID>> UploadPhoto(const Context& ctx, db::Medium& medium, UploadObserver* observer,
                                             std::shared_ptr<media::ReadCloserWithSize> reader,
                                             const std::optional<FileVersion>& hashed = std::nullopt);

  // `UploadVideo` is the system's name (upload_video.cpp). Uploads the video whose file `reader`
  // holds, preparing it in workDir (upload_video.h); observer may be null. The result is the
  // confirmed id.
  //
  // It needs the default collection's id and key ("failed to get defaultCollectionId or
  // defaultCollectionKey" without them) and makes a fresh media key. The observer hears
  // Processing while the preview stills are made (the provider's errors unchanged) and the video
  // is prepared: the row's record ("failed to get metadata for %d: %w"), the encoding settings
  // from its video part, PrepareHLS, and the source split into as many parts as "1920le" has
  // segments with the record's duration (none: the sum of the rendition's segment durations),
  // all wrapped in "video pre-processing failed for %d: %w".
  //
  // It hears Uploading before the create request ("mf" 3, "type" 1, "format" 2, the previews'
  // sizes, the chunks, the sealed record and key, aspect ratio, capture time, liked and hidden;
  // a failure to seal the key: "failed to encrypt media key: %w"). Status 409: no id and no
  // error; 507: ErrStorageQuotaExceeded itself; any other failure: "failed to create media for:
  // %w". The file list follows ("failed to create upload files: %w", before any byte is sent)
  // with a progress tracker over its total, and the encrypted transfer at
  // currentUploadConcurrency(): "failed to upload file: %w".
  //
  // It hears Confirming before the confirmation, which goes as for a photo (3 attempts; 409: no
  // id and no error; "failed to confirm media for %d: %w"; no record: "confirmation of media %d
  // returned no record"), and SetRemoteMediaInfo stores the record as for a photo (its error
  // unchanged). Nothing is removed here: the caller releases the previews and removes workDir.
  //
  // As for a photo, the video is sent only in the content its row was hashed from: with both of
  // the row's hashes the source's parts together must hash to them ("file %s does not hold the
  // content hashed for it", ContentChanged, inside the pre-processing's error), and with `hashed`
  // the file must still be that version once every file is stored (UnchangedSinceHashed).
  Result<std::optional<api::ID>> UploadVideo(const Context& ctx, db::Medium& medium, const std::string& workDir,
                                             UploadObserver* observer,
                                             std::shared_ptr<media::ReadCloserWithSize> reader,
                                             const std::optional<FileVersion>& hashed = std::nullopt);

  // Settles every media item announced to the service and not confirmed (Repo's upload
  // announcements) whose row no upload of this service is working on: one whose files were all
  // stored is confirmed again and, when the service holds it, its record stored on the row that
  // still waits for it (INFO "finished an upload announced earlier"); any other is withdrawn
  // with its stored files (DELETE of the item; INFO "withdrew media announced by an unfinished
  // upload"). Each announcement settled is ended in the library. A failure is logged at WARN
  // ("could not settle an announced upload") and the others are tried; the first is returned.
  // The core's sync pass runs it beside the repair of anonymous uploads.
  Error SettleAnnouncedUploads(const Context& ctx);

  // `CreateCollectionForMedia` is the system's name. Files the medium into the album of its
  // folder. Nothing happens for an empty Collection, a Name containing "burst" in any letter
  // case, or a Collection that is, whole and in lower case, one of "camera", "photos",
  // "movies", "pictures", "videos", "downloads", "dcim" ("DCIM|||Camera" is an album). Else the
  // own active album of that path (letter case ignored) or a new one with a fresh key
  // (FindOrCreateCollection), the membership (one that exists already is no error), and the
  // medium as cover when the album has none. Repository errors unchanged.
  Error CreateCollectionForMedia(const Context& ctx, const platform::LocalMediaItem& item, int64_t mediaId);

 private:
  // `prepareVideo` and `uploadVideo` are the system's names: the two halves of UploadVideo.
  Result<VideoPreProcessingResult> prepareVideo(const Context& ctx, const db::Medium& medium,
                                                const std::string& workDir, media::ReadCloserWithSize& reader);
  Result<std::optional<api::ID>> uploadVideo(const Context& ctx, db::Medium& medium, UploadObserver* observer,
                                             const VideoPreProcessingResult& prepared, api::ID collectionId,
                                             const Bytes& collectionKey, const Bytes& mediaKey,
                                             const std::optional<FileVersion>& hashed);
  // The claim of one row's announcement by the upload of the row (waiting while another holds
  // it) or by SettleAnnouncedUploads (passing over a row held).
  class AnnouncementClaim {
   public:
    AnnouncementClaim(UploadService& service, int64_t mediaId, bool wait);
    ~AnnouncementClaim();
    AnnouncementClaim(const AnnouncementClaim&) = delete;
    AnnouncementClaim& operator=(const AnnouncementClaim&) = delete;
    bool Held() const { return held_; }

   private:
    UploadService& service_;
    const int64_t mediaId_;
    bool held_ = false;
  };

  // Before a row is announced: its earlier announcement settled (settleAnnouncement). An id
  // when that finished the upload; none when there was nothing to settle or it was withdrawn.
  Result<std::optional<api::ID>> settleBeforeAnnouncing(const Context& ctx, db::Medium& medium);
  // Finishes or withdraws one announcement (see SettleAnnouncedUploads); with the row at hand
  // (`medium`, else it is read) its record is stored there. An id when finished on the row.
  Result<std::optional<api::ID>> settleAnnouncement(const Context& ctx, const db::UploadAnnouncement& announced,
                                                    db::Medium* medium);
  // The announcement recorded once the service answers it: "failed to record the announcement of
  // media %d: %w", after which the item is withdrawn at once (a failure logged at WARN).
  Error recordAnnouncement(const Context& ctx, const db::Medium& medium, api::ID id, const Bytes& mediaKey);
  // The checksums of every stored file, before the confirmation is sent: "failed to record the
  // stored files of media %d: %w".
  Error recordChecksums(const Context& ctx, const db::Medium& medium, api::ID id,
                        const std::map<std::string, uint64_t>& checksums);
  // The confirmed record stored on the row (SetRemoteMediaInfo, which ends its announcement).
  Result<std::optional<api::ID>> storeConfirmed(const Context& ctx, db::Medium& medium, const api::Media& confirmed,
                                                const api::MediaMetaData& metaData, const Bytes& mediaKey);
  // The confirmation and the confirmed record stored on the row, shared by photos and videos.
  Result<std::optional<api::ID>> confirmAndStore(const Context& ctx, db::Medium& medium, api::ID id,
                                                 const std::map<std::string, uint64_t>& checksums,
                                                 const api::MediaMetaData& metaData, const Bytes& mediaKey);
  // The video branch of UploadMediaItem with its clean-up.
  Error uploadVideoItem(const Context& ctx, db::Medium& medium, UploadObserver& observer,
                        media::ReadCloserWithSize& reader, const std::optional<FileVersion>& hashed,
                        std::chrono::steady_clock::time_point start);

  // The record part of ImportNotImportedMediaItem: the file's own record, completed from the
  // row's stored record, the export's metadata file and the capture-time fallbacks. Sets the
  // item's DateAdded from the row when it has none.
  Result<api::MediaMetaData> readImportRecord(const Context& ctx, const db::Medium& medium,
                                              platform::LocalMediaItem& item, UploadSource& source);
  Result<std::optional<db::Medium>> handleDuplicate(const Context& ctx, db::Medium existing,
                                                    const db::Medium& duplicate);

  const std::shared_ptr<db::Repo> repo_;
  const slog::Logger logger_;
  const api::HttpClient uploadClient_;
  const std::shared_ptr<media_cache::Provider> mediaProvider_;
  const api::ApiClient client_;
  const std::shared_ptr<platform::Platform> platform_;
  const int uploadConcurrency_;

  mutable std::shared_mutex overrideMu_;  // guards overrideConcurrency_
  int overrideConcurrency_ = 0;

  std::mutex claimsMu_;  // guards claims_
  std::condition_variable claimsFreed_;
  std::set<int64_t> claims_;  // rows whose announcement an upload or a settlement holds

  // Last: joined before the rest goes.
  OnDemandThreads fileThreads_{"upload-file", kUploadFileThreads, kUploadFileThreadIdleLimit};
};

// `NewUploadService` is the system's name; the arguments are the constructor's. It first removes
// what uploads of an earlier run left behind when that process ended without releasing them
// (killed, or the machine lost power): the staging folders "upload_<digits>" in
// <cache folder>/takeout and the work folders "<digits>" in <data folder>/uploads, with
// everything in them. Nothing can be using them then: one process owns the library, and only the
// upload service writes there. Other entries of those folders stay; a symbolic link is not
// followed; a folder that cannot be listed is passed over, a failed removal logged at WARN
// "failed to remove the folder of an earlier upload" with `err`.
std::shared_ptr<UploadService> NewUploadService(std::shared_ptr<db::Repo> repo, slog::Logger logger,
                                                std::shared_ptr<media_cache::Provider> mediaProvider,
                                                std::shared_ptr<platform::Platform> platform, api::ApiClient client,
                                                api::HttpClient uploadClient, int uploadConcurrency);

}  // namespace orvanta::sync
