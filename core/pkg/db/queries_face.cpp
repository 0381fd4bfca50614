/*
 * Holds the SQL for reading, changing and searching the rows of the face_embeddings vector table,
 * and runs it through Queries or hands it out as a prepared statement. Values are bound by
 * position, so parameter records list their fields in placeholder order and row records in column
 * order. The dirty column links the writes to the pending reads: those find media with dirty
 * faces, then the dirty faces of one medium, and the clean statements take the mark away.
 */
#include "db/queries_face.h"

namespace orvanta::db {

namespace {

// The twelve columns must stay in the order of FaceRow's field list, since they are read by
// position: swapping width and height here alone would swap them in the record without an error.
// Text appended to this macro needs its own leading space.
#define FACE_COLUMNS_SQL                                                                                     \
  "SELECT embedding, id, media_id, model, topleft_x, topleft_y, width, height, representation, cluster_id, " \
  "state, core FROM face_embeddings"

// The page statement. The inner k-nearest search carries only conditions that vec0 applies while
// it searches (model, cluster, core, distance bounds), so it returns the k nearest eligible-by-index
// rows; the face itself and the clusters it is excluded from are flagged outside it (vec0 would
// apply them only after picking the k nearest, which empties pages). MATERIALIZED keeps SQLite
// from merging the search into the outer query, whose order vec0 would refuse.
#define FACE_NEIGHBOURS_SQL(coreOnly, lowerBound)                                                             \
  "WITH page AS MATERIALIZED (SELECT embedding, id, cluster_id, distance, core FROM face_embeddings "         \
  "WHERE embedding MATCH ? AND model = ?" coreOnly lowerBound                                                 \
  " AND distance <= ? AND k = ?) "                                                                            \
  "SELECT embedding, id, cluster_id, distance, core, "                                                        \
  "(id = ? OR cluster_id IN (SELECT exc.cluster_id FROM face_cluster_exclusions exc WHERE exc.face_id = ?)) " \
  "FROM page ORDER BY distance, id\n"
// Adds no placeholder, so the core search binds the same GetFaceNeighboursParams as the paged
// ones. Both conditions sit inside the search, so unclustered or non-core faces use up none of the
// k places.
#define FACE_NEIGHBOURS_CORE_ONLY " AND cluster_id != 0 AND core = TRUE"
// The first page starts above 0 (the query vector itself is no neighbour); later pages start at
// the last distance seen, so that faces tied with it that did not fit are not lost.
#define FACE_NEIGHBOURS_FIRST " AND distance > ?"
#define FACE_NEIGHBOURS_NEXT " AND distance >= ?"

constexpr ExecQuery insertFaceEmbedding =
    "-- name: InsertFaceEmbedding :exec\n"
    "INSERT INTO face_embeddings (id, media_id, embedding, model, topleft_x, topleft_y, width, height, "
    "representation, cluster_id, state, dirty, core) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n";

// The id is bound last because its placeholder stands in the WHERE, hence ID closes the parameter
// record. As dirty is not set, an update alone does not bring a clean face into the pending reads;
// that takes MarkFaceEmbeddingDirty as well.
constexpr ExecQuery updateFaceEmbedding =
    "-- name: UpdateFaceEmbedding :exec\n"
    "UPDATE face_embeddings SET embedding = ?, model = ?, topleft_x = ?, topleft_y = ?, "
    "width = ?, height = ?, representation = ?, cluster_id = ?, state = ?, core = ? "
    "WHERE id = ?;\n";

// Sets dirty in the same statement as the cluster, so a move cannot be stored without its mark.
// The core flag is overwritten too: pass the current value to keep it.
constexpr ExecQuery setClusterForFaceEmbedding = R"(-- name: SetClusterForFaceEmbedding :exec
UPDATE face_embeddings SET cluster_id = ?, core = ?, dirty = 1 WHERE id = ?
)";

constexpr ExecQuery markFaceEmbeddingDirty = R"(-- name: MarkFaceEmbeddingDirty :exec
UPDATE face_embeddings SET dirty = 1 WHERE id = ?;
)";

