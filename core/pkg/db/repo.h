// The library repository: the owner of the database handle and of the library's reader-writer
// lock, with the operations of every area above the named statements.
//
// Locking. Nothing reaches the handle but through Read (the lock shared: work that only reads)
// and Write (the lock alone: work that writes); both hand the handle to their callback and return
// what it returns. Operations take the lock themselves. Read and Write ask for a RepoLockKey,
// which only this library's own code can make (db/repo_lock_key.h): code elsewhere reaches the
// library through the operations, one call per step. Operations whose names end in Tx run on
// the handle they are given (one bound to the caller's transaction, inside a Write callback) and
// take no lock. The lock is not reentrant: never call a locking operation, Read or Write from
// inside a Read or Write callback; call the Tx forms there (a debug build aborts when a thread
// re-enters the lock).
//
//   Error err = repo.Write(kRepoLockKey, [&](Db& db) {
//     return Tx(db, [&](Db& tx) { return repo.BackfillMediaSizesTx(ctx, tx); });
//   });
//
// Thread-safe. Not copyable or movable (it holds the lock); NewRepo hands it out shared, and the
// services that keep it hold it by shared_ptr.
// One section per area below; each area's operations live in repo_<area>.cpp.
//
// Lookups that answer a failure as absent (nullopt, an empty list, false, a default) log it at
// WARN as "repo <operation> failed" with what they looked up (a key or id, never a secret
// value) and the error's text; "no rows" is no failure and is not logged.
//
// Caches kept in memory (such as the settings cache) change only once the transaction that
// wrote their rows has committed (Db::OnCommit), while the writer still holds the lock; a
// rollback leaves them as they were.
#pragma once

#include <atomic>
#include <iosfwd>
#include <cstdint>
#include <limits>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/account.h"
#include "api/id.h"
#include "crypto/protect.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/grid.h"
#include "db/label_samples.h"
#include "db/models.h"
#include "db/queries_collection.h"
#include "db/queries_label.h"
#include "db/queries_media.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/model_image.h"
#include "utils/slog.h"
#include "utils/time.h"

