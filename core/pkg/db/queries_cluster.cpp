/*
 * Holds the SQL for face clusters and runs it through thin typed functions. Each function hands
 * one constant to Queries, which returns a single row, a vector, a cursor or just an Error, while
 * the Prepare functions give the same text to a DBTX as a reusable statement. Placeholders and
 * selected columns are matched by position with the ORVANTA_DB_FIELDS lists in the header, so SQL
 * and struct must change together. Clusters and faces are updated by separate statements: merging
 * or deleting a cluster here does not move its faces, which the caller has to do as well.
 */
#include "db/queries_cluster.h"

namespace orvanta::db {

namespace {

// The column order is that of ClusterRow's field list. There is no trailing space, so each use
// continues with " FROM" or with further columns. It has to be a macro because only literals are
// joined at compile time.
#define CLUSTER_COLUMNS_SQL "SELECT id, name, thumbnail_id, merged_with, hidden, remote_id, state"

// The ranked person list; the prefix form adds the name condition to the WHERE line.
#define CLUSTERS_WITH_COUNT_SQL(nameCondition)                                                                \
  "SELECT c.id, c.name, c.thumbnail_id, c.merged_with, c.remote_id, c.state, COUNT(DISTINCT fe.media_id) as " \
  "count\n"                                                                                                   \
  "FROM clusters c\n"                                                                                         \
  "JOIN face_embeddings fe ON c.id = fe.cluster_id\n"                                                         \
  "JOIN media m ON m.id = fe.media_id\n"                                                                      \
  "WHERE c.state = 0 AND c.hidden = FALSE" nameCondition                                                      \
  "\n"                                                                                                        \
  "AND m.state <= 1 AND m.hidden = 0\n"                                                                       \
  "GROUP BY c.id\n"                                                                                           \
  "ORDER BY COUNT(DISTINCT fe.media_id) DESC\n"                                                               \
  "LIMIT ?;\n"

// Version 1 keeps the new cluster out of getClustersPendingCorePointMigration. State and dirty are
// not named and take their column defaults. RETURNING leaves out hidden, which is why the result
// has a row type of its own.
constexpr OneQuery insertCluster =
    "-- name: InsertCluster :one\n"
    "INSERT INTO clusters(name, core_points_version) VALUES (?, 1) "
    "RETURNING id, name, thumbnail_id, merged_with, remote_id, state;\n";

// The six placeholders follow InsertRemoteClusterParams; the closing 0 is dirty, so
// getLocallyUpdatedClusters does not list a row that has just arrived. core_points_version is left
// to its default, which lets the pending query find the cluster.
constexpr ExecQuery insertRemoteCluster =
    "-- name: InsertRemoteCluster :exec\n"
    "INSERT INTO clusters(name, thumbnail_id, merged_with, hidden, remote_id, state, "
    "dirty) VALUES (?,?,?,?,?,?,0)\n";

// Hidden clusters are included; a caller that wants to leave them out must look at the hidden
// column.
constexpr ManyQuery getAllClusters =
    "-- name: GetAllClusters :many\n"
    "SELECT c.id, c.name, c.thumbnail_id, c.merged_with, c.hidden, c.remote_id, c.state "
    "FROM clusters c WHERE c.state = 0\n";

// Selects by the missing remote id and not by dirty, so a cluster leaves this list as soon as
// setRemoteClusterInfo has stored an id.
constexpr ManyQuery getNewClusters =
    "-- name: GetNewClusters :many\n" CLUSTER_COLUMNS_SQL " FROM clusters WHERE remote_id IS NULL AND state = 0;\n";

// Without a state condition, merged and reset clusters appear here too, so their change of state
// can be passed on. The remote id condition keeps this list apart from getNewClusters.
constexpr ManyQuery getLocallyUpdatedClusters = "-- name: GetLocallyUpdatedClusters :many\n" CLUSTER_COLUMNS_SQL
                                                " FROM clusters WHERE dirty = 1 AND remote_id IS NOT NULL;\n";

// The check on merged_with guarantees a target in each row returned, and the order by id makes
// repeated reads walk the clusters in the same sequence.
constexpr ManyQuery getMergedClusters = "-- name: GetMergedClusters :many\n" CLUSTER_COLUMNS_SQL
                                        " FROM clusters WHERE state = 2 AND merged_with IS NOT NULL ORDER BY id;\n";

// Unlike mergeCluster this sets no dirty mark, so redirecting a cluster to another target does not
// by itself put it in the updated list.
constexpr ExecQuery setClusterMergedWith = R"(-- name: SetClusterMergedWith :exec
UPDATE clusters SET merged_with = ? WHERE id = ?
)";

constexpr OneQuery findClusterById =
    "-- name: FindClusterById :one\n" CLUSTER_COLUMNS_SQL " FROM clusters WHERE id = ?\n";

// Reads a whole Cluster and not a ClusterRow, hence updated_at as an eighth column; it must stay
// last to match the field order.
constexpr OneQuery findClusterByRemoteId =
    "-- name: FindClusterByRemoteId :one\n" CLUSTER_COLUMNS_SQL ", updated_at FROM clusters WHERE remote_id = ?\n";

// The results go into plain int64_t values, which have no room for NULL, so clusters without a
// remote id must be filtered out here.
constexpr ManyQuery getRemoteClusters = R"(-- name: GetRemoteClusters :many
SELECT remote_id FROM clusters WHERE remote_id IS NOT NULL
)";

