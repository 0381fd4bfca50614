// Named statements on the face vectors (`face_embeddings`, a vec0 table): inserts and updates,
// reads, the pages of the nearest-neighbour search, the marks of changes still to reach the
// service, and the table's wipe. The statements that move faces between clusters are in
// queries_cluster.h.
//
// vec0 ignores DEFAULT, so the inserts bind every column. A face without a cluster stores cluster
// 0, never NULL. Vectors are bound as their float32 blob (sqlite_vec::SerializeFloat32). Updates
// and deletes of unknown ids succeed without effect. Lists come in no defined order unless one is
// stated. Errors of the database come back unchanged; an insert of a known id fails with vec0's
// own text, which contains "UNIQUE constraint failed on face_embeddings". Thread safety is that
// of the Queries' DBTX.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "db/queries.h"
#include "db/queries_label.h"
#include "utils/bytes.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {

// ---- Records ----

struct InsertFaceEmbeddingParams {
  int64_t ID = 0;
  int64_t MediaID = 0;
  Bytes Embedding{};
  int64_t Model = 0;
  double TopleftX = 0;
  double TopleftY = 0;
  double Width = 0;
  double Height = 0;
  std::string Representation{};
  int64_t ClusterID = 0;
  int64_t State = 0;
  bool Dirty = false;
  bool Core = false;
  ORVANTA_DB_FIELDS(ID, MediaID, Embedding, Model, TopleftX, TopleftY, Width, Height, Representation, ClusterID, State,
                    Dirty, Core)
};

struct UpdateFaceEmbeddingParams {
  Bytes Embedding{};
  int64_t Model = 0;
  double TopleftX = 0;
  double TopleftY = 0;
  double Width = 0;
  double Height = 0;
  std::string Representation{};
  int64_t ClusterID = 0;
  int64_t State = 0;
  bool Core = false;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Embedding, Model, TopleftX, TopleftY, Width, Height, Representation, ClusterID, State, Core, ID)
};

struct SetClusterForFaceEmbeddingParams {
  int64_t ClusterID = 0;
  bool Core = false;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(ClusterID, Core, ID)
};

struct CountFacesOfDetectorParams {
  int64_t MediaID = 0;
  int64_t Model = 0;
  int64_t Model_2 = 0;
  ORVANTA_DB_FIELDS(MediaID, Model, Model_2)
};

// A face read through the columns embedding, id, media_id, model, topleft_x, topleft_y, width,
// height, representation, cluster_id, state and core. Face.ClusterID stays absent: the stored
// cluster (0: none) is in ClusterID.
struct FaceRow {
  FaceEmbedding Face{};
  int64_t ClusterID = 0;
  ORVANTA_DB_FIELDS(Face.Embedding, Face.ID, Face.MediaID, Face.Model, Face.MinX, Face.MinY, Face.Width, Face.Height,
                    Face.Representation, ClusterID, Face.State, Face.IsCore)
};
using GetFaceEmbeddingByIdRow = FaceRow;
using GetAllFaceEmbeddingsRow = FaceRow;
using GetFaceEmbeddingsOfModelRow = FaceRow;
using GetUnclusteredFaceEmbeddingsRow = FaceRow;

struct GetFaceNeighboursParams {
  Bytes Embedding{};
  int64_t Model = 0;
  double Distance = 0;    // the lower bound
  double Distance_2 = 0;  // the upper bound
  int64_t K = 0;
  int64_t ID = 0;
  int64_t FaceID = 0;
  ORVANTA_DB_FIELDS(Embedding, Model, Distance, Distance_2, K, ID, FaceID)
};

struct GetFaceNeighboursRow {
  std::vector<float> Embedding{};
  int64_t ID = 0;
  int64_t ClusterID = 0;
  double Distance = 0;
  bool Core = false;
  bool Skip = false;
  ORVANTA_DB_FIELDS(Embedding, ID, ClusterID, Distance, Core, Skip)
};

using GetPendingFaceEmbeddingMediaRow = GetPendingSearchTagMediaRow;

// A dirty face with a vector, read through the columns id, media_id, embedding (as its blob),
// model, topleft_x, topleft_y, width, height, representation, cluster_id and core. Face.ClusterID
// and Face.Embedding stay empty; the stored cluster (0: none) is in ClusterID.
struct GetPendingFaceEmbeddingsForMediaRow {
  FaceEmbedding Face{};
  Bytes Embedding{};
  int64_t ClusterID = 0;
  ORVANTA_DB_FIELDS(Face.ID, Face.MediaID, Embedding, Face.Model, Face.MinX, Face.MinY, Face.Width, Face.Height,
                    Face.Representation, ClusterID, Face.IsCore)
};

