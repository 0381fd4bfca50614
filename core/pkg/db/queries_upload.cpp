/*
 * Runs the SQL behind the upload queue and the removal of media, as constants handed to the
 * caller's Queries by thin functions. The queue is the set of media rows in state -5; error_count
 * and a row in upload_content_failures decide whether an item is still offered. Announcements tie
 * a medium to a remote id and key, and later to checksums. Removal goes in steps: emptyTrash moves
 * rows to state 3 as dirty, tombstoneMediaById clears the mark, and clearTombstoneMedia deletes
 * them. The face embedding deletes look up the media rows, so they have to run before those rows
 * go.
 */
#include "db/queries_upload.h"

#include "db/media_columns.h"

namespace orvanta::db {

namespace {

// Has no RETURNING clause, so InsertOne is also given insertedMedium, which reads the new row by
// its id with the full column list.
constexpr OneQuery insertMediaUpload =
    "-- name: InsertMediaUpload :one\n"
    "INSERT INTO media (local_reference, local_size, file_name, local_bucket, type, state, sha1, xxh3, ts, meta_data, liked)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n";

constexpr OneQuery insertedMedium = "-- name: FindMediaById :one\n" ORVANTA_FIND_MEDIA_BY_ID_SQL;

// Pages by id: pass the last id received as the lower bound. With ids 3, 7 and 9 and a limit of 2,
// a bound of 0 gives 3 and 7, and a bound of 7 gives 9. Items that leave the queue between two
// pages do not shift the later ones, as they would with OFFSET. The error limit is exclusive: 3
// admits error counts 0, 1 and 2.
constexpr ManyQuery getUnfinishedItems =
    "-- name: GetUnfinishedItems :many\n"
    "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media\n"
    "WHERE state = -5 AND remote_id IS NULL AND error_count < ? AND type = ? AND id > ?\n"
    "AND id NOT IN (SELECT media_id FROM upload_content_failures)\n"
    "ORDER BY id ASC LIMIT ?\n";

// Does not look at remote_id, so a row in state -5 that already has a remote id is counted here
// but is not in getUnfinishedItems or getUploadCount.
constexpr OneQuery countUnfinishedItems = R"(-- name: CountUnfinishedItems :one
SELECT COUNT(*) FROM media WHERE state = -5 AND error_count < ?
AND id NOT IN (SELECT media_id FROM upload_content_failures)
)";

constexpr OneQuery countUnfinishedItemsByType = R"(-- name: CountUnfinishedItemsByType :one
SELECT COUNT(*) FROM media WHERE state = -5 AND error_count < ? AND type = ?
AND id NOT IN (SELECT media_id FROM upload_content_failures)
)";

// Counts across types what getUnfinishedItems would list for the same error limit.
constexpr OneQuery getUploadCount = R"(-- name: GetUploadCount :one
SELECT COUNT(*) FROM media WHERE remote_id IS NULL AND state = -5 AND error_count < ?
AND id NOT IN (SELECT media_id FROM upload_content_failures)
)";

// Together with getFailedUploadCount this splits the rows in state -5 without a remote id by
// error_count, 0 here and above 0 there. Neither looks at upload_content_failures, so their sum
// can exceed getUploadCount.
constexpr OneQuery getWaitingUploadCount = R"(-- name: GetWaitingUploadCount :one
SELECT COUNT(*) FROM media WHERE remote_id IS NULL AND state = -5 AND error_count = 0
)";

constexpr OneQuery getFailedUploadCount = R"(-- name: GetFailedUploadCount :one
SELECT COUNT(*) FROM media WHERE remote_id IS NULL AND state = -5 AND error_count > 0
)";

constexpr OneQuery getMediaCount = R"(-- name: GetMediaCount :one
SELECT COUNT(*) FROM media WHERE state = 1 AND type = ?
)";

// The caller chooses the state, and remote_id plays no part. Items marked in
// upload_content_failures are left out whatever their error count.
constexpr ManyQuery getUploads = "-- name: GetUploads :many\n"
                                 "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media\n"
                                 "WHERE state = ? AND error_count < ?\n"
                                 "AND id NOT IN (SELECT media_id FROM upload_content_failures)\n"
                                 "ORDER BY sort_order DESC\n";

