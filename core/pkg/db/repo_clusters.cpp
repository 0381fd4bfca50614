// Face clusters (persons): creation, readers, edits, sync bookkeeping, their faces and media;
// merges, removals, exclusions and core points.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/face_rows.h"
#include "db/queries_cluster.h"
#include "db/queries_user.h"
#include "db/repo.h"

namespace orvanta::db {

namespace {

// The wraps of a cluster list's failures; an empty text leaves that failure unchanged.
struct ListTexts {
  // These are views, so the texts must outlive the call; the callers pass literals.
  std::string_view query, scan, iterate;
};

// SetHideCluster and others hand over their result without testing it, so a success comes through
// here too and has to remain one after Wrap.
Error wrapIf(Error err, std::string_view text) { return text.empty() ? err : Wrap(err, std::string(text)); }

// Takes the query's Result as it is, so that callers can pass the call directly and a failed query
// is handled here. A failure at any step returns the error and drops the clusters read so far.
Result<std::vector<Cluster>> listClusters(Result<RowsOf<ClusterRow>> rows, const ListTexts& texts) {
  if (!rows) return Fail(wrapIf(rows.error(), texts.query));
  std::vector<Cluster> out;
  while (rows->Next()) {
    // A fresh row per turn, since its cluster is moved out below and a moved-from object should
    // not be scanned into again.
    ClusterRow r;
    if (Error err = rows->Scan(r)) return Fail(wrapIf(err, texts.scan));
    out.push_back(std::move(r.Cluster));
  }
  // Next returns false at the end of the rows and on a failure alike. Without this check a broken
  // read would pass for a short list.
  if (Error err = rows->Err()) return Fail(wrapIf(err, texts.iterate));
  if (Error err = rows->Close()) return Fail(err);
  return out;
}

// Works like listClusters for rows that carry a count, with fixed texts for scanning and
// iterating. The order of the query is kept.
Result<std::vector<ClusterWithCount>> rankedClusters(Result<RowsOf<ClusterWithCountRow>> rows,
                                                     std::string_view queryText) {
  if (!rows) return Fail(Wrap(rows.error(), std::string(queryText)));
  std::vector<ClusterWithCount> out;
  while (rows->Next()) {
    ClusterWithCountRow r;
    if (Error err = rows->Scan(r)) return Fail(Wrap(err, "failed to scan cluster"));
    out.push_back(std::move(r.Cluster));
  }
  if (Error err = rows->Err()) return Fail(Wrap(err, "error iterating over clusters"));
  return out;
}

// The steps of a local merge for one source.
Error mergeTx(const Context& ctx, Db& tx, int64_t targetId, int64_t sourceId) {
  // Opens no transaction itself: the caller must, or a failure in the second step would leave the
  // faces moved while the source is still unmarked.
  if (Error err = MoveClusterFaces(tx, ctx, {.ClusterID = targetId, .ClusterID_2 = sourceId})) {
    return Wrap(err, "failed to merge clusters");
  }
  // Marks the source with the target's id, where MergeClustersRemote calls DeleteCluster.
  // SettleUnsentMerges later follows these marks.
  if (Error err = MergeCluster(tx, ctx, {.MergedWith = targetId, .ID = sourceId})) {
    return Wrap(err, "failed to delete source cluster after merge");
  }
  return {};
}

// The steps of RemoveCluster.
Error removeTx(const Context& ctx, Db& tx, int64_t clusterId) {
  // Needs the caller's transaction as well. If detaching the faces or clearing the exclusions
  // fails, the deletion of the person must be undone with it.
  if (Error err = DeleteCluster(tx, ctx, clusterId)) return Wrap(err, "failed to delete cluster");
  // Faces left pointing at the vanished id would belong to no person and never be clustered
  // again: they leave it as a face taken out of a person does.
  if (Error err = DetachClusterFaces(tx, ctx, clusterId)) {
    return Wrap(err, fmt::format("failed to detach faces of cluster {}", clusterId));
  }
  // Exclusions that name the person have no meaning once it is gone.
  if (Error err = ClearExcludedFaceClustersForCluster(tx, ctx, clusterId)) {
    return Wrap(err, fmt::format("failed to clear excluded face clusters for cluster {}", clusterId));
  }
  return {};
}

}  // namespace

// ---- creating ----

Result<Cluster> Repo::InsertCluster(const Context& ctx, const std::string& name) {
  return Write([&](Db& db) -> Result<Cluster> {
    // The cluster comes from the row the insert itself returns, so no second query is needed.
    auto row = db::InsertCluster(db.Unlogged(), ctx, name);
    if (!row) return Fail(row.error());
    return std::move(row->Cluster);
  });
}

// One prepared statement serves the whole list inside one transaction, so a failure on any cluster
// inserts none of them. The ID of the given clusters is not passed on, while MergedWith is bound
// as it stands.
Error Repo::InsertClustersBulk(const Context& ctx, const std::vector<Cluster>& clusters) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = PrepareInsertRemoteCluster(tx, ctx);
      if (!stmt) return stmt.error();
      for (const Cluster& c : clusters) {
        auto r = stmt->ExecContext(ctx, InsertRemoteClusterParams{.Name = c.Name,
                                                                  .ThumbnailID = c.ThumbnailID,
                                                                  .MergedWith = c.MergedWith,
                                                                  .Hidden = c.Hidden,
                                                                  .RemoteID = c.RemoteID,
                                                                  .State = c.State});
        if (!r) return r.error();
      }
      // A failed close is returned from the transaction body as its error, like a failed insert.
      return stmt->Close();
    });
  });
}

