/*
 * Checks contexts from the outside: how cancels and deadlines spread from parent to child, which
 * reason is kept, when hooks run and how waits end. Several tests use real threads and short real
 * delays, so their limits are far longer than the expected time. The last test runs in a process
 * of its own to look at cancellation during exit.
 */
#include "utils/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace orvanta {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // The wait ends because the time has passed, so it returns false.
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelSetsErrAndIsIdempotent) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  cancel();
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
  EXPECT_TRUE(Is(ctx.Err(), ErrorKind::Cancelled));
  EXPECT_TRUE(ctx.WaitFor(0s));
}

TEST(ContextTest, ParentCancelsChildrenAndHookRunsOnce) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // The hook sits two levels below the cancelled context. The one-hour deadline of its own must
  // not turn the reason into DeadlineExceeded.
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  std::atomic<int> runs = 0;
  CancelHook hook = grandchild.OnCancel([&] { runs++; });
  cancelParent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrorKind::Cancelled));
  // These cancels meet states that are already done, so the hook must not run again.
  cancelChild();
  cancelGrandchild();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ContextTest, ChildCancelDoesNotTouchParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, ChildOfDoneParentStartsDone) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  cancelParent();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  bool ran = false;
  CancelHook hook = child.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);  // runs at once on a done context
}

TEST(ContextTest, DeadlineFiresHookWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  std::atomic<bool> fired = false;
  // The flag is declared before the hook, so the hook is unregistered, or waited for, before the
  // flag goes away.
  CancelHook hook = ctx.OnCancel([&] { fired = true; });
  ctx.Wait();
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Err(), ErrorKind::DeadlineExceeded));
  // The timer thread fires the hook without anybody polling Done().
  auto [other, cancelOther] = WithTimeout(Context::Background(), 10ms);
  std::atomic<bool> otherFired = false;
  CancelHook otherHook = other.OnCancel([&] { otherFired = true; });
  // Polls for at least a second (500 times 2 ms) for a 10 ms deadline, but stops as soon as the
  // hook has run.
  for (int i = 0; i < 500 && !otherFired; i++) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(otherFired);
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrorKind::DeadlineExceeded));  // first reason stays
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 10ms);
  auto [child, cancelChild] = WithTimeout(parent, 1h);
  // The child asked for an hour but takes over its parent's earlier time point, so the two are
  // exactly equal.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(Is(child.Err(), ErrorKind::DeadlineExceeded));
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), SteadyClock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrorKind::DeadlineExceeded));
}

TEST(ContextTest, UnregisteredHookDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // The handle is destroyed at the end of this block, which removes the hook before the cancel.
    CancelHook hook = ctx.OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  // True means the cancel ended the wait; a lost wake-up would block for the full hour.
  EXPECT_TRUE(ctx.WaitFor(1h));
  t.join();
}

TEST(ContextTest, ConcurrentCancelAndHookRegistration) {
  for (int round = 0; round < 50; round++) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> runs = 0;
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own slot without a lock.
    std::vector<CancelHook> hooks(8);
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&, i, c = ctx] { hooks[i] = c.OnCancel([&] { runs++; }); });
    }
    std::thread canceller([c = cancel] { c(); });
    for (auto& t : threads) t.join();
    canceller.join();
    EXPECT_EQ(runs.load(), 8);  // each hook ran exactly once, before or at registration
  }
}

// Exits the process once a static that cancels its context when destroyed was made before the
// first cancellation error, so that the static is destroyed after that error would be.
[[noreturn]] void exitWithACancellingStatic() {
  struct Closer {
    Context ctx;
    CancelFunc cancel;
    ~Closer() {
      // Runs during exit. The error text must still be readable then; otherwise the abort keeps
      // the exit code from being 0.
      cancel();
      if (ctx.Err().Text() != "context canceled") std::abort();
    }
  };
  static Closer closer = [] {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The returned object is built directly in the static, so no temporary is destroyed here and
    // cancels the context too early.
    return Closer{ctx, cancel};
  }();
  // Makes the first cancellation error only after closer exists. Statics are destroyed in reverse
  // order of construction, so an error kept in an ordinary static would be gone before closer
  // cancels.
  std::exit(Cancelled().Text() == "context canceled" ? 0 : 1);
}

TEST(ContextDeathTest, ACancellationWhileTheStaticsAreDestroyedIsSafe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no error made yet
  EXPECT_EXIT(exitWithACancellingStatic(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvanta
