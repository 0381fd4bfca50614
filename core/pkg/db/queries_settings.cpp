/*
 * Keeps the SQL for settings, sync folders and the files known below them as compile-time
 * constants and runs it through thin functions on the caller's Queries. The constant's type fits
 * its use: a ManyQuery goes to Many and yields a list, a OneQuery goes to One and yields a single
 * row, an ExecQuery goes to Exec and yields just an Error. Placeholders are filled by position, so
 * a params struct has to list its fields in the order of the question marks. No state is held here
 * between calls; transactions and savepoints live on the Queries passed in.
 */
#include "db/queries_settings.h"

namespace orvanta::db {

namespace {

// Both setting lists share this text, so they fill Setting from the same columns in the same
// order. A macro is used because adjacent string literals join at compile time.
#define SETTING_COLUMNS "key, value, dirty"
// The insert's RETURNING clause and the three folder selects use this one list, so a SyncFolder is
// read the same way wherever it comes from. Change it together with the model.
#define FOLDER_COLUMNS \
  "id, directory, status, last_scan, image_count, video_count, live_photo_count, ignored_count, enabled"
#define DELETE_ALL_FOLDERS "DELETE FROM sync_folder\n"

// ---- Settings ----

constexpr ManyQuery getAllSettings = "-- name: GetAllSettings :many\n"
                                     "SELECT " SETTING_COLUMNS " FROM settings\n";

constexpr ManyQuery getDirtySettings = "-- name: GetDirtySettings :many\n"
                                       "SELECT " SETTING_COLUMNS " FROM settings WHERE dirty = true\n";

// The insert part leaves out dirty, so a new key gets the column's default. The update part has to
// clear the mark itself, because the existing row may carry true: ("backupCamera", "true", dirty)
// replaced with "false" ends as "false" and clean.
constexpr ExecQuery replaceSetting = R"(-- name: ReplaceSetting :exec
INSERT INTO settings (key, value) VALUES (?, ?)
ON CONFLICT(key) DO UPDATE SET value = excluded.value, dirty = false
)";

constexpr ExecQuery setSettingToSync = R"(-- name: SetSettingToSync :exec
INSERT INTO settings (key, value, dirty) VALUES (?, ?, true)
)";

// In the last WHERE, plain names mean the stored row and excluded means the incoming one. Stored
// "off" and dirty, incoming "on": both conditions are false, the update is skipped and the
// statement still succeeds. Stored "on" and dirty, incoming "on": the second condition holds and
// the mark is cleared.
constexpr ExecQuery setOrUpdateRemoteSetting = R"(-- name: SetOrUpdateRemoteSetting :exec
INSERT INTO settings (key, value, dirty) VALUES (?, ?, false)
ON CONFLICT DO UPDATE SET value = excluded.value, dirty = false
WHERE dirty = false OR value = excluded.value
)";

constexpr ExecQuery setSettinDirty = R"(-- name: SetSettinDirty :exec
UPDATE settings SET dirty = ? WHERE key = ?
)";

// The value test covers a change made while an earlier value was being sent. If "on" was sent and
// the row holds "off" by now, no row matches, so "off" stays dirty and is still listed by
// getDirtySettings.
constexpr ExecQuery clearSettingDirtyIfValue = R"(-- name: ClearSettingDirtyIfValue :exec
UPDATE settings SET dirty = false WHERE key = ? AND value = ?
)";

constexpr ExecQuery savepointIgnoredWrite = R"(-- name: SavepointIgnoredWrite :exec
SAVEPOINT ignored_write
)";

// ROLLBACK TO undoes the work since the savepoint but leaves the savepoint open, so a RELEASE has
// to follow on this path too.
constexpr ExecQuery rollbackToIgnoredWrite = R"(-- name: RollbackToIgnoredWrite :exec
ROLLBACK TO ignored_write
)";

