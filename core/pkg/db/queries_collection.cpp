/*
 * Holds the SQL for collections and for the media in them, with one typed function per statement
 * that passes its constant and arguments to Queries. Deletion has two forms: a soft one sets state
 * 1 and dirty 1 and keeps the row so that it can still be listed as changed, a hard one removes
 * it. Statements for local edits set dirty, those that store remote data mostly clear it or leave
 * it alone. Arguments are bound and columns read by position, so a changed column list or
 * placeholder order needs the same change in the matching struct.
 */
#include "db/queries_collection.h"

#include "db/media_columns.h"
#include "db/media_columns_m.h"

namespace orvanta::db {

namespace {

// Has no SELECT in front, so it also serves the RETURNING clauses. The column "key" is quoted
// because KEY is an SQL keyword.
#define COLLECTION_COLUMNS                                                                                   \
  "id, name, remote_id, cover_media_id, dirty, updated_at, version, state, \"key\", is_adhoc, owner_id, " \
  "received_share, permission, share_id, share_link"
// The same columns in the same order, qualified because the join with user would make shared names
// such as remote_id ambiguous. Both lists must be changed together.
#define C_COLLECTION_COLUMNS                                                                                      \
  "c.id, c.name, c.remote_id, c.cover_media_id, c.dirty, c.updated_at, c.version, c.state, c.\"key\", "          \
  "c.is_adhoc, c.owner_id, c.received_share, c.permission, c.share_id, c.share_link"
// The LEFT JOIN keeps collections whose owner is unset or has no user row; their first and last
// name are then NULL. The text ends in a line break, so a WHERE clause can follow directly.
#define WITH_OWNER \
  "SELECT " C_COLLECTION_COLUMNS ", u.first_name, u.last_name\nFROM collection c LEFT JOIN user u ON u.remote_id = c.owner_id\n"
// One order for all reads of a membership, including the RETURNING clause of
// insertCollectionMediaRemoteInfo.
#define MEMBERSHIP_COLUMNS "media_id, collection_id, remote_id, dirty, state, updated_at, version"
#define EXPORT_MEDIA_COLUMNS "m.id, m.remote_id, m.state, m.type, m.format, m.file_name, m.hidden"
// The test on cm.state must stand in the ON clause. A medium whose only membership has state 1
// then finds no partner, its cm columns are NULL, and it counts as being in no collection. Moved
// to WHERE, the test would discard exactly these media.
#define NOT_IN_ANY_COLLECTION "FROM media m LEFT JOIN collection_media cm ON m.id = cm.media_id AND cm.state = 0\n"

// ---- Collections ----

constexpr OneQuery findCollectionById = "-- name: FindCollectionById :one\n"
                                        "SELECT " COLLECTION_COLUMNS " FROM collection WHERE id = ?\n";

// A NULL argument matches nothing, not even collections that have no remote id, because in SQL
// nothing equals NULL.
constexpr OneQuery findCollectionByRemoteId = "-- name: FindCollectionByRemoteId :one\n"
                                              "SELECT " COLLECTION_COLUMNS " FROM collection WHERE remote_id = ?\n";

// "Trip" finds "TRIP"; SQLite's built-in LOWER folds ASCII letters only. Names need not be unique,
// hence a list, and deleted collections are part of it.
constexpr ManyQuery findCollectionByName = "-- name: FindCollectionByName :many\n"
                                           "SELECT " COLLECTION_COLUMNS
                                           " FROM collection WHERE LOWER(name) = LOWER(?)\n";

// Leaves out deleted, received and ad hoc collections. When several share the name, the order by
// id makes the lowest id come first each time.
constexpr ManyQuery findOwnCollectionByName = "-- name: FindOwnCollectionByName :many\n"
                                              "SELECT " COLLECTION_COLUMNS
                                              " FROM collection\n"
                                              "WHERE LOWER(name) = LOWER(?) AND state = 0 AND NOT received_share "
                                              "AND NOT is_adhoc\nORDER BY id\n";

// State is not tested, so collections marked by deleteRemoteCollection are delivered too. The
// oldest change comes first.
constexpr ManyQuery getDirtyCollections = "-- name: GetDirtyCollections :many\n"
                                          "SELECT " COLLECTION_COLUMNS
                                          " FROM collection WHERE dirty = 1 ORDER BY updated_at ASC\n";

// The missing remote id alone decides, whatever dirty and state say; setRemoteCollectionInfo takes
// a collection off this list by storing an id.
constexpr ManyQuery getNewLocalCollections = "-- name: GetNewLocalCollections :many\n"
                                             "SELECT " COLLECTION_COLUMNS
                                             " FROM collection WHERE remote_id IS NULL ORDER BY updated_at ASC\n";

// Finds collections in any state, ad hoc ones included, unlike the two lists that follow.
constexpr OneQuery getCollectionById = "-- name: GetCollectionById :one\n" WITH_OWNER "WHERE c.id = ?\n";

constexpr ManyQuery getCollections = "-- name: GetCollections :many\n" WITH_OWNER
                                     "WHERE c.state = 0 AND c.is_adhoc = FALSE\nORDER BY c.id DESC\n";

// The parentheses are needed because AND binds tighter than OR. Without them any collection with
// permission 1 would pass, even a deleted or ad hoc one.
constexpr ManyQuery getWritableCollections =
    "-- name: GetWritableCollections :many\n" WITH_OWNER
    "WHERE c.state = 0 AND c.is_adhoc = FALSE AND (not c.received_share or c.permission = 1)\nORDER BY c.id DESC\n";

// No remote id is written, so getNewLocalCollections picks the collection up; the closing 1 is
// dirty.
constexpr OneQuery insertLocalCollection = "-- name: InsertLocalCollection :one\n"
                                           "INSERT INTO collection (name, updated_at, \"key\", dirty) VALUES (?, ?, ?, 1)\n"
                                           "RETURNING " COLLECTION_COLUMNS "\n";

// Neither dirty nor state is named, so both start with their column defaults.
constexpr OneQuery insertRemoteCollection =
    "-- name: InsertRemoteCollection :one\n"
    "INSERT INTO collection (name, remote_id, cover_media_id, \"key\", updated_at, version, is_adhoc)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?)\n"
    "RETURNING " COLLECTION_COLUMNS "\n";

// Eleven placeholders are followed by the constants for received_share (1) and dirty (0). A new
// bound column must go in before those two, or the values shift.
constexpr OneQuery insertReceivedShare =
    "-- name: InsertReceivedShare :one\n"
    "INSERT INTO collection (name, remote_id, cover_media_id, \"key\", updated_at, version, is_adhoc, owner_id, "
    "permission, share_id, share_link, received_share, dirty)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0)\n"
    "RETURNING " COLLECTION_COLUMNS "\n";

// Overwrites name and cover and clears dirty in the same step, so a local edit still waiting at
// that moment is replaced and no longer listed.
constexpr ExecRowsQuery setRemoteCollectionInfo = R"(-- name: SetRemoteCollectionInfo :execrows
UPDATE collection SET name = ?, cover_media_id = ?, updated_at = ?, version = ?, remote_id = ?, dirty = 0 WHERE id = ?
)";

// Also stores the permission, since that value decides whether updateCollectionCover may change
// the share and whether getWritableCollections lists it.
constexpr ExecRowsQuery setReceivedShareInfo = R"(-- name: SetReceivedShareInfo :execrows
UPDATE collection SET name = ?, cover_media_id = ?, updated_at = ?, version = ?, remote_id = ?, permission = ?, dirty = 0
WHERE id = ?
)";

