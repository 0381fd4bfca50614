// The cache area: the core's one cache worker (cache/worker.h) with its supplier, the requests
// made by host name, and caching one representation of every medium ahead of its display.
//
// The worker: 10 threads whatever the platform's worker count, a queue of at most 300 normal
// requests (newest first, the oldest pushed out) and deferred ones served only while no normal
// one is, at most 9 at once; cacheSupplyFunction as its supplier, the access cache as its store,
// and an observer over the grid (none on the desktop), album and widget view models.
//
// Ownership and threads: the core owns the area and the area owns the worker. The core starts it
// at construction (startCacheWorker), stops it in Close, in its deleter and when a construction
// fails (stopCacheWorker), each time before anything the supplier uses goes, and replaces it when
// the account goes (resetCacheWorker). A stopped worker refuses every request. Requests come from
// any thread; the supplier and the observer run on the worker's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cache/worker.h"
#include "core/core_types.h"
#include "utils/bytes.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::cache {
class AccessCache;
}
namespace orvanta::media_cache {
class Provider;
class ThumbnailCacheProvider;
}  // namespace orvanta::media_cache

namespace orvanta::core {

class AsyncTaskObserver;
class CoreRuntime;
class viewModelCacheObserver;

class CacheArea {
 public:
  // store: the access cache the worker fills; mediaProvider: the local files' pictures;
  // thumbnails: the face crops (none: no face crop is found).
  CacheArea(CoreRuntime& rt, std::shared_ptr<cache::AccessCache> store,
            std::shared_ptr<media_cache::Provider> mediaProvider,
            std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbnails);
  CacheArea(const CacheArea&) = delete;
  CacheArea& operator=(const CacheArea&) = delete;

  // The access cache the worker fills (null: none).
  const std::shared_ptr<cache::AccessCache>& store() const { return cache_; }

  // ---- The worker ----

  // A new worker, started and kept as the current one.
  void startCacheWorker();
  // The current worker (none before startCacheWorker).
  std::shared_ptr<cache::Worker> currentCacheWorker();
  // Stops the current worker for good: resetCacheWorker then starts none.
  void stopCacheWorker();
  // A new worker as described above, not started; DEBUG "cache-worker" (`cores`, `workers`).
  std::shared_ptr<cache::Worker> createCacheWorker();
  // Stops the worker (its waiting requests are drained under its cancelled context and fail),
  // then stores and starts a fresh one, so that nothing queued before is served afterwards.
  // Nothing without a worker or once stopCacheWorker has run. Not from the worker's threads.
  void resetCacheWorker();
  // Test hook: the supplier of the workers made from now on (empty: cacheSupplyFunction).
  void setCacheSupplier(cache::Supplier supplier) { cacheSupplier_ = std::move(supplier); }

  // ---- Requests ----

  // Queues a normal request for the medium: "large" as "1920le", "thumb_square" as "150sq".
  // Never reports to the caller; see queueCacheRequest.
  void RequestCache(int64_t id, const std::string& rep);
  // DEBUG "called RequestCache" (`id`, `rep`, `deferred`); nothing without a worker; "large" and
  // "thumb_square" are queued as above, deferred when asked (a deferred request for an entry
  // already queued or served as deferred is dropped by the worker); any other name logs ERROR
  // "requested invalid cache representation" (`rep`, `id`) and queues nothing. An exception is
  // handed to the crash handler. Safe from any thread but the worker's own (not from its
  // observer).
  void queueCacheRequest(int64_t id, const std::string& rep, bool deferred);

  // ---- The supplier ----

