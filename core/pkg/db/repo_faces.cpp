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
#include "db/queries_cluster.h"
#include "db/queries_face.h"
#include "db/queries_label.h"
#include "db/queries_remote.h"
#include "db/queries_user.h"
#include "db/repo.h"
#include "sqlite_vec/lib.h"

namespace orvanta::db {

namespace {

// Both label calls at the end of ClearFaceEmbeddingsTx pass this value, so relations are deleted
// and the index reset for one and the same label type.
constexpr int64_t kPersonLabelType = 4;
// Faces asked of the vector index per page of GetClosestFaces, resp. GetClosestFaceWithCluster.
constexpr int64_t kNeighbourPage = 200;
// The search using this page stops at its first eligible hit, so a second page is read only when
// every face of the first one was left out.
constexpr int64_t kClusteredCorePage = 50;

// A non-negative 63-bit id from a generator seeded by the operating system, one per thread.
int64_t randomFaceId() {
  // Each thread seeds its own generator on first use, so concurrent calls share no state and need
  // no lock.
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  // The shift clears the top bit, so the cast cannot turn negative: the largest draw, 2^64 - 1,
  // becomes 2^63 - 1.
  return static_cast<int64_t>(gen() >> 1);
}

// One face detected here: a random id, no cluster, state 0, dirty, not core.
Error insertDetectedFace(const Context& ctx, Db& db, int64_t mediaId, const RelativeRectangle& box,
                         const std::vector<float>& embedding, int64_t model, const std::string& representation) {
  // The box arrives as two corners and is stored as origin and size: Min (0.25, 0.1) with Max
  // (0.5, 0.4) becomes width 0.25 and height 0.3.
  return InsertFaceEmbedding(db.Unlogged(), ctx,
                             {.ID = randomFaceId(),
                              .MediaID = mediaId,
                              .Embedding = sqlite_vec::SerializeFloat32(embedding),
                              .Model = model,
                              .TopleftX = box.Min.X,
                              .TopleftY = box.Min.Y,
                              .Width = box.Max.X - box.Min.X,
                              .Height = box.Max.Y - box.Min.Y,
                              .Representation = representation,
                              .ClusterID = 0,
                              .State = 0,
                              .Dirty = true,
                              .Core = false});
}

// Whether the medium has a face of the detector: its model or the negated one (no vector).
Result<bool> hasFacesOfDetector(const Context& ctx, Db& db, int64_t mediaId, int64_t model) {
  // Asking for model 1 counts rows of model 1 and of model -1 but not of model 2, so a medium with
  // nothing but negated rows still counts as processed.
  auto n = CountFacesOfDetector(db.Unlogged(), ctx, {.MediaID = mediaId, .Model = model, .Model_2 = -model});
  if (!n) return Fail(Wrap(n.error(), "failed to count faces of medium"));
  return *n > 0;
}

// A stored cluster 0 is no cluster.
std::optional<int64_t> clusterOrNone(int64_t cluster) {
  // The bulk writers do the reverse with value_or(0), so a face that is read and written back
  // keeps its cluster, or its lack of one.
  if (cluster == 0) return std::nullopt;
  return cluster;
}

// Takes the query's Result unopened, so each list method can pass its query call straight in and a
// failed query gets the same wrapping everywhere.
Result<std::vector<FaceEmbedding>> listFaces(Result<RowsOf<FaceRow>> rows) {
  if (!rows) return Fail(Wrap(rows.error(), "failed to get all face embeddings"));
  return readFaces(*rows);
}

// What a neighbour search asks of the vector index and what it leaves out afterwards.
struct Neighbourhood {
  // Fills both the ID and the FaceID parameter of the query: the face's own row is left out, and
  // so are the clusters excluded for this face.
  int64_t faceId = 0;
  // The query vector in the serialized form the index takes, built once per search and used for
  // every page.
  Bytes vector;
  int64_t model = 0;
  // The bound is inclusive: a face at exactly 1.0 is a hit when this is 1.0.
  double maxDistance = 0;
  // The number of new faces wanted per page; the K sent to the index is larger once ties have to
  // be read again.
  int64_t pageSize = 0;
  bool clusteredCoreOnly = false;
};

// The page of a search: the first one, or one after it; over every face or only the core faces
// of a cluster.
Result<RowsOf<GetFaceNeighboursRow>> neighbourPage(const Context& ctx, Db& db, bool clusteredCoreOnly, bool firstPage,
                                                   const GetFaceNeighboursParams& arg) {
  const Queries q = db.Unlogged();
  // The core search has one statement for all its pages, so firstPage matters only to the search
  // over every face.
  if (clusteredCoreOnly) return GetCoreFaceNeighbours(q, ctx, arg);
  return firstPage ? GetFaceNeighboursFirstPage(q, ctx, arg) : GetFaceNeighboursNextPage(q, ctx, arg);
}

// Calls take(hit) for every eligible face in ascending (distance, id) within a page, each face
// once across pages, until take returns false or the index has nothing further.
template <class Take>
Error forEachNeighbour(const Context& ctx, Db& db, const Neighbourhood& n, Take&& take) {
  // Where the page before ended. The next page starts at this distance again, not beyond it,
  // because faces tied there may not all have fitted; those already met are filtered out by id.
  double last = 0;
  std::set<int64_t> seenAtLast;  // ids already met at distance `last`
  for (bool first = true;; first = false) {
    // K grows by the number of ids already met at the last distance, since those can come back and
    // take up places. If a page of 200 ends after five faces at 0.5, the next one asks for 205,
    // which leaves room for 200 new faces even if all five return.
    auto rows = neighbourPage(ctx, db, n.clusteredCoreOnly, first,
                              {.Embedding = n.vector,
                               .Model = n.model,
                               .Distance = last,
                               .Distance_2 = n.maxDistance,
                               .K = n.pageSize + int64_t(seenAtLast.size()),
                               .ID = n.faceId,
                               .FaceID = n.faceId});
    if (!rows) return Wrap(rows.error(), "failed to get closest faces");
    bool progressed = false;
    bool stop = false;
    double pageLast = last;
    // The page works on copies because the repeat filter needs last and seenAtLast unchanged until
    // the page is done. Starting from the old set lets a tie longer than a page add up: with 450
    // faces at 0.25 and full pages the set holds 200 ids, then 400, and K goes 200, 400, 600.
    std::set<int64_t> seenAtPageLast = seenAtLast;
    while (!stop && rows->Next()) {
      GetFaceNeighboursRow r;
      if (Error err = rows->Scan(r)) return Wrap(err, "failed to scan face embedding");
      FaceEmbeddingWithDistance hit{.Embedding = std::move(r.Embedding),
                                    .ID = r.ID,
                                    .ClusterID = r.ClusterID,
                                    .Distance = r.Distance,
                                    .IsCore = r.Core};
      const bool skip = r.Skip;
      // The comparison is exact, so it relies on the index reporting the same distance for a face
      // on both pages. A face dropped here does not count as progress, which is what lets the loop
      // end.
      if (!first && hit.Distance == last && seenAtLast.contains(hit.ID)) continue;
      // Set before the skip flag is looked at: a page made up wholly of left-out faces must still
      // lead to the next page, or eligible faces behind them would be missed.
      progressed = true;
      // A new distance starts a new tie group. Only the ids at the page's final distance are
      // needed later, because the next page begins there.
      if (hit.Distance != pageLast) {
        pageLast = hit.Distance;
        seenAtPageLast.clear();
      }
      // Skipped faces are recorded too, as they come back on the next page like the others. This
      // also has to happen before the hit is moved into take.
      seenAtPageLast.insert(hit.ID);
      if (!skip) stop = !take(std::move(hit));
    }
    // Next returning false can mean the end of the rows or a failure, so without this check a
    // broken read would pass for a complete page.
    if (Error err = rows->Err()) return Wrap(err, "error iterating over face embeddings");
    if (Error err = rows->Close()) return Wrap(err, "failed to close rows");
    // A short page does not end the search, only one without a new id does; running the index dry
    // therefore costs one further query.
    if (stop || !progressed) return {};
    last = pageLast;
    seenAtLast = std::move(seenAtPageLast);
  }
}

}  // namespace

// The rows must stand on a row, so Next has to have returned true before. The raw cluster column
// is scanned beside the face and then put into it as an optional.
Result<FaceEmbedding> scanFace(const RowsOf<FaceRow>& rows) {
  FaceRow r;
  if (Error err = rows.Scan(r)) return Fail(Wrap(err, "failed to scan face embedding"));
  r.Face.ClusterID = clusterOrNone(r.ClusterID);
  // The move is needed because a member of a local variable is not moved implicitly on return;
  // without it the vector would be copied.
  return std::move(r.Face);
}

// It is all or nothing: an error at a later row drops the faces read so far.
Result<std::vector<FaceEmbedding>> readFaces(RowsOf<FaceRow>& rows) {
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
  // Makes no check for existing faces, so two calls with the same arguments store two rows under
  // different random ids.
  return Write([&](Db& db) { return insertDetectedFace(ctx, db, mediaId, box, embedding, model, representation); });
}

// The answer can be outdated by the time a caller acts on it, which is why InsertFaceRecognitions
// repeats the check inside its own transaction.
Result<bool> Repo::HasFaceRecognitions(const Context& ctx, int64_t mediaId, int64_t model) {
  return Read([&](Db& db) { return hasFacesOfDetector(ctx, db, mediaId, model); });
}

// Returns true when the faces were stored and false when the medium already had some. An empty
// list also returns true but leaves no row, so the next call finds the medium without faces again.
Result<bool> Repo::InsertFaceRecognitions(const Context& ctx, int64_t mediaId, int64_t model,
                                          const std::vector<FaceRecognition>& faces) {
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<bool> {
      auto has = hasFacesOfDetector(ctx, tx, mediaId, model);
      if (!has) return Fail(has.error());
      if (*has) return false;
      for (const FaceRecognition& f : faces) {
        // Each face is stored under its own Model, while the check above used the model argument.
        // An error here rolls back the medium's earlier faces, so a retry does not find a
        // half-stored set.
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
      auto stmt = PrepareInsertFaceEmbedding(tx, ctx);
      if (!stmt) return stmt.error();
      for (const FaceEmbedding& f : faces) {
        // An id of 0 asks for a random one. The list is const, so the caller does not learn the
        // drawn id.
        auto r =
            stmt->ExecContext(ctx, InsertFaceEmbeddingParams{.ID = f.ID == 0 ? randomFaceId() : f.ID,
                                                             .MediaID = f.MediaID,
                                                             .Embedding = sqlite_vec::SerializeFloat32(f.Embedding),
                                                             .Model = f.Model,
                                                             .TopleftX = f.MinX,
                                                             .TopleftY = f.MinY,
                                                             .Width = f.Width,
                                                             .Height = f.Height,
                                                             .Representation = f.Representation,
                                                             .ClusterID = f.ClusterID.value_or(0),
                                                             .State = f.State,
                                                             .Dirty = dirty,
                                                             .Core = f.IsCore});
        if (r) continue;
        // A face that exists already is recognised by the kind of error or by its message. The
        // stored row stays as it was and the loop goes on, so one list can be inserted again after
        // a partial sync.
        if (IsConstraintError(r.error()) ||
            r.error().Text().find("UNIQUE constraint failed on face_embeddings") != std::string::npos) {
          logger_.Warn("face embedding already exists (incomplete sync?), skipping");
          continue;
        }
        // Any other error leaves the transaction and undoes the inserts made before it.
        return Wrap(r.error(), "failed to insert face embedding");
      }
      return stmt->Close();
    });
  });
}

