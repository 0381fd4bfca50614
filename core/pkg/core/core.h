// The core object: the one object through which the desktop shell reaches the portable core. It
// owns, for the life of the process, every service of a running client, taken from the service
// container (di/di.h), the observer hub with its view-model adapters, the screen view models,
// and the threads of its background tasks.
//
// The header is organised by area: each area's operations are declared in a section of
// OrvantaCore and defined in core_<area>.cpp; the life cycle (construction, Close, contexts) is
// core.cpp. The runtime kernel (runtime/runtime.h) holds the tasks, the asynchronous calls, the
// crash guard and the collaborators every area shares. The plain records are in core_types.h,
// the hub's view-model adapters in viewmodel_adapters.h.
//
// Ownership and threads: the core is made once, shared (std::shared_ptr), and closed once by the
// shell. No task touches a member after it is destroyed: when the last reference goes, the
// makers' deleter (dispose) stops the cache worker, cancels the four tasks and the asynchronous
// calls and waits for them with Close's bound (30 seconds) before any member is released, Close
// or no Close. A task that outlives that bound (ERROR "core task still running at shutdown")
// keeps the whole core: it is then never freed, and lives on for the rest of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "cache/value_cache.h"
#include "cache/worker.h"
#include "core/collections.h"
#include "core/core_types.h"
#include "core/export.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "core/share.h"
#include "core/task_observer.h"
#include "core/types.h"
#include "core/viewmodel_adapters.h"
#include "core/viewmodels_registry.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/executor.h"
#include "utils/reentrant.h"
#include "utils/slog.h"
#include "utils/wait_group.h"

// The hosts' records of one media item (core/bridge/bridge.proto, platform/protobuf/platform.proto).
namespace bridge {
class LocalMediaItem;
}
namespace platform {
class LocalMediaItemData;
class LocalMediaItems;
}
namespace orvanta::account {
class Service;
}
namespace orvanta::api {
class ApiClient;
struct MediaMetaData;
}  // namespace orvanta::api
namespace orvanta::cache {
class AccessCache;
}
namespace orvanta::crash {
class CrashHandler;
}
namespace orvanta::di {
class DI;
}
namespace orvanta::db {
struct GetSearchLabelSamplesRow;
struct Medium;
struct SyncFolder;
}  // namespace orvanta::db
namespace orvanta::i18n {
class Translations;
}
namespace orvanta::logging {
class DefaultLeveler;
}
namespace orvanta::media_cache {
class Provider;
class ThumbnailCacheProvider;
}  // namespace orvanta::media_cache
namespace orvanta::platform {
class DesktopPlatform;
class Platform;
}  // namespace orvanta::platform
namespace orvanta::search {
class SearchService;
}
namespace orvanta::search::face {
class ClusterService;
}
namespace orvanta::viewmodels {
class GridViewModel;
}
namespace orvanta::sync {
class RemoteSyncService;
class UploadService;
enum class UploadOutcome;
}  // namespace orvanta::sync
namespace orvanta::webservice {
class MediaWebService;
}
namespace orvanta::worker {
class WorkerPool;
}

namespace orvanta::core {

namespace core_testing {
class CoreAccess;
}

// Built by their own areas.
class Settings;
class FeatureFlags;
// The core's areas (core/<area>/).
class ExportArea;
class ShareArea;
// One of the six bulk flag changes (media_actions.cpp).
struct mediaBulkAction;

// ---- Index control records ----

// Turns the pending counts of indexing and face clustering into a task observer's total and
// finished counts. A count above `max` raises it and is reported as the new total; then the
// label is the message and `max` minus the count is reported as finished. Called from the index
// service's pool threads: the reports of one call are made together, under the adapter's lock.
class taskIndexObserver final : public search::IndexObserver, public search::face::IndexObserver {
 public:
  explicit taskIndexObserver(AsyncTaskObserver& observer) : observer(observer) {}
  void SetPending(std::string_view label, int pending) override { setPending(label, pending); }
  void SetPending(std::string_view label, int64_t pending) override { setPending(label, pending); }
  // `max` back to 0, so that the next run reports its own total.
  void ResetMax();

 private:
  void setPending(std::string_view label, int64_t pending);

  AsyncTaskObserver& observer;
  std::mutex mu_;
  int64_t max = 0;
};

// ---- The core ----

class OrvantaCore {
 public:
  OrvantaCore(const OrvantaCore&) = delete;
  OrvantaCore& operator=(const OrvantaCore&) = delete;

  // ---- Life cycle (core.cpp) ----

  // The shutdown, once, from the shell's shutdown thread (never from a core task):
  // 1. DEBUG "closing OrvantaCore".
  // 2. Stops the loopback media service, letting running requests finish for at most 10 seconds;
  //    a failure (the limit too) is logged ERROR "failed to close http server: <error>" and
  //    shutdown goes on.
  // 3. Stops the cache worker when there is one.
  // 4. StopSync, then cancels the four tasks and the asynchronous calls, and waits for all of them with one
  //    bound of 30 seconds in all; what still runs then is logged at ERROR
  //    ("core task still running at shutdown" with `task`) and keeps the core alive (see the
  //    top of this file). Then closes the view models' threads and face clustering.
  // 5. Closes the core's own log file (only with the core's log handler); a failure is logged
  //    ERROR "failed to close log file" (`err`).
  // 6. Closes the library and returns its error (none on a clean shutdown).
  // An exception on the way is handed to the crash guard and returned as its error.
  Error Close();

  // The registry built at construction.
  std::shared_ptr<ViewModels> GetViewModels() const { return viewModels; }

  // Applies the logging feature flags: the core's own log file follows `record_logs` (only with
  // the core's log handler); `record_logs`, or else `debug_logs`, sets the shared level to DEBUG
  // with DEBUG "debug logs enabled due to feature flag" (`recordLogs`). Never lowers the level.
  void applyLoggingFeatureFlags();

  // The cache worker's observer over the core's grid (none on the desktop), album and widget
  // view models.
  std::shared_ptr<viewModelCacheObserver> newViewModelCacheObserver() const;

  // Starts call(ctx, params) on a task of the core's executor and returns at once; the task
  // reports to callback: Error with the error's text, else Result with the result — never on the
  // caller's thread. The call's context ends with ctx or when the core closes. After Close
  // nothing starts: the refusal is logged at ERROR and the callback gets Error with its text
  // from a thread of its own. The runtime's (core/runtime/runtime.h).
  template <class P, class R>
  void wrapSyncCall(const Context& ctx, P params, std::function<orvanta::Result<R>(const Context&, const P&)> call,
                    std::shared_ptr<asyncCallback<R>> callback) {
    rt_->wrapSyncCall<P, R>(ctx, std::move(params), std::move(call), std::move(callback));
  }

  // ---- Session loss and the crash guard (core_session.cpp) ----

  // The service rejected the session (the REST client's observer, registered at construction,
  // ends here; it skips the login request): DEBUG "called SessionInvalidated" and the mark is
  // set. Nothing else happens on the caller's thread.
  void SessionInvalidated();
  // The host's hook, told at the end of a forced logout; replaces an earlier one.
  void RegisterSessionInvalidatedObserver(std::shared_ptr<SessionInvalidatedObserver> observer);

  // The forced logout, when the mark is set: DEBUG "called handleSessionInvalidation", then the
  // mark is taken with one exchange (one mark, one run however many callers end at once), WARN
  // "Session was invalidated, triggering logout", the login screen logged out, onboarding reset
  // and the app on "/login" with no back stack, DEBUG "called resetSessionInvalidated"; the sync
  // and upload tasks are cancelled and waited for (within one bound of 30 seconds, never the task
  // this runs on); the account service's logout (request, file cache, library) runs holding the
  // sync lock, so no push or pull writes during the wipe (a failure: WARN "error logging out"
  // with `error`); last, with a hook registered, DEBUG "🚨 notify SessionInvalidated" and the
  // hook. The crash context and `syncOnboardingDone` stay. Must not run holding the sync lock.
  void handleSessionInvalidation();
  // DEBUG "called resetSessionInvalidated" and the mark cleared.
  void resetSessionInvalidated();

  // The crash guard, on every way out of a guarded operation: an escaped exception (the one
  // handed in, none by default) goes to the crash handler's recovery (ERROR "recovering from
  // panic", a crash event, pending reports sent) and its Panic error is returned; then, with an
  // account stored, handleSessionInvalidation (not once Close has started: the library is being
  // closed). An exception in that check is recovered as well. The runtime's, with
  // handleSessionInvalidation as its session check.
  Error recoverFunction(std::exception_ptr escaped = nullptr) { return rt_->recoverFunction(escaped); }
  // Runs op ending with recoverFunction and returns its result. When an exception escaped op:
  // an Error or Result comes back as the Panic error; anything else as its empty value (0, an
  // empty text or list, false, none).
  template <class F>
  auto guarded(F&& op) -> std::invoke_result_t<F> {
    return rt_->guarded(std::forward<F>(op));
  }
  // The same with the crash handler's recovery alone, no session check.
  template <class F>
  auto crashGuarded(F&& op) -> std::invoke_result_t<F> {
    return rt_->crashGuarded(std::forward<F>(op));
  }

  // An internal failure: logged at ERROR with the error's text as the message and no
  // attributes; nothing for an empty error. Collected (GetInternalErrors) only while a test has
  // switched collection on; in a normal run the list stays empty. The runtime's.
  void onInternalError(const Error& err) { rt_->onInternalError(err); }
  std::vector<Error> GetInternalErrors() const { return rt_->internalErrors(); }
  void ResetInternalErrors() { rt_->resetInternalErrors(); }

  // The login request in flight: a login records its context before its request and clears the
  // slot when it ends; cancelActiveLogin empties the slot and cancels what it held (after
  // releasing the slot's lock), and does nothing when it is empty.
  void setActiveLoginContext(CoreContext ctx);
  void clearActiveLoginContext();
  void cancelActiveLogin();

  // ---- Façade (core_facade.cpp) ----
  // "Guarded": ends with recoverFunction; "timed as": runs inside the operation timer
  // (utils/measure_time.h) under that name. Each logs DEBUG "called <name>" unless said.

  // Settings, language and environment.
  // The setting stored through the repository / its value, empty when not stored.
  Error SetSetting(const std::string& key, const std::string& value);
  std::string GetSetting(const std::string& key);
  // Guarded; DEBUG "setting locale" (`locale`); timed: the account service's SetLanguage ("en-US",
  // "de-DE", "de-AT"; else "locale X not supported"). The translations keep their locale.
  Error SetLanguage(const std::string& locale);
  // Guarded, timed: the stored setting `language`, or an empty text.
  std::string GetLanguage();
  // Guarded; DEBUG "setting environment to <env>"; timed: the account service's SetEnvironment;
  // on success the crash reports go to the new base address + "/api/v1/crash".
  Error SetEnvironment(const std::string& environment);
  // Guarded, timed: the stored setting `environment`, or "PROD".
  std::string GetEnvironment();
  // The REST client's base address; nothing stored, logged or moved elsewhere.
  void OverrideApiEndpoint(const std::string& address);

  // Account, storage, counts and state.
  // Timed: none with requiredLoggedIn's error (WARN "accountInfo" with `err`) when no account is
  // stored; else the stored account's figures. Then handleSessionInvalidation, and guarded.
  std::optional<core::AccountInfo> AccountInfo();
  // Guarded, timed: none without a stored quota; the used fraction of the available bytes is 0
  // when nothing is used and 1 when bytes are used but none are available (always finite).
  std::optional<core::StorageInfo> StorageInfo();
  // Guarded, timed: the library's counts; none when they cannot be read.
  std::optional<core::MediaInfo> MediaInfo();
  // Guarded: a copy of the hub's backup state.
  SyncState GetSyncState();
  // The stored account id, or an empty text (no logging).
  std::string GetUserId();
  // Guarded: whether an account is stored.
  bool IsLoggedIn();
  // Clears the failure count and message of every medium, but of those whose file could not be
  // decoded: they wait for their file to change, or for RetryFailedUploads.
  Error ResetUploadErrors();
  // The user's retry: every failed medium goes back into the upload queue, those whose file
  // could not be decoded too (Repo::RetryFailedUploads).
  Error RetryFailedUploads();
  // Blocks until the sync task has ended (never from the sync task itself).
  void WaitForSync();

  // Developer resets, only with the environment exactly "LOCAL" (else "this call is for local
  // testing only", before any request). ResetAccount: guarded, DEBUG "called resteAccount",
  // timed: the service's reset, then ResetAccountLocally. ResetAccountLocally (not guarded): the
  // library's account data and sync folders go.
  Error ResetAccount(const CoreContext& ctx);
  Error ResetAccountLocally(const Context& ctx);
  // Deletes the medium with that local reference; none is no error. A failure: ERROR "failed to
  // delete media" (`err`), returned. No observer is told.
  Error RemoveLocalMediaByReference(const CoreContext& ctx, const std::string& reference);

  // Guarded; DEBUG "called <name>" with `identifier`; handed to the hub; never an error.
  Error RegisterDesktopSyncObserver(std::shared_ptr<DesktopSyncObserver> observer);
  Error UnregisterDesktopSyncObserver(std::shared_ptr<DesktopSyncObserver> observer);
  Error RegisterGridObserver(std::shared_ptr<GridObserver> observer);
  Error UnregisterGridObserver(std::shared_ptr<GridObserver> observer);

  // "requires logged in account" without a stored account (the runtime's).
  Error requiredLoggedIn() { return rt_->requiredLoggedIn(); }
  // "connection is offline, requires interent connection" while the platform reports "offline"
  // (the runtime's).
  Error requireOnline() { return rt_->requireOnline(); }

  // Debug state, logs and crash entry points.
  // The stored settings in the repository's order (sensitive keys "redacted"; unreadable: WARN
  // "error getting keyValues" and none), the nine state rows (connectionType, env, cacheDir,
  // dataDir, platformName, platformVersion, deviceID, workerCount, utcOffsetMinutes), then
  // "dir: sync" and "dir: <path>" per sync folder ("true"/"false"; unreadable: WARN "error
  // getting sync directories"). The platform's name, version, device id and UTC offset are
  // asked first; a failure of one throws.
  std::vector<KeyValue> CoreStateListe();
  KeyValueList CoreState();
  // The lines of `log.txt` in the cache folder at or above minLevel, newest first; a missing
  // file gives none.
  orvanta::Result<LogList> GetLogs(int minLevel);
  // Closes the core's own log file (its error returned at once), then deletes `log.txt`; a
  // missing file is no error.
  Error ClearLogs();
  // Logs message at the numeric level (DEBUG -4, INFO 0, WARN 4, ERROR 8), no attributes.
  void InsertLog(int level, const std::string& message);
  // Logs message at level 16 (ERROR+8) and closes the core's own log file.
  void RecordCrash(const std::string& message);
  // A crash event from the host's message and trace; never an error.
  Error ReportCrash(const std::string& message, const std::string& trace);
  // Crash-guarded; throws every time, which the crash handler records; then returns.
  void FailingMethod();

  // Build information, links and the server.
  core::VersionInfo VersionInfo();
  bool TracingEnabled() { return true; }
  std::string GetRegisterLink();
  std::string GetForgotPasswordLink();
  // Not guarded; timed: the service's version, or "offline (<error>)" and Online false.
  core::ServerInfo ServerInfo(const CoreContext& ctx);
  // The repository's debug dumps to the log.
  void DumpDatabase(const std::string& title);
  void DumpCollections(const std::string& title);
  void DumpCollectionMedia(const std::string& title);

  // Guarded; DEBUG "RefreshSettingsViewModel called": refills the settings screen (WARN
  // "SettingsViewModel is nil" without one) from AccountInfo, StorageInfo, MediaInfo and the
  // build version, the stored switches (automatic backup: `backupMode` "all"; the others exactly
  // "true"), the media waiting and the platform's connection type (also to the sync screen);
  // DEBUG "RefreshSettingsViewModel completed".
  void RefreshSettingsViewModel();

  // ---- Sync and upload tasks (core_tasks.cpp) ----
  //
  // The four single-flight tasks (syncTask, gridRemoteSyncTask, uploadTask, indexTask) are
  // built by newTask with the bodies of their areas (sync.cpp, upload_loop.cpp,
  // index_control.cpp). A start while a task runs does nothing; a cancellation never waits. "Crash-guarded": an escaped exception goes to the crash
  // handler and the operation returns normally.

  // Crash-guarded; DEBUG "called StartSync": starts the sync task with a child of the
  // background context and returns at once.
  void StartSync();
  // Crash-guarded; DEBUG "called StartGridRemoteSync": starts the grid remote sync task.
  void StartGridRemoteSync();
  // Crash-guarded; DEBUG "called StopSync": cancels the sync and upload tasks without waiting,
  // then updateSyncViewModelFromState.
  void StopSync();
  // Runs the hub's ReloadGrid on the core's executor and returns at once; after Close it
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
  // Refreshes the status views from MediaInfo: without counts, the sync screen "finished" with
  // 0; with them, "finished" with the media not uploaded, the settings screen's storage and
  // counts (SetStorageAndMediaCounts with a stored quota, else SetMediaCounts) and its pending
  // uploads.
  void updateSyncViewModelFromState();

  // Crash-guarded; DEBUG "called StartUploads" (the system's spelling of the name is kept).
  // While the upload loop runs: DEBUG "ignoring StartUploads because uploads are already
  // running", and the running loop keeps its mode; since it may have read its pages before the
  // media this start was meant for were queued, it runs once more when it ends, in this start's
  // mode (DEBUG "running uploads again for a start that came while they ran"; not after a
  // cancellation). Else the mode becomes "default" and the task starts (after the clean-up of a
  // run whose loop has just ended).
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
  // The upload mode ("default" or "fast"), written and read under uploadModeMu.
  void setUploadMode(const std::string& mode);
  std::string currentUploadMode();

  // ---- The sync pass (sync.cpp) ----
  //
  // One pass brings the library and the service into agreement. No step returns an error to its
  // starter: each failure goes to onSyncError and, unless it is a cancellation, to a second log
  // line of its step (below). The bodies of the sync task and the grid remote sync task are
  // built at construction (syncTask, gridRemoteSyncTask).

  // Crash-guarded: syncTaskBody with ctx on the caller's thread (a host operation).
  void StartSyncBlocking(const CoreContext& ctx);
  // Crash-guarded; DEBUG "called StartFirstSync": runInitialSync with ctx on the caller's thread.
  void StartFirstSync(const CoreContext& ctx);

  // The pass, with the onboarding screen ovm (null: none) and the initial flag (the push then
  // only pulls the search labels). In order, a step's failure and its log line:
  //   1. the account refreshed (FetchCurrentAccountInfo), then RefreshSettingsViewModel; WARN
  //      "Failed to fetch current account info";
  //   2. ctx checked: done ends the pass;
  //   3. the settings sent (Settings::syncSettings); ERROR "Failed to sync settings"; no check;
  //   4. the push (SyncLocalChanges with ovm and the flag); ERROR "Failed to sync changes to
  //      remote storage";
  //   5. ctx checked;
  //   6. ovm: stage "media" in progress; RepairAnonymousUploads, whose progress sets the count of
  //      "media"; ERROR "repairAnonymousUploads" logged before the failure is reported; then
  //      the media this client announced and never saw confirmed are settled
  //      (UploadService::SettleAnnouncedUploads); ERROR "settleAnnouncedUploads";
  //   7. ctx checked;
  //   8. the pull (SyncRemoteChanges, the hub as media and album observer, ovm); ERROR
  //      "syncRemoteItems";
  //   9. ctx checked;
  //  10. the time indexer (IndexMediaItemsForType 0), which with ovm counts stage "labels"
  //      (viewmodels::NewOvmIndexObserver); ERROR "timeIndexing";
  //  11. ovm: stage "labels" done.
  // Each second line has `err`.
  void remoteSync(const Context& ctx, const std::shared_ptr<viewmodels::OnboardingViewModel>& ovm, bool initial);
  // The sync task's body, crash-guarded:
  //   1. remote sync not allowed (shouldSyncRemote): INFO "skipping remote sync, abort"
  //      (`ShouldSyncRemote` false), updateSyncViewModelFromState, nothing else;
  //   2. the sync screen's last error cleared, phase "remote";
  //   3. remoteSync without onboarding, not initial;
  //   4. INFO "resetting failed uploads": every medium's error count and message cleared, so the
  //      upload loop's attempts count within one run; ERROR "failed to reset upload error counts";
  //   5. determineAllowedBuckets for the core's platform (its effects on the folder rows and the
  //      settings screen; the result is not used);
  //   6. updateSyncViewModelFromState.
  // A pass cancelled at a check still runs 4 to 6 with the cancelled ctx; their cancellations
  // reach onSyncError only, never the sync screen's last error.
  void syncTaskBody(const Context& ctx);
  // The grid remote sync task's body: as syncTaskBody, but offline INFO "skipping grid remote sync,
  // offline" (no attribute) and step 4's line "resetting failed uploads after grid remote sync";
  // after step 6 StarUploads when WouldUpload. On every way out, in this order: TriggerGridReload
  // (never on this thread), the crash guard, handleSessionInvalidation.
  void gridRemoteSyncTaskBody(const Context& ctx);
  // The first sync of onboarding, on the caller's thread. Wake lock on; on every way out wake
  // lock off, then handleSessionInvalidation.
  //   1. the onboarding stages reset, the sync screen's last error cleared;
  //   2. remoteSync with the onboarding screen, initial;
  //   3. stage "import" in progress; the host's pages (getLocalMediaPage) from an empty cursor
  //      until an error (WARN "initial sync: GetLocalMediaPage failed", `err`; also for a page
  //      whose next cursor was met before: "listing repeated its cursor %q"), no page or a page
  //      whose count is 0; each item registered (addPlatformLocalMediaItem) under a fresh child
  //      of the background context, ctx not consulted (WARN "initial sync:
  //      AddLocalMediaItemWithFileName failed", `err`, and the next item); the running count is
  //      shown after items 1, 101, 201, ... of each page;
  //   4. stage "import" done with the count;
  //   5. `syncOnboardingDone` stored "true" (WARN "initial sync: SetSetting OnboardingDone
  //      failed", `err`).
  void runInitialSync(const Context& ctx);
  // One page of the host's media after cursor, by the core's platform name: "android" and "iOS"
  // ask their media interface (platform/platform.h) and decode its LocalMediaItems message; the
  // host's error, "platform offers no local media items" when it offers no such interface, or
  // "cannot parse LocalMediaItems" fail. Any other name (the desktop): no page, no error.
  orvanta::Result<std::optional<::platform::LocalMediaItems>> getLocalMediaPage(const std::string& cursor);

  // ---- Media queries (core_media_queries.cpp) ----
  // The library's media as host records. Guarded operations end with recoverFunction: an
  // exception gives no list and no error, none, or false.

