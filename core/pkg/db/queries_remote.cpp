/*
 * Ties SQL text on the `media` table to typed functions that run it through Queries. The
 * constant's type decides the call: OneQuery goes with One or InsertOne, ManyQuery with Many,
 * ExecQuery with Exec, and ExecRowsQuery with ExecRows, which yields a row count. Placeholders are
 * positional, so the order in a parameter struct's ORVANTA_DB_FIELDS list has to follow the order
 * of the question marks. The functions hold no state and open no transaction; grouping calls into
 * one is left to the caller.
 */
#include "db/queries_remote.h"

#include "db/media_columns.h"

namespace orvanta::db {

namespace {

// Fourteen columns and fourteen placeholders, in the field order of InsertRemoteMediaParams.
// Swapping two integers such as liked and hidden would raise no error, just store them wrongly.
constexpr OneQuery insertRemoteMedia =
    "-- name: InsertRemoteMedia :one\n"
    "INSERT INTO media (sha1, xxh3, file_name, ts, remote_id, key, meta_data, type, state, updated_at, version, "
    "format, liked, hidden)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n";

// The insert returns no columns, so InsertOne is given this second statement to read the new row
// back, defaults included.
constexpr OneQuery insertedMedium = "-- name: FindMediaById :one\n" ORVANTA_FIND_MEDIA_BY_ID_SQL;

// The rowid that AUTOINCREMENT gives the next row: one above both the largest id ever handed
// out and the largest id present.
constexpr OneQuery nextMediaID = R"(-- name: NextMediaID :one
SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'media'), 0),
           COALESCE((SELECT MAX(id) FROM media), 0)) + 1
)";

// With the id known beforehand, the sort key can be computed before the insert, which saves the
// read-back and the later SetSortOrder.
constexpr ExecQuery insertRemoteMediaWithID =
    "-- name: InsertRemoteMediaWithID :exec\n"
    "INSERT INTO media (id, sha1, xxh3, file_name, ts, remote_id, key, meta_data, type, state, updated_at, version, "
    "format, liked, hidden, local_size, sort_order)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n";

// Here file_name comes first and id last, unlike in the inserts. `dirty` is not named, so an
// unsent local edit stays marked.
constexpr ExecRowsQuery setRemoteMediaInformation = R"(-- name: SetRemoteMediaInformation :execrows
UPDATE media SET file_name = ?, sha1 = ?, xxh3 = ?, ts = ?, sort_order = ?, remote_id = ?, key = ?, meta_data = ?,
type = ?, state = ?, updated_at = ?, version = ?, format = ?, liked = ?, hidden = ?
WHERE id = ?
)";

constexpr OneQuery getMetaData = R"(-- name: GetMetaData :one
SELECT meta_data FROM media WHERE id = ?
)";

constexpr ExecQuery updateMediaItem = R"(-- name: UpdateMediaItem :exec
UPDATE media SET version = ?, liked = ?, hidden = ?, state = ?, updated_at = ?, dirty = ? WHERE id = ?
)";

// `IS` is used for the nullable columns because `NULL = NULL` is not true in SQL: with `=`, a row
// without updated_at or meta_data would never match and never be updated.
constexpr ExecRowsQuery updateMediaItemIfUnchanged = R"(-- name: UpdateMediaItemIfUnchanged :execrows
UPDATE media SET version = ?, liked = ?, hidden = ?, state = ?, updated_at = ?, dirty = ?, meta_data = ?, format = ?
WHERE id = ? AND version = ? AND liked = ? AND hidden = ? AND state = ? AND updated_at IS ? AND meta_data IS ?
)";

constexpr ManyQuery getLocallyModifiedMedia = "-- name: GetLocallyModifiedMedia :many\n"
                                              "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media\n"
                                              "WHERE dirty = 1 AND remote_id IS NOT NULL\n";