// Neither the medium nor the dirty flag is among the parameters, so both keep their stored values
// whatever the records say. An id without a row is not an error and inserts nothing.
Error Repo::UpdateFaceEmbeddings(const Context& ctx, const std::vector<FaceEmbedding>& faces) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = PrepareUpdateFaceEmbedding(tx, ctx);
      if (!stmt) return Wrap(stmt.error(), "failed to prepare statement");
      for (const FaceEmbedding& f : faces) {
        auto r =
            stmt->ExecContext(ctx, UpdateFaceEmbeddingParams{.Embedding = sqlite_vec::SerializeFloat32(f.Embedding),
                                                             .Model = f.Model,
                                                             .TopleftX = f.MinX,
                                                             .TopleftY = f.MinY,
                                                             .Width = f.Width,
                                                             .Height = f.Height,
                                                             .Representation = f.Representation,
                                                             .ClusterID = f.ClusterID.value_or(0),
                                                             .State = f.State,
                                                             .Core = f.IsCore,
                                                             .ID = f.ID});
        if (!r) return Wrap(r.error(), "failed to update face embedding");
      }
      return stmt->Close();
    });
  });
}

Error Repo::SetClusterForFaceEmbedding(const Context& ctx, int64_t faceId, int64_t clusterId, bool core) {
  return Write([&](Db& db) {
    // The db:: prefix is required: inside the method the bare name would find the member, not the
    // query function. Cluster 0 takes the face out of its cluster.
    return db::SetClusterForFaceEmbedding(db.Unlogged(), ctx, {.ClusterID = clusterId, .Core = core, .ID = faceId});
  });
}