// For a received share the condition matches no row: the name stays, nothing becomes dirty, and no
// error is raised.
constexpr ExecQuery updateCollectionName = R"(-- name: UpdateCollectionName :exec
UPDATE collection SET name = ?, updated_at = ?, dirty = 1 WHERE id = ? AND NOT received_share
)";

// Wider than the rule for names: a received share with permission 1 may get a new cover. For own
// collections the permission plays no part.
constexpr ExecQuery updateCollectionCover = R"(-- name: UpdateCollectionCover :exec
UPDATE collection SET cover_media_id = ?, updated_at = ?, dirty = 1
WHERE id = ? AND (NOT received_share OR permission = 1)
)";

// Touches neither dirty nor updated_at, so a cover set this way does not look like a local change.
constexpr ExecQuery updateCollectionCoverRemote = R"(-- name: UpdateCollectionCoverRemote :exec
UPDATE collection SET cover_media_id = ? WHERE id = ?
)";

constexpr ExecQuery setCollectionVersion = R"(-- name: SetCollectionVersion :exec
UPDATE collection SET version = ? WHERE id = ?
)";

// Collections without a remote id need no mark, as getNewLocalCollections finds them anyway. Those
// already dirty are skipped, and a NULL cover id matches nothing.
constexpr ExecQuery markCollectionsDirtyByCoverMedia = R"(-- name: MarkCollectionsDirtyByCoverMedia :exec
UPDATE collection SET dirty = 1 WHERE cover_media_id = ? AND remote_id IS NOT NULL AND dirty = 0
)";

