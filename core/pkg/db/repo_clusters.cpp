// Face clusters (persons): creation, readers, edits, sync bookkeeping, their faces and media;
// merges, removals, exclusions and core points.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/face_rows.h"
#include "db/queries_user.h"
#include "db/repo.h"

namespace orvanta::db {

namespace {

constexpr std::string_view kClusterColumns = "SELECT id, name, thumbnail_id, merged_with, hidden, remote_id, state";

// The ranked person list; the prefix variant adds the name condition to the WHERE line.
std::string rankedClustersQuery(bool byPrefix) {
  std::string q =
      "SELECT c.id, c.name, c.thumbnail_id, c.merged_with, c.remote_id, c.state, COUNT(DISTINCT fe.media_id) as count\n"
      "FROM clusters c\n"
      "JOIN face_embeddings fe ON c.id = fe.cluster_id\n"
      "JOIN media m ON m.id = fe.media_id\n"
      "WHERE c.state = 0 AND c.hidden = FALSE";
  if (byPrefix) q += " AND c.name LIKE CONCAT(?, '%')";
  q +=
      "\n"
      "AND m.state <= 1 AND m.hidden = 0\n"
      "GROUP BY c.id\n"
      "ORDER BY COUNT(DISTINCT fe.media_id) DESC\n"
      "LIMIT ?;";
  return q;
}

Error scanCluster(const Rows& rows, Cluster& c) {
  return rows.Scan(c.ID, c.Name, c.ThumbnailID, c.MergedWith, c.Hidden, c.RemoteID, c.State);
}

// The wraps of a cluster list's failures; an empty text leaves that failure unchanged.
struct ListTexts {
  std::string_view query, scan, iterate;
};

Error wrapIf(Error err, std::string_view text) { return text.empty() ? err : Wrap(err, std::string(text)); }

Result<std::vector<Cluster>> listClusters(const Context& ctx, Db& db, std::string_view query, const ListTexts& texts) {
  auto rows = db.QueryContext(ctx, query);
  if (!rows) return Fail(wrapIf(rows.error(), texts.query));
  std::vector<Cluster> out;
  while (rows->Next()) {
    Cluster& c = out.emplace_back();
    if (Error err = scanCluster(*rows, c)) return Fail(wrapIf(err, texts.scan));
  }
  if (Error err = rows->Err()) return Fail(wrapIf(err, texts.iterate));
  if (Error err = rows->Close()) return Fail(err);
  return out;
}

template <class... A>
Result<std::vector<ClusterWithCount>> rankedClusters(const Context& ctx, Db& db, bool byPrefix,
                                                     std::string_view queryText, const A&... args) {
  auto rows = db.QueryContext(ctx, rankedClustersQuery(byPrefix), args...);
  if (!rows) return Fail(Wrap(rows.error(), std::string(queryText)));
  std::vector<ClusterWithCount> out;
  while (rows->Next()) {
    ClusterWithCount& c = out.emplace_back();
    if (Error err = rows->Scan(c.ID, c.Name, c.ThumbnailID, c.MergedWith, c.RemoteID, c.State, c.Count)) {
      return Fail(Wrap(err, "failed to scan cluster"));
    }
  }
  if (Error err = rows->Err()) return Fail(Wrap(err, "error iterating over clusters"));
  return out;
}

// A single-statement write whose error is returned as it is, or wrapped when a text is given.
template <class... A>
Error exec(const Context& ctx, Db& db, std::string_view query, std::string_view text, const A&... args) {
  auto r = db.ExecContext(ctx, query, args...);
  return r ? Error() : wrapIf(r.error(), text);
}

// Moves every face of a cluster to another one and marks them for the service.
Error moveFaces(const Context& ctx, Db& tx, int64_t targetId, int64_t sourceId) {
  return exec(ctx, tx, "UPDATE face_embeddings SET cluster_id = ?, dirty = 1 WHERE cluster_id = ?",
              "failed to merge clusters", targetId, sourceId);
}

// The steps of a local merge for one source.
Error mergeTx(const Context& ctx, Db& tx, int64_t targetId, int64_t sourceId) {
  if (Error err = moveFaces(ctx, tx, targetId, sourceId)) return err;
  return exec(ctx, tx,
              "UPDATE clusters SET merged_with = ?, dirty = 1, state = 2, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              "failed to delete source cluster after merge", targetId, sourceId);
}

constexpr std::string_view kSetThumbnail =
    "UPDATE clusters SET thumbnail_id = ?, dirty = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?;";

}  // namespace

// ---- creating ----

Result<Cluster> Repo::InsertCluster(const Context& ctx, const std::string& name) {
  return Write([&](Db& db) -> Result<Cluster> {
    Cluster c;
    Error err = db.QueryRowContext(ctx,
                                   "INSERT INTO clusters(name, core_points_version) VALUES (?, 1) "
                                   "RETURNING id, name, thumbnail_id, merged_with, remote_id, state;",
                                   name)
                    .Scan(c.ID, c.Name, c.ThumbnailID, c.MergedWith, c.RemoteID, c.State);
    if (err) return Fail(err);
    return c;
  });
}

Error Repo::InsertClustersBulk(const Context& ctx, const std::vector<Cluster>& clusters) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = tx.PrepareContext(ctx,
                                    "INSERT INTO clusters(name, thumbnail_id, merged_with, hidden, remote_id, state, "
                                    "dirty) VALUES (?,?,?,?,?,?,0)");
      if (!stmt) return stmt.error();
      for (const Cluster& c : clusters) {
        auto r = stmt->ExecContext(ctx, c.Name, c.ThumbnailID, c.MergedWith, BoolToInt(c.Hidden), c.RemoteID, c.State);
        if (!r) return r.error();
      }
      return stmt->Close();
    });
  });
}

