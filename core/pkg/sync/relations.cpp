/*
 * Stores the faces and search label relations that a pull collected, and on the push copies
 * pending local changes of both into the metadata of their media. The store methods hand a whole
 * batch to the repo, wrap an error with the name of the step and log the time taken. The push-side
 * methods first read which media have pending changes and then handle them one by one, ending at
 * the first error. Faces need one step more than labels, since their local person ids must be
 * translated to service ids through a table built from the clusters.
 */
#include "sync/relations.h"

#include <chrono>

#include <fmt/format.h>

#include "api/media.h"
#include "sync/elapsed.h"
#include "sync/remote_sync.h"

namespace orvanta::sync {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The service id of a local person, or 0 when it is not in the table.
api::ID serviceIdOf(const PersonServiceIds& persons, int64_t personId) {
  auto it = persons.find(personId);
  return it == persons.end() ? api::ID(0) : it->second;
}

// Absent and empty metadata both count as none.
bool hasMetadata(const std::optional<std::vector<uint8_t>>& metadata) { return metadata && !metadata->empty(); }

}  // namespace

PersonServiceIds PersonServiceIdTable(const std::vector<db::Cluster>& clusters) {
  PersonServiceIds out;
  for (const db::Cluster& c : clusters) {
    // A person left out here is not lost to the caller: serviceIdOf finds no entry and gives 0,
    // the same as for an id that no cluster has.
    if (c.State != db::ClusterState::Active || !c.RemoteID || c.RemoteID->empty()) continue;
    out.emplace(c.ID, api::IDFromString(*c.RemoteID));
  }
  return out;
}

api::FaceEmbedding FaceToMetadata(const db::FaceEmbedding& face, const std::vector<int64_t>& excluded,
                                  const PersonServiceIds& persons) {
  api::FaceEmbedding out;
  out.Embedding = face.Embedding;
  out.Model = face.Model;
  out.Representation = face.Representation == api::kVideoRep1920le ? 1 : 0;
  out.TopLeftX = static_cast<float>(face.MinX);
  out.TopLeftY = static_cast<float>(face.MinY);
  out.Width = static_cast<float>(face.Width);
  out.Height = static_cast<float>(face.Height);
  // ClusterId stays unset only when the row names no person. A person id that is set but not in
  // the table, even 0, gives a ClusterId of 0, so the two cases remain distinct.
  if (face.ClusterID) out.ClusterId = serviceIdOf(persons, *face.ClusterID);
  out.Id = face.ID;
  out.ExcludedClusterIds.reserve(excluded.size());
  // Persons without a service id are not dropped and repeats are kept, so the list is as long as
  // `excluded`: with only person 1 in the table, {4, 1, 9} becomes 0, the id of 1, 0.
  for (int64_t person : excluded) out.ExcludedClusterIds.push_back(serviceIdOf(persons, person));
  out.IsCorePoint = face.IsCore;
  return out;
}

Error RemoteSyncService::StoreFaceEmbeddings(const Context& ctx, const std::vector<db::FaceEmbedding>& faces) {
  if (faces.empty()) return {};
  const auto start = SteadyClock::now();
  logger_.Info("inserting face embeddings...");
  // The false stores the rows as not dirty. They came from the service, and dirty rows would be
  // taken for local changes by the next push.
  if (Error err = repo_->InsertFaceEmbeddingsBulk(ctx, faces, false))
    return Wrap(err, "error inserting face embeddings");
  logger_.Info("face embedding insertions took", slog::String("duration", ElapsedMs(start)),
               slog::Int("count", static_cast<int64_t>(faces.size())));
  return {};
}

Error RemoteSyncService::UpdateFaceEmbeddings(const Context& ctx, const std::vector<db::FaceEmbedding>& faces) {
  if (faces.empty()) return {};
  const auto start = SteadyClock::now();
  logger_.Info("updating face embeddings...");
  if (Error err = repo_->UpdateFaceEmbeddings(ctx, faces)) return Wrap(err, "error updating face embeddings");
  logger_.Info("face embedding updates took", slog::String("duration", ElapsedMs(start)),
               slog::Int("count", static_cast<int64_t>(faces.size())));
  return {};
}

