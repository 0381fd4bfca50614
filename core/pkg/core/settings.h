// The core's typed view of the user's backup choices, kept as text values in the library's
// settings table, with the side effects a change has on the library and the running tasks, and
// the sync that sends the choices the service keeps per account (face features and the map).
//
// Keys and what a missing value reads as (flags are on only for exactly "true"):
//   backupMode          "manual" or "all"; missing: "manual"
//   backupCellular      upload over a cellular connection; missing: off
//   backupCamera        back up photos; missing: off (the library writes "true" when created)
//   backupVideos        back up videos; missing: off (likewise)
//   showMap             positions on a map, synced to the service as "showGpsMap"; missing: off
//   syncOnboardingDone  the onboarding was finished; missing: off
//   exportPath          the export's folder; missing: ""
//   facesLastClustered  faces were clustered; missing: off
//   localMediaCursor    time of the last complete folder scan; emptied, together with every sync
//                       folder's last scan, when photo or video backup is switched on or the
//                       mode switched to "all"
//
// Ownership and threads: one object per core, owned by the core (std::shared_ptr) and built
// once the runtime's collaborators are set; it reads the library, the logger and the REST client
// from the runtime at each use and reaches the core's tasks and screens through the hooks the
// core wires. Whoever keeps the object (core->Settings()) must not use it once the core is gone.
// Every operation runs on its caller's thread and may be called from several at once (front
// end, delegates, the import, the sync task, the asynchronous call a feature switch starts).
// The cached backup mode is guarded by a reader-writer lock; the cached photo and video flags
// are atomics, so a concurrent read sees either the old or the new flag, never a torn one.
// Repository operations run under a background context that is never cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {
struct Setting;
}

namespace orvanta::core {

class CoreRuntime;

// The backup choices as the front end gets them (JSON keys are the field names).
struct UploadSettings {
  std::string BackupMode;
  bool Cellular = false;
  bool Videos = false;
  bool Camera = false;
  bool ShowMap = false;

  // "UploadSettings{BackupMode: manual, Cellular: false, Videos: true, Camera: true, ShowMap:
  // false}".
  std::string String() const;
  bool operator==(const UploadSettings&) const = default;
};

// The feature map the service takes from the dirty rows: `feature_face_sync` as "faceSync",
// `feature_face_recognition` as "faceRecognition", `showMap` as "showGpsMap", each on when the
// value is exactly "true"; every other key is left out.
std::map<std::string, bool> mapSyncSettings(const std::vector<db::Setting>& settings);

class Settings {
 public:
  // What a change asks of the core's tasks and screens, wired by the core.
  struct Hooks {
    // Whether uploads may run now (ShouldUpload), and the upload task's stop (StopUploads).
    std::function<bool()> shouldUpload;
    std::function<void()> stopUploads;
    // The sync task's start (StartSync) and stop (StopSync, which stops the uploads as well).
    std::function<void()> startSync;
    std::function<void()> stopSync;
    // The grid's reload (TriggerGridReload).
    std::function<void()> triggerGridReload;
    // Whether remote sync is allowed now (shouldSyncRemote), and the report of a failed
    // background sync (onSyncError).
    std::function<bool()> shouldSyncRemote;
    std::function<void(const Error&)> onSyncError;
  };

  Settings(CoreRuntime& rt, Hooks hooks);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // ---- Plain values ----

  // The value; "" when missing.
  std::string GetSettingString(const std::string& key);
  // Stores value; the repository's error unchanged.
  Error SetSettingString(const std::string& key, const std::string& value);
  // On when the value is exactly "true".
  bool GetSettingBool(const std::string& key);
  // Stores "true" or "false"; the repository's error unchanged.
  Error SetSettingBool(const std::string& key, bool flag);

  // ---- Backup mode ----

  // Under the read lock the cached mode; else the stored `backupMode` (this read does not cache
  // it); else "manual".
  std::string GetBackupMode();
  // mode must be "manual" or "all"; anything else is a broken invariant and throws
  // std::invalid_argument("invalid backup mode"). DEBUG "called SetBackupMode" (`mode`); stores
  // it with the repository's SetBackupMode, which moves every not-yet-uploaded medium between
  // the waiting states (-5 and -6) when the mode changes, and for "all" resets the local scans
  // (Repo::ResetLocalMediaScans) in the same transaction; a failure is logged ERROR "failed to
  // toggle backup mode in database" (`err`) and the steps below run all the same: the mode is
  // cached; "manual" logs DEBUG "stopping sync tasks" and stops the sync (StopSync); the grid
  // reloads.
  void SetBackupMode(const std::string& mode);

  // ---- Photo and video backup ----

