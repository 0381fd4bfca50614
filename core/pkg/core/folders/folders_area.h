// The folders area: the library's sync-folder rows, the rescans of one folder, the allowed
// buckets of mobile hosts and the registration of this device's files as library rows.
//
// Ownership and threads: the core owns one area for its life and builds it once the runtime's
// collaborators are set; the area owns the allowed-bucket cache and reads every other
// collaborator from the runtime at each use. It is called on its callers' threads (the shell's,
// a host's, the settings screen's delegate) and from the sync and upload tasks; it takes no lock
// of its own (the cache has its own), and two registrations of one reference at once are
// settled by the library's unique reference. The operations hosts call are forwarded by
// OrvantaCore under their own names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/value_cache.h"
#include "core/core_types.h"
#include "core/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

// The hosts' records of one media item (core/bridge/bridge.proto, platform/protobuf/platform.proto).
namespace bridge {
class LocalMediaItem;
}
namespace platform {
class LocalMediaItemData;
}
namespace orvanta::api {
struct MediaMetaData;
}

namespace orvanta::core {

namespace core_testing {
class CoreAccess;
}
class CoreRuntime;
class Settings;

class FoldersArea {
 public:
  // What the area asks of the core's other parts, in the order SetMediaSourceSyncDirectoryEnabled
  // uses them: stop the sync and upload tasks (StopSync), refresh the status views from the
  // library, reload the grid.
  struct Hooks {
    std::function<void()> stopSync;
    std::function<void()> updateSyncViews;
    std::function<void()> triggerGridReload;
  };

  // settings: the backup mode and the photo and video switches the registrations read.
  FoldersArea(CoreRuntime& rt, Settings& settings, Hooks hooks);
  FoldersArea(const FoldersArea&) = delete;
  FoldersArea& operator=(const FoldersArea&) = delete;

  // ---- Sync folders (folders_area.cpp) ----
  //
  // One repository call per step on the caller's thread; a failure is logged at ERROR with
  // `err` and returned unchanged unless said. Only GetMediaSourceSyncDirectories is guarded.

  // A new folder, enabled, status "NEW", never scanned, counts 0. ERROR "Error trying to add new
  // directory" (`err`, `path`); a path that is a folder already fails with SQLite's
  // "UNIQUE constraint failed: ..." and changes nothing.
  orvanta::Result<db::SyncFolder> AddSyncDirectory(const Context& ctx, const std::string& path);
  // Deletes the folder with that path (none is no error); its media stay. ERROR "Error trying to
  // remove sync directory" (`err`, `path`).
  Error RemoveSyncDirectory(const Context& ctx, const std::string& path);
  // Deletes the folder with that id (none is no error); its media stay. A failure is only
  // logged: ERROR "Error trying to delete dir".
  void DeleteSyncDirectory(const Context& ctx, int64_t id);
  // Every folder row. ERROR "Error retrieving the synced dirs".
  orvanta::Result<std::vector<db::SyncFolder>> GetSyncDirectories(const Context& ctx);
  // The folder's last scan (the desktop platform's last-scan callback); an unknown id fails with
  // the no-rows error. ERROR "Error trying to update last scan".
  Error UpdateSyncDirectoryLastScan(const Context& ctx, int64_t id, const Time& lastScan);
  // The folder has no last scan from now on; errors as above.
  Error ForgetSyncDirectoryLastScan(const Context& ctx, int64_t id);
  // What the scans know of the files below a folder, and storing files as known
  // (Repo::GetKnownLocalFiles, Repo::RememberLocalFiles); errors unchanged.
  orvanta::Result<std::vector<db::LocalFile>> GetKnownLocalFiles(const Context& ctx, const std::string& directory);
  Error RememberLocalFiles(const Context& ctx, const std::vector<db::LocalFile>& files);
  // Writes the record's four counts, then its last scan, then its status to its row; the first
  // failure is logged ("Error trying to update counts", "Error trying to update last scan",
  // "Error trying to update dir status") and returned, the later fields left unwritten. A
  // record without a last scan leaves the stored last scan as it is.
  Error UpdateSyncDirectory(const Context& ctx, const db::SyncFolder& folder);
  // The folder with its four counts taken from the library's rows below its directory
  // (Repo::CountSyncDirectoryMedia); ERROR "Error trying to count dir media" with `err`.
  orvanta::Result<db::SyncFolder> CountSyncDirectoryMedia(const Context& ctx, const db::SyncFolder& folder);
  // The file name of the media row; "" for an id without a row.
  std::string GetFilenameByMediaId(const Context& ctx, int64_t id);
  // Guarded; DEBUG "called GetMediaSourceSyncDirectories"; timed: every folder as (id,
  // directory, enabled), in the repository's order. ERROR "error trying to get dirs".
  orvanta::Result<SyncDirectoryList> GetMediaSourceSyncDirectories(const CoreContext& ctx);
  // DEBUG "called SetMediaSourceSyncDirectoryEnabled" (`id`, `enabled`); timed. Reads the
  // folder (ERROR "Error trying to get dir", the error returned), stores its flag ("set media
  // source %q enabled=%t: %w") and invalidates the allowed buckets. Enabled, the folder is
  // rescanned (rescanFolder's error returned); disabled, stopSync runs and the never-uploaded
  // media whose bucket is the directory are deleted (ERROR "failed to delete not imported items
  // in bucket: <dir>", returned; else DEBUG with `cnt`). Then updateSyncViews and
  // triggerGridReload.
  Error SetMediaSourceSyncDirectoryEnabled(const CoreContext& ctx, int64_t id, bool enabled);