// ---- reading ----

Result<std::vector<Cluster>> Repo::GetAllClusters(const Context& ctx) {
  // With empty texts the failures come back unwrapped.
  return Read([&](Db& db) { return listClusters(db::GetAllClusters(db.Unlogged(), ctx), {}); });
}

Result<std::vector<Cluster>> Repo::GetNewClusters(const Context& ctx) {
  return Read(
      [&](Db& db) { return listClusters(db::GetNewClusters(db.Unlogged(), ctx), {.scan = "failed to scan rows"}); });
}

Result<std::vector<Cluster>> Repo::GetLocallyUpdatedClusters(const Context& ctx) {
  return Read([&](Db& db) {
    return listClusters(db::GetLocallyUpdatedClusters(db.Unlogged(), ctx),
                        {.query = "failed to get dirty clusters",
                         .scan = "failed to scan cluster",
                         .iterate = "error iterating over clusters"});
  });
}

// Has three outcomes: the cluster, an empty optional when there is no such id, or an error.
// Callers must test the Result before the optional.
Result<std::optional<Cluster>> Repo::FindClusterById(const Context& ctx, int64_t id) {
  return Read([&](Db& db) -> Result<std::optional<Cluster>> {
    auto row = db::FindClusterById(db.Unlogged(), ctx, id);
    // This has to come before the general test, which would turn a missing row into a failure.
    if (!row && IsNoRowsError(row.error())) return std::nullopt;
    if (!row) return Fail(row.error());
    return std::move(row->Cluster);
  });
}

Result<std::optional<Cluster>> Repo::FindClusterByRemoteId(const Context& ctx, const std::string& remoteId) {
  return Read([&](Db& db) -> Result<std::optional<Cluster>> {
    auto c = db::FindClusterByRemoteId(db.Unlogged(), ctx, remoteId);
    if (!c && IsNoRowsError(c.error())) return std::nullopt;
    // Only real failures get the text; a remote id that is not known is a normal answer.
    if (!c) return Fail(Wrap(c.error(), "failed to get cluster by remote id"));
    return std::move(*c);
  });
}

Result<std::vector<int64_t>> Repo::GetRemoteClusters(const Context& ctx) {
  // The decimal texts read as numbers; anything else fails the read.
  return Read([&](Db& db) { return db::GetRemoteClusters(db.Unlogged(), ctx); });
}

Result<int64_t> Repo::CountFaceClusters(const Context& ctx) {
  return Read([&](Db& db) { return db::CountFaceClusters(db.Unlogged(), ctx); });
}