// Leaves dirty and updated_at as they are, so storing a link does not put the collection in the
// changed list.
constexpr ExecQuery setCollectionShareLink = R"(-- name: SetCollectionShareLink :exec
UPDATE collection SET share_link = ? WHERE id = ?
)";

// Removes the row at once, so no dirty mark remains from which the deletion could be passed on;
// deleteRemoteCollection is the form that keeps one.
constexpr ExecQuery deleteLocalCollection = R"(-- name: DeleteLocalCollection :exec
DELETE FROM collection WHERE id = ?
)";

// Keeps the row: state 1 hides it from getCollections, dirty 1 brings it into getDirtyCollections.
// updated_at stays, so its place in that list follows the last earlier change.
constexpr ExecQuery deleteRemoteCollection = R"(-- name: DeleteRemoteCollection :exec
UPDATE collection SET dirty = 1, state = 1 WHERE id = ?
)";

// Names the collection table only; memberships have their own statement, clearCollectionMedia.
constexpr ExecQuery clearLocalCollections = R"(-- name: ClearLocalCollections :exec
DELETE FROM collection
)";

constexpr ManyQuery dumpCollections = "-- name: DumpCollections :many\n"
                                      "SELECT " COLLECTION_COLUMNS " FROM collection\n";

// ---- Memberships ----

constexpr ExecQuery addMediaToCollection = R"(-- name: AddMediaToCollection :exec
INSERT INTO collection_media (collection_id, media_id, version, updated_at, dirty) VALUES (?, ?, 0, ?, 1)
)";

// The membership stays as a row with state 1, because getDirtyCollectionMedia can report a removal
// only while the row exists.
constexpr ExecQuery removeMediaFromCollection = R"(-- name: RemoveMediaFromCollection :exec
UPDATE collection_media SET state = 1, dirty = 1, updated_at = ? WHERE collection_id = ? AND media_id = ?
)";

// Here the medium is bound before the collection, the reverse of removeMediaFromCollection. Both
// ids are integers, so a mix-up would compile and update the wrong row or none.
constexpr ExecQuery setCollectionMediaState = R"(-- name: SetCollectionMediaState :exec
UPDATE collection_media SET dirty = 1, updated_at = ?, state = ? WHERE media_id = ? AND collection_id = ?
)";

// Removes the row for good, whatever its state or dirty mark.
constexpr ExecQuery deleteCollectionMedia = R"(-- name: DeleteCollectionMedia :exec
DELETE FROM collection_media WHERE media_id = ? AND collection_id = ?
)";

// Clears the mark whatever the state, and leaves state, version and updated_at as they were.
constexpr ExecQuery resetCollectionMediaDirty = R"(-- name: ResetCollectionMediaDirty :exec
UPDATE collection_media SET dirty = 0 WHERE media_id = ? AND collection_id = ?
)";