  // ---- Folder rescans and allowed buckets (folder_rescan.cpp) ----

  // Registers every item of the platform's RescanFolder listing of path with
  // addPlatformLocalMediaItem, under a child of ctx that ends on every way out, and then, when
  // the platform offers folderRescanCommitter, commits the listing's next_cursor. ctx is checked
  // first, before each item and before the commit. Errors: "scan folder %q: %w", "decode scan
  // for folder %q: %w", "import item %q from folder %q: %w" (the item's uri), "commit scan for
  // folder %q: %w", ctx's error. Items registered before a failure stay; nothing is committed
  // then. Logs nothing itself.
  Error rescanFolder(const Context& ctx, const std::string& path);
  // True when the lower-cased path contains "dcim", "camera" or "pictures".
  static bool directoryDefaultEnabled(std::string_view path);
  // The folders (buckets) a mobile host may back up, reconciled with the folder rows; none means
  // no restriction (an empty list counts as none). On "android" the AndroidMediaPlatform's
  // buckets (split at "|||"; a failed read: ERROR "failed to get local media buckets", no
  // buckets and no row deleted; else DEBUG "found local media buckets" with `buckets` in single
  // quotes), then the rows (ERROR "failed to get sync directories", the error returned): rows of
  // folders no longer reported are deleted (ERROR "failed to delete sync directory"), new
  // buckets added, enabled by directoryDefaultEnabled (ERROR "failed to add sync directory": not
  // enabled). On "iOS" the IOSMediaPlatform's albums (ERROR "failed to get media albums" or
  // "failed to decode media albums": none), the rows as above, no row deleted, new albums added
  // enabled. For both: the directories of the kept and added rows that are enabled, and the
  // settings view model's SetEnabledDirectories with directory -> enabled of those rows. Any
  // other name touches no row: none. Then DEBUG "determined allowed buckets" with `buckets`
  // joined by ",".
  orvanta::Result<std::optional<std::vector<std::string>>> determineAllowedBuckets(const Context& ctx,
                                                                                   const std::string& platformName);
  // The cached allowed buckets, filled by determineAllowedBuckets on first use after
  // construction or invalidateAllowedBuckets; empty means no restriction, as on the desktop.
  std::vector<std::string> cachedAllowedBuckets();
  // The next cachedAllowedBuckets determines them again (a folder was switched on or off).
  void invalidateAllowedBuckets();

  // ---- Local media import (local_import.cpp) ----
  //
  // Records files of this device in the library before anything is read or uploaded: one row
  // per local reference, in state NotQueued when the backup mode is "manual", else Queued. The
  // file itself is never opened; the caller supplies its reference, name, capture time (RFC 3339
  // with an optional fraction; text that does not parse gives the zero time), type (0 photo,
  // 1 video, 2 live photo) and folder or album names. Every form ends in the one registration
  // (see registerLocalMediaItem). A skipped file is a success. "Guarded" forms end with the
  // runtime's recoverFunction.

