/*
 * Runs fixed SQL over users, face-cluster exclusions and the media that show a cluster's faces.
 * Each statement is a typed constant whose kind (one, many or exec) matches the Queries call that
 * runs it; a thin function binds the arguments in the order of the ? marks and passes back the
 * result or error. Nothing is kept between calls. The media query alone takes a second step: its
 * rows land in a wrapper struct and are then moved into plain records.
 */
#include "db/queries_user.h"

#include <tuple>
#include <utility>

namespace orvanta::db {

namespace {

constexpr OneQuery findUserById = R"(-- name: FindUserById :one
SELECT remote_id, first_name, last_name FROM user WHERE remote_id = ?
)";

// The conflict branch updates the row in place instead of replacing it, so rows that refer to the
// user are not disturbed. RETURNING yields a row on both branches, which a :one query needs.
constexpr OneQuery insertUser = R"(-- name: InsertUser :one
INSERT INTO user (remote_id, first_name, last_name) VALUES (?, ?, ?)
ON CONFLICT(remote_id) DO UPDATE SET first_name = excluded.first_name, last_name = excluded.last_name
RETURNING remote_id, first_name, last_name
)";

constexpr ExecQuery excludeFaceFromCluster = R"(-- name: ExcludeFaceFromCluster :exec
INSERT INTO face_cluster_exclusions (face_id, cluster_id) VALUES (?, ?) ON CONFLICT DO NOTHING
)";

constexpr ManyQuery getExcludedFaceClusters = R"(-- name: GetExcludedFaceClusters :many
SELECT cluster_id FROM face_cluster_exclusions WHERE face_id = ?
)";

constexpr ExecQuery clearExcludedFaceClusters = R"(-- name: ClearExcludedFaceClusters :exec
DELETE FROM face_cluster_exclusions
)";

constexpr ExecQuery clearExcludedFaceClustersForCluster = R"(-- name: ClearExcludedFaceClustersForCluster :exec
DELETE FROM face_cluster_exclusions WHERE cluster_id = ?
)";

constexpr ManyQuery dumpFaceClusterExclusions = R"(-- name: DumpFaceClusterExclusions :many
SELECT face_id, cluster_id FROM face_cluster_exclusions
)";

// A medium with several faces in the cluster joins once per face, and DISTINCT folds those rows
// into one.
constexpr ManyQuery getMediaForCluster = R"(-- name: GetMediaForCluster :many
SELECT DISTINCT m.id, m.sha1, m.ts, m.remote_id, m.local_reference, m.local_size, m.key, m.meta_data, m.type, m.state, m.updated_at, m.file_name, m.sort_order, m.error_count, m.version, m.format, m.error_message, m.local_bucket, m.liked, m.hidden, m.dirty
FROM media m
INNER JOIN face_embeddings fe ON fe.media_id = m.id
WHERE fe.cluster_id = ? AND m.state <= 1 AND m.hidden = 0
ORDER BY m.ts DESC
)";

// A Medium read through its first 21 columns (id through dirty).
struct MediumThroughDirty {
  Medium m;
  // Columns are read by position, so this list must keep the order of the select list in
  // getMediaForCluster; a column added there needs its field at the same place here.
  ORVANTA_DB_FIELDS(m.ID, m.Sha1, m.Ts, m.RemoteID, m.LocalReference, m.LocalSize, m.Key, m.MetaData, m.Type, m.State,
                    m.UpdatedAt, m.FileName, m.SortOrder, m.ErrorCount, m.Version, m.Format, m.ErrorMessage,
                    m.LocalBucket, m.Liked, m.Hidden, m.Dirty)
};

}  // namespace

Result<User> FindUserById(const Queries& q, const Context& ctx, int64_t remoteID) {
  return q.One<User>(ctx, findUserById, remoteID);
}

Result<User> InsertUser(const Queries& q, const Context& ctx, const InsertUserParams& arg) {
  return q.One<User>(ctx, insertUser, arg);
}

Error ExcludeFaceFromCluster(const Queries& q, const Context& ctx, const ExcludeFaceFromClusterParams& arg) {
  return q.Exec(ctx, excludeFaceFromCluster, arg);
}

std::string_view ExcludeFaceFromClusterQuery() { return excludeFaceFromCluster.Text(); }

Result<std::vector<int64_t>> GetExcludedFaceClusters(const Queries& q, const Context& ctx, int64_t faceID) {
  return q.Many<int64_t>(ctx, getExcludedFaceClusters, faceID);
}

Error ClearExcludedFaceClusters(const Queries& q, const Context& ctx) {
  return q.Exec(ctx, clearExcludedFaceClusters);
}

Error ClearExcludedFaceClustersForCluster(const Queries& q, const Context& ctx, int64_t clusterID) {
  return q.Exec(ctx, clearExcludedFaceClustersForCluster, clusterID);
}

Result<std::vector<FaceClusterExclusion>> DumpFaceClusterExclusions(const Queries& q, const Context& ctx) {
  return q.Many<FaceClusterExclusion>(ctx, dumpFaceClusterExclusions);
}

Result<std::vector<Medium>> GetMediaForCluster(const Queries& q, const Context& ctx, int64_t clusterID) {
  auto rows = q.Many<MediumThroughDirty>(ctx, getMediaForCluster, clusterID);
  if (!rows) return Fail(rows.error());
  std::vector<Medium> out;
  out.reserve(rows->size());
  // The wrapper rows are dropped on return, so moving spares a copy of each medium's texts and
  // blobs.
  for (MediumThroughDirty& r : *rows) out.push_back(std::move(r.m));
  return out;
}

}  // namespace orvanta::db
