#include "utils/debounce.h"

#include "utils/recover.h"

namespace orvanta {

// A one-shot timer: either stopped before it fires, or fired (and then it cannot be stopped).
struct Debouncer::Timer {
  std::mutex mu;
  bool fired = false;
  bool stopped = false;
  CancelFunc wake;  // ends the timer's wait

  // False when the timer has already fired.
  bool Stop() {
    {
      std::lock_guard lock(mu);
      if (fired) return false;
      stopped = true;
    }
    wake();
    return true;
  }

  // True when the run may start.
  bool Fire() {
    std::lock_guard lock(mu);
    if (stopped) return false;
    fired = true;
    return true;
  }
};

Debouncer::~Debouncer() {
  {
    std::lock_guard lock(mu_);
    stopLocked();
  }
  threads_.Close();
}

void Debouncer::stopLocked() {
  if (timer_ && !timer_->Stop()) cancel_();
}

void Debouncer::Debounce(Func f) {
  std::lock_guard lock(mu_);
  stopLocked();
  auto [runCtx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  auto timer = std::make_shared<Timer>();
  // The wait also ends when the executor closes, and then nothing runs.
  auto [waitCtx, wake] = WithCancel(threads_.Ctx());
  timer->wake = wake;
  timer_ = timer;
  // An error means the debouncer is being destroyed: nothing is to run then.
  (void)threads_.Go("debouncer", [timer, waitCtx, runCtx, timeout = timeout_, f = std::move(f)](const Context&) {
    if (waitCtx.WaitFor(timeout) || !timer->Fire()) return;
    (void)RunRecovering([&] { f(runCtx); });
  });
}

void Debouncer::Cancel() {
  std::lock_guard lock(mu_);
  stopLocked();
  timer_.reset();
  cancel_ = CancelFunc();
}

}  // namespace orvanta