  // Guarded: a not-imported file in one folder (collection: the folder's levels joined by
  // "|||", may be empty), no file name, not hidden, not liked.
  Error AddLocalMediaItem(const Context& ctx, const std::string& localReference, const std::string& dateTime,
                          int64_t mediaType, const std::string& collection);
  // The same for a scan's file: true when the library took it (a row registered or found), false
  // when the settings left it out (a type or a folder not backed up).
  orvanta::Result<bool> AddScannedLocalMediaItem(const Context& ctx, const std::string& localReference,
                                                 const std::string& dateTime, int64_t mediaType,
                                                 const std::string& collection);
  // Guarded; INFO "local media item add requested with filename" (`localReference`,
  // `fileName`, `dateTime`, `mediaType`, `collection`); then as AddLocalMediaItem with the name.
  Error AddLocalMediaItemWithFileName(const Context& ctx, const std::string& localReference,
                                      const std::string& fileName, const std::string& dateTime, int64_t mediaType,
                                      const std::string& collection);
  // Guarded: as AddLocalMediaItem, then the row of the reference queued with the upload
  // service's AddUpload (its error returned). No row (the file was skipped): WARN "local media
  // item was not added; cannot add it to the upload queue" (`localReference`), success.
  Error AddLocalMediaItemToBackup(const Context& ctx, const std::string& localReference, const std::string& dateTime,
                                  int64_t mediaType, const std::string& collection);
  // An entry of an imported archive: imported, not hidden, no file name; metaData (null: none)
  // is stored encoded and its capture time, when valid, replaces dateTime. The entry joins
  // every album of albumNames, which must exist already.
  orvanta::Result<ImportedEntry> AddLocalMediaItemWithMetaData(const Context& ctx, const std::string& localReference,
                                                               const std::string& dateTime, int64_t mediaType,
                                                               const api::MediaMetaData* metaData, bool liked,
                                                               const std::vector<std::string>& albumNames);
  // A host's encoded bridge record (bridge.LocalMediaItem): "decode local media bridge item:
  // %w" when it does not decode, else addBridgeLocalMediaItem.
  Error AddLocalMediaItemFromBridge(const Context& ctx, std::string_view data);
  // A decoded host record registered as not imported with its fields (uri as the reference,
  // name, timestamp, collections, type, hidden, liked). Null: "local media bridge item is nil",
  // resp. "platform local media item is nil".
  Error addBridgeLocalMediaItem(const Context& ctx, const ::bridge::LocalMediaItem* item);
  Error addPlatformLocalMediaItem(const Context& ctx, const ::platform::LocalMediaItemData* item);

  // The names allowed to register, and whether any is: an empty list or one empty name give
  // none, enabled. On "iOS" every name gets a sync folder (the rows read, a missing one added
  // enabled; errors returned) and the names of enabled folders remain, in order. Elsewhere the
  // allowed buckets (none on the desktop) decide on the first name alone: the list unchanged,
  // or none and not enabled.
  struct enabledCollections {
    std::vector<std::string> Names;
    bool Enabled = false;
  };
  orvanta::Result<enabledCollections> enabledLocalCollections(const Context& ctx,
                                                              const std::vector<std::string>& names);

  // Guarded; DEBUG "called AddToBackup" (`id`), timed as "AddToBackup": the upload service's
  // AddUpload under a context that is never cancelled, the hub as media observer.
  Error AddToBackup(int64_t id);
  // Guarded; DEBUG "called AddToBackupBulk" (`idList`), timed as "AddToBackupBulk": AddUpload
  // for each id in order, stopping at the first error.
  Error AddToBackupBulk(const IDList& ids);
  // Not guarded; DEBUG "called RemoveLocalMediaItems" (`size`, the text's length). For each
  // reference of the "|||"-joined list (empty parts skipped): an uploaded medium keeps its row
  // and loses the reference ("clear stale local reference: %w"), and the grid reloads; any other
  // row of the reference that was never uploaded is deleted (a failure: ERROR "failed to delete
  // local item from DB" with `err`, returned, the rest left untouched).
  Error RemoveLocalMediaItems(const Context& ctx, const std::string& localReferences);

 private:
  friend class core_testing::CoreAccess;

