// Named statements on the face clusters (`clusters`: the persons) and on the faces' membership in
// them (`face_embeddings.cluster_id`). The exclusions of faces from clusters are in
// queries_user.h.
//
// A cluster's state: 0 active, 1 reset, 2 merged. `dirty` 1 marks a change the service has not
// received; `updated_at` is SQLite's CURRENT_TIMESTAMP. Visible media: state <= 1 and not hidden.
// Updates and deletes of unknown ids succeed without effect. Lists come in no defined order
// unless one is stated. Errors of the database come back unchanged. Thread safety is that of the
// Queries' DBTX.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/models.h"
#include "db/queries.h"
#include "db/queries_face.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {

// ---- Records ----

// A cluster read through the columns id, name, thumbnail_id, merged_with, hidden, remote_id and
// state; UpdatedAt stays absent.
struct ClusterRow {
  db::Cluster Cluster{};
  ORVANTA_DB_FIELDS(Cluster.ID, Cluster.Name, Cluster.ThumbnailID, Cluster.MergedWith, Cluster.Hidden, Cluster.RemoteID,
                    Cluster.State)
};
using GetAllClustersRow = ClusterRow;
using GetNewClustersRow = ClusterRow;
using GetLocallyUpdatedClustersRow = ClusterRow;
using GetMergedClustersRow = ClusterRow;
using FindClusterByIdRow = ClusterRow;

// The new cluster: id, name, thumbnail_id, merged_with, remote_id and state.
struct InsertClusterRow {
  db::Cluster Cluster{};
  ORVANTA_DB_FIELDS(Cluster.ID, Cluster.Name, Cluster.ThumbnailID, Cluster.MergedWith, Cluster.RemoteID, Cluster.State)
};

struct InsertRemoteClusterParams {
  std::string Name{};
  std::optional<int64_t> ThumbnailID{};
  std::optional<int64_t> MergedWith{};
  bool Hidden = false;
  std::optional<std::string> RemoteID{};
  ClusterState State = ClusterState::Active;
  ORVANTA_DB_FIELDS(Name, ThumbnailID, MergedWith, Hidden, RemoteID, State)
};

// A person of the ranked list: id, name, thumbnail_id, merged_with, remote_id, state and the
// number of distinct visible media with a face of it.
struct ClusterWithCountRow {
  ClusterWithCount Cluster{};
  ORVANTA_DB_FIELDS(Cluster.ID, Cluster.Name, Cluster.ThumbnailID, Cluster.MergedWith, Cluster.RemoteID, Cluster.State,
                    Cluster.Count)
};
using GetClustersWithCountRow = ClusterWithCountRow;
using GetClustersWithCountWhereLikeRow = ClusterWithCountRow;

struct GetClustersWithCountWhereLikeParams {
  std::string Concat{};  // the name's prefix, a LIKE pattern
  int64_t Limit = 0;
  ORVANTA_DB_FIELDS(Concat, Limit)
};

struct RenameClusterParams {
  std::string Name{};
  bool Dirty = false;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Name, Dirty, ID)
};

struct SetHideClusterParams {
  bool Hidden = false;
  bool Dirty = false;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Hidden, Dirty, ID)
};

struct SetClusterThumbnailParams {
  int64_t ThumbnailID = 0;
  bool Dirty = false;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(ThumbnailID, Dirty, ID)
};

struct SetRemoteClusterInfoParams {
  std::string RemoteID{};
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(RemoteID, ID)
};

struct SetClusterMergedWithParams {
  int64_t MergedWith = 0;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(MergedWith, ID)
};

struct MergeClusterParams {
  int64_t MergedWith = 0;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(MergedWith, ID)
};

// A face in its cluster's read: the face's columns as FaceRow.
using GetFacesForClusterRow = FaceRow;

// A face of a medium with its cluster's id and name (both absent without a cluster row).
struct GetFacesForMediumRow {
  FaceForMedium Face{};
  ORVANTA_DB_FIELDS(Face.ID, Face.ClusterID, Face.ClusterName)
};

struct MoveClusterFacesParams {
  int64_t ClusterID = 0;    // the target
  int64_t ClusterID_2 = 0;  // the source
  ORVANTA_DB_FIELDS(ClusterID, ClusterID_2)
};

struct PromoteFaceToCorePointParams {
  int64_t ID = 0;
  int64_t ClusterID = 0;
  int64_t FaceID = 0;  // the face again, for its exclusions
  ORVANTA_DB_FIELDS(ID, ClusterID, FaceID)
};

// Every column of a cluster row read as text, for the dump.
struct DumpFaceClustersRow {
  std::optional<std::string> ID, Name, ThumbnailID, MergedWith, Hidden, RemoteID, State, UpdatedAt;
  ORVANTA_DB_FIELDS(ID, Name, ThumbnailID, MergedWith, Hidden, RemoteID, State, UpdatedAt)
};

// ---- Clusters ----

// A new active cluster, dirty, with its core points stored (version 1).
Result<InsertClusterRow> InsertCluster(const Queries& q, const Context& ctx, const std::string& name);
// A cluster from the service, clean, its core points still to be stored (version 0).
Error InsertRemoteCluster(const Queries& q, const Context& ctx, const InsertRemoteClusterParams& arg);
Result<Stmt> PrepareInsertRemoteCluster(DBTX& db, const Context& ctx);

// The active clusters; active clusters without remote id; dirty clusters with a remote id, in
// any state.
Result<RowsOf<GetAllClustersRow>> GetAllClusters(const Queries& q, const Context& ctx);
Result<RowsOf<GetNewClustersRow>> GetNewClusters(const Queries& q, const Context& ctx);
Result<RowsOf<GetLocallyUpdatedClustersRow>> GetLocallyUpdatedClusters(const Queries& q, const Context& ctx);
// The merged clusters (state 2) that name their target, by id.
Result<RowsOf<GetMergedClustersRow>> GetMergedClusters(const Queries& q, const Context& ctx);
// Only the merge target; state, dirty mark and time stay.
Error SetClusterMergedWith(const Queries& q, const Context& ctx, const SetClusterMergedWithParams& arg);
// Any state.
Result<FindClusterByIdRow> FindClusterById(const Queries& q, const Context& ctx, int64_t id);
Result<Cluster> FindClusterByRemoteId(const Queries& q, const Context& ctx, const std::string& remoteID);
// The remote ids of the clusters that have one, read as numbers.
Result<std::vector<int64_t>> GetRemoteClusters(const Queries& q, const Context& ctx);
Result<int64_t> CountFaceClusters(const Queries& q, const Context& ctx);
// Active, unhidden clusters with a face on a visible medium, by the number of distinct such media
// (most first), at most `limit`; the second form only those whose name is LIKE Concat + "%".
Result<RowsOf<GetClustersWithCountRow>> GetClustersWithCount(const Queries& q, const Context& ctx, int64_t limit);
Result<RowsOf<GetClustersWithCountWhereLikeRow>> GetClustersWithCountWhereLike(
    const Queries& q, const Context& ctx, const GetClustersWithCountWhereLikeParams& arg);
// Active clusters whose core points are not stored yet.
Result<RowsOf<int64_t>> GetClustersPendingCorePointMigration(const Queries& q, const Context& ctx);

// Name and dirty; updated_at now.
Error RenameCluster(const Queries& q, const Context& ctx, const RenameClusterParams& arg);
// Hidden and dirty; updated_at stays.
Error SetHideCluster(const Queries& q, const Context& ctx, const SetHideClusterParams& arg);
// Thumbnail face and dirty; updated_at now.
Error SetClusterThumbnail(const Queries& q, const Context& ctx, const SetClusterThumbnailParams& arg);
// The remote id; dirty and updated_at stay.
Error SetRemoteClusterInfo(const Queries& q, const Context& ctx, const SetRemoteClusterInfoParams& arg);
Error MarkClusterClean(const Queries& q, const Context& ctx, int64_t id);
Result<Stmt> PrepareMarkClusterClean(DBTX& db, const Context& ctx);
// The cluster becomes merged into MergedWith: state 2, dirty, updated_at now.
Error MergeCluster(const Queries& q, const Context& ctx, const MergeClusterParams& arg);
Error DeleteCluster(const Queries& q, const Context& ctx, int64_t id);
Result<Stmt> PrepareDeleteCluster(DBTX& db, const Context& ctx);
// Every cluster reset (state 1) and dirty.
Error ResetClusters(const Queries& q, const Context& ctx);
Error DeleteAllClusters(const Queries& q, const Context& ctx);
// Core points stored (version 1) for the cluster while it is active.
Error MarkClusterCorePointsMigrated(const Queries& q, const Context& ctx, int64_t id);
Result<Stmt> PrepareMarkClusterCorePointsMigrated(DBTX& db, const Context& ctx);

// ---- Faces in clusters ----

// The cluster's faces on visible media.
Result<RowsOf<GetFacesForClusterRow>> GetFacesForCluster(const Queries& q, const Context& ctx, int64_t clusterID);
// Clusters, in any state, whose thumbnail face lies on the medium.
Result<RowsOf<int64_t>> GetClustersWhereMediumIsThumbnail(const Queries& q, const Context& ctx, int64_t mediaID);
Result<RowsOf<GetFacesForMediumRow>> GetFacesForMedium(const Queries& q, const Context& ctx, int64_t mediaID);
// Every face of the source cluster (ClusterID_2) moves to the target (ClusterID), marked dirty.
Error MoveClusterFaces(const Queries& q, const Context& ctx, const MoveClusterFacesParams& arg);
// Every face of the cluster leaves it (cluster 0, core off), marked dirty.
Error DetachClusterFaces(const Queries& q, const Context& ctx, int64_t clusterID);
// Every face leaves its cluster (cluster 0), marked dirty; core flags stay.
Error UnclusterAllFaces(const Queries& q, const Context& ctx);
// The face becomes a core point (dirty) while it is in the cluster, not yet core and excluded
// from no cluster.
Error PromoteFaceToCorePoint(const Queries& q, const Context& ctx, const PromoteFaceToCorePointParams& arg);
Result<Stmt> PreparePromoteFaceToCorePoint(DBTX& db, const Context& ctx);

// Every cluster row, each column as text.
Result<RowsOf<DumpFaceClustersRow>> DumpFaceClusters(const Queries& q, const Context& ctx);

}  // namespace orvanta::db
