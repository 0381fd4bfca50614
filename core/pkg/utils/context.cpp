/*
 * Implements contexts as a tree of shared states in which a parent holds weak references to its
 * children. Explicit cancels, polls, waits and the timer thread all end in ContextState::Cancel,
 * where the first reason wins and then spreads to the children and hooks. No state's mutex is held
 * while children are cancelled or hooks run, so these may use the context again.
 */
#include "utils/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "utils/executor.h"

namespace orvanta {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<SteadyClock::time_point> deadline;
  // Weak, so that a long-lived parent does not keep dropped children alive.
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t nextHook = 1;
  // True while Cancel works through children and hooks. Together with firingThread it tells
  // CancelHook::Reset whether it has to wait.
  bool firing = false;
  std::thread::id firingThread;

  void Cancel(const Error& e);
  // Cancels with DeadlineExceeded when the deadline has passed; true when done.
  bool CheckDone() {
    {
      std::lock_guard lock(mu);
      if (done) return true;
      if (!deadline || SteadyClock::now() < *deadline) return false;
    }
    // Called without the lock because Cancel takes mu itself. If another thread cancels in
    // between, its reason stays and this call does nothing.
    Cancel(DeadlineExceeded());
    return true;
  }
};

// One thread fires the deadlines of all contexts so that hooks run on time. Done() and the
// waits also check the deadline themselves, so they never depend on this thread's timing.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(SteadyClock::time_point t, const std::shared_ptr<ContextState>& s) {
    {
      std::lock_guard lock(mu_);
      entries_.emplace(t, s);
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    // The members are destroyed after this body, thread_ first, so the thread is joined while the
    // mutex and the entries still exist.
    thread_.request_stop();
    cv_.notify_one();
  }

 private:
  DeadlineTimer()
      : thread_([this](std::stop_token st) {
          SetCurrentThreadName("deadlines");  // one process-wide thread, started on first use
          Loop(st);
        }) {}

  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin()->first;
      if (SteadyClock::now() < first) {
        // Wakes early when a sooner deadline is added. Only this thread erases entries, so begin()
        // stays valid while it waits.
        cv_.wait_until(lock, st, first, [&] { return entries_.begin()->first < first; });
        continue;
      }
      std::vector<std::weak_ptr<ContextState>> due;
      auto end = entries_.upper_bound(SteadyClock::now());
      for (auto it = entries_.begin(); it != end; ++it) due.push_back(it->second);
      entries_.erase(entries_.begin(), end);
      // Hooks run inside CheckDone and may create a context with a deadline, whose Add takes mu_;
      // keeping the lock would deadlock.
      lock.unlock();
      for (auto& w : due) {
        // Entries of dropped contexts stay in the map until their time comes and are then skipped
        // here.
        if (auto s = w.lock()) s->CheckDone();
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<SteadyClock::time_point, std::weak_ptr<ContextState>> entries_;
  std::jthread thread_;  // last: started after the other members exist
};

void ContextState::Cancel(const Error& e) {
  std::vector<std::weak_ptr<ContextState>> kids;
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = e;
    kids.swap(children);
    for (auto& [id, fn] : hooks) fns.push_back(std::move(fn));
    hooks.clear();
    // Set under the same lock that empties the hooks, so Reset cannot find its hook gone without
    // also seeing that it may be running.
    firing = true;
    firingThread = std::this_thread::get_id();
  }
  // Waiters wake before the hooks run, so a return from Wait does not mean that the hooks have
  // finished.
  cv.notify_all();
  for (auto& w : kids) {
    if (auto k = w.lock()) k->Cancel(e);
  }
  for (auto& fn : fns) {
    try {
      fn();
    } catch (...) {
      // A hook must not stop the others; there is nobody to report to on this path.
    }
  }
  {
    std::lock_guard lock(mu);
    firing = false;
  }
  // This second wake-up is for Reset, which waits for firing to become false.
  cv.notify_all();
}

}  // namespace detail

using detail::ContextState;

Context::Context() = default;

bool Context::Done() const { return s_ && s_->CheckDone(); }