  // One registration.
  struct localMediaRegistration {
    std::string LocalReference;
    std::string FileName;  // may be empty: the reference's last element names it for albums
    std::string DateTime;
    int64_t MediaType = 0;
    std::vector<std::string> Collections;
    const api::MediaMetaData* MetaData = nullptr;  // imported entries only
    bool Imported = false;
    bool Hidden = false;
    bool Liked = false;
  };
  // registerLocalMediaItem without its answer.
  Error addLocalMediaItemInternal(const Context& ctx, const localMediaRegistration& item);
  // The registration; true when a row holds the file, false when a skip left it out. In order:
  // DEBUG "called AddLocalMediaItem" (`localReference`, `dateTime`, `mediaType`). A photo while
  // photo backup is off is skipped ("skipping photo because camera is disabled"), a video while
  // video backup is off too, a live photo never. Not imported: the names pass
  // enabledLocalCollections (its error returned), none enabled skips ("skipping because all
  // collections are disabled"), and the first remaining name (or "") is the local bucket;
  // imported entries have none. Metadata is encoded ("failed to encode metadata: %w"); its valid
  // capture time wins. Not imported: updateLocalMediaLocation; a reconciled row gets, unless it
  // is NotQueued, the albums of all names ("associate reconciled local media with collections:
  // %w"), and nothing else happens: no new row, no observer call. Else InsertNotImported: a
  // duplicate reference (IsConstraintError) continues with the stored row ("local item already
  // exists in our DB, but cannot find by local reference %s" when it cannot be read) after
  // retryIfChanged; another failure: ERROR "failed to insert local item in our DB" and the
  // error. INFO "found local item in our DB", resp. "added local item to DB". Albums: not
  // imported, unless the row is NotQueued, the folder album of each name
  // (associateMediaWithLocalCollections; "associate local media with collections: %w");
  // imported, associateImportedMediaWithCollections in every mode. An album failure deletes a
  // row inserted here (a stored row stays as it was); when that fails too, both errors joined,
  // one per line, the second "roll back local media %d after collection failure: %w". A new row
  // is told to the hub (MediaAdded); a stored one is not.
  orvanta::Result<bool> registerLocalMediaItem(const Context& ctx, const localMediaRegistration& item);
  // A row kept out of the queue because its file could not be decoded goes back into it when
  // the file at its local reference is not the one that failed (FileFingerprint): INFO "file
  // changed since it could not be decoded, trying it again". Repository errors unchanged.
  Error retryIfChanged(const Context& ctx, const db::Medium& medium);
  // Finds the row this file already is and moves it here: the row holding the reference, else
  // (a file name and a capture time given) the first service-only row (FindRemoteOnlyByFileName)
  // of that type whose capture second in UTC, fraction dropped, is the same (INFO "local media
  // filename/timestamp match: updating reference and collection"). True when a row was found;
  // the update's error comes with it.
  orvanta::Result<bool> updateLocalMediaLocation(const Context& ctx, const std::string& localReference,
                                                 const std::string& fileName, int64_t mediaType, const Time& ts,
                                                 const std::string& bucket);
  // Points row id at the reference and the bucket (when given and different), then, with a
  // bucket and unless the row is NotQueued, files it into the folder album named name.
  // Errors: "media not found: %d", "failed to update local reference: %w", "failed to update
  // local bucket: %w", the album's unchanged.
  Error updateExistingLocalMediaReferenceAndCollection(const Context& ctx, int64_t id,
                                                       const std::string& localReference, const std::string& bucket,
                                                       const std::string& name);
  // The upload service's CreateCollectionForMedia for each name in order (name as the item's
  // Name); the first failure.
  Error associateMediaWithLocalCollections(const Context& ctx, int64_t id, const std::string& name,
                                           const std::vector<std::string>& collections);
  // Each named album (the user's own active one, Repo::FindOwnCollectionByName, as the
  // import's albums are made) gets the medium, and it becomes the cover of an album without
  // one. Errors: "find imported collection %q: %w", "imported collection not found: %q", "add
  // media %d to imported collection %q: %w" (an existing membership is none), "set cover for
  // imported collection %q: %w".
  Error associateImportedMediaWithCollections(const Context& ctx, int64_t id, const std::vector<std::string>& names);

  // The allowed-bucket cache over determineAllowedBuckets with the platform's name, under the
  // background context; a failure caches no restriction.
  std::shared_ptr<cache::ValueCache<std::vector<std::string>>> newAllowedBucketsCache();

  CoreRuntime& rt;
  Settings& settings_;
  const Hooks hooks_;
  // Built with the area; a test may replace it (core_testing::CoreAccess::SetAllowedBuckets).
  std::shared_ptr<cache::ValueCache<std::vector<std::string>>> allowedBuckets_;
};

}  // namespace orvanta::core