// ---- reading ----

Result<std::vector<Cluster>> Repo::GetAllClusters(const Context& ctx) {
  return Read([&](Db& db) {
    return listClusters(ctx, db,
                        "SELECT c.id, c.name, c.thumbnail_id, c.merged_with, c.hidden, c.remote_id, c.state "
                        "FROM clusters c WHERE c.state = 0",
                        {});
  });
}

Result<std::vector<Cluster>> Repo::GetNewClusters(const Context& ctx) {
  return Read([&](Db& db) {
    return listClusters(ctx, db, std::string(kClusterColumns) + " FROM clusters WHERE remote_id IS NULL AND state = 0;",
                        {.scan = "failed to scan rows"});
  });
}

Result<std::vector<Cluster>> Repo::GetLocallyUpdatedClusters(const Context& ctx) {
  return Read([&](Db& db) {
    return listClusters(ctx, db,
                        std::string(kClusterColumns) + " FROM clusters WHERE dirty = 1 AND remote_id IS NOT NULL;",
                        {.query = "failed to get dirty clusters",
                         .scan = "failed to scan cluster",
                         .iterate = "error iterating over clusters"});
  });
}

Result<std::optional<Cluster>> Repo::FindClusterById(const Context& ctx, int64_t id) {
  return Read([&](Db& db) -> Result<std::optional<Cluster>> {
    Cluster c;
    Error err = db.QueryRowContext(ctx, std::string(kClusterColumns) + " FROM clusters WHERE id = ?", id)
                    .Scan(c.ID, c.Name, c.ThumbnailID, c.MergedWith, c.Hidden, c.RemoteID, c.State);
    if (IsNoRowsError(err)) return std::nullopt;
    if (err) return Fail(err);
    return c;
  });
}

Result<std::optional<Cluster>> Repo::FindClusterByRemoteId(const Context& ctx, const std::string& remoteId) {
  return Read([&](Db& db) -> Result<std::optional<Cluster>> {
    Cluster c;
    Error err = db.QueryRowContext(ctx, std::string(kClusterColumns) + ", updated_at FROM clusters WHERE remote_id = ?",
                                   remoteId)
                    .Scan(c.ID, c.Name, c.ThumbnailID, c.MergedWith, c.Hidden, c.RemoteID, c.State, c.UpdatedAt);
    if (IsNoRowsError(err)) return std::nullopt;
    if (err) return Fail(Wrap(err, "failed to get cluster by remote id"));
    return c;
  });
}