// Releasing keeps what was written since the savepoint as part of the enclosing transaction. With
// no transaction around it, releasing the outermost savepoint commits.
constexpr ExecQuery releaseIgnoredWrite = R"(-- name: ReleaseIgnoredWrite :exec
RELEASE ignored_write
)";

constexpr ExecQuery clearAllSettings = R"(-- name: ClearAllSettings :exec
DELETE FROM settings
)";

// ---- Sync folders ----

constexpr OneQuery insertSyncFolder =
    "-- name: InsertSyncFolder :one\n"
    "INSERT INTO sync_folder (directory, status, last_scan, image_count, video_count, live_photo_count, "
    "ignored_count, enabled)\n"
    "VALUES (?,'NEW', NULL, 0,0,0,0, ?)\n"
    "RETURNING " FOLDER_COLUMNS "\n";

constexpr OneQuery getSyncFolder = "-- name: GetSyncFolder :one\n"
                                   "SELECT " FOLDER_COLUMNS " FROM sync_folder WHERE id = ?\n";

constexpr OneQuery getSyncFolderByName = "-- name: GetSyncFolderByName :one\n"
                                         "SELECT " FOLDER_COLUMNS " FROM sync_folder WHERE directory = ?\n";

constexpr ManyQuery getSyncFolders = "-- name: GetSyncFolders :many\n"
                                     "SELECT " FOLDER_COLUMNS " FROM sync_folder\n";

// Overwrites the four counts together: a field left at its default writes 0 and does not keep the
// old number. The first four placeholders follow the column order of countSyncFolderMedia.
constexpr ExecQuery updateSyncFolderCounts = R"(-- name: UpdateSyncFolderCounts :exec
UPDATE sync_folder SET image_count = ?, video_count = ?, live_photo_count = ?, ignored_count = ? WHERE id = ?
)";

// A comparison gives 1 or 0 in SQLite, so SUM counts the matches. Types 0, 0, 1, 2 with one of the
// rows in state -6 give 2, 1, 1, 1: an ignored row is counted under its type as well. SUM over no
// rows is NULL, which COALESCE turns into 0 so that an empty folder still fills the int64_t
// fields.
constexpr OneQuery countSyncFolderMedia = R"(-- name: CountSyncFolderMedia :one
SELECT COALESCE(SUM(type = 0), 0), COALESCE(SUM(type = 1), 0), COALESCE(SUM(type = 2), 0), COALESCE(SUM(state = -6), 0)
FROM media WHERE local_reference >= ? AND local_reference < ? AND state <= 1
)";

constexpr ExecQuery updateSyncFolderEnabled = R"(-- name: UpdateSyncFolderEnabled :exec
UPDATE sync_folder SET enabled = ? WHERE id = ?
)";

constexpr ExecQuery updateSyncFolderLastScan = R"(-- name: UpdateSyncFolderLastScan :exec
UPDATE sync_folder SET last_scan = ? WHERE id = ?
)";

constexpr ExecQuery updateSyncFolderStatus = R"(-- name: UpdateSyncFolderStatus :exec
UPDATE sync_folder SET status = ? WHERE id = ?
)";

constexpr ExecQuery resetLastScan = R"(-- name: ResetLastScan :exec
UPDATE sync_folder SET last_scan = NULL
)";

// The half-open range selects a path prefix without LIKE, so % and _ in names have no special
// meaning. Compared bytewise, From "/a/" and To "/a0" take "/a/x.jpg" but not "/ab/x.jpg", because
// '0' is the character right after '/'.
constexpr ManyQuery getLocalFiles = R"(-- name: GetLocalFiles :many
SELECT path, size, modified, changed FROM local_file WHERE path >= ? AND path < ?
)";

// The conflict target needs a unique index on path. One row per path remains, with size and both
// times replaced together, so they describe the same state of the file.
constexpr ExecQuery upsertLocalFile = R"(-- name: UpsertLocalFile :exec
INSERT INTO local_file (path, size, modified, changed) VALUES (?, ?, ?, ?)
ON CONFLICT (path) DO UPDATE SET size = excluded.size, modified = excluded.modified, changed = excluded.changed
)";

