/*
 * Drives SerialTaskRunner on real threads and the real clock through ordering, delays, closing,
 * idling and escaping exceptions. Tasks record what happened in a RunLog, in flags or in locals,
 * which the test thread reads after a wait or a Close. Where a test needs a queue to build up, a
 * Gate keeps the runner's one thread busy meanwhile. Tasks capture the test's locals by reference,
 * so a test closes the runner or waits for the task before those go.
 */
#include "utils/task_runner.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/gate_testing.h"
#include "utils/process_testing.h"
#include "utils/thread_testing.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using gate_testing::Gate;
using gate_testing::kWaitLimit;
using process_testing::ScopedUncaughtHandler;

// Labels of the tasks that ran, in order.
class RunLog {
 public:
  void Add(std::string label) {
    std::lock_guard lock(mu_);
    labels_.push_back(std::move(label));
    cv_.notify_all();
  }
  std::vector<std::string> Labels() {
    std::lock_guard lock(mu_);
    return labels_;
  }
  bool WaitForCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return labels_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> labels_;
};

// Holds the runner's thread until the gate opens.
void Hold(TaskRunner& runner, Gate& gate) {
  // The second wait returns once the task is inside the first, so what the caller posts next stays
  // queued until the gate opens.
  ASSERT_TRUE(runner.Post([&] { EXPECT_TRUE(gate.Wait()); }));
  ASSERT_TRUE(gate.WaitArrived(1));
}

TEST(SerialTaskRunnerTest, RunsPostedTasksInOrderOnOneThreadNamedAfterTheRunner) {
  SerialTaskRunner runner("serial runner of the test");
  RunLog log;
  std::vector<std::thread::id> threads;  // written by the runner's thread only
  constexpr int kTasks = 50;
  std::string threadName;
  ASSERT_TRUE(runner.Post([&] {
    char buf[64] = {};
    EXPECT_EQ(::pthread_getname_np(::pthread_self(), buf, sizeof buf), 0);
    threadName = buf;
  }));
  for (int i = 0; i < kTasks; i++) {
    ASSERT_TRUE(runner.Post([&, i] {
      EXPECT_TRUE(runner.RunsTasksOnCurrentThread());
      threads.push_back(std::this_thread::get_id());
      log.Add(std::to_string(i));
    }));
  }
  // Close drops what is still pending, so all 50 must have run before it is called.
  ASSERT_TRUE(log.WaitForCount(kTasks));
  // Joins the thread, so threads and threadName can be read below without a lock.
  runner.Close();
  std::vector<std::string> want;
  for (int i = 0; i < kTasks; i++) want.push_back(std::to_string(i));
  EXPECT_EQ(log.Labels(), want);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_FALSE(runner.RunsTasksOnCurrentThread());
  // Linux keeps at most 15 characters of a thread name, and these are the first 15.
  EXPECT_EQ(threadName, "serial runner o");
}

TEST(SerialTaskRunnerTest, DelayedTasksRunNoEarlierThanDueAndInDueOrder) {
  SerialTaskRunner runner("delays");
  RunLog log;
  // A due time lies between the clock read before its post and the one after it; a pair whose
  // windows cannot meet has a known order (ties go to the earlier post).
  struct posted {
    std::string label;
    SteadyClock::duration delay;
    SteadyClock::time_point before, after;
  };
  const std::vector<std::pair<std::string, SteadyClock::duration>> plan = {
      {"60ms", 60ms}, {"20ms", 20ms}, {"now", 0ms}, {"40ms", 40ms}, {"20ms again", 20ms}, {"negative", -5ms},
  };
  std::vector<posted> posts;
  Gate hold;
  Hold(runner, hold);  // all are queued before any can run
  for (const auto& [label, delay] : plan) {
    posted p{label, delay, SteadyClock::now(), {}};
    // The post reads its own clock after p.before, so the due time cannot lie before earliest. For
    // the negative delay that bound is already past and the check holds trivially.
    ASSERT_TRUE(runner.PostDelayed(delay, [&log, label, earliest = p.before + delay] {
      EXPECT_GE(SteadyClock::now(), earliest) << label << " ran early";
      log.Add(label);
    }));
    p.after = SteadyClock::now();
    posts.push_back(p);
  }
  hold.Open();
  ASSERT_TRUE(log.WaitForCount(plan.size()));
  runner.Close();

  const auto ran = log.Labels();
  auto position = [&](const std::string& label) { return std::find(ran.begin(), ran.end(), label) - ran.begin(); };
  for (size_t i = 0; i < posts.size(); i++) {
    for (size_t j = 0; j < posts.size(); j++) {
      if (i == j) continue;
      const auto latestDueI = posts[i].after + std::max(posts[i].delay, SteadyClock::duration::zero());
      const auto earliestDueJ = posts[j].before + std::max(posts[j].delay, SteadyClock::duration::zero());
      // Equal due times are enough when i was posted first, since ties run in post order. For the
      // two 20ms tasks, the first one's after is no later than the second one's before, so their
      // order is known; with i and j swapped it is not, and the pair is skipped. "now" against
      // "60ms" is checked only if the posts took less than 60ms.
      const bool known = i < j ? latestDueI <= earliestDueJ : latestDueI < earliestDueJ;
      if (known) {
        EXPECT_LT(position(posts[i].label), position(posts[j].label)) << posts[i].label << " before " << posts[j].label;
      }
    }
  }
}

