// The core object: the one object through which the desktop shell reaches the portable core. It
// owns, for the life of the process, every service of a running client, taken from the service
// container (di/di.h), the observer hub with its view-model adapters, the screen view models,
// and the threads of its background tasks.
//
// OrvantaCore is a façade: each operation forwards to the area that owns it (core/<area>/, one
// object per area with its own state, built in core.cpp), and the sections below name that
// area. The hosts call these operations by the names they have always used, lowerCamel ones
// included, so the names stay even where the area's own are different. The life cycle
// (construction, Close) is core.cpp, the forwards core_facade.cpp. The runtime kernel
// (runtime/runtime.h) holds the tasks, the asynchronous calls, the crash guard and the
// collaborators every area shares. The plain records are in core_types.h, the hub's view-model
// adapters in viewmodel_adapters.h.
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
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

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

namespace orvanta::api {
struct MediaMetaData;
}
namespace orvanta::cache {
class AccessCache;
}
namespace orvanta::di {
class DI;
}
namespace orvanta::db {
struct SyncFolder;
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
namespace orvanta::webservice {
class MediaWebService;
}

namespace orvanta::core {

namespace core_testing {
class CoreAccess;
}

// Built by their own areas.
class Settings;
class FeatureFlags;
// The areas (core/<area>/).
class CacheArea;
class MediaFilesArea;
class SearchArea;
class ExportArea;
class MediaArea;
class FoldersArea;
class ShareArea;
class IndexArea;
class MaintenanceArea;
class SessionArea;
class AlbumsArea;
class SyncArea;

// ---- The core ----

class OrvantaCore {
 public:
  OrvantaCore(const OrvantaCore&) = delete;
  OrvantaCore& operator=(const OrvantaCore&) = delete;

  // ---- Life cycle (core.cpp) ----

  // The shutdown, once, from the shell's shutdown thread (never from a core task). It logs DEBUG
  // "closing OrvantaCore" and stops the loopback media service, letting running requests finish
  // for at most 10 seconds (a failure, the limit too, is logged ERROR "failed to close http
  // server: <error>" and shutdown goes on). It stops the cache worker when there is one, then
  // StopSync, cancels the four tasks and the asynchronous calls and waits for all of them with
  // one bound of 30 seconds in all: what still runs then is logged at ERROR ("core task still
  // running at shutdown" with `task`) and keeps the core alive (see the top of this file). It
  // closes the view models' threads and face clustering, then the core's own log file (only with
  // the core's log handler; a failure is logged ERROR "failed to close log file" with `err`), and
  // last the library, whose error it returns (none on a clean shutdown). An exception on the way
  // is handed to the crash guard and returned as its error.
  Error Close();

  // The registry built at construction.
  std::shared_ptr<ViewModels> GetViewModels() const { return rt_->viewModels; }

  // ---- Session loss: the session area's (session/session_area.h) ----

  void SessionInvalidated();
  void RegisterSessionInvalidatedObserver(std::shared_ptr<SessionInvalidatedObserver> observer);

  // The internal failures collected while a test has switched collection on (the runtime's);
  // in a normal run the list stays empty.
  std::vector<Error> GetInternalErrors() const { return rt_->internalErrors(); }
  void ResetInternalErrors() { rt_->resetInternalErrors(); }

  // ---- Façade (core_facade.cpp) ----
  // "Guarded": ends with recoverFunction; "timed as": runs inside the operation timer
  // (utils/measure_time.h) under that name. Each logs DEBUG "called <name>" unless said.

  // Settings, language and environment.
  // The setting stored through the repository / its value, empty when not stored.
  Error SetSetting(const std::string& key, const std::string& value);
  std::string GetSetting(const std::string& key);
  // Guarded; DEBUG "setting locale" (`locale`); timed: the account service's SetLanguage ("en-US",
  // "de-DE", "de-AT"; else "locale X not supported"). The translations keep their locale; the
  // screens' texts take the stored one (ViewModels::SetLanguage).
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
  // The upload view model lists every medium whose last upload failed as a failed item with its
  // message, also those no run tries (SyncArea::listFailedUploads): after ResetUploadErrors at
  // start-up, what the status line counts as failed.
  void ListFailedUploads();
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

