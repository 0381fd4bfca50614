// The cache worker: threads that fill the cache in the background.
//
// A Request names a representation of a medium (or, with Rep "face_thumbnail", the crop of a
// face). A thread takes it from the queue, answers a cached entry at once, and otherwise asks
// the supplier for the bytes, stores them with PutByteSlice and tells the observer the entry's
// path. Observer calls happen on the worker's threads, never for "face_thumbnail".
//
// Normal requests (Request) are served newest first and never de-duplicated. Deferred requests
// (RequestDeferred) run only while no normal request is served, a limited number at once (see
// queue.h), and one equal to a deferred request already queued or in service is dropped. A
// request displaced from a full list is never served and no longer counted by
// WaitForCompletion.
//
// Threads: Start launches workerCount threads. A thread that has waited kCacheWorkerIdleLimit
// (the idle limit given) for a request it may take ends, so an idle worker holds no threads; an
// accepted request starts one again while fewer than workerCount run.
//
// Life cycle: idle until Start; Close cancels the worker's context, closes the queue, lets the
// threads serve what is still queued (the supplier then sees a cancelled context) and joins
// them. A closed worker refuses every request for good; a fresh worker replaces it. The
// destructor closes a running worker. Close is idempotent and safe from several threads at once
// (each call returns once the threads have ended), but not from the worker's own: never from an
// observer or the supplier. Request, RequestDeferred and WaitForCompletion are safe from any
// thread; Start and Wait are the owner's and are not called from an observer or the supplier.
//
// Failures are logged, not returned: a failing supplier at WARN ("failed to fetch cache item"),
// a failing store at ERROR with the store's error as the message; nothing is retried. A Rep that
// NewPhotoRepKey does not know is a broken invariant: it is reported as uncaught and the thread
// goes on with the next request.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cache/file_cache.h"
#include "cache/queue.h"
#include "utils/bytes.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/executor.h"
#include "utils/slog.h"
#include "utils/wait_group.h"

namespace orvanta::cache {

inline constexpr char kFaceThumbnailRep[] = "face_thumbnail";
inline constexpr std::chrono::seconds kCacheWorkerIdleLimit{30};

struct Request {
  int64_t Id = 0;   // the media id; the face id for "face_thumbnail"
  std::string Rep;  // a NewPhotoRepKey name or "face_thumbnail"

  friend bool operator==(const Request&, const Request&) = default;
  friend auto operator<=>(const Request&, const Request&) = default;
};

// The content of a missing entry.
using Supplier = std::function<Result<Bytes>(const Context& ctx, const Request& request)>;

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void ItemCached(int64_t id, const std::string& path) = 0;
};

using RequestQueue = LIFOWithDeferredQueue<Request>;

class Worker {
 public:
  Worker(int workerCount, Supplier supplier, std::shared_ptr<RequestQueue> queue, std::shared_ptr<Cache> cache,
         std::shared_ptr<Observer> observer, slog::Logger logger,
         std::chrono::milliseconds idleLimit = kCacheWorkerIdleLimit);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Launches workerCount threads under a fresh cancellable context; a running worker is left as
  // it is.
  void Start();
  void Request(int64_t id, const std::string& rep);
  void RequestDeferred(int64_t id, const std::string& rep);
  // Blocks until every normal request accepted so far has been served or displaced.
  void WaitForCompletion();
  // Closes the queue and blocks until every thread has drained it and ended.
  void Wait();
  // Does nothing unless running; else cancels the context, then Wait, and joins the threads.
  void Close();
  // The system's name for Close.
  void Stop() { Close(); }

 private:
  void worker(const Context& ctx);
  // A thread more, while running and fewer than workerCount run.
  void startThread();
  void startThreadLocked();
  // Whether the calling thread, whose wait for a request ran out, ends: not while a Pop would
  // answer at once.
  bool endIdleThread();
  void processCacheTask(const Context& ctx, const cache::Request& request);
  bool reserveDeferredRequest(const cache::Request& request);
  void releaseDeferredRequest(const cache::Request& request);

  const int workerCount_;
  const std::chrono::milliseconds idleLimit_;
  Supplier supplier_;
  std::shared_ptr<RequestQueue> queue_;
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<Observer> observer_;
  slog::Logger logger_;

  std::mutex lifeMu_;  // Start and Close
  std::unique_ptr<Executor> threads_;
  std::unique_ptr<CancelFunc> cancel_;  // held while running
  std::mutex threadsMu_;                // the two below, and the use of threads_ by startThread
  bool launching_ = false;              // from Start until Close has drained the queue
  int alive_ = 0;                       // threads started and not ended
  WaitGroup workerWaitGroup_;
  WaitGroup itemWaitGroup_;

  std::mutex deferredRequestsMu_;
  std::set<cache::Request> deferredRequestsInFlight_;
};

std::shared_ptr<Worker> NewCacheWorker(int workerCount, Supplier supplier, std::shared_ptr<RequestQueue> queue,
                                       std::shared_ptr<Cache> cache, std::shared_ptr<Observer> observer,
                                       slog::Logger logger,
                                       std::chrono::milliseconds idleLimit = kCacheWorkerIdleLimit);

}  // namespace orvanta::cache
