/*
 * Checks that a gate blocks its waiters until it is opened, counts arrivals whether or not they
 * were let through, and stays open afterwards.
 */
#include "utils/gate_testing.h"

#include <gtest/gtest.h>

#include <chrono>

#include "utils/error_testing.h"
#include "utils/executor.h"

namespace orvanta::gate_testing {
namespace {

using namespace std::chrono_literals;

TEST(GateTest, HoldsWaitersUntilOpenAndCountsThem) {
  Gate gate;
  EXPECT_FALSE(gate.Wait(0s)) << "a closed gate let a waiter through";
  EXPECT_EQ(gate.Arrived(), 1);

  Executor threads;
  bool released[2] = {false, false};
  for (bool& r : released) ASSERT_OK(threads.Go("held", [&](const Context&) { r = gate.Wait(); }));
  // Three, not two: the timed-out Wait above has already counted as one arrival, and the two jobs
  // add theirs.
  ASSERT_TRUE(gate.WaitArrived(3));
  EXPECT_FALSE(gate.WaitArrived(4, 0s));
  EXPECT_FALSE(gate.IsOpen());
  gate.Open();
  threads.Close();
  EXPECT_TRUE(released[0]);
  EXPECT_TRUE(released[1]);
  EXPECT_TRUE(gate.Wait(0s)) << "an open gate stays open";
}

}  // namespace
}  // namespace orvanta::gate_testing
