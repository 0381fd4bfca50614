/*
 * Runs named work on threads that an Executor owns, cancels and joins. Go either starts a thread
 * tracked in workers_ or hands the work to pool_, and both paths set tCurrentExecutor so that
 * Close can recognise a call from one of its own threads. mu_ guards closed_ and workers_;
 * closeMu_ is held across the joins and is taken before mu_.
 */
#include "utils/executor.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "utils/on_demand_threads.h"

namespace orvanta {

namespace {
std::shared_mutex gHandlerMu;
UncaughtHandler gHandler;
// The executor whose thread this is.
thread_local const Executor* tCurrentExecutor = nullptr;
}  // namespace

void SetUncaughtHandler(UncaughtHandler handler) {
  std::unique_lock lock(gHandlerMu);
  gHandler = std::move(handler);
}

UncaughtHandler GetUncaughtHandler() {
  std::shared_lock lock(gHandlerMu);
  return gHandler;
}

void ReportUncaught(std::string_view where, std::string_view what) noexcept {
  try {
    // The lock is held while the handler runs, so SetUncaughtHandler waits for it to return. If
    // the handler throws, the text goes to standard error instead.
    std::shared_lock lock(gHandlerMu);
    if (gHandler) {
      gHandler(where, what);
      return;
    }
  } catch (...) {
  }
  std::fprintf(stderr, "uncaught exception in %.*s: %.*s\n", int(where.size()), where.data(), int(what.size()),
               what.data());
}

void SetCurrentThreadName(std::string_view name) {
  if (name.empty()) return;
  constexpr size_t kMax = 15;
  size_t n = std::min(name.size(), kMax);
  // The first byte left out continues a sequence that began before it: leave that one out too.
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  char buf[kMax + 1];
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  ::pthread_setname_np(::pthread_self(), buf);
}

Executor::Executor(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

Executor::Executor(const Context& parent, Reuse reuse) : Executor(parent) {
  idleName_ = std::move(reuse.idleName);
  pool_ = std::make_unique<OnDemandThreads>(idleName_, std::max<size_t>(reuse.limit, 1), reuse.idleLimit);
}

Executor::~Executor() { Close(); }

Error Executor::Go(std::string name, std::function<void(const Context&)> fn) {
  std::lock_guard lock(mu_);
  // Close sets closed_ under the same lock, so work is either refused here or already recorded
  // when Close collects it.
  if (closed_) return Error("executor closed");
  if (pool_) {
    pool_->Enqueue([this, name = std::move(name), fn = std::move(fn)] {
      SetCurrentThreadName(name);
      tCurrentExecutor = this;
      RunCatchingAll(name, [&] { fn(ctx_); });
      tCurrentExecutor = nullptr;
      SetCurrentThreadName(idleName_);
    });
    return {};
  }
  // Reap threads that have finished so a long-lived executor does not grow.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  // List nodes keep their address when others are erased or when Close splices them, so the thread
  // can hold a reference to w.
  auto& w = workers_.emplace_back();
  w.thread = std::thread([this, &w, name = std::move(name), fn = std::move(fn)] {
    SetCurrentThreadName(name);
    tCurrentExecutor = this;
    RunCatchingAll(name, [&] { fn(ctx_); });
    std::lock_guard lock(mu_);
    w.finished = true;
  });
  return {};
}

void Executor::Close() {
  cancel_();
  // This must come before closeMu_: another Close may hold that lock while joining this very
  // thread, and neither would ever finish.
  if (tCurrentExecutor == this) {
    std::lock_guard lock(mu_);
    closed_ = true;
    return;
  }
  // A second caller waits here until the first has joined.
  std::lock_guard closing(closeMu_);
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The workers are moved out so that the joins run without mu_, which each thread still needs
    // to set finished.
    workers.splice(workers.end(), workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  // Runs the work still waiting for a thread, under the cancelled context, and joins.
  if (pool_) pool_->Shutdown();
}

size_t Executor::Threads() {
  if (pool_) return pool_->Workers();
  std::lock_guard lock(mu_);
  return size_t(std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.finished; }));
}

size_t Executor::WaitingThreads() { return pool_ ? pool_->Waiting() : 0; }

}  // namespace orvanta
