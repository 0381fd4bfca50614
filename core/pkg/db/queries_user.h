// Named statements on the owners of received shares (`user`) and on the faces that must never
// join a face cluster (`face_cluster_exclusions`), and the media that show a cluster's faces. The dumps of collections and memberships are
// in queries_collection.h.
//
// FindUserById gives ErrNoRows() for an unknown user. Inserts never fail on an existing key:
// a user takes the new names, an exclusion pair stays as it is. Deletes that match nothing
// succeed. Lists come in no defined order. Errors of the database come back unchanged. Thread
// safety is that of the Queries' DBTX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {

struct InsertUserParams {
  int64_t RemoteID = 0;
  std::string FirstName{};
  std::string LastName{};
  ORVANTA_DB_FIELDS(RemoteID, FirstName, LastName)
};

struct ExcludeFaceFromClusterParams {
  int64_t FaceID = 0;
  int64_t ClusterID = 0;
  ORVANTA_DB_FIELDS(FaceID, ClusterID)
};

Result<User> FindUserById(const Queries& q, const Context& ctx, int64_t remoteID);
// Stores the user, or replaces the names of a known one (the row stays, so what names it keeps
// its owner); returns the stored row.
Result<User> InsertUser(const Queries& q, const Context& ctx, const InsertUserParams& arg);

Error ExcludeFaceFromCluster(const Queries& q, const Context& ctx, const ExcludeFaceFromClusterParams& arg);
// ExcludeFaceFromCluster's text, to prepare once (PrepareContext) and run for many pairs.
std::string_view ExcludeFaceFromClusterQuery();
// The clusters the face must never join.
Result<std::vector<int64_t>> GetExcludedFaceClusters(const Queries& q, const Context& ctx, int64_t faceID);
Error ClearExcludedFaceClusters(const Queries& q, const Context& ctx);
Error ClearExcludedFaceClustersForCluster(const Queries& q, const Context& ctx, int64_t clusterID);
Result<std::vector<FaceClusterExclusion>> DumpFaceClusterExclusions(const Queries& q, const Context& ctx);
// The distinct visible media (state <= 1, not hidden) with a face of the cluster, newest capture
// time first. Only the 21 columns id through dirty are read: Xxh3, FromShare and OwnerID keep
// their zero values.
Result<std::vector<Medium>> GetMediaForCluster(const Queries& q, const Context& ctx, int64_t clusterID);

}  // namespace orvanta::db