namespace orvanta::db {

// Whether found media are queued for upload: "manual" (the default: they are not) or "all".
using BackupMode = std::string;
inline constexpr std::string_view kBackupModeManual = "manual";
inline constexpr std::string_view kBackupModeAll = "all";

// The size of a timeline section: "day", "week" or "month"; any other text counts as "month".
using GridGrouping = std::string;

// The settings stored protected (crypto/protect.h); every operation hands and takes their clear
// texts, and none logs a value.
inline constexpr std::string_view kSecretSettings[] = {"apiKey",   "supportToken", "mainKey",
                                                       "indexKey", "labelKey",     "defaultCollectionKey"};
bool IsSecretSetting(std::string_view key);

// True when err, or any error it wraps, is an SQLite error with the primary result code of a
// constraint violation (unique, primary key, not null, check, foreign key). False for success.
bool IsConstraintError(const Error& err);

// A flag as stored: 1 or 0.
constexpr int64_t BoolToInt(bool b) { return b ? 1 : 0; }

// An XXH3 as stored: the signed integer with the same 64 bits (2^64 - 1 is -1); absent stays
// absent.
constexpr std::optional<int64_t> Uint64PtrToInt64Ptr(std::optional<uint64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

class GridLayouts;

// The service's fields of a medium, as InsertRemoteMedia and SetRemoteMediaInfo take them.
struct RemoteMedia {
  std::string RemoteID;  // the service ID in decimal (api::ID::String)
  std::string FileName;
  Time Ts;                         // capture time; also the high bits of the sort key
  Bytes Sha1;
  std::optional<uint64_t> Xxh3;    // stored as the signed integer with the same bits
  Bytes Key;                       // secret: never logged
  Bytes MetaData;                  // the encoded metadata record
  int64_t Type = 0;                // api::MediaType
  MediaState Status = MediaState::Unset;  // api::MediaStatus, stored as the state
  Time UpdatedAt;
  int64_t Version = 0;
  int64_t Format = 0;
  bool Liked = false;
  bool Hidden = false;
};

// The login result as SetAccount stores it in the settings.
struct AccountLogin {
  std::string AccountID;  // the service ID in decimal
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string SupportToken;  // secret: never logged
  std::string ApiKey;        // secret: never logged
  std::string Language;
  // Key material, stored as standard Base64; secret: never logged.
  Bytes IndexKey;
  Bytes DefaultCollectionKey;
  Bytes LabelKey;
  Bytes MainKey;
  std::string DefaultCollectionID;  // the service ID in decimal
  int64_t StorageUsedByMe = 0;
  int64_t StorageUsed = 0;
  int64_t StorageAvailable = 0;
  std::map<std::string, bool> FeatureFlags;  // the service's feature settings
};

// What the import read from a local file, as SetImportInfo puts it into the medium's record.
struct ImportInfo {
  int64_t MediaType = 0;  // api::MediaType
  std::string FileName;
  int64_t FileSize = 0;  // the record keeps its low 32 bits
  int64_t Height = 0;
  int64_t Width = 0;
  std::optional<api::GpsCoordinates> Position;
  std::optional<api::DeviceInfo> Camera;
  Time CaptureTime;
  uint64_t Xxh3 = 0;  // stored as the signed integer with the same bits
  Bytes Sha1;
  std::optional<api::PhotoMetaData> Photo;
  std::optional<api::VideoMetaData> Video;
  std::optional<std::string> Description;
};

// A local file for the upload queue, as AddUpload and AddIgnoredUpload store it.
struct LocalUpload {
  std::string LocalReference;
  int64_t Type = 0;  // api::MediaType
  int64_t Size = 0;
  std::string FileName;
  std::string Bucket;
  Bytes Sha1;
  std::optional<uint64_t> Xxh3;  // stored as the signed integer with the same bits
  Time CaptureTime;              // also the high bits of the sort key
  Bytes MetaData;                // the encoded metadata record
  bool Liked = false;
};

// Another user's album shared with this account, as InsertReceivedShare stores it.
struct ReceivedCollection {
  std::string Name;
  std::string RemoteID;  // the service ID in decimal
  std::string ShareID;
  std::optional<int64_t> CoverMediaID;
  Bytes Key;  // secret: never logged
  Time UpdatedAt;
  int64_t Version = 0;
  bool IsAdhoc = false;
  int64_t OwnerID = 0;     // the owner's service id; `user` must hold the owner
  int64_t Permission = 0;  // 1: may add media and set the cover
  std::optional<std::string> ShareLink;
};

// What a hash store found: Unique when no row other than the given one carries the hash (the
// hash was stored, or the row already had it); otherwise every row that carries it.
struct HashDuplicates {
  std::vector<Medium> Duplicates;
  bool Unique = false;
};

// One label that an indexer found for a medium, as InsertSearchLabelsForMedium stores it.
struct MediumLabel {
  int64_t Language = 0;
  int64_t LabelType = 0;
  std::string Text;
  int64_t AutocompleteOrder = 0;
  bool Visible = false;
};

// One relation between a label and a medium, as the bulk relation writes take it.
struct LabelMediumRelation {
  int64_t LabelId = 0;
  int64_t MediaId = 0;
};

// One face to promote to a core point of the cluster it is in.
struct CorePointMigration {
  int64_t FaceID = 0;
  int64_t ClusterID = 0;
};

// A sync folder's status: whatever its writer stores; a new folder has "NEW".
using SyncDirectoryStatus = std::string;

// Uploaded rows (state 1) per type: 0 photos, 1 videos, 2 live photos.
struct MediaCount {
  int64_t Photos = 0;
  int64_t Videos = 0;
  int64_t LivePhotos = 0;
};

// What the status screen shows: the uploaded counts and the queued rows without a service id
// that have fewer than 3 failed attempts; of the queued rows without a service id, those that
// wait for their first attempt and those whose attempt failed (at any error count).
struct SyncStats : MediaCount {
  int64_t NotUploaded = 0;
  int64_t Waiting = 0;
  int64_t Failed = 0;
};

// A collection row with its owner's names from `user`: both absent for own albums and for an
// owner without a `user` row.
struct CollectionWithOwnerName : Collection {
  std::optional<std::string> OwnerFirstName;
  std::optional<std::string> OwnerLastName;
};

namespace detail {
struct RepoLockKeys;  // db/repo_lock_key.h
}  // namespace detail

// What Repo::Read and Repo::Write ask for. Only this library's own code makes one (the migrations'
// repairs and the repository's tests, through db/repo_lock_key.h).
class RepoLockKey {
 private:
  constexpr RepoLockKey() = default;
  friend struct detail::RepoLockKeys;
};

class Repo {
 public:
  // A repository that writes no default settings: the migration runner's, over a library whose
  // settings table may not exist yet. Otherwise as NewRepo: a null protector refuses secret
  // writes; a null clock is the system clock.
  Repo(Db db, slog::Logger logger, std::shared_ptr<crypto::DataProtector> protector = nullptr,
       std::shared_ptr<const Clock> clock = nullptr);
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // Runs fn(Db&) under the shared lock and returns its result. For reads that must agree with
  // each other, run them in a ReadTx inside.
  template <class F>
  auto Read(RepoLockKey, F&& fn) {
    return Read(std::forward<F>(fn));
  }

  // Runs fn(Db&) under the exclusive lock and returns its result.
  template <class F>
  auto Write(RepoLockKey, F&& fn) {
    return Write(std::forward<F>(fn));
  }

  const slog::Logger& Logger() const { return logger_; }
  const Clock& GetClock() const { return *clock_; }

  // Takes the lock alone and closes the database; returns the close's error unchanged. Every
  // statement afterwards fails with "sql: database is closed".
  Error Close();

  // ---- Settings (repo_settings.cpp) ----
  //
  // One text per key in `settings`, with a dirty mark for local changes the service does not
  // have yet. GetSetting answers from an in-memory cache in front of the table (values and
  // keys known to be missing), without lock or statement once a key is cached. Secret keys
  // (kSecretSettings) are protected before they are stored and opened when read from the
  // table; a stored secret that does not open reads as missing and is logged once at WARN with
  // its key. A value stored before protection reads unchanged.

  // The key's value; nullopt when it is missing and on any failure. Only "no such row" is
  // remembered as missing; any other failure (a cancelled ctx, a busy database) answers missing
  // for this call alone and is logged as "repo GetSetting failed", for the typed getters below
  // that go through it too (those that read the table log under their own names).
  std::optional<std::string> GetSetting(const Context& ctx, const std::string& key);
  // Replaces the key's row with a clean one holding value, in one transaction under the lock;
  // logs "repo setSetting" at level -8 with the key, never the value. Errors: the first failing
  // statement's, unchanged; for a secret key, the protector's (nothing is written), or
  // "cannot store secret setting <key> without a data protector".
  Error SetSetting(const Context& ctx, const std::string& key, const std::string& value);
  // The same on the caller's transaction; the cache takes the value when it commits.
  Error SetSettingTx(const Context& ctx, Db& tx, const std::string& key, const std::string& value);
  // SetSetting / SetSettingTx of "true" or "false", without the log line.
  Error SetSettingBool(const Context& ctx, const std::string& key, bool flag);
  Error SetSettingBoolTx(const Context& ctx, Db& tx, const std::string& key, bool flag);
  // Stores a flag from the service unless the row holds a different local change still to be
  // sent; the key's cache entry is dropped on commit. Secret keys are refused.
  Error UpdateRemoteSettingBoolTx(const Context& ctx, Db& tx, const std::string& key, bool flag);
  // UpdateRemoteSettingBoolTx of "feature_" + name.
  Error UpdateRemoteFeatureFlagTx(const Context& ctx, Db& tx, const std::string& name, bool flag);
  // Every row (in no set order), secrets opened; one that does not open is left out. The
  // query's error unchanged.
  Result<std::vector<Setting>> GetAllSettings(const Context& ctx);

  // Typed reads. The single-setting getters never fail: missing, failing and unreadable values
  // give the stated default.

  // True only for exactly "true". The two names are one operation.
  bool GetSettingBool(const Context& ctx, const std::string& key);
  bool GetBoolSetting(const Context& ctx, const std::string& key) { return GetSettingBool(ctx, key); }
  // From the table (not the cache): a 64-bit signed decimal, else nullopt.
  std::optional<int64_t> GetSettingInt(const Context& ctx, const std::string& key);
  // From the table (not the cache): a decimal number, else nullopt.
  std::optional<double> GetSettingFloat(const Context& ctx, const std::string& key);
  // `language` from the table; "en" when missing or on failure.
  std::string GetLanguageFormat();
  // `backupMode`; "manual" when missing.
  BackupMode GetBackupMode(const Context& ctx);
  // When mode differs from GetBackupMode: stores it and moves the media not yet queued (state
  // -6) to queued (-5) for any mode but "manual", or queued to not queued for "manual", in one
  // transaction under the lock; any mode but "manual" also resets the local scans there, as
  // ResetLocalMediaScans does. The cache takes the mode on commit. Errors: "error setting
  // backup mode: %w" when storing fails, the move's error unchanged; either leaves table, media
  // and cache as they were.
  Error SetBackupMode(const Context& ctx, const BackupMode& mode);
  // `gridGrouping`: "day" or "week" when stored exactly so, else "month".
  GridGrouping GetGridGrouping(const Context& ctx);
  // `gridColumnCount` through GetSettingInt, clamped to 1..6; 3 when it does not read.
  int GetGridColumnCount(const Context& ctx);
  // Stores n clamped to 1..6 unless GetGridColumnCount already answers that.
  Error SetGridColumnCount(const Context& ctx, int n);
  // `veryFirstQueryTime` as RFC 3339; nullopt when missing or unreadable.
  std::optional<Time> GetVeryFirstQueryTime(const Context& ctx);
  Error SetVeryFirstQueryTime(const Context& ctx, const Time& t);
  std::optional<std::string> GetApiKey(const Context& ctx);
  // The key material's bytes (standard Base64 in the table); empty when missing or invalid.
  std::vector<uint8_t> GetIndexKey(const Context& ctx);
  std::vector<uint8_t> GetLabelKey(const Context& ctx);
  std::vector<uint8_t> GetMainKey(const Context& ctx);
  std::vector<uint8_t> GetDefaultCollectionKey(const Context& ctx);
  // `defaultCollectionId` read as an unsigned decimal (0 when it is none); nullopt when missing.
  std::optional<api::ID> GetDefaultCollectionId(const Context& ctx);

  // ---- Account, referral and feature flags (repo_account.cpp) ----
  //
  // The signed-in account lives in the settings (secret keys protected as above). A feature
  // flag is the setting "feature_" + name, "true" or "false"; missing reads as off. The
  // service's feature settings map showGpsMap to showMap, faceRecognition and faceSync to
  // feature_face_recognition and feature_face_sync; any other key is logged at WARN ("unknown
  // feature flag", with the key) and skipped. A flag the service sends never overwrites a local
  // change marked dirty and not yet sent.

  // The stored account id, read once and then kept (no context, no lock of its own). 0 while no
  // readable id is stored; nothing is kept then, so a later call after a login reads it.
  int64_t GetAccountId();
  // True when email, accountId, defaultCollectionId and defaultCollectionKey are all set
  // (asked in this order, stopping at the first missing one).
  bool IsLoggedIn(const Context& ctx);
  // The login result, in one transaction under the lock: apiKey, accountId, firstName,
  // lastName, language, email, supportToken, indexKey, remoteMediaCursor (emptied),
  // defaultCollectionKey, defaultCollectionId, the three storage numbers, labelKey and mainKey
  // (key material as standard Base64), in this order; the first failing write rolls all back
  // and is returned unchanged. Then the feature settings as local, clean writes; a flag that
  // cannot be written keeps its former row and is not reported.
  Error SetAccount(const Context& ctx, const AccountLogin& account);
  // The refreshed account information, in one transaction under the lock: firstName, lastName,
  // language, email, supportToken and the three storage numbers (the first failing write rolls
  // all back and is returned unchanged), then the feature settings as the service's values,
  // which leave a flag marked dirty alone; their failures are not reported.
  Error SetAccountUpdates(const Context& ctx, const std::string& email, const std::string& firstName,
                          const std::string& lastName, const std::string& supportToken, const std::string& language,
                          int64_t storageUsedByMe, int64_t storageUsed, int64_t storageAvailable,
                          const std::map<std::string, bool>& featureFlags);
  // The invitation data in one transaction under the lock (see SetReferralSettingsTx).
  Error SetReferralSettings(const Context& ctx, const std::string& code, const std::string& shareUrl,
                            int64_t bonusBytes, int64_t totalBonusBytes,
                            const std::optional<std::vector<api::ReferralRedemption>>& redemptions);
  // On the caller's transaction: encodes the redemptions as a JSON array (null when absent;
  // firstName, bytes, status, date in RFC 3339) before anything is written, then stores
  // referralCode, referralShareUrl, referralBonusBytes, referralTotalBonusBytes and
  // referralRedemptions in this order. The first error is returned unchanged.
  Error SetReferralSettingsTx(const Context& ctx, Db& tx, const std::string& code, const std::string& shareUrl,
                              int64_t bonusBytes, int64_t totalBonusBytes,
                              const std::optional<std::vector<api::ReferralRedemption>>& redemptions);
  // SetSettingBool / SetSettingBoolTx / GetSettingBool of "feature_" + name.
  Error SetFeatureEnabled(const Context& ctx, const std::string& name, bool flag);
  Error SetFeatureEnabledTx(const Context& ctx, Db& tx, const std::string& name, bool flag);
  bool IsFeatureEnabled(const Context& ctx, const std::string& name);
  // SetSettingsDirty of "feature_" + name.
  Error SetFeatureDirty(const Context& ctx, const std::string& name, bool flag);
  // Sets the dirty mark of each key's row, in list order, in one transaction under the lock; a
  // key without a row stays without one. Values and the cache are not touched. The first
  // failing statement rolls all back and is returned unchanged.
  Error SetSettingsDirty(const Context& ctx, const std::vector<std::string>& keys, bool flag);
  // Every row marked dirty (in no set order), secrets opened (one that does not open is left
  // out); the query's error unchanged.
  Result<std::vector<Setting>> GetDirtySettings(const Context& ctx);
  // Clears the dirty mark of each row, in one transaction under the lock, only where the row
  // still holds the value given (as GetDirtySettings read it): a value written since keeps its
  // mark. A secret key's mark is cleared whatever it holds (its stored text is sealed anew on
  // every write). The first failing statement rolls all back and is returned unchanged.
  Error ClearSettingsDirtyIfUnchanged(const Context& ctx, const std::vector<Setting>& rows);

  // ---- Sync folders (repo_sync_folders.cpp) ----
  //
  // The local folders backed up. Each operation runs one statement (the setters that check the
  // id: one update and one read of the row) under the lock; none runs a transaction.

  // A new folder: status "NEW", never scanned, counts 0. The insert's error unchanged (a
  // directory that is already a folder: SQLite's "UNIQUE constraint failed: ...", which
  // IsConstraintError recognises), with an empty record.
  Result<SyncFolder> AddSyncDirectory(const Context& ctx, const std::string& directory, bool enabled);
  // Every folder, in no set order.
  Result<std::vector<SyncFolder>> GetSyncDirectories(const Context& ctx);
  // The folder, or the no-rows error.
  Result<SyncFolder> GetSyncDirectory(const Context& ctx, int64_t id);
  Result<SyncFolder> GetSyncDirectoryByName(const Context& ctx, const std::string& directory);
  // The three setters fail with the no-rows error for an unknown id (nothing changes), and wrap
  // the update's error: "error updating sync directory status: %w", "error updating sync
  // directory last-scan: %w", "error updating sync directory counts <id>: %w".
  Error SetSyncDirectoryStatus(const Context& ctx, int64_t id, const SyncDirectoryStatus& status);
  Error SetSyncDirectoryLastScan(const Context& ctx, int64_t id, const Time& t);
  // A scan's last scan (absent: none), stored only while the folder's ScanResets is still the one
  // the scan read when it began: true when stored, false when the last scan was forgotten since
  // (a reset made while the scan ran stays, even over a last scan that was absent before). One
  // update under the lock; the no-rows error for an unknown id, "error updating sync directory
  // last-scan: %w" as above.
  Result<bool> SetSyncDirectoryLastScanUnlessReset(const Context& ctx, int64_t id, int64_t scanResets,
                                                   const std::optional<Time>& t);
  Error SetSyncDirectoryCounts(const Context& ctx, int64_t id, int64_t images, int64_t videos, int64_t livePhotos,
                               int64_t ignored);
  // The folder with its four counts taken from the library: the rows with a local file (state 1
  // or below) whose reference lies below its directory, as images, videos and live photos by
  // type, and as ignored when not queued for backup (-6). The read's error unchanged.
  Result<SyncFolder> CountSyncDirectoryMedia(const Context& ctx, SyncFolder folder);
  // "error updating sync directory enabled: %w"; an unknown id is no error.
  Error SetSyncDirectoryEnabled(const Context& ctx, int64_t id, bool enabled);
  // Every folder's last scan becomes absent (the next scan is a full one) and its ScanResets
  // grows by one; counts stay. The two below reset the same way.
  Error ResetSyncFoldersLastScan(const Context& ctx);
  // In one transaction: `localMediaCursor` emptied and every folder's last scan absent, so that
  // the next scan considers every file of every sync folder again.
  Error ResetLocalMediaScans(const Context& ctx);
  // Deletes the folder; an unknown directory or id is no error.
  Error RemoveSyncDirectory(const Context& ctx, const std::string& directory);
  Error DeleteSyncDirectory(const Context& ctx, int64_t id);

  // ---- Account wipe (repo_wipe.cpp) ----
  //
  // Both wipes hold the lock alone from start to end and run every statement in one
  // transaction: the first failing statement rolls everything back and is returned unchanged.
  // Both delete media, search labels and their relations, albums and memberships, log rows,
  // cache rows, face vectors, clusters and exclusions, delete the sync cursors
  // (remoteSearchLabelCursor, remoteMediaCursor, remoteCollectionMediaCursor,
  // remoteCollectionCursor, veryFirstQueryTime, initialRemoteMediaCursor, initialRemoteHasNext)
  // and set the three storage numbers to "0". Users, the user cache and the migration table stay.

  // The logout wipe. Empties the settings cache and forgets the account id first, then deletes
  // every setting and restores backupCamera, backupVideos, gridGrouping and gridColumnCount (one
  // that fails is logged at ERROR, "failed to restore setting default after clear" with key and
  // error, and the wipe goes on). Sync folders stay with no last scan. installDate comes back
  // with the next NewRepo. On a rollback the cache fills again from the table.
  Error Clear(const Context& ctx);
  // The local account reset: the account and its other settings stay; the sync folders go.
  Error ResetAccount(const Context& ctx);

  // ---- Cache accounting (repo_cache.cpp) ----
  //
  // The size-bounded file cache records each cached item in `cache_access_stat`: one row per
  // (type, reference) (the parts of a segmented video share it and add up their sizes), with its
  // last access in whole microseconds since 2024-10-10 10:10:00 UTC on the repository's clock.
  // Types of 10 and below are counted but never offered for eviction. Each operation but
  // CacheRecord runs one
  // statement under the lock (shared for reads) and returns its error unchanged.

  // A new row, or the size added to the existing row of (type, reference) with the access time
  // renewed; that row keeps its part and extension.
  Error CachePut(const Context& ctx, int64_t type, int64_t reference, int64_t part, int64_t size,
                 const std::string& extension);
  // The row of (type, reference) becomes exactly this entry, accessed now: a new row, or the
  // existing one with its size, part and extension replaced (a single file stored again), in one
  // statement.
  Error CacheReplace(const Context& ctx, int64_t type, int64_t reference, int64_t part, int64_t size,
                     const std::string& extension);
  // CacheReplace (Replace) or CachePut (Add), then the total as CacheGetTotalSize gives it, in
  // one transaction: a failure of either rolls the write back and is returned unchanged.
  enum class CacheRecordMode { Add, Replace };
  Result<int64_t> CacheRecord(const Context& ctx, CacheRecordMode mode, int64_t type, int64_t reference,
                              int64_t part, int64_t size, const std::string& extension);
  // The evictable rows and their deletion inside a recording's transaction: what a store that
  // passes the limit evicts then commits with its own row, in one commit. Lives only during
  // the `then` callback of CacheRecordMeasured, on its thread.
  class CacheRecordTx {
   public:
    // As CacheGetEvictableKeys.
    Result<std::vector<CacheAccessStat>> EvictableKeys(int64_t limit);
    // As CacheDelete. A failure undoes only this statement; the transaction goes on.
    Error Delete(int64_t type, int64_t reference);

   private:
    friend class Repo;
    CacheRecordTx(const Context& ctx, Db& tx) : ctx_(ctx), tx_(tx) {}
    const Context& ctx_;
    Db& tx_;
  };
  // CacheRecord with the size measured inside its transaction, after every recording that
  // committed before it: the size of the file that holds the entry then, whichever of several
  // stores of one entry linked it. No size (the entry has no file any more) deletes the row
  // (Replace) or adds nothing (Add); the total is given all the same. `then`, when given, runs
  // in the transaction with that total once it is read, and what it deletes commits with the
  // recording; it must not call the repository's own operations (the lock is held).
  Result<int64_t> CacheRecordMeasured(const Context& ctx, CacheRecordMode mode, int64_t type, int64_t reference,
                                      int64_t part, const std::function<std::optional<int64_t>()>& measure,
                                      const std::string& extension,
                                      const std::function<void(CacheRecordTx&, int64_t total)>& then = {});
  // What CacheReconcile changed.
  struct CacheReconciled {
    int64_t Adopted = 0;    // rows made for entries that had none
    int64_t Dropped = 0;    // rows of entries that were not found
    int64_t Corrected = 0;  // rows whose size was not the entry's
  };
  // Makes the rows those of `found` (Type, Reference, Part, Size and Extension of each entry the
  // cache holds, one per (type, reference)), in one transaction: a row of an entry not found is
  // deleted; an entry without a row gets one, accessed now; a row whose size differs takes the
  // entry's size and keeps its part, extension and access time. Errors unchanged, nothing
  // written then.
  Result<CacheReconciled> CacheReconcile(const Context& ctx, const std::vector<CacheAccessStat>& found);
  // The row's access time becomes now; a pair without a row is no error.
  Error CacheTouch(const Context& ctx, int64_t type, int64_t reference);
  // Deletes the row; a pair without a row is no error.
  Error CacheDelete(const Context& ctx, int64_t type, int64_t reference);
  // Rows of types above 10, least recently accessed first (equal times in no set order), at
  // most `limit`.
  Result<std::vector<CacheAccessStat>> CacheGetEvictableKeys(const Context& ctx, int64_t limit);
  // The sum of every row's size; 0 for an empty table. Kept beside the rows (one row read, not
  // a sum); the repository's first call checks it against the rows (see checkCacheTotal).
  Result<int64_t> CacheGetTotalSize(const Context& ctx);
  // Every row of the medium, of any type; no order.
  Result<std::vector<CacheAccessStat>> CacheGetAllByReference(const Context& ctx, int64_t reference);
  Error CacheDeleteAll(const Context& ctx);

  // ---- Log table (repo_logs.cpp) ----
  //
  // Stored log records with their time in microseconds since the Unix epoch. Each operation
  // runs one statement under the lock (shared for reads) and returns its error unchanged.

  Error InsertLog(const Context& ctx, const Time& t, int64_t level, const std::string& message,
                  const std::string& attributes);
  // Records of `minLevel` and above, newest first (equal times in no set order).
  Result<std::vector<Log>> GetLogs(const Context& ctx, int64_t minLevel);
  Error ClearLogs(const Context& ctx);
  // Deletes the records more than 72 hours older than the clock's now (one exactly 72 hours old
  // stays).
  Error CleanupLogs(const Context& ctx);

  // ---- Collections (repo_collections.cpp) ----
  //
  // Albums: own ones (made here, dirty and without service id until pushed, or pulled from the
  // service), received shares and ad-hoc collections (never listed). A name is the folder path:
  // levels and the album's own name joined by "|||", outermost first. `State` 1 marks a deleted
  // album whose deletion still has to reach the service; deleting a row deletes its
  // memberships. Operations run outside transactions unless one is named; the named statement's
  // error comes back unchanged. Times written here are the clock's, in UTC.

  // The row with that service id; nullopt when there is none and on any failure.
  std::optional<Collection> FindCollectionByRemoteId(const Context& ctx, const std::string& remoteId);
  // An album pulled from the service: clean, active. A known service id fails with the
  // unique-constraint error.
  Result<Collection> InsertRemoteCollection(const Context& ctx, const std::string& name, const std::string& remoteId,
                                            std::optional<int64_t> coverMediaId, const Bytes& key,
                                            const Time& updatedAt, int64_t version, bool isAdhoc);
  // Stores the service's name, cover, time, version and id on row `id` and marks it clean.
  // "expected 1 row got <n> when updating remote collection info" unless one row changed.
  Error SetRemoteCollectionInfo(const Context& ctx, const std::string& name, std::optional<int64_t> coverMediaId,
                                const Time& updatedAt, int64_t version, const std::string& remoteId, int64_t id);
  // A new local album, dirty; updatedAt absent: now.
  Result<Collection> InsertNewCollection(const Context& ctx, const std::string& name, const Bytes& key,
                                         std::optional<Time> updatedAt);
  // New local albums in one transaction, in order, each skipped when FindOwnCollectionByName
  // finds an album by its name (ASCII letters folded; received shares, deleted and ad-hoc rows do
  // not count), names inserted by the call included: a name given twice gives one album. The
  // first failure rolls all back.
  Error InsertNewCollectionsBulk(const Context& ctx, const std::vector<InsertLocalCollectionParams>& collections);
  // The row of any kind and state with its owner's names; nullopt when there is none and on any
  // failure. Takes the lock alone although it only reads.
  std::optional<CollectionWithOwnerName> GetCollectionById(const Context& ctx, int64_t id);
  // Renames an album keeping its folder: the stored name up to and including its last "|||"
  // (when that starts after position 0) followed by `name`; marks it dirty. One transaction.
  // Errors: the read's (no row: the no-rows error), "cannot rename received share" (nothing
  // written).
  Error SetCollectionName(const Context& ctx, const std::string& name, int64_t id);
  // Writes the whole path and marks dirty; a received share stays as it is, without error.
  Error UpdateCollectionFullName(const Context& ctx, const std::string& fullName, int64_t id);
  // Sets the cover and marks dirty; a received share without permission 1 stays, without error.
  Error UpdateCoverId(const Context& ctx, int64_t mediaId, int64_t collectionId);
  // Sets only the cover, as the service has it: dirty and time stay.
  Error UpdateCoverIdRemote(const Context& ctx, int64_t mediaId, int64_t collectionId);
  // The service's version alone; name, cover, time, state and dirty mark stay (a local change
  // the service has not seen keeps waiting for the push, which then sends this version).
  Error SetCollectionVersion(const Context& ctx, int64_t id, int64_t version);
  // Marks dirty the clean albums with a service id whose cover is the medium.
  Error MarkCollectionsDirtyByCoverMedia(const Context& ctx, int64_t mediaId);
  // Deletes the row.
  Error DeleteLocalCollection(const Context& ctx, int64_t id);
  // In one transaction: an album with a service id becomes deleted (state 1) and dirty for the
  // push; one without is deleted at once.
  Error DeleteCollection(const Context& ctx, const Collection& collection);
  // Rows of any kind and state whose whole path equals `name` with ASCII letters folded.
  Result<std::vector<Collection>> FindCollectionByName(const Context& ctx, const std::string& name);
  // The first of them; nullopt when there is none and on any failure.
  std::optional<Collection> FindFirstCollectionByName(const Context& ctx, const std::string& name);
  // The user's own active album that is not ad hoc whose path equals `name` with ASCII letters
  // folded, the lowest id when several; none when there is none. The album that
  // FindOrCreateCollection and InsertNewCollectionsBulk take as existing.
  Result<std::optional<Collection>> FindOwnCollectionByName(const Context& ctx, const std::string& name);
  // In one transaction: the album FindOwnCollectionByName finds; else a new local album as
  // InsertNewCollection makes it.
  Result<Collection> FindOrCreateCollection(const Context& ctx, const std::string& name, const Bytes& key,
                                            std::optional<Time> updatedAt);
  // Active albums that are not ad hoc (received shares included), newest id first; the
  // writable ones leave out received shares without permission 1.
  Result<std::vector<CollectionWithOwnerName>> GetCollections(const Context& ctx);
  Result<std::vector<CollectionWithOwnerName>> GetWritableCollections(const Context& ctx);
  // Dirty rows of any kind and state, oldest change first.
  Result<std::vector<Collection>> GetDirtyCollections(const Context& ctx);
  // Media ids of the album's active memberships, newest membership change first, at most
  // `limit`; hidden and trashed media included.
  Result<std::vector<int64_t>> GetCoverMediaIds(const Context& ctx, int64_t collectionId, int64_t limit);
  // Per album up to 4 media ids of active memberships whose media are neither hidden nor
  // trashed or deleted, newest membership change first.
  Result<std::unordered_map<int64_t, std::vector<int64_t>>> GetAllCoverMediaIds(const Context& ctx);
  // Per album the active memberships of media in state 1 or below (hidden counted); an album
  // without such media has no entry, resp. counts 0.
  Result<std::unordered_map<int64_t, int64_t>> GetCollectionMediaCount(const Context& ctx);
  Result<int64_t> GetCollectionMediaCountForId(const Context& ctx, int64_t collectionId);

  // Forgets the search index under the lock, without a transaction, stopping at the first
  // failure: the setting "remoteSearchLabelCursor" (row and cache entry), every label relation,
  // every label.
  Error ResetIndex(const Context& ctx);
  // Labels of the type in the language or language 0, lowest order first, at most `limit`.
  Result<std::vector<SearchLabel>> GetAutocompletesForCategory(const Context& ctx, int64_t language,
                                                               int64_t labelType, int64_t limit);
  // Ids of media with a service id in a state below 3, in no set order.
  Result<std::vector<int64_t>> GetCacheableMedia(const Context& ctx);
  // Inserts media known from the service, in list order, as InsertRemoteMedia does: the file
  // name and hashes from the decoded metadata (from the record itself when it has none), the
  // rest from the record. Records run in transactions of kInsertMediasChunk under the lock,
  // which is given up between them. The first failing record ends the call and leaves nothing
  // of itself; the records before it stay (its transaction is rolled back and those before it
  // are stored again, even when ctx is what failed). Errors: the decoding's, "cannot insert
  // remote media without <RemoteID|Ts|UpdatedAt>", the insert's.
  Error InsertMedias(const Context& ctx, const std::vector<Medium>& media);
  // Records per transaction of InsertMedias: a commit rewrites every index page the chunk
  // touched, and the hash indexes take random keys, so small chunks multiply the writes.
  static constexpr size_t kInsertMediasChunk = 10'000;

  // ---- Collection memberships (repo_memberships.cpp) ----
  //
  // One row per medium and album in `collection_media`: `State` 0 a member, 1 removed here
  // (the row stays for the push, and afterwards); `Dirty` 1 while a change waits to be pushed.
  // Most operations take the album's id first; ResetCollectionMediaDirty and
  // DeleteCollectionMediaFromDb take the medium's first. One statement each, none in a
  // transaction; updates that match no row change nothing and report no error; errors come back
  // unchanged. Times written here are the clock's, in UTC.

  // A new member, dirty, version 0. A pair that has a row (member or removed) fails with the
  // primary-key error (IsConstraintError) and the row stays.
  Error AddMediaToCollection(const Context& ctx, int64_t collectionId, int64_t mediaId);
  // State 1 and dirty.
  Error RemoveMediaFromCollection(const Context& ctx, int64_t collectionId, int64_t mediaId);
  // The state given, dirty (state 0 re-adds a removed row).
  Error SetCollectionMediaState(const Context& ctx, int64_t collectionId, int64_t mediaId,
                                CollectionMediaState state);
  // The pair's row in any state; nullopt when there is none and on any failure.
  std::optional<CollectionMedium> GetCollectionMedia(const Context& ctx, int64_t collectionId, int64_t mediaId);
  // True only for a row in state 0; false when there is none, it is removed, or the read fails.
  bool IsMediaInCollection(const Context& ctx, int64_t collectionId, int64_t mediaId);
  // The album's members in state 1 or below (hidden included), newest sort key first.
  Result<std::vector<Medium>> GetMediaForCollection(const Context& ctx, int64_t collectionId);
  // The albums the medium is a member of.
  Result<std::vector<int64_t>> GetCollectionsForMedium(const Context& ctx, int64_t mediaId);
  // Dirty members, resp. dirty removed rows, of media on the service (state above 0), with the
  // keys and service ids the push needs, newest change first.
  Result<std::vector<GetDirtyCollectionMediaRow>> GetDirtyCollectionMediaAdds(const Context& ctx);
  Result<std::vector<GetDirtyCollectionMediaRow>> GetDirtyCollectionMediaRemoves(const Context& ctx);
  // Clean after a push.
  Error ResetCollectionMediaDirty(const Context& ctx, int64_t mediaId, int64_t collectionId);
  // Deletes the row.
  Error DeleteCollectionMediaFromDb(const Context& ctx, int64_t mediaId, int64_t collectionId);
  // The service's state, version and time, clean.
  Error SetCollectionMediaRemoteInfo(const Context& ctx, int64_t collectionId, int64_t mediaId, const Time& updatedAt,
                                     int64_t version, CollectionMediaState state);
  // The service's version alone; state, time and dirty mark stay (a local change newer than
  // the service's keeps waiting for the push).
  Error SetCollectionMediaVersion(const Context& ctx, int64_t collectionId, int64_t mediaId, int64_t version);
  // A row known from the service, clean; a pair that has a row fails with the constraint error.
  Result<CollectionMedium> InsertCollectionMediaRemoteInfo(const Context& ctx, int64_t collectionId, int64_t mediaId,
                                                           const Time& updatedAt, int64_t version,
                                                           CollectionMediaState state);
  // For the export: every membership of an active album with a service id whose medium has a
  // service id and state 1 or 2; media in state 1 or 2 without any membership in state 0.
  Result<std::vector<GetCollectionMediaAssociationsRow>> GetCollectionMediaAssociations(const Context& ctx);
  Result<std::vector<GetMediaWithoutCollectionRow>> GetMediaWithoutCollection(const Context& ctx);

  // ---- Received shares and users (repo_shares.cpp) ----
  //
  // Another user's album shared with this account is a collection row with ReceivedShare set,
  // its owner's service id and a permission (1: may add media and set the cover); its media are
  // media rows from the share. Owners live in `user`, which must hold the owner before the share
  // or its media (foreign key). Users found or stored are kept in a cache for the repository's
  // life; FindUser answers from it without the lock.

  // A received share, clean. Errors as they come: the foreign-key error without the owner's
  // `user` row, the unique-constraint error for a known service id.
  Result<Collection> InsertReceivedShare(const Context& ctx, const ReceivedCollection& share);
  // Stores the service's name, cover, time, version, id and permission on row `id`, clean.
  // "expected 1 row got <n> when updating received share info" unless one row changed.
  Error SetReceivedShareInfo(const Context& ctx, const std::string& name, std::optional<int64_t> coverMediaId,
                             const Time& updatedAt, int64_t version, const std::string& remoteId, int64_t id,
                             int64_t permission);
  // A medium of a received share (from_share 1, owned by ownerId) with its sort key
  // (CalculateOrder of capture time and new id), in one transaction under the lock; the row
  // with SortOrder set. Errors: "error inserting received share media: %w", "error setting sort
  // order: %w"; either leaves no row.
  Result<Medium> InsertReceivedShareMedia(const Context& ctx, const RemoteMedia& m, int64_t ownerId);
  // Stores the user or replaces the names of a known one; the stored row, cached on success.
  Result<User> InsertUser(const Context& ctx, int64_t remoteId, const std::string& firstName,
                          const std::string& lastName);
  // The cached user, or the row read under the shared lock and then cached. Any failure (the
  // no-rows error for an unknown id) is returned and nothing is cached, so the next call reads
  // again.
  Result<User> FindUser(const Context& ctx, int64_t remoteId);

  // ---- Metadata edits (repo_metadata.cpp) ----
  //
  // Changes of a medium's metadata record (`meta_data`) and the columns that follow from it,
  // each in one transaction (any failure changes nothing). Edits mark the medium dirty; they
  // never write a medium from a share: the record writes without a time then fail with
  // "expected 1 row got 0 when updating metadata", the time writes (and SetDescription) leave it
  // as it is without error. SetDescription, SetTimestamp and SetGPS take no repository lock
  // (they rely on the database's own locking of their transaction); the others hold the lock
  // alone throughout. Times written here are the clock's, in UTC.

  // Completes the record of an imported medium: type, name, the low 32 bits of fileSize,
  // dimensions, position, camera, capture time, hashes, photo and video details and
  // description as given (absent ones too); the stored record's labels and faces stay. Stores
  // it with the hashes, capture time, sort key and update time now; `dirty` stays. The row as
  // stored. Errors: "failed to get medium for metadata: %w", "failed to decode metadata: %w",
  // "failed to encode metadata: %w", "failed to set import data: %w", the read-back's.
  Result<Medium> SetImportInfo(const Context& ctx, int64_t mediaId, const ImportInfo& info);
  // Copies the medium's dirty relations to labels with a service id (dates excepted) into the
  // record's label ids: an active one adds its label's id (not for an empty keyword label) and
  // becomes clean; a withdrawn one removes the id and is deleted. The record is written only
  // when its ids changed. Errors: "failed to get meta data: %w", "media has no metadata",
  // "failed to decode metadata: %w", "failed to get pending search labels: %w", "failed to set
  // remote media search tag clean: %w", "failed to remove media search tag: %w", "invalid label
  // state: <n>", "failed to encode metadata: %w", "expected 1 row got <n> when updating
  // metadata".
  Error SetSearchLabelsMetadata(const Context& ctx, int64_t mediaId);
  // Puts each face into the record in place of the first stored face with the same Id or an
  // equal vector (NaN equals nothing), else at the end; then every face vector row of the
  // medium becomes clean. Errors: "failed to get metadata: %w", "media has no metadata",
  // "failed to decode metadata: %w", "failed to encode metadata: %w", "expected 1 row got <n>
  // when updating metadata", "error setting face embeddings clean for media <id>: %w".
  Error SetFaceEmbeddingMetadata(const Context& ctx, int64_t mediaId, const std::vector<api::FaceEmbedding>& faces);
  // One capture time, one position or both for every listed medium, in one transaction (all or
  // none). A position replaces the record's and withdraws the location relations; a time
  // replaces the record's, moves `ts` and the sort key and deletes the date relations. Errors:
  // "Nothing to update" (neither given), "failed to get medium: %w", "failed to decode
  // metadata: %w", "failed to mark deleted media search tags: %w", "failed to encode metadata:
  // %w", "failed to update timestamp: %w", "failed to purge media search tags for category:
  // %w", "expected 1 row got <n> when updating metadata".
  Error BulkUpdateMetadata(const Context& ctx, const std::vector<int64_t>& mediaIds, const std::optional<Time>& time,
                           const std::optional<api::GpsCoordinates>& position);
  // Deletes the medium's date relations.
  Error PurgeTimeTagsForMedium(const Context& ctx, int64_t mediaId);
  // The record's description; an empty text removes it. Errors: the reads' unchanged, "media
  // has no metadata", "failed to encode metadata: %w", the write's unchanged.
  Error SetDescription(const Context& ctx, int64_t mediaId, const std::string& description);
  // Withdraws the date relations, then stores the time in the record, `ts` and the sort key.
  // Errors as SetDescription's.
  Error SetTimestamp(const Context& ctx, int64_t mediaId, const Time& time);
  // Withdraws the location relations, then stores the position in the record (absent removes
  // it) and rewrites `ts` and the sort key from the record's own capture time (the row's `ts`
  // when the record has none). Errors as SetDescription's.
  Error SetGPS(const Context& ctx, int64_t mediaId, const std::optional<api::GpsCoordinates>& position);

  // ---- Search labels and their relations to media (repo_labels.cpp) ----
  //
  // Labels (search_label) and their relations to media (search_label_media), both with `dirty`
  // (1: a change made here still to reach the service) and `state` (0 active, 1 deleted here).
  // Language 0 belongs to every language: a query for a language also takes language 0. A label
  // that still has relations cannot be deleted (foreign-key error); delete the relations first.
  // Reads take the shared lock, writes the lock alone; the named query's error comes back
  // unchanged unless a wrap is named.

  // Active labels of the language whose text contains `text`, lowest order first.
  Result<std::vector<SearchLabel>> GetSearchLabelWhereLike(const Context& ctx, int64_t language,
                                                           const std::string& text);
  // Dirty labels with a service id, resp. labels without one; never dates (type 0).
  Result<std::vector<SearchLabel>> GetLocallyModifiedSearchLabels(const Context& ctx);
  Result<std::vector<SearchLabel>> GetNewLocalSearchLabels(const Context& ctx);
  // Visible labels with text of the language, actively related to the medium.
  Result<std::vector<SearchLabel>> GetSearchLabelsForMedia(const Context& ctx, int64_t mediaId, int64_t language);
  // Every label related to the medium, whatever the states, language or visibility.
  Result<std::vector<SearchLabel>> GetAllSearchLabelsForMedia(const Context& ctx, int64_t mediaId);
  // Visible date labels of four digits, newest year first, at most `limit`.
  Result<std::vector<SearchLabel>> GetYearSearchLabels(const Context& ctx, int64_t limit);
  // Whether any relation of the label exists, whatever its state.
  Result<bool> SearchLabelHasMedia(const Context& ctx, int64_t labelId);
  // Media searches: distinct media in state 2 or below, not hidden, actively related to a
  // matching label; newest first.
  Result<std::vector<Medium>> SearchMediaWhereLabelLike(const Context& ctx, const std::string& text);
  Result<std::vector<Medium>> SearchMediaWhereTypeAndLabelStartsWith(const Context& ctx, int64_t labelType,
                                                                     const std::string& prefix);
  Result<std::vector<Medium>> SearchMediaWhereLabel(const Context& ctx, int64_t labelId);
  // An indexer's work list: own media with metadata, in states -5 to 2, without an active
  // relation to a label of the type (the empty placeholder label included).
  Result<std::vector<Medium>> GetNotIndexedMediaItems(const Context& ctx, int64_t labelType);
  // The label with that service id; the no-rows error when there is none (so that remote sync
  // tells "unknown" from "failed").
  Result<SearchLabel> FindSearchLabelByRemoteId(const Context& ctx, const std::string& remoteId);
  // The label with exactly that language, type and text; nullopt when there is none and on any
  // failure.
  std::optional<SearchLabel> FindSearchLabelExactMatch(const Context& ctx, int64_t language, int64_t labelType,
                                                       const std::string& text);

  // A new label, dirty and without service id; or the existing one with that language, type
  // and text, which takes the order and stays visible once visible (dirty, state and service
  // id stay). The row as stored.
  Result<SearchLabel> InsertSearchLabel(const Context& ctx, int64_t language, int64_t labelType,
                                        const std::string& text, int64_t autocompleteOrder, bool visible);
  // One medium's labels in one transaction under the lock, in list order: each label stored as
  // InsertSearchLabel does, then related to the medium as InsertSearchLabelMedia does. A
  // statement that fails with a constraint violation (IsConstraintError) is skipped alone (a
  // label refused so gets no relation); any other failure rolls back every label and relation
  // of the call and is returned unchanged. An empty list returns at once.
  Error InsertSearchLabelsForMedium(const Context& ctx, int64_t mediaId, const std::vector<MediumLabel>& labels);
  // Labels pulled from the service, in one transaction over one prepared statement: a new label
  // is stored clean with its service id; a local twin without service id is adopted (takes the
  // id, becomes clean, visible when either is); a twin that has a service id stays as it is.
  // The first failing element rolls the whole list back and is returned unchanged. An empty
  // list returns at once.
  Error InsertSearchLabelsBulk(const Context& ctx, const std::vector<InsertRemoteSearchLabelParams>& labels);
  // Language, type, text, order and visibility of label.ID; marks it dirty.
  Error UpdateSearchLabel(const Context& ctx, const SearchLabel& label);
  // The service id stored, clean and active. "expected 1 row got <n> when updating remote search
  // label info" unless exactly one row changed.
  Error SetRemoteSearchLabelInfo(const Context& ctx, const std::string& remoteId, int64_t id);
  // In one transaction over one prepared statement, in order; the first failure rolls all back:
  // "error setting search label <id> clean: %w", resp. "error deleting search label <id>: %w".
  // An empty list returns at once.
  Error SetSearchLabelsClean(const Context& ctx, const std::vector<int64_t>& ids);
  Error DeleteSearchLabels(const Context& ctx, const std::vector<int64_t>& ids);
  // State 1 and dirty.
  Error MarkSearchLabelForDeletion(const Context& ctx, int64_t id);
  Error DeleteSearchLabel(const Context& ctx, int64_t id);
  // Deletes every label of the type; fails on the foreign key while relations to them remain.
  Error ResetIndexForLabelType(const Context& ctx, int64_t labelType);
  // Deletes every relation to a label of the type, whatever its state.
  Error DeleteMediaRelationsForLabelType(const Context& ctx, int64_t labelType);

  // A relation made here: new ones active and dirty; a withdrawn one becomes active and dirty;
  // an active one stays. A missing label or medium: the foreign-key error.
  Error InsertSearchLabelMedia(const Context& ctx, int64_t labelId, int64_t mediaId);
  // The same, clean: a relation known from the service.
  Error InsertSearchLabelMediaRemote(const Context& ctx, int64_t labelId, int64_t mediaId);
  // Relations pulled from the service, in one transaction over one prepared statement: new ones
  // active and clean, existing ones (withdrawn ones too) unchanged, resp. deleted. An element
  // that fails is logged at ERROR ("error inserting search label media", resp. "error removing
  // search label media", with labelId, mediaId and error) and skipped. Only a failure to begin,
  // prepare or commit is returned. An empty list returns at once.
  Error InsertSearchLabelMediaBulk(const Context& ctx, const std::vector<LabelMediumRelation>& relations);
  Error DeleteSearchLabelMediaBulk(const Context& ctx, const std::vector<LabelMediumRelation>& relations);
  // Deletes the relation row.
  Error RemoveSearchLabelForMedia(const Context& ctx, int64_t mediaId, int64_t labelId);

  // Media (each once, with their metadata) with a dirty relation to a label that is not a date.
  // Takes the lock alone.
  Result<std::vector<GetPendingSearchTagMediaRow>> GetPendingSearchTagMedia(const Context& ctx);
  // Media (each once) with a dirty, computed face vector. Errors: "error getting pending face
  // embedding media: %w", "error scanning pending face embedding media: %w", a failure while
  // stepping unchanged.
  Result<std::vector<GetPendingSearchTagMediaRow>> GetPendingFaceEmbeddingMedia(const Context& ctx);
  // The medium's dirty, computed face vectors; a stored cluster id of 0 reads as none. Errors
  // name the medium: "error getting pending face embeddings for media <id>: %w", "error scanning
  // pending face embedding for media <id>: %w", "error iterating over pending face embeddings
  // for media <id>: %w".
  Result<std::vector<FaceEmbedding>> GetPendingFaceEmbeddingsForMedia(const Context& ctx, int64_t mediaId);

  // ---- Timeline grid (repo_grid.cpp; the sources in grid.h) ----

  // Own media (not a received share's item) by filter, under the shared lock: "liked" (any
  // state, hidden included), "hidden" (any state), "trashed" (state 2, hidden included), any
  // other text the visible library (not hidden, state <= 1). The query's error unchanged.
  Result<int64_t> CountGridMedia(const Context& ctx, std::string_view filter);

  // Positions and pages (visual index model: grid.h). Each holds the shared lock until its rows
  // are closed (EmptyTrash the lock alone) and sees the library as it is at that moment; nothing
  // is kept between calls. A malformed id-bearing identifier fails before any statement with
  // the text of gridSourceQueryColumns; statement, read and time-parse errors ("failed to parse
  // sqlite time %q") come back unchanged, never with part of a list. A capture time that is
  // NULL reads as the zero time in anchors and entries and as an absent Ts in media.
  //
  // The main timeline (empty Query, no album) is laid out from its sections, counted from its
  // per-slot counts and its index (see the "main timeline" migration) in one read transaction;
  // its positioned answers read only the rows they return. Other grids run one window-function
  // statement over their source per call.
  //
  // The sections, in visual order (bucket text descending: newest first, media without a
  // capture time last).
  Result<std::vector<GridStructureRow>> GetGridStructure(const Context& ctx, const GridContext& grid,
                                                         const GridGrouping& grouping);
  // The number of entries; 0 for an empty grid.
  Result<int64_t> CountGridEntries(const Context& ctx, const GridContext& grid, const GridGrouping& grouping);
  Result<std::vector<GridSectionAnchorRow>> GetGridSectionAnchors(const Context& ctx, const GridContext& grid,
                                                                  const GridGrouping& grouping);
  // The ids of the media whose visual index is in [start, end), by visual index (headers take
  // their index and give no id).
  Result<std::vector<int64_t>> GetGridMediaIDsInVisualRange(const Context& ctx, const GridContext& grid,
                                                            const GridGrouping& grouping, int64_t start, int64_t end);
  // The medium's visual index; Found false and no error when the grid does not hold it.
  Result<GridVisualIndex> GetGridMediaVisualIndex(const Context& ctx, const GridContext& grid,
                                                  const GridGrouping& grouping, int64_t mediaId);
  // The entries whose visual index is in [offset, offset + count).
  Result<std::vector<GridEntryRow>> GetGridEntriesPage(const Context& ctx, const GridContext& grid,
                                                       const GridGrouping& grouping, int64_t offset, int64_t count);

  // Media pages fill only ID, Ts, Type, State, Liked, Hidden, MetaData, OwnerID and LocalSize
  // (the last two absent when NULL). A limit below 1 returns an empty list without a statement.
  //
  // A page in the grid's media order.
  Result<std::vector<Medium>> GetGridQueryMediaPage(const Context& ctx, const GridContext& grid, int64_t offset,
                                                    int64_t limit);
  // A page of the media with from <= sort_order < to, newest first (also for "builtin:largest").
  // from >= to returns an empty list without a statement. An album by CollectionID reads the
  // album's members (hidden ones and received shares' items included) by the sort-order index.
  Result<std::vector<Medium>> GetGridQueryMediaPageInSortOrderRange(const Context& ctx, const GridContext& grid,
                                                                    int64_t from, int64_t to, int64_t offset,
                                                                    int64_t limit);
  // The ids of the same range, all of them, newest first.
  Result<std::vector<int64_t>> GetGridQueryMediaIDsInSortOrderRange(const Context& ctx, const GridContext& grid,
                                                                    int64_t from, int64_t to);
  // Up to count photos and live photos of the grid in the database's random order, each with
  // only ID, LocalReference and Ts. A count below 1 returns an empty list without a statement.
  Result<std::vector<Medium>> GetRandomGridQueryMediaCandidates(const Context& ctx, const GridContext& grid,
                                                                int64_t count);
  // Full rows of own media by filter (as CountGridMedia), newest first, at most limit after
  // offset.
  Result<std::vector<Medium>> GetGridMediaPage(const Context& ctx, std::string_view filter, int64_t offset,
                                               int64_t limit);
  // Own hidden media in any state; media with a local file not yet on the service. Full rows,
  // newest first.
  Result<std::vector<Medium>> GetHiddenMedia(const Context& ctx);
  Result<std::vector<Medium>> GetLocalOnlyItems(const Context& ctx);
  // Every own trashed medium (state 2) becomes a tombstone to be sent: state 3, dirty, updated
  // now. Received shares' items stay.
  Error EmptyTrash(const Context& ctx);

  // ---- Search label samples (repo_label_samples.cpp; label_samples.h) ----
  //
  // Each call takes the shared lock and runs in one read transaction on one connection: it drops
  // and rebuilds that connection's label_sample_media for the call's label types (the copy stays
  // there until the next call on that connection drops it), queries it and reads the rows, so two
  // calls at once each read their own copy. The table's texts are DEBUG-logged with `duration`.
  // Any failure rolls back and returns no result: "error creating temporary table for label
  // samples: %w", the query's message (below), a failing row read unchanged.

  // The `limit` most used labels of the type in the language or language 0, most used first
  // (ties: lower id). "error querying search label samples: %w".
  Result<std::vector<GetSearchLabelSamplesRow>> GetSearchLabelSamples(const Context& ctx, int64_t language,
                                                                      int64_t labelType, int64_t limit);
  // The same over every language.
  Result<std::vector<GetSearchLabelSamplesRow>> GetSearchLabelSamplesAllLanguages(const Context& ctx,
                                                                                  int64_t labelType, int64_t limit);
  // Labels of the type whose text is four digits, in any language, highest number first
  // whatever their counts. "error querying year search label samples: %w".
  Result<std::vector<GetSearchLabelSamplesRow>> GetYearSearchLabelSamples(const Context& ctx, int64_t labelType,
                                                                          int64_t limit);
  // The four categories from one rebuild: Location and Things by language, Text over every
  // language, Years as GetYearSearchLabelSamples; each category spreads its samples afresh.
  // "error querying location samples: %w", "... text samples ...", "... things samples ...",
  // "error querying year samples: %w".
  Result<SearchCategorySamplesResult> GetAllSearchCategorySamples(const Context& ctx,
                                                                  const SearchCategorySamplesRequest& req);

  // ---- Debug dumps (repo_dump.cpp) ----
  //
  // Each prints one text table (utils/text_table.h) of a library table to `out` (standard output
  // when null), followed by a line end: the title line is the dump's prefix ("Media ", "Faces ",
  // ...) directly followed by `title`, printed as it is. They change nothing and report nothing:
  // a failing query prints the table without rows. No dump prints key material or a secret
  // setting's value: secrets show "Y", keys only "Y" or "N". Flags print as "true"/"false",
  // absent values as "NULL", points in time as RFC 3339 with the shortest fraction.
  //
  // Locks: DumpSettings, DumpSearchLabel, DumpMediaSearchlabels, DumpFaceClusterExclusions and
  // DumpSearchLabelMedia hold the lock alone for their run; DumpFaces reads through
  // GetAllFaceEmbeddings (the shared lock); the others take none and read what the database
  // shows at that moment.

  // The line "Settings", then the table "Key", "Value".
  void DumpSettings(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  // Every medium. The hash cell: "SHA1:" and the first ten hex digits of the SHA-1 and "...",
  // then a line feed and "XXH3:" with the unsigned XXH3 (without a SHA-1 the XXH3 part alone,
  // without either "NULL"); the metadata cell: the decoded record's String, else "NULL".
  void DumpMedia(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  void DumpCache(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  void DumpSearchLabel(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  // Each medium with its local reference and its labels' texts.
  void DumpMediaSearchlabels(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  // Albums and memberships; times as date, time with fraction, numeric offset and the zone's
  // abbreviation (the offset again for a zone other than the local one; "UTC" for +0000).
  void DumpCollection(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  void DumpCollectionMedia(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  // Faces: "Type" holds the face's model and "Model" its state; "Cluster" is "NULL" without one.
  void DumpFaces(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  // Clusters, read on the pool column by column: a row that cannot be read whole prints the
  // cells read before the failing column, the rest empty.
  void DumpFaceClusters(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  void DumpFaceClusterExclusions(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  // Media with failed upload attempts, highest sort order first (title prefix "Media ").
  void DumpFailedUploads(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  void DumpSearchLabelMedia(const std::string& title, const Context& ctx, std::ostream* out = nullptr);
  // DumpSettings, DumpMedia, DumpCache, DumpSearchLabel, DumpMediaSearchlabels, DumpCollection,
  // DumpCollectionMedia, DumpFaces, DumpFaceClusters, DumpFaceClusterExclusions, in this order,
  // each with its own lock and none held between them.
  void DumpAll(const std::string& title, const Context& ctx, std::ostream* out = nullptr);

  // ---- Upload queue and media states (repo_upload.cpp) ----
  //
  // Reads take the shared lock and return the named query's rows (queries_upload.h,
  // queries_listing.h) and its error unchanged. Writes take the lock alone; an id without a row
  // is no error. Times written here are the clock's, in UTC.

  // One page of the queue: queued rows (-5) of `type` without a service id and with fewer than
  // `errorLimit` failed attempts, ids above `afterId` ascending, at most `limit`.
  Result<std::vector<Medium>> GetUnfinishedItems(const Context& ctx, int64_t type, int64_t afterId, int64_t limit,
                                                 int64_t errorLimit);
  // Queued rows below the error limit; unlike the pages, rows with a service id count too.
  Result<int64_t> CountUnfinishedItems(const Context& ctx, int64_t errorLimit);
  Result<int64_t> CountUnfinishedItemsByType(const Context& ctx, int64_t type, int64_t errorLimit);
  // Queued rows with fewer than 3 failed attempts, newest first.
  Result<std::vector<Medium>> GetUploads(const Context& ctx);
  // Every row in state -5, resp. -6.
  Result<std::vector<Medium>> GetNotUploaded(const Context& ctx);
  Result<std::vector<Medium>> GetIgnoredMedia(const Context& ctx);
  // Rows with at least one failed attempt, any state, newest first.
  Result<std::vector<Medium>> GetFailedUploads(const Context& ctx);
  // Queued rows without a service id whose last attempt failed, whatever their error count (the
  // rows GetSyncStats counts as Failed), by id.
  Result<std::vector<Medium>> GetFailedWaitingUploads(const Context& ctx);
  // Dirty rows with a service id.
  Result<std::vector<Medium>> GetLocallyModifiedMedia(const Context& ctx);
  // Rows with a local reference.
  Result<std::vector<Medium>> GetLocalAvailableMedia(const Context& ctx);
  // Rows in state 1 or 2 with a service id. Takes the lock alone.
  Result<std::vector<Medium>> GetDownloadableMedia(const Context& ctx);
  // The grid lists (queries_listing.h): own rows only, except the not-uploaded list, which
  // includes rows of received shares.
  Result<std::vector<Medium>> GetMediaGridMedia(const Context& ctx);
  Result<std::vector<Medium>> GetMediaGridMediaWhereType(const Context& ctx, int64_t type);
  Result<std::vector<Medium>> GetMediaGridMediaWithoutCollection(const Context& ctx);
  Result<std::vector<Medium>> GetMediaGridMediaWhereState(const Context& ctx, MediaState state);
  Result<std::vector<Medium>> GetMediaGridMediaWhereStateNotUploaded(const Context& ctx);
  Result<std::vector<Medium>> GetLikedMedia(const Context& ctx);
  Result<std::vector<Medium>> GetTrashedMedia(const Context& ctx);
  // The counts read in one go under the shared lock; the first failure is returned and no
  // partial record.
  Result<SyncStats> GetSyncStats(const Context& ctx);

  // Sets the row's state; nothing else changes.
  Error SetMediaState(const Context& ctx, int64_t id, MediaState state);
  // Queues a row that is not queued (-6 to -5, error count 0); a row in any other state stays.
  Error MarkForUpload(const Context& ctx, int64_t id);
  // Counts a failed attempt and stores its message. Every http(s) address in the message is
  // stored without its query and fragment, so no presigned signature stays in the library.
  Error IncrementUploadError(const Context& ctx, int64_t id, const std::string& message);
  // Stores the message (addresses cut as above); the count stays.
  Error SetErrorMessage(const Context& ctx, const std::string& message, int64_t id);
  // Every row gets error count 0 and no message, but those whose file failed for its content.
  Error ResetUploadErrors(const Context& ctx);
  // A failed attempt whose file cannot be decoded: counted and its message stored as
  // IncrementUploadError does, and the row kept out of the upload queue, its counts and the
  // error resets, with the fingerprint of the file that failed (utils/fs.h FileFingerprint), in
  // one transaction.
  Error MarkUploadContentFailed(const Context& ctx, int64_t id, const std::string& message,
                                const std::string& fingerprint);
  // The fingerprint stored with the row's content failure; none when it has none.
  Result<std::optional<std::string>> GetUploadContentFailure(const Context& ctx, int64_t id);
  // The row back in the queue: its content failure, error count and message cleared, in one
  // transaction. A row without a failure only has its count and message cleared.
  Error RetryUploadContentFailure(const Context& ctx, int64_t id);
  // RetryUploadContentFailure of every row, and every error count and message cleared.
  Error RetryFailedUploads(const Context& ctx);

  // Media items announced to the service and not yet seen confirmed (UploadAnnouncement). The
  // upload records one as soon as the service answers the announcement, adds the checksums once
  // every file is stored, and SetRemoteMediaInfo ends it with the confirmed record. Each runs one
  // statement; the remote id guards against ending a newer announcement of the same medium.
  Error RecordUploadAnnouncement(const Context& ctx, int64_t mediaId, const std::string& remoteId,
                                 const Bytes& mediaKey);
  Error SetUploadAnnouncementChecksums(const Context& ctx, int64_t mediaId, const std::string& remoteId,
                                       const std::string& checksums);
  Result<std::optional<UploadAnnouncement>> GetUploadAnnouncement(const Context& ctx, int64_t mediaId);
  Result<std::vector<UploadAnnouncement>> GetUploadAnnouncements(const Context& ctx);
  Error DeleteUploadAnnouncement(const Context& ctx, int64_t mediaId, const std::string& remoteId);
  // Writes the record's version, liked, hidden, state, updated_at and dirty to row m.ID.
  Error UpdateMediaItem(const Context& ctx, const Medium& m);
  // The outcome of a push for row m.ID: the record's version, liked, hidden, state, updated_at,
  // dirty, metadata and format, written only while the row still holds what `read` holds in
  // version, liked, hidden, state, updated_at and metadata (a like, hide, trash or edit made since
  // it was read stays, dirty, for the next push). True when it was written; false, with nothing
  // written, when the row changed or is gone.
  Result<bool> UpdateMediaItemIfUnchanged(const Context& ctx, const Medium& read, const Medium& m);
  // State 3 (deleted, waiting to be sent), not dirty.
  Error TombstoneMedia(const Context& ctx, int64_t id);
  // Deletes every tombstone that is not dirty, with its face vectors, in one transaction.
  Error ClearTombstoneMedia(const Context& ctx);

  // A new queued row (-5) for a local file, in one transaction with its sort key
  // (CalculateOrder of the capture time and the new id); the row as inserted with SortOrder
  // set. The XXH3 is stored as the signed integer with the same bits. Any failure rolls back.
  Result<Medium> AddUpload(const Context& ctx, const LocalUpload& upload);
  // The same in state -6, not liked (upload.Liked is not read).
  Result<Medium> AddIgnoredUpload(const Context& ctx, const LocalUpload& upload);

  // Deletes the row and its face vectors in one transaction; memberships go with the row.
  Error DeleteMedia(const Context& ctx, int64_t id);

  // The user's bulk actions: one statement over every listed id (never split, so a list past
  // SQLite's parameter limit fails as a whole and changes nothing); each listed row gets
  // version + 1, updated_at now and dirty 1. Ids without a row are ignored; an empty list runs
  // nothing.
  Error SetMediaLikedBulk(const Context& ctx, const std::vector<int64_t>& ids, bool liked);
  Error SetMediaHiddenBulk(const Context& ctx, const std::vector<int64_t>& ids, bool hidden);
  Error SetMediaStateBulk(const Context& ctx, const std::vector<int64_t>& ids, MediaState state);
  // Restores rows: `localState` for a row without a service id, `remoteState` for one with.
  Error UntrashMediaBulk(const Context& ctx, const std::vector<int64_t>& ids, MediaState localState,
                         MediaState remoteState);

  // ---- Not-imported items (repo_upload.cpp) ----
  //
  // Rows for files found on disk, before they are read: states below 1. Deleting such rows
  // never touches a row in state 1 or above, and takes their face vectors along.

  // Every distinct local reference once.
  Result<std::vector<std::optional<std::string>>> GetAllKnownLocalIdentifiers(const Context& ctx);
  // A new row without size or hashes, with its sort key, in one transaction; the row as
  // inserted with SortOrder set. A reference another row holds fails with the unique-constraint
  // error and inserts nothing.
  Result<Medium> InsertNotImported(const Context& ctx, const std::string& localReference, const std::string& fileName,
                                   const Time& captureTime, int64_t type, MediaState state, const std::string& bucket,
                                   const Bytes& metadata, bool hidden, bool liked);
  // Deletes the not-imported row of each reference, in list order, one transaction per
  // reference; the first failure ends it (earlier deletions stay). An empty list runs nothing.
  Error DeleteNotImported(const Context& ctx, const std::vector<std::string>& localReferences);
  // Deletes the not-imported rows of a type, resp. a local bucket; the number deleted.
  Result<int64_t> DeleteNotImportedByType(const Context& ctx, int64_t type);
  Result<int64_t> DeleteNotImportedByCollection(const Context& ctx, const std::string& bucket);

  // ---- Media (repo_media.cpp) ----
  //
  // Lookups take the shared lock and answer absent, or an empty list, both when nothing matches
  // and when the statement fails (queries_media.h).

  std::optional<Medium> FindMediaById(const Context& ctx, int64_t id);
  // The row whose remote_id is the id's unsigned decimal text.
  std::optional<Medium> FindMediaByRemoteId(const Context& ctx, const api::ID& id);
  std::optional<Medium> FindMediaByLocalReference(const Context& ctx, const std::string& reference);
  // The user's own rows with the hash (none received through a share), any state, in the order
  // of GetMediaHashes.
  std::vector<Medium> FindMediaBySha1(const Context& ctx, const Bytes& sha1);
  std::vector<Medium> FindMediaByXXH3(const Context& ctx, uint64_t xxh3);
  // Rows with the SHA-1 that have a service id.
  std::vector<Medium> FindNonLocalBySha1(const Context& ctx, const Bytes& sha1);
  // Rows with the file name that are on the service (state 1 or more) without a local file.
  std::vector<Medium> FindRemoteOnlyByFileName(const Context& ctx, const std::string& fileName);
  // The hashes of the user's own rows (none received through a share) in state 1 or 2 that have
  // one, in the order a copy is kept by: not trashed first, then on the service (a remote id),
  // then the oldest (lowest id). The query's error unchanged.
  Result<std::vector<GetMediaHashesRow>> GetMediaHashes(const Context& ctx);

  // Stores the hash on row `id` unless another row carries it, under the lock alone: the
  // look-up (FindMediaBySha1, FindMediaByXXH3: a medium received through a share carries no
  // hash here) and the store are two statements kept together by the lock. Unique with nothing
  // written when no row carries it (the hash is stored; an id without a row changes nothing) or
  // only row `id` does; otherwise every carrier (row `id` among them when it has the hash) in
  // the order a copy is kept by, not unique, nothing written. Errors: "error finding media by
  // xxh3: %w" (sha1), "error setting xxh3: %w" (sha1).
  Result<HashDuplicates> SetXxh3OrFindDuplicates(const Context& ctx, int64_t id, uint64_t xxh3);
  Result<HashDuplicates> SetSha1OrFindDuplicates(const Context& ctx, int64_t id, const Bytes& sha1);

  // Moves a local file onto a row: nullopt clears the reference; one another row holds fails
  // with the unique-constraint error. The statement's error unchanged.
  Error SetMediaLocalReferenceById(const Context& ctx, int64_t id, const std::optional<std::string>& reference);
  Error SetMediaLocalBucketById(const Context& ctx, int64_t id, const std::string& bucket);
  // Deletes the row with that service id (decimal text) and its face vectors in one
  // transaction; an unknown id deletes nothing and is no error.
  Error DeleteMediaByRemoteId(const Context& ctx, const std::string& remoteId);

  // The service's media feed positions ("remoteMediaCursor", "initialRemoteMediaCursor"); ""
  // when absent or unreadable.
  std::string GetUpdateMediaCursor(const Context& ctx);
  std::string GetInitialMediaCursor(const Context& ctx);
  Error SetUpdateMediaCursor(const Context& ctx, const std::string& cursor);
  Error SetInitialMediaCursor(const Context& ctx, const std::string& cursor);

  // A row for a medium known only from the service, in one transaction with its size (the
  // metadata's file size when it decodes, 0 included; none when it does not) and its sort key;
  // the row with LocalSize and SortOrder set. The insert's error comes back unchanged, so a
  // known service id shows as IsConstraintError.
  Result<Medium> InsertRemoteMedia(const Context& ctx, const RemoteMedia& m);
  // Media known only from the service, each inserted as InsertRemoteMedia inserts it, all in one
  // transaction under the lock (the first pull of the account's media stores a page at once).
  // Each record runs in a savepoint of its own: one that fails (a known service id shows as
  // IsConstraintError) leaves nothing of itself and the next one follows. One result per record,
  // in order. Only a failure to begin or commit fails the call, and then none is kept. An empty
  // list runs nothing.
  Result<std::vector<Result<Medium>>> InsertRemoteMediaBatch(const Context& ctx,
                                                             const std::vector<RemoteMedia>& media);
  // Overwrites row `id` with the service's fields in one transaction. Stored metadata that is
  // not empty is merged in: its search labels and faces (by Id) that the service's record lacks
  // are appended, in order; nothing else of it is kept. The local file, bucket, dirty mark and
  // error fields stay. Errors: "error getting local metadata: %w" (a missing row gives the
  // no-rows error), "error decoding local metadata: %w", "error decoding remote metadata: %w",
  // "error encoding remote metadata: %w", "expected 1 row got %d when updating remote media
  // info"; statements' errors unchanged. Any failure changes nothing.
  Error SetRemoteMediaInfo(const Context& ctx, const RemoteMedia& m, int64_t id);

  // Sets local_size of every media row that has none from the file size its metadata records
  // (when the metadata decodes and the size is not 0). Runs under the write lock in one
  // transaction; rows whose metadata does not decode are skipped. The first failing read or
  // update rolls everything back and is returned unchanged.
  Error BackfillMediaSizes(const Context& ctx);
  // The same on the caller's transaction.
  Error BackfillMediaSizesTx(const Context& ctx, Db& tx);

  // ---- Faces (repo_faces.cpp) ----
  //
  // One row per face in the vec0 table `face_embeddings`: the 128-float vector (bound and read
  // as its little-endian blob), media id, model (negative: no vector, 128 zeros), representation,
  // the box (top-left, width, height), cluster (0: none), dirty, state and core flag. Every
  // insert binds every column: vec0 ignores DEFAULT. A FaceEmbedding read here has an absent
  // ClusterID for a stored 0. Faces detected here get a random non-negative 63-bit id.

  // Inserts a detected face: cluster 0, state 0, dirty, not core; width and height from the box.
  // The insert's error unchanged (an id that already exists among them).
  Error InsertFaceRecognition(const Context& ctx, int64_t mediaId, const RelativeRectangle& box,
                              const std::vector<float>& embedding, int64_t model, const std::string& representation);
  // Whether the medium has a face of the detector `model`: one stored with `model` or -`model`
  // (with or without a vector). "failed to count faces of medium: %w".
  Result<bool> HasFaceRecognitions(const Context& ctx, int64_t mediaId, int64_t model);
  // Stores one medium's faces, in order, in one transaction, each as InsertFaceRecognition does,
  // unless the medium already has a face of the detector `model` (HasFaceRecognitions, asked
  // inside the transaction): then nothing is stored and the answer is false, so earlier faces
  // keep their persons, exclusions and thumbnails and are never stored twice. True when the
  // faces were stored. Any failure keeps none of them: "failed to count faces of medium: %w",
  // or the insert's error unchanged.
  Result<bool> InsertFaceRecognitions(const Context& ctx, int64_t mediaId, int64_t model,
                                      const std::vector<FaceRecognition>& faces);
  // Inserts faces received from the service in one transaction, each with the given dirty mark;
  // an absent ClusterID is stored as 0, an ID of 0 is replaced by a random id (the record keeps
  // 0). A face whose id exists is skipped with a WARN "face embedding already exists (incomplete
  // sync?), skipping". Any other failure ("failed to insert face embedding: %w", e.g. a vector
  // of the wrong length) keeps none of the call's faces.
  Error InsertFaceEmbeddingsBulk(const Context& ctx, const std::vector<FaceEmbedding>& faces, bool dirty);
  // Overwrites vector, model, box, representation, cluster (absent: 0), state and core of each
  // face by id, in one transaction; media id and dirty stay; an id without a row is no error.
  // Errors: "failed to prepare statement: %w", "failed to update face embedding: %w" (nothing
  // of the call is kept).
  Error UpdateFaceEmbeddings(const Context& ctx, const std::vector<FaceEmbedding>& faces);
  // The face with the id; nullopt and no error when there is none. Errors: "failed to get face
  // embedding by id: %w", "failed to scan face embedding: %w".
  Result<std::optional<FaceEmbedding>> GetFaceEmbeddingById(const Context& ctx, int64_t id);
  // Every face; the faces of a model; the faces of a model without a cluster. No order. Errors:
  // "failed to get all face embeddings: %w", "failed to scan face embedding: %w", "error
  // iterating over face embeddings: %w".
  Result<std::vector<FaceEmbedding>> GetAllFaceEmbeddings(const Context& ctx);
  Result<std::vector<FaceEmbedding>> GetAllFaceEmbeddingsForClustering(const Context& ctx, int64_t model);
  Result<std::vector<FaceEmbedding>> GetUnclusteredFaceEmbeddings(const Context& ctx, int64_t model);
  // "failed to count face embeddings: %w".
  Result<int64_t> CountFaceEmbeddings(const Context& ctx);
  // Sets cluster and core flag and marks the face dirty; cluster 0 takes it out of its person.
  Error SetClusterForFaceEmbedding(const Context& ctx, int64_t faceId, int64_t clusterId, bool core);
  Error MarkFaceEmbeddingDirty(const Context& ctx, int64_t faceId);
  // Clears the dirty mark of each face, in one transaction. Errors: "failed to prepare
  // statement: %w", "failed to mark face embedding clean: %w".
  Error MarkFaceEmbeddingsClean(const Context& ctx, const std::vector<int64_t>& faceIds);

  // Every face of `model` within maxDistance of `embedding`, nearest first (ties by id), each
  // once, under the shared lock for the whole search. Never returned: the face `faceId` itself,
  // faces at distance 0 (the query vector exactly), faces in clusters the face is excluded
  // from. The search runs in pages of 200 nearest faces by distance; a page whose faces are all
  // excluded does not end it, and faces tied at a page boundary are all kept. Errors: "failed to
  // get closest faces: %w", "failed to scan face embedding: %w", "error iterating over face
  // embeddings: %w", "failed to close rows: %w".
  Result<std::vector<FaceEmbeddingWithDistance>> GetClosestFaces(const Context& ctx, int64_t faceId,
                                                                 const std::vector<float>& embedding,
                                                                 double maxDistance, int64_t model);
  // The nearest core face of a cluster (not 0) within maxDistance, under the same exclusions as
  // GetClosestFaces (nearer core faces of excluded clusters do not hide it), one with exactly the
  // query's vector (distance 0) included; nullopt and no error when there is none. Same errors as
  // GetClosestFaces.
  Result<std::optional<FaceEmbeddingWithDistance>> GetClosestFaceWithCluster(const Context& ctx, int64_t faceId,
                                                                             const std::vector<float>& embedding,
                                                                             double maxDistance, int64_t model);

  // Wipes all face data in one transaction under the lock: ClearFaceEmbeddingsTx keeping the
  // clusters.
  Error ClearFaceEmbeddings(const Context& ctx);
  // On the caller's transaction, stopping at the first failure: with keepClusters, every
  // medium's metadata loses its faces (own media become dirty; received shares stay); the face
  // table is dropped and created empty; the clusters are reset (state 1, dirty) with
  // keepClusters and deleted without; person labels (type 4) and their media relations and
  // every face exclusion are deleted. Errors: "error getting all media: %w", "error decoding
  // metadata: %w", "error encoding metadata: %w", "error updating metadata: %w", "error
  // clearing face embeddings: %w", "error recreating face embeddings table: %w", "error
  // clearing face clusters: %w", "error deleting media relations for label type person: %w",
  // "error resetting index for label type person: %w", the exclusions' error unchanged.
  Error ClearFaceEmbeddingsTx(const Context& ctx, Db& tx, bool keepClusters);

  // ---- Face clusters (repo_clusters.cpp) ----
  //
  // A cluster (`clusters`) is a person: name, thumbnail face, hidden flag, the service's id of
  // its person label (decimal text, none until the service made it), state (0 active, 1 reset,
  // 2 merged), dirty (1: a change the service has not received), updated_at (SQLite's
  // CURRENT_TIMESTAMP, read as UTC) and core_points_version. Faces point to it by cluster_id.
  // Each reader fills only the fields of the columns it selects; dirty and core_points_version
  // are never read into the record. Visible media: state <= 1 and not hidden. The edits take a
  // dirty flag: true for a change made here, false for one applied from the service. Reads take
  // the shared lock, writes the lock alone; a statement's error comes back unchanged unless a
  // text is named.

  // A new active cluster: dirty, updated now, core points stored (version 1); the record holds
  // id, name, thumbnail, merge target, remote id and state.
  Result<Cluster> InsertCluster(const Context& ctx, const std::string& name);
  // Clusters from the service, in one transaction over one prepared statement, stored clean
  // with core points pending (version 0); the first failure rolls all back.
  Error InsertClustersBulk(const Context& ctx, const std::vector<Cluster>& clusters);

  // The active clusters.
  Result<std::vector<Cluster>> GetAllClusters(const Context& ctx);
  // Active clusters without remote id. "failed to scan rows: %w".
  Result<std::vector<Cluster>> GetNewClusters(const Context& ctx);
  // Dirty clusters with a remote id, any state. "failed to get dirty clusters: %w", "failed to
  // scan cluster: %w", "error iterating over clusters: %w".
  Result<std::vector<Cluster>> GetLocallyUpdatedClusters(const Context& ctx);
  // The cluster in any state; nullopt and no error when there is none.
  Result<std::optional<Cluster>> FindClusterById(const Context& ctx, int64_t id);
  // The same by remote id, with UpdatedAt. "failed to get cluster by remote id: %w".
  Result<std::optional<Cluster>> FindClusterByRemoteId(const Context& ctx, const std::string& remoteId);
  // The remote ids of all clusters that have one, any state; a text that is no 64-bit decimal
  // fails the read.
  Result<std::vector<int64_t>> GetRemoteClusters(const Context& ctx);
  // Clusters of every state.
  Result<int64_t> CountFaceClusters(const Context& ctx);
  // The ranked person list: active, unhidden clusters with a face on a visible medium, the one
  // on the most distinct visible media first (equal counts in no set order), at most `limit`.
  // "failed to get all clusters: %w", "failed to scan cluster: %w", "error iterating over
  // clusters: %w".
  Result<std::vector<ClusterWithCount>> GetClustersWithCount(const Context& ctx, int64_t limit);
  // The same for names that start with `prefix` by SQLite's LIKE (ASCII case-insensitive; "%"
  // and "_" in the prefix are wildcards). "failed to get clusters: %w", then the same texts.
  Result<std::vector<ClusterWithCount>> GetClustersWithCountWhereLike(const Context& ctx, const std::string& prefix,
                                                                      int64_t limit);

  // Name and dirty; updated_at becomes now.
  Error RenameCluster(const Context& ctx, const std::string& name, int64_t clusterId, bool dirty);
  // Hidden and dirty; updated_at stays. "failed to hide cluster: %w".
  Error SetHideCluster(const Context& ctx, int64_t clusterId, bool hidden, bool dirty);
  // The face as thumbnail, and dirty; updated_at becomes now. "failed to set cluster thumbnail:
  // %w".
  Error SetFaceClusterThumbnail(const Context& ctx, int64_t faceId, int64_t clusterId, bool dirty);
  // The same in a transaction of its own, clean (dirty 0).
  Error UpdateClusterThumbnailNoDirty(const Context& ctx, int64_t clusterId, int64_t faceId);
  // Stores the remote id; dirty and updated_at stay.
  Error SetRemoteClusterInfo(const Context& ctx, const std::string& remoteId, int64_t clusterId);
  // Clears the dirty mark of each cluster, in one transaction over one prepared statement; the
  // first failure rolls all back: "failed to prepare statement: %w", "failed to mark cluster
  // clean: %w". An empty list runs nothing.
  Error MarkClustersClean(const Context& ctx, const std::vector<int64_t>& clusterIds);

  // The cluster's faces on visible media. "failed to get faces for cluster: %w", "failed to
  // scan face embedding: %w", "error iterating over face embeddings: %w".
  Result<std::vector<FaceEmbedding>> GetFacesForCluster(const Context& ctx, int64_t clusterId);
  // Clusters of any state whose thumbnail face lies on the medium. "failed to get clusters where
  // medium is thumbnail: %w", "failed to scan cluster id: %w", "error iterating over clusters:
  // %w".
  Result<std::vector<int64_t>> GetClustersWhereMediumIsThumbnail(const Context& ctx, int64_t mediaId);
  // Every face of the medium with its cluster's id and name (clusters of any state). "failed to
  // get faces for medium: %w", "failed to scan face for medium: %w", "error iterating over
  // faces for medium: %w".
  Result<std::vector<FaceForMedium>> GetFacesForMedium(const Context& ctx, int64_t mediaId);
  // The distinct visible media with a face of the cluster, newest first (queries_user.h).
  Result<std::vector<Medium>> GetMediaForCluster(const Context& ctx, int64_t clusterId);

  // ---- Cluster merges, removals, exclusions and core points (repo_clusters.cpp) ----
  //
  // An exclusion (face, cluster) keeps the face out of that cluster for good: the neighbour
  // searches skip the cluster for that face, and a face with any exclusion never becomes a core
  // point. Each operation of more than one statement runs in one transaction under the lock; its
  // first failure rolls all of it back. Prepared statements are closed on every way out.

  // The source's faces move to the target (dirty; core flags kept), then the source becomes
  // merged: state 2, merged_with the target, dirty, updated_at now. The target row and the
  // source's exclusions stay. "failed to merge clusters: %w", "failed to delete source cluster
  // after merge: %w".
  Error MergeClusters(const Context& ctx, int64_t targetId, int64_t sourceId);
  // The same for each source in list order, all in one transaction; an empty list runs nothing.
  Error MergeClustersMultiple(const Context& ctx, const std::vector<int64_t>& sourceIds, int64_t targetId);
  // A merge applied from the service: the faces move as above, the source row is deleted; the
  // source's exclusions stay. Same texts.
  Error MergeClustersRemote(const Context& ctx, int64_t targetId, int64_t sourceId);
  // A person deleted at the service: deletes the row, takes its faces out of it (cluster 0, core
  // off, dirty, so that clustering sees them again) and deletes its exclusions. "failed to delete
  // cluster: %w", "failed to detach faces of cluster <id>: %w", "failed to clear excluded face
  // clusters for cluster <id>: %w".
  Error RemoveCluster(const Context& ctx, int64_t clusterId);
  // Settles the local merges before a push, in one transaction: a merged person (state 2) whose
  // target was merged in turn takes the end of that chain as its target (a chain that runs in a
  // loop is left as it is), then every merged person without a service id, which the service
  // never knew, is removed as by RemoveCluster. Answers the removed persons in id order, each
  // with the target its faces went to; the first failure rolls all back and is answered with
  // RemoveCluster's texts or the statement's error.
  Result<std::vector<Cluster>> SettleUnsentMerges(const Context& ctx);
  // Deletes the rows in list order (reset and merged clusters, whose faces have left them);
  // faces and exclusions stay. "failed to prepare delete statement: %w", "failed to delete
  // cluster with id <id>: %w".
  Error RemoveClusters(const Context& ctx, const std::vector<int64_t>& clusterIds);
  // Clustering starts over: every cluster reset (state 1, dirty), every face out of its cluster
  // (cluster 0, dirty), every exclusion deleted. Core flags, merged_with, remote ids and
  // core_points_version stay. Errors unchanged.
  Error ResetFaceClusters(const Context& ctx);
  // Stores the pair; an existing pair stays and is no error.
  Error ExcludeFaceFromCluster(const Context& ctx, int64_t faceId, int64_t clusterId);
  // Stores every pair of the map (faces in no set order, each face's clusters in list order) in
  // one transaction; existing pairs stay. "failed to prepare statement: %w", "failed to exclude
  // face from cluster: %w".
  Error ExcludeFacesFromClusterBulk(const Context& ctx, const std::map<int64_t, std::vector<int64_t>>& exclusions);
  // The clusters the face is excluded from; every pair. No order.
  Result<std::vector<int64_t>> GetExcludedFaceClusters(const Context& ctx, int64_t faceId);
  Result<std::vector<FaceClusterExclusion>> GetAllFaceClusterExclusions(const Context& ctx);
  // Active clusters whose core points are not stored yet (version 0: those from the service).
  // "failed to get clusters pending core point migration: %w".
  Result<std::vector<int64_t>> GetClustersPendingCorePointMigration(const Context& ctx);
  // In one transaction: each listed face becomes a core point (dirty) if it is still in that
  // cluster, not yet core and excluded from no cluster, else stays as it is; then each listed
  // cluster that is still active gets version 1. "failed to promote face <id> to core point:
  // %w", "failed to mark cluster <id> core points migrated: %w"; prepare failures unchanged.
  Error MigrateFaceCorePoints(const Context& ctx, const std::vector<CorePointMigration>& migrations,
                              const std::vector<int64_t>& clusterIds);

 private:
  friend std::shared_ptr<Repo> NewRepo(Db, slog::Logger, std::shared_ptr<crypto::DataProtector>,
                                       std::shared_ptr<const Clock>);

  // Marks the lock as held by the calling thread while it lives. In debug builds a thread that
  // marks it again (Read, Write or a locking operation inside a Read or Write callback, which
  // would deadlock) aborts with a message naming the lock; in release builds it is nothing.
  class HeldMark {
   public:
#ifndef NDEBUG
    explicit HeldMark(const Repo* repo);
    ~HeldMark();

   private:
    const Repo* repo_;
#else
    explicit HeldMark(const Repo*) {}
#endif
    HeldMark(const HeldMark&) = delete;
    HeldMark& operator=(const HeldMark&) = delete;
  };

  // Read and Write as the operations take the lock.
  template <class F>
  auto Read(F&& fn) {
    HeldMark held(this);
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(db_);
  }
  template <class F>
  auto Write(F&& fn) {
    HeldMark held(this);
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(db_);
  }

  // For the lookups that answer a failure as absent: logs err at WARN as "repo <op> failed" with
  // `what` (the looked-up key or id, never a secret value) and the error's text; nothing for
  // success or "no rows".
  template <class... A>
  void warnLookupFailed(std::string_view op, const Error& err, A&&... what) const {
    if (!err || IsNoRowsError(err)) return;
    logger_.Warn("repo " + std::string(op) + " failed", std::forward<A>(what)..., slog::String("error", err.Text()));
  }

  // The only columns bulkUpdateMedia may set.
  enum class BulkColumn { Liked, Hidden, State };
  // One UPDATE over `ids` setting `column` to value, run on the pool (not logged).
  Error bulkUpdateMedia(const Context& ctx, BulkColumn column, int64_t value, const std::vector<int64_t>& ids);
  // InsertRemoteMedia's row with its size (recordedFileSize of its metadata) and sort key, under
  // the id `id` (NextMediaID's, read in the caller's transaction), in one statement.
  Error insertRemoteMediaTx(const Context& ctx, Db& tx, const RemoteMedia& m, std::optional<int64_t> size, int64_t id);
  // The file size a metadata record holds (0 included); nullopt when it does not decode.
  static std::optional<int64_t> recordedFileSize(const Bytes& metadata);
  // AddUpload and AddIgnoredUpload.
  Result<Medium> addUpload(const Context& ctx, const LocalUpload& upload, bool liked, MediaState state);

  // The settings cache: a key's clear value, or nullopt for a key known to be missing. Safe from
  // any thread; never held across a statement.
  class SettingsCache {
   public:
    // Whether the key is cached, and what it holds.
    std::optional<std::optional<std::string>> Load(const std::string& key) const;
    void Store(const std::string& key, std::optional<std::string> value);
    void Delete(const std::string& key);
    void Clear();

   private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::optional<std::string>> values_;
  };

  // The deletions both wipes share, on the caller's transaction: the sync folders deleted, or
  // only their last scans cleared.
  Error resetAccount(const Context& ctx, Db& tx, bool deleteFolders);

  // Writes the default settings that are missing (see NewRepo); a default that cannot be
  // written is logged at ERROR with the error's text and the next one follows.
  void writeDefaultSettings(const Context& ctx);
  // Compares the cache's kept total with the sum of its rows and, when they differ, sets it to
  // the sum (WARN "cache total size corrected" with "kept" and "sum"), in one transaction; a
  // failure is logged at ERROR ("failed to check the cache total size").
  void checkCacheTotal(const Context& ctx);
  // Stores key = value, clean, when the key has no row; nothing when it has one. Takes the
  // write lock and reads and writes in one transaction.
  Error setDefault(const Context& ctx, const std::string& key, const std::string& value);
  // The clear text of a stored value: unchanged for other keys; opened for secret keys, nullopt
  // (with a WARN naming the key) when it does not open.
  std::optional<std::string> openStored(const std::string& key, std::string stored) const;
  // Rows read from the table with their values opened; rows whose secret does not open are left
  // out (each with its WARN).
  std::vector<Setting> openStoredRows(std::vector<Setting> rows) const;
  // The key's value read from the table under the shared lock, opened; nullopt on any failure
  // (one other than "no rows" logged as op's, see warnLookupFailed).
  std::optional<std::string> readStored(const Context& ctx, const std::string& key, std::string_view op);
  // The key material of a setting, decoded.
  std::vector<uint8_t> keySetting(const Context& ctx, const std::string& key);
  // SetSettingTx without the log line.
  Error setSettingTx(const Context& ctx, Db& tx, const std::string& key, const std::string& value);

  // Users by service id, filled by InsertUser and FindUser; nothing is removed. Safe from any
  // thread; never held across a statement.
  class UserCache {
   public:
    std::optional<User> Load(int64_t remoteId) const;
    void Store(const User& user);

   private:
    mutable std::shared_mutex mu_;
    std::unordered_map<int64_t, User> users_;
  };

  Db db_;
  std::shared_mutex mutex_;  // readers share it, writers hold it alone
  slog::Logger logger_;
  std::shared_ptr<crypto::DataProtector> protector_;
  std::shared_ptr<const Clock> clock_;
  SettingsCache settingsCache_;
  UserCache userCache_;
  // The account id once read; kNoAccountId while none is kept.
  static constexpr int64_t kNoAccountId = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> cachedAccountId_{kNoAccountId};
  // Whether CacheGetTotalSize has checked the kept total once.
  std::atomic<bool> cacheTotalChecked_{false};
  // The counted grids' sections kept between calls (grid_layout.h).
  std::shared_ptr<GridLayouts> gridLayouts_;
};

// The repository over a migrated `db`. Writes each default setting that has no row
// (backupCamera "true", backupVideos "true", gridGrouping "month", gridColumnCount "3",
// installDate the clock's time in UTC as RFC 3339 with fraction); a default that cannot be
// written is logged at ERROR and otherwise ignored. Never fails. `protector` seals the secret
// settings; without one a secret write fails and nothing is stored in the clear. `clock` gives
// every current time the repository writes; the system clock when null.
std::shared_ptr<Repo> NewRepo(Db db, slog::Logger logger, std::shared_ptr<crypto::DataProtector> protector = nullptr,
                              std::shared_ptr<const Clock> clock = nullptr);

}  // namespace orvanta::db
