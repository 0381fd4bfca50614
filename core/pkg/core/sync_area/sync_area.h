// The sync area: the sync and upload tasks (their starts, stops and waits, whether they may run,
// and the status views they refresh), the sync pass that brings the library and the service into
// agreement, the upload of one queued medium and the upload loop over every queued medium.
//
// Ownership and threads: the core owns one area for its life and builds it once the folders and
// session areas are set. The tasks themselves stay in the runtime (rt.task(coreTask::sync),
// gridRemoteSync, upload), over syncTaskBody, gridRemoteSyncTaskBody and runUploadTask; the area
// owns the upload mode and the state that keeps upload starts one at a time, and reads every
// other collaborator from the runtime at each use. The task bodies run on their tasks' threads;
// the starts, stops and the blocking passes run on their callers' threads (hosts, delegates,
// other areas); an upload run's items run on its worker pool's threads. A start while a task
// runs does nothing; a cancellation never waits. "Crash-guarded": an escaped exception goes to
// the crash handler and the operation returns normally; "guarded": the runtime's recoverFunction.
// The operations hosts call are forwarded by OrvantaCore under their own names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/core_types.h"
#include "core/observer.h"
#include "core/types.h"
#include "utils/context.h"
#include "utils/error.h"

// A page of the host's media records (platform/protobuf/platform.proto).
namespace platform {
class LocalMediaItems;
}
namespace orvanta::db {
struct Medium;
}
namespace orvanta::media_cache {
class Provider;
}
namespace orvanta::sync {
enum class UploadOutcome;
}
namespace orvanta::viewmodels {
class OnboardingViewModel;
}
namespace orvanta::worker {
class WorkerPool;
}

namespace orvanta::core {

namespace core_testing {
class CoreAccess;
}
class CoreRuntime;
class FeatureFlags;
class FoldersArea;
class SessionArea;
class Settings;

class SyncArea {
 public:
  // What the area asks of the core's other parts: the settings screen refilled
  // (RefreshSettingsViewModel), and the library's counts (MediaInfo; none when they cannot be
  // read).
  struct Hooks {
    std::function<void()> refreshSettingsViews;
    std::function<std::optional<core::MediaInfo>()> mediaCounts;
  };

  // settings: sent by the sync pass; featureFlags: `disable_parallel_processing` of the upload
  // loop; folders: the allowed buckets and the host's registrations; session: the check of a
  // marked session and WouldUpload; mediaProvider: the upload pipeline's.
  SyncArea(CoreRuntime& rt, Settings& settings, FeatureFlags& featureFlags, FoldersArea& folders, SessionArea& session,
           std::shared_ptr<media_cache::Provider> mediaProvider, Hooks hooks);
  SyncArea(const SyncArea&) = delete;
  SyncArea& operator=(const SyncArea&) = delete;

  // ---- The tasks (sync_area.cpp) ----

  // Crash-guarded; DEBUG "called StartSync": starts the sync task with a child of the
  // background context and returns at once.
  void StartSync();
  // Crash-guarded; DEBUG "called StartGridRemoteSync": starts the grid remote sync task.
  void StartGridRemoteSync();
  // Crash-guarded; DEBUG "called StopSync": cancels the sync and upload tasks without waiting,
  // then updateSyncViewModelFromState.
  void StopSync();
  // Blocks until the sync task has ended (never from the sync task itself).
  void WaitForSync();
  // Runs the hub's ReloadGrid on the runtime's executor and returns at once; after Close it
  // reloads nothing (ERROR "could not start grid reload" with `err`).
  void TriggerGridReload();
  // Whether uploads may run now: not logged in, false (WARN "should upload returns false
  // because not logged in"); "wifi", true; "cellular" with the setting `backupCellular` exactly
  // "true", true; otherwise false (DEBUG "not backing up due to connection state" with
  // `connection`). Each answer logs its reason.
  bool ShouldUpload();
  // Logged in and the platform's connection type is not "offline".
  bool shouldSyncRemote();
  // A failure of background sync or upload work: its text at ERROR (cancellations too, through
  // onInternalError), and the sync screen's last error unless it is a cancellation.
  void onSyncError(const Error& err);
  // "waiting" with the number of media not yet uploaded when above 0, else "completed" with 0
  // (also when the counts cannot be read).
  SyncState backupStateFromLibrary();
  // Refreshes the status views from mediaCounts: without counts, the sync screen "finished" with
  // 0; with them, "finished" with the media not uploaded, the settings screen's storage and
  // counts (SetStorageAndMediaCounts with a stored quota, else SetMediaCounts) and its pending
  // uploads.
  void updateSyncViewModelFromState();
  // The sync screen's failed count and their reason from the library (GetSyncStats,
  // failureReason; unchanged when it cannot be read), as after a medium left the failed ones.
  void updateFailedCount();
  // The failure of the medium: the message of its row on the upload screen (the error's text as
  // this session met it), else the message stored with it; empty without either.
  std::string failureOf(int64_t id);
  // A medium that failed with the text failure was left out by the user: the sync screen's last
  // error goes when it is that failure, then updateFailedCount.
  void leftOut(const std::string& failure);
  // With failed media, the message stored with the newest of them (by id) that has one; else,
  // and when they cannot be read, an empty text.
  std::string failureReason(int64_t failed);
  // Lists every medium whose last upload failed (Repo::GetFailedWaitingUploads) on the upload
  // screen as a failed item with its stored message, so that it can be seen, left out or tried
  // again also when no run tries it (a file that could not be decoded). Counts nothing. A failed
  // read: ERROR "could not list failed uploads" (`err`).
  void listFailedUploads();