Error Repo::MarkFaceEmbeddingDirty(const Context& ctx, int64_t faceId) {
  return Write([&](Db& db) { return db::MarkFaceEmbeddingDirty(db.Unlogged(), ctx, faceId); });
}

// Ids without a row are passed over silently, while a failure part way leaves none of the faces
// marked clean.
Error Repo::MarkFaceEmbeddingsClean(const Context& ctx, const std::vector<int64_t>& faceIds) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stmt = PrepareMarkFaceEmbeddingClean(tx, ctx);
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
    auto rows = db::GetFaceEmbeddingById(db.Unlogged(), ctx, id);
    if (!rows) return Fail(Wrap(rows.error(), "failed to get face embedding by id"));
    // No row and a failed read look alike here; Err tells them apart, so an unknown id gives an
    // empty optional and not an error.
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
  return Read([&](Db& db) { return listFaces(db::GetAllFaceEmbeddings(db.Unlogged(), ctx)); });
}

// The model is matched exactly, so rows stored under the negated model are not returned.
Result<std::vector<FaceEmbedding>> Repo::GetAllFaceEmbeddingsForClustering(const Context& ctx, int64_t model) {
  return Read([&](Db& db) { return listFaces(GetFaceEmbeddingsOfModel(db.Unlogged(), ctx, model)); });
}