  // ---- Sync and upload tasks: the sync area's (sync_area/sync_area.h) ----

  void StartSync();
  void StartGridRemoteSync();
  void StopSync();
  void TriggerGridReload();
  bool ShouldUpload();
  // StartUploads in the log lines (the system's spelling of the name is kept).
  void StarUploads();
  void StartFastUploads();
  void StopUploads();
  void WaitForUploads();
  Error ResetUploadErrorCounts();

  // ---- The sync pass: the sync area's (sync_area/sync_area.h) ----

  void StartSyncBlocking(const CoreContext& ctx);
  void StartFirstSync(const CoreContext& ctx);

  // ---- Media queries and details: forwarded to MediaArea (core/media/media_area.h) ----

  orvanta::Result<MediaList> GetMedia(const std::string& query);
  std::optional<MediaItem> GetItem(int64_t id);
  bool ItemHasCollections(int64_t id);
  orvanta::Result<std::string> GetAllKnownLocalIdentifiers(const CoreContext& ctx);
  std::optional<MediaMetaData> GetMetaData(int64_t id);
  Error BulkEditMetadata(const CoreContext& ctx, const IDList& ids, const std::optional<core::GPSCoordinates>& position,
                         const std::optional<std::string>& captureTime);

  // ---- The search bar: the search area's (core/search_area/search_area.h) ----

  FilterList GetSearchFilter();
  FilterList GetSearchAutocomplete(const std::string& seed);
  orvanta::Result<SearchLabelList> GetSearchLabels(int64_t id);

  // ---- Media actions and edits: forwarded to MediaArea (core/media/media_area.h) ----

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
  Error TrashItemsString(const std::string& ids);
  Error UnTrashItemsString(const std::string& ids);
  Error DeleteItem(int64_t id);
  Error EmptyTrash();
  // MediaArea::IgnoreUploadItem, then the status line's failed count follows and its last error
  // goes when it is the failure stored with the medium (SyncArea::leftOut).
  Error IgnoreUploadItem(int64_t id);
  Error UpdateMediaDescription(int64_t id, const std::string& description);
  Error UpdateMediaTimestamp(int64_t id, int64_t timestamp);
  Error UpdateMediaGPS(int64_t id, double latitude, double longitude);
  Error RemoveMediaGPS(int64_t id);
  orvanta::Result<int64_t> TrashAll(const CoreContext& ctx);
  orvanta::Result<int64_t> EmptyTrashSync(const CoreContext& ctx);

  // ---- Export: forwarded to ExportArea (export/export_area.h) ----

  orvanta::Result<DownloadReport> Export(const CoreContext& ctx, const std::string& exportDir,
                                         AsyncTaskObserver& observer);
  exportResult ExportCtx(const Context& ctx, const std::string& exportDir, AsyncTaskObserver& observer);
  Error RestoreCollections(const CoreContext& ctx, const std::string& exportDir, AsyncTaskObserver& observer);
  Error RestoreCollectionsCtx(const Context& ctx, const std::string& exportDir, AsyncTaskObserver& observer);
  orvanta::Result<ExportRepost> GetEstimatedExportSize(const CoreContext& ctx);
  orvanta::Result<std::string> FindExportPath(const std::string& exportDir, int64_t id);
  orvanta::Result<std::string> FindSidecarExportPath(const std::string& exportDir, int64_t id, int64_t sidecarType);

  // ---- Sign-in: the session area's (session/session_area.h) ----

  Error Login(const std::string& email, const std::string& password);
  Error LoginTOTP(const std::string& email, const std::string& password, const std::string& totp);
  Error LoginWithContext(const CoreContext& ctx, const std::string& email, const std::string& password,
                         const std::string& totp);
  void LoginWithTOTPAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                          const std::string& totp, std::shared_ptr<LoginCallback> callback);
  void LoginAsync(const CoreContext& ctx, const std::string& email, const std::string& password,
                  std::shared_ptr<LoginCallback> callback);

  // ---- Settings and feature flags (core_facade.cpp) ----