  // Guarded; DEBUG "called GetMedia" (`query`). Without a stored account: WARN "getMedia" (`err`)
  // and requiredLoggedIn's error. Then the query id, compared whole:
  //   ""                            GetMediaGridMedia (DEBUG "getMediaGridMedia": `query`,
  //                                 `items`, `sizeOfL`)
  //   "builtin:videos"              GetMediaGridMediaWhereType 1
  //   "builtin:query_photos"        GetMediaGridMediaWhereType 0
  //   "builtin:motion_photos"       GetMediaGridMediaWhereType 2
  //   "builtin:unsorted"            GetMediaGridMediaWithoutCollection
  //   "builtin:uploaded"            GetMediaGridMediaWhereState 1
  //   "builtin:not_uploaded"        GetMediaGridMediaWhereStateNotUploaded
  //   "builtin:all_local"           GetLocalOnlyItems
  //   "builtin:query_liked"         GetLikedMedia
  //   "builtin:query_hidden"        GetHiddenMedia
  //   "builtin:query_trashed"       GetTrashedMedia
  //   "builtin:query_upload_error"  GetFailedUploads
  //   "builtin:query_on_this_day"   date labels starting with today's local "dd.mm." (INFO
  //                                 "Finding on this day with: <prefix>", DEBUG "getMedia found"
  //                                 with `query`, `items`); failure: "failed to fetch media for
  //                                 date <prefix>: <cause>"
  // then the prefixes "builtin:collection", "builtin:person", "builtin:labelid", in this order:
  // the query must split at ":" into exactly three parts ("invalid query: <query>"), the third a
  // signed decimal ("invalid query: <query> <cause>"); GetMediaForCollection, GetMediaForCluster
  // (DEBUG "GetMediaForCluster": `count`, `clusterId`; its rows carry no owner) or
  // SearchMediaWhereLabel, a failure wrapped as "failed to fetch media for collection|cluster|
  // label <id>: <cause>". Any other text is the search service's free-text search, which never
  // fails. The other queries' failures come back unchanged; no list comes with an error. One
  // record per row (mapMedium), in the rows' order.
  orvanta::Result<MediaList> GetMedia(const std::string& query);
  // Guarded, timed as "GetItem"; DEBUG "called GetItem" (`id`). None for an unknown id.
  std::optional<MediaItem> GetItem(int64_t id);
  // Guarded, timed as "ItemHasCollections"; DEBUG "called ItemHasCollections" (`id`). Whether the
  // medium has an active membership in any album; false when that cannot be read.
  bool ItemHasCollections(int64_t id);
  // Every distinct local reference the library stores, joined by "|||"; empty for none. The
  // repository's error unchanged. Not guarded, no login check.
  orvanta::Result<std::string> GetAllKnownLocalIdentifiers(const CoreContext& ctx);

  // The host record of one medium (the free mapMedium, core/media_item.h) with url() as its
  // address and the repository's account id. A record that cannot be built: WARN "mapMedium"
  // (`err`) and an empty record in its place.
  MediaItem mapMedium(const db::Medium& medium);
  // The display address: the cached "150sq" file of the medium, else its local reference, else
  // "". Never a download, never the loopback media service's address.
  std::string url(const db::Medium& medium);

  // ---- Media details (media_details.cpp) ----
  //
  // The texts of a medium's details panel (core/media_details.h), and one new capture time or
  // position for many media. Both run on the caller's thread.

  // Crash-guarded; DEBUG "called GetMetaData" (`id`), timed as "GetMetaData": the details of the
  // medium's metadata record (ConvertApiMetaData); without a record (none stored, or bytes that
  // do not decode), those of its local file (convertLocalMediaItem of the platform's
  // LocalMediaItem). None for an unknown id, a medium with neither, or an exception; a failed or
  // empty file lookup also logs ERROR "failed to fetch local item for metadata"
  // (`localReference`). Never an error.
  std::optional<MediaMetaData> GetMetaData(int64_t id);
  // DEBUG "called BulkEditMetadata" (`count`), timed as "BulkEditMetadata"; not guarded, no
  // login check. The ids read in index order; a capture time given and not empty is parsed as
  // RFC 3339 (fraction allowed), else "failed to parse timestamp: %w" and nothing changes;
  // Repo::BulkUpdateMetadata then writes the time and the position to every listed medium in
  // one transaction (all or none), its failure ("Nothing to update" when neither is given)
  // wrapped as "failed to bulk update metadata: %w". On success StartIndex with ctx, so that
  // the date and place labels follow.
  Error BulkEditMetadata(const CoreContext& ctx, const IDList& ids, const std::optional<core::GPSCoordinates>& position,
                         const std::optional<std::string>& captureTime);

  // ---- The search bar (search_filter.cpp) ----
  //
  // The built-in filters, suggestions and a medium's labels (core/search_filter.h). Each is timed
  // under its own name; none is guarded or checks the login, and all run on the caller's thread.

  // DEBUG "called GetSearchFilter": builtinSearchFilters in the current language.
  FilterList GetSearchFilter();
  // DEBUG "called GetSearchAutocomplete" (`seed`): searchAutocomplete under a context that is
  // never cancelled.
  FilterList GetSearchAutocomplete(const std::string& seed);
  // No entry line: searchAutocomplete under ctx, which reaches the library reads.
  FilterList timedAutocomplete(const std::string& seed, const Context& ctx);
  // The search service's suggestions for seed in its order (labels, then persons; none for a
  // seed of blanks), one Filter each: mapCompletionType of its type, formatDescription of seed
  // and its text, its query id unchanged. Empty without suggestions; never fails (the service
  // logs its own failures).
  FilterList searchAutocomplete(const Context& ctx, const std::string& seed);
  // DEBUG "called GetSearchLabels" (`id`): the medium's visible labels with text in the
  // selected language (German for "de" and "de_AT", else English) or in any language, in the
  // repository's order, date labels left out. The repository's error unchanged, no list.
  orvanta::Result<SearchLabelList> GetSearchLabels(int64_t id);

  // ---- Media actions and edits (media_actions.cpp) ----
  //
  // The user's changes to media rows. Every one but IgnoreUploadItem marks the rows dirty and
  // starts the sync task, which pushes them; observers are told at once, on the caller's thread.
  // None is crash-guarded; each runs on its caller's thread under the background context, and the
  // library's failures come back unchanged. Missing media (WARN "medium not found", `id`) and
  // media the account may not change (canModifyMedium) are skipped and count as success.

  // The bulk flag changes: DEBUG "<name>" (`count`, `ids`), timed under the name. A listed id is
  // kept when its row exists, canModifyMedium allows it and the row meets the condition:
  //   LikeItems / UnLikeItems     liked is not 1 / not 0      MediaLikeChanged (id, true / false)
  //   HideItems / UnHideItems     hidden is not 1 / not 0     MediaHideChanged (id, true / false)
  //   TrashItems                  below Trashed -> Trashed    MediaStateUpdated (id, Trashed)
  //   UnTrashItems                Trashed -> Uploaded with a service id, Queued without
  //                                                           MediaStateUpdated (id, its new state)
  // The kept ids are written in one statement (version + 1, updated now, dirty), the hub is told
  // in list order, and a task of the core's executor starts the sync; nothing kept writes
  // nothing, tells nothing and starts no sync. A failed write tells nothing.
  Error LikeItems(const std::vector<int64_t>& ids);
  Error UnLikeItems(const std::vector<int64_t>& ids);
  Error HideItems(const std::vector<int64_t>& ids);
  Error UnHideItems(const std::vector<int64_t>& ids);
  Error TrashItems(const std::vector<int64_t>& ids);
  Error UnTrashItems(const std::vector<int64_t>& ids);
  // The list forms with one id.
  Error LikeItem(int64_t id) { return LikeItems({id}); }
  Error UnLikeItem(int64_t id) { return UnLikeItems({id}); }
  Error HideItem(int64_t id) { return HideItems({id}); }
  Error UnHideItem(int64_t id) { return UnHideItems({id}); }
  Error TrashItem(int64_t id) { return TrashItems({id}); }
  Error UnTrashItem(int64_t id) { return UnTrashItems({id}); }

  // Ids as signed decimal texts joined by "|||" (empty parts skipped), each changed through
  // modifyItem in order, timed as "TrashItems" resp. "UnTrashItems". Trash: a row in a state
  // below Trashed becomes Trashed (MediaStateUpdated (id, Trashed)); untrash: a Trashed row
  // becomes Uploaded with a service id, else Queued (MediaStateUpdated with it). A part that is
  // not a number ends the call with ParseInt64's error, as does a failed write; earlier changes
  // stay (and are pushed by the next sync). After the last part the sync starts when a row changed.
  Error TrashItemsString(const std::string& ids);
  Error UnTrashItemsString(const std::string& ids);
  // Timed as "DeleteItem": through modifyItem, a row in a state up to Trashed becomes Deleted
  // (waiting to be sent), MediaRemoved (id) is told and the sync starts on a task of the core's
  // executor; a row above Trashed (Deleted) stays as it is.
  Error DeleteItem(int64_t id);
  // Timed as "EmptyTrash": every own trashed medium becomes deleted and waits to be sent
  // (Repo::EmptyTrash); then the sync starts. The hub is not told.
  Error EmptyTrash();
  // Leaves the medium out of the upload: state NotQueued (not dirty), the item leaves the
  // upload view model's list, MediaStateUpdated (id, NotQueued). No sync. Not timed.
  Error IgnoreUploadItem(int64_t id);

  // The metadata edits write the decoded record in a transaction of their own, without the
  // repository's lock (the repository never writes a medium from a share there); on success the
  // sync starts.
  // The text trimmed of white space at both ends; more than 2000 bytes then fails with
  // "description exceeds maximum length" before anything is written. DEBUG
  // "UpdateMediaDescription" (`id`); timed under that name. An empty text removes it.
  Error UpdateMediaDescription(int64_t id, const std::string& description);
  // DEBUG "UpdateMediaTimestamp" (`id`, `timestamp`); the capture time becomes the instant
  // `timestamp` seconds after 1970-01-01 UTC, shown in UTC; timed under that name.
  Error UpdateMediaTimestamp(int64_t id, int64_t timestamp);
  // DEBUG "UpdateMediaGPS" (`id`, `lat`, `lon`). A latitude outside -90..90 (ERROR "invalid
  // latitude", `latitude`) or a longitude outside -180..180 (ERROR "invalid longitude",
  // `longitude`), a value that is not finite included, stores nothing and succeeds. Else timed
  // under the name.
  Error UpdateMediaGPS(int64_t id, double latitude, double longitude);
  // DEBUG "RemoveMediaGPS" (`id`); the record's position removed, timed under the name.
  Error RemoveMediaGPS(int64_t id);

  // The ownership rule: a medium with the from-share mark and an owner may be changed only by
  // its owner, the stored account (Repo::GetAccountId); with no account id stored it counts as
  // foreign, so nothing is changed on an unknown account's behalf. A foreign medium is logged
  // ERROR "cannot modify foreign medium" (`id`). Every other medium may be changed.
  bool canModifyMedium(const db::Medium& medium);
  // One row's change: the row read (none: WARN "medium not found", `id`, and false); a foreign
  // row stays (false); else change edits the row and answers whether it changed it; a change is
  // written with dirty 1 and updated now (Repo::UpdateMediaItem: version, liked, hidden, state,
  // updated-at, dirty). True when a row was written; the write's error unchanged. The caller
  // tells the hub after a successful write.
  orvanta::Result<bool> modifyItem(const Context& ctx, int64_t id, const std::function<bool(db::Medium&)>& change);