  // Crash-guarded; DEBUG "called StartUploads" (the system's spelling of the name is kept).
  // While the upload loop runs: DEBUG "ignoring StartUploads because uploads are already
  // running", and the running loop keeps its mode; since it may have read its pages before the
  // media this start was meant for were queued, it runs once more when it ends, in this start's
  // mode (DEBUG "running uploads again for a start that came while they ran"; not after a
  // cancellation, nor when every medium that waits was tried by the run: DEBUG "nothing new to
  // upload for a start that came while they ran"). Else the mode becomes "default" and the task
  // starts (after the clean-up of a run whose loop has just ended).
  void StarUploads();
  // The same with "StartFastUploads" in the log lines and the mode "fast".
  void StartFastUploads();
  // DEBUG "called StopUploads"; cancels the upload task without waiting. Guarded.
  void StopUploads();
  // DEBUG "called WaitForUploads"; blocks until the upload task has ended (at once when idle;
  // never from the upload task itself). Guarded.
  void WaitForUploads();
  // Timed as "ResetUploadErrorCounts": every medium's error count 0 and message none.
  Error ResetUploadErrorCounts();
  // The upload task's body: ProcessUploadItems, again while starts came during the run.
  void runUploadTask(const Context& ctx);
  // The upload mode ("default" or "fast"), read under its lock.
  std::string currentUploadMode();

  // ---- The sync pass (sync_pass.cpp) ----
  //
  // One pass brings the library and the service into agreement. No step returns an error to its
  // starter: each failure goes to onSyncError and, unless it is a cancellation, to a second log
  // line of its step.

  // Crash-guarded: syncTaskBody with ctx on the caller's thread (a host operation).
  void StartSyncBlocking(const CoreContext& ctx);
  // Crash-guarded; DEBUG "called StartFirstSync": runInitialSync with ctx on the caller's thread.
  void StartFirstSync(const CoreContext& ctx);
  // The sync task's body, crash-guarded. When remote sync is not allowed (shouldSyncRemote):
  // INFO "skipping remote sync, abort" (`ShouldSyncRemote` false), updateSyncViewModelFromState
  // and nothing else. Otherwise the sync screen's last error is cleared and its phase set to
  // "remote"; remoteSync runs without onboarding, not initial; then INFO "resetting failed
  // uploads" and every medium's error count and message are cleared, so the upload loop's
  // attempts count within one run (ERROR "failed to reset upload error counts"); then the
  // folders area's determineAllowedBuckets for the platform's name (for its effects on the
  // folder rows and the settings screen; the result is not used); last
  // updateSyncViewModelFromState. A pass cancelled at a check still resets, determines the
  // buckets and refreshes with the cancelled ctx; their cancellations reach onSyncError only,
  // never the sync screen's last error.
  void syncTaskBody(const Context& ctx);
  // The grid remote sync task's body: as syncTaskBody, but offline INFO "skipping grid remote
  // sync, offline" (no attribute) and the reset's line "resetting failed uploads after grid
  // remote sync"; after the refresh StarUploads when the session area's WouldUpload. On every
  // way out, in this order: TriggerGridReload (never on this thread), the crash guard, the
  // session area's handleSessionInvalidation.
  void gridRemoteSyncTaskBody(const Context& ctx);
  // The first sync of onboarding, on the caller's thread. Wake lock on; on every way out wake
  // lock off, then handleSessionInvalidation. The onboarding stages are reset and the sync
  // screen's last error cleared; remoteSync runs with the onboarding screen, initial. Then stage
  // "import" is in progress and the host's pages (getLocalMediaPage) are read from an empty
  // cursor until an error (WARN "initial sync: GetLocalMediaPage failed", `err`; also for a page
  // whose next cursor was met before: "listing repeated its cursor %q"), no page or a page whose
  // count is 0. Each item is registered (the folders area's addPlatformLocalMediaItem) under a
  // fresh child of the background context, ctx not consulted (WARN "initial sync:
  // AddLocalMediaItemWithFileName failed", `err`, and the next item); the running count is shown
  // after items 1, 101, 201, ... of each page. Stage "import" is then done with the count, and
  // `syncOnboardingDone` stored "true" (WARN "initial sync: SetSetting OnboardingDone failed",
  // `err`).
  void runInitialSync(const Context& ctx);

