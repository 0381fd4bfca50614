#include "utils/executor.h"
#include "utils/process_testing.h"

#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/error_testing.h"
#include "utils/gate_testing.h"

namespace orvanta {
namespace {

using process_testing::ScopedUncaughtHandler;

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

TEST(ExecutorTest, CloseFromTwoThreadsAtOnceReturnsOnlyOnceTheWorkHasEnded) {
  Executor ex;
  gate_testing::Gate release;
  std::atomic<bool> ended = false;
  ASSERT_OK(ex.Go("held", [&](const Context&) {
    EXPECT_TRUE(release.Wait());  // ignores the cancellation
    ended = true;
  }));
  ASSERT_TRUE(release.WaitArrived(1));
  std::atomic<bool> endedAtReturn[2] = {false, false};
  {
    std::jthread a([&] {
      ex.Close();
      endedAtReturn[0] = ended.load();
    });
    std::jthread b([&] {
      ex.Close();
      endedAtReturn[1] = ended.load();
    });
    ASSERT_TRUE(ex.Ctx().WaitFor(gate_testing::kWaitLimit));
    release.Open();
  }
  EXPECT_TRUE(endedAtReturn[0]);
  EXPECT_TRUE(endedAtReturn[1]);
}

TEST(ExecutorTest, CloseFromItsOwnThreadRefusesLaterWorkWithoutWaitingForItself) {
  Executor ex;
  gate_testing::Gate closed;
  std::atomic<bool> sawCancel = false;
  Error late;
  ASSERT_OK(ex.Go("self closing", [&](const Context& ctx) {
    ex.Close();
    sawCancel = ctx.Done();
    late = ex.Go("late", [](const Context&) {});
    closed.Open();
  }));
  ASSERT_TRUE(closed.Wait());
  ex.Close();  // joins it
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(late.Text(), "executor closed");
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

// The calling thread's name as the kernel keeps it.
std::string currentThreadName() {
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return "<unreadable>";
  return buf;
}

TEST(ExecutorTest, ThreadsCarryTheNameOfTheirWorkCutTo15Bytes) {
  struct testCase {
    std::string name, want;
  };
  const std::vector<testCase> cases = {
      {"cache worker 1", "cache worker 1"},
      {"exactly 15 byte", "exactly 15 byte"},
      {"search indexer run", "search indexer "},
      {"fourteen bytes\u00e9", "fourteen bytes"},  // the two-byte letter would not fit whole
      {"thirteen byte\u00e9s", "thirteen byte\u00e9"},
      {"twelve bytes\u20ac", "twelve bytes\u20ac"},  // a three-byte sign that fits exactly
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string seen;
    Executor ex;
    ASSERT_OK(ex.Go(tc.name, [&](const Context&) { seen = currentThreadName(); }));
    ex.Close();
    EXPECT_EQ(seen, tc.want);
  }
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
