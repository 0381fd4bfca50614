// A fixed set of worker threads draining one bounded FIFO job queue.
//
//   auto pool = worker::NewWorkerPoolWithLimits(ctx, 8, /*maxVideoWorkers=*/2, /*maxGlobalWorkers=*/5);
//   pool->Start();
//   for (...) pool->SubmitPhoto([&](const Context& ctx) { ... });
//   pool->Wait();
//
// Every job receives the pool's context. Jobs report through what the caller binds into them;
// the pool hands nothing back. Two optional limits (zero: none) count jobs that hold a slot:
// SubmitPhoto jobs take a global slot, SubmitVideo jobs a global slot and then a video slot;
// plain Submit jobs take none. Slot waits do not watch the context.
//
// Once the context has ended, no further job runs: workers drop the jobs still queued, and
// submitters, also one blocked on a full queue, return at once without queuing. An exception
// leaving a job is logged as a recovered panic and its worker goes on with the next job.
//
// Submitting is safe from any number of threads. Start and Wait are called once each by the
// owner; submitting after Wait is a broken invariant (std::logic_error). The destructor closes
// the queue and joins the workers like Wait. CurrentLoad may be read from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>

#include "utils/context.h"
#include "utils/executor.h"

namespace orvanta::worker {

using Job = std::function<void(const Context&)>;

class WorkerPool {
 public:
  static constexpr size_t kQueueCapacity = 1024;

  WorkerPool(Context ctx, int workerCount, int maxVideoWorkers, int maxGlobalWorkers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Launches the worker threads.
  void Start();
  // Queues the job as it is; blocks while the queue is full.
  void Submit(Job job);
  // Queues the job to run holding a global slot.
  void SubmitPhoto(Job job);
  // Queues the job to run holding a global slot and then a video slot.
  void SubmitVideo(Job job);
  // Closes the queue and blocks until every worker has ended. Queued jobs still run unless the
  // context has ended.
  void Wait();

  // Where the jobs are at one moment, for tests and diagnostics; the counts are read one by one.
  struct Load {
    size_t Queued = 0;             // jobs in the queue
    int BlockedSubmitters = 0;     // submitters waiting for room in the queue
    int WaitingForGlobalSlot = 0;  // jobs a worker has taken that wait for a global slot
    int WaitingForVideoSlot = 0;   // video jobs that hold a global slot and wait for a video slot
  };
  Load CurrentLoad();

 private:
  using Semaphore = std::counting_semaphore<>;

  void push(Job job);
  void work();
  void onCancel();

  Context ctx_;
  int workerCount_;
  std::unique_ptr<Semaphore> videoSemaphore_;
  std::unique_ptr<Semaphore> globalSemaphore_;
  std::atomic<int> waitingForVideo_ = 0;
  std::atomic<int> waitingForGlobal_ = 0;

  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<Job> taskQueue_;
  bool closed_ = false;
  bool cancelled_ = false;  // the context has ended
  int idleWorkers_ = 0;     // waiting on notEmpty_
  bool wakePending_ = false;  // an idle worker has been notified and not yet woken
  int blockedSubmitters_ = 0;  // waiting on notFull_

  Executor workers_;
  CancelHook cancelHook_;  // last: unregistered before the rest goes
};

std::shared_ptr<WorkerPool> NewWorkerPoolWithLimits(Context ctx, int workerCount, int maxVideoWorkers,
                                                     int maxGlobalWorkers);
std::shared_ptr<WorkerPool> NewWorkerPool(Context ctx, int workerCount);

}  // namespace orvanta::worker