TEST(SerialTaskRunnerTest, CloseDropsPendingTasksAndJoinsTheRunningOne) {
  SerialTaskRunner runner("closing");
  Gate running;
  std::atomic<bool> returned = false, droppedRan = false;
  ASSERT_TRUE(runner.Post([&] {
    running.Open();
    // Blocks the only thread until Close cancels the context, so the three tasks below stay
    // pending, even the 1ms one once it is due.
    EXPECT_TRUE(runner.Ctx().WaitFor(kWaitLimit)) << "Close did not cancel the runner's context";
    returned = true;
  }));
  auto captured = std::make_shared<int>(0);
  ASSERT_TRUE(runner.Post([&, captured] { droppedRan = true; }));
  ASSERT_TRUE(runner.PostDelayed(1ms, [&, captured] { droppedRan = true; }));
  ASSERT_TRUE(runner.PostDelayed(1h, [&, captured] { droppedRan = true; }));
  ASSERT_TRUE(running.Wait());
  // Close empties the queue before it cancels, so the thread finds nothing left to run when the
  // first task returns.
  runner.Close();
  EXPECT_TRUE(returned) << "Close returned before the running task";
  EXPECT_FALSE(droppedRan);
  // Each pending task held a copy; a count of 1 means their functions are destroyed and only the
  // local pointer is left.
  EXPECT_EQ(captured.use_count(), 1) << "the dropped tasks were kept";
}

TEST(SerialTaskRunnerTest, PostAfterCloseIsRefused) {
  SerialTaskRunner runner("refusing");
  runner.Close();
  EXPECT_TRUE(runner.Ctx().Done());
  auto captured = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_FALSE(runner.Post([&, captured] { ran = true; }));
  EXPECT_FALSE(runner.Post("named", [&, captured] { ran = true; }));
  EXPECT_FALSE(runner.PostDelayed(0s, [&, captured] { ran = true; }));
  // A refused post must let go of its function too, or the count would stay above 1.
  EXPECT_EQ(captured.use_count(), 1);
  runner.Close();
  EXPECT_FALSE(ran);
}

TEST(SerialTaskRunnerTest, CloseTwiceAndFromTwoThreadsReturnsOnlyOnceTheTaskHasEnded) {
  SerialTaskRunner runner("two closers");
  Gate release;
  std::atomic<bool> ended = false;
  ASSERT_TRUE(runner.Post([&] {
    EXPECT_TRUE(release.Wait());  // ignores the runner's context
    ended = true;
  }));
  ASSERT_TRUE(release.WaitArrived(1));
  std::atomic<bool> endedAtReturn[2] = {false, false};
  // Starts at 99 so that a closer that stored nothing cannot pass for the expected 0.
  std::atomic<size_t> threadsAtReturn[2] = {99, 99};
  {
    auto closer = [&](int i) {
      // i is copied because closer may return, ending its parameter, while the thread still runs.
      return std::jthread([&, i] {
        runner.Close();
        endedAtReturn[i] = ended.load();
        threadsAtReturn[i] = thread_testing::CountThreadsNamed("two closers");
      });
    };
    std::jthread a = closer(0), b = closer(1);
    release.Open();
  }
  for (int i : {0, 1}) {
    EXPECT_TRUE(endedAtReturn[i]) << i;
    EXPECT_EQ(threadsAtReturn[i].load(), 0u) << i << ": Close returned before the thread had ended";
  }
  runner.Close();
}

// The thread leaves the process before Close returns, whether it was running a task or had ended
// for want of tasks: its end (thread-local destructors, here a slow one) follows the end of its
// loop, and a thread seen alive after Close is a race its caller can lose.
TEST(SerialTaskRunnerTest, CloseReturnsOnlyOnceTheThreadHasLeftTheProcess) {
  struct slowExit {
    // Keeps the thread alive for 50ms after its loop has set running to false, so a Close that
    // waited only for the loop would return too soon.
    ~slowExit() { std::this_thread::sleep_for(50ms); }
  };
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "after the thread went idle" : "right after a task");
    // With the default limit of 30s the thread is still in its loop when Close comes; with 1ms it
    // leaves the loop by itself first.
    SerialTaskRunner runner("leaves", idle ? 1ms : SerialTaskRunner::kIdleLimit);
    Gate ran;
    ASSERT_TRUE(runner.Post([&] {
      [[maybe_unused]] static thread_local slowExit atExit;
      ran.Open();
    }));
    ASSERT_TRUE(ran.Wait());
    if (idle) {
      // Threads() drops to 0 as the loop ends, while the destructor may still be sleeping: Close
      // then has no loop to wait for but must still join.
      const auto until = SteadyClock::now() + kWaitLimit;
      while (runner.Threads() != 0 && SteadyClock::now() < until) std::this_thread::sleep_for(1ms);
    }
    runner.Close();
    EXPECT_EQ(thread_testing::CountThreadsNamed("leaves"), 0u);
  }
}

