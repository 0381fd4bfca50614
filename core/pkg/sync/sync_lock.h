// The sync lock: one slot that keeps the push and the pull apart, whoever calls them.
//
// Take waits for whichever comes first: the slot becomes free (it is taken) or the context ends
// (its error is returned, nothing held). Right after taking the slot the context is checked
// again; when it has ended by then the slot is freed and the context's error returned. The slot
// is freed when the returned Held goes, on every way out of the work it guards. Not re-entrant:
// a thread that takes it twice waits for itself until its context ends.
//
// Thread-safe. The lock must outlive every Held it hands out.
#pragma once

#include <condition_variable>
#include <mutex>

#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::sync {

class SyncLock {
 public:
  // The slot while held; frees it when destroyed. Move-only.
  class Held {
   public:
    Held(Held&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held();

   private:
    explicit Held(SyncLock* lock) : lock_(lock) {}
    SyncLock* lock_;
    friend class SyncLock;
  };

  SyncLock() = default;
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;

  // The slot, or the context's error ("context canceled", "context deadline exceeded").
  Result<Held> Take(const Context& ctx);

  // Callers waiting for the slot now (for tests and diagnostics).
  int Waiting() const;

 private:
  void release();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
  int waiting_ = 0;
};

}  // namespace orvanta::sync
