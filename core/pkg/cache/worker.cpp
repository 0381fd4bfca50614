/*
 * Runs a pool of threads that take requests from a shared queue and fill the cache through the
 * supplier. Request and RequestDeferred push an item and then make sure a thread exists to serve
 * it; worker pops, processes and settles the counters in a loop until the queue is closed and
 * drained or its idle wait runs out. One wait group counts threads and another normal requests,
 * while a set holds the deferred requests in flight. Close cancels, drains and joins, in that
 * order.
 */
#include "cache/worker.h"

#include <utility>

#include <fmt/format.h>

namespace orvanta::cache {

Worker::Worker(int workerCount, Supplier supplier, std::shared_ptr<RequestQueue> queue, std::shared_ptr<Cache> cache,
               std::shared_ptr<Observer> observer, slog::Logger logger, std::chrono::milliseconds idleLimit)
    : workerCount_(workerCount),
      idleLimit_(idleLimit),
      supplier_(std::move(supplier)),
      queue_(std::move(queue)),
      cache_(std::move(cache)),
      observer_(std::move(observer)),
      logger_(std::move(logger)) {}

Worker::~Worker() { Close(); }

void Worker::Start() {
  std::lock_guard lock(lifeMu_);
  // cancel_ doubles as the running flag: Start sets it, Close resets it, both under lifeMu_.
  if (cancel_) return;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = std::make_unique<CancelFunc>(cancel);
  threads_ = std::make_unique<Executor>(ctx);
  // Held over the whole loop, so a concurrent Request cannot add a thread before all workerCount
  // are counted. The loop therefore calls startThreadLocked, as startThread would lock the same
  // mutex again.
  std::lock_guard threadsLock(threadsMu_);
  launching_ = true;
  for (int id = 1; id <= workerCount_; ++id) {
    logger_.Debug("cache worker started", slog::Int("id", id));
    startThreadLocked();
  }
}

void Worker::startThread() {
  std::lock_guard lock(threadsMu_);
  // Before Start launching_ is false: the request just stays queued for the threads Start
  // launches.
  if (launching_ && alive_ < workerCount_) startThreadLocked();
}

void Worker::startThreadLocked() {
  // Counted before the launch, since the new thread may reach its own Done before Go returns.
  workerWaitGroup_.Add(1);
  ++alive_;
  Error err = threads_->Go(fmt::format("cache worker {}", alive_), [this](const Context& c) { worker(c); });
  if (err) {  // a running executor does not refuse; kept for the counts
    --alive_;
    workerWaitGroup_.Done();
  }
}

bool Worker::endIdleThread() {
  // Under the lock that startThread takes: a request accepted after the wait ran out either finds
  // this thread still counted and the request ready for it, or this thread gone and starts one.
  std::lock_guard lock(threadsMu_);
  // Ready is also true for a closed, drained queue; the thread then pops once more, gets none and
  // leaves by the normal exit.
  if (queue_->Ready()) return false;
  --alive_;
  return true;
}

void Worker::Request(int64_t id, const std::string& rep) {
  logger_.Debug("cache requested", slog::Int64("id", id), slog::String("rep", rep));
  // Added before the push, because a thread may serve the request and call Done before Push
  // returns.
  itemWaitGroup_.Add(1);
  auto pushed = queue_->Push(cache::Request{id, rep});
  // A refused request, or the older one it displaced, will never be served.
  if (!pushed.Accepted || pushed.Displaced) itemWaitGroup_.Done();
  if (pushed.Accepted) startThread();
}

void Worker::RequestDeferred(int64_t id, const std::string& rep) {
  logger_.Debug("cache deferred requested", slog::Int64("id", id), slog::String("rep", rep));
  cache::Request request{id, rep};
  // Reserved before the push, so an equal request arriving meanwhile is dropped and the serving
  // thread finds an entry to release.
  if (!reserveDeferredRequest(request)) {
    logger_.Debug("cache deferred request already queued or running", slog::Int64("id", id), slog::String("rep", rep));
    return;
  }
  auto pushed = queue_->PushDeferred(request);
  if (!pushed.Accepted) {
    releaseDeferredRequest(request);
  } else if (pushed.Displaced) {
    // The displaced item is an older, different request; without this release it could never be
    // deferred again.
    releaseDeferredRequest(*pushed.Displaced);
  }
  if (pushed.Accepted) startThread();
}

void Worker::WaitForCompletion() { itemWaitGroup_.Wait(); }

void Worker::Wait() {
  queue_->Close();
  workerWaitGroup_.Wait();
}

void Worker::Close() {
  // Held to the end: a second caller waits here until the threads are joined, then finds cancel_
  // empty and returns.
  std::lock_guard lock(lifeMu_);
  if (!cancel_) return;
  logger_.Debug("cache worker stopped");
  (*cancel_)();
  // Comes after the cancel, so a supplier that watches its context can stop early instead of
  // holding up the drain.
  Wait();
  {
    std::lock_guard threadsLock(threadsMu_);
    // Cleared under threadsMu_ before threads_ is reset, so startThread cannot reach an executor
    // that is gone.
    launching_ = false;
  }
  threads_->Close();
  threads_.reset();
  cancel_.reset();
}

bool Worker::reserveDeferredRequest(const cache::Request& request) {
  std::lock_guard lock(deferredRequestsMu_);
  // Id and Rep are compared together: medium 100 as "250h" and as "orig" are two separate entries.
  return deferredRequestsInFlight_.insert(request).second;
}

void Worker::releaseDeferredRequest(const cache::Request& request) {
  std::lock_guard lock(deferredRequestsMu_);
  deferredRequestsInFlight_.erase(request);
}

void Worker::worker(const Context& ctx) {
  for (;;) {
    auto popped = queue_->PopWithin(idleLimit_);
    if (popped.TimedOut) {
      if (!endIdleThread()) continue;
      // endIdleThread has already lowered alive_, so only the wait group is left to settle.
      workerWaitGroup_.Done();
      return;
    }
    if (!popped.Item) break;
    const cache::Request& request = *popped.Item;
    // A broken invariant in one request must not leave the counters behind.
    RunCatchingAll("cache worker", [&] { processCacheTask(ctx, request); });
    if (popped.Deferred) {
      releaseDeferredRequest(request);
    } else {
      itemWaitGroup_.Done();
    }
    // Lowers the count of the kind that was popped; a normal item left counted would hold back
    // deferred ones for good.
    queue_->Done(popped.Deferred);
  }
  logger_.Debug("cache nothing more to process");
  {
    std::lock_guard lock(threadsMu_);
    --alive_;
  }
  workerWaitGroup_.Done();
}

void Worker::processCacheTask(const Context& ctx, const cache::Request& request) {
  const bool face = request.Rep == kFaceThumbnailRep;
  // Faces branch off first, as NewPhotoRepKey throws for "face_thumbnail".
  const Key key = face ? NewFaceKey(request.Id) : NewPhotoRepKey(request.Rep, request.Id);
  auto notify = [&](const std::string& path) {
    // For a face request.Id is a face id, which an observer would take for a media id.
    if (observer_ && !face) observer_->ItemCached(request.Id, path);
  };

  if (cache_->Has(key)) {
    logger_.Debug("💾 cache-hit", slog::Int64("id", request.Id), slog::String("rep", request.Rep));
    // A hit is reported like a fresh store, so the requester learns the path either way.
    notify(cache_->Reference(key));
    return;
  }

  logger_.Debug("🌐 cache-miss calling supplier", slog::Int64("id", request.Id), slog::String("rep", request.Rep));
  auto bytes = supplier_(ctx, request);
  if (!bytes) {
    logger_.Warn("failed to fetch cache item", slog::Int64("id", request.Id), slog::Err(bytes.error()));
    return;
  }
  if (Error err = PutByteSlice(*cache_, *bytes, key)) {
    logger_.Error(err.Text());
    return;
  }
  std::string path = cache_->Reference(key);
  logger_.Debug("💾 successfully cached", slog::Int64("id", request.Id), slog::String("rep", request.Rep),
                slog::String("file", path), slog::Int64("size", static_cast<int64_t>(bytes->size())));
  notify(path);
}

std::shared_ptr<Worker> NewCacheWorker(int workerCount, Supplier supplier, std::shared_ptr<RequestQueue> queue,
                                       std::shared_ptr<Cache> cache, std::shared_ptr<Observer> observer,
                                       slog::Logger logger, std::chrono::milliseconds idleLimit) {
  return std::make_shared<Worker>(workerCount, std::move(supplier), std::move(queue), std::move(cache),
                                  std::move(observer), std::move(logger), idleLimit);
}

}  // namespace orvanta::cache