Result<std::vector<int64_t>> Repo::GetRemoteClusters(const Context& ctx) {
  return Read([&](Db& db) -> Result<std::vector<int64_t>> {
    auto rows = db.QueryContext(ctx, "SELECT remote_id FROM clusters WHERE remote_id IS NOT NULL");
    if (!rows) return Fail(rows.error());
    std::vector<int64_t> out;
    while (rows->Next()) {
      // The decimal text read as a number; anything else fails the read.
      if (Error err = rows->Scan(out.emplace_back())) return Fail(err);
    }
    if (Error err = rows->Err()) return Fail(err);
    return out;
  });
}

Result<int64_t> Repo::CountFaceClusters(const Context& ctx) {
  return Read([&](Db& db) -> Result<int64_t> {
    int64_t n = 0;
    if (Error err = db.QueryRowContext(ctx, "SELECT COUNT(*) FROM clusters").Scan(n)) return Fail(err);
    return n;
  });
}

Result<std::vector<ClusterWithCount>> Repo::GetClustersWithCount(const Context& ctx, int64_t limit) {
  return Read([&](Db& db) { return rankedClusters(ctx, db, false, "failed to get all clusters", limit); });
}

Result<std::vector<ClusterWithCount>> Repo::GetClustersWithCountWhereLike(const Context& ctx,
                                                                          const std::string& prefix, int64_t limit) {
  return Read([&](Db& db) { return rankedClusters(ctx, db, true, "failed to get clusters", prefix, limit); });
}

// ---- editing ----

Error Repo::RenameCluster(const Context& ctx, const std::string& name, int64_t clusterId, bool dirty) {
  return Write([&](Db& db) {
    return exec(ctx, db, "UPDATE clusters SET name = ?, dirty = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", "",
                name, BoolToInt(dirty), clusterId);
  });
}

Error Repo::SetHideCluster(const Context& ctx, int64_t clusterId, bool hidden, bool dirty) {
  return Write([&](Db& db) {
    return exec(ctx, db, "UPDATE clusters SET hidden = ?, dirty = ? WHERE id = ?;", "failed to hide cluster",
                BoolToInt(hidden), BoolToInt(dirty), clusterId);
  });
}

Error Repo::SetFaceClusterThumbnail(const Context& ctx, int64_t faceId, int64_t clusterId, bool dirty) {
  return Write([&](Db& db) {
    return exec(ctx, db, kSetThumbnail, "failed to set cluster thumbnail", faceId, BoolToInt(dirty), clusterId);
  });
}

Error Repo::UpdateClusterThumbnailNoDirty(const Context& ctx, int64_t clusterId, int64_t faceId) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) {
      return exec(ctx, tx, kSetThumbnail, "failed to set cluster thumbnail", faceId, BoolToInt(false), clusterId);
    });
  });
}

// ---- sync bookkeeping ----

Error Repo::SetRemoteClusterInfo(const Context& ctx, const std::string& remoteId, int64_t clusterId) {
  return Write(
      [&](Db& db) { return exec(ctx, db, "UPDATE clusters SET remote_id = ? WHERE id = ?;", "", remoteId, clusterId); });
}

Error Repo::MarkClustersClean(const Context& ctx, const std::vector<int64_t>& clusterIds) {
  if (clusterIds.empty()) return {};
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = tx.PrepareContext(ctx, "UPDATE clusters SET dirty = 0 WHERE id = ?;");
      if (!stmt) return Wrap(stmt.error(), "failed to prepare statement");
      for (int64_t id : clusterIds) {
        if (auto r = stmt->ExecContext(ctx, id); !r) return Wrap(r.error(), "failed to mark cluster clean");
      }
      return stmt->Close();
    });
  });
}

// ---- faces and media ----

Result<std::vector<FaceEmbedding>> Repo::GetFacesForCluster(const Context& ctx, int64_t clusterId) {
  return Read([&](Db& db) -> Result<std::vector<FaceEmbedding>> {
    auto rows = db.QueryContext(
        ctx,
        "SELECT f.embedding, f.id, f.media_id, f.model, f.topleft_x, f.topleft_y, f.width, f.height, "
        "f.representation, f.cluster_id, f.state, f.core FROM face_embeddings f JOIN media m ON f.media_id = m.id "
        "WHERE f.cluster_id = ? AND m.state <= 1 AND m.hidden = 0;",
        clusterId);
    if (!rows) return Fail(Wrap(rows.error(), "failed to get faces for cluster"));
    return readFaces(*rows);
  });
}

