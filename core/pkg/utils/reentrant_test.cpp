/*
 * Drives the guard with real background threads. Jobs that must be held block on latches or on
 * their context, so a state such as cancelled but still running can be checked without guessing at
 * timing. Latches and results used by a job are declared before its guard, so they outlive the
 * join in the guard's destructor. Waiting on the guard or a latch also orders the job's plain
 * writes before the test's reads.
 */
#include "utils/reentrant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvanta {
namespace {

TEST(ReentrantGuardTest, IdleGuardWaitAndCancelReturnAtOnce) {
  auto guard = NewReentrantGuard([](const Context&) {});
  EXPECT_FALSE(guard->IsRunning());
  guard->Wait();
  guard->Cancel();
  EXPECT_FALSE(guard->IsRunning());
}

TEST(ReentrantGuardTest, SecondGoWhileRunningIsIgnored) {
  std::atomic<int> runs = 0;
  std::latch started(1), release(1);
  Context runCtx;
  auto guard = NewReentrantGuard([&](const Context& ctx) {
    runs++;
    runCtx = ctx;
    started.count_down();
    release.wait();
  });
  guard->Go(Context::Background());
  // The guard counts as running once Go returns; this wait is for runCtx, which the job sets
  // before counting down.
  started.wait();
  auto [other, cancelOther] = WithCancel(Context::Background());
  guard->Go(other);
  EXPECT_TRUE(guard->IsRunning());
  cancelOther();
  EXPECT_FALSE(runCtx.Done()) << "the running run must keep its own context";
  release.count_down();
  guard->Wait();
  EXPECT_FALSE(guard->IsRunning());
  EXPECT_EQ(runs.load(), 1);
}

TEST(ReentrantGuardTest, CancelDoesNotWaitAndRunningHoldsUntilCleanUp) {
  std::latch cancelled(1), release(1);
  std::atomic<bool> sawCancel = false;
  auto guard = NewReentrantGuard([&](const Context& ctx) {
    ctx.Wait();
    sawCancel = Is(ctx.Err(), ErrorKind::Cancelled);
    cancelled.count_down();
    release.wait();
  });
  guard->Go(Context::Background());
  guard->Cancel();  // returns although the job is still blocked
  cancelled.wait();
  EXPECT_TRUE(sawCancel);
  // The context has ended but the job is held at release, so the run is not over.
  EXPECT_TRUE(guard->IsRunning());
  release.count_down();
  guard->Wait();
  EXPECT_FALSE(guard->IsRunning());
}

TEST(ReentrantGuardTest, EachRunGetsAFreshChildOfGoContext) {
  // Needs no lock: the two runs do not overlap, and the test reads after Wait.
  std::vector<Context> seen;
  std::vector<bool> doneAtStart;
  auto guard = NewReentrantGuard([&](const Context& ctx) {
    seen.push_back(ctx);
    doneAtStart.push_back(ctx.Done());
  });
  auto [parent, cancelParent] = WithCancel(Context::Background());
  guard->Go(parent);
  guard->Wait();
  guard->Go(parent);
  guard->Wait();
  ASSERT_EQ(seen.size(), 2u);
  // Clean-up cancels a run's context, so a context used twice would give false, true here.
  EXPECT_EQ(doneAtStart, (std::vector<bool>{false, false}));
  // The clean-up cancels the run's context, never the parent.
  EXPECT_TRUE(seen[0].Done());
  EXPECT_FALSE(parent.Done());

  std::latch started(1);
  auto blocking = NewReentrantGuard([&](const Context& ctx) {
    started.count_down();
    ctx.Wait();
  });
  blocking->Go(parent);
  started.wait();
  cancelParent();  // the parent's end reaches the run
  blocking->Wait();
  EXPECT_FALSE(blocking->IsRunning());
}

TEST(ReentrantGuardTest, ExceptionLeavesGuardIdleAndReusable) {
  std::atomic<int> runs = 0;
  auto guard = NewReentrantGuard([&](const Context&) {
    // Only the first run throws; a count of 2 below proves the second Go was not ignored.
    if (runs++ == 0) throw std::runtime_error("job failed");
  });
  guard->Go(Context::Background());
  guard->Wait();
  EXPECT_FALSE(guard->IsRunning());
  guard->Go(Context::Background());
  guard->Wait();
  EXPECT_EQ(runs.load(), 2);
}

TEST(ReentrantGuardTest, ManyWaitersAreReleasedTogether) {
  std::latch started(1), release(1);
  auto guard = NewReentrantGuard([&](const Context&) {
    started.count_down();
    release.wait();
  });
  guard->Go(Context::Background());
  started.wait();
  std::atomic<int> released = 0;
  {
    // jthread joins when destroyed, so all four waiters are through at the end of the block. One
    // that calls Wait after the release still returns.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; i++) waiters.emplace_back([&] {
        guard->Wait();
        released++;
      });
    release.count_down();
  }
  EXPECT_EQ(released.load(), 4);
}

TEST(ReentrantGuardTest, DestructionCancelsAndJoinsTheRun) {
  std::atomic<bool> ended = false;
  std::latch started(1);
  {
    auto guard = NewReentrantGuard([&](const Context& ctx) {
      started.count_down();
      ctx.Wait();
      ended = true;
    });
    guard->Go(Context::Background());
    started.wait();
  }
  // The guard's last reference went with the block; its destructor cancelled the context and
  // joined the job.
  EXPECT_TRUE(ended);
}

TEST(ReentrantGuardTest, WaitForReportsWhetherTheRunEndedWithinTheLimit) {
  std::latch started(1), release(1);
  auto guard = NewReentrantGuard([&](const Context&) {
    started.count_down();
    release.wait();
  });
  EXPECT_TRUE(guard->WaitFor(std::chrono::milliseconds(0))) << "an idle guard has nothing to wait for";
  guard->Go(Context::Background());
  started.wait();
  // The job cannot end before release is counted down, so 20 ms must run out. The 10 s below is
  // only an upper bound.
  EXPECT_FALSE(guard->WaitFor(std::chrono::milliseconds(20)));
  EXPECT_TRUE(guard->IsRunning());
  release.count_down();
  EXPECT_TRUE(guard->WaitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(guard->IsRunning());
}

TEST(ReentrantGuardTest, WaitForFromTheJobDoesNotWaitForItself) {
  std::atomic<int> fromJob = -1;
  std::shared_ptr<ReentrantGuard> guard;
  // Captured by reference because guard is still empty here; it is set before Go starts the job.
  guard = NewReentrantGuard([&](const Context&) { fromJob = guard->WaitFor(std::chrono::seconds(30)) ? 1 : 0; });
  guard->Go(Context::Background());
  // The limit is shorter than the job's 30 s, so a job waiting for itself fails here.
  ASSERT_TRUE(guard->WaitFor(std::chrono::seconds(10))) << "the job waited for itself";
  EXPECT_EQ(fromJob.load(), 0);
}

}  // namespace
}  // namespace orvanta