  // The bytes of one representation, for the worker (runs on its threads, several at once), by
  // the first that applies:
  //   - "face_thumbnail": the crop of face Id made from its medium's "1920le" picture
  //     (media_cache::ThumbnailProvider::GetFaceThumbnailPath, its error unchanged), read from
  //     its path; an empty path: "face thumbnail not found";
  //   - the medium by Id under ctx; none: "no such media with id %d or ctx cancelled";
  //   - with a local reference, when offline or without a service id: DEBUG "supplying cache
  //     for local" and the bytes of the provider's file (GetImageRepresentationPath; for
  //     "1920le" of a photo the original itself); a failure here falls through silently;
  //   - with a service id: online, DEBUG "supplying cache for remote" (`remoteId`, `rep`) and
  //     the downloaded, decrypted representation (media_cache::DownloadMediaUrl, its error
  //     unchanged); offline, DEBUG "would supply cache for remote, but we are offline" and the
  //     error "offline";
  //   - else ERROR "error supplying cache for media, we don't have local nor remote ID" and the
  //     error "no-local-and-remote".
  // "Offline" is the platform's connection type "offline". So an uploaded medium is always
  // fetched while the connection is up, even when its file is on disk.
  orvanta::Result<Bytes> cacheSupplyFunction(const Context& ctx, const cache::Request& request);

  // ---- Caching one representation of every medium ----

  // Queues one representation ("1920le", "250h" or "150sq") of every uploaded medium
  // (Repo::GetCacheableMedia) whose entry is missing and waits for the worker, reporting to
  // observer; returns when done or when ctx is cancelled:
  //   - offline: SetMessage "Offline: cannot download", SetTotal 0, SetFinished 0;
  //   - another name: ERROR "invalid rep value for cacheItems", SetMessage "Invalid
  //     representation", SetTotal 0, SetFinished 0;
  //   - the listing fails: ERROR "failed to get cacheable media" (`err`), SetMessage "Failed to
  //     scan media", SetTotal 0, SetFinished 0;
  //   - else SetMessage "Downloading", SetTotal n; for each medium j (from 0) a normal request,
  //     a wait for the worker when j is a multiple of 100, SetFinished j; then a wait for the
  //     worker on an asynchronous call of the core and SetMessage "finished, cached n items"
  //     (n counts the requests queued, not those served). Cancelled: INFO "cacheItems cancelled
  //     by context" (in the loop) or "cacheItems wait cancelled by context" (in the final wait),
  //     no further message. The waits count every normal request of the worker, also other
  //     callers'.
  void cacheItems(const Context& ctx, const std::string& rep, AsyncTaskObserver& observer);

  // Fills the access cache with one representation ("orig", "1920le", "250h" or "150sq") of
  // every medium the service holds (Repo::GetCacheableMedia), reporting to observer. DEBUG
  // "called CacheAllReps" (`rep`), then timed as "CacheAllReps" and guarded. Offline (the
  // platform's connection type): "need internet connection"; another name: "invalid rep value:
  // %s" (the host alias "thumb_square" too); the listing's error unchanged. Then SetMessage
  // "Scanning"; each id in the listing's order gets its key (NewPhotoRepKey, or for "orig"
  // NewOrigKey with the medium's file name, an unknown medium skipped) and those the cache holds
  // are skipped; SetTotal with the number left. Each of them, counting j from 1: the key again
  // ("orig" of a medium gone meanwhile is skipped, and its j with it), the bytes from
  // cacheSupplyFunction for {id, rep}, stored with the access cache's Put, SetFinished j. The
  // first error of the supplier or the store ends the call and is returned unchanged; what was
  // stored before stays. Runs on the caller's thread, one medium after the other, beside the
  // worker and not through its queue. Cancellation reaches the supplier through ctx and comes
  // back as its error; the loops do not test it themselves.
  Error CacheAllReps(const CoreContext& ctx, const std::string& rep, AsyncTaskObserver& observer);

 private:
  // The worker's observer over the grid (none on the desktop), album and widget view models.
  std::shared_ptr<viewModelCacheObserver> newViewModelCacheObserver() const;

  CoreRuntime& rt;
  const std::shared_ptr<cache::AccessCache> cache_;
  const std::shared_ptr<media_cache::Provider> mediaProvider_;
  const std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbnails_;

  // cacheWorker and cacheWorkerStopped_ are read and replaced under cacheWorkerMu_;
  // cacheWorkerResetMu_ keeps replacements one at a time. The supplier of new workers is the
  // bound cacheSupplyFunction unless a test sets one.
  std::mutex cacheWorkerMu_;
  std::mutex cacheWorkerResetMu_;
  std::shared_ptr<cache::Worker> cacheWorker;
  bool cacheWorkerStopped_ = false;
  cache::Supplier cacheSupplier_;
};

}  // namespace orvanta::core
