#include "utils/on_demand_threads.h"

#include <vector>

#include "utils/executor.h"

namespace orvanta {

void OnDemandThreads::Enqueue(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  joinEnded(lock);
  jobs_.push_back(std::move(fn));
  // A waiting worker for every queued function: one of them takes this one.
  if (waiting_ >= jobs_.size() || workers_.size() >= limit_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  Worker& w = workers_.emplace_back();
  w.thread = std::thread([this, &w] { work(w); });
}

void OnDemandThreads::work(Worker& self) {
  SetCurrentThreadName(name_);
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    const bool woken = wake_.wait_for(lock, idleLimit_, [&] { return !jobs_.empty() || shutdown_; });
    --waiting_;
    if (jobs_.empty()) {
      if (shutdown_ || !woken) break;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    RunCatchingAll(name_, job);
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  self.ended = true;
}

void OnDemandThreads::joinEnded(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended) {
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (ended.empty()) return;
  // An ended worker is past its last use of the lock; its return is all that is left.
  lock.unlock();
  for (std::thread& t : ended) t.join();
  lock.lock();
}

void OnDemandThreads::Shutdown() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    all.swap(workers_);
  }
  wake_.notify_all();
  for (Worker& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

size_t OnDemandThreads::Workers() {
  std::unique_lock lock(mu_);
  joinEnded(lock);
  return workers_.size();
}

size_t OnDemandThreads::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace orvanta
