// The cache area: building and replacing the worker, its supplier, requests by host name and
// caching one representation of every uploaded medium.
#include "core/cache_requests/cache_area.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/api.h"
#include "api/id.h"
#include "cache/access_cache.h"
#include "cache/key.h"
#include "cache/queue.h"
#include "core/runtime/runtime.h"
#include "core/task_observer.h"
#include "core/viewmodel_adapters.h"
#include "core/viewmodels_registry.h"
#include "crash/handler.h"
#include "db/repo.h"
#include "media_cache/download.h"
#include "media_cache/provider.h"
#include "media_cache/thumbnail.h"
#include "platform/platform.h"
#include "progress/updater.h"
#include "utils/fs.h"
#include "utils/recover.h"

namespace orvanta::core {

namespace {

// The worker's shape: fixed, whatever the platform's worker count.
constexpr int kCacheWorkerThreads = 10;
// cacheItems depends on this being well above kCacheItemsBatch: it has at most 100 requests of its
// own outstanding between waits, so they do not push each other out.
constexpr int kCacheQueueSize = 300;
// One less than the threads, so deferred requests can never take all ten and a normal request does
// not have to wait for one of them to end.
constexpr int kCacheMaxActiveDeferred = 9;
// cacheItems waits for the worker after every this many requests.
constexpr size_t kCacheItemsBatch = 100;

// The cache representation a host name stands for; empty for an unknown name.
std::string cacheRepOf(const std::string& hostRep) {
  // Only host names are known here. A cache name such as "1920le" gives the empty result too, so
  // callers cannot pass one through.
  if (hostRep == "large") return "1920le";
  if (hostRep == "thumb_square") return "150sq";
  return "";
}

// An empty string counts as absent, so a row with an empty reference or service id is treated like
// one that has none.
bool present(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// An empty file gives empty bytes and no error; a failed read keeps its own error.
Result<Bytes> readBytes(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return Bytes(text->begin(), text->end());
}

}  // namespace

// Only stores its parts; no thread runs until startCacheWorker. rt is kept by reference, so the
// runtime has to outlive the area.
CacheArea::CacheArea(CoreRuntime& rt, std::shared_ptr<cache::AccessCache> store,
                     std::shared_ptr<media_cache::Provider> mediaProvider,
                     std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbnails)
    : rt(rt), cache_(std::move(store)), mediaProvider_(std::move(mediaProvider)), thumbnails_(std::move(thumbnails)) {}

// ---- The worker ----

void CacheArea::startCacheWorker() {
  // The worker runs before it is published, so currentCacheWorker never hands out one that has not
  // been started.
  auto worker = createCacheWorker();
  worker->Start();
  std::lock_guard lock(cacheWorkerMu_);
  cacheWorker = std::move(worker);
}

// Follows rt.viewModels without a check, so the view models have to exist before the first worker
// is made. Each worker gets an observer of its own.
std::shared_ptr<viewModelCacheObserver> CacheArea::newViewModelCacheObserver() const {
  return std::make_shared<viewModelCacheObserver>(rt.gridViewModel, AlbumRefresherOf(rt.viewModels->AlbumViewModel),
                                                  MediaChangedReceiverOf(rt.viewModels->WidgetViewModel));
}

// Returns a shared copy, so a caller can go on using its worker after a reset has put another in
// its place.
std::shared_ptr<cache::Worker> CacheArea::currentCacheWorker() {
  std::lock_guard lock(cacheWorkerMu_);
  return cacheWorker;
}

void CacheArea::stopCacheWorker() {
  std::shared_ptr<cache::Worker> worker;
  {
    // The flag and the pointer change hands under one lock, but Stop runs outside it: stopping
    // drains the queue, and currentCacheWorker would block for all that time.
    std::lock_guard lock(cacheWorkerMu_);
    cacheWorkerStopped_ = true;
    worker = cacheWorker;
  }
  if (worker) worker->Stop();
}

std::shared_ptr<cache::Worker> CacheArea::createCacheWorker() {
  rt.logger.Debug("cache-worker", slog::Int("cores", rt.workerCount), slog::Int("workers", kCacheWorkerThreads));
  // Copies the hook, so moving the local supplier below leaves the member in place for later
  // workers. A worker keeps the supplier it was made with; setting another takes effect at the
  // next reset.
  cache::Supplier supplier = cacheSupplier_;
  if (!supplier) {
    // The lambda holds a bare pointer to the area, so the worker has to be stopped before the area
    // goes.
    supplier = [this](const Context& ctx, const cache::Request& request) { return cacheSupplyFunction(ctx, request); };
  }
  return cache::NewCacheWorker(
      kCacheWorkerThreads, std::move(supplier),
      cache::NewLIFOWithDeferredQueue<cache::Request>(kCacheQueueSize, kCacheMaxActiveDeferred), cache_,
      newViewModelCacheObserver(), rt.logger);
}

void CacheArea::resetCacheWorker() {
  // Held for the whole replacement, so two resets cannot both stop the same worker and each start
  // a new one. It is taken before cacheWorkerMu_, and no method takes the two in the opposite
  // order.
  std::lock_guard reset(cacheWorkerResetMu_);
  auto old = currentCacheWorker();
  if (!old) return;
  // The old worker ends first: what waits in its queue fails under its cancelled context and is
  // never served for the account that is going.
  old->Stop();
  // Until the swap below, currentCacheWorker still returns the stopped worker, so requests
  // arriving in between are refused and not kept for the new one.
  auto fresh = createCacheWorker();
  // Testing the flag, starting and storing share one lock with stopCacheWorker. Either that call
  // sees the fresh worker and stops it, or this one sees the flag.
  std::lock_guard lock(cacheWorkerMu_);
  if (cacheWorkerStopped_) return;  // the core closed meanwhile: the fresh one never starts
  fresh->Start();
  cacheWorker = std::move(fresh);
}

// ---- Requests ----

void CacheArea::RequestCache(int64_t id, const std::string& rep) { queueCacheRequest(id, rep, false); }

void CacheArea::queueCacheRequest(int64_t id, const std::string& rep, bool deferred) {
  try {
    rt.logger.Debug("called RequestCache", slog::Int64("id", id), slog::String("rep", rep),
                    slog::Bool("deferred", deferred));
    auto worker = currentCacheWorker();
    // Comes before the name check, so without a worker a wrong name is not logged as an error
    // either.
    if (!worker) return;
    const std::string cacheRep = cacheRepOf(rep);
    if (cacheRep.empty()) {
      rt.logger.Error("requested invalid cache representation", slog::String("rep", rep), slog::Int64("id", id));
      return;
    }
    if (deferred) {
      worker->RequestDeferred(id, cacheRep);
    } else {
      worker->Request(id, cacheRep);
    }
  } catch (...) {
    // Neither call is handed the exception, so both have to run inside this catch block, where it
    // is still the current one.
    if (rt.crashHandler) {
      (void)rt.crashHandler->Recover();
    } else {
      (void)RecoverFunction();
    }
  }
}

// ---- The supplier ----

Result<Bytes> CacheArea::cacheSupplyFunction(const Context& ctx, const cache::Request& request) {
  // Has to come before the medium lookup: Id is a face's id here, and face 5 would otherwise be
  // answered with medium 5.
  if (request.Rep == cache::kFaceThumbnailRep) {
    if (!thumbnails_) return Fail(Error("face thumbnail not found"));
    auto path = thumbnails_->GetFaceThumbnailPath(ctx, request.Id, "1920le");
    if (!path) return Fail(path.error());
    if (path->empty()) return Fail(Error("face thumbnail not found"));
    return readBytes(*path);
  }

  // The lookup returns no error of its own, so a missing row and a cancelled query look the same;
  // hence the double wording of the message.
  std::optional<db::Medium> medium = rt.repo->FindMediaById(ctx, request.Id);
  if (!medium) return Fail(Errorf("no such media with id {} or ctx cancelled", request.Id));

  const bool offline = rt.systemInterface->GetConnectionType() == "offline";
  const bool remote = present(medium->RemoteID);
  // With both a file and a service id, the file is used only when offline. With a file alone it is
  // used in either state.
  if (present(medium->LocalReference) && (offline || !remote)) {
    rt.logger.Debug("supplying cache for local", slog::Int64("id", request.Id), slog::String("rep", request.Rep));
    auto path = mediaProvider_->GetImageRepresentationPath(ctx, request.Rep, &*medium);
    if (path) {
      // A failure here never leads to a download, since this branch is entered only when offline
      // or without a service id. An uploaded medium then ends with "offline", any other with
      // "no-local-and-remote".
      if (auto bytes = readBytes(*path)) return bytes;
    }
  }

  if (remote) {
    if (offline) {
      rt.logger.Debug("would supply cache for remote, but we are offline", slog::String("remoteId", *medium->RemoteID),
                      slog::String("rep", request.Rep));
      return Fail(Error("offline"));
    }
    rt.logger.Debug("supplying cache for remote", slog::String("remoteId", *medium->RemoteID),
                    slog::String("rep", request.Rep));
    progress::NilUpdater noProgress;
    // A named local, because key below is only a reference and needs something that lives until
    // the download returns.
    const Bytes noKey;
    const Bytes& key = medium->Key ? *medium->Key : noKey;
    return media_cache::DownloadMediaUrl(ctx, *rt.apiClient,
                                         static_cast<uint64_t>(api::IDFromString(*medium->RemoteID).Int64()),
                                         request.Rep, key, noProgress);
  }

  // Also reached by a medium that has a local reference whose file could not be supplied, not only
  // by one with neither.
  rt.logger.Error("error supplying cache for media, we don't have local nor remote ID", slog::Int64("id", request.Id),
                  slog::String("rep", request.Rep));
  return Fail(Error("no-local-and-remote"));
}

// ---- Caching one representation of every uploaded medium ----

void CacheArea::cacheItems(const Context& ctx, const std::string& rep, AsyncTaskObserver& observer) {
  rt.logger.Debug("called cacheItems", slog::String("rep", rep));
  // Sets both counts to zero, so that an early end leaves no old progress with the observer.
  const auto fail = [&](const std::string& message) {
    observer.SetMessage(message);
    observer.SetTotal(0);
    observer.SetFinished(0);
  };
  if (rt.systemInterface->GetConnectionType() == "offline") return fail("Offline: cannot download");
  if (rep != "1920le" && rep != "250h" && rep != "150sq") {
    rt.logger.Error("invalid rep value for cacheItems", slog::String("rep", rep));
    return fail("Invalid representation");
  }
  auto candidates = rt.repo->GetCacheableMedia(ctx);
  if (!candidates) {
    rt.logger.Error("failed to get cacheable media", slog::String("err", candidates.error().Text()));
    return fail("Failed to scan media");
  }
  // The list is fixed before the first request; an entry that another caller fills meanwhile is
  // still requested and counted.
  std::vector<int64_t> missing;
  for (int64_t id : *candidates) {
    if (!cache_->Has(cache::NewPhotoRepKey(rep, id))) missing.push_back(id);
  }

  // This copy keeps one worker alive through the loop and the final wait, even if a reset replaces
  // it meanwhile.
  auto worker = currentCacheWorker();
  if (!worker) return;
  observer.SetMessage("Downloading");
  observer.SetTotal(static_cast<int64_t>(missing.size()));
  for (size_t j = 0; j < missing.size(); ++j) {
    // Cancellation is seen only between two requests; the batch wait below does not take ctx and
    // runs to its end.
    if (ctx.Done()) {
      rt.logger.Info("cacheItems cancelled by context");
      return;
    }
    worker->Request(missing[j], rep);
    // True for j = 0 as well: with 250 items the loop waits after requests 1, 101 and 201, and the
    // last 49 are left to the final wait.
    if (j % kCacheItemsBatch == 0) worker->WaitForCompletion();
    observer.SetFinished(static_cast<int64_t>(j));
  }

  // The last wait runs on a task of the core, so that a cancelled caller returns at once; the
  // task ends when the worker has served everything (Close stops the worker before it waits
  // for the core's tasks).
  auto [finishedCtx, finished] = WithCancel(Context::Background());
  // Captures by value, since the task may still be waiting after a cancelled call has returned and
  // its locals are gone.
  const auto waitForWorker = [worker, finished, log = rt.logger] {
    log.Debug("waiting for cacheItems to finish");
    worker->WaitForCompletion();
    finished();
  };
  // A true result is an error, meaning the task was refused. The wait then runs here, so finished
  // is called on both paths and either.Wait cannot hang.
  if (rt.goAsync("cacheItems wait", [waitForWorker](const Context&) { waitForWorker(); })) {
    waitForWorker();  // the core is closed: its worker is stopped and the wait is short
  }
  // Ends on whichever comes first: the caller's cancellation, through its parent ctx, or the
  // worker's completion, through the hook, which has to stay alive during the wait.
  auto [either, stopWaiting] = WithCancel(ctx);
  CancelHook onFinished = finishedCtx.OnCancel(stopWaiting);
  either.Wait();
  // Tells the two apart. If both have happened, completion wins and the final message is still
  // sent.
  if (!finishedCtx.Done()) {
    rt.logger.Info("cacheItems wait cancelled by context");
    return;
  }
  observer.SetMessage(fmt::format("finished, cached {} items", missing.size()));
}

}  // namespace orvanta::core