constexpr ManyQuery getAllMediaWithState = "-- name: GetAllMediaWithState :many\n"
                                           "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media WHERE state = ?\n";

// Looks at error_count alone, so rows in other states than -5 and rows with a remote id are listed
// as well; getFailedWaitingUploads is the narrower list.
constexpr ManyQuery getFailedUploads = "-- name: GetFailedUploads :many\n"
                                       "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media\n"
                                       "WHERE error_count > 0 ORDER BY sort_order DESC\n";

constexpr ManyQuery getFailedWaitingUploads =
    "-- name: GetFailedWaitingUploads :many\n"
    "SELECT " ORVANTA_MEDIA_COLUMNS
    " FROM media\n"
    "WHERE remote_id IS NULL AND state = -5 AND error_count > 0\n"
    "ORDER BY id ASC\n";

// Selects by state alone: rows below 1 are listed even when their error_count is 0.
constexpr ManyQuery getFailedMedia = "-- name: GetFailedMedia :many\n"
                                     "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media\n"
                                     "WHERE state < 1 ORDER BY sort_order DESC\n";

// The last placeholder is the state the row is expected to be in. If it has changed in the
// meantime, no row matches, nothing is overwritten and the call still succeeds. The count restarts
// at 0, while error_message keeps its text.
constexpr ExecQuery markForUpload = R"(-- name: MarkForUpload :exec
UPDATE media SET state = ?, error_count = 0 WHERE id = ? AND state = ?
)";

// Moves rows one way and does not exchange two states: new state -5 and old state -6 turns the
// rows at -6 into -5 and leaves those already at -5. It covers the whole table in one statement.
constexpr ExecQuery swapNotUploadedBackupState = R"(-- name: SwapNotUploadedBackupState :exec
UPDATE media SET state = ? WHERE state = ?
)";

constexpr ExecQuery setMediaState = R"(-- name: SetMediaState :exec
UPDATE media SET state = ? WHERE id = ?
)";

// The addition happens inside the database, so no count is read first and two increments cannot
// overwrite each other. A row at 2 goes to 3 and so drops out of the lists called with a limit of
// 3.
constexpr ExecQuery uploadIncrementError = R"(-- name: UploadIncrementError :exec
UPDATE media SET error_count = error_count + 1, error_message = ? WHERE id = ?
)";

// Leaves error_count as it is, so a message alone does not take the item out of the queue.
constexpr ExecQuery setMediaErrorMessage = R"(-- name: SetMediaErrorMessage :exec
UPDATE media SET error_message = ? WHERE id = ?
)";

// Items with a content failure keep their count and message; a general retry does not bring them
// back. NOT IN gives no match at all if its list contains NULL, so media_id must not be NULL
// there.
constexpr ExecQuery resetUploadErrors = R"(-- name: ResetUploadErrors :exec
UPDATE media SET error_count = 0, error_message = NULL
WHERE id NOT IN (SELECT media_id FROM upload_content_failures)
)";

// One row per medium: a later failure replaces the fingerprint, and the medium stays excluded from
// the lists that check this table.
constexpr ExecQuery markUploadContentFailed = R"(-- name: MarkUploadContentFailed :exec
INSERT INTO upload_content_failures (media_id, fingerprint) VALUES (?, ?)
ON CONFLICT (media_id) DO UPDATE SET fingerprint = excluded.fingerprint
)";

constexpr OneQuery getUploadContentFailure = R"(-- name: GetUploadContentFailure :one
SELECT fingerprint FROM upload_content_failures WHERE media_id = ?
)";

// Removes the mark and nothing else. The media row's error_count stays, so an item at its limit
// also needs resetUploadError before getUploads offers it again.
constexpr ExecQuery clearUploadContentFailure = R"(-- name: ClearUploadContentFailure :exec
DELETE FROM upload_content_failures WHERE media_id = ?
)";

constexpr ExecQuery clearUploadContentFailures = R"(-- name: ClearUploadContentFailures :exec
DELETE FROM upload_content_failures
)";

// Works by id without looking at upload_content_failures; a marked item gets a count of 0 here but
// stays out of the upload lists until its mark is cleared.
constexpr ExecQuery resetUploadError = R"(-- name: ResetUploadError :exec
UPDATE media SET error_count = 0, error_message = NULL WHERE id = ?
)";

