// The repository's face vectors: inserts, updates, reads, nearest-neighbour search and the wipe.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "db/face_rows.h"
#include "db/migration_queries.h"
#include "db/queries_label.h"
#include "db/queries_remote.h"
#include "db/queries_user.h"
#include "db/repo.h"
#include "sqlite_vec/lib.h"

namespace orvanta::db {

namespace {

constexpr int64_t kPersonLabelType = 4;
// Faces asked of the vector index per page of GetClosestFaces, resp. GetClosestFaceWithCluster.
constexpr int64_t kNeighbourPage = 200;
constexpr int64_t kClusteredCorePage = 50;

constexpr std::string_view kInsertFace =
    "INSERT INTO face_embeddings (id, media_id, embedding, model, topleft_x, topleft_y, width, height, "
    "representation, cluster_id, state, dirty, core) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kFaceColumns =
    "SELECT embedding, id, media_id, model, topleft_x, topleft_y, width, height, representation, cluster_id, state, "
    "core FROM face_embeddings";

constexpr std::string_view kCreateFaceEmbeddings =
    "CREATE VIRTUAL TABLE IF NOT EXISTS face_embeddings USING vec0(\n"
    "    embedding float[128],\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    media_id INTEGER,\n"
    "    model INTEGER,\n"
    "    representation TEXT,\n"
    "    +topleft_x FLOAT,\n"
    "    +topleft_y FLOAT,\n"
    "    +width FLOAT,\n"
    "    +height FLOAT,\n"
    "    cluster_id INTEGER DEFAULT 0,\n"
    "    dirty BOOLEAN DEFAULT TRUE,\n"
    "    state INTEGER DEFAULT 0,\n"
    "    core BOOLEAN DEFAULT FALSE,\n"
    ");";

// A non-negative 63-bit id from a generator seeded by the operating system, one per thread.
int64_t randomFaceId() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  return static_cast<int64_t>(gen() >> 1);
}

// One face detected here: a random id, no cluster, state 0, dirty, not core.
Error insertDetectedFace(const Context& ctx, Db& db, int64_t mediaId, const RelativeRectangle& box,
                         const std::vector<float>& embedding, int64_t model, const std::string& representation) {
  Bytes blob = sqlite_vec::SerializeFloat32(embedding);
  auto r = db.ExecContext(ctx, kInsertFace, randomFaceId(), mediaId, blob, model, box.Min.X, box.Min.Y,
                          box.Max.X - box.Min.X, box.Max.Y - box.Min.Y, representation, 0, 0, 1, 0);
  if (!r) return r.error();
  return {};
}

// Whether the medium has a face of the detector: its model or the negated one (no vector).
Result<bool> hasFacesOfDetector(const Context& ctx, Db& db, int64_t mediaId, int64_t model) {
  int64_t n = 0;
  if (Error err = db.QueryRowContext(ctx,
                                     "SELECT COUNT(*) FROM face_embeddings WHERE media_id = ? AND (model = ? OR model = ?)",
                                     mediaId, model, -model)
                      .Scan(n)) {
    return Fail(Wrap(err, "failed to count faces of medium"));
  }
  return n > 0;
}

// A stored cluster 0 is no cluster.
std::optional<int64_t> clusterOrNone(int64_t cluster) {
  if (cluster == 0) return std::nullopt;
  return cluster;
}

template <class... A>
Result<std::vector<FaceEmbedding>> listFaces(const Context& ctx, Db& db, std::string_view where, const A&... args) {
  std::string query(kFaceColumns);
  query += where;
  auto rows = db.QueryContext(ctx, query, args...);
  if (!rows) return Fail(Wrap(rows.error(), "failed to get all face embeddings"));
  return readFaces(*rows);
}

// What a neighbour search asks of the vector index and what it leaves out afterwards.
struct Neighbourhood {
  int64_t faceId = 0;
  Bytes vector;
  int64_t model = 0;
  double maxDistance = 0;
  int64_t pageSize = 0;
  bool clusteredCoreOnly = false;
};

// The page statement. The inner k-nearest search carries only conditions that vec0 applies
// while it searches (model, cluster, core, distance bounds), so it returns the `k` nearest
// eligible-by-index rows; the face itself and the clusters it is excluded from are flagged
// outside it (vec0 would apply them only after picking the k nearest, which empties pages).
std::string pageQuery(bool clusteredCoreOnly, bool firstPage) {
  // MATERIALIZED keeps SQLite from merging the search into the outer query, whose order vec0
  // would refuse.
  std::string q =
      "WITH page AS MATERIALIZED (SELECT embedding, id, cluster_id, distance, core FROM face_embeddings "
      "WHERE embedding MATCH ? AND model = ?";
  if (clusteredCoreOnly) q += " AND cluster_id != 0 AND core = TRUE";
  // The first page starts above 0 (the query vector itself is no neighbour); later pages start
  // at the last distance seen, so that faces tied with it that did not fit are not lost.
  q += firstPage ? " AND distance > ?" : " AND distance >= ?";
  q += " AND distance <= ? AND k = ?) "
       "SELECT embedding, id, cluster_id, distance, core, "
       "(id = ? OR cluster_id IN (SELECT exc.cluster_id FROM face_cluster_exclusions exc WHERE exc.face_id = ?)) "
       "FROM page ORDER BY distance, id";
  return q;
}

// Calls take(hit) for every eligible face in ascending (distance, id) within a page, each face
// once across pages, until take returns false or the index has nothing further.
template <class Take>
Error forEachNeighbour(const Context& ctx, Db& db, const Neighbourhood& n, Take&& take) {
  double last = 0;
  std::set<int64_t> seenAtLast;  // ids already met at distance `last`
  for (bool first = true;; first = false) {
    auto rows = db.QueryContext(ctx, pageQuery(n.clusteredCoreOnly, first), n.vector, n.model, last, n.maxDistance,
                                n.pageSize + int64_t(seenAtLast.size()), n.faceId, n.faceId);
    if (!rows) return Wrap(rows.error(), "failed to get closest faces");
    bool progressed = false;
    bool stop = false;
    double pageLast = last;
    std::set<int64_t> seenAtPageLast = seenAtLast;
    while (!stop && rows->Next()) {
      FaceEmbeddingWithDistance hit;
      int64_t cluster = 0;
      bool skip = false;
      if (Error err = rows->Scan(hit.Embedding, hit.ID, cluster, hit.Distance, hit.IsCore, skip)) {
        return Wrap(err, "failed to scan face embedding");
      }
      hit.ClusterID = cluster;
      if (!first && hit.Distance == last && seenAtLast.contains(hit.ID)) continue;
      progressed = true;
      if (hit.Distance != pageLast) {
        pageLast = hit.Distance;
        seenAtPageLast.clear();
      }
      seenAtPageLast.insert(hit.ID);
      if (!skip) stop = !take(std::move(hit));
    }
    if (Error err = rows->Err()) return Wrap(err, "error iterating over face embeddings");
    if (Error err = rows->Close()) return Wrap(err, "failed to close rows");
    if (stop || !progressed) return {};
    last = pageLast;
    seenAtLast = std::move(seenAtPageLast);
  }
}

}  // namespace