  // On the service alone; the library is not changed. Both run on the caller's thread and walk the
  // service's media listing (SyncMedia) from its start with its cursor, 1000 per page, until a
  // page is empty or has no successor; ctx is checked before each page. The first failure
  // answers itself and no count; a next cursor met before in the walk fails it ("listing
  // repeated its cursor %q"). Only media in the right listing status take part, so that
  // media changed here (which move to the listing's end) are not sent twice, and the walk ends.
  // Every medium on the service (status 1) to the trash (TrashMedias), one request per page
  // that has any; the number sent.
  orvanta::Result<int64_t> TrashAll(const CoreContext& ctx);
  // Every medium in the service's trash (status 2) deleted for good (the REST client's
  // EmptyTrash), one request per page that has any; the number deleted. Media not in the trash
  // are never sent.
  orvanta::Result<int64_t> EmptyTrashSync(const CoreContext& ctx);

  // ---- De-duplication (dedup.cpp) ----

  // The maintenance task "Delete duplicate media": the user's own media in state 1 or 2 with
  // equal content are merged into the first one met (Repo::GetMediaHashes: media received
  // through a share take no part, and the rows come not trashed first, then on the service, then
  // oldest), on the caller's thread. A row is a copy of an earlier one when their SHA-1s are equal (this wins), or when
  // their XXH3 are equal and one of the two has no SHA-1; equal XXH3 with different SHA-1s are
  // two media (WARN "same xxh3 but different sha1, keeping both": `id`, `xxh3`, `originalID`).
  // A row registers both its hashes when they are new, also when it is a copy. Reports to
  // progress and logs:
  //   1. "Identifying duplicates", total = rows, finished = each row's zero-based position;
  //      DEBUG "duplicate found" (`id`, `xxh3` or `sha1`, `originalID`); the copies' active albums
  //      (GetCollectionsForMedium) go to their original. INFO "found duplicates" (`count`).
  //   2. "Merging collections", total = originals with albums, in ascending id order: each album
  //      once, ascending; the original added (OnMediaAdded of the hub); a membership that exists
  //      (IsConstraintError) is revived when removed and not yet synced (state 1 -> 0,
  //      OnMediaAdded), else DEBUG "media is already part of the album, skipping..."
  //      (`collectionId`, `mediaId`, `err`). finished = the original's position.
  //   3. "Deleting duplicates", total = copies: each trashed through modifyItem (state 2,
  //      MediaRemoved of the hub), so missing and foreign media are skipped; finished = position.
  //   4. StartSync; INFO "deduplication finished".
  // The first failure of a library read or write (a cancelled ctx among them) ends the task with
  // it; what was done stays and no sync starts.
  Error deduplicate(const Context& ctx, AsyncTaskObserver& progress);

  // ---- Export: forwarded to ExportArea (export/export_area.h) ----

  orvanta::Result<DownloadReport> Export(const CoreContext& ctx, const std::string& exportDir,
                                         AsyncTaskObserver& observer);
  exportResult ExportCtx(const Context& ctx, const std::string& exportDir, AsyncTaskObserver& observer);
  Error RestoreCollections(const CoreContext& ctx, const std::string& exportDir, AsyncTaskObserver& observer);
  Error RestoreCollectionsCtx(const Context& ctx, const std::string& exportDir, AsyncTaskObserver& observer);
  orvanta::Result<ExportRepost> GetEstimatedExportSize(const CoreContext& ctx);
  orvanta::Result<std::string> FindExportPath(const std::string& exportDir, int64_t id);
  orvanta::Result<std::string> FindSidecarExportPath(const std::string& exportDir, int64_t id, int64_t sidecarType);

  // ---- Sign-in (core_login.cpp) ----
  //
  // Each logs DEBUG "called login" with `username` (as given) and the password and second factor
  // masked as "***" whatever their length (`totp` here, `2fa` in the asynchronous variant). While
  // the login request runs its context is the active login context (cancelActiveLogin ends it),
  // cleared on every way out. Success clears the session-invalidated mark, then logs INFO "logged
  // in" with `username` and `accountId`.

