/*
 * Checks how stopping the core's tasks behaves when some of them ignore cancellation: the stop
 * gives up after a limit, names the tasks in its log and refuses later work, and a repeated stop
 * succeeds once they have ended.
 */
#include "core/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "utils/gate_testing.h"
#include "utils/slog_testing.h"

namespace orvanta::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(CoreRuntimeTest, StopTasksNamesTheRunsStillGoingInTheRegistrysOrder) {
  slog_testing::Capture log;
  // Declared before the runtime and so destroyed after it, because the task bodies hold the gate
  // by reference.
  gate_testing::Gate release;
  auto rt = std::make_unique<CoreRuntime>();
  rt->logger = log.logger;
  rt->setTaskShutdownLimit(std::chrono::milliseconds(200));
  // Runs deaf to cancellation, started in the reverse of the registry's order.
  for (coreTask which : {coreTask::upload, coreTask::index, coreTask::sync}) {
    rt->task(which) = rt->newTask([&](const Context&) { EXPECT_TRUE(release.Wait()); });
    rt->task(which)->Go(Context::Background());
  }
  // All three must be blocked in their bodies before the stop, or one might not count as running.
  ASSERT_TRUE(release.WaitArrived(3));

  EXPECT_FALSE(rt->stopTasks());
  EXPECT_THAT(log.TailsWith("still running"),
              ElementsAre(HasSubstr("task=sync"), HasSubstr("task=index"), HasSubstr("task=upload")));
  EXPECT_EQ(rt->goAsync("late", [](const Context&) {}).Text(), "executor closed");

  // Once they have ended a second stop finds nothing running.
  release.Open();
  for (coreTask which : kCoreTasks) {
    if (rt->task(which)) {
      EXPECT_TRUE(rt->task(which)->WaitFor(gate_testing::kWaitLimit));
    }
  }
  // Drops the first stop's lines, so that the check below sees only the second.
  log.writer->Clear();
  EXPECT_TRUE(rt->stopTasks());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

}  // namespace
}  // namespace orvanta::core
