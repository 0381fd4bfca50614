// The remote sync service: mirrors the account's state on the service into the library (the
// pull, SyncRemoteChanges) and sends local changes back (the push, SyncLocalChanges). It owns no
// thread: the core's sync pass calls the push, RepairAnonymousUploads and the pull in that
// order, and exports and share creation call the push or the pull on their own.
//
// The sync lock (sync/sync_lock.h) is held for the whole of one push or one pull, so one of them
// runs at a time across all callers; a caller waits for it, or gives up with its context's error
// when the context ends first, having run nothing. Neither operation calls the other.
//
// Each operation runs its phases in a fixed order; the first failing phase ends it with that
// phase's error unchanged, later phases do not run, and nothing is rolled back (each phase stores
// its own cursor after each page, so a stopped pull resumes there). The push does not look at
// the context between phases; their requests fail on their own once it ends.
//
// Push: "search" in progress; the pull of search labels and persons (counting on "search");
// "search" done; with remoteOnly it ends here. Then the sends: local search labels and persons,
// label relations and (feature flag "face_sync" on) face data into media metadata, media, and
// collections, whose result is the push's.
// Pull: the media pull (its counters on "media"); "media" done and "collections" in progress;
// collections, memberships, received shares (their number added to the stored "collections"
// count) and the media of those shares; "collections" done and "labels" in progress. The media
// pull's counters are the result.
// The phases have these places in the step lists of remote_sync.cpp; onboarding stages change
// only when a view model is given (sync/onboarding_progress.h).
//
// Observer calls and view-model updates are made on the calling thread while the sync lock is
// held. Thread-safe: any thread may call any operation. Ownership: the service container builds
// the service once and hands it out shared (NewRemoteSyncService); it holds its collaborators
// shared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/api.h"
#include "sync/collection_observer.h"
#include "sync/media_observer.h"
#include "sync/sync_lock.h"
#include "sync/upload_observer.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::db {
class Repo;
struct FaceEmbedding;
}  // namespace orvanta::db
namespace orvanta::cache {
class AccessCache;
}
namespace orvanta::search {
class IndexService;
}
namespace orvanta::viewmodels {
class OnboardingViewModel;
}

namespace orvanta::sync {

struct SearchLabelMediaRelations;  // sync/relations.h

// The counters of one media pull.
struct RemoteSyncStats {
  int64_t Updated = 0;        // local media replaced because the service's version differs
  int64_t Deleted = 0;        // local media deleted because the service reports them deleted
  int64_t Added = 0;          // media inserted from the service (also those found present in a first pull)
  int64_t ItemsReceived = 0;  // entries received in all pages
  int64_t Failed = 0;         // entries whose processing failed (logged and skipped)
  int64_t FacesAdded = 0;     // face embeddings inserted
  int64_t LabelsAdded = 0;    // label-to-media relations inserted

  // "Added: %d, Deleted: %d, Updated: %d, Recieved: %d, Failed: %d, Faces: %d, Labels: %d"
  // (the system's spelling).
  std::string String() const;
  // Updated, Deleted or Added above 0; the other counters are no changes.
  bool HasChanges() const;
};

class RemoteSyncService {
 public:
  // A null repository, cache or index service throws std::invalid_argument("remote sync service
  // needs its collaborators").
  RemoteSyncService(api::ApiClient client, std::shared_ptr<db::Repo> repo, slog::Logger logger,
                    std::shared_ptr<cache::AccessCache> cache, std::shared_ptr<search::IndexService> index);
  RemoteSyncService(const RemoteSyncService&) = delete;
  RemoteSyncService& operator=(const RemoteSyncService&) = delete;

  // The push, described above. ovm may be null; with remoteOnly nothing is sent.
  Error SyncLocalChanges(const Context& ctx, viewmodels::OnboardingViewModel* ovm, bool remoteOnly);
  // The pull, described above. The media observer and ovm may be null.
  Result<RemoteSyncStats> SyncRemoteChanges(const Context& ctx, MediaObserver* mediaObserver,
                                            CollectionObserver& collectionObserver,
                                            viewmodels::OnboardingViewModel* ovm);