Result<FaceEmbedding> scanFace(const Rows& rows) {
  FaceEmbedding f;
  int64_t cluster = 0;
  if (Error err = rows.Scan(f.Embedding, f.ID, f.MediaID, f.Model, f.MinX, f.MinY, f.Width, f.Height,
                            f.Representation, cluster, f.State, f.IsCore)) {
    return Fail(Wrap(err, "failed to scan face embedding"));
  }
  f.ClusterID = clusterOrNone(cluster);
  return f;
}

Result<std::vector<FaceEmbedding>> readFaces(Rows& rows) {
  std::vector<FaceEmbedding> out;
  while (rows.Next()) {
    auto f = scanFace(rows);
    if (!f) return Fail(f.error());
    out.push_back(std::move(*f));
  }
  if (Error err = rows.Err()) return Fail(Wrap(err, "error iterating over face embeddings"));
  return out;
}

// ---- writes ----

Error Repo::InsertFaceRecognition(const Context& ctx, int64_t mediaId, const RelativeRectangle& box,
                                  const std::vector<float>& embedding, int64_t model,
                                  const std::string& representation) {
  return Write([&](Db& db) { return insertDetectedFace(ctx, db, mediaId, box, embedding, model, representation); });
}

Result<bool> Repo::HasFaceRecognitions(const Context& ctx, int64_t mediaId, int64_t model) {
  return Read([&](Db& db) { return hasFacesOfDetector(ctx, db, mediaId, model); });
}

Result<bool> Repo::InsertFaceRecognitions(const Context& ctx, int64_t mediaId, int64_t model,
                                          const std::vector<FaceRecognition>& faces) {
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<bool> {
      auto has = hasFacesOfDetector(ctx, tx, mediaId, model);
      if (!has) return Fail(has.error());
      if (*has) return false;
      for (const FaceRecognition& f : faces) {
        if (Error err = insertDetectedFace(ctx, tx, mediaId, f.Box, f.Embedding, f.Model, f.Representation)) {
          return Fail(err);
        }
      }
      return true;
    });
  });
}

