#include "utils/executor.h"
#include "utils/process_testing.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "utils/error_testing.h"

namespace orvanta {
namespace {

TEST(ExecutorTest, CloseCancelsAndJoins) {
  std::atomic<int> finished = 0;
  {
    Executor ex;
    for (int i = 0; i < 4; i++) {
      ASSERT_OK(ex.Go("waiter", [&](const Context& ctx) {
        ctx.Wait();
        finished++;
      }));
    }
    ex.Close();
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(ex.Go("late", [](const Context&) {}).Text(), "executor closed");
  }
}

TEST(ExecutorTest, ParentCancellationReachesWork) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Executor ex(parent);
  std::atomic<bool> sawCancel = false;
  ASSERT_OK(ex.Go("w", [&](const Context& ctx) {
    ctx.Wait();
    sawCancel = Is(ctx.Err(), ErrorKind::Cancelled);
  }));
  cancel();
  ex.Close();
  EXPECT_TRUE(sawCancel);
}

TEST(ExecutorTest, ExceptionIsReportedNotTerminating) {
  std::mutex mu;
  std::string where, what;
  {
    ScopedUncaughtHandler handler([&](std::string_view w, std::string_view t) {
      std::lock_guard lock(mu);
      where = w;
      what = t;
    });
    Executor ex;
    ASSERT_OK(ex.Go("thrower", [](const Context&) { throw std::runtime_error("bad thing"); }));
  }
  EXPECT_FALSE(GetUncaughtHandler());
  EXPECT_EQ(where, "thrower");
  EXPECT_EQ(what, "bad thing");
}

TEST(ExecutorTest, ManyShortTasksAreReaped) {
  Executor ex;
  std::atomic<int> runs = 0;
  for (int i = 0; i < 200; i++) ASSERT_OK(ex.Go("short", [&](const Context&) { runs++; }));
  ex.Close();
  EXPECT_EQ(runs.load(), 200);
}

}  // namespace
}  // namespace orvanta