  // The cached flag; else the stored `backupCamera`, which is then cached.
  bool IsCameraEnabled();
  // The same for `backupVideos`; DEBUG "called IsVideoEnabled" on every call.
  bool IsVideoEnabled();
  // DEBUG "called EnableCamera" (`enabled`); caches and stores `backupCamera`. On: DEBUG
  // "resetting local media cursor due to re-enabled setting", `localMediaCursor` emptied and
  // every sync folder's last scan cleared in one step (Repo::ResetLocalMediaScans), so that the
  // next scan considers every file again (failure: ERROR "failed to reset local media cursor",
  // `err`), grid reload. Off: StopSync,
  // then every not-yet-uploaded photo is deleted: ERROR "failed to delete not imported photos"
  // (`err`) and no reload, or DEBUG "deleted not imported photos due to disabled setting"
  // (`cnt`) and a grid reload.
  void EnableCamera(bool enabled);
  // DEBUG "called EnableVideo" (`enabled`); caches the flag, then by the stored `backupVideos`:
  //   - unchanged: WARN "enable video already has this value" (`enabled`), the local scans reset
  //     as in EnableCamera, grid reload; nothing stored or deleted;
  //   - on to off: stores it, StopSync, deletes every not-yet-uploaded video: ERROR "failed to
  //     delete not imported videos" (`err`), or DEBUG "deleted not imported video due to
  //     disabled setting" (`cnt`) and a grid reload;
  //   - off to on: stores it and does what EnableCamera does when switched on.
  // A failure to store the flag is logged ERROR "failed to store backupVideos" (`err`).
  void EnableVideo(bool enabled);

  // ---- Other switches ----

  // The stored flags, uncached; the last two log DEBUG "called IsSyncOnboardingDone" and
  // "called GetFacesLastClustered".
  bool IsBackupCellularEnabled();
  bool IsShowMapEnabled();
  bool IsSyncOnboardingDone();
  bool GetFacesLastClustered();

  // DEBUG "called SetBackupCellular" (`enabled`). The stored value already: WARN "called
  // SetBackupCellular with same value" (`enabled`), nothing stored; else stores it. Then, when
  // enabled is off and uploading is not allowed any more (ShouldUpload), StopUploads.
  void SetBackupCellular(bool enabled);
  // DEBUG "called SetShowMap" (`enabled`); stores `showMap`. A failure: ERROR "failed to set show
  // map" (`err`), reported to the runtime's onInternalError, nothing else. On success `showMap`
  // is marked dirty (failure: ERROR "failed to" with `err`) and a sync starts, which sends it.
  void SetShowMap(bool enabled);
  // Stores the flag; a failure is ignored.
  void SetSyncOnboardingDone(bool done);
  // `exportPath`.
  std::string GetExportPath();
  Error SetExportPath(const std::string& path);
  // DEBUG "called SetFacesLastClustered" (`clustered`); stores the flag.
  Error SetFacesLastClustered(bool clustered);

  // The mode, cellular, camera, videos and map flags from the readers above.
  UploadSettings GetUploadSettings();

  // Forgets the three cached values (under the mode's write lock), so the next reads take the
  // stored ones; after a logout and after a forced logout.
  void Reset();

  // ---- Settings sync ----

  // Sends the dirty settings the service keeps: the dirty rows are read (failure: "failed to get
  // dirty settings: %w") and logged DEBUG "Syncing settings" (`settings`: the rows, secret values
  // redacted); their mapSyncSettings goes out with the REST client's UpdateSettings, also when
  // empty (failure: "failed to update settings: %w", every mark kept); then, in one transaction,
  // the mark of each row read is cleared only where the row still holds the value read, so a
  // switch made meanwhile is sent by the next sync (failure: "failed to set settings clean: %w").
  // The repository steps run under the background context; ctx bounds the request.
  Error syncSettings(const Context& ctx);
  // Crash-guarded: when remote sync is allowed (shouldSyncRemote), syncSettings under the
  // background context; a failure goes to onSyncError first, then ERROR "failed to sync settings"
  // (`err`). Otherwise DEBUG "skipping settings sync because device is offline".
  void syncSettingsIfOnline();

 private:
  CoreRuntime& rt;
  const Hooks hooks_;

  // The cached mode (empty while none) under modeMu_.
  std::shared_mutex modeMu_;
  std::optional<std::string> backupMode_;
  // The cached flags: kUnknown until first read or written.
  static constexpr int8_t kUnknown = -1;
  std::atomic<int8_t> camera_ = kUnknown;
  std::atomic<int8_t> videos_ = kUnknown;

  bool cachedFlag(std::atomic<int8_t>& cache, const char* key);
  void resetLocalMediaCursor();
  // The side effects of switching the backup of one media type: on, the next folder scan looks at
  // every file again; off, the sync stops and the type's media not yet imported are deleted.
  struct typeSwitch {
    int64_t type;  // api::MediaType
    const char* deleteFailed;
    const char* deleted;
  };
  void applyBackupSwitch(bool enabled, const typeSwitch& what);
};

}  // namespace orvanta::core