constexpr ExecQuery markFaceEmbeddingClean = R"(-- name: MarkFaceEmbeddingClean :exec
UPDATE face_embeddings SET dirty = 0 WHERE id = ?;
)";

// SQLite treats $1 as a named parameter, numbered by first appearance. As the only one here it
// gets index 1 and binds like a plain ?.
constexpr ExecQuery setFaceEmbeddingsCleanForMedia = R"(-- name: SetFaceEmbeddingsCleanForMedia :exec
UPDATE face_embeddings SET dirty = 0 WHERE media_id = $1;
)";

constexpr ExecQuery deleteFaceEmbeddingsForMedia = R"(-- name: DeleteFaceEmbeddingsForMedia :exec
DELETE FROM face_embeddings WHERE media_id = ?;
)";

// An unknown remote_id makes the subquery NULL, and media_id = NULL matches nothing, so no face is
// deleted. The faces are found through the media row, so this has to run before that row is
// deleted.
constexpr ExecQuery deleteFaceEmbeddingsForRemoteMedia = R"(-- name: DeleteFaceEmbeddingsForRemoteMedia :exec
DELETE FROM face_embeddings WHERE media_id = (SELECT id FROM media WHERE remote_id = ?);
)";

// Has no IF EXISTS, so it fails when the table is absent. Until CreateFaceEmbeddings has run,
// reads and writes of faces fail too.
constexpr ExecQuery dropFaceEmbeddings = R"(-- name: DropFaceEmbeddings :exec
DROP TABLE face_embeddings;
)";

// A vector is 128 float32 values, a blob of 512 bytes, and vec0 refuses other lengths. Columns
// with a + are auxiliary: stored, but not allowed as conditions in a nearest search, unlike model,
// cluster_id and core, which the page statement filters by. No metric is named, so distances are
// vec0's default, Euclidean (L2). IF NOT EXISTS leaves an existing table as it is, rows and
// columns included.
constexpr ExecQuery createFaceEmbeddings = R"(-- name: CreateFaceEmbeddings :exec
CREATE VIRTUAL TABLE IF NOT EXISTS face_embeddings USING vec0(
    embedding float[128],
    id INTEGER PRIMARY KEY,
    media_id INTEGER,
    model INTEGER,
    representation TEXT,
    +topleft_x FLOAT,
    +topleft_y FLOAT,
    +width FLOAT,
    +height FLOAT,
    cluster_id INTEGER DEFAULT 0,
    dirty BOOLEAN DEFAULT TRUE,
    state INTEGER DEFAULT 0,
    core BOOLEAN DEFAULT FALSE,
);
)";

// COUNT gives one row even without a match, so a medium without such faces reads as 0 and not as a
// missing row.
constexpr OneQuery countFacesOfDetector = R"(-- name: CountFacesOfDetector :one
SELECT COUNT(*) FROM face_embeddings WHERE media_id = ? AND (model = ? OR model = ?)
)";

constexpr OneQuery countFaceEmbeddings = R"(-- name: CountFaceEmbeddings :one
SELECT COUNT(*) FROM face_embeddings
)";

constexpr ManyQuery getFaceEmbeddingById = "-- name: GetFaceEmbeddingById :many\n" FACE_COLUMNS_SQL " WHERE id = ?\n";

constexpr ManyQuery getAllFaceEmbeddings = "-- name: GetAllFaceEmbeddings :many\n" FACE_COLUMNS_SQL "\n";

constexpr ManyQuery getFaceEmbeddingsOfModel =
    "-- name: GetFaceEmbeddingsOfModel :many\n" FACE_COLUMNS_SQL " WHERE model = ?\n";

// Relies on 0 standing for no cluster: a NULL cluster_id would fail the comparison and the face
// would not be listed.
constexpr ManyQuery getUnclusteredFaceEmbeddings =
    "-- name: GetUnclusteredFaceEmbeddings :many\n" FACE_COLUMNS_SQL " WHERE cluster_id = 0 AND model = ?\n";

