#include "utils/reentrant.h"

#include "utils/recover.h"

namespace orvanta {

ReentrantGuard::~ReentrantGuard() {
  Cancel();
  threads_.Close();
}

void ReentrantGuard::Go(const Context& ctx) {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  started_++;
  auto [runCtx, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  Error err = threads_.Go("reentrant guard", [this, runCtx, cancel](const Context&) {
    {
      std::lock_guard lock(mutex_);
      job_ = std::this_thread::get_id();
    }
    (void)RunRecovering([&] { f_(runCtx); });
    cancel();
    {
      std::lock_guard lock(mutex_);
      job_ = std::thread::id();
      running_ = false;
      finished_++;
    }
    idle_.notify_all();
  });
  if (err) {  // the guard is being destroyed: nothing started
    cancel();
    running_ = false;
    started_--;
  }
}

bool ReentrantGuard::IsRunning() {
  std::lock_guard lock(mutex_);
  return running_;
}

void ReentrantGuard::Wait() {
  std::unique_lock lock(mutex_);
  // Waits for the run in progress now, not for runs started after it.
  uint64_t target = started_;
  idle_.wait(lock, [&] { return finished_ >= target; });
}

bool ReentrantGuard::WaitFor(SteadyClock::duration limit) {
  std::unique_lock lock(mutex_);
  if (running_ && job_ == std::this_thread::get_id()) return false;
  uint64_t target = started_;
  return idle_.wait_for(lock, limit, [&] { return finished_ >= target; });
}

void ReentrantGuard::Cancel() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    cancel = cancel_;
  }
  // Outside the lock: the context's hooks may call back into the guard.
  cancel();
}

}  // namespace orvanta