Result<std::vector<int64_t>> Repo::GetClustersWhereMediumIsThumbnail(const Context& ctx, int64_t mediaId) {
  return Read([&](Db& db) -> Result<std::vector<int64_t>> {
    auto rows = db.QueryContext(
        ctx, "SELECT c.id FROM clusters c JOIN face_embeddings f ON c.thumbnail_id = f.id WHERE f.media_id = ?;",
        mediaId);
    if (!rows) return Fail(Wrap(rows.error(), "failed to get clusters where medium is thumbnail"));
    std::vector<int64_t> out;
    while (rows->Next()) {
      if (Error err = rows->Scan(out.emplace_back())) return Fail(Wrap(err, "failed to scan cluster id"));
    }
    if (Error err = rows->Err()) return Fail(Wrap(err, "error iterating over clusters"));
    return out;
  });
}

Result<std::vector<FaceForMedium>> Repo::GetFacesForMedium(const Context& ctx, int64_t mediaId) {
  return Read([&](Db& db) -> Result<std::vector<FaceForMedium>> {
    auto rows = db.QueryContext(
        ctx, "SELECT f.id, c.id, c.name FROM face_embeddings f LEFT JOIN clusters c ON f.cluster_id = c.id "
             "WHERE f.media_id = ?",
        mediaId);
    if (!rows) return Fail(Wrap(rows.error(), "failed to get faces for medium"));
    std::vector<FaceForMedium> out;
    while (rows->Next()) {
      FaceForMedium& f = out.emplace_back();
      if (Error err = rows->Scan(f.ID, f.ClusterID, f.ClusterName)) {
        return Fail(Wrap(err, "failed to scan face for medium"));
      }
    }
    if (Error err = rows->Err()) return Fail(Wrap(err, "error iterating over faces for medium"));
    return out;
  });
}

Result<std::vector<Medium>> Repo::GetMediaForCluster(const Context& ctx, int64_t clusterId) {
  return Read([&](Db& db) { return db::GetMediaForCluster(db, ctx, clusterId); });
}

// ---- merges, removals, exclusions and core points ----

Error Repo::MergeClusters(const Context& ctx, int64_t targetId, int64_t sourceId) {
  return Write([&](Db& db) { return Tx(db, [&](Db& tx) { return mergeTx(ctx, tx, targetId, sourceId); }); });
}

Error Repo::MergeClustersMultiple(const Context& ctx, const std::vector<int64_t>& sourceIds, int64_t targetId) {
  if (sourceIds.empty()) return {};
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      for (int64_t sourceId : sourceIds) {
        if (Error err = mergeTx(ctx, tx, targetId, sourceId)) return err;
      }
      return {};
    });
  });
}

Error Repo::MergeClustersRemote(const Context& ctx, int64_t targetId, int64_t sourceId) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error err = moveFaces(ctx, tx, targetId, sourceId)) return err;
      return exec(ctx, tx, "DELETE FROM clusters WHERE id = ?", "failed to delete source cluster after merge",
                  sourceId);
    });
  });
}

Error Repo::RemoveCluster(const Context& ctx, int64_t clusterId) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error err = exec(ctx, tx, "DELETE FROM clusters WHERE id = ?", "failed to delete cluster", clusterId)) {
        return err;
      }
      // Faces left pointing at the vanished id would belong to no person and never be clustered
      // again: they leave it as a face taken out of a person does.
      if (Error err = exec(ctx, tx, "UPDATE face_embeddings SET cluster_id = 0, core = 0, dirty = 1 WHERE cluster_id = ?",
                           fmt::format("failed to detach faces of cluster {}", clusterId), clusterId)) {
        return err;
      }
      if (Error err = ClearExcludedFaceClustersForCluster(tx, ctx, clusterId)) {
        return Wrap(err, fmt::format("failed to clear excluded face clusters for cluster {}", clusterId));
      }
      return {};
    });
  });
}