Error Context::Err() const {
  if (!s_ || !s_->CheckDone()) return {};
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

void Context::Wait() const {
  while (!WaitUntil(SteadyClock::time_point::max())) {
  }
}

bool Context::WaitFor(SteadyClock::duration d) const {
  auto now = SteadyClock::now();
  // Saturate so that a huge duration does not overflow the time point.
  if (d > SteadyClock::time_point::max() - now) return WaitUntil(SteadyClock::time_point::max());
  return WaitUntil(now + d);
}

bool Context::WaitUntil(SteadyClock::time_point t) const {
  if (!s_) {
    if (t == SteadyClock::time_point::max()) {
      // The background context is never done: block for good.
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock lock(m);
      cv.wait(lock, [] { return false; });
    }
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(s_->mu);
  for (;;) {
    if (s_->done) return true;
    auto until = t;
    // Sleeps until the earlier of the two times. With t an hour away and a deadline in 10 ms, it
    // wakes after 10 ms, cancels and returns true.
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    s_->cv.wait_until(lock, until, [&] { return s_->done; });
    if (s_->done) return true;
    if (s_->deadline && SteadyClock::now() >= *s_->deadline) {
      // CheckDone locks the same mutex, so it must be free here.
      lock.unlock();
      s_->CheckDone();
      return true;
    }
    if (SteadyClock::now() >= t) return false;
  }
}

CancelHook Context::OnCancel(std::function<void()> fn) const {
  if (!s_) return {};
  if (!s_->CheckDone()) {
    std::lock_guard lock(s_->mu);
    // Checked again under the lock: a cancel since CheckDone has already taken the hooks, and one
    // added now would never run. In that case fn has not been moved and is called below.
    if (!s_->done) {
      uint64_t id = s_->nextHook++;
      s_->hooks.emplace(id, std::move(fn));
      return CancelHook(s_, id);
    }
  }
  fn();
  return {};
}

void CancelFunc::operator()() const {
  if (s_) s_->Cancel(Cancelled());
}

static std::shared_ptr<ContextState> NewChild(const Context& parent, std::shared_ptr<ContextState> parentState,
                                              std::optional<SteadyClock::time_point> deadline) {
  auto s = std::make_shared<ContextState>();
  Error parentErr;
  if (parentState) {
    // Reading done and adding the child under one lock leaves no gap: either the parent's Cancel
    // finds the child, or the child sees that the parent is done.
    std::lock_guard lock(parentState->mu);
    if (parentState->deadline && (!deadline || *parentState->deadline < *deadline)) deadline = parentState->deadline;
    if (parentState->done) {
      parentErr = parentState->err;
    } else {
      auto& kids = parentState->children;
      // Clears out dropped children, so a parent that gets many short-lived ones does not grow
      // without end.
      std::erase_if(kids, [](const std::weak_ptr<ContextState>& w) { return w.expired(); });
      kids.push_back(s);
    }
  }
  (void)parent;
  s->deadline = deadline;
  if (parentErr) {
    s->Cancel(parentErr);
  } else if (deadline) {
    // Cancelling here makes the context done on return, without waiting for the timer thread.
    if (SteadyClock::now() >= *deadline) {
      s->Cancel(DeadlineExceeded());
    } else {
      detail::DeadlineTimer::Get().Add(*deadline, s);
    }
  }
  return s;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent, parent.s_, std::nullopt);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  auto s = NewChild(parent, parent.s_, deadline);
  return {Context(s), CancelFunc(s)};
}

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    // Lets go of the hook held so far, which may block until it has finished.
    Reset();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelHook::Reset() {
  if (!s_) return;
  std::unique_lock lock(s_->mu);
  // Has no effect once Cancel has taken the hooks out.
  s_->hooks.erase(id_);
  if (s_->firing && s_->firingThread != std::this_thread::get_id()) {
    // This waits for the whole batch of hooks, not just this one. A hook that resets a handle of
    // its own context is on the firing thread and would wait for itself, hence the thread check.
    s_->cv.wait(lock, [&] { return !s_->firing; });
  }
  lock.unlock();
  s_.reset();
  id_ = 0;
}

}  // namespace orvanta