Result<std::vector<ClusterWithCount>> Repo::GetClustersWithCount(const Context& ctx, int64_t limit) {
  return Read([&](Db& db) {
    return rankedClusters(db::GetClustersWithCount(db.Unlogged(), ctx, limit), "failed to get all clusters");
  });
}

Result<std::vector<ClusterWithCount>> Repo::GetClustersWithCountWhereLike(const Context& ctx,
                                                                          const std::string& prefix, int64_t limit) {
  return Read([&](Db& db) {
    // The prefix is bound as a parameter, not pasted into the SQL, so quotes in a typed name
    // cannot break the statement.
    return rankedClusters(db::GetClustersWithCountWhereLike(db.Unlogged(), ctx, {.Concat = prefix, .Limit = limit}),
                          "failed to get clusters");
  });
}

// ---- editing ----

Error Repo::RenameCluster(const Context& ctx, const std::string& name, int64_t clusterId, bool dirty) {
  // The caller chooses the dirty flag, which goes into the same statement as the name, so the two
  // cannot be stored apart.
  return Write(
      [&](Db& db) { return db::RenameCluster(db.Unlogged(), ctx, {.Name = name, .Dirty = dirty, .ID = clusterId}); });
}

Error Repo::SetHideCluster(const Context& ctx, int64_t clusterId, bool hidden, bool dirty) {
  return Write([&](Db& db) {
    return wrapIf(db::SetHideCluster(db.Unlogged(), ctx, {.Hidden = hidden, .Dirty = dirty, .ID = clusterId}),
                  "failed to hide cluster");
  });
}

// The face comes before the cluster here, while UpdateClusterThumbnailNoDirty takes the cluster
// first. Both are int64_t, so the compiler does not notice a swap.
Error Repo::SetFaceClusterThumbnail(const Context& ctx, int64_t faceId, int64_t clusterId, bool dirty) {
  return Write([&](Db& db) {
    return wrapIf(SetClusterThumbnail(db.Unlogged(), ctx, {.ThumbnailID = faceId, .Dirty = dirty, .ID = clusterId}),
                  "failed to set cluster thumbnail");
  });
}

Error Repo::UpdateClusterThumbnailNoDirty(const Context& ctx, int64_t clusterId, int64_t faceId) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) {
      // Uses the same statement as SetFaceClusterThumbnail, with the dirty flag fixed to false.
      return wrapIf(SetClusterThumbnail(tx, ctx, {.ThumbnailID = faceId, .Dirty = false, .ID = clusterId}),
                    "failed to set cluster thumbnail");
    });
  });
}

// ---- sync bookkeeping ----

Error Repo::SetRemoteClusterInfo(const Context& ctx, const std::string& remoteId, int64_t clusterId) {
  return Write(
      [&](Db& db) { return db::SetRemoteClusterInfo(db.Unlogged(), ctx, {.RemoteID = remoteId, .ID = clusterId}); });
}

Error Repo::MarkClustersClean(const Context& ctx, const std::vector<int64_t>& clusterIds) {
  // Returns before Write, so an empty list costs no transaction.
  if (clusterIds.empty()) return {};
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = PrepareMarkClusterClean(tx, ctx);
      if (!stmt) return Wrap(stmt.error(), "failed to prepare statement");
      // The ids are marked together or not at all: a failure on the third also takes back the
      // first two.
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
    auto rows = db::GetFacesForCluster(db.Unlogged(), ctx, clusterId);
    if (!rows) return Fail(Wrap(rows.error(), "failed to get faces for cluster"));
    return readFaces(*rows);
  });
}

Result<std::vector<int64_t>> Repo::GetClustersWhereMediumIsThumbnail(const Context& ctx, int64_t mediaId) {
  return Read([&](Db& db) -> Result<std::vector<int64_t>> {
    auto rows = db::GetClustersWhereMediumIsThumbnail(db.Unlogged(), ctx, mediaId);
    if (!rows) return Fail(Wrap(rows.error(), "failed to get clusters where medium is thumbnail"));
    std::vector<int64_t> out;
    while (rows->Next()) {
      // Appends a zero and scans into it. If the scan fails, the stray element goes away with the
      // whole vector.
      if (Error err = rows->Scan(out.emplace_back())) return Fail(Wrap(err, "failed to scan cluster id"));
    }
    if (Error err = rows->Err()) return Fail(Wrap(err, "error iterating over clusters"));
    return out;
  });
}