  // ---- Uploading one queued medium (upload_item.cpp) ----
  //
  // One medium through the whole pipeline: its file checked and opened, imported (hashes,
  // duplicates, metadata), uploaded with its representations, indexed, marked uploaded. The
  // visible states go to the upload view model (which changes only items listed there) and the
  // hub: Processing to both, Uploading to the view model only, Confirming and Uploaded to both
  // (db::MediaState); the library's state is the upload service's. Runs on the caller's thread;
  // several media may run at once.

  // DEBUG "called ProcessUploadItem" (`id`); timed as "ProcessUploadItem", not crash-guarded: the
  // medium by id ("media not found: %d"), then uploadItem with the backup mode and the cached
  // allowed buckets. Adds no entry to the upload view model.
  Error ProcessUploadItem(const CoreContext& ctx, int64_t id);

  // ---- The upload loop (upload_loop.cpp) ----
  //
  // Every queued medium (Queued, fewer than 3 failed attempts) goes through uploadItem,
  // photos (type 0) first, then live photos (2), then videos (1), each type in pages of 100 by
  // local id, on a worker pool of the run or, with the feature flag
  // `disable_parallel_processing` on, one by one on the loop's thread.

  // The body of the upload task; never returns an error, failures go to onSyncError. The mode
  // is read once (currentUploadMode) and with it W (effectiveUploadWorkerCount). The upload
  // screen is set running and the sync screen's last error cleared; in mode "fast" the upload
  // service's concurrency override is set to W (a process-wide count of threads running code at
  // once has no equivalent here). Every error count is reset (ResetUploadErrorCounts; ERROR
  // "failed to reset upload error counts", the run goes on) and the wake lock switched on. When
  // ShouldUpload is false, or the queued media below 3 attempts cannot be counted (ERROR "could
  // not count unfinished items"), the run goes straight to its ending. Otherwise, unless the
  // flag is on, a pool of W workers runs at most 5 items at once, of which at most 1 (W below 5)
  // or 2 videos (INFO "Creating unified worker pool for batched upload" with `workers`,
  // `maxVideoWorkers`, `maxGlobalWorkers`, `mode`); the count is the upload screen's total (its
  // list emptied, then the failed uploads listed: listFailedUploads), the sync screen's progress
  // and the settings screen's pending uploads, and the sync phase becomes "upload". Per type,
  // pages are read from cursor 0 while ctx is not done, until a page fetches nothing (ERROR
  // "failed to process local media items" with `err` for a failed page, which ends that type) or
  // an item has hit the storage quota (then no further page of any type). With a pool: INFO
  // "Waiting for all batches to complete", then every worker joined. Then one more remoteSync
  // with ctx when shouldSyncRemote, else INFO "skipping remote sync" (`ShouldSyncRemote` false);
  // then updateSyncViewModelFromState. The ending, on every way out and in this order: wake lock
  // off (once it was on), the override cleared (fast mode), mode "default", the upload screen
  // not running and, unless ctx is done, finished; then recoverFunction with whatever escaped. A
  // cancelled run still joins the pool, syncs and refreshes with the cancelled ctx.
  void ProcessUploadItems(const Context& ctx);

 private:
  friend class core_testing::CoreAccess;

  // Starts the upload task in mode unless its loop runs; name is the operation's name for the log.
  void startUploads(const char* name, const std::string& mode);
  // The upload mode, written under its lock.
  void setUploadMode(const std::string& mode);