// Takes over state, version and time together and clears dirty, so a local change to the same
// membership is overwritten. An unknown pair updates nothing; insertCollectionMediaRemoteInfo adds
// one.
constexpr ExecQuery setCollectionMediaRemoteInfo = R"(-- name: SetCollectionMediaRemoteInfo :exec
UPDATE collection_media SET state = ?, version = ?, updated_at = ?, dirty = 0 WHERE collection_id = ? AND media_id = ?
)";

// Changes the version alone; a pending dirty mark survives.
constexpr ExecQuery setCollectionMediaVersion = R"(-- name: SetCollectionMediaVersion :exec
UPDATE collection_media SET version = ? WHERE collection_id = ? AND media_id = ?
)";

// The five bound values are followed by dirty 0, so a membership stored this way is not reported
// by getDirtyCollectionMedia.
constexpr OneQuery insertCollectionMediaRemoteInfo =
    "-- name: InsertCollectionMediaRemoteInfo :one\n"
    "INSERT INTO collection_media (collection_id, media_id, state, version, updated_at, dirty) VALUES (?, ?, ?, ?, ?, 0)\n"
    "RETURNING " MEMBERSHIP_COLUMNS "\n";

constexpr ExecQuery clearCollectionMedia = R"(-- name: ClearCollectionMedia :exec
DELETE FROM collection_media
)";

constexpr ManyQuery dumpCollectionMedia = "-- name: DumpCollectionMedia :many\n"
                                          "SELECT " MEMBERSHIP_COLUMNS " FROM collection_media\n";

// Finds the membership in any state, so the caller must look at State to tell a removed one from a
// current one.
constexpr OneQuery findCollectionMediaByCollectionIdMediaId =
    "-- name: FindCollectionMediaByCollectionIdMediaId :one\n"
    "SELECT " MEMBERSHIP_COLUMNS " FROM collection_media WHERE collection_id = ? AND media_id = ?\n";

// If several rows exist for the pair, the descending order puts the latest first.
constexpr OneQuery getCollectionMedia = "-- name: GetCollectionMedia :one\n"
                                        "SELECT " MEMBERSHIP_COLUMNS
                                        " FROM collection_media WHERE collection_id = ? AND media_id = ?\n"
                                        "ORDER BY updated_at DESC\n";

constexpr ManyQuery getCollectionForMedia = R"(-- name: GetCollectionForMedia :many
SELECT collection_id FROM collection_media WHERE media_id = ? AND state = 0
)";

// Removed memberships and media with a state above 1 drop out, but hidden media stay in: hidden is
// not tested here.
constexpr ManyQuery getMediaForCollection = "-- name: GetMediaForCollection :many\n"
                                            "SELECT " ORVANTA_M_MEDIA_COLUMNS
                                            " FROM media m\n"
                                            "INNER JOIN collection_media cm ON cm.media_id = m.id\n"
                                            "WHERE cm.collection_id = ? AND cm.state = 0 AND m.state <= 1\n"
                                            "ORDER BY m.sort_order DESC\n";

// Reads the memberships alone, so the state and the hidden flag of the media are not considered,
// unlike in getAllCoverMediaIds.
constexpr ManyQuery getCoverMediaIds = R"(-- name: GetCoverMediaIds :many
SELECT media_id FROM collection_media WHERE collection_id = ? AND state = 0 ORDER BY updated_at DESC LIMIT ?
)";

// Numbers the memberships of each collection from 1, latest first, and keeps four: of six visible
// media, numbers 1 to 4 remain. The inner query is needed because WHERE cannot refer to a window
// function at its own level. Filtering before the numbering keeps hidden media from using up one
// of the four places.
constexpr ManyQuery getAllCoverMediaIds = R"(-- name: GetAllCoverMediaIds :many
SELECT collection_id, media_id FROM (
  SELECT collection_media.collection_id, collection_media.media_id,
         ROW_NUMBER() OVER (PARTITION BY collection_media.collection_id ORDER BY collection_media.updated_at DESC) AS rn
  FROM collection_media INNER JOIN media ON media.id = collection_media.media_id
  WHERE collection_media.state = 0 AND media.state < 2 AND media.hidden = 0
)
WHERE rn <= 4
)";