Error Repo::InsertFaceEmbeddingsBulk(const Context& ctx, const std::vector<FaceEmbedding>& faces, bool dirty) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = tx.PrepareContext(ctx, kInsertFace);
      if (!stmt) return stmt.error();
      for (const FaceEmbedding& f : faces) {
        Bytes blob = sqlite_vec::SerializeFloat32(f.Embedding);
        int64_t id = f.ID == 0 ? randomFaceId() : f.ID;
        auto r = stmt->ExecContext(ctx, id, f.MediaID, blob, f.Model, f.MinX, f.MinY, f.Width, f.Height,
                                   f.Representation, f.ClusterID.value_or(0), f.State, BoolToInt(dirty),
                                   BoolToInt(f.IsCore));
        if (r) continue;
        if (IsConstraintError(r.error()) ||
            r.error().Text().find("UNIQUE constraint failed on face_embeddings") != std::string::npos) {
          logger_.Warn("face embedding already exists (incomplete sync?), skipping");
          continue;
        }
        return Wrap(r.error(), "failed to insert face embedding");
      }
      return stmt->Close();
    });
  });
}

Error Repo::UpdateFaceEmbeddings(const Context& ctx, const std::vector<FaceEmbedding>& faces) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = tx.PrepareContext(ctx,
                                    "UPDATE face_embeddings SET embedding = ?, model = ?, topleft_x = ?, topleft_y = ?, "
                                    "width = ?, height = ?, representation = ?, cluster_id = ?, state = ?, core = ? "
                                    "WHERE id = ?;");
      if (!stmt) return Wrap(stmt.error(), "failed to prepare statement");
      for (const FaceEmbedding& f : faces) {
        Bytes blob = sqlite_vec::SerializeFloat32(f.Embedding);
        auto r = stmt->ExecContext(ctx, blob, f.Model, f.MinX, f.MinY, f.Width, f.Height, f.Representation,
                                   f.ClusterID.value_or(0), f.State, BoolToInt(f.IsCore), f.ID);
        if (!r) return Wrap(r.error(), "failed to update face embedding");
      }
      return stmt->Close();
    });
  });
}

Error Repo::SetClusterForFaceEmbedding(const Context& ctx, int64_t faceId, int64_t clusterId, bool core) {
  return Write([&](Db& db) -> Error {
    auto r = db.ExecContext(ctx, "UPDATE face_embeddings SET cluster_id = ?, core = ?, dirty = 1 WHERE id = ?",
                            clusterId, BoolToInt(core), faceId);
    return r ? Error() : r.error();
  });
}

Error Repo::MarkFaceEmbeddingDirty(const Context& ctx, int64_t faceId) {
  return Write([&](Db& db) -> Error {
    auto r = db.ExecContext(ctx, "UPDATE face_embeddings SET dirty = 1 WHERE id = ?;", faceId);
    return r ? Error() : r.error();
  });
}

Error Repo::MarkFaceEmbeddingsClean(const Context& ctx, const std::vector<int64_t>& faceIds) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = tx.PrepareContext(ctx, "UPDATE face_embeddings SET dirty = 0 WHERE id = ?;");
      if (!stmt) return Wrap(stmt.error(), "failed to prepare statement");
      for (int64_t id : faceIds) {
        auto r = stmt->ExecContext(ctx, id);
        if (!r) return Wrap(r.error(), "failed to mark face embedding clean");
      }
      return stmt->Close();
    });
  });
}

// ---- reads ----

Result<std::optional<FaceEmbedding>> Repo::GetFaceEmbeddingById(const Context& ctx, int64_t id) {
  return Read([&](Db& db) -> Result<std::optional<FaceEmbedding>> {
    std::string query(kFaceColumns);
    query += " WHERE id = ?";
    auto rows = db.QueryContext(ctx, query, id);
    if (!rows) return Fail(Wrap(rows.error(), "failed to get face embedding by id"));
    if (!rows->Next()) {
      if (Error err = rows->Err()) return Fail(Wrap(err, "failed to get face embedding by id"));
      return std::nullopt;
    }
    auto f = scanFace(*rows);
    if (!f) return Fail(f.error());
    return std::move(*f);
  });
}

Result<std::vector<FaceEmbedding>> Repo::GetAllFaceEmbeddings(const Context& ctx) {
  return Read([&](Db& db) { return listFaces(ctx, db, ""); });
}

Result<std::vector<FaceEmbedding>> Repo::GetAllFaceEmbeddingsForClustering(const Context& ctx, int64_t model) {
  return Read([&](Db& db) { return listFaces(ctx, db, " WHERE model = ?", model); });
}