  // Runs fn holding the sync lock, taken and given up as by the push and the pull, so that no
  // push or pull runs meanwhile (a logout wipes the library inside it). Returns the context's
  // error without running fn, or fn's result. fn must not call the push or the pull.
  Error WithSyncLock(const Context& ctx, const std::function<Error()>& fn);
  // Callers waiting for the sync lock now (for tests and diagnostics).
  int SyncLockWaiters() const { return syncLock_.Waiting(); }

  // Re-wraps the media keys of the account's anonymous uploads (wrapped only with the key of the
  // collection they were uploaded into) with the default collection key, which the media pull
  // unwraps them with. Takes no sync lock.
  // 1. GET "/api/v1/sync/media/anonymous-uploads" ("could not get anonymous uploads: %w").
  // 2. For each entry in order, at 0-based position i: its collection key opened with the index
  //    key ("could not decrypt collection key for collectionId %s: %w", the id as unsigned
  //    decimal), its media key with that ("could not decrypt collection key for mediaId %s:
  //    %w"), sealed again with the default collection key ("could not encrypt collection key for
  //    collectionId %s, mediaId %s: %w"); then progress(i).
  // 3. No entries: success, nothing sent. Otherwise INFO "fixing anonymous uploads" with `count`
  //    and one POST "/api/v1/media/default-key" of every pair; its error is the result.
  // A failing entry ends the repair before anything is sent. progress must be given: an empty
  // one throws std::invalid_argument before any request.
  Error RepairAnonymousUploads(const Context& ctx, const std::function<void(int32_t)>& progress);

  // The share link the user just accepted, kept under the share id (decimal) until the
  // received-share pull meets that share; a second link for one id replaces the first.
  void SetPendingShareLink(const std::string& shareId, const std::string& link);
  // The share's pending link, removed from the pending links; empty when there is none.
  std::string TakePendingShareLink(const std::string& shareId);

  // ---- Label relations and face data in media metadata (relations.cpp) ----
  //
  // The pull side stores what the media pull collected from one page, at most once per page in
  // this order: faces to insert, faces to update, exclusions, label relations. Each is one bulk
  // call of the repository; an empty list or map writes and logs nothing. Otherwise each logs at
  // INFO when done, with `duration` as whole milliseconds and "ms".

  // INFO "inserting face embeddings...", the faces stored clean (a face whose id the library
  // has is skipped there with a WARN), INFO "face embedding insertions took" with `duration`
  // and `count`. "error inserting face embeddings: %w".
  Error StoreFaceEmbeddings(const Context& ctx, const std::vector<db::FaceEmbedding>& faces);
  // INFO "updating face embeddings...", the faces overwritten by id, INFO "face embedding
  // updates took" with `duration` and `count`. "error updating face embeddings: %w".
  Error UpdateFaceEmbeddings(const Context& ctx, const std::vector<db::FaceEmbedding>& faces);
  // Every (face, person) pair of the map stored, INFO "face cluster exclusion insertions took"
  // with `duration` and `count` (faces). "error inserting face cluster exclusions: %w".
  Error insertFaceClusterExclusions(const Context& ctx, const std::map<int64_t, std::vector<int64_t>>& exclusions);
  // ToInsert: INFO "inserting search label relations...", inserted clean (existing relations
  // stay). ToDelete: deleted, then INFO "search label media insertions took" with `duration`,
  // `inserted` and `removed`; without deletions there is no such line. The face fields are not
  // read. "error inserting search label relations: %w", "error deleting search label
  // relations: %w".
  Error StoreSearchLabelMediaRelations(const Context& ctx, const SearchLabelMediaRelations& relations);