// Counts rows in every state, hidden ones included, so the number can exceed the length of
// getAllClusters.
constexpr OneQuery countFaceClusters = R"(-- name: CountFaceClusters :one
SELECT COUNT(*) FROM clusters
)";

// The join gives one row per face, so DISTINCT is what counts a medium with three faces of one
// person once. The inner joins drop clusters without a face on a visible medium. LIMIT is the sole
// placeholder.
constexpr ManyQuery getClustersWithCount = "-- name: GetClustersWithCount :many\n" CLUSTERS_WITH_COUNT_SQL("");

// The name is bound before the limit, as in the parameter struct. The prefix "An" becomes the
// pattern "An%", while an empty prefix becomes "%" and matches any name that is not NULL.
constexpr ManyQuery getClustersWithCountWhereLike =
    "-- name: GetClustersWithCountWhereLike :many\n" CLUSTERS_WITH_COUNT_SQL(" AND c.name LIKE CONCAT(?, '%')");

// markClusterCorePointsMigrated takes a cluster off this list, so an interrupted run can start
// again and will meet just the remaining ones.
constexpr ManyQuery getClustersPendingCorePointMigration = R"(-- name: GetClustersPendingCorePointMigration :many
SELECT id FROM clusters WHERE state = 0 AND core_points_version < 1
)";

// dirty is overwritten, not combined: passing false also clears a mark left by an earlier change
// that is still pending.
constexpr ExecQuery renameCluster = R"(-- name: RenameCluster :exec
UPDATE clusters SET name = ?, dirty = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?
)";

constexpr ExecQuery setHideCluster = R"(-- name: SetHideCluster :exec
UPDATE clusters SET hidden = ?, dirty = ? WHERE id = ?;
)";

constexpr ExecQuery setClusterThumbnail = R"(-- name: SetClusterThumbnail :exec
UPDATE clusters SET thumbnail_id = ?, dirty = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?;
)";

// Since dirty is left alone, a cluster that was dirty before it got its id now meets the condition
// of getLocallyUpdatedClusters, until markClusterClean runs.
constexpr ExecQuery setRemoteClusterInfo = R"(-- name: SetRemoteClusterInfo :exec
UPDATE clusters SET remote_id = ? WHERE id = ?;
)";

constexpr ExecQuery markClusterClean = R"(-- name: MarkClusterClean :exec
UPDATE clusters SET dirty = 0 WHERE id = ?;
)";

