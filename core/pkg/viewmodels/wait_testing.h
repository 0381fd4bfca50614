// Test support for view models that work on other threads: the gate of utils/gate_testing.h that
// a fake delegate waits on until the test opens it, a log of a fake delegate's calls, and a wait
// for a state that meets a condition. Every wait is bounded by 10 s, so a fault shows as a failed
// expectation rather than a hung test.
//
//   gate_testing::Gate release;                              // in the fake: release.Wait();
//   wait_testing::StateWaiter<SearchCategoriesState> w(*vm);  // registers a callback; removed when w ends
//   release.Open();
//   auto s = w.WaitFor([](const auto& s) { return !s.is_loading(); });
//   ASSERT_TRUE(s);
//
// Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/gate_testing.h"

namespace orvanta::viewmodels::wait_testing {

// The calls of a fake delegate, one line each in the order made; a fake derives from it and
// calls add.
class CallLog {
 public:
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Until a call equal to line was made, at most gate_testing::kWaitLimit; true when one was.
  bool WaitFor(const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, gate_testing::kWaitLimit,
                        [&] { return std::ranges::find(calls_, line) != calls_.end(); });
  }
  // Until n calls were made, at most gate_testing::kWaitLimit; true when they were.
  bool WaitForCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, gate_testing::kWaitLimit, [&] { return calls_.size() >= n; });
  }

 protected:
  void add(std::string line) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(line));
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Waits for a state of a view model (anything with Render, SetHandler and UnsetHandler whose
// states are shared_ptr<const M>). The target must outlive the waiter.
template <class M>
class StateWaiter {
 public:
  using Ref = std::shared_ptr<const M>;

  template <class Target>
  explicit StateWaiter(Target& target)
      : render_([&target] { return target.Render(); }), unset_([&target](int64_t id) { target.UnsetHandler(id); }) {
    // The view model calls a copy of its callbacks after releasing its lock, so a notification
    // that began before the waiter unset its callback may still be running when the waiter ends:
    // the callback holds the counter, not the waiter.
    id_ = target.SetHandler([seen = seen_](const Ref&) {
      std::lock_guard lock(seen->mu);
      ++seen->notifications;
      seen->cv.notify_all();
    });
  }
  ~StateWaiter() { unset_(id_); }
  StateWaiter(const StateWaiter&) = delete;
  StateWaiter& operator=(const StateWaiter&) = delete;

  // The current state once it meets pred, rendered anew after every notification; null when
  // none did within gate_testing::kWaitLimit.
  Ref WaitFor(const std::function<bool(const M&)>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + gate_testing::kWaitLimit;
    std::unique_lock lock(seen_->mu);
    for (;;) {
      const uint64_t seen = seen_->notifications;
      lock.unlock();
      Ref state = render_();
      if (pred(*state)) return state;
      lock.lock();
      if (!seen_->cv.wait_until(lock, deadline, [&] { return seen_->notifications != seen; })) return nullptr;
    }
  }

  uint64_t Notifications() {
    std::lock_guard lock(seen_->mu);
    return seen_->notifications;
  }

 private:
  struct counter {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t notifications = 0;
  };

  std::function<Ref()> render_;
  std::function<void(int64_t)> unset_;
  std::shared_ptr<counter> seen_ = std::make_shared<counter>();
  int64_t id_ = 0;
};

}  // namespace orvanta::viewmodels::wait_testing