  // Timed as "Login": LoginTOTP with an empty second factor.
  Error Login(const std::string& email, const std::string& password);
  // LoginWithContext under a fresh cancellable context.
  Error LoginTOTP(const std::string& email, const std::string& password, const std::string& totp);
  // Guarded, timed as "LoginTOTP". Fails with an error whose whole text is the key the login
  // screen shows; a cancellation comes back as the cancellation itself:
  //   - an account is stored: "login.already_logged_in" (no request);
  //   - offline: ERROR "core is offline", "common.offline";
  //   - else the account service's login; a failure logs ERROR "invalid login" (`err`) and is
  //     classified by the service's answer status: 403 "login.totp_required", 429
  //     "common.rate_limit"; 401 or 400 retry once with normalizeEmail(email) (a retry answered
  //     403: "login.totp_required", another failure "login.invalid_credentials"); 500 or 503
  //     "common.generic_server_error"; a service that cannot be reached (not resolved, refused,
  //     no route) "common.offline"; anything else "common.generic_server_error".
  Error LoginWithContext(const CoreContext& ctx, const std::string& email, const std::string& password,
                         const std::string& totp);
  // The asynchronous login: reports exactly one LoginResult to callback, which is also the
  // account service's login observer on the first attempt. An account stored: ERROR "already
  // logged in" and "login.already_logged_in" at once on the caller's thread. Otherwise a task of
  // the core's executor (ending with recoverFunction) reports: offline, requireOnline's text;
  // 403 "login.totp_required"; 401/400 retried as above, a failed retry the translated
  // "login.invalid_credentials"; 500/503 the translated "ServerTryAgainLater"; no route to the
  // service the translated "ConnectionYouNeedInternet"; anything else (a rate limit, a refused
  // connection, a cancellation) ERROR "unexpected login error" (`err`) and the translated
  // "ServerTryAgainLater". After Close: ERROR "could not start login" and the translated
  // "ServerTryAgainLater" from a thread of its own.
  void LoginWithTOTPAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                          const std::string& totp, std::shared_ptr<LoginCallback> callback);
  void LoginAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                  std::shared_ptr<LoginCallback> callback);

  // ---- Settings and feature flags (settings.cpp, feature_flags.cpp) ----

  // Guarded: the settings object (core/settings.h), always; without a stored account it first
  // logs ERROR "must not call Settings() when not logged in" with `err` "requires logged in
  // account".
  std::shared_ptr<core::Settings> Settings();
  // The feature-flag store (core/feature_flags.h).
  std::shared_ptr<core::FeatureFlags> FeatureFlags();
  // Crash-guarded: when remote sync is allowed (shouldSyncRemote), the settings object's
  // syncSettings under the background context; a failure goes to onSyncError first, then ERROR
  // "failed to sync settings" (`err`). Otherwise DEBUG "skipping settings sync because device
  // is offline".
  void syncSettingsIfOnline();

  // ---- Connection changes and logout (core_connection.cpp) ----

  // The host reports its connection: "cellular", "wifi" or "offline"; any other value is a broken
  // invariant and throws std::invalid_argument("invalid connection type: " + type), changing
  // nothing. Then INFO "SetConnectionType" (`connection`) and, guarded:
  //   1. the type equal to the last one: DEBUG "ignoring set connection type because it is not
  //      a change" (`connection`), nothing else; the comparison and the replacement are one step
  //      under a lock, so overlapping calls never both see the same previous type;
  //   2. with an account stored: a running sync task that may no longer run (shouldSyncRemote)
  //      is cancelled (INFO "should no longer sync, cancelling"), a running upload task that may
  //      no longer run (ShouldUpload) too (INFO "should no longer upload, cancelling"); both ask
  //      the platform, not the value passed. From "offline" to "wifi" or "cellular" with
  //      WouldUpload: INFO "connection became available, starting uploads" and one task on the
  //      core's executor runs StartSync, waits for the sync task and then StarUploads (nothing
  //      once the core closes); the caller does not wait for it;
  //   3. the settings and sync screens get the type, with or without an account.
  void SetConnectionType(const std::string& type);
  // DEBUG "GetConnectionType": the platform's connection type.
  std::string GetConnectionType();
  // ShouldUpload, and at least one medium not yet uploaded; false when the counts do not read.
  bool WouldUpload();
  // Guarded, timed as "Logout"; DEBUG "called Logout". The screens go to their logged-out state
  // first (login screen logged out, onboarding reset, `syncOnboardingDone` switched off on the
  // settings screen, the app on "/login" with no back stack); without a stored account that is
  // all (no error). Otherwise: a fresh cache worker; StopSync, then the sync and upload tasks are
  // waited for (within one bound, never the task this runs on); the crash context is cleared;
  // the account service's logout (request, file cache, library) runs holding the sync lock; the
  // settings forget their cached values. Returns the account service's error.
  Error Logout();

  // ---- Album operations: forwarded to `collections` (core_albums.cpp) ----

  // Guarded: Collections::InsertNewCollections (the albums of a Takeout import).
  Error InsertNewCollections(const std::vector<LocalCollectionInfo>& albums);

  // ---- Shares: forwarded to ShareArea (share/share_area.h) ----

  orvanta::Result<ShareResult> CreateAdHocShareSync(const CoreContext& ctx, ShareParameters& params);
  orvanta::Result<ShareResult> CreateCollectionShareSync(const CoreContext& ctx, ShareCollectionParameters& params);
  void CreateAdHocShare(const CoreContext& ctx, ShareParameters params, std::shared_ptr<ShareCallback> callback);
  void CreateCollectionShare(const CoreContext& ctx, ShareCollectionParameters params,
                             std::shared_ptr<ShareCallback> callback);
  orvanta::Result<ShareResult> CreateAdHocShareIOS(const std::string& password, const std::string& name,
                                                   const std::string& idList, int64_t validMinutes, bool allowUploads);
  orvanta::Result<Share> OpenShare(const CoreContext& ctx, const std::string& link);
  Error ReceiveShare(const CoreContext& ctx, const std::string& link);
  orvanta::Result<ShareList> GetCreatedShares(const CoreContext& ctx);
  Error UpdateShare(const CoreContext& ctx, const std::string& shareId, const std::string& validUntil,
                    bool allowUploads);
  Error DeleteShare(const CoreContext& ctx, const std::string& shareId);

  // ---- Album delegates (delegates_album.cpp) ----

  // Sets the album browser's and the create-album dialog's delegates (core/delegates_album.h)
  // on the registry's view models that exist; construction step 18.
  void attachAlbumDelegates();

  // ---- Settings, login and onboarding delegates (delegates_settings.cpp) ----

  // Sets the settings, login and onboarding screens' delegates (core/delegates_settings.h) on the
  // registry's view models that exist; construction step 18.
  void attachSettingsDelegates();

  // ---- App, widget and grid delegates (delegates_grid.cpp) ----

  // Sets the app and widget view models' delegates (core/delegates_grid.h) on the registry's
  // view models that exist; construction step 18. The grid delegate belongs to a host's grid,
  // which the desktop core never holds.
  void attachAppAndWidgetDelegates();
  // ---- Search delegates (delegates_search.cpp) ----

  // Sets the search bar's, the search overview's and the category detail's delegates
  // (core/delegates_search.h) on the registry's view models that exist; construction step 18.
  // The search bar asks for its filters at once.
  void attachSearchDelegates();

  // ---- Debug tasks (debug_tasks.cpp) ----
  //
  // Maintenance tasks run by name, on the caller's thread, reporting to a task observer; the
  // names in debugTaskNames order:
  //   "Reset Local Cursor"             every sync folder's last scan cleared, then
  //                                    `localMediaCursor` empty ("failed to reset last scan for
  //                                    sync directories: %w", "failed to reset local media cursor: %w")
  //   "Run Search Indexer"             triggerReIndex
  //   "Clear Search Index"             ResetSearchIndex
  //   "Clear Tombstones"               Repo::ClearTombstoneMedia
  //   "Reset Remote Cursor"            `remoteCollectionCursor`, `remoteMediaCursor`,
  //                                    `remoteSearchLabelCursor`, `remoteCollectionMediaCursor`
  //                                    emptied in this order; the first failure as it is
  //   "Clear media cache"              the access cache's RunCleanup(0): the one least recently
  //                                    used evictable entry, if any
  //   "Reset face clusters"            triggerResetFaceClustering
  //   "Cluster unclustered faces"      triggerFaceClustering
  //   "Delete duplicate media"         deduplicate
  //   "Boom!"                          FailingMethod (recovers inside itself)
  //   "Send Crash Report"              a crash event "something stupid happened" with this
  //                                    thread's stack
  //   "Cache square thumbnails"        cacheItems "150sq"
  //   "Cache 1920le thumbnails"        cacheItems "1920le"
  //   "Purge cache"                    purgeCache
  //   "Clean OCR Labels"               clearSearchLabelsForType 2
  //   "Reindex OCR Labels"             reindexLabelType 2 ("indexer 2 not found" on the desktop)
  //   "Clean Classification Labels"    clearSearchLabelsForType 3
  //   "Reindex Classification Labels"  reindexLabelType 3
  //   "Remove all Face Data"           cleanFaceData
  //   "Repair Time Machine"            clearSearchLabelsForType 0, then reindexLabelType 0
  //   "Count 100"                      Count100 with one second a step
  // A task's callees' errors come back unchanged; "Boom!", "Send Crash Report" and the two cache
  // tasks have none of their own.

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
  // ---- Share delegates (delegates_share.cpp) ----

  // Sets the receive screen's and the share sheet's delegates (core/delegates_share.h) on the
  // registry's view models that exist; construction step 18.
  void attachShareDelegates();

  // ---- Cache requests (core_cache_requests.cpp) ----
  //
  // The core keeps one cache worker (cache/worker.h): 10 threads whatever workerCount says, a
  // queue of at most 300 normal requests (newest first, the oldest pushed out) and deferred ones
  // served only while no normal one is, at most 9 at once; cacheSupplyFunction as its supplier,
  // the access cache as its store and newViewModelCacheObserver as its observer, called on the
  // worker's threads. Built and started at construction, stopped by Close, replaced by
  // resetCacheWorker when the account goes. A stopped worker refuses every request.

  // Queues a normal request for the medium: "large" as "1920le", "thumb_square" as "150sq".
  // Never reports to the caller; see queueCacheRequest.
  void RequestCache(int64_t id, const std::string& rep);
  // DEBUG "called RequestCache" (`id`, `rep`, `deferred`); nothing without a worker; "large" and
  // "thumb_square" are queued as above, deferred when asked (a deferred request for an entry
  // already queued or served as deferred is dropped by the worker); any other name logs ERROR
  // "requested invalid cache representation" (`rep`, `id`) and queues nothing. An exception is
  // handed to the crash handler. Safe from any thread but the worker's own (not from its
  // observer).
  void queueCacheRequest(int64_t id, const std::string& rep, bool deferred);

  // The bytes of one representation, for the worker (runs on its threads, several at once):
  //   1. "face_thumbnail": the crop of face Id made from its medium's "1920le" picture
  //      (media_cache::ThumbnailProvider::GetFaceThumbnailPath, its error unchanged), read from
  //      its path; an empty path: "face thumbnail not found";
  //   2. the medium by Id under ctx; none: "no such media with id %d or ctx cancelled";
  //   3. with a local reference, when offline or without a service id: DEBUG "supplying cache
  //      for local" and the bytes of the provider's file (GetImageRepresentationPath; for
  //      "1920le" of a photo the original itself); a failure here falls through silently;
  //   4. with a service id: online, DEBUG "supplying cache for remote" (`remoteId`, `rep`) and
  //      the downloaded, decrypted representation (media_cache::DownloadMediaUrl, its error
  //      unchanged); offline, DEBUG "would supply cache for remote, but we are offline" and the
  //      error "offline";
  //   5. else ERROR "error supplying cache for media, we don't have local nor remote ID" and the
  //      error "no-local-and-remote".
  // "Offline" is the platform's connection type "offline". So an uploaded medium is always
  // fetched while the connection is up, even when its file is on disk.
  orvanta::Result<Bytes> cacheSupplyFunction(const Context& ctx, const cache::Request& request);

  // A new worker as described above, not started; DEBUG "cache-worker" (`cores`, `workers`).
  std::shared_ptr<cache::Worker> createCacheWorker();
  // Stops the worker (its waiting requests are drained under its cancelled context and fail),
  // then stores and starts a fresh one, so that nothing queued before is served afterwards.
  // Nothing without a worker or once Close has stopped it. Not from the worker's threads.
  void resetCacheWorker();

  // Queues one representation ("1920le", "250h" or "150sq") of every uploaded medium
  // (Repo::GetCacheableMedia) whose entry is missing and waits for the worker, reporting to
  // observer; returns when done or when ctx is cancelled:
  //   - offline: SetMessage "Offline: cannot download", SetTotal 0, SetFinished 0;
  //   - another name: ERROR "invalid rep value for cacheItems", SetMessage "Invalid
  //     representation", SetTotal 0, SetFinished 0;
  //   - the listing fails: ERROR "failed to get cacheable media" (`err`), SetMessage "Failed to
  //     scan media", SetTotal 0, SetFinished 0;
  //   - else SetMessage "Downloading", SetTotal n; for each medium j (from 0) a normal request,
  //     a wait for the worker when j is a multiple of 100, SetFinished j; then a wait for the
  //     worker on a task of the core and SetMessage "finished, cached n items" (n counts the
  //     requests queued, not those served). Cancelled: INFO "cacheItems cancelled by context"
  //     (in the loop) or "cacheItems wait cancelled by context" (in the final wait), no further
  //     message. The waits count every normal request of the worker, also other callers'.
  void cacheItems(const Context& ctx, const std::string& rep, AsyncTaskObserver& observer);

  // ---- Media addresses and files (media_urls.cpp) ----
  //
  // Where a host gets a medium's picture, video or face crop: a file on this machine (the
  // medium's own file, or a cache entry) or an address on the loopback media service, which
  // fetches and decrypts the service's copy. Addresses end in the service's token, a credential
  // that no log line or error text carries. Host names: "large" ("1920le") and "thumb_square"
  // ("150sq"). The three public lookups log DEBUG "called <name>" (`id`, and `rep` for the
  // pictures), run timed under their name and guarded, under a context that is never cancelled.

  // An address for showing the picture, or "" with a WARN: "large" answers the medium's own file
  // while it is there; then the cache entry; then the service's copy for a medium with a service
  // id; else WARN "could not valid url for find media item with". An unknown name: WARN
  // "requested invalid representation"; an unknown medium: WARN "requested unknown media item".
  std::string GetMediaUrl(int64_t id, const std::string& rep);
  // The path of a file with the picture: the cache entry; else, with a local reference, the
  // provider's representation of the local file when it can be read (else WARN "failed to
  // prepare local media representation, falling back to remote"); else, online with a service
  // id, the download stored in the cache. Errors: imageRepresentation's, "requested unknown
  // media item %d", "media item %d is not an image" (a video), "offline", "media item %d has
  // no remote id", and those of the download, the store and the final existence check. An
  // exception comes back as the crash guard's error.
  orvanta::Result<std::string> GetMediaFile(int64_t id, const std::string& rep);
  // An address for playing the medium: its own file whatever its type; a video's HLS playlist
  // address; a motion photo's cached "live_web" entry, downloaded when missing (online, with a
  // service id). Else "" with a WARN.
  std::string GetVideoUrl(int64_t id);
  // The face-crop address on the loopback service (also for an unknown face), after
  // requestFaceThumbnailCache.
  std::string GetFaceUrl(int64_t faceId);

  // The path under which the platform still finds the medium's own file (LocalMediaItem, asked
  // on a thread of its own that the caller waits for); "" without a reference or when the lookup
  // fails (WARN "could not get local media item", `id` the reference) or finds nothing.
  std::string receiveLocalUrl(const db::Medium& medium);
  // As receiveLocalUrl; a reference that leads to no file of a medium with a service id is
  // stale: cleared in the library (failure: "clear stale local reference for media %d: %w",
  // the record untouched) and in medium, INFO "cleared stale local media reference", and the
  // grid observers reload. Without a service id the reference is kept. None: "".
  orvanta::Result<std::string> receiveLocalUrlAndClearStaleReference(const Context& ctx, db::Medium* medium);
  // Whether the media provider can open the path for reading (opened and closed at once).
  bool validateReadableLocalMediaPath(const std::string& path);
  // Queues a deferred "face_thumbnail" request for the face unless its crop is cached or the
  // core has no cache worker.
  void requestFaceThumbnailCache(int64_t faceId);

  // ---- Shareable files (shareable_file.cpp) ----
  //
  // A real file of one medium for a host's share dialog. Media types: 0 photo, 1 video, 2 live
  // or motion photo. Files made for the dialog are written to the cache folder (cacheDir) as
  // "<local id>-<SanitizeFileName of the file name>", 0600, under a temporary name renamed into
  // place when whole, so that no request ever finds a partial file there; an existing file of
  // that name is replaced. The file cache does not track them: ShareableFile::Finish deletes
  // them.

  // DEBUG "called GetShareableFile" (`mediaId`, `rep`), then timed as "GetShareableFile" and
  // guarded, under a context that is never cancelled:
  //   1. the medium (FindMediaById); none: ERROR "GetShareableFile invalid mediaId" and
  //      "invalid mediaID: %d";
  //   2. receiveLocalUrlAndClearStaleReference on it; its error: ERROR "GetShareableFile failed
  //      to clear stale local reference" (`mediaId`, `err`), answered unchanged;
  //   3. a photo or live photo: the thumbnail cache provider's file of rep (GetThumbnailPath;
  //      none: ERROR "GetShareableFile invalid thumbnailPath" and "invalid thumbnailPath: %s"
  //      with rep). A file that is there is answered as it is (`shouldDelete` false). Else INFO
  //      "GetShareableFile thumbnail not found, might be iOS/Android local reference" and: a
  //      "content://" path is answered with the media provider's GetOriginalSize ("could not
  //      get size of content URI: %w"), `shouldDelete` false; a medium with a local reference
  //      gets a copy of its original, whatever rep was asked, with the reader's size (the bytes
  //      copied when it does not know its size) and `shouldDelete` true; the reader is released
  //      and closed on every way out, and a failed copy leaves nothing (ERROR "GetShareableFile
  //      GetOriginalReader failed", "... create targetFile failed", "... copy targetFile
  //      failed" or "... close targetFile failed", the error unchanged); otherwise ERROR
  //      "GetShareableFile targetFile stat failed" and the status error;
  //   4. a video: the representation rep of its HLS playlists downloaded and decrypted into its
  //      file (ThumbnailCacheProvider::GetVideoRepresentationPath, which leaves nothing on
  //      failure; ERROR "GetShareableFile GetVideoRepresentationPath failed"), answered with
  //      its size (ERROR "GetShareableFile targetFile stat failed") and `shouldDelete` true;
  //   5. another type: ERROR "GetShareableFile invalid mediaType" and "invalid mediaType: %d".
  // A rep the thumbnail cache does not know is a broken invariant of the caller: the crash
  // guard's error. Runs on the caller's thread; two calls for one medium write the same file,
  // each whole.
  orvanta::Result<ShareableFile> GetShareableFile(int64_t mediaId, const std::string& rep);

  // ---- Caching one representation of every medium (cache_all.cpp) ----

  // Fills the access cache with one representation ("orig", "1920le", "250h" or "150sq") of
  // every medium the service holds (Repo::GetCacheableMedia), reporting to observer. DEBUG
  // "called CacheAllReps" (`rep`), then timed as "CacheAllReps" and guarded:
  //   1. offline (the platform's connection type): "need internet connection";
  //   2. another name: "invalid rep value: %s" (the host alias "thumb_square" too);
  //   3. the listing's error unchanged; then SetMessage "Scanning";
  //   4. each id in the listing's order gets its key (NewPhotoRepKey, or for "orig" NewOrigKey
  //      with the medium's file name, an unknown medium skipped); ids whose key the cache holds
  //      are skipped; SetTotal with the number left;
  //   5. each of them, counting j from 1: the key again ("orig" of a medium gone meanwhile is
  //      skipped, and its j with it), the bytes from cacheSupplyFunction for {id, rep}, stored
  //      with the access cache's Put, SetFinished j. The first error of the supplier or the
  //      store ends the call and is returned unchanged; what was stored before stays.
  // Runs on the caller's thread, one medium after the other, beside the cache worker and not
  // through its queue. Cancellation reaches the supplier through ctx and comes back as its
  // error; the loops do not test it themselves.
  Error CacheAllReps(const CoreContext& ctx, const std::string& rep, AsyncTaskObserver& observer);

  // ---- Uploading one queued medium (upload_item.cpp) ----
  //
  // One medium through the whole pipeline: its file checked and opened, imported (hashes,
  // duplicates, metadata), uploaded with its representations, indexed, marked uploaded. The
  // visible states go to the upload view model (which changes only items listed there) and the
  // hub: -4 to both, -3 to the view model only, -2 and 1 to both; the library's state is the
  // upload service's. Runs on the caller's thread; several media may run at once.

  // Timed as "ProcessUploadItem", not crash-guarded: the medium by id ("media not found: %d"),
  // then uploadItem with the backup mode and the cached allowed buckets. Adds no entry to the
  // upload view model.
  Error ProcessUploadItem(const CoreContext& ctx, int64_t id);
  // The pipeline (sync::UploadPipeline, whose header says each step) for medium over the core's
  // platform, repository and services, reporting to the upload view model and the hub;
  // allowedBuckets absent or empty restricts nothing.
  orvanta::Result<sync::UploadOutcome> uploadItem(const Context& ctx, const db::Medium* medium,
                                                  const std::optional<std::vector<std::string>>& allowedBuckets,
                                                  const std::string& backupMode);

  // ---- The upload loop (upload_loop.cpp) ----
  //
  // The upload task's body: every queued medium (state -5, fewer than 3 failed attempts) goes
  // through uploadItem, photos (type 0) first, then live photos (2), then videos (1),
  // each type in pages of 100 by local id, on a worker pool of the run or, with the feature flag
  // `disable_parallel_processing` on, one by one on the loop's thread.

  // The body of uploadTask; never returns an error, failures go to onSyncError. In order:
  //   1. the mode read once (currentUploadMode) and W (effectiveUploadWorkerCount);
  //   2. the upload screen running, the sync screen's last error cleared;
  //   3. mode "fast": the upload service's concurrency override set to W (a process-wide count
  //      of threads running code at once has no equivalent here);
  //   4. every error count reset (ResetUploadErrorCounts; ERROR "failed to reset upload error
  //      counts", the run goes on), wake lock on;
  //   5. ShouldUpload false: straight to the ending;
  //   6. N = the queued media below 3 attempts (ERROR "could not count unfinished items": to the
  //      ending);
  //   7. unless the flag is on, a pool of W workers, at most 5 items at once, of which at most 1
  //      (W below 5) or 2 videos; INFO "Creating unified worker pool for batched upload"
  //      (`workers`, `maxVideoWorkers`, `maxGlobalWorkers`, `mode`);
  //   8. N as the upload screen's total (its list emptied), the sync screen's progress and the
  //      settings screen's pending uploads; sync phase "upload";
  //   9. per type, pages from cursor 0 while ctx is not done, until a page fetches nothing (ERROR
  //      "failed to process local media items" with `err` for a failed page, which ends that
  //      type) or an item has hit the storage quota (then no further page of any type);
  //  10. with a pool: INFO "Waiting for all batches to complete", then every worker joined;
  //  11. shouldSyncRemote: one more sync pass with ctx; else INFO "skipping remote sync"
  //      (`ShouldSyncRemote` false);
  //  12. updateSyncViewModelFromState.
  // The ending, on every way out and in this order: wake lock off (once it was on), the
  // override cleared (fast mode), mode "default", the upload screen not running and, unless ctx
  // is done, finished; then recoverFunction with whatever escaped. A cancelled run still joins
  // the pool and runs 11 and 12 with the cancelled ctx.
  void ProcessUploadItems(const Context& ctx);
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
  orvanta::Result<uploadPage> processUploadItems(const Context& ctx, int64_t type, int64_t cursor, int64_t pageSize,
                                                 bool firstPage, uploadRun& run);
  // The work of one medium, crash-guarded: listed on the upload screen as -5, uploaded
  // (uploadItem); a cancellation or success ends here. The storage quota: onSyncError,
  // the item's error shown, the run's stop flag set, WARN "storage quota exceeded, stopping
  // upload" (`id`, `file`), the hub's Error. Any other failure: ERROR "failed to process upload
  // item" (`local reference`, `err`), the hub's Error, onSyncError, the hub's MediaStateUpdated
  // -5, the item's error shown, and the attempt counted with its text (ERROR "failed to
  // increment upload error" with `id` and `err` when that fails). Then the upload screen's
  // pending count goes to the sync and settings screens.
  void processUploadItemWork(const Context& ctx, const db::Medium& medium,
                             const std::optional<std::vector<std::string>>& allowedBuckets,
                             const std::string& backupMode, uploadRun& run);

  // ---- Sync folders (sync_folders.cpp) ----
  //
  // The library's sync-folder rows: what the desktop shell adds, lists and deletes, the desktop
  // platform's last-scan callback, and the media-source view of mobile hosts. Each runs on the
  // caller's thread over one repository call per step; a failure is logged at ERROR with `err`
  // and returned unchanged unless said. Only GetMediaSourceSyncDirectories is guarded.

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
  // DEBUG "called SetMediaSourceSyncDirectoryEnabled" (`id`, `enabled`); timed:
  //   1. the folder (ERROR "Error trying to get dir", the error returned);
  //   2. its enabled flag stored: "set media source %q enabled=%t: %w";
  //   3. the allowed buckets invalidated;
  //   4. enabled: rescanFolder of its directory, whose error is returned;
  //   5. disabled: StopSync, then the never-uploaded media whose bucket is the directory are
  //      deleted (ERROR "failed to delete not imported items in bucket: <dir>", returned; else
  //      DEBUG with `cnt`);
  //   6. updateSyncViewModelFromState and TriggerGridReload.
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
  // no restriction (an empty list counts as none):
  //   "android": the AndroidMediaPlatform's buckets (split at "|||"; a failed read: ERROR
  //     "failed to get local media buckets", no buckets, and no row deleted; else DEBUG "found
  //     local media buckets" with `buckets` in single quotes); the rows (ERROR "failed to get
  //     sync directories", the error returned); rows of folders no longer reported deleted
  //     (ERROR "failed to delete sync directory"); new buckets added, enabled by
  //     directoryDefaultEnabled (ERROR "failed to add sync directory": not enabled);
  //   "iOS": the IOSMediaPlatform's albums (ERROR "failed to get media albums" or "failed to
  //     decode media albums": none); the rows as above; no row deleted, new albums added
  //     enabled;
  //   both: the directories of the kept and added rows that are enabled, and the settings view
  //     model's SetEnabledDirectories with directory -> enabled of those rows;
  //   any other name: no row touched, none.
  // Then DEBUG "determined allowed buckets" with `buckets` joined by ",".
  orvanta::Result<std::optional<std::vector<std::string>>> determineAllowedBuckets(const Context& ctx,
                                                                                   const std::string& platformName);
  // The cached allowed buckets (allowedBuckets, filled by determineAllowedBuckets on first use
  // after construction or Invalidate); empty means no restriction, as on the desktop.
  std::vector<std::string> cachedAllowedBuckets();

  // ---- Local media import (local_import.cpp) ----
  //
  // Records files of this device in the library before anything is read or uploaded: one row
  // per local reference, in state -6 (not queued) when the backup mode is "manual", else -5
  // (queued). The file itself is never opened; the caller supplies its reference, name, capture
  // time (RFC 3339 with an optional fraction; text that does not parse gives the zero time),
  // type (0 photo, 1 video, 2 live photo) and folder or album names. Every form ends in
  // addLocalMediaItemInternal, runs on the caller's thread and takes no lock of its own; two
  // registrations of one reference at once are settled by the library's unique reference.
  // A skipped file (see below) is a success. "Guarded" forms end with recoverFunction.

  // Guarded: a not-imported file in one folder (collection: the folder's levels joined by
  // "|||", may be empty), no file name, not hidden, not liked.
  Error AddLocalMediaItem(const Context& ctx, const std::string& localReference, const std::string& dateTime,
                          int64_t mediaType, const std::string& collection);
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
  using ImportedEntry = core::ImportedEntry;  // core_types.h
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
  // The registration, in this order:
  //   1. DEBUG "called AddLocalMediaItem" (`localReference`, `dateTime`, `mediaType`).
  //   2. Skips: a photo while photo backup is off ("skipping photo because camera is disabled"),
  //      a video while video backup is off; a live photo never.
  //   3. Not imported: the names pass enabledLocalCollections (its error returned); none enabled
  //      skips ("skipping because all collections are disabled"). The first remaining name (or
  //      "") is the local bucket; imported entries have none.
  //   4. Metadata: encoded ("failed to encode metadata: %w"); a valid capture time wins.
  //   5. Not imported: updateLocalMediaLocation; a reconciled row gets, unless in state -6, the
  //      albums of all names ("associate reconciled local media with collections: %w"), and
  //      nothing else happens: no new row, no observer call.
  //   6. InsertNotImported. A duplicate reference (IsConstraintError) continues with the stored
  //      row ("local item already exists in our DB, but cannot find by local reference %s"
  //      when it cannot be read); another failure: ERROR "failed to insert local item in our
  //      DB" and the error. INFO "found local item in our DB", resp. "added local item to DB".
  //   7. Albums: not imported, unless the row is in state -6, the folder album of each name
  //      (associateMediaWithLocalCollections; "associate local media with collections: %w");
  //      imported, associateImportedMediaWithCollections in every mode.
  //   8. An album failure deletes a row inserted in step 6 (a stored row stays as it was); when
  //      that fails too, both errors joined, one per line, the second "roll back local media %d
  //      after collection failure: %w".
  //   9. A new row is told to the hub (MediaAdded); a stored one is not.
  Error addLocalMediaItemInternal(const Context& ctx, const localMediaRegistration& item);
  // A row kept out of the queue because its file could not be decoded goes back into it when
  // the file at its local reference is not the one that failed (FileFingerprint): INFO "file
  // changed since it could not be decoded, trying it again". Repository errors unchanged.
  Error retryIfChanged(const Context& ctx, const db::Medium& medium);
  // The same; true when a row holds the file, false when one of the skips of steps 2 and 3 left
  // it out.
  orvanta::Result<bool> registerLocalMediaItem(const Context& ctx, const localMediaRegistration& item);

  // The names allowed to register, and whether any is: an empty list or one empty name give
  // none, enabled. On "iOS" every name gets a sync folder (GetSyncDirectories, AddSyncDirectory
  // enabled; errors returned) and the names of enabled folders remain, in order. Elsewhere the
  // allowed buckets (none on the desktop) decide on the first name alone: the list unchanged,
  // or none and not enabled.
  struct enabledCollections {
    std::vector<std::string> Names;
    bool Enabled = false;
  };
  orvanta::Result<enabledCollections> enabledLocalCollections(const Context& ctx,
                                                              const std::vector<std::string>& names);
  // Finds the row this file already is and moves it here: the row holding the reference, else
  // (a file name and a capture time given) the first service-only row (FindRemoteOnlyByFileName)
  // of that type whose capture second in UTC, fraction dropped, is the same (INFO "local media
  // filename/timestamp match: updating reference and collection"). True when a row was found;
  // the update's error comes with it.
  orvanta::Result<bool> updateLocalMediaLocation(const Context& ctx, const std::string& localReference,
                                                 const std::string& fileName, int64_t mediaType, const Time& ts,
                                                 const std::string& bucket);
  // Points row id at the reference and the bucket (when given and different), then, with a
  // bucket and unless the row is in state -6, files it into the folder album named name.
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
  // import's albums are made) gets the medium, and it becomes
  // the cover of an album without one. Errors: "find imported collection %q: %w", "imported
  // collection not found: %q", "add media %d to imported collection %q: %w" (an existing
  // membership is none), "set cover for imported collection %q: %w".
  Error associateImportedMediaWithCollections(const Context& ctx, int64_t id, const std::vector<std::string>& names);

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

  // ---- Index control (index_control.cpp) ----
  //
  // The index task runs StartIndexSync; the maintenance operations run on their caller's thread
  // and report to a task observer through a taskIndexObserver. "Invalidates" is
  // invalidateSearchSampleCache with the reason given.

  // Crash-guarded; INFO "Started indexing task", then starts the index task with a child of ctx
  // (nothing when it runs).
  void StartIndex(const CoreContext& ctx);
  // Crash-guarded; DEBUG "Stopping indexing task"; cancels the index task without waiting.
  void StopIndex();
  // Crash-guarded; DEBUG "Waiting for indexing task", waits until the index task has ended (at
  // once from the index task's own thread), DEBUG "Finished Waiting for indexing task".
  void WaitForIndex();
  // The index task's body: INFO "Starting indexing"; the index service's IndexMediaItems with the
  // hub as observer (a failure other than a cancellation: ERROR "indexing error" with `err`, else
  // INFO "Finished indexing"); then, with the feature flag `face_recognition` on and a face
  // cluster service, whatever indexing gave: INFO "Starting face clustering", RunClustering with
  // the hub (ERROR "Failed to cluster faces" with `err`, else INFO "Finished clustering faces").
  // On every way out it invalidates with "indexing finished", then recoverFunction.
  void StartIndexSync(const Context& ctx);
  // Handed to the hub.
  void RegisterIndexObserver(std::shared_ptr<IndexObserver> observer);
  void UnregisterIndexObserver(const std::shared_ptr<IndexObserver>& observer);
  // Guarded; timed as "ResetSearchIndex": cancels the index task and waits for its run to end
  // (not when called from that run), so that nothing it indexed comes back after the reset;
  // then the search service's ResetIndex (its error returned); then invalidates with "search
  // index reset".
  Error ResetSearchIndex(const Context& ctx);
  // Guarded; timed as "ResetFaceIndex": cancels and waits for the index task as above, then the
  // library's ClearFaceEmbeddings, whose error is returned.
  Error ResetFaceIndex(const Context& ctx);
  // Guarded; timed as "ClusterFaces": RebuildFaceClusters with rebuild, else RunClustering, with
  // the hub as observer; a failure is logged ERROR "Failed to cluster faces" (`err`) and
  // returned. Without a face cluster service: "face clustering is not available".
  Error ClusterFaces(const CoreContext& ctx, bool rebuild);
  // Guarded; DEBUG "Setting face recognition parameters" (`params`); timed as
  // "SetFaceRecognitionParameters": the face cluster service's SetClusterParams; a failure is
  // logged ERROR "Failed to set clustering parameters" (`err`) and returned.
  Error SetFaceRecognitionParameters(const CoreContext& ctx, const FaceRecognitionParams& params);
  // Guarded; timed as "GetFaceRecognitionParameters": the parameters in force; 0 and 0.0
  // without a face cluster service.
  FaceRecognitionParams GetFaceRecognitionParameters();

  // The full re-index; on every way out it invalidates with "search index rebuilt":
  //   1. observer: total 0, message the translation of "sync.remote"; syncTaskBody with ctx on this
  //      thread, then the sync task waited for;
  //   2. IndexMediaItems with an adapter over observer (ERROR "indexing error" with `err`,
  //      returned);
  //   3. the adapter's max back to 0; INFO "Starting face clustering"; RunClustering with the
  //      adapter whatever the feature flags say (ERROR "Failed to cluster faces" with `err`,
  //      returned);
  //   4. as step 1 again.
  // The sync passes' failures are not returned (they reach the sync screen).
  Error triggerReIndex(const Context& ctx, AsyncTaskObserver& observer);
  // IndexMediaItemsForType of labelType with an adapter over observer (its error returned), then
  // invalidates with "label type reindexed".
  Error reindexLabelType(const Context& ctx, AsyncTaskObserver& observer, int labelType);
  // RunClustering (unclustered faces), resp. RebuildFaceClusters (all persons built again),
  // with an adapter over observer; the error is returned, success invalidates with "face
  // clustering finished", resp. "face clustering rebuilt".
  Error triggerFaceClustering(const Context& ctx, AsyncTaskObserver& observer);
  Error triggerResetFaceClustering(const Context& ctx, AsyncTaskObserver& observer);

  // Empties the caches of the search-categories and category-detail view models that exist and
  // logs DEBUG "invalidated search sample viewmodel caches" (`reason`). Takes no lock of the hub:
  // it may run within the hub's fan-out.
  void invalidateSearchSampleCache(const std::string& reason);

  // ---- Search categories and samples (search_categories.cpp) ----
  //
  // The search page's categories, each with a row of samples: a person or a label with its
  // media count, a picture and the grid query that opens its media ("builtin:person:%d",
  // "builtin:labelid:%d"). Counts are of visible media (state 1 or lower, not hidden) over active
  // label links. Label languages: the translations' LanguageID (2 German, else 1), or language 0.
  // The search view models cache the answers; searchSampleCacheInvalidatingObserver
  // (core/search_categories.h), registered at construction, empties those caches on media events.

  // Crash-guarded; DEBUG "called GetSearchCategories"; timed as "GetSearchCategories":
  // loadSearchCategories with ctx. An escaped exception comes back as the crash guard's error.
  orvanta::Result<SearchCategoryList> GetSearchCategories(const CoreContext& ctx);
  // Crash-guarded; DEBUG "called GetSearchSamples"; timed as "GetSearchSamples":
  // loadSearchSamples with ctx.
  orvanta::Result<SearchSampleList> GetSearchSamples(const CoreContext& ctx, const std::string& categoryId);
  // The overview, in this order, each category captioned by its translated key:
  //   "person" ("People") only with the feature flag `face_recognition` on, then always, even
  //     empty: up to 25 person samples ("couldn't get search samples for person category: %w");
  //   then from one read of the four label categories (Repo::GetAllSearchCategorySamples: 25
  //     labels each; "couldn't get search category samples: %w"), each only when it has rows:
  //     "location" ("Places"), "text" ("Text", the only one title-cased here), "things"
  //     ("Things"), "years" ("Years").
  // Without a stored account: WARN "getSearchCategories" (`err`) and requiredLoggedIn's error,
  // nothing read. A failure gives no partial list.
  orvanta::Result<SearchCategoryList> loadSearchCategories(const Context& ctx);
  // One category's detail, up to 200 samples: "person" persons; "location" (type 1) and "things"
  // (type 3) labels in the language or language 0, "text" (type 2) labels of every language,
  // all three title-cased; "years" year samples as they are. Any other id: an empty list, no
  // error. Login check as above, WARN "getSearchSamples".
  orvanta::Result<SearchSampleList> loadSearchSamples(const Context& ctx, const std::string& categoryId);
  // Up to limit persons (Repo::GetClustersWithCount, timed as "GetClusters"), most media first;
  // persons on no visible medium are left out. A person's ThumbFile is GetFaceUrl of its
  // thumbnail face (empty without one), its MediaId 0. "couldn't get clusters %w".
  orvanta::Result<SearchSampleList> getPersonSearchSamplesCtx(const Context& ctx, int64_t limit);
  // Up to 200 labels of the type, most media first (ties by label id), title-cased; allLanguages
  // takes every language. "couldn't get label samples for type %d: %w".
  orvanta::Result<SearchSampleList> getLabelBasedSearchSamplesCtx(const Context& ctx, int64_t labelType,
                                                                 bool allLanguages);
  // Up to 200 date labels of four digits, newest year first, texts unchanged. "couldn't get year
  // search labels: %w".
  orvanta::Result<SearchSampleList> getYearSamplesCtx(const Context& ctx);
  // Label rows as samples in row order (MediaId the row's sample medium, 0 without one), names
  // title-cased (titleCase, core/search_categories.h) when asked.
  static SearchSampleList convertLabelSamplesToSearchSamples(const std::vector<db::GetSearchLabelSamplesRow>& rows,
                                                            bool titleCased);

  // ---- Persons and faces (persons.cpp) ----
  //
  // Persons are the face clustering's clusters. Each public operation is crash-guarded (an
  // escaped exception comes back as the crash guard's error), logs DEBUG "called <name>" with
  // its arguments (the attributes named below), runs timed under its name with ctx, and first
  // checks the account: without one, "not logged in: %w" around requiredLoggedIn's error, and
  // nothing changes. The cluster service's errors come back unchanged unless a text is named;
  // a failed change invalidates nothing. Without a face cluster service the operations that use
  // it fail with "face clustering is not available".

  // `personId`, `newName`: applyPersonRename.
  Error RenamePerson(const CoreContext& ctx, int64_t personId, const std::string& newName);
  // `ids`: the "|||"-joined decimal ids, parsed in order; the first part that is not a signed
  // 64-bit decimal (an empty text is one empty part) fails with "invalid source id %s: %w" and
  // nothing is merged. Then applyPersonMerge.
  Error MergePersons(const CoreContext& ctx, const std::string& ids);
  // `faceId`, `personId`: the face joins the person (not as a core point). Invalidates nothing.
  Error MoveFaceToPerson(const CoreContext& ctx, int64_t faceId, int64_t personId);
  // `faceId`: the face leaves every person and is recorded as never to join personId again.
  // Invalidates nothing.
  Error RemoveFaceFromPerson(const CoreContext& ctx, int64_t faceId, int64_t personId);
  // `mediumId`: the medium's faces in the service's order, each with its person's id and name
  // (both absent without a person). "could not get faces for medium %d: %w" around the
  // service's error, whose own text begins the same way.
  orvanta::Result<FaceList> GetFacesForMedium(const CoreContext& ctx, int64_t mediumId);
  // `faceId`, `small`: the path of the face's cached JPEG crop, made from the medium's "250h"
  // representation when small, else from "1920le". "could not get thumbnail for face %d: %w".
  orvanta::Result<std::string> GetFaceThumbnail(const CoreContext& ctx, int64_t faceId, bool small);
  // `personId`, `faceId`: the face pictures the person from now on; face 0 is refused ("faceId
  // cannot be 0"). "could not set face thumbnail for person %d: %w". Invalidates with "person
  // thumbnail changed".
  Error SetFaceThumbnail(const CoreContext& ctx, int64_t personId, int64_t faceId);
  // `personId`, `hidden`: a hidden person leaves the person samples and suggestions. "could not
  // set person %d hidden state to %t: %w". Invalidates with "person hidden changed".
  Error SetPersonHidden(const CoreContext& ctx, int64_t personId, bool hidden);
  // The search detail's forms, without login check, entry line, timing or guard. The name is
  // taken as given; success invalidates with "person renamed".
  Error applyPersonRename(const Context& ctx, int64_t personId, const std::string& newName);
  // The first listed person not named with the translation of "Unnamed" (else the first) takes
  // the faces of the others, in one transaction. The ids up to that person are looked up: one
  // without a person fails with "cluster with ID %d not found" and nothing is merged; later ids
  // are merged without a lookup. Success invalidates with "persons merged".
  Error applyPersonMerge(const Context& ctx, const std::vector<int64_t>& ids);

 protected:
  OrvantaCore();
  // Only through dispose, once every task has ended.
  virtual ~OrvantaCore();
  // The construction (NewOrvantaCoreWithComponents); on failure releases what it built, in
  // reverse order, and returns the error.
  Error build(std::shared_ptr<platform::Platform> platform, di::DI& container);
  // Closes what build resolved that owns threads, and the library, in reverse order.
  void release();
  // The makers' deleter: stops the cache worker and the tasks (stopTasks); deletes the core when
  // they have ended, else keeps it, never freed, for the tasks still running (ERROR "core kept
  // for the rest of the process: a task is still running").
  static void dispose(OrvantaCore* core);

 private:
  friend class core_testing::CoreAccess;
  friend class albumDelegate;
  friend class createAlbumDelegate;
  friend class settingsDelegate;
  friend class loginDelegate;
  friend class onboardingDelegate;
  friend class appDelegate;
  friend class widgetDelegate;
  friend class gridDelegate;
  friend class searchBarDelegate;
  friend class core::Settings;
  friend class core::FeatureFlags;
  friend orvanta::Result<std::shared_ptr<OrvantaCore>> NewOrvantaCoreWithComponents(
      std::shared_ptr<platform::Platform> platform, di::DI& container);

  // Starts fn on the executor, counted among the asynchronous calls; "executor closed" after
  // Close. The runtime's.
  Error goAsync(std::string name, std::function<void(const Context&)> fn) {
    return rt_->goAsync(std::move(name), std::move(fn));
  }
  // The asynchronous login's work on its task (core_login.cpp): the result to report.
  LoginResult loginInBackground(const CoreContext& ctx, const std::string& email, const std::string& password,
                                const std::string& totp, LoginCallback& callback);
  // A login succeeded: the session mark cleared, INFO "logged in".
  void loggedIn(const std::string& email);
  // The core's text for key in the selected locale (the runtime's).
  std::string translate(std::string_view key) const { return rt_->translate(key); }
  // Both logouts (core_session.cpp): waits for the sync and upload tasks, already cancelled,
  // within logoutTaskLimit_ (a task never waits for itself; WARN "task still running while
  // logging out" with `task` when the bound passes) ...
  void waitForSyncAndUploadTasks();
  // ... then the account service's logout holding the sync lock, so no push or pull writes during
  // the wipe, and the settings' cached values forgotten. The logout's error.
  Error logoutAccount();
  Error closeOnce();
  // Starts the upload task in mode unless its loop runs; name is the operation's name for the log.
  void startUploads(const char* name, const std::string& mode);
  // The upload task's body: ProcessUploadItems, again while starts came during the run.
  void runUploadTask(const Context& ctx);
  // The bulk flag change of one action over ids (media_actions.cpp).
  Error changeMediaBulk(const mediaBulkAction& action, const std::vector<int64_t>& ids);
  // StartSync on a task of the core's executor, not waited for; after Close: ERROR "could not
  // start sync" (`err`) and nothing starts.
  void startSyncInBackground();
  // Steps 1 to 6 of the sync task bodies (sync.cpp); false when remote sync was not allowed and
  // only the status views were refreshed. grid picks the grid task's log lines.
  bool runSyncTask(const Context& ctx, bool grid);

  // Registers the REST client's observer that sets the session mark.
  void observeSession();
  // The crash handler's recovery of an escaped exception (none: nothing, no error; the
  // runtime's).
  Error recoverCrash(std::exception_ptr escaped) { return rt_->recoverCrash(escaped); }

  // The current cache worker (none before construction step 23).
  std::shared_ptr<cache::Worker> currentCacheWorker();
  // Stops the current worker for good: resetCacheWorker then starts none.
  void stopCacheWorker();
  // The allowed-bucket cache of construction step 19 over determineAllowedBuckets.
  std::shared_ptr<cache::ValueCache<std::vector<std::string>>> newAllowedBucketsCache();

  // ---- Fields ----

  // The runtime kernel: the tasks, the asynchronous calls, the crash guard and the shared
  // collaborators. First, so that it goes last: every other member may use it. Its threads are
  // ended explicitly before the other members go (~OrvantaCore).
  const std::unique_ptr<CoreRuntime> rt_;

  // The shared collaborators and the task slots are held by the runtime alone (tests replace
  // some, and every part must see the replacement); these names are references into it, kept
  // until the parts that use them move out of the core.
  std::shared_ptr<platform::Platform>& systemInterface;
  slog::Logger& logger;
  std::shared_ptr<logging::DefaultLeveler>& leveler;
  std::shared_ptr<api::ApiClient>& apiClient;
  std::shared_ptr<db::Repo>& repo;
  std::shared_ptr<account::Service>& accountService;
  std::shared_ptr<sync::UploadService>& uploadService;
  std::shared_ptr<sync::RemoteSyncService>& remoteSyncService;
  std::shared_ptr<coreObserver>& observer;
  std::shared_ptr<i18n::Translations>& translations;
  std::unique_ptr<ReentrantGuard>& syncTask;
  std::unique_ptr<ReentrantGuard>& gridRemoteSyncTask;
  std::unique_ptr<ReentrantGuard>& indexTask;
  std::unique_ptr<ReentrantGuard>& uploadTask;
  std::shared_ptr<search::SearchService>& searchService;
  std::shared_ptr<search::face::ClusterService>& faceClusterService;
  std::string& dataDir;
  std::string& cacheDir;
  int& workerCount;
  std::shared_ptr<crash::CrashHandler>& crashHandler;
  std::shared_ptr<ViewModels>& viewModels;
  std::string& platformName;
  std::shared_ptr<Clock>& clock;
  std::shared_ptr<GridViewModel>& gridViewModel;

  // The core's own, in the system's order.
  std::shared_ptr<cache::AccessCache> cache;
  std::shared_ptr<webservice::MediaWebService> mediaWebService;
  // Empty members below are built by their areas; every step treats an empty one as absent.
  std::shared_ptr<core::Settings> settings_;
  std::shared_ptr<cache::Worker> cacheWorker;
  std::shared_ptr<media_cache::Provider> mediaProvider;
  std::atomic<std::shared_ptr<SessionInvalidatedObserver>> onInvalidateSession;
  std::string lastConnectionType = "offline";
  std::mutex lastConnectionTypeMu_;  // guards lastConnectionType
  std::shared_ptr<core::FeatureFlags> featureFlags_;
  std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbnailCacheProvider;
  // Shared with the REST client's observer, which may outlive the core.
  const std::shared_ptr<std::atomic<bool>> sessionInvalidated_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<cache::ValueCache<std::vector<std::string>>> allowedBuckets;
  std::string uploadMode = "default";
  std::shared_mutex uploadModeMu;
  std::shared_ptr<CoreContext> loginRequestCtx;
  std::mutex loginRequestMu;

  // Keeps the upload task's starts one at a time, so that a start never changes the mode of a
  // run that another start has just begun.
  std::mutex uploadStartMu_;
  // Under uploadStartMu_: whether the running upload task's loop has decided to end (its guard
  // is finishing), and the mode of a start that came while the loop ran, for its next round.
  bool uploadLoopEnded_ = false;
  std::optional<std::string> uploadAgain_;

  // The thread running the index task's body while it runs (none otherwise), so that a reset
  // made from that run does not wait for itself.
  std::atomic<std::thread::id> indexThread_;
  // The index task's body as the task runs it.
  void runIndexTask(const Context& ctx);
  // Cancels the index task and waits for its run to end, except from that run.
  void stopIndexAndWait();

  // The album operations, over the repository and the hub.
  std::unique_ptr<Collections> collections;

  // The areas, built in dependency order once the runtime's collaborators are set.
  std::unique_ptr<ExportArea> exportArea_;
  std::unique_ptr<ShareArea> shareArea_;

  // cacheWorker and cacheWorkerStopped_ are read and replaced under cacheWorkerMu_;
  // cacheWorkerResetMu_ keeps replacements one at a time. The supplier of new workers is the
  // bound cacheSupplyFunction unless a test wraps it (core_testing::CoreAccess).
  std::mutex cacheWorkerMu_;
  std::mutex cacheWorkerResetMu_;
  bool cacheWorkerStopped_ = false;
  cache::Supplier cacheSupplier_;

 private:
  // How long Close lets the media service finish its requests.
  std::chrono::steady_clock::duration httpShutdownLimit_ = std::chrono::seconds(10);
  // How long a forced logout waits for the sync and upload tasks.
  std::chrono::steady_clock::duration logoutTaskLimit_ = std::chrono::seconds(30);
  std::once_flag closeOnce_;
  Error closeErr_;
};