Result<std::vector<FaceForMedium>> Repo::GetFacesForMedium(const Context& ctx, int64_t mediaId) {
  return Read([&](Db& db) -> Result<std::vector<FaceForMedium>> {
    auto rows = db::GetFacesForMedium(db.Unlogged(), ctx, mediaId);
    if (!rows) return Fail(Wrap(rows.error(), "failed to get faces for medium"));
    std::vector<FaceForMedium> out;
    while (rows->Next()) {
      // Declared inside the loop because its face is moved out at the end of each turn.
      GetFacesForMediumRow r;
      if (Error err = rows->Scan(r)) return Fail(Wrap(err, "failed to scan face for medium"));
      out.push_back(std::move(r.Face));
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
  // The target, which stays, is the first id and the source the second. Swapped ids still compile
  // and would merge in the opposite direction.
  return Write([&](Db& db) { return Tx(db, [&](Db& tx) { return mergeTx(ctx, tx, targetId, sourceId); }); });
}

// Folds the sources into the target one after another in a single transaction, so if one of them
// fails, the earlier merges are undone too.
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
      // The faces move before the source is deleted, while they can still be found by its id.
      // Unlike a local merge, this leaves no MergedWith mark behind.
      if (Error err = MoveClusterFaces(tx, ctx, {.ClusterID = targetId, .ClusterID_2 = sourceId})) {
        return Wrap(err, "failed to merge clusters");
      }
      return wrapIf(DeleteCluster(tx, ctx, sourceId), "failed to delete source cluster after merge");
    });
  });
}

Error Repo::RemoveCluster(const Context& ctx, int64_t clusterId) {
  // The transaction that removeTx relies on: deletion, detached faces and cleared exclusions
  // commit together.
  return Write([&](Db& db) { return Tx(db, [&](Db& tx) { return removeTx(ctx, tx, clusterId); }); });
}

// Points the merged persons at the end of their chains, then removes those without a remote id and
// returns them. With 3 merged into 2 and 2 into 1, the mark of 3 becomes 1, so it still names an
// existing person if 2 is removed.
Result<std::vector<Cluster>> Repo::SettleUnsentMerges(const Context& ctx) {
  return Write([&](Db& db) -> Result<std::vector<Cluster>> {
    // Kept outside the transaction body, which can return only an Error. If the transaction fails,
    // the list is dropped and the error returned.
    std::vector<Cluster> removed;
    Error err = Tx(db, [&](Db& tx) -> Error {
      auto merged = listClusters(GetMergedClusters(tx.Unlogged(), ctx), {});
      if (!merged) return merged.error();
      std::map<int64_t, int64_t> targetOf;  // merged person -> the person it was merged into
      // The dereference relies on GetMergedClusters returning only clusters that have MergedWith
      // set.
      for (const Cluster& c : *merged) targetOf[c.ID] = *c.MergedWith;
      // The end of a chain of merges; none when the chain runs in a loop.
      auto finalTarget = [&](int64_t target) -> std::optional<int64_t> {
        // A chain without a loop makes at most as many hops as there are merged persons, and one
        // more lookup finds its end. If that many lookups all hit, the chain is a loop: with 1
        // merged into 2 and 2 into 1, three lookups hit and the result is empty.
        for (size_t steps = 0; steps <= targetOf.size(); ++steps) {
          auto next = targetOf.find(target);
          if (next == targetOf.end()) return target;
          target = next->second;
        }
        return std::nullopt;
      };
      for (const Cluster& c : *merged) {
        const std::optional<int64_t> target = finalTarget(*c.MergedWith);
        // Writes only the marks that change: a direct merge already names its end, and a loop has
        // none, so its marks stay as they are.
        if (target && *target != *c.MergedWith) {
          if (Error e = SetClusterMergedWith(tx, ctx, {.MergedWith = *target, .ID = c.ID})) return e;
        }
      }
      // A second pass, so that the marks are redirected before any person goes. The end of a chain
      // is not itself merged, so it is never among those removed here.
      for (const Cluster& c : *merged) {
        // A merged person with a non-empty remote id stays in the table together with its mark.
        if (c.RemoteID && !c.RemoteID->empty()) continue;
        if (Error e = removeTx(ctx, tx, c.ID)) return e;
        removed.push_back(c);
        // The copy still carries the mark as it was read, so it gets the final target here. In the
        // example above, 3 is returned as merged into 1, not 2. In a loop the original mark
        // remains.
        if (auto target = finalTarget(*c.MergedWith)) removed.back().MergedWith = *target;
      }
      return {};
    });
    if (err) return Fail(std::move(err));
    return removed;
  });
}

