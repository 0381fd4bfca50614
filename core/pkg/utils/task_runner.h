// Task runners: somewhere to post work that runs later, on a thread the runner chooses.
//
// A `TaskRunner` takes functions with Post (as soon as possible, after what was posted before)
// and PostDelayed (no earlier than the delay from now). Tasks are ordered by due time, ties in
// post order; an immediate task is due when it is posted, so a delayed task that has come due
// runs before immediate tasks posted after that moment. Every task runs through RunCatchingAll
// under its name (the runner's name when it has none): what escapes it is reported as uncaught
// and the runner goes on with the next task.
//
// Close cancels and joins: it refuses every later post, drops the pending tasks (immediate and
// delayed; they never run, their functions are destroyed by Close) and waits for the running
// task to return. It is idempotent and safe from any thread; from a task of the runner itself it
// does the same but returns without waiting (the running task is its caller). Posting after
// Close does nothing and returns false.
//
// Posting is safe from any thread, tasks included.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "utils/context.h"

namespace orvanta {

class TaskRunner {
 public:
  using Task = std::function<void()>;

  virtual ~TaskRunner() = default;

  // Queues fn to run once the tasks due before it have run. False, and fn is dropped unrun,
  // after Close.
  [[nodiscard]] bool Post(Task fn) { return post({}, SteadyClock::duration::zero(), std::move(fn)); }
  [[nodiscard]] bool Post(std::string name, Task fn) {
    return post(std::move(name), SteadyClock::duration::zero(), std::move(fn));
  }
  // Queues fn to run no earlier than delay from now (a delay of zero or less: as Post).
  [[nodiscard]] bool PostDelayed(SteadyClock::duration delay, Task fn) { return post({}, delay, std::move(fn)); }

  // Refuses later posts, drops pending tasks and waits for the running one (see above).
  virtual void Close() = 0;

 protected:
  // name empty: the runner's own name.
  virtual bool post(std::string name, SteadyClock::duration delay, Task fn) = 0;
};

// A runner that runs its tasks one at a time on a thread of its own, which carries its name
// (SetCurrentThreadName). The thread starts with the first post and ends once no task has been
// queued for idleLimit; the next post starts another. Ctx() is cancelled when Close begins, so a
// long task can watch it and end early. Destroying the runner closes it; destroying it from one
// of its own tasks (the task held the last reference) leaves the thread to end by itself once
// that task returns.
class SerialTaskRunner final : public TaskRunner {
 public:
  static constexpr std::chrono::milliseconds kIdleLimit{30'000};

  explicit SerialTaskRunner(std::string name, std::chrono::milliseconds idleLimit = kIdleLimit);
  ~SerialTaskRunner() override;
  SerialTaskRunner(const SerialTaskRunner&) = delete;
  SerialTaskRunner& operator=(const SerialTaskRunner&) = delete;

  void Close() override;
  const Context& Ctx() const { return ctx_; }
  // True on the runner's thread, that is within one of its tasks.
  bool RunsTasksOnCurrentThread() const;
  // Whether its thread is alive now (0 or 1). For tests and diagnostics.
  size_t Threads() const;

 protected:
  bool post(std::string name, SteadyClock::duration delay, Task fn) override;

 private:
  struct State;

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<State> state_;  // shared with the thread
};

}  // namespace orvanta
