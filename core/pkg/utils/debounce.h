// Runs only the last of a burst of calls, once a quiet period has passed.
//
// Each Debounce arms a one-shot timer on a thread of its own and stops the previous one; if the
// previous run has already started, its context is cancelled instead and it goes on until it
// notices. Runs start with a fresh context made from the background, so two runs can overlap
// while an older, cancelled one finishes. The debouncer owns its threads: destroying it drops
// the pending run, cancels a started one and joins. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "utils/context.h"
#include "utils/executor.h"

namespace orvanta {

class Debouncer {
 public:
  using Func = std::function<void(const Context&)>;

  explicit Debouncer(SteadyClock::duration timeout) : timeout_(timeout) {}
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Schedules f to run once the timeout has passed without a further Debounce or Cancel. An
  // exception leaving f is logged as a recovered panic.
  void Debounce(Func f);
  // Drops the pending run, or cancels the context of the last run if it has already started.
  void Cancel();

 private:
  struct Timer;
  // Stops the stored timer, or cancels its run when it has fired. Needs mu_.
  void stopLocked();

  std::mutex mu_;
  SteadyClock::duration timeout_;
  std::shared_ptr<Timer> timer_;
  CancelFunc cancel_;  // of the last scheduled run's context
  Executor threads_;   // last: joined first on destruction
};

inline std::shared_ptr<Debouncer> NewDebouncer(SteadyClock::duration timeout) {
  return std::make_shared<Debouncer>(timeout);
}

}  // namespace orvanta