constexpr ManyQuery getFaceNeighboursFirstPage =
    "-- name: GetFaceNeighboursFirstPage :many\n" FACE_NEIGHBOURS_SQL("", FACE_NEIGHBOURS_FIRST);

constexpr ManyQuery getFaceNeighboursNextPage =
    "-- name: GetFaceNeighboursNextPage :many\n" FACE_NEIGHBOURS_SQL("", FACE_NEIGHBOURS_NEXT);

// From the lower bound on, the first page included: a core face at distance 0 (the query's own
// vector) is the nearest core face there is.
constexpr ManyQuery getCoreFaceNeighbours =
    "-- name: GetCoreFaceNeighbours :many\n" FACE_NEIGHBOURS_SQL(FACE_NEIGHBOURS_CORE_ONLY, FACE_NEIGHBOURS_NEXT);

// DISTINCT folds a medium with several dirty faces into one row. The inner join drops faces whose
// media row is gone, and model > 0 drops those without a vector, which can stay dirty without
// being listed.
constexpr ManyQuery getPendingFaceEmbeddingMedia =
    "-- name: GetPendingFaceEmbeddingMedia :many\n"
    "SELECT DISTINCT m.id, m.meta_data FROM face_embeddings fe INNER JOIN media m ON fe.media_id = m.id "
    "WHERE fe.media_id IS NOT NULL AND fe.dirty = 1 AND fe.model > 0;\n";

// Differs from the shared column list: embedding comes third and is read as its raw blob, and
// state is not selected, so Face.State keeps its default. The dirty and model conditions must
// match those of the media query, or a listed medium could yield no faces.
constexpr ManyQuery getPendingFaceEmbeddingsForMedia =
    "-- name: GetPendingFaceEmbeddingsForMedia :many\n"
    "SELECT id, media_id, embedding, model, topleft_x, topleft_y, width, height, representation, cluster_id, core "
    "FROM face_embeddings WHERE media_id = $1 AND dirty = 1  AND model > 0;\n";

#undef FACE_COLUMNS_SQL
#undef FACE_NEIGHBOURS_SQL
#undef FACE_NEIGHBOURS_CORE_ONLY
#undef FACE_NEIGHBOURS_FIRST
#undef FACE_NEIGHBOURS_NEXT

}  // namespace

Error InsertFaceEmbedding(const Queries& q, const Context& ctx, const InsertFaceEmbeddingParams& arg) {
  return q.Exec(ctx, insertFaceEmbedding, arg);
}

Result<Stmt> PrepareInsertFaceEmbedding(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, insertFaceEmbedding.Text());
}

Error UpdateFaceEmbedding(const Queries& q, const Context& ctx, const UpdateFaceEmbeddingParams& arg) {
  return q.Exec(ctx, updateFaceEmbedding, arg);
}

Result<Stmt> PrepareUpdateFaceEmbedding(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, updateFaceEmbedding.Text());
}

Error SetClusterForFaceEmbedding(const Queries& q, const Context& ctx, const SetClusterForFaceEmbeddingParams& arg) {
  return q.Exec(ctx, setClusterForFaceEmbedding, arg);
}

Error MarkFaceEmbeddingDirty(const Queries& q, const Context& ctx, int64_t id) {
  return q.Exec(ctx, markFaceEmbeddingDirty, id);
}

Error MarkFaceEmbeddingClean(const Queries& q, const Context& ctx, int64_t id) {
  return q.Exec(ctx, markFaceEmbeddingClean, id);
}

Result<Stmt> PrepareMarkFaceEmbeddingClean(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, markFaceEmbeddingClean.Text());
}

Error SetFaceEmbeddingsCleanForMedia(const Queries& q, const Context& ctx, int64_t mediaID) {
  return q.Exec(ctx, setFaceEmbeddingsCleanForMedia, mediaID);
}

Error DeleteFaceEmbeddingsForMedia(const Queries& q, const Context& ctx, int64_t mediaID) {
  return q.Exec(ctx, deleteFaceEmbeddingsForMedia, mediaID);
}