// Target, state and dirty change in one statement, so no reader can see a cluster in state 2 that
// still lacks the new target. The faces stay where they are until moveClusterFaces is run.
constexpr ExecQuery mergeCluster = R"(-- name: MergeCluster :exec
UPDATE clusters SET merged_with = ?, dirty = 1, state = 2, updated_at = CURRENT_TIMESTAMP WHERE id = ?
)";

// Names the clusters table only; detachClusterFaces is the statement that takes faces out of a
// cluster.
constexpr ExecQuery deleteCluster = R"(-- name: DeleteCluster :exec
DELETE FROM clusters WHERE id = ?
)";

// With no WHERE clause merged clusters go from state 2 to 1 as well and drop out of
// getMergedClusters, though their merged_with value stays.
constexpr ExecQuery resetClusters = R"(-- name: ResetClusters :exec
UPDATE clusters SET state = 1, dirty = 1;
)";

constexpr ExecQuery deleteAllClusters = R"(-- name: DeleteAllClusters :exec
DELETE FROM clusters;
)";

// The state condition covers a cluster that was merged or reset after it was listed as pending:
// the update then matches no row and is still no error.
constexpr ExecQuery markClusterCorePointsMigrated = R"(-- name: MarkClusterCorePointsMigrated :exec
UPDATE clusters SET core_points_version = 1 WHERE id = ? AND state = 0
)";

// Uses the same visibility test as the ranked count, so both rest on the same media. The state of
// the cluster itself is not checked.
constexpr ManyQuery getFacesForCluster =
    "-- name: GetFacesForCluster :many\n"
    "SELECT f.embedding, f.id, f.media_id, f.model, f.topleft_x, f.topleft_y, f.width, f.height, "
    "f.representation, f.cluster_id, f.state, f.core FROM face_embeddings f JOIN media m ON f.media_id = m.id "
    "WHERE f.cluster_id = ? AND m.state <= 1 AND m.hidden = 0;\n";

// A cluster without a thumbnail never matches, since NULL equals no face id.
constexpr ManyQuery getClustersWhereMediumIsThumbnail = R"(-- name: GetClustersWhereMediumIsThumbnail :many
SELECT c.id FROM clusters c JOIN face_embeddings f ON c.thumbnail_id = f.id WHERE f.media_id = ?;
)";

// The LEFT JOIN keeps faces that belong to no cluster; an inner join would lose them. The medium's
// own visibility is not checked.
constexpr ManyQuery getFacesForMedium =
    "-- name: GetFacesForMedium :many\n"
    "SELECT f.id, c.id, c.name FROM face_embeddings f LEFT JOIN clusters c ON f.cluster_id = c.id "
    "WHERE f.media_id = ?\n";

// The target is bound first and the source second. With ClusterID 5 and ClusterID_2 9, the faces
// of 9 end up in 5; both are integers, so a swap would compile and move them the other way.
constexpr ExecQuery moveClusterFaces = R"(-- name: MoveClusterFaces :exec
UPDATE face_embeddings SET cluster_id = ?, dirty = 1 WHERE cluster_id = ?
)";

// Clearing core matters for later: promoteFaceToCorePoint demands core = 0, so a detached face can
// be promoted again in its next cluster.
constexpr ExecQuery detachClusterFaces = R"(-- name: DetachClusterFaces :exec
UPDATE face_embeddings SET cluster_id = 0, core = 0, dirty = 1 WHERE cluster_id = ?
)";

constexpr ExecQuery unclusterAllFaces = R"(-- name: UnclusterAllFaces :exec
UPDATE face_embeddings SET cluster_id = 0, dirty = 1;
)";

// The conditions are part of the update, so nothing can change between check and write. A second
// promotion matches no row and does not mark the face dirty again. The face id is bound twice,
// first for the row and last for the exclusions.
constexpr ExecQuery promoteFaceToCorePoint = R"(-- name: PromoteFaceToCorePoint :exec
UPDATE face_embeddings SET core = 1, dirty = 1
WHERE id = ? AND cluster_id = ? AND core = 0
AND NOT EXISTS (SELECT 1 FROM face_cluster_exclusions WHERE face_id = ?)
)";