// A new announcement replaces the remote id and key together and drops the checksums, because
// those belonged to the earlier remote id.
constexpr ExecQuery recordUploadAnnouncement = R"(-- name: RecordUploadAnnouncement :exec
INSERT INTO upload_announcements (media_id, remote_id, media_key, checksums) VALUES (?, ?, ?, NULL)
ON CONFLICT (media_id) DO UPDATE SET remote_id = excluded.remote_id, media_key = excluded.media_key, checksums = NULL
)";

// Matching remote_id as well keeps late checksums off a newer announcement: after a medium was
// announced as A and then as B, checksums for A match no row and are dropped without an error.
constexpr ExecQuery setUploadAnnouncementChecksums = R"(-- name: SetUploadAnnouncementChecksums :exec
UPDATE upload_announcements SET checksums = ? WHERE media_id = ? AND remote_id = ?
)";

constexpr ManyQuery getUploadAnnouncements = R"(-- name: GetUploadAnnouncements :many
SELECT media_id, remote_id, media_key, checksums FROM upload_announcements ORDER BY media_id
)";

// Run as a list although media_id is unique, so a medium without an announcement gives an empty
// vector and not an error.
constexpr ManyQuery getUploadAnnouncement = R"(-- name: GetUploadAnnouncement :many
SELECT media_id, remote_id, media_key, checksums FROM upload_announcements WHERE media_id = ?
)";

// The remote id guards this as well: finishing an older upload does not delete the announcement
// that replaced it.
constexpr ExecQuery deleteUploadAnnouncement = R"(-- name: DeleteUploadAnnouncement :exec
DELETE FROM upload_announcements WHERE media_id = ? AND remote_id = ?
)";

constexpr ExecQuery clearUploadAnnouncements = R"(-- name: ClearUploadAnnouncements :exec
DELETE FROM upload_announcements
)";

// Rows from a share stay in state 2. The others become dirty, and clearTombstoneMedia skips dirty
// rows, so they outlive a cleanup until tombstoneMediaById has cleared the mark.
constexpr ExecQuery emptyTrash = R"(-- name: EmptyTrash :exec
UPDATE media SET state = 3, updated_at = ?, dirty = 1 WHERE state = 2 AND NOT from_share
)";

// Clears dirty along with setting state 3, which makes the row eligible for the next
// clearTombstoneMedia.
constexpr ExecQuery tombstoneMediaById = R"(-- name: TombstoneMediaById :exec
UPDATE media SET state = 3, dirty = 0 WHERE id = ?
)";

constexpr ExecQuery clearTombstoneMedia = R"(-- name: ClearTombstoneMedia :exec
DELETE FROM media WHERE state = 3 AND dirty = 0
)";

constexpr ExecQuery deleteMediaById = R"(-- name: DeleteMediaById :exec
DELETE FROM media WHERE id = ?
)";

constexpr ExecQuery deleteMediaByRemoteId = R"(-- name: DeleteMediaByRemoteId :exec
DELETE FROM media WHERE remote_id = ?
)";

constexpr ExecQuery clearAllMedias = R"(-- name: ClearAllMedias :exec
DELETE FROM media
)";

// Uses the same condition as clearTombstoneMedia and has to run first: afterwards the subquery
// finds no ids and the embeddings would stay behind.
constexpr ExecQuery deleteTombstoneFaceEmbeddings = R"(-- name: DeleteTombstoneFaceEmbeddings :exec
DELETE FROM face_embeddings WHERE media_id IN (SELECT id FROM media WHERE state = 3 AND dirty = 0)
)";

// The state test spares media in state 1 and above that share the local reference.
constexpr ExecQuery deleteNotImportedItemFaceEmbeddings = R"(-- name: DeleteNotImportedItemFaceEmbeddings :exec
DELETE FROM face_embeddings WHERE media_id IN (SELECT id FROM media WHERE local_reference = ? AND state < 1)
)";

constexpr ExecQuery deleteNotImportedFaceEmbeddingsByType = R"(-- name: DeleteNotImportedFaceEmbeddingsByType :exec
DELETE FROM face_embeddings WHERE media_id IN (SELECT id FROM media WHERE type = ? AND state < 1)
)";

