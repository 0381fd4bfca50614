// Single-flight runner of one background job.
//
// Go starts the job on a thread of its own unless a run is already in progress; each run gets a
// fresh child of the context handed to Go. The guard owns its threads: destroying it cancels the
// current run and joins, so the job must not drop the last reference to its own guard. All
// operations are thread-safe and may be called from the job itself, except Wait (it would wait
// for its caller); WaitFor called from the job returns false at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/context.h"
#include "utils/executor.h"

namespace orvanta {

class ReentrantGuard {
 public:
  using Func = std::function<void(const Context&)>;

  explicit ReentrantGuard(Func f) : f_(std::move(f)) {}
  ~ReentrantGuard();
  ReentrantGuard(const ReentrantGuard&) = delete;
  ReentrantGuard& operator=(const ReentrantGuard&) = delete;

  // Starts a run with a child of ctx unless one is in progress; returns at once and reports
  // nothing either way. An exception leaving the job is logged as a recovered panic; the guard
  // is idle and released afterwards all the same.
  void Go(const Context& ctx);
  // True from Go until the run's clean-up (its context cancelled, waiters released) is done.
  bool IsRunning();
  // Blocks until the current run has finished; returns at once when idle.
  void Wait();
  // Wait with a limit: true when the run in progress at the call (if any) has finished within
  // `limit`, false when it still runs then. From the job's own thread it never waits for itself:
  // false at once while that run is in progress.
  bool WaitFor(SteadyClock::duration limit);
  // Cancels the current run's context without waiting for it; does nothing when idle.
  void Cancel();

 private:
  Func f_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool running_ = false;
  uint64_t started_ = 0;   // runs begun
  uint64_t finished_ = 0;  // runs whose clean-up is done
  CancelFunc cancel_;  // of the current (or last) run's context
  std::thread::id job_;  // the thread running the job while a run is in progress
  Executor threads_;  // last: joined first on destruction
};

inline std::shared_ptr<ReentrantGuard> NewReentrantGuard(ReentrantGuard::Func f) {
  return std::make_shared<ReentrantGuard>(std::move(f));
}

}  // namespace orvanta