// Applies the same conditions as getMediaForCollection, so the count agrees with that list. A
// collection with nothing to count has no row here, and the caller must take its absence as zero.
constexpr ManyQuery getCollectionMediaCount = R"(-- name: GetCollectionMediaCount :many
SELECT cm.collection_id, COUNT(*) AS media_count
FROM collection_media cm INNER JOIN media m ON m.id = cm.media_id
WHERE cm.state = 0 AND m.state <= 1
GROUP BY cm.collection_id
)";

// Without GROUP BY there is exactly one result row, so an empty or unknown collection gives 0.
constexpr OneQuery getCollectionMediaCountForId = R"(-- name: GetCollectionMediaCountForId :one
SELECT COUNT(*) FROM collection_media cm INNER JOIN media m ON m.id = cm.media_id
WHERE cm.collection_id = ? AND cm.state = 0 AND m.state <= 1
)";

// The state parameter separates current memberships (0) from removed ones (1). The inner joins
// skip rows whose collection or medium no longer exists, and m.state > 0 holds back media in state
// 0. The two remote ids may be NULL, as neither is tested.
constexpr ManyQuery getDirtyCollectionMedia = R"(-- name: GetDirtyCollectionMedia :many
SELECT cm.media_id, cm.collection_id, cm.remote_id, cm.dirty, cm.state, cm.updated_at, cm.version,
       c.key as collection_key, c.remote_id as collection_remote_id, m.key as media_key, m.remote_id as media_remote_id
FROM collection_media cm
INNER JOIN collection c ON c.id = cm.collection_id
INNER JOIN media m ON m.id = cm.media_id
WHERE cm.dirty = 1 AND cm.state = ? AND m.state > 0
ORDER BY cm.updated_at DESC
)";

// Gives one row per membership, so a medium in two collections appears twice. Both sides need a
// remote id. Hidden media are included, with the flag among the columns.
constexpr ManyQuery getCollectionMediaAssociations =
    "-- name: GetCollectionMediaAssociations :many\n"
    "SELECT " EXPORT_MEDIA_COLUMNS ", c.id AS collection_id, c.name AS collection_name\n"
    "FROM media m\n"
    "INNER JOIN collection_media cm ON cm.media_id = m.id\n"
    "INNER JOIN collection c ON c.id = cm.collection_id\n"
    "WHERE c.remote_id IS NOT NULL AND m.remote_id IS NOT NULL AND c.state = 0 AND cm.state = 0 AND m.state IN (1,2)\n";

// After the LEFT JOIN, a NULL in cm.media_id marks the media without a current membership. State 2
// is wanted here, while the grid query below stops at 1.
constexpr ManyQuery getMediaWithoutCollection = "-- name: GetMediaWithoutCollection :many\n"
                                                "SELECT " EXPORT_MEDIA_COLUMNS "\n" NOT_IN_ANY_COLLECTION
                                                "WHERE m.state IN (1,2) AND cm.media_id IS NULL\n";

// Leaves out hidden media and those with from_share set, which is what insertReceivedShareMedia
// writes.
constexpr ManyQuery getMediaGridMediaWithoutCollection =
    "-- name: GetMediaGridMediaWithoutCollection :many\n"
    "SELECT " ORVANTA_M_MEDIA_COLUMNS "\n" NOT_IN_ANY_COLLECTION
    "WHERE cm.media_id IS NULL AND m.state <= 1 AND m.hidden = 0 AND NOT m.from_share\n"
    "ORDER BY m.sort_order DESC\n";

