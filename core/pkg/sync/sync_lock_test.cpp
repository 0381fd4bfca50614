/*
 * Exercises the one-slot lock with real threads and contexts: handing over the slot, giving up on
 * cancellation or deadline, and exclusion under contention. Tests that need a blocked second
 * caller start a thread, poll Waiting() through eventually until it reads 1, and only then free
 * the slot or cancel.
 */
#include "sync/sync_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "utils/error_testing.h"

namespace orvanta::sync {
namespace {

using namespace std::chrono_literals;

// Polls cond until it holds, at most 10 seconds.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return cond();
}

TEST(SyncLockTest, SecondCallerWaitsUntilTheHolderLetsGo) {
  SyncLock lock;
  Context ctx;
  auto first = lock.Take(ctx);
  ASSERT_OK(first);
  // The slot stays held by whichever Held it was moved into.
  std::optional<SyncLock::Held> holder(std::move(*first));

  std::atomic<bool> taken = false;
  std::thread second([&] {
    auto held = lock.Take(ctx);
    EXPECT_OK(held);
    taken = true;
  });
  // Take raises the count under a mutex that its wait then lets go, so reading 1 means the second
  // caller is already blocked, not merely started.
  ASSERT_TRUE(eventually([&] { return lock.Waiting() == 1; }));
  EXPECT_FALSE(taken);
  holder.reset();
  second.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(lock.Waiting(), 0);
}

TEST(SyncLockTest, EndedContextTakesNothing) {
  SyncLock lock;
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The context has already ended, so its hook fires during registration and Take fails although
  // the slot is free.
  auto held = lock.Take(ctx);
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), ErrorKind::Cancelled)) << held.error().Text();
  // The slot is free for the next caller.
  EXPECT_OK(lock.Take(Context()));
}

TEST(SyncLockTest, WaitingCallerGivesUpWhenItsContextEnds) {
  SyncLock lock;
  auto holder = lock.Take(Context());
  ASSERT_OK(holder);

  auto [ctx, cancel] = WithCancel(Context());
  Error got;
  std::thread waiter([&] {
    auto held = lock.Take(ctx);
    got = held ? Error() : held.error();
  });
  ASSERT_TRUE(eventually([&] { return lock.Waiting() == 1; }));
  cancel();
  waiter.join();
  EXPECT_TRUE(Is(got, ErrorKind::Cancelled)) << got.Text();
  EXPECT_EQ(lock.Waiting(), 0);
}

// Not re-entrant: the holder's own second take waits until its deadline, without deadlocking
// when the deadline is found passed on the waiting thread itself.
TEST(SyncLockTest, HolderTakingAgainWaitsForItsDeadline) {
  SyncLock lock;
  auto holder = lock.Take(Context());
  ASSERT_OK(holder);
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  // The holder is this very thread, so only the deadline can end the wait.
  auto again = lock.Take(ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrorKind::DeadlineExceeded)) << again.error().Text();
}

TEST(SyncLockTest, OneHolderAtATime) {
  SyncLock lock;
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto held = lock.Take(Context());
        ASSERT_OK(held);
        int now = ++inside;
        int seen = most;
        // Raises most to now unless it is already as high; a failed exchange reloads seen. Two
        // overlapping holders would make one count 2.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Must come before held is destroyed at the end of the iteration, or the next holder could
        // count 2 without any overlap.
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(lock.Waiting(), 0);
}

}  // namespace
}  // namespace orvanta::sync