  // The push side: steps of the push that copy local changes into media metadata, each medium's
  // read-modify-write in one transaction of the repository, which marks the medium changed so
  // that the media push sends it. A medium without metadata is skipped at DEBUG and keeps its
  // changes pending. Every failure ends the step; media handled before it keep their changes.
  // The push runs them under the sync lock; whoever calls them alone must hold it
  // (WithSyncLock).
  //
  // Media with changed relations to labels other than dates: each gets the service ids of newly
  // related labels added to its label list and those of removed relations taken out. DEBUG
  // "addLocallyChangedSearchLabelsToMedia no media metadata found for media" (`media id`).
  // "could not get media with changed search labels: %w", "could not set search labels: %w".
  Error addLocallyChangedSearchLabelsToMedia(const Context& ctx);
  // Media with changed faces of a computed model: each gets those faces (sync/relations.h)
  // put into its face list, an entry with the same id replaced, and the faces become clean.
  // The person table is read once per call. DEBUG "no media with pending face embeddings found"
  // (then nothing else), "addFaceEmbeddingsToMedia no media metadata found for media" and "no
  // face embeddings to add to media" (`media id`). "could not get media with changed face
  // embeddings: %w", "could not get all clusters: %w", "could not get media face embeddings:
  // %w", "could not get excluded clusters for face embedding %d: %w" (nothing of that medium is
  // written), "could not update media metadata: %w".
  Error addFaceEmbeddingsToMedia(const Context& ctx);

  // ---- The media push (media_push.cpp) ----

  // The push's step that sends locally changed media: the dirty media with a service id ("couldn't
  // find local media changes: %w"; none: nothing happens), INFO "updating local media changes"
  // with `count`, one entry each in the order read (metadata sealed with the medium's key,
  // "timestamp" only with a capture time) in batches of 1000. A medium whose metadata cannot be
  // sealed (no or unusable key or metadata) is logged at ERROR ("couldn't encrypt media metadata
  // for media", `id`, `err`) and held back, dirty. After each batch the conflicts of its answer
  // (INFO "resolving update conflicts" with `count` when there are any) are resolved against that
  // batch's media ("couldn't resolve conflicts: %w"): the service's copy wins when it changed
  // later (or the medium has no update time), the local one at the same time; both take the
  // service's update time and version; a winning service copy also gives liked, hidden, metadata
  // (opened with the medium's key) and format and the medium is clean; a losing one stays dirty
  // and is sent again. The batch's other media become clean. Every outcome is written only while
  // the row still holds what was read, so a change made while the batch was in flight stays,
  // dirty, for the next push. A failing batch ends the push with its error, later media stay
  // dirty; so does a context that ends between batches (its error is returned). Runs under the
  // sync lock (WithSyncLock when called alone).
  Error syncLocalMediaChanges(const Context& ctx);

  // ---- The media pull (media_pull.cpp) ----

  // Media added, label relations added and faces added so far in one pull.
  using MediaPullProgress = std::function<void(int64_t added, int64_t labels, int64_t faces)>;