  // Guarded: the settings object (core/settings.h), always; without a stored account it first
  // logs ERROR "must not call Settings() when not logged in" with `err` "requires logged in
  // account".
  std::shared_ptr<core::Settings> Settings();
  // The feature-flag store (core/feature_flags.h).
  std::shared_ptr<core::FeatureFlags> FeatureFlags();

  // ---- Connection changes and logout: the session area's (session/session_area.h) ----

  void SetConnectionType(const std::string& type);
  std::string GetConnectionType();
  bool WouldUpload();
  Error Logout();

  // ---- Album operations: the albums area's (albums/albums_area.h) ----

  // Guarded: the albums of a Takeout import.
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

  // ---- Debug tasks: the maintenance area's (maintenance/maintenance_area.h) ----

  std::string TaskNames();
  Error RunTask(const CoreContext& ctx, const std::string& name, AsyncTaskObserver& observer);
  Error RunTaskCtx(const Context& ctx, const std::string& name, AsyncTaskObserver& observer);

  // ---- Cache requests (the cache area, core/cache_requests/cache_area.h) ----

  // Queues a normal request for the medium by host name; never reports to the caller.
  void RequestCache(int64_t id, const std::string& rep);
  // Fills the access cache with one representation of every medium the service holds.
  Error CacheAllReps(const CoreContext& ctx, const std::string& rep, AsyncTaskObserver& observer);

  // ---- Media addresses and files (the media files area, core/media_files/media_files_area.h) ----

  // An address for showing the picture, or "".
  std::string GetMediaUrl(int64_t id, const std::string& rep);
  // The path of a file with the picture.
  orvanta::Result<std::string> GetMediaFile(int64_t id, const std::string& rep);
  // An address for playing the medium, or "".
  std::string GetVideoUrl(int64_t id);
  // The face-crop address on the loopback media service.
  std::string GetFaceUrl(int64_t faceId);
  // A real file of one medium for a host's share dialog.
  orvanta::Result<ShareableFile> GetShareableFile(int64_t mediaId, const std::string& rep);

  // ---- Uploading one queued medium and the upload loop: the sync area's (sync_area/sync_area.h) ----

  Error ProcessUploadItem(const CoreContext& ctx, int64_t id);
  void ProcessUploadItems(const Context& ctx);

  // ---- Sync folders and local import: forwarded to the folders area (folders/folders_area.h) ----

  // The sync-folder rows.
  orvanta::Result<db::SyncFolder> AddSyncDirectory(const Context& ctx, const std::string& path);
  Error RemoveSyncDirectory(const Context& ctx, const std::string& path);
  void DeleteSyncDirectory(const Context& ctx, int64_t id);
  orvanta::Result<std::vector<db::SyncFolder>> GetSyncDirectories(const Context& ctx);
  Error UpdateSyncDirectoryLastScan(const Context& ctx, int64_t id, const Time& lastScan);
  Error ForgetSyncDirectoryLastScan(const Context& ctx, int64_t id);
  orvanta::Result<std::vector<db::LocalFile>> GetKnownLocalFiles(const Context& ctx, const std::string& directory);
  Error RememberLocalFiles(const Context& ctx, const std::vector<db::LocalFile>& files);
  Error UpdateSyncDirectory(const Context& ctx, const db::SyncFolder& folder);
  orvanta::Result<db::SyncFolder> CountSyncDirectoryMedia(const Context& ctx, const db::SyncFolder& folder);
  std::string GetFilenameByMediaId(const Context& ctx, int64_t id);
  orvanta::Result<SyncDirectoryList> GetMediaSourceSyncDirectories(const CoreContext& ctx);
  Error SetMediaSourceSyncDirectoryEnabled(const CoreContext& ctx, int64_t id, bool enabled);
  // The registration of this device's files, their queueing and the removal of their references.
  Error AddLocalMediaItem(const Context& ctx, const std::string& localReference, const std::string& dateTime,
                          int64_t mediaType, const std::string& collection);
  orvanta::Result<bool> AddScannedLocalMediaItem(const Context& ctx, const std::string& localReference,
                                                 const std::string& dateTime, int64_t mediaType,
                                                 const std::string& collection);
  Error AddLocalMediaItemWithFileName(const Context& ctx, const std::string& localReference,
                                      const std::string& fileName, const std::string& dateTime, int64_t mediaType,
                                      const std::string& collection);
  Error AddLocalMediaItemToBackup(const Context& ctx, const std::string& localReference, const std::string& dateTime,
                                  int64_t mediaType, const std::string& collection);
  using ImportedEntry = core::ImportedEntry;  // core_types.h
  orvanta::Result<ImportedEntry> AddLocalMediaItemWithMetaData(const Context& ctx, const std::string& localReference,
                                                               const std::string& dateTime, int64_t mediaType,
                                                               const api::MediaMetaData* metaData, bool liked,
                                                               const std::vector<std::string>& albumNames);
  Error AddLocalMediaItemFromBridge(const Context& ctx, std::string_view data);
  Error AddToBackup(int64_t id);
  Error AddToBackupBulk(const IDList& ids);
  Error RemoveLocalMediaItems(const Context& ctx, const std::string& localReferences);

