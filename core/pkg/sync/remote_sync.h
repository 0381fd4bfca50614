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
// SyncLocalChanges and SyncRemoteChanges read as these lists; onboarding stages change only when
// a view model is given (sync/onboarding_progress.h).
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
#include "sync/share_sync.h"
#include "sync/sync_lock.h"
#include "sync/upload_observer.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::db {
class Repo;
struct Collection;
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

class OnboardingProgress;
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

  // ---- search labels and persons (sync/label_sync.cpp; records in sync/label_sync.h) ----
  // Persons take part only while the feature flag "face_sync" is on; labels always.

  // The pull of the service's label listing (the push runs it first), in pages of 2000 from the cursor
  // setting "remoteSearchLabelCursor" (none: a first pull, which looks no label up and only
  // inserts). Per record: a label is found by service id, else by language, type and text (and
  // takes the service id at once); a deleted one is dropped unless media still relate to it; a
  // new live one is kept for one bulk upsert per page. A person record newer than the local
  // change is applied without marking the person changed: deletion merges it into its
  // merged-with target or removes it (a merge into a person the library does not have yet waits
  // until a page has stored that person, also across pulls: the merges still waiting after a
  // page are stored with its cursor, in the setting "remoteSearchLabelWaitingMerges"; what still
  // waits once the listing has been read to its end is given up: WARN "could not find merged
  // person locally"), otherwise name, hidden flag and thumbnail are taken over; a person that
  // fails is logged ("could not process remote person") and the page goes on.
  // After each page progress (when given) gets the records received so far, then the waiting
  // merges (when they changed) and the cursor are stored. Errors: "could not sync search labels:
  // %w" (a request, or a next cursor met before in this pull: "listing repeated its cursor
  // %q"), "could not process remote search labels: %w" (a record that does not open ends the
  // page before its new rows are stored and the cursor stays, so the next pull reads the page
  // again), "could not store waiting person merges: %w", "could not set search label cursor:
  // %w".
  Error SyncRemoteSearchLabels(const Context& ctx, const std::function<void(int32_t)>& progress = nullptr);
  // The push of labels and persons (the push's first send). First the local merges are settled
  // (Repo::SettleUnsentMerges): a merge into a person that was merged in turn goes to the end
  // of that chain, and persons merged before they were ever sent are removed (INFO "removing
  // merged, unsynced person"; "could not remove merged, unsynced persons: %w" inside the first
  // error below). New ones (never date labels; a new person merged before it was sent is
  // removed instead) are created in batches of 1000 and take the service ids of the answer by
  // position; then changed ones are sent in batches of 1000, and after each accepted batch its
  // own entries are settled: deleted labels deleted, changed labels clean, reset and merged
  // persons removed, active persons clean. A person created here is also sent once as a change.
  // A merged person whose target has no service id yet waits, changed, for a later push.
  // Nothing changed: no request. Errors: "could not upload new local search labels: %w", "could
  // not sync locally modified search labels: %w"; what earlier batches settled stays, and a
  // context that ends stops before the next batch.
  Error SyncLocalSearchLabels(const Context& ctx);

  // Runs fn holding the sync lock, taken and given up as by the push and the pull, so that no
  // push or pull runs meanwhile (a logout wipes the library inside it). Returns the context's
  // error without running fn, or fn's result. fn must not call the push or the pull.
  Error WithSyncLock(const Context& ctx, const std::function<Error()>& fn);
  // Callers waiting for the sync lock now (for tests and diagnostics).
  int SyncLockWaiters() const { return syncLock_.Waiting(); }

  // Re-wraps the media keys of the account's anonymous uploads (wrapped only with the key of the
  // collection they were uploaded into) with the default collection key, which the media pull
  // unwraps them with. Takes no sync lock.
  // The list comes from GET "/api/v1/sync/media/anonymous-uploads" ("could not get anonymous
  // uploads: %w"). Each entry, at 0-based position i, has its collection key opened with the
  // index key ("could not decrypt collection key for collectionId %s: %w", the id as unsigned
  // decimal), its media key opened with that ("could not decrypt collection key for mediaId %s:
  // %w") and sealed again with the default collection key ("could not encrypt collection key for
  // collectionId %s, mediaId %s: %w"), then progress(i). Without entries nothing is sent;
  // otherwise INFO "fixing anonymous uploads" with `count` and one POST
  // "/api/v1/media/default-key" of every pair, whose error is the result.
  // A failing entry ends the repair before anything is sent. progress must be given: an empty
  // one throws std::invalid_argument before any request.
  Error RepairAnonymousUploads(const Context& ctx, const std::function<void(int32_t)>& progress);

  // ---- Albums (sync/collection_sync.cpp; opened entries in sync/collection_sync.h) ----
  //
  // Phases of the pull and the push, which run them under the sync lock; called alone they take
  // no lock. The account's default collection ("defaultCollectionId") is never pulled: its
  // entries and memberships are passed over, and without that setting both pulls fail with
  // "could not get default collection id". Each pull reads its listing in pages of 2000 from its
  // stored cursor ("remoteCollectionCursor", "remoteCollectionMediaCursor") and stores the next
  // cursor once a page is done; any failure ends the pull before its page's cursor is stored,
  // so the next pull starts with that page again. After each page it logs "/sync/collection"
  // (resp. "/sync/collection/media") at DEBUG with `duration` ("<n>ms" since the request),
  // `count` and `nextCursor`. Observer calls come in entry order on the calling thread.

  // The pull of the account's albums. Per entry: its key and name opened (DecryptCollectionKey,
  // DecryptCollectionFromApi; a failure ends the pull); deleted (status 1) and in the library:
  // OnCollectionDeleted, then the row is deleted; not in the library and active (status 0):
  // inserted clean with its name, version, key, time, ad-hoc flag and cover (when the cover
  // medium is in the library), OnCollectionCreated, and progress(albums created so far); not in
  // the library otherwise: nothing; in the library, not deleted, another version (as 16-bit
  // numbers): name, cover, time and version taken over, clean, OnCollectionUpdated; but one
  // holding a local change the service has not seen (dirty, and deleted or changed later than
  // the entry) takes only the version and stays as it is, for the push to send; the same
  // version: nothing. Errors: "couldn't sync remote collections: %w" for a request or a next
  // cursor met before in this pull, the repository's unchanged. progress may be empty.
  Error SyncRemoteCollections(const Context& ctx, CollectionObserver& observer,
                              const std::function<void(int64_t)>& progress);
  // The pull of memberships; the number of entries received. Album and medium both in the
  // library: a new membership is inserted clean with the entry's status, version and time, an
  // existing one takes them and becomes clean; but one holding a local change newer than the
  // entry (dirty, later time) takes only the version and stays as it is, for the push to send.
  // Status 0 tells OnMediaAdded unless the medium was a member before; status 1 then goes
  // through the local removal (dirty, time now: the next push sends it once more) and tells
  // OnMediaRemoved. Status 0 with the album or medium missing: ERROR "received unknown cmk-pair
  // because collection is missing" (else "... because media is missing") with `collectionId` and
  // `mediaId`; any other status with a side missing: nothing. progress(entries received so far)
  // after each page; it may be empty. Errors: "couldn't sync remote collection media elements:
  // %w" for a request or a next cursor met before in this pull, the repository's unchanged.
  Result<int64_t> SyncRemoteCollectionMedia(const Context& ctx, CollectionObserver& observer,
                                            const std::function<void(int64_t)>& progress);
  // The push's last send (the system's name), in three rounds. Dirty albums, oldest change first: without a
  // service id CreateRemoteCollection ("failed to create remote collection id:%d, title: %s:
  // %w"); active: the update, PUT with the local version ("failed to update remote collection
  // id:%d, remoteId: %s, title: %s: %w"); deleted (state 1): a received share is left ("failed to
  // leave share remote collection id:%d, remoteId: %s, title: %s: %w"), any other album deleted
  // ("failed to delete remote collection ...", same fields), then the row is deleted ("failed to
  // delete local collection id:%d, title: %s: %w"); the first failure ends the push. Then dirty
  // additions of uploaded media, newest first: each with both keys goes out with the media key
  // sealed with the album's key, in POSTs of 1000; one without a key is logged at WARN "not
  // syncing mediaAdd, because photo is not uploaded yet" with `mediaId` (local) and stays dirty,
  // as does one whose album or medium has no service id. Last, dirty removals of uploaded media
  // whose album and medium have service ids, in DELETEs of 1000. After each answered batch its
  // memberships, and only those, are marked clean; a failing batch, or a cancelled context
  // before one, ends the push with its error and leaves the rest dirty.
  Error syncLocalCollectionChanges(const Context& ctx);
  // Creates the album on the service: its key sealed with the index key, its full name with its
  // key (an empty name fails: empty data is never sealed; either error unchanged), its cover's
  // service id when the cover medium has one. The row then takes the record's service id and
  // version and becomes clean (its name, cover and time stay). The request's error unchanged.
  Result<api::Collection> CreateRemoteCollection(const Context& ctx, const db::Collection& collection);

  // ---- Received shares (sync/share_sync.cpp; opened entries in sync/share_sync.h) ----
  //
  // The share pull reads the received-share listing ("remoteShareCursor") and stores, updates
  // and deletes received albums; the media pull then reads their media ("remoteShareMediaCursor")
  // and adds and removes memberships and foreign media, and finally sets the covers the share
  // pull left open. The pass runs the two after the memberships, SyncReceivedShares on their own
  // right after a share is accepted. Either holds the share lock for both pulls: the pass takes
  // it inside the sync lock, SyncReceivedShares alone, waiting by the sync lock's rules (it gives
  // up with the context's error). So accepting a share waits at most for a pass's share phase,
  // never for a whole pass, and the two never read the same cursors at once. Each pull reads
  // pages of 2000 and logs "/sync/share/received" (resp. "/sync/share/received/media") at DEBUG
  // with `duration` ("<n>ms"), `count` and `nextCursor` after each; creators are stored once per
  // call ("could not insert user: %w" ends either pull).
  //
  // Share pull, per share: its key and name opened (a failure ends the pull); deleted (status 1)
  // and in the library: OnCollectionDeleted, then the row goes (its memberships with it, media
  // rows stay); new and active: its creator stored, its cover resolved now or left open, its
  // pending link taken (an empty one counts as none), the album inserted received and clean
  // ("could not insert collection: %w"; the link is then put back for the next pull),
  // OnCollectionCreated; known and not deleted: nothing when
  // the album's version equals the stored one, else name, cover (or left open), time, version and
  // permission taken over, OnCollectionUpdated; anything else: nothing. The count of shares grows
  // share by share; a page's next cursor is stored once the whole page is done, so a failure
  // makes the next pull read that page again. Errors: "couldn't sync remote received shares: %w"
  // for a request or a next cursor met before in this pull, the repository's unchanged.
  //
  // Media pull, per item: a membership status other than 0 or a medium not on the service (status
  // other than 1) is a removal: the membership row is deleted without a removal marker (its
  // failure ignored) and OnMediaRemoved told; then a medium owned by another account that no
  // album holds any more is deleted (ERROR "error getting collections for media" or "error
  // deleting media" with `mediaId` and `error` on failure); the account's own media, media
  // without owner and, while no account id is stored, every medium stay. Anything else adds: an
  // item of an album not in the library is logged (ERROR "received unknown cmk-pair because
  // received collection is missing", `collectionId`, `mediaId`) and skipped; a medium not in the
  // library is opened with the album's key, its creator stored, its metadata decoded and the
  // medium inserted as from a share, owned by its creator (by the album's owner when the item
  // names none); failing to open, decode or insert it is logged at ERROR ("error decrypting
  // received share media", "error decoding received share media metadata", "error inserting
  // received share media" with `collectionId`, `mediaId`, `error`) and skips the item; then,
  // unless the membership exists, it is inserted clean (its error ends the pull) and OnMediaAdded
  // told. The cursor is stored after each page ("error setting remote share media cursor: %w";
  // "couldn't sync received share media elements: %w" for a request or a next cursor met before
  // in this pull). After the last page the
  // open covers are set as the service has them (ERROR "error setting cover id", "received
  // unknown cover media because medium is missing"; neither fails the pull).

  // The two share pulls on their own, under the share lock; the share pull's error ends it
  // before the media pull.
  Error SyncReceivedShares(const Context& ctx, CollectionObserver& observer);
  // Callers waiting for the share lock now (for tests and diagnostics).
  int ShareLockWaiters() const { return shareLock_.Waiting(); }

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
  // label relations and faces only inserted. A batch that fails as a whole (its transaction could
  // not begin or commit) ends the pull with "store page of remote media: %w" before the page's
  // cursor is stored, so the next pull asks for the same page; one record that fails fails its
  // entry alone.
  //
  // Per entry, in order: one without a media key changes nothing (it still counts in
  // ItemsReceived). A deleted one (status 3) deletes the local medium with its cached
  // representations and tells MediaRemoved; without a local medium it is skipped. A known medium
  // whose version differs (as 16-bit numbers) is overwritten from the entry and the observer told
  // what changed against the medium as it was (status 2: MediaRemoved, another status:
  // MediaStateUpdated, then like and hide changes); an equal version writes nothing. An unknown one
  // is inserted (Added counts it once it is stored) and, in a state below 2 outside a first pull, told as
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
  // between entries, and a page whose next cursor was met before in this pull ("listing
  // repeated its cursor %q", after its cursor is stored). DEBUG "/sync/media" after the first
  // page, INFO "remote sync took" with the counters at the end; durations in whole milliseconds
  // and "ms". The observer may be null. Runs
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
  // Puts back a link taken for a share that could not be stored, so that a later pull opens the
  // share with it; a link set for the share since it was taken is kept instead. An empty link
  // puts nothing back.
  void restorePendingShareLink(const std::string& shareId, std::string link);

  // ---- Received shares (sync/share_sync.cpp) ----
  SyncLock shareLock_;  // held for the two share pulls; in a pass, inside the sync lock
  // The pass's share pull, share media and covers with their onboarding counts; memberships is
  // the membership pull's total.
  Error syncSharePhase(const Context& ctx, CollectionObserver& observer, OnboardingProgress& progress,
                       int64_t memberships);
  // The share pull; the shares handled. Covers left open go into covers.
  Result<int64_t> syncRemoteReceivedShares(const Context& ctx, CollectionObserver& observer, ShareCovers& covers,
                                           const std::function<void(int64_t)>& progress);
  Error syncRemoteShareMedia(const Context& ctx, CollectionObserver& observer, const ShareCovers& covers,
                             const std::function<void(int64_t)>& progress);
  void setThumbnails(const Context& ctx, const ShareCovers& covers);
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
