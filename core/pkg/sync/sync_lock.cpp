#include "sync/sync_lock.h"

namespace orvanta::sync {

SyncLock::Held::~Held() {
  if (lock_) lock_->release();
}

Result<SyncLock::Held> SyncLock::Take(const Context& ctx) {
  // The hook only raises a flag under mu_. The context may run it on this thread (at once when it
  // has already ended, or inside a check that finds its deadline passed), so nothing here calls
  // into the context while holding mu_.
  bool ended = false;
  CancelHook hook = ctx.OnCancel([&] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  bool gaveUp = false;
  {
    std::unique_lock lock(mu_);
    if (taken_ && !ended) {
      ++waiting_;
      cv_.wait(lock, [&] { return !taken_ || ended; });
      --waiting_;
    }
    gaveUp = ended;
    if (!gaveUp) taken_ = true;
  }
  if (gaveUp) return Fail(ctx.Err());
  Held held(this);
  if (ctx.Done()) return Fail(ctx.Err());  // held frees the slot
  return Result<Held>(std::move(held));
}

int SyncLock::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void SyncLock::release() {
  {
    std::lock_guard lock(mu_);
    taken_ = false;
  }
  cv_.notify_all();
}

}  // namespace orvanta::sync