// from_share is the constant 1 in sixteenth place, so owner_id, the seventeenth column, takes the
// sixteenth bound value. A column added before it must keep that gap in mind.
constexpr OneQuery insertReceivedShareMedia =
    "-- name: InsertReceivedShareMedia :one\n"
    "INSERT INTO media (sha1, xxh3, file_name, ts, remote_id, key, meta_data, type, state, updated_at, version, "
    "format, liked, hidden, sort_order, from_share, owner_id)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)\n"
    "RETURNING " ORVANTA_MEDIA_COLUMNS "\n";

// Selects by the medium's local_bucket, not by a row of the collection table, and spares media
// whose state is 1 or higher.
constexpr ExecRowsQuery deleteNotImportedMediaByCollection = R"(-- name: DeleteNotImportedMediaByCollection :execrows
DELETE FROM media WHERE local_bucket = ? AND state < 1
)";

#undef COLLECTION_COLUMNS
#undef C_COLLECTION_COLUMNS
#undef WITH_OWNER
#undef MEMBERSHIP_COLUMNS
#undef EXPORT_MEDIA_COLUMNS
#undef NOT_IN_ANY_COLLECTION

}  // namespace

// ---- Collections ----

Result<Collection> FindCollectionById(const Queries& q, const Context& ctx, int64_t id) {
  return q.One<Collection>(ctx, findCollectionById, id);
}

// An absent remoteID is handed on as it is and finds no collection.
Result<Collection> FindCollectionByRemoteId(const Queries& q, const Context& ctx,
                                            const std::optional<std::string>& remoteID) {
  return q.One<Collection>(ctx, findCollectionByRemoteId, remoteID);
}

Result<std::vector<Collection>> FindCollectionByName(const Queries& q, const Context& ctx, const std::string& name) {
  return q.Many<Collection>(ctx, findCollectionByName, name);
}

Result<std::vector<Collection>> FindOwnCollectionByName(const Queries& q, const Context& ctx,
                                                        const std::string& name) {
  return q.Many<Collection>(ctx, findOwnCollectionByName, name);
}

Result<std::vector<Collection>> GetDirtyCollections(const Queries& q, const Context& ctx) {
  return q.Many<Collection>(ctx, getDirtyCollections);
}

Result<std::vector<Collection>> GetNewLocalCollections(const Queries& q, const Context& ctx) {
  return q.Many<Collection>(ctx, getNewLocalCollections);
}

// Returns the owner's name along with the collection, which FindCollectionById does not.
Result<GetCollectionByIdRow> GetCollectionById(const Queries& q, const Context& ctx, int64_t id) {
  return q.One<GetCollectionByIdRow>(ctx, getCollectionById, id);
}

Result<std::vector<GetCollectionsRow>> GetCollections(const Queries& q, const Context& ctx) {
  return q.Many<GetCollectionsRow>(ctx, getCollections);
}

Result<std::vector<GetWritableCollectionsRow>> GetWritableCollections(const Queries& q, const Context& ctx) {
  return q.Many<GetWritableCollectionsRow>(ctx, getWritableCollections);
}

// The returned collection is the stored row, with its new id and the column defaults filled in.
Result<Collection> InsertLocalCollection(const Queries& q, const Context& ctx, const InsertLocalCollectionParams& arg) {
  return q.One<Collection>(ctx, insertLocalCollection, arg);
}

Result<Collection> InsertRemoteCollection(const Queries& q, const Context& ctx,
                                          const InsertRemoteCollectionParams& arg) {
  return q.One<Collection>(ctx, insertRemoteCollection, arg);
}

Result<Collection> InsertReceivedShare(const Queries& q, const Context& ctx, const InsertReceivedShareParams& arg) {
  return q.One<Collection>(ctx, insertReceivedShare, arg);
}

// The result is the number of rows updated: 0 means that no collection has this id, which an Error
// alone would not show.
Result<int64_t> SetRemoteCollectionInfo(const Queries& q, const Context& ctx,
                                        const SetRemoteCollectionInfoParams& arg) {
  return q.ExecRows(ctx, setRemoteCollectionInfo, arg);
}