  // ---- Index control: the index area's (core/index/index_area.h) ----

  void StartIndex(const CoreContext& ctx);
  void StopIndex();
  void WaitForIndex();
  void StartIndexSync(const Context& ctx);
  void RegisterIndexObserver(std::shared_ptr<IndexObserver> observer);
  void UnregisterIndexObserver(const std::shared_ptr<IndexObserver>& observer);
  Error ResetSearchIndex(const Context& ctx);
  Error ResetFaceIndex(const Context& ctx);
  Error ClusterFaces(const CoreContext& ctx, bool rebuild);
  Error SetFaceRecognitionParameters(const CoreContext& ctx, const FaceRecognitionParams& params);
  FaceRecognitionParams GetFaceRecognitionParameters();
  // Why faces cannot be indexed on this machine (the face indexer's models are not installed);
  // empty when they can, or when there is no face indexer.
  Error CheckFaceIndexing();

  // ---- Search categories, persons and faces: the search area's (core/search_area/search_area.h) ----

  orvanta::Result<SearchCategoryList> GetSearchCategories(const CoreContext& ctx);
  orvanta::Result<SearchSampleList> GetSearchSamples(const CoreContext& ctx, const std::string& categoryId);
  Error RenamePerson(const CoreContext& ctx, int64_t personId, const std::string& newName);
  Error MergePersons(const CoreContext& ctx, const std::string& ids);
  Error MoveFaceToPerson(const CoreContext& ctx, int64_t faceId, int64_t personId);
  Error RemoveFaceFromPerson(const CoreContext& ctx, int64_t faceId, int64_t personId);
  orvanta::Result<FaceList> GetFacesForMedium(const CoreContext& ctx, int64_t mediumId);
  orvanta::Result<std::string> GetFaceThumbnail(const CoreContext& ctx, int64_t faceId, bool small);
  Error SetFaceThumbnail(const CoreContext& ctx, int64_t personId, int64_t faceId);
  Error SetPersonHidden(const CoreContext& ctx, int64_t personId, bool hidden);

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
  friend orvanta::Result<std::shared_ptr<OrvantaCore>> NewOrvantaCoreWithComponents(
      std::shared_ptr<platform::Platform> platform, di::DI& container);

  // ---- Internals of the core's own members (most are the runtime's) ----

  // Applies the logging feature flags: the core's own log file follows `record_logs` (only with
  // the core's log handler); `record_logs`, or else `debug_logs`, sets the shared level to DEBUG
  // with DEBUG "debug logs enabled due to feature flag" (`recordLogs`). Never lowers the level.
  void applyLoggingFeatureFlags();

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

  // ---- The crash guard (the runtime's) ----

  // The crash guard, on every way out of a guarded operation: an escaped exception (the one
  // handed in, none by default) goes to the crash handler's recovery (ERROR "recovering from
  // panic", a crash event, pending reports sent) and its Panic error is returned; then, with an
  // account stored, the session area's handleSessionInvalidation (not once Close has started: the
  // library is being closed). An exception in that check is recovered as well. The runtime's,
  // with handleSessionInvalidation as its session check.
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

  // "requires logged in account" without a stored account (the runtime's).
  Error requiredLoggedIn() { return rt_->requiredLoggedIn(); }
  // "connection is offline, requires interent connection" while the platform reports "offline"
  // (the runtime's).
  Error requireOnline() { return rt_->requireOnline(); }