Result<std::vector<FaceEmbedding>> Repo::GetUnclusteredFaceEmbeddings(const Context& ctx, int64_t model) {
  return Read([&](Db& db) { return listFaces(ctx, db, " WHERE cluster_id = 0 AND model = ?", model); });
}

Result<int64_t> Repo::CountFaceEmbeddings(const Context& ctx) {
  return Read([&](Db& db) -> Result<int64_t> {
    int64_t n = 0;
    if (Error err = db.QueryRowContext(ctx, "SELECT COUNT(*) FROM face_embeddings").Scan(n)) {
      return Fail(Wrap(err, "failed to count face embeddings"));
    }
    return n;
  });
}

Result<std::vector<FaceEmbeddingWithDistance>> Repo::GetClosestFaces(const Context& ctx, int64_t faceId,
                                                                     const std::vector<float>& embedding,
                                                                     double maxDistance, int64_t model) {
  return Read([&](Db& db) -> Result<std::vector<FaceEmbeddingWithDistance>> {
    Neighbourhood n{.faceId = faceId,
                    .vector = sqlite_vec::SerializeFloat32(embedding),
                    .model = model,
                    .maxDistance = maxDistance,
                    .pageSize = kNeighbourPage};
    std::vector<FaceEmbeddingWithDistance> out;
    Error err = forEachNeighbour(ctx, db, n, [&](FaceEmbeddingWithDistance hit) {
      out.push_back(std::move(hit));
      return true;
    });
    if (err) return Fail(err);
    // Pages are ordered each; a face tied with the last of a page may arrive on the next one.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return std::tie(a.Distance, a.ID) < std::tie(b.Distance, b.ID);
    });
    return out;
  });
}

Result<std::optional<FaceEmbeddingWithDistance>> Repo::GetClosestFaceWithCluster(const Context& ctx, int64_t faceId,
                                                                                 const std::vector<float>& embedding,
                                                                                 double maxDistance, int64_t model) {
  return Read([&](Db& db) -> Result<std::optional<FaceEmbeddingWithDistance>> {
    Neighbourhood n{.faceId = faceId,
                    .vector = sqlite_vec::SerializeFloat32(embedding),
                    .model = model,
                    .maxDistance = maxDistance,
                    .pageSize = kClusteredCorePage,
                    .clusteredCoreOnly = true};
    std::optional<FaceEmbeddingWithDistance> found;
    Error err = forEachNeighbour(ctx, db, n, [&](FaceEmbeddingWithDistance hit) {
      found = std::move(hit);
      return false;
    });
    if (err) return Fail(err);
    return found;
  });
}

// ---- the wipe ----

Error Repo::ClearFaceEmbeddings(const Context& ctx) {
  return Write([&](Db& db) { return Tx(db, [&](Db& tx) { return ClearFaceEmbeddingsTx(ctx, tx, true); }); });
}

Error Repo::ClearFaceEmbeddingsTx(const Context& ctx, Db& tx, bool keepClusters) {
  if (keepClusters) {
    auto media = db::GetAllMedia(tx, ctx);
    if (!media) return Wrap(media.error(), "error getting all media");
    for (const Medium& m : *media) {
      if (!m.MetaData) continue;
      auto md = DecodeMetaData(*m.MetaData);
      if (!md) return Wrap(md.error(), "error decoding metadata");
      md->FaceEmbeddings.clear();
      auto encoded = EncodeMetaData(*md);
      if (!encoded) return Wrap(encoded.error(), "error encoding metadata");
      auto updated = db::UpdateMetaData(tx, ctx, {.MetaData = std::move(*encoded), .ID = m.ID});
      if (!updated) return Wrap(updated.error(), "error updating metadata");
    }
  }
  if (auto r = tx.ExecContext(ctx, "DROP TABLE face_embeddings;"); !r) {
    return Wrap(r.error(), "error clearing face embeddings");
  }
  if (auto r = tx.ExecContext(ctx, kCreateFaceEmbeddings); !r) {
    return Wrap(r.error(), "error recreating face embeddings table");
  }
  if (auto r = tx.ExecContext(ctx, keepClusters ? "UPDATE clusters SET state = 1, dirty = 1;" : "DELETE FROM clusters;");
      !r) {
    return Wrap(r.error(), "error clearing face clusters");
  }
  if (Error err = db::DeleteMediaRelationsForLabelType(tx, ctx, kPersonLabelType)) {
    return Wrap(err, "error deleting media relations for label type person");
  }
  if (Error err = db::ResetIndexForLabelType(tx, ctx, kPersonLabelType)) {
    return Wrap(err, "error resetting index for label type person");
  }
  return db::ClearExcludedFaceClusters(tx, ctx);
}

}  // namespace orvanta::db