// Spells out its columns because it needs updated_at too; clusters in all states are listed.
constexpr ManyQuery dumpFaceClusters =
    "-- name: DumpFaceClusters :many\n"
    "SELECT c.id, c.name, c.thumbnail_id, c.merged_with, c.hidden, c.remote_id, c.state, c.updated_at "
    "FROM clusters c\n";

#undef CLUSTER_COLUMNS_SQL
#undef CLUSTERS_WITH_COUNT_SQL

}  // namespace

// The row comes from the RETURNING clause, so the caller has the new id without a second query.
Result<InsertClusterRow> InsertCluster(const Queries& q, const Context& ctx, const std::string& name) {
  return q.One<InsertClusterRow>(ctx, insertCluster, name);
}

Error InsertRemoteCluster(const Queries& q, const Context& ctx, const InsertRemoteClusterParams& arg) {
  return q.Exec(ctx, insertRemoteCluster, arg);
}

// Goes past Queries straight to the DBTX. The caller then binds the values itself, in the field
// order of InsertRemoteClusterParams.
Result<Stmt> PrepareInsertRemoteCluster(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, insertRemoteCluster.Text());
}

Result<RowsOf<GetAllClustersRow>> GetAllClusters(const Queries& q, const Context& ctx) {
  return q.Cursor<GetAllClustersRow>(ctx, getAllClusters);
}

Result<RowsOf<GetNewClustersRow>> GetNewClusters(const Queries& q, const Context& ctx) {
  return q.Cursor<GetNewClustersRow>(ctx, getNewClusters);
}

Result<RowsOf<GetLocallyUpdatedClustersRow>> GetLocallyUpdatedClusters(const Queries& q, const Context& ctx) {
  return q.Cursor<GetLocallyUpdatedClustersRow>(ctx, getLocallyUpdatedClusters);
}

Result<RowsOf<GetMergedClustersRow>> GetMergedClusters(const Queries& q, const Context& ctx) {
  return q.Cursor<GetMergedClustersRow>(ctx, getMergedClusters);
}

Error SetClusterMergedWith(const Queries& q, const Context& ctx, const SetClusterMergedWithParams& arg) {
  return q.Exec(ctx, setClusterMergedWith, arg);
}

Result<FindClusterByIdRow> FindClusterById(const Queries& q, const Context& ctx, int64_t id) {
  return q.One<FindClusterByIdRow>(ctx, findClusterById, id);
}

Result<Cluster> FindClusterByRemoteId(const Queries& q, const Context& ctx, const std::string& remoteID) {
  return q.One<Cluster>(ctx, findClusterByRemoteId, remoteID);
}

// Collects all ids into a vector, whereas most lists here are returned as a cursor for the caller
// to walk.
Result<std::vector<int64_t>> GetRemoteClusters(const Queries& q, const Context& ctx) {
  return q.Many<int64_t>(ctx, getRemoteClusters);
}

Result<int64_t> CountFaceClusters(const Queries& q, const Context& ctx) {
  return q.One<int64_t>(ctx, countFaceClusters);
}

// The limit goes to SQLite unchanged: 0 gives no rows, a negative number means no upper bound.
Result<RowsOf<GetClustersWithCountRow>> GetClustersWithCount(const Queries& q, const Context& ctx, int64_t limit) {
  return q.Cursor<GetClustersWithCountRow>(ctx, getClustersWithCount, limit);
}

Result<RowsOf<GetClustersWithCountWhereLikeRow>> GetClustersWithCountWhereLike(
    const Queries& q, const Context& ctx, const GetClustersWithCountWhereLikeParams& arg) {
  return q.Cursor<GetClustersWithCountWhereLikeRow>(ctx, getClustersWithCountWhereLike, arg);
}

Result<RowsOf<int64_t>> GetClustersPendingCorePointMigration(const Queries& q, const Context& ctx) {
  return q.Cursor<int64_t>(ctx, getClustersPendingCorePointMigration);
}