constexpr ExecQuery deleteLocalFile = R"(-- name: DeleteLocalFile :exec
DELETE FROM local_file WHERE path = ?
)";

// The paths come from the media table, so this finds nothing once those media rows are gone. State
// below 1 leaves the known files of rows in state 1 and above alone.
constexpr ExecQuery deleteLocalFilesOfNotImportedByType = R"(-- name: DeleteLocalFilesOfNotImportedByType :exec
DELETE FROM local_file WHERE path IN (SELECT local_reference FROM media WHERE type = ? AND state < 1)
)";

// Same selection as by type, with local_bucket as the criterion; the dependence on the media rows
// still being there is the same.
constexpr ExecQuery deleteLocalFilesOfNotImportedByCollection = R"(-- name: DeleteLocalFilesOfNotImportedByCollection :exec
DELETE FROM local_file WHERE path IN (SELECT local_reference FROM media WHERE local_bucket = ? AND state < 1)
)";

constexpr ExecQuery deleteSyncFolder = R"(-- name: DeleteSyncFolder :exec
DELETE FROM sync_folder WHERE id = ?
)";

constexpr ExecQuery deleteSyncFolderByName = R"(-- name: DeleteSyncFolderByName :exec
DELETE FROM sync_folder WHERE directory = ?
)";

// Two statement names for one effect; the shared macro keeps their SQL identical.
constexpr ExecQuery clearAllSyncDirectories = "-- name: ClearAllSyncDirectories :exec\n" DELETE_ALL_FOLDERS;
constexpr ExecQuery clearSyncFolders = "-- name: ClearSyncFolders :exec\n" DELETE_ALL_FOLDERS;

#undef SETTING_COLUMNS
#undef FOLDER_COLUMNS
#undef DELETE_ALL_FOLDERS

}  // namespace

// ---- Settings ----

Result<std::vector<Setting>> GetAllSettings(const Queries& q, const Context& ctx) {
  return q.Many<Setting>(ctx, getAllSettings);
}

Result<std::vector<Setting>> GetDirtySettings(const Queries& q, const Context& ctx) {
  return q.Many<Setting>(ctx, getDirtySettings);
}

Error ReplaceSetting(const Queries& q, const Context& ctx, const ReplaceSettingParams& arg) {
  return q.Exec(ctx, replaceSetting, arg);
}

Error SetSettingToSync(const Queries& q, const Context& ctx, const SetSettingToSyncParams& arg) {
  return q.Exec(ctx, setSettingToSync, arg);
}

Error SetOrUpdateRemoteSetting(const Queries& q, const Context& ctx, const SetOrUpdateRemoteSettingParams& arg) {
  return q.Exec(ctx, setOrUpdateRemoteSetting, arg);
}

Error SetSettinDirty(const Queries& q, const Context& ctx, const SetSettinDirtyParams& arg) {
  return q.Exec(ctx, setSettinDirty, arg);
}

Error ClearSettingDirtyIfValue(const Queries& q, const Context& ctx, const ClearSettingDirtyIfValueParams& arg) {
  return q.Exec(ctx, clearSettingDirtyIfValue, arg);
}

Error ClearAllSettings(const Queries& q, const Context& ctx) { return q.Exec(ctx, clearAllSettings); }

// The three savepoint calls have to run on the same connection, in the order savepoint, optional
// rollback, release. The name is fixed, so with nested use a rollback or release acts on the
// innermost one.
Error SavepointIgnoredWrite(const Queries& q, const Context& ctx) { return q.Exec(ctx, savepointIgnoredWrite); }

Error RollbackToIgnoredWrite(const Queries& q, const Context& ctx) { return q.Exec(ctx, rollbackToIgnoredWrite); }

Error ReleaseIgnoredWrite(const Queries& q, const Context& ctx) { return q.Exec(ctx, releaseIgnoredWrite); }