  // Set the delegates (core/delegates_*.h) on the registry's view models that exist, when the
  // core is built: the album browser's and the create-album dialog's; the settings, login and
  // onboarding screens'; the app and widget view models' (the grid delegate belongs to a host's
  // grid, which the desktop core never holds); the search bar's (which asks for its filters at
  // once), the search overview's and the category detail's; the receive screen's and the share
  // sheet's.
  void attachAlbumDelegates();
  void attachSettingsDelegates();
  void attachAppAndWidgetDelegates();
  void attachSearchDelegates();
  void attachShareDelegates();

  // Starts fn on the executor, counted among the asynchronous calls; "executor closed" after
  // Close. The runtime's.
  Error goAsync(std::string name, std::function<void(const Context&)> fn) {
    return rt_->goAsync(std::move(name), std::move(fn));
  }
  // The core's text for key in the selected locale (the runtime's).
  std::string translate(std::string_view key) const { return rt_->translate(key); }
  Error closeOnce();

  // The crash handler's recovery of an escaped exception (none: nothing, no error; the
  // runtime's).
  Error recoverCrash(std::exception_ptr escaped) { return rt_->recoverCrash(escaped); }

  // ---- Fields ----

  // The runtime kernel: the tasks, the asynchronous calls, the crash guard and the shared
  // collaborators. First, so that it goes last: every other member may use it. Its threads are
  // ended explicitly before the other members go (~OrvantaCore).
  const std::unique_ptr<CoreRuntime> rt_;
  // The media area, built by build; goes before the runtime.
  std::unique_ptr<MediaArea> media_;

  // The core's own, in the system's order.
  std::shared_ptr<cache::AccessCache> cache;
  std::shared_ptr<webservice::MediaWebService> mediaWebService;
  // Empty members below are built by their areas; every step treats an empty one as absent.
  std::shared_ptr<core::Settings> settings_;
  std::shared_ptr<media_cache::Provider> mediaProvider;
  std::shared_ptr<core::FeatureFlags> featureFlags_;
  std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbnailCacheProvider;
  // The sync folders, their rescans, the allowed buckets and the local import.
  std::unique_ptr<FoldersArea> folders_;

  // The albums and their folder tree.
  std::unique_ptr<AlbumsArea> albums_;
  // The cache worker and its requests.
  std::unique_ptr<CacheArea> cacheArea_;
  // The media addresses and shareable files (uses the cache area).
  std::unique_ptr<MediaFilesArea> mediaFiles_;
  // The search bar, the search page's categories and samples, persons and faces.
  std::unique_ptr<SearchArea> search_;
  // The index task's body and controls, the index resets and the maintenance tasks (uses the
  // search area).
  std::unique_ptr<IndexArea> index_;
  // The export and the album tree beside it.
  std::unique_ptr<ExportArea> exportArea_;
  std::unique_ptr<ShareArea> shareArea_;
  // The debug tasks and the de-duplication (uses the cache, media and search areas).
  std::unique_ptr<MaintenanceArea> maintenance_;
  // Sign-in, the session's loss, the logout and the connection type (uses the cache area).
  std::unique_ptr<SessionArea> session_;
  // The sync and upload tasks' bodies and controls (uses the folders and session areas).
  std::unique_ptr<SyncArea> sync_;

 private:
  // How long Close lets the media service finish its requests.
  std::chrono::steady_clock::duration httpShutdownLimit_ = std::chrono::seconds(10);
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
orvanta::Result<std::shared_ptr<DesktopCore>> NewDesktopCoreWithLogger(
    std::shared_ptr<platform::DesktopPlatform> platform, slog::Logger logger,
    std::shared_ptr<logging::DefaultLeveler> leveler);
// Points the desktop platform's store of known files (what its scans handed on, and a folder's
// last scan forgotten) at core's library. The store holds the core weakly: once the core has gone
// each part fails with "the core is closed".
void AttachKnownFilesToCore(platform::DesktopPlatform& platform, const std::shared_ptr<OrvantaCore>& core);

}  // namespace orvanta::core
