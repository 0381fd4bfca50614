/*
 * Checks how the pool starts, reuses, retires and joins its workers. Jobs hands out functions that
 * block on a shared gate, so a test can freeze the pool with a known number running, look at it,
 * then open the gate. Jobs' own counts are awaited through its condition variable; the pool's
 * counts signal nothing and are polled with Eventually.
 */
#include "utils/on_demand_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "utils/thread_testing.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;

// Stand-ins for connections: each holds until the gate opens and counts how many run at once.
class Jobs {
 public:
  std::function<void()> Held() {
    return [this] {
      std::unique_lock lock(mu_);
      maxRunning_ = std::max(maxRunning_, ++running_);
      threads_.insert(std::this_thread::get_id());
      changed_.notify_all();
      // Waiting releases mu_, so several functions can be held at once. With the gate already open
      // this returns immediately.
      changed_.wait(lock, [&] { return open_; });
      --running_;
      ++done_;
      changed_.notify_all();
    };
  }
  // The gate never closes again: functions that start later run straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (within a minute) until pred holds of the counts.
  bool WaitFor(const std::function<bool(int running, int done)>& pred) {
    std::unique_lock lock(mu_);
    // pred runs with mu_ held, so it must not call back into Jobs.
    return changed_.wait_for(lock, 60s, [&] { return pred(running_, done_); });
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }
  size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0, maxRunning_ = 0, done_ = 0;
  std::set<std::thread::id> threads_;
};

bool Eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return cond();
}

TEST(OnDemandThreadsTest, WorkersStartAsWorkArrivesUpToTheLimit) {
  OnDemandThreads pool("od limit", 3, 60s);
  EXPECT_EQ(pool.Workers(), 0u) << "no worker before the first function";
  Jobs jobs;
  for (int i = 0; i < 5; i++) pool.Enqueue(jobs.Held());
  // Three functions hold the three workers and two stay queued, so the counts below are stable
  // until the gate opens.
  ASSERT_TRUE(jobs.WaitFor([](int running, int) { return running == 3; }));
  EXPECT_EQ(pool.Workers(), 3u);
  EXPECT_EQ(thread_testing::CountThreadsNamed("od limit"), 3u) << "the workers carry the pool's name";
  jobs.Open();
  ASSERT_TRUE(jobs.WaitFor([](int, int done) { return done == 5; }));
  EXPECT_EQ(jobs.MaxRunning(), 3) << "the functions past the limit waited for a worker";
  EXPECT_EQ(pool.Workers(), 3u) << "the workers wait for more";
}

// Each round waits until the worker is counted as waiting. Otherwise the next Enqueue could find 0
// waiting against 1 queued function and start a second worker.
TEST(OnDemandThreadsTest, AWaitingWorkerTakesTheNextFunction) {
  OnDemandThreads pool("test", 8, 60s);
  Jobs jobs;
  jobs.Open();
  for (int i = 1; i <= 4; i++) {
    pool.Enqueue(jobs.Held());
    ASSERT_TRUE(jobs.WaitFor([&](int, int done) { return done == i; }));
    // The worker counts itself waiting just after its job returns.
    ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 1; }));
    EXPECT_EQ(pool.Workers(), 1u);
  }
  EXPECT_EQ(jobs.Threads(), 1u) << "one after the other, on one thread";
}

TEST(OnDemandThreadsTest, AWorkerIdlePastItsLimitEnds) {
  OnDemandThreads pool("test", 4, 20ms);
  Jobs jobs;
  jobs.Open();
  pool.Enqueue(jobs.Held());
  ASSERT_TRUE(jobs.WaitFor([](int, int done) { return done == 1; }));
  // Workers() also joins and removes ended workers, so the polling itself brings the count down to
  // 0.
  EXPECT_TRUE(Eventually([&] { return pool.Workers() == 0; }));
  pool.Enqueue(jobs.Held());
  EXPECT_TRUE(jobs.WaitFor([](int, int done) { return done == 2; })) << "later work starts a worker again";
}

TEST(OnDemandThreadsTest, ShutdownRunsWhatIsQueuedThenJoins) {
  OnDemandThreads pool("test", 1, 60s);
  Jobs jobs;
  for (int i = 0; i < 3; i++) pool.Enqueue(jobs.Held());
  ASSERT_TRUE(jobs.WaitFor([](int running, int) { return running == 1; }));
  // Shutdown blocks until the held function returns, so it needs its own thread while this one
  // opens the gate. Either may come first: queued functions run even after shutdown begins.
  std::thread stopping([&] { pool.Shutdown(); });
  jobs.Open();
  stopping.join();
  EXPECT_TRUE(jobs.WaitFor([](int, int done) { return done == 3; }));
  EXPECT_EQ(pool.Workers(), 0u);
  pool.Shutdown();  // again: nothing left to do
}

}  // namespace
}  // namespace orvanta