// The desktop shell's core: the core with the desktop platform itself beside it.
class DesktopCore final : public OrvantaCore {
 public:
  // The desktop platform, as handed in (the core's own systemInterface is the same object seen
  // as a Platform).
  const std::shared_ptr<platform::DesktopPlatform> desktopPlatform;

 private:
  explicit DesktopCore(std::shared_ptr<platform::DesktopPlatform> platform);
  ~DesktopCore() override = default;
  friend orvanta::Result<std::shared_ptr<DesktopCore>> NewDesktopCoreWithComponents(
      std::shared_ptr<platform::DesktopPlatform> platform, di::DI& container);
};

// The constructor over a platform and a service container: the construction steps, each
// resolving from the container in order (the repository opens the library, the media service
// listens). Errors: the platform's (name, folders, worker count, version), the folder error of
// setupDirectories (ERROR "Failed to setup directories" with `err`), the crash handler's, the
// view models' (the sync folders cannot be read); a service the container cannot build (an
// exception) comes back as its text. On failure nothing built stays: the media service is
// stopped, threads are joined and the library is closed.
orvanta::Result<std::shared_ptr<OrvantaCore>> NewOrvantaCoreWithComponents(std::shared_ptr<platform::Platform> platform,
                                                                          di::DI& container);
// The same with the desktop platform kept beside the core.
orvanta::Result<std::shared_ptr<DesktopCore>> NewDesktopCoreWithComponents(
    std::shared_ptr<platform::DesktopPlatform> platform, di::DI& container);
// The desktop entry point: prepares the platform (di::InitializeDesktopPlatform), builds the
// container over the background context (di::NewDiWithLogger) and the core over it. The core
// holds the services; the container goes when this returns.
orvanta::Result<std::shared_ptr<DesktopCore>> NewDesktopCoreWithLogger(std::shared_ptr<platform::DesktopPlatform> platform,
                                                                      slog::Logger logger,
                                                                      std::shared_ptr<logging::DefaultLeveler> leveler);
// Points the desktop platform's last-scan callback (a folder's cursor, stored once its files are
// registered) at core's UpdateSyncDirectoryLastScan. The callback holds the core weakly: once the
// core has gone it fails with "the core is closed".
void AttachDirectoryLastScanToCore(platform::DesktopPlatform& platform, const std::shared_ptr<OrvantaCore>& core);

}  // namespace orvanta::core