Result<int64_t> SetReceivedShareInfo(const Queries& q, const Context& ctx, const SetReceivedShareInfoParams& arg) {
  return q.ExecRows(ctx, setReceivedShareInfo, arg);
}

// Success does not prove that the name changed, because Exec does not report that the row was
// skipped as a received share.
Error UpdateCollectionName(const Queries& q, const Context& ctx, const UpdateCollectionNameParams& arg) {
  return q.Exec(ctx, updateCollectionName, arg);
}

Error UpdateCollectionCover(const Queries& q, const Context& ctx, const UpdateCollectionCoverParams& arg) {
  return q.Exec(ctx, updateCollectionCover, arg);
}

Error UpdateCollectionCoverRemote(const Queries& q, const Context& ctx, const UpdateCollectionCoverRemoteParams& arg) {
  return q.Exec(ctx, updateCollectionCoverRemote, arg);
}

Error SetCollectionVersion(const Queries& q, const Context& ctx, const SetCollectionVersionParams& arg) {
  return q.Exec(ctx, setCollectionVersion, arg);
}

Error MarkCollectionsDirtyByCoverMedia(const Queries& q, const Context& ctx, std::optional<int64_t> coverMediaID) {
  return q.Exec(ctx, markCollectionsDirtyByCoverMedia, coverMediaID);
}

Error SetCollectionShareLink(const Queries& q, const Context& ctx, const SetCollectionShareLinkParams& arg) {
  return q.Exec(ctx, setCollectionShareLink, arg);
}

Error DeleteLocalCollection(const Queries& q, const Context& ctx, int64_t id) {
  return q.Exec(ctx, deleteLocalCollection, id);
}

Error DeleteRemoteCollection(const Queries& q, const Context& ctx, int64_t id) {
  return q.Exec(ctx, deleteRemoteCollection, id);
}

Error ClearLocalCollections(const Queries& q, const Context& ctx) { return q.Exec(ctx, clearLocalCollections); }

Result<std::vector<Collection>> DumpCollections(const Queries& q, const Context& ctx) {
  return q.Many<Collection>(ctx, dumpCollections);
}

// ---- Memberships ----

Error AddMediaToCollection(const Queries& q, const Context& ctx, const AddMediaToCollectionParams& arg) {
  return q.Exec(ctx, addMediaToCollection, arg);
}

Error RemoveMediaFromCollection(const Queries& q, const Context& ctx, const RemoveMediaFromCollectionParams& arg) {
  return q.Exec(ctx, removeMediaFromCollection, arg);
}

Error SetCollectionMediaState(const Queries& q, const Context& ctx, const SetCollectionMediaStateParams& arg) {
  return q.Exec(ctx, setCollectionMediaState, arg);
}

Error DeleteCollectionMedia(const Queries& q, const Context& ctx, const DeleteCollectionMediaParams& arg) {
  return q.Exec(ctx, deleteCollectionMedia, arg);
}

Error ResetCollectionMediaDirty(const Queries& q, const Context& ctx, const ResetCollectionMediaDirtyParams& arg) {
  return q.Exec(ctx, resetCollectionMediaDirty, arg);
}

Error SetCollectionMediaRemoteInfo(const Queries& q, const Context& ctx,
                                   const SetCollectionMediaRemoteInfoParams& arg) {
  return q.Exec(ctx, setCollectionMediaRemoteInfo, arg);
}

Error SetCollectionMediaVersion(const Queries& q, const Context& ctx, const SetCollectionMediaVersionParams& arg) {
  return q.Exec(ctx, setCollectionMediaVersion, arg);
}

// Returns the row as stored, so the caller needs no second read to get the full membership.
Result<CollectionMedium> InsertCollectionMediaRemoteInfo(const Queries& q, const Context& ctx,
                                                         const InsertCollectionMediaRemoteInfoParams& arg) {
  return q.One<CollectionMedium>(ctx, insertCollectionMediaRemoteInfo, arg);
}

Error ClearCollectionMedia(const Queries& q, const Context& ctx) { return q.Exec(ctx, clearCollectionMedia); }

