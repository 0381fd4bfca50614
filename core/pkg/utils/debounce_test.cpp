#include "utils/debounce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/gate_testing.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;

// The timeout is far above the time between two calls of a burst, so the burst ends before any
// timer could fire; the tests wait on signals, never on the clock.
constexpr auto kTimeout = 300ms;

using gate_testing::Gate;

// A runner whose tasks run only when the test says so, whatever their delay.
class manualRunner final : public TaskRunner {
 public:
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Runs the tasks posted so far, in post order; the number run.
  size_t RunPosted() {
    std::vector<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    return tasks.size();
  }
  std::vector<SteadyClock::duration> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 protected:
  bool post(std::string, SteadyClock::duration delay, Task fn) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    delays_.push_back(delay);
    tasks_.push_back(std::move(fn));
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<Task> tasks_;
  std::vector<SteadyClock::duration> delays_;
  bool closed_ = false;
};

TEST(DebouncerTest, OnlyTheLastCallOfABurstRuns) {
  std::atomic<int> first = 0, second = 0, last = 0;
  std::latch ran(1);
  {
    auto d = NewDebouncer(kTimeout);
    d->Debounce([&](const Context&) { first++; });
    d->Debounce([&](const Context&) { second++; });
    d->Debounce([&](const Context& ctx) {
      EXPECT_FALSE(ctx.Done());
      last++;
      ran.count_down();
    });
    ran.wait();
  }  // joins every timer thread
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(last.load(), 1);
}

TEST(DebouncerTest, CancelDropsThePendingRun) {
  std::atomic<int> runs = 0;
  {
    auto d = NewDebouncer(kTimeout);
    d->Debounce([&](const Context&) { runs++; });
    d->Cancel();
    d->Cancel();  // nothing stored: does nothing
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(DebouncerTest, DebounceAfterStartCancelsTheRunningOne) {
  std::latch started(1), secondRan(1);
  Context firstCtx;
  auto d = NewDebouncer(1ms);
  d->Debounce([&](const Context& ctx) {
    firstCtx = ctx;
    started.count_down();
    ctx.Wait();  // goes on until it notices
  });
  started.wait();
  EXPECT_FALSE(firstCtx.Done());
  d->Debounce([&](const Context& ctx) {
    EXPECT_FALSE(ctx.Done());
    secondRan.count_down();
  });
  EXPECT_TRUE(Is(firstCtx.Err(), ErrorKind::Cancelled));
  secondRan.wait();
}

TEST(DebouncerTest, CancelAfterStartCancelsTheRun) {
  std::latch started(1);
  Context runCtx;
  auto d = NewDebouncer(1ms);
  d->Debounce([&](const Context& ctx) {
    runCtx = ctx;
    started.count_down();
    ctx.Wait();
  });
  started.wait();
  EXPECT_FALSE(runCtx.Done());
  d->Cancel();
  EXPECT_TRUE(runCtx.Done());
}

TEST(DebouncerTest, TimersRunOnTheGivenRunnerAndTheRunsOnThreadsOfTheirOwn) {
  auto runner = std::make_shared<manualRunner>();
  std::atomic<int> first = 0;
  Gate lastRan;
  {
    Debouncer d(kTimeout, runner);
    d.Debounce([&](const Context&) { first++; });
    d.Debounce([&](const Context&) {
      EXPECT_FALSE(runner->Closed());
      lastRan.Open();
    });
    EXPECT_EQ(runner->Delays(), (std::vector<SteadyClock::duration>{kTimeout, kTimeout}));
    EXPECT_EQ(runner->RunPosted(), 2u);  // the first timer was stopped: only the second starts a run
    EXPECT_TRUE(lastRan.Wait());
  }
  EXPECT_EQ(first.load(), 0);
  EXPECT_FALSE(runner->Closed()) << "the debouncer closed a runner it was given";
}

TEST(DebouncerTest, ANewerRunDoesNotWaitForAnOlderCancelledOne) {
  auto runner = std::make_shared<manualRunner>();
  Debouncer d(1ms, runner);
  Gate firstStarted, firstEnds, secondRan;
  d.Debounce([&](const Context& ctx) {
    firstStarted.Open();
    EXPECT_TRUE(ctx.WaitFor(gate_testing::kWaitLimit));
    EXPECT_TRUE(firstEnds.Wait());  // still running after its cancellation
  });
  runner->RunPosted();
  ASSERT_TRUE(firstStarted.Wait());
  d.Debounce([&](const Context& ctx) {
    EXPECT_FALSE(ctx.Done());
    secondRan.Open();
  });
  runner->RunPosted();
  EXPECT_TRUE(secondRan.Wait()) << "the newer run waited for the older one";
  firstEnds.Open();
}

TEST(DebouncerTest, CloseDropsThePendingRunAndRefusesLaterOnes) {
  auto runner = std::make_shared<manualRunner>();
  std::atomic<int> runs = 0;
  auto d = NewDebouncer(kTimeout, runner);
  d->Debounce([&](const Context&) { runs++; });
  d->Close();
  d->Close();
  d->Debounce([&](const Context&) { runs++; });
  EXPECT_EQ(runner->Delays().size(), 1u) << "a closed debouncer armed a timer";
  d.reset();
  EXPECT_EQ(runner->RunPosted(), 1u);  // the stopped timer's task outlives the debouncer
  EXPECT_EQ(runs.load(), 0);
}

TEST(DebouncerTest, CloseCancelsAStartedRunAndJoinsIt) {
  Gate started;
  std::atomic<bool> ended = false;
  auto d = NewDebouncer(1ms);
  d->Debounce([&](const Context& ctx) {
    started.Open();
    EXPECT_TRUE(ctx.WaitFor(gate_testing::kWaitLimit));
    ended = true;
  });
  ASSERT_TRUE(started.Wait());
  d->Close();
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace orvanta
