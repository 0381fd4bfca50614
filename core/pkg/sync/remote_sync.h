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
#include <string>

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
}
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

  // The pull of the service's label listing (push step 2), in pages of 2000 from the cursor
  // setting "remoteSearchLabelCursor" (none: a first pull, which looks no label up and only
  // inserts). Per record: a label is found by service id, else by language, type and text (and
  // takes the service id at once); a deleted one is dropped unless media still relate to it; a
  // new live one is kept for one bulk upsert per page. A person record newer than the local
  // change is applied without marking the person changed: deletion merges it into its
  // merged-with target or removes it, otherwise name, hidden flag and thumbnail are taken over;
  // a person that fails is logged ("could not process remote person") and the page goes on.
  // After each page progress (when given) gets the records received so far and the cursor is
  // stored. Errors: "could not sync search labels: %w", "could not process remote search
  // labels: %w" (a record that does not open ends the page before its new rows are stored and
  // the cursor stays, so the next pull reads the page again), "could not set search label
  // cursor: %w".
  Error SyncRemoteSearchLabels(const Context& ctx, const std::function<void(int32_t)>& progress = nullptr);
  // The push of labels and persons (push step 5). New ones (never date labels; a new person
  // merged before it was sent is removed instead) are created in batches of 1000 and take the
  // service ids of the answer by position; then changed ones are sent in batches of 1000, and
  // after each accepted batch its own entries are settled: deleted labels deleted, changed
  // labels clean, reset and merged persons removed, active persons clean. A person created here
  // is also sent once as a change. A merged person whose target has no service id yet waits,
  // changed, for a later push. Nothing changed: no request. Errors: "could not upload new local
  // search labels: %w", "could not sync locally modified search labels: %w"; what earlier
  // batches settled stays, and a context that ends stops before the next batch.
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

 private:
  SyncLock syncLock_;
  const api::ApiClient client_;
  const std::shared_ptr<db::Repo> repo_;
  const slog::Logger logger_;
  const std::shared_ptr<cache::AccessCache> cache_;
  const std::shared_ptr<search::IndexService> index_;

  std::mutex pendingShareLinksMu_;  // guards pendingShareLinks_, held for one map access
  std::map<std::string, std::string> pendingShareLinks_;
};

std::shared_ptr<RemoteSyncService> NewRemoteSyncService(api::ApiClient client, std::shared_ptr<db::Repo> repo,
                                                        slog::Logger logger, std::shared_ptr<cache::AccessCache> cache,
                                                        std::shared_ptr<search::IndexService> index);

}  // namespace orvanta::sync