Error Repo::RemoveClusters(const Context& ctx, const std::vector<int64_t>& clusterIds) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = PrepareDeleteCluster(tx, ctx);
      if (!stmt) return Wrap(stmt.error(), "failed to prepare delete statement");
      // One prepared delete runs for the ids in turn. The error names the id that failed, and the
      // transaction takes back the deletions before it.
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
      // The three steps belong in one transaction: resetting the clusters alone would leave faces
      // and exclusions referring to persons that no longer exist.
      if (Error err = ResetClusters(tx, ctx)) return err;
      if (Error err = UnclusterAllFaces(tx, ctx)) return err;
      return ClearExcludedFaceClusters(tx, ctx);
    });
  });
}

Error Repo::ExcludeFaceFromCluster(const Context& ctx, int64_t faceId, int64_t clusterId) {
  return Write([&](Db& db) { return db::ExcludeFaceFromCluster(db, ctx, {.FaceID = faceId, .ClusterID = clusterId}); });
}

// The map goes from a face to the persons it is kept out of: {7: [1, 2]} runs the statement for
// (7, 1) and (7, 2). A face with an empty list adds nothing.
Error Repo::ExcludeFacesFromClusterBulk(const Context& ctx,
                                        const std::map<int64_t, std::vector<int64_t>>& exclusions) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = tx.PrepareContext(ctx, ExcludeFaceFromClusterQuery());
      if (!stmt) return Wrap(stmt.error(), "failed to prepare statement");
      for (const auto& [faceId, clusterIds] : exclusions) {
        for (int64_t clusterId : clusterIds) {
          // The arguments are bound by position, the face first and then the cluster. Both are
          // int64_t, so a swap would go unnoticed.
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
    auto rows = db::GetClustersPendingCorePointMigration(db.Unlogged(), ctx);
    if (!rows) return Fail(Wrap(rows.error(), "failed to get clusters pending core point migration"));
    std::vector<int64_t> out;
    while (rows->Next()) {
      // The scan's error is returned as it is; only a failed query gets a text here.
      if (Error err = rows->Scan(out.emplace_back())) return Fail(err);
    }
    if (Error err = rows->Err()) return Fail(err);
    return out;
  });
}

// Promotes the given faces, then marks the given clusters as migrated. The two lists are
// independent, so a cluster with no face to promote can be marked as well.
Error Repo::MigrateFaceCorePoints(const Context& ctx, const std::vector<CorePointMigration>& migrations,
                                  const std::vector<int64_t>& clusterIds) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto promote = PreparePromoteFaceToCorePoint(tx, ctx);
      if (!promote) return promote.error();
      auto mark = PrepareMarkClusterCorePointsMigrated(tx, ctx);
      if (!mark) return mark.error();
      for (const CorePointMigration& m : migrations) {
        // The statement takes the face's id in two places, so m.FaceID fills both ID and FaceID.
        PromoteFaceToCorePointParams arg{.ID = m.FaceID, .ClusterID = m.ClusterID, .FaceID = m.FaceID};
        if (auto r = promote->ExecContext(ctx, arg); !r) {
          return Wrap(r.error(), fmt::format("failed to promote face {} to core point", m.FaceID));
        }
      }
      // The marks share the transaction with the promotions, so if a promotion fails, no cluster
      // is left marked with its core points incomplete.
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