constexpr ExecQuery deleteNotImportedFaceEmbeddingsByCollection = R"(-- name: DeleteNotImportedFaceEmbeddingsByCollection :exec
DELETE FROM face_embeddings WHERE media_id IN (SELECT id FROM media WHERE local_bucket = ? AND state < 1)
)";

}  // namespace

Result<Medium> InsertMediaUpload(const Queries& q, const Context& ctx, const InsertMediaUploadParams& arg) {
  // The result is the row as stored, read back after the insert, so it carries the new id and the
  // defaults of columns the insert does not name.
  return q.InsertOne<Medium>(ctx, insertMediaUpload, insertedMedium, arg);
}

Result<std::vector<Medium>> GetUnfinishedItems(const Queries& q, const Context& ctx,
                                               const GetUnfinishedItemsParams& arg) {
  return q.Many<Medium>(ctx, getUnfinishedItems, arg);
}

Result<int64_t> CountUnfinishedItems(const Queries& q, const Context& ctx, int64_t errorCount) {
  return q.One<int64_t>(ctx, countUnfinishedItems, errorCount);
}

Result<int64_t> CountUnfinishedItemsByType(const Queries& q, const Context& ctx,
                                           const CountUnfinishedItemsByTypeParams& arg) {
  return q.One<int64_t>(ctx, countUnfinishedItemsByType, arg);
}

Result<int64_t> GetUploadCount(const Queries& q, const Context& ctx, int64_t errorCount) {
  return q.One<int64_t>(ctx, getUploadCount, errorCount);
}

Result<int64_t> GetWaitingUploadCount(const Queries& q, const Context& ctx) {
  return q.One<int64_t>(ctx, getWaitingUploadCount);
}

Result<int64_t> GetFailedUploadCount(const Queries& q, const Context& ctx) {
  return q.One<int64_t>(ctx, getFailedUploadCount);
}

Result<int64_t> GetMediaCount(const Queries& q, const Context& ctx, int64_t type) {
  return q.One<int64_t>(ctx, getMediaCount, type);
}

Result<std::vector<Medium>> GetUploads(const Queries& q, const Context& ctx, const GetUploadsParams& arg) {
  return q.Many<Medium>(ctx, getUploads, arg);
}

Result<std::vector<Medium>> GetAllMediaWithState(const Queries& q, const Context& ctx, MediaState state) {
  return q.Many<Medium>(ctx, getAllMediaWithState, state);
}

Result<std::vector<Medium>> GetFailedUploads(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getFailedUploads);
}

Result<std::vector<Medium>> GetFailedWaitingUploads(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getFailedWaitingUploads);
}

Result<std::vector<Medium>> GetFailedMedia(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getFailedMedia);
}

Error MarkForUpload(const Queries& q, const Context& ctx, const MarkForUploadParams& arg) {
  return q.Exec(ctx, markForUpload, arg);
}

Error SwapNotUploadedBackupState(const Queries& q, const Context& ctx, const SwapNotUploadedBackupStateParams& arg) {
  return q.Exec(ctx, swapNotUploadedBackupState, arg);
}

Error SetMediaState(const Queries& q, const Context& ctx, const SetMediaStateParams& arg) {
  return q.Exec(ctx, setMediaState, arg);
}

Error UploadIncrementError(const Queries& q, const Context& ctx, const UploadIncrementErrorParams& arg) {
  return q.Exec(ctx, uploadIncrementError, arg);
}

Error SetMediaErrorMessage(const Queries& q, const Context& ctx, const SetMediaErrorMessageParams& arg) {
  return q.Exec(ctx, setMediaErrorMessage, arg);
}

Error ResetUploadErrors(const Queries& q, const Context& ctx) { return q.Exec(ctx, resetUploadErrors); }

Error MarkUploadContentFailed(const Queries& q, const Context& ctx, int64_t mediaId, const std::string& fingerprint) {
  return q.Exec(ctx, markUploadContentFailed, mediaId, fingerprint);
}

Result<std::string> GetUploadContentFailure(const Queries& q, const Context& ctx, int64_t mediaId) {
  // A medium without a failure mark has no row, which One reports as an error; callers have to
  // tell that case from a real database failure.
  return q.One<std::string>(ctx, getUploadContentFailure, mediaId);
}