constexpr ExecRowsQuery updateMetaData = R"(-- name: UpdateMetaData :execrows
UPDATE media SET meta_data = ?, dirty = 1 WHERE id = ? AND NOT from_share
)";

// Time and sort key change in one statement, so the row can't be left sorted under its old time.
constexpr ExecQuery updateTimestamp = R"(-- name: UpdateTimestamp :exec
UPDATE media SET ts = ?, meta_data = ?, sort_order = ?, dirty = 1 WHERE id = ? AND NOT from_share
)";

constexpr ExecQuery savepointRemoteMedia = R"(-- name: SavepointRemoteMedia :exec
SAVEPOINT remote_media
)";

// In SQLite this undoes the changes but leaves the savepoint open, so the release is still needed
// after a rollback.
constexpr ExecQuery rollbackToRemoteMedia = R"(-- name: RollbackToRemoteMedia :exec
ROLLBACK TO remote_media
)";

constexpr ExecQuery releaseRemoteMedia = R"(-- name: ReleaseRemoteMedia :exec
RELEASE remote_media
)";

}  // namespace

Result<Medium> InsertRemoteMedia(const Queries& q, const Context& ctx, const InsertRemoteMediaParams& arg) {
  return q.InsertOne<Medium>(ctx, insertRemoteMedia, insertedMedium, arg);
}

// With row 12 deleted and 9 the largest id left, seq is 12 and the result is 13. On a table never
// used both subqueries give NULL; COALESCE turns them into 0 and the result is 1. Without it, MAX
// with a NULL argument would be NULL. Nothing is reserved by the call.
Result<int64_t> NextMediaID(const Queries& q, const Context& ctx) { return q.One<int64_t>(ctx, nextMediaID); }

Error InsertRemoteMediaWithID(const Queries& q, const Context& ctx, const InsertRemoteMediaWithIDParams& arg) {
  return q.Exec(ctx, insertRemoteMediaWithID, arg);
}

Result<int64_t> SetRemoteMediaInformation(const Queries& q, const Context& ctx,
                                          const SetRemoteMediaInformationParams& arg) {
  return q.ExecRows(ctx, setRemoteMediaInformation, arg);
}

// The inner optional stands for a NULL column, while a missing row is an error of the outer
// Result.
Result<std::optional<Bytes>> GetMetaData(const Queries& q, const Context& ctx, int64_t id) {
  return q.One<std::optional<Bytes>>(ctx, getMetaData, id);
}

Error UpdateMediaItem(const Queries& q, const Context& ctx, const UpdateMediaItemParams& arg) {
  return q.Exec(ctx, updateMediaItem, arg);
}

Result<int64_t> UpdateMediaItemIfUnchanged(const Queries& q, const Context& ctx,
                                           const UpdateMediaItemIfUnchangedParams& arg) {
  return q.ExecRows(ctx, updateMediaItemIfUnchanged, arg);
}

Result<std::vector<Medium>> GetLocallyModifiedMedia(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getLocallyModifiedMedia);
}

Result<int64_t> UpdateMetaData(const Queries& q, const Context& ctx, const UpdateMetaDataParams& arg) {
  return q.ExecRows(ctx, updateMetaData, arg);
}

// Returns no row count, so a caller can't tell a skipped share or an unknown id from a stored
// change.
Error UpdateTimestamp(const Queries& q, const Context& ctx, const UpdateTimestampParams& arg) {
  return q.Exec(ctx, updateTimestamp, arg);
}

Error SavepointRemoteMedia(const Queries& q, const Context& ctx) { return q.Exec(ctx, savepointRemoteMedia); }

Error RollbackToRemoteMedia(const Queries& q, const Context& ctx) { return q.Exec(ctx, rollbackToRemoteMedia); }

Error ReleaseRemoteMedia(const Queries& q, const Context& ctx) { return q.Exec(ctx, releaseRemoteMedia); }

}  // namespace orvanta::db