// Includes removed memberships, since the statement has no condition at all.
Result<std::vector<CollectionMedium>> DumpCollectionMedia(const Queries& q, const Context& ctx) {
  return q.Many<CollectionMedium>(ctx, dumpCollectionMedia);
}

Result<CollectionMedium> FindCollectionMediaByCollectionIdMediaId(
    const Queries& q, const Context& ctx, const FindCollectionMediaByCollectionIdMediaIdParams& arg) {
  return q.One<CollectionMedium>(ctx, findCollectionMediaByCollectionIdMediaId, arg);
}

Result<CollectionMedium> GetCollectionMedia(const Queries& q, const Context& ctx, const GetCollectionMediaParams& arg) {
  return q.One<CollectionMedium>(ctx, getCollectionMedia, arg);
}

Result<std::vector<int64_t>> GetCollectionForMedia(const Queries& q, const Context& ctx, int64_t mediaID) {
  return q.Many<int64_t>(ctx, getCollectionForMedia, mediaID);
}

Result<std::vector<Medium>> GetMediaForCollection(const Queries& q, const Context& ctx, int64_t collectionID) {
  return q.Many<Medium>(ctx, getMediaForCollection, collectionID);
}

Result<std::vector<int64_t>> GetCoverMediaIds(const Queries& q, const Context& ctx, const GetCoverMediaIdsParams& arg) {
  return q.Many<int64_t>(ctx, getCoverMediaIds, arg);
}

Result<std::vector<GetAllCoverMediaIdsRow>> GetAllCoverMediaIds(const Queries& q, const Context& ctx) {
  return q.Many<GetAllCoverMediaIdsRow>(ctx, getAllCoverMediaIds);
}

Result<std::vector<GetCollectionMediaCountRow>> GetCollectionMediaCount(const Queries& q, const Context& ctx) {
  return q.Many<GetCollectionMediaCountRow>(ctx, getCollectionMediaCount);
}

// A single-row read is enough here because the count yields a row even when nothing matches.
Result<int64_t> GetCollectionMediaCountForId(const Queries& q, const Context& ctx, int64_t collectionID) {
  return q.One<int64_t>(ctx, getCollectionMediaCountForId, collectionID);
}

// The enum is compared with cm.state as a number, so its values must stay those stored in the
// table.
Result<std::vector<GetDirtyCollectionMediaRow>> GetDirtyCollectionMedia(const Queries& q, const Context& ctx,
                                                                        CollectionMediaState state) {
  return q.Many<GetDirtyCollectionMediaRow>(ctx, getDirtyCollectionMedia, state);
}

Result<std::vector<GetCollectionMediaAssociationsRow>> GetCollectionMediaAssociations(const Queries& q,
                                                                                      const Context& ctx) {
  return q.Many<GetCollectionMediaAssociationsRow>(ctx, getCollectionMediaAssociations);
}

Result<std::vector<GetMediaWithoutCollectionRow>> GetMediaWithoutCollection(const Queries& q, const Context& ctx) {
  return q.Many<GetMediaWithoutCollectionRow>(ctx, getMediaWithoutCollection);
}

Result<std::vector<Medium>> GetMediaGridMediaWithoutCollection(const Queries& q, const Context& ctx) {
  return q.Many<Medium>(ctx, getMediaGridMediaWithoutCollection);
}

Result<Medium> InsertReceivedShareMedia(const Queries& q, const Context& ctx,
                                        const InsertReceivedShareMediaParams& arg) {
  return q.One<Medium>(ctx, insertReceivedShareMedia, arg);
}

// Returns how many media were deleted; 0 is a normal result when the bucket holds nothing in state
// 0 or is unknown.
Result<int64_t> DeleteNotImportedMediaByCollection(const Queries& q, const Context& ctx,
                                                   const std::string& localBucket) {
  return q.ExecRows(ctx, deleteNotImportedMediaByCollection, localBucket);
}

}  // namespace orvanta::db