Error DeleteFaceEmbeddingsForRemoteMedia(const Queries& q, const Context& ctx, const std::string& remoteID) {
  return q.Exec(ctx, deleteFaceEmbeddingsForRemoteMedia, remoteID);
}

Error DropFaceEmbeddings(const Queries& q, const Context& ctx) { return q.Exec(ctx, dropFaceEmbeddings); }

Error CreateFaceEmbeddings(const Queries& q, const Context& ctx) { return q.Exec(ctx, createFaceEmbeddings); }

Result<int64_t> CountFacesOfDetector(const Queries& q, const Context& ctx, const CountFacesOfDetectorParams& arg) {
  return q.One<int64_t>(ctx, countFacesOfDetector, arg);
}

Result<int64_t> CountFaceEmbeddings(const Queries& q, const Context& ctx) {
  return q.One<int64_t>(ctx, countFaceEmbeddings);
}

// The id is the primary key, so the cursor yields one row or, for an unknown id, none.
Result<RowsOf<GetFaceEmbeddingByIdRow>> GetFaceEmbeddingById(const Queries& q, const Context& ctx, int64_t id) {
  return q.Cursor<GetFaceEmbeddingByIdRow>(ctx, getFaceEmbeddingById, id);
}

Result<RowsOf<GetAllFaceEmbeddingsRow>> GetAllFaceEmbeddings(const Queries& q, const Context& ctx) {
  return q.Cursor<GetAllFaceEmbeddingsRow>(ctx, getAllFaceEmbeddings);
}

Result<RowsOf<GetFaceEmbeddingsOfModelRow>> GetFaceEmbeddingsOfModel(const Queries& q, const Context& ctx,
                                                                     int64_t model) {
  return q.Cursor<GetFaceEmbeddingsOfModelRow>(ctx, getFaceEmbeddingsOfModel, model);
}

Result<RowsOf<GetUnclusteredFaceEmbeddingsRow>> GetUnclusteredFaceEmbeddings(const Queries& q, const Context& ctx,
                                                                             int64_t model) {
  return q.Cursor<GetUnclusteredFaceEmbeddingsRow>(ctx, getUnclusteredFaceEmbeddings, model);
}

Result<RowsOf<GetFaceNeighboursRow>> GetFaceNeighboursFirstPage(const Queries& q, const Context& ctx,
                                                                const GetFaceNeighboursParams& arg) {
  return q.Cursor<GetFaceNeighboursRow>(ctx, getFaceNeighboursFirstPage, arg);
}

Result<RowsOf<GetFaceNeighboursRow>> GetFaceNeighboursNextPage(const Queries& q, const Context& ctx,
                                                               const GetFaceNeighboursParams& arg) {
  return q.Cursor<GetFaceNeighboursRow>(ctx, getFaceNeighboursNextPage, arg);
}

// With K = 1 and a lower bound of 0 this finds the nearest clustered core face. Skip still has to
// be checked, because that face may be the one given as ID or belong to an excluded cluster.
Result<RowsOf<GetFaceNeighboursRow>> GetCoreFaceNeighbours(const Queries& q, const Context& ctx,
                                                           const GetFaceNeighboursParams& arg) {
  return q.Cursor<GetFaceNeighboursRow>(ctx, getCoreFaceNeighbours, arg);
}

Result<RowsOf<GetPendingFaceEmbeddingMediaRow>> GetPendingFaceEmbeddingMedia(const Queries& q, const Context& ctx) {
  return q.Cursor<GetPendingFaceEmbeddingMediaRow>(ctx, getPendingFaceEmbeddingMedia);
}

// Reading leaves the marks alone: the same faces come back until MarkFaceEmbeddingClean or
// SetFaceEmbeddingsCleanForMedia has run.
Result<RowsOf<GetPendingFaceEmbeddingsForMediaRow>> GetPendingFaceEmbeddingsForMedia(const Queries& q,
                                                                                     const Context& ctx,
                                                                                     int64_t mediaID) {
  return q.Cursor<GetPendingFaceEmbeddingsForMediaRow>(ctx, getPendingFaceEmbeddingsForMedia, mediaID);
}

}  // namespace orvanta::db
