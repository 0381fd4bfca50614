#include "utils/debounce.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "utils/executor.h"
#include "utils/recover.h"

namespace orvanta {

// What the timers' tasks reach; a given runner may hold them beyond the debouncer's end.
struct Debouncer::State {
  // Starts the run of timer id unless it has been stopped meanwhile.
  void fire(uint64_t id, const Context& runCtx, Func f) {
    {
      std::lock_guard lock(mu);
      if (closed || armed != id) return;
      armed = 0;
    }
    // Refused only once Close has begun; Close has cancelled runCtx then, so nothing is lost.
    (void)runs.Go("debouncer", [runCtx, f = std::move(f)](const Context&) { (void)RunRecovering([&] { f(runCtx); }); });
  }

  // Stops the pending timer, or cancels the run of the last one when it has fired. Needs mu.
  void stopLocked() {
    if (armed != 0) {
      armed = 0;
    } else {
      cancel();  // an empty one does nothing
    }
  }

  std::mutex mu;
  uint64_t armed = 0;   // the pending timer; 0 when none is pending
  uint64_t timers = 0;  // timers armed so far
  CancelFunc cancel;    // of the last scheduled run's context; empty after Cancel
  bool closed = false;
  Executor runs;
};

Debouncer::Debouncer(SteadyClock::duration timeout)
    : Debouncer(timeout, std::make_shared<SerialTaskRunner>("debounce timer"), true) {}

Debouncer::Debouncer(SteadyClock::duration timeout, std::shared_ptr<TaskRunner> runner, bool ownsRunner)
    : timeout_(timeout), runner_(std::move(runner)), ownsRunner_(ownsRunner), state_(std::make_shared<State>()) {}

void Debouncer::Debounce(Func f) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return;
  state_->stopLocked();
  auto [runCtx, cancel] = WithCancel(Context::Background());
  state_->cancel = cancel;
  const uint64_t id = ++state_->timers;
  state_->armed = id;
  // Refused only by a runner that is closing, and then nothing is to run.
  (void)runner_->PostDelayed(
      timeout_, [state = state_, id, runCtx, f = std::move(f)]() mutable { state->fire(id, runCtx, std::move(f)); });
}

void Debouncer::Cancel() {
  std::lock_guard lock(state_->mu);
  state_->stopLocked();
  state_->cancel = CancelFunc();
}

void Debouncer::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->stopLocked();
    state_->cancel = CancelFunc();
  }
  if (ownsRunner_) runner_->Close();
  state_->runs.Close();
}

}  // namespace orvanta