Result<std::vector<FaceEmbedding>> Repo::GetUnclusteredFaceEmbeddings(const Context& ctx, int64_t model) {
  return Read([&](Db& db) { return listFaces(db::GetUnclusteredFaceEmbeddings(db.Unlogged(), ctx, model)); });
}

Result<int64_t> Repo::CountFaceEmbeddings(const Context& ctx) {
  return Read([&](Db& db) -> Result<int64_t> {
    auto n = db::CountFaceEmbeddings(db.Unlogged(), ctx);
    if (!n) return Fail(Wrap(n.error(), "failed to count face embeddings"));
    return n;
  });
}

// The result has no size limit other than maxDistance. Unlike a FaceEmbedding, a hit without a
// cluster carries ClusterID 0 and not an empty optional.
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
      // Hits arrive nearest first, so the first one is the answer, and returning false ends the
      // search without another page.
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

// The caller must already be in a transaction: the steps are not undone here, so only its rollback
// restores the data when one of them fails.
Error Repo::ClearFaceEmbeddingsTx(const Context& ctx, Db& tx, bool keepClusters) {
  if (keepClusters) {
    auto media = db::GetAllMedia(tx, ctx);
    if (!media) return Wrap(media.error(), "error getting all media");
    for (const Medium& m : *media) {
      // Media without metadata are not written at all, so they do not become dirty.
      if (!m.MetaData) continue;
      auto md = DecodeMetaData(*m.MetaData);
      // One undecodable record stops the whole wipe, at a point where the face table has not been
      // touched yet.
      if (!md) return Wrap(md.error(), "error decoding metadata");
      md->FaceEmbeddings.clear();
      auto encoded = EncodeMetaData(*md);
      if (!encoded) return Wrap(encoded.error(), "error encoding metadata");
      auto updated = db::UpdateMetaData(tx, ctx, {.MetaData = std::move(*encoded), .ID = m.ID});
      if (!updated) return Wrap(updated.error(), "error updating metadata");
    }
  }
  const Queries direct = tx.Unlogged();
  // The table is dropped and created anew, so between these two calls it does not exist; both
  // belong to the same transaction.
  if (Error err = DropFaceEmbeddings(direct, ctx)) return Wrap(err, "error clearing face embeddings");
  if (Error err = CreateFaceEmbeddings(direct, ctx)) return Wrap(err, "error recreating face embeddings table");
  // Kept clusters stay as rows and are only reset; otherwise they are deleted. The label and
  // exclusion steps below run in both cases.
  if (Error err = keepClusters ? ResetClusters(direct, ctx) : DeleteAllClusters(direct, ctx)) {
    return Wrap(err, "error clearing face clusters");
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