  // Mirrors the service's media listing into the library, page by page (2000 entries sorted by
  // "updatedAt" ascending) from the stored "remoteMediaCursor"; the pull's first phase. Without a
  // stored cursor the whole pull is a first pull (decided once, before the first page): no local
  // lookups, inserts only (a page's records in one batch of the repository, each on its own), a
  // medium already present (a constraint violation) is found by its service id, no MediaAdded,
  // label relations and faces only inserted.
  //
  // Per entry, in order: one without a media key changes nothing (it still counts in
  // ItemsReceived). A deleted one (status 3) deletes the local medium with its cached
  // representations and tells MediaRemoved; without a local medium it is skipped. A known medium
  // whose version differs (as 16-bit numbers) is overwritten from the entry and the observer told
  // what changed against the medium as it was (status 2: MediaRemoved, another status:
  // MediaStateUpdated, then like and hide changes); an equal version writes nothing. An unknown one
  // is inserted (Added counts it first) and, in a state below 2 outside a first pull, told as
  // MediaAdded. For a medium in state 0 or 1 as found or inserted, the label relations of its
  // metadata are collected (relations the medium has whose label is not listed, dates and empty
  // keyword labels excepted, are to be deleted), and its faces with feature flag "face_sync" on;
  // when the stored capture time is missing or differs from the metadata's (RFC 3339 at whole
  // seconds with offset) its date labels are rebuilt. A label missing locally is logged once per
  // pull at WARN and skipped; a person missing locally is logged at WARN and the face has none
  // (persons found are remembered for the service's life).
  //
  // A failing entry is logged at ERROR ("failed to process remote media item", `id`, `err`),
  // counted in Failed, and passed. Per page: progress (when given) three times, around the stores
  // of the page's faces, face updates, exclusions and label relations (sync/relations.h); then the
  // page's cursor is stored. A failing request, store or cursor write ends the pull with its error
  // (the page's cursor not stored, so the next pull reads it again); so does a context that ends
  // between entries. DEBUG "/sync/media" after the first page, INFO "remote sync took" with the
  // counters at the end; durations in whole milliseconds and "ms". The observer may be null. Runs
  // under the sync lock (the pull holds it; whoever calls it alone must hold it: WithSyncLock).
  Result<RemoteSyncStats> SyncRemoteMediaChanges(const Context& ctx, MediaObserver* observer,
                                                 const MediaPullProgress& progress);

 private:
  SyncLock syncLock_;
  const api::ApiClient client_;
  const std::shared_ptr<db::Repo> repo_;
  const slog::Logger logger_;
  const std::shared_ptr<cache::AccessCache> cache_;
  const std::shared_ptr<search::IndexService> index_;

  std::mutex pendingShareLinksMu_;  // guards pendingShareLinks_, held for one map access
  std::map<std::string, std::string> pendingShareLinks_;

  // The media pull's state for one pull (media_pull.cpp).
  struct MediaPullState;
  // A first pull's page, its records inserted in one batch; returns only what ends the pull.
  Error processFirstPullPage(const Context& ctx, MediaPullState& pull, const std::vector<api::MediaWithKey>& entries);
  // One entry outside a first pull.
  Error processRemoteMediaItem(const Context& ctx, MediaPullState& pull, const api::MediaWithKey& entry);
  // The labels, faces and date labels of a medium as found (before any overwrite) or inserted.
  Error collectFromMedium(const Context& ctx, MediaPullState& pull, const db::Medium& medium,
                          const std::optional<Time>& storedTs, const api::MediaMetaData& md);
  // Logs the entry's failure and counts it.
  void failedEntry(MediaPullState& pull, const api::MediaWithKey& entry, const Error& err);
  Error processRemoteMediaItemLabels(const Context& ctx, MediaPullState& pull, int64_t mediaId,
                                     const api::MediaMetaData& md);
  Error processRemoteFaceEmbeddings(const Context& ctx, MediaPullState& pull, int64_t mediaId,
                                    const api::MediaMetaData& md);
  Result<int64_t> getLocalLabel(const Context& ctx, MediaPullState& pull, api::ID remoteId, int64_t mediaId);
  Result<int64_t> getLocalCluster(const Context& ctx, api::ID remoteId);
  // The conflicts of one push batch against its media (batch[i] was sent as the batch's i-th entry).
  Error resolveMediaConflicts(const Context& ctx, std::span<const db::Medium* const> batch,
                              const api::PushMediaConflictResponse& conflicts);
  // Writes a pushed medium's outcome unless the row changed since it was read.
  Error saveOutcome(const Context& ctx, const db::Medium& read, const db::Medium& outcome);

  // Remote person id -> local person id, filled by media pulls and never emptied; used only under
  // the sync lock.
  std::unordered_map<api::ID, int64_t> clusterIdCache_;
};

std::shared_ptr<RemoteSyncService> NewRemoteSyncService(api::ApiClient client, std::shared_ptr<db::Repo> repo,
                                                        slog::Logger logger, std::shared_ptr<cache::AccessCache> cache,
                                                        std::shared_ptr<search::IndexService> index);

}  // namespace orvanta::sync
