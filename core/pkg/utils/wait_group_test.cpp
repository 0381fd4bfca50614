/*
 * Drives a WaitGroup with real executor threads held at a gate, so that the outstanding count is
 * known when it is checked.
 */
#include "utils/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "utils/error_testing.h"
#include "utils/executor.h"
#include "utils/gate_testing.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using gate_testing::Gate;
using gate_testing::kWaitLimit;

TEST(WaitGroupTest, WaitersAreReleasedOnceEveryPartIsDone) {
  WaitGroup parts;
  EXPECT_TRUE(parts.WaitFor(0s)) << "an empty group waits";
  parts.Wait();

  Gate release;
  std::atomic<int> done = 0;
  Executor threads;
  // Counted before the threads start; otherwise a wait could find zero while parts are still to
  // come.
  parts.Add(3);
  for (int i = 0; i < 3; i++) {
    ASSERT_OK(threads.Go("part", [&](const Context&) {
      EXPECT_TRUE(release.Wait());
      done++;
      parts.Done();
    }));
  }
  // All three parts now stand at the gate, before their Done.
  ASSERT_TRUE(release.WaitArrived(3));
  EXPECT_FALSE(parts.WaitFor(0s)) << "released with three parts outstanding";

  // Two waiters at once, one unbounded.
  std::atomic<int> sawDone = -1;
  // Each part raises done before calling Done, so a waiter let through must read 3.
  ASSERT_OK(threads.Go("waiter", [&](const Context&) {
    parts.Wait();
    sawDone = done.load();
  }));
  release.Open();
  EXPECT_TRUE(parts.WaitFor(kWaitLimit));
  EXPECT_EQ(done.load(), 3);
  threads.Close();
  EXPECT_EQ(sawDone.load(), 3);
}

TEST(WaitGroupTest, ACountBelowZeroIsABrokenInvariant) {
  WaitGroup parts;
  parts.Add(1);
  parts.Done();
  EXPECT_THROW(parts.Done(), std::logic_error);
}

}  // namespace
}  // namespace orvanta