  // The pass, with the onboarding screen ovm (null: none) and the initial flag (the push then
  // only pulls the search labels). In order, with a failure's second log line (each with `err`):
  // the account refreshed (FetchCurrentAccountInfo), then refreshSettingsViews (WARN "Failed to
  // fetch current account info"); ctx checked, done ends the pass; the settings sent
  // (Settings::syncSettings; ERROR "Failed to sync settings"), no check; the push
  // (SyncLocalChanges with ovm and the flag; ERROR "Failed to sync changes to remote storage");
  // ctx checked; with ovm stage "media" in progress, RepairAnonymousUploads, whose progress sets
  // the count of "media" (ERROR "repairAnonymousUploads", logged before the failure is
  // reported), then the media this client announced and never saw confirmed are settled
  // (UploadService::SettleAnnouncedUploads; ERROR "settleAnnouncedUploads"); ctx checked; the
  // pull (SyncRemoteChanges, the hub as media and album observer, ovm; ERROR "syncRemoteItems");
  // ctx checked; the time indexer (IndexMediaItemsForType 0), which with ovm counts stage
  // "labels" (viewmodels::NewOvmIndexObserver; ERROR "timeIndexing"); last, with ovm, stage
  // "labels" done.
  void remoteSync(const Context& ctx, const std::shared_ptr<viewmodels::OnboardingViewModel>& ovm, bool initial);
  // The common part of the sync task bodies; false when remote sync was not allowed and only the
  // status views were refreshed. grid picks the grid task's log lines.
  bool runSyncTask(const Context& ctx, bool grid);
  // One page of the host's media after cursor, by the platform's name: "android" and "iOS" ask
  // their media interface (platform/platform.h) and decode its LocalMediaItems message; the
  // host's error, "platform offers no local media items" when it offers no such interface, or
  // "cannot parse LocalMediaItems" fail. Any other name (the desktop): no page, no error.
  orvanta::Result<std::optional<::platform::LocalMediaItems>> getLocalMediaPage(const std::string& cursor);

  // The pipeline (sync::UploadPipeline, whose header says each step) for medium over the
  // platform, repository and services, reporting to the upload view model and the hub;
  // allowedBuckets absent or empty restricts nothing.
  orvanta::Result<sync::UploadOutcome> uploadItem(const Context& ctx, const db::Medium* medium,
                                                  const std::optional<std::vector<std::string>>& allowedBuckets,
                                                  const std::string& backupMode);

  // W of a run: in mode "fast" the larger of the processor count and 2, else the larger of the
  // platform's worker count and 2.
  int effectiveUploadWorkerCount(const std::string& mode);
  // What the items of one run share: the pool (null: each item runs on the loop's thread), and
  // the stop flag that an item hitting the storage quota sets.
  struct uploadRun {
    worker::WorkerPool* pool = nullptr;
    std::atomic<bool> stop = false;
  };
  // What one page did: the media it fetched and the id of the last one handed on (the cursor
  // it was given when none was).
  struct uploadPage {
    int64_t fetched = 0;
    int64_t cursor = 0;
  };
  // One page of type after cursor, at most pageSize media: the backup mode and the cached
  // allowed buckets read once, then each medium handed on in id order (run on this thread, or
  // submitted to the pool: a video task for type 1, a photo task otherwise; a full queue
  // blocks) until ctx is done (DEBUG "processUploadItems cancelled") or the run's stop flag is
  // set. firstPage sets the sync phase "upload" once media were fetched. The page's read error
  // is returned.
  orvanta::Result<uploadPage> processUploadPage(const Context& ctx, int64_t type, int64_t cursor, int64_t pageSize,
                                                 bool firstPage, uploadRun& run);
  // Whether a page of the loop would hand on a medium that no attempt has failed since the
  // run's reset of the error counts (true when that cannot be read).
  bool untriedUploadWaits(const Context& ctx);
  // The work of one medium, crash-guarded: listed on the upload screen as Queued, uploaded
  // (uploadItem); a cancellation or success ends here. The storage quota: onSyncError, the
  // item's error shown, the run's stop flag set, WARN "storage quota exceeded, stopping upload"
  // (`id`, `file`), the hub's Error. Any other failure: ERROR "failed to process upload item"
  // (`local reference`, `err`), the hub's Error, onSyncError, the hub's MediaStateUpdated Queued, the
  // item's error shown, and the attempt counted with its text (ERROR "failed to increment upload
  // error" with `id` and `err` when that fails); a file that cannot be decoded (WARN "file cannot
  // be decoded, not tried again until it changes", `id`, `file`) is instead kept out of the queue
  // until its file is no longer the version read before the attempt (FileFingerprint taken before
  // uploadItem; Repo::MarkUploadContentFailed). Then the upload screen's pending count goes to the
  // sync and settings screens.
  void processUploadItemWork(const Context& ctx, const db::Medium& medium,
                             const std::optional<std::vector<std::string>>& allowedBuckets,
                             const std::string& backupMode, uploadRun& run);

  CoreRuntime& rt;
  Settings& settings_;
  FeatureFlags& featureFlags_;
  FoldersArea& folders_;
  SessionArea& session_;
  const std::shared_ptr<media_cache::Provider> mediaProvider_;
  const Hooks hooks_;

  std::string uploadMode_ = "default";
  std::shared_mutex uploadModeMu_;
  // Keeps the upload task's starts one at a time, so that a start never changes the mode of a
  // run that another start has just begun.
  std::mutex uploadStartMu_;
  // Under uploadStartMu_: whether the running upload task's loop has decided to end (its guard
  // is finishing), and the mode of a start that came while the loop ran, for its next round.
  bool uploadLoopEnded_ = false;
  std::optional<std::string> uploadAgain_;
};

}  // namespace orvanta::core
