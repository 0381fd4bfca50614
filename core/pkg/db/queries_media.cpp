/*
 * Finds media rows by id, local reference, service id, hash or file name, and writes what the
 * import of a local file learns about them. Each function binds its arguments to one fixed
 * statement and passes on what the Queries call returns: a row, a list, an error or a number of
 * rows. Placeholders are filled by position, so the columns of a statement and the field list of
 * its parameter struct must change together. An import inserts a row first and then addresses it
 * by the id that came back.
 */
#include "db/queries_media.h"

#include "db/media_columns.h"

namespace orvanta::db {

namespace {

// Serves two callers: the lookup by id, and the insert below, which hands it to InsertOne along
// with its own statement.
constexpr OneQuery findMediaById = "-- name: FindMediaById :one\n" ORVANTA_FIND_MEDIA_BY_ID_SQL;

constexpr OneQuery findMediaByLocalReference = "-- name: FindMediaByLocalReference :one\n"
                                               "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media WHERE local_reference = ?\n";

constexpr OneQuery findMediaByRemoteId = "-- name: FindMediaByRemoteId :one\n"
                                         "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media WHERE remote_id = ?\n";

// The order in which one of the user's copies of a content is kept over the others: not
// trashed first, then on the service, then the oldest.
#define KEPT_COPY_ORDER "ORDER BY state == 2, remote_id IS NULL, id\n"

// The comparisons in the ORDER BY give 0 or 1 and 0 sorts first. For a trashed copy with id 5, a
// copy with id 7 that has no service id and an uploaded one with id 9, the order is 9, 7, 5, so
// the first row is the copy to keep.
constexpr ManyQuery findMediaBySha1 = "-- name: FindMediaBySha1 :many\n"
                                      "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media WHERE sha1 = ? AND NOT from_share\n"
                                      KEPT_COPY_ORDER;

constexpr ManyQuery findMediaByXXH3 = "-- name: FindMediaByXXH3 :many\n"
                                      "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media WHERE xxh3 = ? AND NOT from_share\n"
                                      KEPT_COPY_ORDER;

// Looks at remote_id and not at local_reference, so a row that also has a local file is returned.
// Rows received through a share are not filtered out either, unlike in the two hash lookups above.
constexpr ManyQuery findNonLocalBySha1 = "-- name: FindNonLocalBySha1 :many\n"
                                         "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media\n"
                                         "WHERE sha1 = ? AND remote_id IS NOT NULL\n";

// The state test has no upper limit: trashed rows and tombstones match as well as uploaded ones,
// and a caller that wants just live rows must check the state.
constexpr ManyQuery findRemoteOnlyByFileName =
    "-- name: FindRemoteOnlyByFileName :many\n"
    "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media\n"
    "WHERE file_name = ? AND remote_id IS NOT NULL AND local_reference IS NULL AND state >= 1\n";

constexpr ManyQuery getAllLocalIdentifiers = R"(-- name: GetAllLocalIdentifiers :many
SELECT DISTINCT local_reference FROM media WHERE local_reference IS NOT NULL
)";

// The parentheses around both ORs are needed because AND binds tighter: without the first pair, a
// row with state 1 would be returned even with no hash or from a share. The sort puts the copy to
// keep ahead of its duplicates, so a caller can take the first row it meets for a hash.
constexpr ManyQuery getMediaHashes =
    "-- name: GetMediaHashes :many\n"
    "SELECT id, sha1, xxh3 FROM media\n"
    "WHERE (state == 1 OR state == 2) AND (sha1 IS NOT NULL OR xxh3 IS NOT NULL) AND NOT from_share\n"
    KEPT_COPY_ORDER;

// Ten columns, ten placeholders and ten struct fields in the same order. A column added in one
// place but not the others shifts or breaks the binding.
constexpr OneQuery insertNotImportedItem =
    "-- name: InsertNotImportedItem :one\n"
    "INSERT INTO media (local_reference, local_size, file_name, local_bucket, type, state, ts, meta_data, hidden, liked)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n";

// The placeholder in SET comes before the one in WHERE, which is why ID is the last field in this
// and the following update structs.
constexpr ExecQuery setMediaSha1 = R"(-- name: SetMediaSha1 :exec
UPDATE media SET sha1 = ? WHERE id = ?
)";

// Overwrites the six columns whatever they held, so a caller must pass the values it wants to keep
// along with the new ones.
constexpr ExecQuery setImportData = R"(-- name: SetImportData :exec
UPDATE media SET meta_data = ?, sha1 = ?, ts = ?, sort_order = ?, updated_at = ?, xxh3 = ? WHERE id = ?
)";

constexpr ExecQuery setMediaLocalReference = R"(-- name: SetMediaLocalReference :exec
UPDATE media SET local_reference = ? WHERE id = ?
)";

constexpr ExecQuery setMediaLocalBucket = R"(-- name: SetMediaLocalBucket :exec
UPDATE media SET local_bucket = ? WHERE id = ?
)";

constexpr ExecQuery setMediaLocalSize = R"(-- name: SetMediaLocalSize :exec
UPDATE media SET local_size = ? WHERE id = ?
)";

// The IS NULL test keeps a size that is already stored, and a stored 0 counts as one.
constexpr ExecQuery setMissingMediaLocalSize = R"(-- name: SetMissingMediaLocalSize :exec
UPDATE media SET local_size = ? WHERE id = ? AND local_size IS NULL
)";

// One statement writes both columns, so no reader finds the row with its size but without its sort
// key.
constexpr ExecQuery setMediaLocalSizeAndSortOrder = R"(-- name: SetMediaLocalSizeAndSortOrder :exec
UPDATE media SET local_size = ?, sort_order = ? WHERE id = ?
)";

// The state test protects a row that has reached the service: with state 1 it stays, even though
// its reference matches.
constexpr ExecQuery deleteNotImportedItem = R"(-- name: DeleteNotImportedItem :exec
DELETE FROM media WHERE local_reference = ? AND state < 1
)";

// Neither hidden nor from_share is tested, so hidden and received rows of the type go as well
// while their state is below 1.
constexpr ExecRowsQuery deleteNotImportedMediaByType = R"(-- name: DeleteNotImportedMediaByType :execrows
DELETE FROM media WHERE type = ? AND state < 1
)";

#undef KEPT_COPY_ORDER

}  // namespace

Result<Medium> FindMediaById(const Queries& q, const Context& ctx, int64_t id) {
  return q.One<Medium>(ctx, findMediaById, id);
}

Result<Medium> FindMediaByLocalReference(const Queries& q, const Context& ctx,
                                         const std::optional<std::string>& localReference) {
  return q.One<Medium>(ctx, findMediaByLocalReference, localReference);
}

Result<Medium> FindMediaByRemoteId(const Queries& q, const Context& ctx, const std::optional<std::string>& remoteID) {
  return q.One<Medium>(ctx, findMediaByRemoteId, remoteID);
}

Result<std::vector<Medium>> FindMediaBySha1(const Queries& q, const Context& ctx, const std::optional<Bytes>& sha1) {
  return q.Many<Medium>(ctx, findMediaBySha1, sha1);
}

Result<std::vector<Medium>> FindMediaByXXH3(const Queries& q, const Context& ctx, std::optional<int64_t> xxh3) {
  return q.Many<Medium>(ctx, findMediaByXXH3, xxh3);
}

Result<std::vector<Medium>> FindNonLocalBySha1(const Queries& q, const Context& ctx, const std::optional<Bytes>& sha1) {
  return q.Many<Medium>(ctx, findNonLocalBySha1, sha1);
}

Result<std::vector<Medium>> FindRemoteOnlyByFileName(const Queries& q, const Context& ctx,
                                                     const std::string& fileName) {
  return q.Many<Medium>(ctx, findRemoteOnlyByFileName, fileName);
}

// The elements are optional because the column can be NULL, but the statement filters NULL out, so
// each returned element holds a value.
Result<std::vector<std::optional<std::string>>> GetAllLocalIdentifiers(const Queries& q, const Context& ctx) {
  return q.Many<std::optional<std::string>>(ctx, getAllLocalIdentifiers);
}

Result<std::vector<GetMediaHashesRow>> GetMediaHashes(const Queries& q, const Context& ctx) {
  return q.Many<GetMediaHashesRow>(ctx, getMediaHashes);
}

Result<Medium> InsertNotImportedItem(const Queries& q, const Context& ctx, const InsertNotImportedItemParams& arg) {
  // The insert itself returns no columns, so findMediaById goes along to read the new row. The
  // caller gets the id and the column defaults from the database, and needs that id to work out
  // the sort key.
  return q.InsertOne<Medium>(ctx, insertNotImportedItem, findMediaById, arg);
}

Error SetMediaSha1(const Queries& q, const Context& ctx, const SetMediaSha1Params& arg) {
  return q.Exec(ctx, setMediaSha1, arg);
}

Error SetImportData(const Queries& q, const Context& ctx, const SetImportDataParams& arg) {
  return q.Exec(ctx, setImportData, arg);
}

Error SetMediaLocalReference(const Queries& q, const Context& ctx, const SetMediaLocalReferenceParams& arg) {
  return q.Exec(ctx, setMediaLocalReference, arg);
}

Error SetMediaLocalBucket(const Queries& q, const Context& ctx, const SetMediaLocalBucketParams& arg) {
  return q.Exec(ctx, setMediaLocalBucket, arg);
}

Error SetMediaLocalSize(const Queries& q, const Context& ctx, const SetMediaLocalSizeParams& arg) {
  return q.Exec(ctx, setMediaLocalSize, arg);
}

Error SetMissingMediaLocalSize(const Queries& q, const Context& ctx, const SetMissingMediaLocalSizeParams& arg) {
  // Succeeds whether or not the size was written; a caller that must know has to read the row.
  return q.Exec(ctx, setMissingMediaLocalSize, arg);
}

Error SetMediaLocalSizeAndSortOrder(const Queries& q, const Context& ctx,
                                    const SetMediaLocalSizeAndSortOrderParams& arg) {
  return q.Exec(ctx, setMediaLocalSizeAndSortOrder, arg);
}

Error DeleteNotImportedItem(const Queries& q, const Context& ctx, const std::optional<std::string>& localReference) {
  // An absent reference deletes nothing, since a comparison with NULL is never true. The result
  // does not tell whether a row was deleted.
  return q.Exec(ctx, deleteNotImportedItem, localReference);
}

Result<int64_t> DeleteNotImportedMediaByType(const Queries& q, const Context& ctx, int64_t type) {
  // ExecRows in place of Exec, because the caller is told how many rows went; 0 is a normal result
  // and not an error.
  return q.ExecRows(ctx, deleteNotImportedMediaByType, type);
}

}  // namespace orvanta::db