TEST(SerialTaskRunnerTest, CloseFromItsOwnTaskReturnsAtOnceAndDropsTheRest) {
  SerialTaskRunner runner("self closing");
  Gate closed;
  std::atomic<bool> laterRan = false, postRefused = false;
  Gate hold;
  Hold(runner, hold);
  ASSERT_TRUE(runner.Post([&] {
    runner.Close();  // does not wait for itself
    postRefused = !runner.Post([] {});
    closed.Open();
  }));
  ASSERT_TRUE(runner.Post([&] { laterRan = true; }));
  hold.Open();
  ASSERT_TRUE(closed.Wait());
  runner.Close();  // joins
  // The outer Close returned after the loop had ended, so laterRan can no longer change.
  EXPECT_TRUE(postRefused);
  EXPECT_FALSE(laterRan);
}

TEST(SerialTaskRunnerTest, DestroyedByItsOwnTaskTheThreadEndsByItself) {
  Gate destroyed, released;
  auto runner = std::make_shared<SerialTaskRunner>("last owner");
  // Signals once the task's function, and the runner reference it held, is gone.
  std::shared_ptr<void> onRelease(nullptr, [&](void*) { released.Open(); });
  // The captures of a lambda that is not mutable are const, so the task resets the runner through
  // this shared holder.
  struct holder {
    std::shared_ptr<SerialTaskRunner> runner;
  };
  auto h = std::make_shared<holder>(holder{runner});
  ASSERT_TRUE(runner->Post([h, onRelease, &destroyed] {
    h->runner.reset();  // the last reference: the runner is destroyed here, on its own thread
    destroyed.Open();
  }));
  // The deleter runs when the last copy goes, so the test gives up its own and leaves the task's
  // to decide.
  onRelease.reset();
  h.reset();
  runner.reset();
  ASSERT_TRUE(destroyed.Wait());
  EXPECT_TRUE(released.Wait()) << "the thread did not finish its last task";
}

TEST(SerialTaskRunnerTest, TheThreadEndsWhenIdleButNotWhileATaskIsDueAndComesBackWithThePost) {
  SerialTaskRunner runner("idle ends", 20ms);
  EXPECT_EQ(runner.Threads(), 0u) << "no thread before the first post";
  // Due long after the idle limit: the thread waits for it instead of ending.
  Gate ran;
  // While a task is queued the loop waits for its due time, not for the idle limit, so the 20ms do
  // not end the thread during the 200ms.
  ASSERT_TRUE(runner.PostDelayed(200ms, [&] { ran.Open(); }));
  ASSERT_TRUE(ran.Wait());
  const auto until = SteadyClock::now() + kWaitLimit;
  while (runner.Threads() != 0 && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(runner.Threads(), 0u) << "the idle thread did not end";
  Gate again;
  std::string threadName;
  // The old thread has left its loop, so this post joins it and starts another, which sets its
  // name and currentRunner afresh.
  ASSERT_TRUE(runner.Post([&] {
    char buf[64] = {};
    EXPECT_EQ(::pthread_getname_np(::pthread_self(), buf, sizeof buf), 0);
    threadName = buf;
    EXPECT_TRUE(runner.RunsTasksOnCurrentThread());
    again.Open();
  }));
  ASSERT_TRUE(again.Wait());
  EXPECT_EQ(threadName, "idle ends");
  runner.Close();
  EXPECT_EQ(runner.Threads(), 0u);
}

TEST(SerialTaskRunnerTest, AnExceptionIsReportedUnderTheTaskNameAndTheRunnerGoesOn) {
  std::mutex mu;
  std::vector<std::string> reports;
  // Called on the runner's thread, hence the lock. Declared before the runner, it stays in place
  // until the runner is destroyed.
  ScopedUncaughtHandler handler([&](std::string_view where, std::string_view what) {
    std::lock_guard lock(mu);
    reports.push_back(std::string(where) + ": " + std::string(what));
  });
  SerialTaskRunner runner("reporting");
  Gate after;
  ASSERT_TRUE(runner.Post("thrower", [] { throw std::runtime_error("bad thing"); }));
  // With no task name, the report carries the runner's, "reporting".
  ASSERT_TRUE(runner.Post([] { throw std::runtime_error("unnamed"); }));
  ASSERT_TRUE(runner.Post([&] { after.Open(); }));
  ASSERT_TRUE(after.Wait());
  runner.Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, (std::vector<std::string>{"thrower: bad thing", "reporting: unnamed"}));
}

}  // namespace
}  // namespace orvanta
