#include "utils/task_runner.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "utils/executor.h"

namespace orvanta {

namespace {

// The state of the runner whose task the calling thread runs, if any.
thread_local const void* currentRunner = nullptr;

}  // namespace

// What the thread reaches: it outlives the runner when the runner is destroyed by its own task.
struct SerialTaskRunner::State {
  struct Pending {
    std::string name;
    Task fn;
  };
  // By due time, then post order.
  using Queue = std::map<std::pair<SteadyClock::time_point, uint64_t>, Pending>;

  State(std::string n, std::chrono::milliseconds idle) : name(std::move(n)), idleLimit(idle) {}

  // The thread's life: tasks as they come due, until Close, or until the queue has stayed empty
  // for the idle limit. Holds mu while it does not run a task.
  static void loop(const std::shared_ptr<State>& self) {
    State& s = *self;
    SetCurrentThreadName(s.name);
    currentRunner = &s;
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.closed) break;
      if (s.queue.empty()) {
        if (s.wake.wait_for(lock, s.idleLimit) == std::cv_status::timeout && s.queue.empty()) break;
        continue;
      }
      auto first = s.queue.begin();
      if (const auto due = first->first.first; due > SteadyClock::now()) {
        s.wake.wait_until(lock, due);
        continue;
      }
      Pending task = std::move(first->second);
      s.queue.erase(first);
      lock.unlock();
      RunCatchingAll(task.name.empty() ? std::string_view(s.name) : std::string_view(task.name), task.fn);
      task = {};  // its captures go before the lock is taken again
      lock.lock();
    }
    s.running = false;
    s.ended.notify_all();
  }

  const std::string name;
  const std::chrono::milliseconds idleLimit;
  std::mutex mu;
  std::condition_variable wake;   // a task came, or Close
  std::condition_variable ended;  // the thread ended
  Queue queue;
  uint64_t posted = 0;
  bool closed = false;
  bool running = false;  // a thread runs loop, or is about to
  // The last thread started; joined under mu once loop has ended (it then needs mu no more), so
  // that whoever sees it gone knows the thread is. Detached by a Close from its own task.
  std::thread thread;
};

SerialTaskRunner::SerialTaskRunner(std::string name, std::chrono::milliseconds idleLimit)
    : state_(std::make_shared<State>(std::move(name), idleLimit)) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

SerialTaskRunner::~SerialTaskRunner() { Close(); }

bool SerialTaskRunner::RunsTasksOnCurrentThread() const { return currentRunner == state_.get(); }

size_t SerialTaskRunner::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->running ? 1 : 0;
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
    if (!state_->running) {
      // The thread that ended for want of tasks has left loop: joining it is quick.
      if (state_->thread.joinable()) state_->thread.join();
      state_->thread = std::thread([state = state_] { State::loop(state); });
      state_->running = true;
      return true;
    }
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
  std::unique_lock lock(state_->mu);
  if (RunsTasksOnCurrentThread()) {
    // The caller is the thread: it ends by itself once this task returns, and a runner destroyed
    // here leaves it the state it holds.
    if (state_->thread.joinable()) state_->thread.detach();
    return;
  }
  state_->ended.wait(lock, [&] { return !state_->running; });
  // A second Close waits on mu until the first has joined.
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace orvanta