Error ClearUploadContentFailure(const Queries& q, const Context& ctx, int64_t mediaId) {
  return q.Exec(ctx, clearUploadContentFailure, mediaId);
}

Error ClearUploadContentFailures(const Queries& q, const Context& ctx) {
  return q.Exec(ctx, clearUploadContentFailures);
}

Error ResetUploadError(const Queries& q, const Context& ctx, int64_t mediaId) {
  return q.Exec(ctx, resetUploadError, mediaId);
}

Error RecordUploadAnnouncement(const Queries& q, const Context& ctx, int64_t mediaId, const std::string& remoteId,
                               const Bytes& mediaKey) {
  // The arguments fill the placeholders in this order: medium, remote id, key. The checksums are a
  // literal NULL in the SQL and take no argument.
  return q.Exec(ctx, recordUploadAnnouncement, mediaId, remoteId, mediaKey);
}

Error SetUploadAnnouncementChecksums(const Queries& q, const Context& ctx, int64_t mediaId,
                                     const std::string& remoteId, const std::string& checksums) {
  // The order differs from the function's parameters because SET comes before WHERE in the SQL.
  // Remote id and checksums are both strings, so swapping them would compile.
  return q.Exec(ctx, setUploadAnnouncementChecksums, checksums, mediaId, remoteId);
}

Result<std::vector<UploadAnnouncement>> GetUploadAnnouncements(const Queries& q, const Context& ctx) {
  return q.Many<UploadAnnouncement>(ctx, getUploadAnnouncements);
}

Result<std::vector<UploadAnnouncement>> GetUploadAnnouncement(const Queries& q, const Context& ctx, int64_t mediaId) {
  return q.Many<UploadAnnouncement>(ctx, getUploadAnnouncement, mediaId);
}

Error DeleteUploadAnnouncement(const Queries& q, const Context& ctx, int64_t mediaId, const std::string& remoteId) {
  return q.Exec(ctx, deleteUploadAnnouncement, mediaId, remoteId);
}

Error ClearUploadAnnouncements(const Queries& q, const Context& ctx) { return q.Exec(ctx, clearUploadAnnouncements); }

Error EmptyTrash(const Queries& q, const Context& ctx, const std::optional<Time>& updatedAt) {
  return q.Exec(ctx, emptyTrash, updatedAt);
}

Error TombstoneMediaById(const Queries& q, const Context& ctx, int64_t id) {
  return q.Exec(ctx, tombstoneMediaById, id);
}

Error ClearTombstoneMedia(const Queries& q, const Context& ctx) { return q.Exec(ctx, clearTombstoneMedia); }

Error DeleteMediaById(const Queries& q, const Context& ctx, int64_t id) { return q.Exec(ctx, deleteMediaById, id); }

// An absent id compares as NULL, and = NULL is true for no row, so media without a remote id are
// not deleted by it.
Error DeleteMediaByRemoteId(const Queries& q, const Context& ctx, const std::optional<std::string>& remoteID) {
  return q.Exec(ctx, deleteMediaByRemoteId, remoteID);
}

Error ClearAllMedias(const Queries& q, const Context& ctx) { return q.Exec(ctx, clearAllMedias); }

Error DeleteTombstoneFaceEmbeddings(const Queries& q, const Context& ctx) {
  return q.Exec(ctx, deleteTombstoneFaceEmbeddings);
}

// As with the remote id, an absent local reference matches nothing, even rows whose own reference
// is NULL.
Error DeleteNotImportedItemFaceEmbeddings(const Queries& q, const Context& ctx,
                                          const std::optional<std::string>& localReference) {
  return q.Exec(ctx, deleteNotImportedItemFaceEmbeddings, localReference);
}

Error DeleteNotImportedFaceEmbeddingsByType(const Queries& q, const Context& ctx, int64_t type) {
  return q.Exec(ctx, deleteNotImportedFaceEmbeddingsByType, type);
}

Error DeleteNotImportedFaceEmbeddingsByCollection(const Queries& q, const Context& ctx, const std::string& localBucket) {
  return q.Exec(ctx, deleteNotImportedFaceEmbeddingsByCollection, localBucket);
}

}  // namespace orvanta::db
