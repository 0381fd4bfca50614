#include "utils/task_runner.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <string_view>

#include "utils/executor.h"

namespace orvanta {

// What the thread reaches: it outlives the runner when the runner is destroyed by its own task.
struct SerialTaskRunner::State {
  struct Pending {
    std::string name;
    Task fn;
  };
  // By due time, then post order.
  using Queue = std::map<std::pair<SteadyClock::time_point, uint64_t>, Pending>;

  explicit State(std::string n) : name(std::move(n)) {}

  void loop() {
    SetCurrentThreadName(name);
    std::unique_lock lock(mu);
    for (;;) {
      if (closed) return;
      if (queue.empty()) {
        wake.wait(lock);
        continue;
      }
      auto first = queue.begin();
      if (const auto due = first->first.first; due > SteadyClock::now()) {
        wake.wait_until(lock, due);
        continue;
      }
      Pending task = std::move(first->second);
      queue.erase(first);
      lock.unlock();
      RunCatchingAll(task.name.empty() ? std::string_view(name) : std::string_view(task.name), task.fn);
      task = {};  // its captures go before the lock is taken again
      lock.lock();
    }
  }

  const std::string name;
  std::mutex mu;
  std::condition_variable wake;
  Queue queue;
  uint64_t posted = 0;
  bool closed = false;
};

SerialTaskRunner::SerialTaskRunner(std::string name) : state_(std::make_shared<State>(std::move(name))) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  thread_ = std::thread([state = state_] { state->loop(); });
  threadId_ = thread_.get_id();
}

SerialTaskRunner::~SerialTaskRunner() {
  Close();
  // Destroyed by one of its own tasks: the thread ends once that task returns, holding what it
  // still reaches.
  if (thread_.joinable()) thread_.detach();
}

bool SerialTaskRunner::post(std::string name, SteadyClock::duration delay, Task fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    auto due = SteadyClock::now();
    if (delay > SteadyClock::duration::zero()) {
      due = delay < SteadyClock::time_point::max() - due ? due + delay : SteadyClock::time_point::max();
    }
    state_->queue.emplace(std::make_pair(due, state_->posted++), State::Pending{std::move(name), std::move(fn)});
  }
  state_->wake.notify_one();
  return true;
}

void SerialTaskRunner::Close() {
  State::Queue dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    dropped.swap(state_->queue);
  }
  state_->wake.notify_one();
  cancel_();
  // Outside the lock: a dropped task's captures may post here (refused) on their way out.
  dropped.clear();
  if (RunsTasksOnCurrentThread()) return;
  std::lock_guard lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvanta
