// Threads started as work arrives instead of all at once.
//
// `OnDemandThreads` runs each enqueued function on a worker thread: a waiting worker takes it,
// or a new worker starts when none waits, up to a limit (work beyond it waits in order for the
// first worker to come free). A worker that has waited for work for the idle limit ends, so an
// idle pool holds no threads. Shutdown lets the workers finish the work already queued, then
// joins them; a worker ends only within the pool, which joins it (at the next Enqueue or at
// Shutdown), so none outlives it. Workers carry the pool's name (SetCurrentThreadName) and start
// from the thread that enqueues, whose signal mask they inherit.
//
// `OnDemandTaskQueue` is the pool behind a server's task-queue interface (cpp-httplib's
// TaskQueue: enqueue and shutdown), whose own pool starts every worker with the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace orvanta {

class OnDemandThreads {
 public:
  OnDemandThreads(std::string name, size_t limit, std::chrono::milliseconds idleLimit)
      : name_(std::move(name)), limit_(limit), idleLimit_(idleLimit) {}
  ~OnDemandThreads() { Shutdown(); }
  OnDemandThreads(const OnDemandThreads&) = delete;
  OnDemandThreads& operator=(const OnDemandThreads&) = delete;

  void Enqueue(std::function<void()> fn);
  // Runs what is queued, then joins every worker. Idempotent.
  void Shutdown();

  // Workers alive now, busy or waiting; of them, those waiting for work.
  size_t Workers();
  size_t Waiting();

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  void work(Worker& self);
  void joinEnded(std::unique_lock<std::mutex>& lock);

  const std::string name_;
  const size_t limit_;
  const std::chrono::milliseconds idleLimit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  size_t waiting_ = 0;  // workers blocked for work
  bool shutdown_ = false;
};

template <class TaskQueue>
class OnDemandTaskQueue final : public TaskQueue {
 public:
  OnDemandTaskQueue(std::string name, size_t limit, std::chrono::milliseconds idleLimit)
      : threads_(std::move(name), limit, idleLimit) {}
  void enqueue(std::function<void()> fn) override { threads_.Enqueue(std::move(fn)); }
  void shutdown() override { threads_.Shutdown(); }

 private:
  OnDemandThreads threads_;
};

}  // namespace orvanta
