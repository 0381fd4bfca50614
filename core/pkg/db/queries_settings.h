// Named statements on the settings (`settings`, one text value per key with a dirty mark) and
// on the watched local folders (`sync_folder`). GetSetting, SetSetting, ClearSetting and
// SetSettingParams are declared in migration_queries.h.
//
// A setting's `dirty` mark says that the value was changed locally and the service does not
// have it yet. Values are stored and returned unchanged: secret values are protected before
// they get here. GetSetting, GetSyncFolder and GetSyncFolderByName give ErrNoRows() when
// nothing matches. Updates and deletes of unknown keys, ids or directories succeed without
// effect. Lists come in no defined order. Errors of the database come back unchanged; adding a
// directory that is already a sync folder fails with SQLite's own text, which contains
// "UNIQUE constraint failed". Thread safety is that of the Queries' DBTX.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/migration_queries.h"
#include "db/models.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/time.h"

namespace orvanta::db {

// ---- Settings ----

// A key and its value, as SetSettingParams.
using ReplaceSettingParams = SetSettingParams;
using SetSettingToSyncParams = SetSettingParams;
using SetOrUpdateRemoteSettingParams = SetSettingParams;

struct SetSettinDirtyParams {
  bool Dirty = false;
  std::string Key{};
  ORVANTA_DB_FIELDS(Dirty, Key)
};

struct ClearSettingDirtyIfValueParams {
  std::string Key{};
  std::string Value{};
  ORVANTA_DB_FIELDS(Key, Value)
};

Result<std::vector<Setting>> GetAllSettings(const Queries& q, const Context& ctx);
// The keys changed locally that the service does not have yet.
Result<std::vector<Setting>> GetDirtySettings(const Queries& q, const Context& ctx);
// Writes the key as a clean value whether it exists or not, in one statement: the result of
// deleting it and inserting it again, without a moment in which the key is missing. Safe inside
// a caller's transaction.
Error ReplaceSetting(const Queries& q, const Context& ctx, const ReplaceSettingParams& arg);
// Inserts a dirty value; fails with a unique-constraint error when the key exists.
Error SetSettingToSync(const Queries& q, const Context& ctx, const SetSettingToSyncParams& arg);
// Stores a value from the service, clean, unless the key holds a different local change still
// to be sent: then value and mark stay. A dirty key that already holds the service's value
// becomes clean.
Error SetOrUpdateRemoteSetting(const Queries& q, const Context& ctx, const SetOrUpdateRemoteSettingParams& arg);
Error SetSettinDirty(const Queries& q, const Context& ctx, const SetSettinDirtyParams& arg);
// Clears the key's dirty mark only while the row still holds exactly the value given.
Error ClearSettingDirtyIfValue(const Queries& q, const Context& ctx, const ClearSettingDirtyIfValueParams& arg);
Error ClearAllSettings(const Queries& q, const Context& ctx);
// A savepoint around a settings write whose failure the caller ignores, on its transaction: a
// failed write rolls back to it (undoing a delete that went through before an insert failed),
// then it is released and the transaction goes on.
Error SavepointIgnoredWrite(const Queries& q, const Context& ctx);
Error RollbackToIgnoredWrite(const Queries& q, const Context& ctx);
Error ReleaseIgnoredWrite(const Queries& q, const Context& ctx);

// ---- Sync folders ----

struct InsertSyncFolderParams {
  std::string Directory{};
  bool Enabled = false;
  ORVANTA_DB_FIELDS(Directory, Enabled)
};

struct UpdateSyncFolderCountsParams {
  int64_t ImageCount = 0;
  int64_t VideoCount = 0;
  int64_t LivePhotoCount = 0;
  int64_t IgnoredCount = 0;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(ImageCount, VideoCount, LivePhotoCount, IgnoredCount, ID)
};

// Media rows whose local reference lies in [From, To): the rows below one folder.
struct CountSyncFolderMediaParams {
  std::string From{};
  std::string To{};
  ORVANTA_DB_FIELDS(From, To)
};

// Of those rows with a local file (state 1 or below): images, videos and live photos by type, and
// the ones not queued for backup (state -6).
struct CountSyncFolderMediaRow {
  int64_t Images = 0;
  int64_t Videos = 0;
  int64_t LivePhotos = 0;
  int64_t Ignored = 0;
  ORVANTA_DB_FIELDS(Images, Videos, LivePhotos, Ignored)
};

struct UpdateSyncFolderEnabledParams {
  bool Enabled = false;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Enabled, ID)
};

struct UpdateSyncFolderLastScanParams {
  std::optional<Time> LastScan{};
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(LastScan, ID)
};

struct UpdateSyncFolderStatusParams {
  std::string Status{};
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Status, ID)
};

// A new folder with status "NEW", no last scan and all counts 0; returns the row.
Result<SyncFolder> InsertSyncFolder(const Queries& q, const Context& ctx, const InsertSyncFolderParams& arg);
Result<SyncFolder> GetSyncFolder(const Queries& q, const Context& ctx, int64_t id);
// The folder whose directory text is exactly `directory` (case and trailing separator count).
Result<SyncFolder> GetSyncFolderByName(const Queries& q, const Context& ctx, const std::string& directory);
Result<std::vector<SyncFolder>> GetSyncFolders(const Queries& q, const Context& ctx);
Error UpdateSyncFolderCounts(const Queries& q, const Context& ctx, const UpdateSyncFolderCountsParams& arg);
Result<CountSyncFolderMediaRow> CountSyncFolderMedia(const Queries& q, const Context& ctx,
                                                     const CountSyncFolderMediaParams& arg);
Error UpdateSyncFolderEnabled(const Queries& q, const Context& ctx, const UpdateSyncFolderEnabledParams& arg);
// An absent time stores NULL.
Error UpdateSyncFolderLastScan(const Queries& q, const Context& ctx, const UpdateSyncFolderLastScanParams& arg);
Error UpdateSyncFolderStatus(const Queries& q, const Context& ctx, const UpdateSyncFolderStatusParams& arg);
// Forgets the last scan of every folder; all else stays.
Error ResetLastScan(const Queries& q, const Context& ctx);
// The files known below a folder: paths from From (inclusive) up to To (exclusive).
struct GetLocalFilesParams {
  std::string From{};
  std::string To{};
  ORVANTA_DB_FIELDS(From, To)
};
Result<std::vector<LocalFile>> GetLocalFiles(const Queries& q, const Context& ctx, const GetLocalFilesParams& arg);
// Stores the file, replacing what was known of its path.
Error UpsertLocalFile(const Queries& q, const Context& ctx, const LocalFile& arg);
Error DeleteLocalFile(const Queries& q, const Context& ctx, const std::string& path);
// Forget the paths of the rows that DeleteNotImportedMediaByType and
// DeleteNotImportedMediaByCollection delete; run before them.
Error DeleteLocalFilesOfNotImportedByType(const Queries& q, const Context& ctx, int64_t type);
Error DeleteLocalFilesOfNotImportedByCollection(const Queries& q, const Context& ctx, const std::string& bucket);
Error DeleteSyncFolder(const Queries& q, const Context& ctx, int64_t id);
Error DeleteSyncFolderByName(const Queries& q, const Context& ctx, const std::string& directory);
// Both delete every folder.
Error ClearAllSyncDirectories(const Queries& q, const Context& ctx);
Error ClearSyncFolders(const Queries& q, const Context& ctx);

}  // namespace orvanta::db
