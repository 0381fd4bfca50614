#include "db/queries_user.h"

namespace orvanta::db {

namespace {

constexpr OneQuery findUserById = R"(-- name: FindUserById :one
SELECT remote_id, first_name, last_name FROM user WHERE remote_id = ?
)";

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

}  // namespace orvanta::db