// ---- Sync folders ----

Result<SyncFolder> InsertSyncFolder(const Queries& q, const Context& ctx, const InsertSyncFolderParams& arg) {
  // RETURNING hands back the stored row, including its generated id, in the same statement, so no
  // second read is needed.
  return q.One<SyncFolder>(ctx, insertSyncFolder, arg);
}

Result<SyncFolder> GetSyncFolder(const Queries& q, const Context& ctx, int64_t id) {
  return q.One<SyncFolder>(ctx, getSyncFolder, id);
}

Result<SyncFolder> GetSyncFolderByName(const Queries& q, const Context& ctx, const std::string& directory) {
  return q.One<SyncFolder>(ctx, getSyncFolderByName, directory);
}

Result<std::vector<SyncFolder>> GetSyncFolders(const Queries& q, const Context& ctx) {
  return q.Many<SyncFolder>(ctx, getSyncFolders);
}

Error UpdateSyncFolderCounts(const Queries& q, const Context& ctx, const UpdateSyncFolderCountsParams& arg) {
  return q.Exec(ctx, updateSyncFolderCounts, arg);
}

Result<CountSyncFolderMediaRow> CountSyncFolderMedia(const Queries& q, const Context& ctx,
                                                     const CountSyncFolderMediaParams& arg) {
  // Reads one aggregate row, which exists even when no media match; an empty range therefore gives
  // four zeros and not a no-rows error.
  return q.One<CountSyncFolderMediaRow>(ctx, countSyncFolderMedia, arg);
}

Error UpdateSyncFolderEnabled(const Queries& q, const Context& ctx, const UpdateSyncFolderEnabledParams& arg) {
  return q.Exec(ctx, updateSyncFolderEnabled, arg);
}

Error UpdateSyncFolderLastScan(const Queries& q, const Context& ctx, const UpdateSyncFolderLastScanParams& arg) {
  return q.Exec(ctx, updateSyncFolderLastScan, arg);
}

Error UpdateSyncFolderStatus(const Queries& q, const Context& ctx, const UpdateSyncFolderStatusParams& arg) {
  return q.Exec(ctx, updateSyncFolderStatus, arg);
}

Error ResetLastScan(const Queries& q, const Context& ctx) { return q.Exec(ctx, resetLastScan); }

Result<std::vector<LocalFile>> GetLocalFiles(const Queries& q, const Context& ctx, const GetLocalFilesParams& arg) {
  return q.Many<LocalFile>(ctx, getLocalFiles, arg);
}

Error UpsertLocalFile(const Queries& q, const Context& ctx, const LocalFile& arg) {
  return q.Exec(ctx, upsertLocalFile, arg);
}

Error DeleteLocalFile(const Queries& q, const Context& ctx, const std::string& path) {
  return q.Exec(ctx, deleteLocalFile, path);
}

Error DeleteLocalFilesOfNotImportedByType(const Queries& q, const Context& ctx, int64_t type) {
  return q.Exec(ctx, deleteLocalFilesOfNotImportedByType, type);
}

Error DeleteLocalFilesOfNotImportedByCollection(const Queries& q, const Context& ctx, const std::string& bucket) {
  return q.Exec(ctx, deleteLocalFilesOfNotImportedByCollection, bucket);
}

Error DeleteSyncFolder(const Queries& q, const Context& ctx, int64_t id) { return q.Exec(ctx, deleteSyncFolder, id); }

Error DeleteSyncFolderByName(const Queries& q, const Context& ctx, const std::string& directory) {
  return q.Exec(ctx, deleteSyncFolderByName, directory);
}

Error ClearAllSyncDirectories(const Queries& q, const Context& ctx) { return q.Exec(ctx, clearAllSyncDirectories); }

Error ClearSyncFolders(const Queries& q, const Context& ctx) { return q.Exec(ctx, clearSyncFolders); }

}  // namespace orvanta::db
