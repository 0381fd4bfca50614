#include "worker/worker.h"

#include <stdexcept>
#include <utility>

#include "utils/recover.h"

namespace orvanta::worker {

namespace {

// Holds one slot of a semaphore (when there is one) for its lifetime; counted in waiting while it
// waits for it.
class Slot {
 public:
  Slot(std::counting_semaphore<>* sem, std::atomic<int>& waiting) : sem_(sem) {
    if (!sem_) return;
    ++waiting;
    sem_->acquire();
    --waiting;
  }
  ~Slot() {
    if (sem_) sem_->release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::counting_semaphore<>* sem_;
};

}  // namespace

WorkerPool::WorkerPool(Context ctx, int workerCount, int maxVideoWorkers, int maxGlobalWorkers)
    : ctx_(std::move(ctx)), workerCount_(workerCount) {
  if (maxVideoWorkers > 0) videoSemaphore_ = std::make_unique<Semaphore>(maxVideoWorkers);
  if (maxGlobalWorkers > 0) globalSemaphore_ = std::make_unique<Semaphore>(maxGlobalWorkers);
  cancelHook_ = ctx_.OnCancel([this] { onCancel(); });
}

WorkerPool::~WorkerPool() { Wait(); }

void WorkerPool::Start() {
  for (int i = 0; i < workerCount_; i++) {
    // Fails only once the pool has been closed, when no worker is wanted.
    (void)workers_.Go("worker pool", [this](const Context&) { work(); });
  }
}

void WorkerPool::Submit(Job job) { push(std::move(job)); }

void WorkerPool::SubmitPhoto(Job job) {
  push([this, job = std::move(job)](const Context& ctx) {
    Slot global(globalSemaphore_.get(), waitingForGlobal_);
    job(ctx);
  });
}

void WorkerPool::SubmitVideo(Job job) {
  // Global first, then video, so that no two wrappers wait on each other.
  push([this, job = std::move(job)](const Context& ctx) {
    Slot global(globalSemaphore_.get(), waitingForGlobal_);
    Slot video(videoSemaphore_.get(), waitingForVideo_);
    job(ctx);
  });
}

void WorkerPool::Wait() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  notEmpty_.notify_all();
  workers_.Close();
}

WorkerPool::Load WorkerPool::CurrentLoad() {
  Load load;
  {
    std::lock_guard lock(mu_);
    load.Queued = taskQueue_.size();
    load.BlockedSubmitters = blockedSubmitters_;
  }
  load.WaitingForGlobalSlot = waitingForGlobal_.load();
  load.WaitingForVideoSlot = waitingForVideo_.load();
  return load;
}

void WorkerPool::push(Job job) {
  bool wake;
  {
    std::unique_lock lock(mu_);
    if (closed_) throw std::logic_error("worker pool: submit after Wait");
    if (!cancelled_ && taskQueue_.size() >= kQueueCapacity) {
      blockedSubmitters_++;
      notFull_.wait(lock, [&] { return cancelled_ || taskQueue_.size() < kQueueCapacity; });
      blockedSubmitters_--;
    }
    if (cancelled_) return;  // never run: the job is dropped with this call
    taskQueue_.push_back(std::move(job));
    // One wake-up at a time: a woken worker wakes the next one if jobs are left, so a fast
    // submitter does not pay a wake-up per job.
    wake = idleWorkers_ > 0 && !wakePending_;
    if (wake) wakePending_ = true;
  }
  if (wake) notEmpty_.notify_one();
}

void WorkerPool::work() {
  for (;;) {
    Job job;
    bool wakeSubmitter, wakeWorker = false;
    {
      std::unique_lock lock(mu_);
      while (!cancelled_ && !closed_ && taskQueue_.empty()) {
        idleWorkers_++;
        notEmpty_.wait(lock);
        idleWorkers_--;
        wakePending_ = false;
      }
      if (cancelled_) break;
      if (taskQueue_.empty()) return;  // closed and drained
      job = std::move(taskQueue_.front());
      taskQueue_.pop_front();
      wakeSubmitter = blockedSubmitters_ > 0;
      if (!taskQueue_.empty() && idleWorkers_ > 0 && !wakePending_) wakeWorker = wakePending_ = true;
    }
    if (wakeSubmitter) notFull_.notify_one();
    if (wakeWorker) notEmpty_.notify_one();
    // Outside the lock: Done() may fire the context's hooks, onCancel among them.
    if (ctx_.Done()) break;
    (void)RunRecovering([&] { job(ctx_); });
  }
  // The context has ended: what is still queued never runs.
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(taskQueue_);
  }
}

void WorkerPool::onCancel() {
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

std::shared_ptr<WorkerPool> NewWorkerPoolWithLimits(Context ctx, int workerCount, int maxVideoWorkers,
                                                     int maxGlobalWorkers) {
  return std::make_shared<WorkerPool>(std::move(ctx), workerCount, maxVideoWorkers, maxGlobalWorkers);
}

std::shared_ptr<WorkerPool> NewWorkerPool(Context ctx, int workerCount) {
  return NewWorkerPoolWithLimits(std::move(ctx), workerCount, 0, 0);
}

}  // namespace orvanta::worker