Error Repo::RemoveClusters(const Context& ctx, const std::vector<int64_t>& clusterIds) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = tx.PrepareContext(ctx, "DELETE FROM clusters WHERE id = ?");
      if (!stmt) return Wrap(stmt.error(), "failed to prepare delete statement");
      for (int64_t id : clusterIds) {
        if (auto r = stmt->ExecContext(ctx, id); !r) {
          return Wrap(r.error(), fmt::format("failed to delete cluster with id {}", id));
        }
      }
      return stmt->Close();
    });
  });
}

Error Repo::ResetFaceClusters(const Context& ctx) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error err = exec(ctx, tx, "UPDATE clusters SET state = 1, dirty = 1;", "")) return err;
      if (Error err = exec(ctx, tx, "UPDATE face_embeddings SET cluster_id = 0, dirty = 1;", "")) return err;
      return ClearExcludedFaceClusters(tx, ctx);
    });
  });
}

Error Repo::ExcludeFaceFromCluster(const Context& ctx, int64_t faceId, int64_t clusterId) {
  return Write([&](Db& db) { return db::ExcludeFaceFromCluster(db, ctx, {.FaceID = faceId, .ClusterID = clusterId}); });
}

Error Repo::ExcludeFacesFromClusterBulk(const Context& ctx,
                                        const std::map<int64_t, std::vector<int64_t>>& exclusions) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = tx.PrepareContext(ctx, ExcludeFaceFromClusterQuery());
      if (!stmt) return Wrap(stmt.error(), "failed to prepare statement");
      for (const auto& [faceId, clusterIds] : exclusions) {
        for (int64_t clusterId : clusterIds) {
          if (auto r = stmt->ExecContext(ctx, faceId, clusterId); !r) {
            return Wrap(r.error(), "failed to exclude face from cluster");
          }
        }
      }
      return stmt->Close();
    });
  });
}

Result<std::vector<int64_t>> Repo::GetExcludedFaceClusters(const Context& ctx, int64_t faceId) {
  return Read([&](Db& db) { return db::GetExcludedFaceClusters(db, ctx, faceId); });
}

Result<std::vector<FaceClusterExclusion>> Repo::GetAllFaceClusterExclusions(const Context& ctx) {
  return Read([&](Db& db) { return db::DumpFaceClusterExclusions(db, ctx); });
}

Result<std::vector<int64_t>> Repo::GetClustersPendingCorePointMigration(const Context& ctx) {
  return Read([&](Db& db) -> Result<std::vector<int64_t>> {
    auto rows = db.QueryContext(ctx, "SELECT id FROM clusters WHERE state = 0 AND core_points_version < 1");
    if (!rows) return Fail(Wrap(rows.error(), "failed to get clusters pending core point migration"));
    std::vector<int64_t> out;
    while (rows->Next()) {
      if (Error err = rows->Scan(out.emplace_back())) return Fail(err);
    }
    if (Error err = rows->Err()) return Fail(err);
    return out;
  });
}

Error Repo::MigrateFaceCorePoints(const Context& ctx, const std::vector<CorePointMigration>& migrations,
                                  const std::vector<int64_t>& clusterIds) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto promote = tx.PrepareContext(ctx,
                                       "UPDATE face_embeddings SET core = 1, dirty = 1\n"
                                       "WHERE id = ? AND cluster_id = ? AND core = 0\n"
                                       "AND NOT EXISTS (SELECT 1 FROM face_cluster_exclusions WHERE face_id = ?)");
      if (!promote) return promote.error();
      auto mark = tx.PrepareContext(ctx, "UPDATE clusters SET core_points_version = 1 WHERE id = ? AND state = 0");
      if (!mark) return mark.error();
      for (const CorePointMigration& m : migrations) {
        if (auto r = promote->ExecContext(ctx, m.FaceID, m.ClusterID, m.FaceID); !r) {
          return Wrap(r.error(), fmt::format("failed to promote face {} to core point", m.FaceID));
        }
      }
      for (int64_t id : clusterIds) {
        if (auto r = mark->ExecContext(ctx, id); !r) {
          return Wrap(r.error(), fmt::format("failed to mark cluster {} core points migrated", id));
        }
      }
      if (Error err = promote->Close()) return err;
      return mark->Close();
    });
  });
}

}  // namespace orvanta::db