Error RenameCluster(const Queries& q, const Context& ctx, const RenameClusterParams& arg) {
  return q.Exec(ctx, renameCluster, arg);
}

Error SetHideCluster(const Queries& q, const Context& ctx, const SetHideClusterParams& arg) {
  return q.Exec(ctx, setHideCluster, arg);
}

Error SetClusterThumbnail(const Queries& q, const Context& ctx, const SetClusterThumbnailParams& arg) {
  return q.Exec(ctx, setClusterThumbnail, arg);
}

Error SetRemoteClusterInfo(const Queries& q, const Context& ctx, const SetRemoteClusterInfoParams& arg) {
  return q.Exec(ctx, setRemoteClusterInfo, arg);
}

Error MarkClusterClean(const Queries& q, const Context& ctx, int64_t id) { return q.Exec(ctx, markClusterClean, id); }

Result<Stmt> PrepareMarkClusterClean(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, markClusterClean.Text());
}

Error MergeCluster(const Queries& q, const Context& ctx, const MergeClusterParams& arg) {
  return q.Exec(ctx, mergeCluster, arg);
}

Error DeleteCluster(const Queries& q, const Context& ctx, int64_t id) { return q.Exec(ctx, deleteCluster, id); }

Result<Stmt> PrepareDeleteCluster(DBTX& db, const Context& ctx) { return db.PrepareContext(ctx, deleteCluster.Text()); }

Error ResetClusters(const Queries& q, const Context& ctx) { return q.Exec(ctx, resetClusters); }

Error DeleteAllClusters(const Queries& q, const Context& ctx) { return q.Exec(ctx, deleteAllClusters); }

Error MarkClusterCorePointsMigrated(const Queries& q, const Context& ctx, int64_t id) {
  return q.Exec(ctx, markClusterCorePointsMigrated, id);
}

Result<Stmt> PrepareMarkClusterCorePointsMigrated(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, markClusterCorePointsMigrated.Text());
}

Result<RowsOf<GetFacesForClusterRow>> GetFacesForCluster(const Queries& q, const Context& ctx, int64_t clusterID) {
  return q.Cursor<GetFacesForClusterRow>(ctx, getFacesForCluster, clusterID);
}

Result<RowsOf<int64_t>> GetClustersWhereMediumIsThumbnail(const Queries& q, const Context& ctx, int64_t mediaID) {
  return q.Cursor<int64_t>(ctx, getClustersWhereMediumIsThumbnail, mediaID);
}

Result<RowsOf<GetFacesForMediumRow>> GetFacesForMedium(const Queries& q, const Context& ctx, int64_t mediaID) {
  return q.Cursor<GetFacesForMediumRow>(ctx, getFacesForMedium, mediaID);
}

Error MoveClusterFaces(const Queries& q, const Context& ctx, const MoveClusterFacesParams& arg) {
  return q.Exec(ctx, moveClusterFaces, arg);
}

Error DetachClusterFaces(const Queries& q, const Context& ctx, int64_t clusterID) {
  return q.Exec(ctx, detachClusterFaces, clusterID);
}

Error UnclusterAllFaces(const Queries& q, const Context& ctx) { return q.Exec(ctx, unclusterAllFaces); }

// Only an Error comes back, so a promotion refused by the conditions looks the same to the caller
// as one that took effect.
Error PromoteFaceToCorePoint(const Queries& q, const Context& ctx, const PromoteFaceToCorePointParams& arg) {
  return q.Exec(ctx, promoteFaceToCorePoint, arg);
}

Result<Stmt> PreparePromoteFaceToCorePoint(DBTX& db, const Context& ctx) {
  return db.PrepareContext(ctx, promoteFaceToCorePoint.Text());
}

Result<RowsOf<DumpFaceClustersRow>> DumpFaceClusters(const Queries& q, const Context& ctx) {
  return q.Cursor<DumpFaceClustersRow>(ctx, dumpFaceClusters);
}

}  // namespace orvanta::db