Error RemoteSyncService::insertFaceClusterExclusions(const Context& ctx,
                                                     const std::map<int64_t, std::vector<int64_t>>& exclusions) {
  if (exclusions.empty()) return {};
  const auto start = SteadyClock::now();
  if (Error err = repo_->ExcludeFacesFromClusterBulk(ctx, exclusions)) {
    return Wrap(err, "error inserting face cluster exclusions");
  }
  // The count is the number of faces, not of pairs: face 11 with one person and face 12 with two
  // log 2.
  logger_.Info("face cluster exclusion insertions took", slog::String("duration", ElapsedMs(start)),
               slog::Int("count", static_cast<int64_t>(exclusions.size())));
  return {};
}

Error RemoteSyncService::StoreSearchLabelMediaRelations(const Context& ctx,
                                                        const SearchLabelMediaRelations& relations) {
  const auto start = SteadyClock::now();
  if (!relations.ToInsert.empty()) {
    logger_.Info("inserting search label relations...");
    if (Error err = repo_->InsertSearchLabelMediaBulk(ctx, relations.ToInsert)) {
      return Wrap(err, "error inserting search label relations");
    }
  }
  // Deletions run after insertions, so a relation found in both lists ends up removed.
  if (!relations.ToDelete.empty()) {
    if (Error err = repo_->DeleteSearchLabelMediaBulk(ctx, relations.ToDelete)) {
      return Wrap(err, "error deleting search label relations");
    }
    logger_.Info("search label media insertions took", slog::String("duration", ElapsedMs(start)),
                 slog::Int("inserted", static_cast<int64_t>(relations.ToInsert.size())),
                 slog::Int("removed", static_cast<int64_t>(relations.ToDelete.size())));
  }
  return {};
}

Error RemoteSyncService::addLocallyChangedSearchLabelsToMedia(const Context& ctx) {
  auto media = repo_->GetPendingSearchTagMedia(ctx);
  if (!media) return Wrap(media.error(), "could not get media with changed search labels");
  for (const db::GetPendingSearchTagMediaRow& m : *media) {
    // Skipping leaves the medium's relations pending and lets the media after it go on; an error
    // here would hold up all of them.
    if (!hasMetadata(m.MetaData)) {
      logger_.Debug("addLocallyChangedSearchLabelsToMedia no media metadata found for media",
                    slog::Int64("media id", m.ID));
      continue;
    }
    // The repo gets just the medium's id and works out the label changes itself, unlike the face
    // step below, which hands over finished metadata faces.
    if (Error err = repo_->SetSearchLabelsMetadata(ctx, m.ID)) return Wrap(err, "could not set search labels");
  }
  return {};
}

Error RemoteSyncService::addFaceEmbeddingsToMedia(const Context& ctx) {
  auto media = repo_->GetPendingFaceEmbeddingMedia(ctx);
  if (!media) return Wrap(media.error(), "could not get media with changed face embeddings");
  if (media->empty()) {
    logger_.Debug("no media with pending face embeddings found");
    return {};
  }
  // Read after the empty check and once for the whole loop, so a push with no pending faces loads
  // no clusters and the media share one table.
  auto clusters = repo_->GetAllClusters(ctx);
  if (!clusters) return Wrap(clusters.error(), "could not get all clusters");
  const PersonServiceIds persons = PersonServiceIdTable(*clusters);

  for (const db::GetPendingSearchTagMediaRow& m : *media) {
    if (!hasMetadata(m.MetaData)) {
      logger_.Debug("addFaceEmbeddingsToMedia no media metadata found for media", slog::Int64("media id", m.ID));
      continue;
    }
    auto faces = repo_->GetPendingFaceEmbeddingsForMedia(ctx, m.ID);
    if (!faces) return Wrap(faces.error(), "could not get media face embeddings");
    if (faces->empty()) {
      logger_.Debug("no face embeddings to add to media", slog::Int64("media id", m.ID));
      continue;
    }
    std::vector<api::FaceEmbedding> converted;
    converted.reserve(faces->size());
    for (const db::FaceEmbedding& face : *faces) {
      // The faces of a medium are all converted before its metadata is written, so when exclusions
      // can't be read the medium keeps its old face list and its faces stay pending.
      auto excluded = repo_->GetExcludedFaceClusters(ctx, face.ID);
      if (!excluded) {
        return Wrap(excluded.error(), fmt::format("could not get excluded clusters for face embedding {}", face.ID));
      }
      converted.push_back(FaceToMetadata(face, *excluded, persons));
    }
    if (Error err = repo_->SetFaceEmbeddingMetadata(ctx, m.ID, converted)) {
      return Wrap(err, "could not update media metadata");
    }
  }
  return {};
}

}  // namespace orvanta::sync
