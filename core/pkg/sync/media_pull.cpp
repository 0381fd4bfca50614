/*
 * Walks the service's media listing page by page, oldest change first, and brings the local
 * library in line with it. The loop in SyncRemoteMediaChanges hands whole pages to
 * processFirstPullPage when the pull began with an empty cursor, and single entries to
 * processRemoteMediaItem otherwise; both finish in collectFromMedium. Label relations and face
 * rows are gathered in the pull's state and stored once per page, after its media. The page's
 * cursor is stored last, so a pull that ends early reads that page again and meets entries it has
 * already handled. One bad entry is logged and counted, while a failed request, a failed page-wide
 * store or a cancelled context ends the pull.
 */
#include "sync/media_pull.h"

#include <chrono>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "api/metadata_codec.h"
#include "api/paging.h"
#include "cache/access_cache.h"
#include "crypto/envelope.h"
#include "db/connection.h"
#include "db/repo.h"
#include "search/index_service.h"
#include "sync/elapsed.h"
#include "sync/relations.h"
#include "sync/remote_sync.h"

namespace orvanta::sync {

namespace {

// What the client asks for, not what it relies on: the service may send shorter pages, and the
// loop ends on HasNext rather than on a short page.
constexpr int32_t kMediaPageSize = 2000;
// The two label types that reconciling labels treats specially: type 0 is kept whatever the
// metadata lists, type 6 only when its text is empty.
constexpr int64_t kDateLabel = 0;
constexpr int64_t kKeywordLabel = 6;

// The name of a metadata face's representation number.
std::string representationName(int64_t representation) {
  // A number without a name here, such as 5, gives an empty string; the face is still stored, with
  // an empty representation.
  switch (representation) {
    case 0:
      return std::string(api::kVideoRepOrig);
    case 1:
      return std::string(api::kVideoRep1920le);
    default:
      return "";
  }
}

// RFC 3339 at whole seconds with the time's own offset.
std::string secondsText(const Time& t) { return Time::Unix(t.Unix()).In(t.Offset()).RFC3339(); }

// The service's fields of a medium from an opened entry and its decoded metadata.
db::RemoteMedia remoteMedia(const Media& m, const api::MediaMetaData& md) {
  db::RemoteMedia r;
  r.RemoteID = m.Id.String();
  r.FileName = md.Name;
  r.Ts = md.Timestamp;
  // An absent SHA-1 becomes an empty vector, not an error.
  r.Sha1 = md.SHA1Hash.value_or(std::vector<uint8_t>{});
  r.Xxh3 = md.XXH3Hash;
  r.Key = m.Key;
  r.MetaData = m.MetaData;
  r.Type = static_cast<int64_t>(m.Type);
  r.Status = static_cast<db::MediaState>(m.Status);  // the same numbers
  r.UpdatedAt = m.UpdatedAt;
  r.Version = m.Version;
  r.Format = m.Format;
  r.Liked = m.Liked;
  r.Hidden = m.Hidden;
  return r;
}

}  // namespace

// The two steps cannot be swapped, because the key opened first is what opens the metadata. Either
// failure returns the error alone, with no half-filled Media.
Result<Media> DecryptMediaFromApi(std::span<const uint8_t> defaultCollectionKey, const api::MediaWithKey& entry) {
  auto key = crypto::Decrypt(entry.CryKey, defaultCollectionKey);
  if (!key) return Fail(Wrap(key.error(), fmt::format("error decrypting collectionKey for media {}", entry.Id)));
  auto metadata = crypto::Decrypt(entry.CryMeta, *key);
  if (!metadata) return Fail(Wrap(metadata.error(), fmt::format("error decrypting metadata for media {}", entry.Id)));
  Media m;
  m.Id = entry.Id;
  m.UpdatedAt = entry.UpdatedAt;
  m.Status = entry.Status;
  m.Version = entry.Version;
  m.Format = entry.Format;
  m.MetaData = std::move(*metadata);
  // The key may be moved out here because the metadata has been opened with it by now.
  m.Key = std::move(*key);
  m.Type = entry.Type;
  m.Liked = entry.Liked;
  m.Hidden = entry.Hidden;
  return m;
}

// Lives for one SyncRemoteMediaChanges call. The statistics and the label cache run on over all
// pages, while relations holds the current page's changes and is emptied once they are stored.
struct RemoteSyncService::MediaPullState {
  std::vector<uint8_t> defaultCollectionKey;
  // Decided from the cursor the pull starts with and kept for all its pages. A pull that resumes
  // after a stored page has a cursor, so it is no first pull.
  bool firstPull = false;
  bool faceSync = false;
  // May be null, and is not owned.
  MediaObserver* observer = nullptr;
  RemoteSyncStats stats;
  SearchLabelMediaRelations relations;
  // Remote label id -> local label id, -1 for a label the library does not have; for one pull.
  std::unordered_map<api::ID, int64_t> labelCache;
  api::MetadataCodec codec;
};

// Statistics are returned for a pull that reached the last page; one that ends early returns the
// error alone, though the pages before it stay stored with their cursor.
Result<RemoteSyncStats> RemoteSyncService::SyncRemoteMediaChanges(const Context& ctx, MediaObserver* observer,
                                                                  const MediaPullProgress& progress) {
  const auto start = std::chrono::steady_clock::now();
  MediaPullState pull;
  pull.defaultCollectionKey = repo_->GetDefaultCollectionKey(ctx);
  pull.observer = observer;
  pull.faceSync = repo_->IsFeatureEnabled(ctx, "face_sync");

  api::PageRequest request{.Cursor = repo_->GetUpdateMediaCursor(ctx),
                           .Count = kMediaPageSize,
                           .SortField = "updatedAt",
                           .SortDirection = "asc"};
  // Has to be settled before the loop overwrites request.Cursor with the next page's.
  pull.firstPull = request.Cursor.empty();
  auto page = client_.SyncMedia(ctx, request);
  if (!page) return Fail(page.error());
  // Written for the first page; the requests at the end of the loop log no such line.
  logger_.Debug("/sync/media", slog::String("duration", ElapsedMs(start)),
                slog::Int("count", static_cast<int64_t>(page->Result.size())),
                slog::String("nextCursor", page->NextCursor));

  // Is given each cursor the pull asks with, beginning with the stored one. An error from Next
  // ends the pull before another request goes out.
  api::CursorTrail trail(request.Cursor);
  RemoteSyncStats& stats = pull.stats;
  auto report = [&] {
    if (progress) progress(stats.Added, stats.LabelsAdded, stats.FacesAdded);
  };
  for (;;) {
    // Counts entries as received, whatever becomes of them, so skipped and failed ones are
    // included.
    stats.ItemsReceived += static_cast<int64_t>(page->Result.size());
    if (pull.firstPull) {
      if (Error err = processFirstPullPage(ctx, pull, page->Result)) return Fail(err);
    } else {
      for (const api::MediaWithKey& entry : page->Result) {
        // A pull that was cancelled stops here rather than failing every entry left in the page
        // (the entry it stopped in is no failure of its own); the page is read again next time.
        if (Error err = ctx.Err()) return Fail(err);
        if (Error err = processRemoteMediaItem(ctx, pull, entry)) {
          if (Error end = ctx.Err()) return Fail(end);
          failedEntry(pull, entry, err);
        }
      }
    }
    // Three reports a page, with totals of the whole pull: after the media, after new faces and
    // after labels. One new medium with three faces and no label gives (1,0,0), (1,0,3), (1,0,3).
    report();
    SearchLabelMediaRelations& r = pull.relations;
    if (!r.FacesToInsert.empty()) {
      if (Error err = StoreFaceEmbeddings(ctx, r.FacesToInsert)) return Fail(err);
      stats.FacesAdded += static_cast<int64_t>(r.FacesToInsert.size());
    }
    report();
    // Updated faces were known before and do not count in FacesAdded.
    if (!r.FacesToUpdate.empty()) {
      if (Error err = UpdateFaceEmbeddings(ctx, r.FacesToUpdate)) return Fail(err);
    }
    // Exclusions are keyed by face id and therefore follow both face steps, when the rows they
    // refer to have been stored.
    if (!r.ClusterExclusions.empty()) {
      if (Error err = insertFaceClusterExclusions(ctx, r.ClusterExclusions)) return Fail(err);
    }
    if (!r.ToInsert.empty() || !r.ToDelete.empty()) {
      if (Error err = StoreSearchLabelMediaRelations(ctx, r)) return Fail(err);
      stats.LabelsAdded += static_cast<int64_t>(r.ToInsert.size());
    }
    report();
    // Without this reset the next page would store and count this page's relations a second time.
    pull.relations = SearchLabelMediaRelations{};

    // Comes after everything the page had to store: had the cursor moved first, a failed store
    // would lose the page's labels and faces. The last page's cursor is kept too, as the start of
    // the next pull.
    if (Error err = repo_->SetUpdateMediaCursor(ctx, page->NextCursor)) return Fail(err);
    if (!page->HasNext) break;
    if (Error err = trail.Next(page->NextCursor)) return Fail(err);
    request.Cursor = page->NextCursor;
    page = client_.SyncMedia(ctx, request);
    if (!page) return Fail(page.error());
  }
  logger_.Info("remote sync took", slog::String("duration", ElapsedMs(start)), slog::String("stats", stats.String()));
  return stats;
}

// Gives up one entry without ending the pull. The cursor still moves past its page, so the next
// pull does not start from it again.
void RemoteSyncService::failedEntry(MediaPullState& pull, const api::MediaWithKey& entry, const Error& err) {
  logger_.Error("failed to process remote media item", slog::String("id", entry.Id.String()),
                slog::String("err", err.Text()));
  ++pull.stats.Failed;
}

// Works in three passes: open and decode the entries, store the records in one batch, then collect
// labels, faces and dates. An error returned from here ends the pull; failures of single entries
// go to failedEntry instead. The observer is not told of anything.
Error RemoteSyncService::processFirstPullPage(const Context& ctx, MediaPullState& pull,
                                              const std::vector<api::MediaWithKey>& entries) {
  // Every entry of a first pull is an insert (nothing is looked up), so the page's records are
  // stored in one batch, each on its own: one that fails fails its entry alone.
  struct Opened {
    // Points into the caller's page, which outlives this call.
    const api::MediaWithKey* entry;
    api::MediaMetaData md;
  };
  std::vector<Opened> opened;
  std::vector<db::RemoteMedia> rows;
  for (const api::MediaWithKey& entry : entries) {
    if (Error err = ctx.Err()) return err;
    // Without a sealed key nothing can be opened, so the entry is passed over and not counted as
    // failed.
    if (entry.CryKey.empty()) continue;
    auto media = DecryptMediaFromApi(pull.defaultCollectionKey, entry);
    if (!media) {
      failedEntry(pull, entry, media.error());
      continue;
    }
    if (media->Status == api::MediaStatus::Deleted) continue;  // no local medium is looked up
    auto md = pull.codec.Decode(media->MetaData);
    if (!md) {
      failedEntry(pull, entry, md.error());
      continue;
    }
    // rows and opened grow together; the loop below relies on index i meaning the same entry in
    // both and in the batch's results.
    rows.push_back(remoteMedia(*media, *md));
    opened.push_back({&entry, std::move(*md)});
  }
  if (rows.empty()) return {};

  // Nothing of a batch that failed as a whole was stored: the pull ends before the page's cursor
  // moves, and the next one asks for the page again.
  auto inserted = repo_->InsertRemoteMediaBatch(ctx, rows);
  if (!inserted) {
    // A cancelled batch is reported as the cancellation itself, not as a storage failure.
    if (Error err = ctx.Err()) return err;
    return Wrap(inserted.error(), "store page of remote media");
  }
  for (size_t i = 0; i < opened.size(); ++i) {
    if (Error err = ctx.Err()) return err;
    const api::MediaWithKey& entry = *opened[i].entry;
    Error err = [&]() -> Error {
      Result<db::Medium>& row = (*inserted)[i];
      // Counted once the record is stored, so an entry whose labels fail afterwards appears in
      // both Added and Failed.
      if (row) ++pull.stats.Added;
      if (!row) {
        // A constraint error is read as "the library already holds this medium", and the held
        // record takes the place of the failed insert. If the lookup finds none, the constraint
        // was about something else and the entry fails.
        if (!db::IsConstraintError(row.error())) return row.error();
        logger_.Debug("skipping insert of media item that has already been synced in login sync",
                      slog::String("id", entry.Id.String()), slog::String("err", row.error().Text()));
        auto found = repo_->FindMediaByRemoteId(ctx, entry.Id);
        if (!found) return Wrap(db::ErrNoRows(), "could not find media item after initial sync");
        row = std::move(*found);
      }
      // A record just inserted is passed with the time it was stored with; one found through the
      // constraint may hold another time and then has its date labels rebuilt.
      return collectFromMedium(ctx, pull, *row, row->Ts, opened[i].md);
    }();
    if (err) {
      if (Error end = ctx.Err()) return end;
      failedEntry(pull, entry, err);
    }
  }
  return {};
}

// Handles an entry of a later pull: a known medium is deleted or compared by version, an unknown
// one is inserted. An error costs this entry alone, unless the context has ended.
Error RemoteSyncService::processRemoteMediaItem(const Context& ctx, MediaPullState& pull,
                                                const api::MediaWithKey& entry) {
  if (entry.CryKey.empty()) return {};
  auto media = DecryptMediaFromApi(pull.defaultCollectionKey, entry);
  if (!media) return media.error();
  RemoteSyncStats& stats = pull.stats;

  std::optional<db::Medium> local = repo_->FindMediaByRemoteId(ctx, media->Id);
  const bool deleted = media->Status == api::MediaStatus::Deleted;
  // Stands before the decoding, so that a record the codec rejects does not keep a known medium
  // from being deleted.
  if (deleted && local) {
    if (Error err = repo_->DeleteMedia(ctx, local->ID)) return err;
    if (Error err = cache_->DeleteAllReps(ctx, local->ID)) return err;
    // Told last, when both the record and its cached files are gone.
    if (pull.observer) pull.observer->MediaRemoved(local->ID);
    ++stats.Deleted;
    return {};
  }

  auto md = pull.codec.Decode(media->MetaData);
  if (!md) return md.error();

  const db::RemoteMedia fields = remoteMedia(*media, *md);
  if (local && local->RemoteID) {
    std::optional<Time> storedTs = local->Ts;
    // Tests for a different version, not a newer one, and on the low 16 bits: 1 and 65537 count as
    // equal. With equal versions the record is left alone, but labels, faces and dates are still
    // looked at.
    if (static_cast<uint16_t>(media->Version) != static_cast<uint16_t>(local->Version)) {
      ++stats.Updated;
      if (Error err = repo_->SetRemoteMediaInfo(ctx, fields, local->ID)) return err;
      // The row now holds the metadata's time, so collectFromMedium finds no difference and leaves
      // the date labels alone.
      storedTs = fields.Ts;
      // Changes are measured against local, which was read before the update; reading the row
      // again here would hide them all.
      if (MediaObserver* o = pull.observer) {
        const auto status = static_cast<db::MediaState>(media->Status);
        if (media->Status == api::MediaStatus::Trashed) {
          o->MediaRemoved(local->ID);
        } else if (status != local->State) {
          o->MediaStateUpdated(local->ID, status);
        }
        if (db::BoolToInt(media->Liked) != local->Liked) o->MediaLikeChanged(local->ID, media->Liked);
        if (db::BoolToInt(media->Hidden) != local->Hidden) o->MediaHideChanged(local->ID, media->Hidden);
      }
    }
    return collectFromMedium(ctx, pull, *local, storedTs, *md);  // the medium as it was found
  }

  // Deleted before this library ever stored it: nothing to remove, and inserting it would bring it
  // back.
  if (deleted) return {};
  auto inserted = repo_->InsertRemoteMedia(ctx, fields);
  if (!inserted) return inserted.error();
  ++stats.Added;
  if (inserted->State < db::MediaState::Trashed && pull.observer) pull.observer->MediaAdded(*inserted);
  return collectFromMedium(ctx, pull, *inserted, inserted->Ts, *md);
}

// The common end of all paths that keep a medium. storedTs is the capture time its row holds at
// this point, which after an update differs from medium.Ts.
Error RemoteSyncService::collectFromMedium(const Context& ctx, MediaPullState& pull, const db::Medium& medium,
                                           const std::optional<Time>& storedTs, const api::MediaMetaData& md) {
  // Trashed, deleted or queued media gather no labels or faces; the date check below still runs
  // for them.
  if (medium.State == db::MediaState::Unset || medium.State == db::MediaState::Uploaded) {
    if (Error err = processRemoteMediaItemLabels(ctx, pull, medium.ID, md)) return err;
    if (pull.faceSync && !md.FaceEmbeddings.empty()) {
      if (Error err = processRemoteFaceEmbeddings(ctx, pull, medium.ID, md)) return err;
    }
  }
  // Compared as text in whole seconds with the offset: a fraction makes no difference, but
  // 18:30:05+02:00 and 16:30:05Z differ although they are the same instant.
  if (!storedTs || secondsText(*storedTs) != secondsText(md.Timestamp)) {
    // The old date labels go first, or they would stay beside the new ones.
    if (Error err = repo_->PurgeTimeTagsForMedium(ctx, medium.ID)) {
      return Wrap(err, "could not purge location tags for medium");
    }
    // A copy, so that the indexing works from the metadata's time without touching the caller's
    // record.
    db::Medium indexed = medium;
    indexed.Ts = md.Timestamp;
    if (Error err = index_->TimeIndexMediaItem(ctx, indexed)) return err;
  }
  return {};
}

Error RemoteSyncService::processRemoteMediaItemLabels(const Context& ctx, MediaPullState& pull, int64_t mediaId,
                                                      const api::MediaMetaData& md) {
  SearchLabelMediaRelations& r = pull.relations;
  // A first pull adds labels without reading what the medium has, and so removes none.
  if (pull.firstPull) {
    for (api::ID remoteId : md.SearchLabels) {
      auto label = getLocalLabel(ctx, pull, remoteId, mediaId);
      if (!label) return Wrap(label.error(), "could not look up search label by remote id");
      if (*label > 0) r.ToInsert.push_back({.LabelId = *label, .MediaId = mediaId});
    }
    return {};
  }

  auto existing = repo_->GetAllSearchLabelsForMedia(ctx, mediaId);
  if (!existing) return Wrap(existing.error(), "could not get existing labels for medium");
  // Begins as all labels the medium has; those the metadata names are struck off and the rest are
  // candidates for deletion. With labels 1 and 2 stored and 1 and 3 named, 3 is inserted and 2
  // deleted.
  std::unordered_map<int64_t, const db::SearchLabel*> left;
  for (const db::SearchLabel& l : *existing) left.emplace(l.ID, &l);
  for (api::ID remoteId : md.SearchLabels) {
    auto label = getLocalLabel(ctx, pull, remoteId, mediaId);
    if (!label) return Wrap(label.error(), "could not find search label by remote id");
    if (*label <= 0) continue;
    if (!left.contains(*label)) r.ToInsert.push_back({.LabelId = *label, .MediaId = mediaId});
    left.erase(*label);
  }
  // In the order read, so that what is deleted does not depend on the map's order.
  for (const db::SearchLabel& l : *existing) {
    if (!left.contains(l.ID)) continue;
    // These are this library's own and are not expected among the metadata's labels, so their
    // absence there is no reason to delete them.
    if (l.LabelType == kDateLabel || (l.LabelType == kKeywordLabel && l.Text.empty())) continue;
    r.ToDelete.push_back({.LabelId = l.ID, .MediaId = mediaId});
  }
  return {};
}

// Builds one row per face and sorts it into inserts or updates. A person the library does not know
// costs the face its cluster, or one exclusion, but not the face itself.
Error RemoteSyncService::processRemoteFaceEmbeddings(const Context& ctx, MediaPullState& pull, int64_t mediaId,
                                                     const api::MediaMetaData& md) {
  SearchLabelMediaRelations& r = pull.relations;
  for (const api::FaceEmbedding& face : md.FaceEmbeddings) {
    std::optional<int64_t> cluster;
    if (face.ClusterId) {
      auto found = getLocalCluster(ctx, *face.ClusterId);
      if (found) {
        cluster = *found;
      } else {
        logger_.Warn("could not find cluster by remote id", slog::String("remoteId", face.ClusterId->String()),
                     slog::String("err", found.error().Text()));
      }
    }
    std::vector<int64_t> excluded;
    for (api::ID remoteId : face.ExcludedClusterIds) {
      auto found = getLocalCluster(ctx, remoteId);
      if (!found) {
        logger_.Warn("could not find excluded cluster by remote id", slog::String("remoteId", remoteId.String()),
                     slog::String("err", found.error().Text()));
        continue;
      }
      excluded.push_back(*found);
    }
    if (!excluded.empty()) r.ClusterExclusions[face.Id] = std::move(excluded);

    db::FaceEmbedding row;
    row.ID = face.Id;
    row.MediaID = mediaId;
    row.Embedding = face.Embedding;
    row.Model = face.Model;
    row.MinX = face.TopLeftX;
    row.MinY = face.TopLeftY;
    row.Width = face.Width;
    row.Height = face.Height;
    row.Representation = representationName(face.Representation);
    row.ClusterID = cluster;
    row.IsCore = face.IsCorePoint;
    // In a first pull no face is looked up; all of them go to the inserts.
    if (!pull.firstPull) {
      auto stored = repo_->GetFaceEmbeddingById(ctx, face.Id);
      if (!stored) return Wrap(stored.error(), "could not query embedding by id");
      if (*stored) {
        const db::FaceEmbedding& was = **stored;
        // A core point this library made stays one while the face stays in that person; the
        // face is sent again so that the others learn it.
        if (was.IsCore && !face.IsCorePoint && was.ClusterID == cluster) {
          // Written at once, unlike the row itself, which waits for the page's store.
          if (Error err = repo_->MarkFaceEmbeddingDirty(ctx, face.Id)) {
            return Wrap(err, "could not mark repaired face embedding dirty");
          }
          row.IsCore = true;
        }
        r.FacesToUpdate.push_back(std::move(row));
        continue;
      }
    }
    r.FacesToInsert.push_back(std::move(row));
  }
  return {};
}

// Gives the local id, or -1 for a label the library lacks. Misses are cached as well, so an
// unknown label is looked up and warned about once a pull; mediaId serves that warning alone.
Result<int64_t> RemoteSyncService::getLocalLabel(const Context& ctx, MediaPullState& pull, api::ID remoteId,
                                                 int64_t mediaId) {
  if (auto it = pull.labelCache.find(remoteId); it != pull.labelCache.end()) return it->second;
  auto label = repo_->FindSearchLabelByRemoteId(ctx, remoteId.String());
  if (!label) {
    // Other database errors are passed on and not cached, so a passing failure is not taken for a
    // missing label.
    if (!db::IsNoRowsError(label.error())) return Fail(label.error());
    logger_.Warn("search label with remote id not found in local db", slog::String("remoteId", remoteId.String()),
                 slog::Int64("mediaId", mediaId));
    pull.labelCache.emplace(remoteId, -1);
    return -1;
  }
  pull.labelCache.emplace(remoteId, label->ID);
  return label->ID;
}

// Unlike the labels' cache, this one belongs to the service and outlives the pull. A miss is an
// error and is not cached, so a person who arrives later is found.
Result<int64_t> RemoteSyncService::getLocalCluster(const Context& ctx, api::ID remoteId) {
  if (auto it = clusterIdCache_.find(remoteId); it != clusterIdCache_.end()) return it->second;
  auto cluster = repo_->FindClusterByRemoteId(ctx, remoteId.String());
  if (!cluster) return Fail(cluster.error());
  if (!*cluster) return Fail(Errorf("cluster with remote id not found in local db: {}", remoteId));
  clusterIdCache_.emplace(remoteId, (*cluster)->ID);
  return (*cluster)->ID;
}

}  // namespace orvanta::sync
