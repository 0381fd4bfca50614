// The maintenance area: the debug tasks, maintenance operations listed and run by name, and the
// de-duplication of the user's media that one of them runs.
//
// Owns no state: it holds the access cache it clears, reads the runtime's collaborators
// (repository, REST client, hub, logger, crash handler, cache folder) at each use, reaches the
// cache, media, search and index areas directly and the sync start and the crash test through
// the hooks the core wires. Threads: every task runs on its caller's thread (the
// shell's, the search overview's delegate) and reports to the task observer it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/core_types.h"
#include "core/task_observer.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::cache {
class AccessCache;
}

namespace orvanta::core {

class CacheArea;
class CoreRuntime;
class IndexArea;
class MediaArea;
class SearchArea;

// The tasks by name, in the order TaskNames lists them:
//   "Reset Local Cursor"             every sync folder's last scan cleared, then
//                                    `localMediaCursor` empty ("failed to reset last scan for
//                                    sync directories: %w", "failed to reset local media cursor: %w")
//   "Run Search Indexer"             the index area's triggerReIndex
//   "Clear Search Index"             the index area's ResetSearchIndex
//   "Clear Tombstones"               Repo::ClearTombstoneMedia
//   "Reset Remote Cursor"            `remoteCollectionCursor`, `remoteMediaCursor`,
//                                    `remoteSearchLabelCursor`, `remoteCollectionMediaCursor`
//                                    emptied in this order; the first failure as it is
//   "Clear media cache"              the access cache's RunCleanup(0): the one least recently
//                                    used evictable entry, if any
//   "Reset face clusters"            triggerResetFaceClustering: every person built again
//   "Cluster unclustered faces"      triggerFaceClustering: the unclustered faces clustered
//   "Delete duplicate media"         deduplicate
//   "Boom!"                          Hooks::failingMethod (recovers inside itself)
//   "Send Crash Report"              a crash event "something stupid happened" with this
//                                    thread's stack
//   "Cache square thumbnails"        the cache area's cacheItems "150sq"
//   "Cache 1920le thumbnails"        the cache area's cacheItems "1920le"
//   "Purge cache"                    purgeCache
//   "Clean OCR Labels"               clearSearchLabelsForType 2
//   "Reindex OCR Labels"             reindexLabelType 2 ("indexer 2 not found" on the desktop)
//   "Clean Classification Labels"    clearSearchLabelsForType 3
//   "Reindex Classification Labels"  reindexLabelType 3
//   "Remove all Face Data"           cleanFaceData
//   "Repair Time Machine"            clearSearchLabelsForType 0, then reindexLabelType 0
//   "Count 100"                      Count100 with one second a step
// A task's callees' errors come back unchanged; "Boom!", "Send Crash Report" and the two cache
// tasks have none of their own. "Invalidates" below is the search area's
// invalidateSearchSampleCache with the reason given.
class MaintenanceArea {
 public:
  // What the tasks ask of parts still on the core: the sync task's start and the core's crash
  // test (FailingMethod).
  struct Hooks {
    std::function<void()> startSync;
    std::function<void()> failingMethod;
  };

  // accessCache: the store "Clear media cache" and "Purge cache" clear.
  MaintenanceArea(CoreRuntime& rt, CacheArea& cacheArea, MediaArea& media, SearchArea& search, IndexArea& index,
                  std::shared_ptr<cache::AccessCache> accessCache, Hooks hooks);
  MaintenanceArea(const MaintenanceArea&) = delete;
  MaintenanceArea& operator=(const MaintenanceArea&) = delete;

  // ---- The tasks (maintenance_area.cpp) ----

  // DEBUG "called TaskNames": the 21 names joined with "," (no blanks), in the order above.
  std::string TaskNames();
  // RunTaskCtx under the host's context.
  Error RunTask(const CoreContext& ctx, const std::string& name, AsyncTaskObserver& observer);
  // DEBUG "called RunTask" (`taskName`); the task whose name is exactly name (case and blanks
  // count), else "invalid task name". Guarded: an exception escaping the task is recorded as a
  // crash event and its Panic error returned.
  Error RunTaskCtx(const Context& ctx, const std::string& name, AsyncTaskObserver& observer);
  // The label type's media relations, then its labels deleted; then invalidates with "search
  // labels cleared". The first failure unchanged ends it.
  Error clearSearchLabelsForType(const Context& ctx, int64_t labelType);
  // INFO "purging cache access stat" and the access cache emptied (a failure: ERROR "failed to
  // clear cache stats" with `err`); then for "150sq", "250h", "1920le", "chunks", "orig": INFO
  // "purging <name>" and that folder of the cache folder removed with its content (a failure:
  // ERROR "failed to clear cache" with `err`, and the next follows). Never an error.
  Error purgeCache();
  // Every person's service label deleted and the deleted labels purged on the service, then the
  // library's face data cleared and the cache folders "face" and "clusters" removed (failures
  // ignored). Errors: "failed to get clusters: %w", "failed to remove clusters from server: %w"
  // (also sent with no ids), "failed to purge deleted clusters from server: %w", "failed to
  // clear face embeddings: %w". Invalidates with "face data cleaned" on every way out.
  Error cleanFaceData(const Context& ctx);
  // Total 100; then for each step i from 0 to 99 waits step (ctx's error at once when it ends
  // first), and reports i finished and the message "Counting i".
  Error Count100(const Context& ctx, AsyncTaskObserver& observer,
                 std::chrono::steady_clock::duration step = std::chrono::seconds(1));

  // ---- De-duplication (dedup.cpp) ----

  // "Delete duplicate media": the user's own media, Uploaded or Trashed, with equal content are
  // merged into the first one met (Repo::GetMediaHashes: media received through a share take no
  // part, and the rows come not trashed first, then on the service, then oldest). A row is a
  // copy of an earlier one when their SHA-1s are equal (this wins), or when their XXH3 are equal
  // and one of the two has no SHA-1; equal XXH3 with different SHA-1s are two media (WARN "same
  // xxh3 but different sha1, keeping both": `id`, `xxh3`, `originalID`). A row registers both
  // its hashes when they are new, also when it is a copy.
  // It identifies the copies ("Identifying duplicates", total the rows, finished each row's
  // zero-based position; DEBUG "duplicate found" with `id`, `xxh3` or `sha1`, `originalID`),
  // gathering the copies' active albums (GetCollectionsForMedium) for their original; INFO
  // "found duplicates" (`count`). It then merges the albums ("Merging collections", total the
  // originals with albums, in ascending id order, finished the original's position): each album
  // once, ascending, gets the original (the hub's OnMediaAdded); a membership that exists
  // (IsConstraintError) is revived when Removed and not yet synced (back to Member,
  // OnMediaAdded), else DEBUG "media is already part of the album, skipping..." (`collectionId`,
  // `mediaId`, `err`). It then trashes the copies ("Deleting duplicates", total the copies,
  // finished the position) through MediaArea::modifyItem (Trashed, the hub's MediaRemoved), so
  // missing and foreign media are skipped. Last the sync starts and INFO "deduplication
  // finished".
  // The first failure of a library read or write (a cancelled ctx among them) ends the task with
  // it; what was done stays and no sync starts.
  Error deduplicate(const Context& ctx, AsyncTaskObserver& progress);

 private:
  CoreRuntime& rt;
  CacheArea& cacheArea_;
  MediaArea& media_;
  SearchArea& search_;
  IndexArea& index_;
  const std::shared_ptr<cache::AccessCache> accessCache_;
  const Hooks hooks_;
};

}  // namespace orvanta::core
