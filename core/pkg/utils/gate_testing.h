// Test support: a gate that holds work until the test opens it.
//
//   gate_testing::Gate release;
//   pool->Submit([&](const Context&) { EXPECT_TRUE(release.Wait()); });  // held at the gate
//   ASSERT_TRUE(release.WaitArrived(1));                                 // the job has got there
//   release.Open();
//
// One-shot: once open it stays open. Every wait is bounded (kWaitLimit unless told), so a fault
// shows as a failed expectation rather than a hung test. Thread-safe; Open and the waits notify
// under the lock, so a waiter that has seen what it waited for may destroy the gate at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvanta::gate_testing {

inline constexpr std::chrono::seconds kWaitLimit{10};

class Gate {
 public:
  // Opens the gate for good and releases every waiter.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool IsOpen() const {
    std::lock_guard lock(mu_);
    return open_;
  }

  // Counts the caller as arrived, then blocks until the gate is open, at most limit; true when
  // it is open.
  bool Wait(std::chrono::steady_clock::duration limit = kWaitLimit) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

  // Blocks until n calls of Wait have arrived, at most limit; true when they have.
  bool WaitArrived(int n, std::chrono::steady_clock::duration limit = kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  // The calls of Wait so far, released or not.
  int Arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

}  // namespace orvanta::gate_testing
