// Runs only the last of a burst of calls, once a quiet period has passed.
//
// Each Debounce arms a one-shot timer on the debouncer's runner and stops the previous timer; if
// the previous run has already started, its context is cancelled instead and it goes on until it
// notices. The runner only keeps time: a timer that fires starts its run on a thread of the
// debouncer's own, so a run never holds up the runner, and runs start with a fresh context made
// from the background, so two runs can overlap while an older, cancelled one finishes.
//
// The runner is a serial runner of the debouncer's own unless one is given; a given runner keeps
// a stopped timer's task until it is due, and the task then does nothing. Close (and the
// destructor) drops the pending run, cancels a started one and joins the debouncer's threads;
// after it Debounce does nothing. Close is idempotent and safe from any thread but a run's own.
// Thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "utils/context.h"
#include "utils/task_runner.h"

namespace orvanta {

class Debouncer {
 public:
  using Func = std::function<void(const Context&)>;

  // Keeps time on a serial runner of its own.
  explicit Debouncer(SteadyClock::duration timeout);
  // Keeps time on runner (not null); closing the debouncer leaves the runner open.
  Debouncer(SteadyClock::duration timeout, std::shared_ptr<TaskRunner> runner)
      : Debouncer(timeout, std::move(runner), false) {}
  ~Debouncer() { Close(); }
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Schedules f to run once the timeout has passed without a further Debounce or Cancel. An
  // exception leaving f is logged as a recovered panic.
  void Debounce(Func f);
  // Drops the pending run, or cancels the context of the last run if it has already started.
  void Cancel();
  // Cancel, then refuses every later Debounce and joins; idempotent.
  void Close();

 private:
  struct State;
  Debouncer(SteadyClock::duration timeout, std::shared_ptr<TaskRunner> runner, bool ownsRunner);

  const SteadyClock::duration timeout_;
  const std::shared_ptr<TaskRunner> runner_;
  const bool ownsRunner_;
  const std::shared_ptr<State> state_;  // shared with the timers' tasks
};

inline std::shared_ptr<Debouncer> NewDebouncer(SteadyClock::duration timeout) {
  return std::make_shared<Debouncer>(timeout);
}
inline std::shared_ptr<Debouncer> NewDebouncer(SteadyClock::duration timeout, std::shared_ptr<TaskRunner> runner) {
  return std::make_shared<Debouncer>(timeout, std::move(runner));
}

}  // namespace orvanta