// ---- Writes ----

Error InsertFaceEmbedding(const Queries& q, const Context& ctx, const InsertFaceEmbeddingParams& arg);
Result<Stmt> PrepareInsertFaceEmbedding(DBTX& db, const Context& ctx);
// Overwrites vector, model, box, representation, cluster, state and core; media id and dirty
// stay.
Error UpdateFaceEmbedding(const Queries& q, const Context& ctx, const UpdateFaceEmbeddingParams& arg);
Result<Stmt> PrepareUpdateFaceEmbedding(DBTX& db, const Context& ctx);
// Sets cluster and core and marks the face dirty.
Error SetClusterForFaceEmbedding(const Queries& q, const Context& ctx, const SetClusterForFaceEmbeddingParams& arg);
Error MarkFaceEmbeddingDirty(const Queries& q, const Context& ctx, int64_t id);
Error MarkFaceEmbeddingClean(const Queries& q, const Context& ctx, int64_t id);
Result<Stmt> PrepareMarkFaceEmbeddingClean(DBTX& db, const Context& ctx);
// Every face of the medium becomes clean.
Error SetFaceEmbeddingsCleanForMedia(const Queries& q, const Context& ctx, int64_t mediaID);
Error DeleteFaceEmbeddingsForMedia(const Queries& q, const Context& ctx, int64_t mediaID);
// The faces of the medium with that service id.
Error DeleteFaceEmbeddingsForRemoteMedia(const Queries& q, const Context& ctx, const std::string& remoteID);
// The wipe of every face: the table dropped, then created again, empty.
Error DropFaceEmbeddings(const Queries& q, const Context& ctx);
Error CreateFaceEmbeddings(const Queries& q, const Context& ctx);

// ---- Reads ----

// The medium's faces of either model (a detector's number and its negation: no vector).
Result<int64_t> CountFacesOfDetector(const Queries& q, const Context& ctx, const CountFacesOfDetectorParams& arg);
Result<int64_t> CountFaceEmbeddings(const Queries& q, const Context& ctx);
Result<RowsOf<GetFaceEmbeddingByIdRow>> GetFaceEmbeddingById(const Queries& q, const Context& ctx, int64_t id);
Result<RowsOf<GetAllFaceEmbeddingsRow>> GetAllFaceEmbeddings(const Queries& q, const Context& ctx);
Result<RowsOf<GetFaceEmbeddingsOfModelRow>> GetFaceEmbeddingsOfModel(const Queries& q, const Context& ctx,
                                                                     int64_t model);
// Faces of the model without a cluster.
Result<RowsOf<GetUnclusteredFaceEmbeddingsRow>> GetUnclusteredFaceEmbeddings(const Queries& q, const Context& ctx,
                                                                             int64_t model);

// ---- Nearest neighbours ----
//
// One page of a search: the K faces of the model nearest to the vector within the bounds, nearest
// first (ties by id), each with Skip set when it is the face ID itself or in a cluster that FaceID
// is excluded from. The first page takes Distance < distance <= Distance_2, the pages after it
// Distance <= distance <= Distance_2. The core form searches only the core faces of a cluster (not
// 0), every page with Distance <= distance <= Distance_2 (so from 0 on, a core face with the
// query's vector included). Only conditions that vec0 applies while it searches narrow the K.

Result<RowsOf<GetFaceNeighboursRow>> GetFaceNeighboursFirstPage(const Queries& q, const Context& ctx,
                                                                const GetFaceNeighboursParams& arg);
Result<RowsOf<GetFaceNeighboursRow>> GetFaceNeighboursNextPage(const Queries& q, const Context& ctx,
                                                               const GetFaceNeighboursParams& arg);
Result<RowsOf<GetFaceNeighboursRow>> GetCoreFaceNeighbours(const Queries& q, const Context& ctx,
                                                           const GetFaceNeighboursParams& arg);

// ---- Changes still to reach the service ----

// Media (each once) with a dirty face that has a vector (model above 0).
Result<RowsOf<GetPendingFaceEmbeddingMediaRow>> GetPendingFaceEmbeddingMedia(const Queries& q, const Context& ctx);
// The medium's dirty faces that have a vector.
Result<RowsOf<GetPendingFaceEmbeddingsForMediaRow>> GetPendingFaceEmbeddingsForMedia(const Queries& q,
                                                                                     const Context& ctx,
                                                                                     int64_t mediaID);

}  // namespace orvanta::db
