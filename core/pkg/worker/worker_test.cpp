#include "worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils/gate_testing.h"
#include "utils/thread_testing.h"

namespace orvanta::worker {
namespace {

using namespace std::chrono_literals;
using gate_testing::Gate;

// Bounds a wait that only a broken pool would make long.
constexpr auto kPatience = 10s;
// Polls until cond holds; false when kPatience passes first.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Counts jobs running at once and remembers the highest count.
struct Gauge {
  std::atomic<int> now = 0;
  std::atomic<int> max = 0;

  void Enter() {
    int v = ++now;
    int m = max.load();
    while (v > m && !max.compare_exchange_weak(m, v)) {
    }
  }
  void Leave() { --now; }
};

TEST(WorkerPoolTest, RunsEveryJobInSubmissionOrderWithOneWorker) {
  auto pool = NewWorkerPool(Context::Background(), 1);
  pool->Start();
  std::vector<int> order;
  for (int i = 0; i < 100; i++) pool->Submit([&order, i](const Context&) { order.push_back(i); });
  pool->Wait();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(order[i], i);
}

TEST(WorkerPoolTest, LimitsHoldUnderLoad) {
  struct Case {
    int workers, maxVideo, maxGlobal;
    int wantGlobal, wantVideo;  // caps observed by the jobs; 0 means no cap
  };
  // The upload loop's configurations (global 5; video 1 below five workers, else 2), and a pool
  // without limits.
  const Case cases[] = {{4, 1, 5, 5, 1}, {8, 2, 5, 5, 2}, {2, 1, 5, 5, 1}, {6, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, video " << c.maxVideo << ", global " << c.maxGlobal);
    auto pool = NewWorkerPoolWithLimits(Context::Background(), c.workers, c.maxVideo, c.maxGlobal);
    pool->Start();
    Gauge slotted, video;
    std::atomic<int> plainRuns = 0, runs = 0;
    for (int i = 0; i < 300; i++) {
      bool isVideo = i % 3 == 0;
      auto job = [&, isVideo](const Context&) {
        slotted.Enter();
        if (isVideo) video.Enter();
        std::this_thread::sleep_for(50us);
        if (isVideo) video.Leave();
        slotted.Leave();
        runs++;
      };
      if (isVideo) {
        pool->SubmitVideo(job);
      } else {
        pool->SubmitPhoto(job);
      }
      if (i % 10 == 0) pool->Submit([&](const Context&) { plainRuns++; });
    }
    pool->Wait();
    EXPECT_EQ(runs.load(), 300);
    EXPECT_EQ(plainRuns.load(), 30);
    EXPECT_LE(slotted.max.load(), c.wantGlobal ? c.wantGlobal : c.workers);
    EXPECT_LE(video.max.load(), c.wantVideo ? c.wantVideo : c.workers);
  }
}

TEST(WorkerPoolTest, GlobalLimitIsReachedNotExceeded) {
  // Ten blocking photo jobs on eight workers: exactly five get in.
  auto pool = NewWorkerPoolWithLimits(Context::Background(), 8, 0, 5);
  pool->Start();
  Gauge gauge;
  Gate gate;
  for (int i = 0; i < 10; i++) {
    pool->SubmitPhoto([&](const Context&) {
      gauge.Enter();
      EXPECT_TRUE(gate.Wait());
      gauge.Leave();
    });
  }
  ASSERT_TRUE(gate.WaitArrived(5));
  // The three other workers have taken a job each and wait for a slot; two jobs are queued.
  ASSERT_TRUE(eventually([&] {
    auto load = pool->CurrentLoad();
    return load.WaitingForGlobalSlot == 3 && load.Queued == 2;
  }));
  EXPECT_EQ(gate.Arrived(), 5);
  gate.Open();
  pool->Wait();
  EXPECT_EQ(gate.Arrived(), 10);
  EXPECT_EQ(gauge.max.load(), 5);
}

TEST(WorkerPoolTest, WaitingVideoJobHoldsItsGlobalSlot) {
  // Global 2, video 1: video A runs, video B holds the second global slot while it waits for the
  // video slot, so photo P cannot start before A ends although a worker is free.
  auto pool = NewWorkerPoolWithLimits(Context::Background(), 3, 1, 2);
  pool->Start();
  Gate gate;
  std::atomic<bool> bRan = false, pRan = false;
  pool->SubmitVideo([&](const Context&) { EXPECT_TRUE(gate.Wait()); });
  ASSERT_TRUE(gate.WaitArrived(1));
  pool->SubmitVideo([&](const Context&) { bRan = true; });
  // B has taken its global slot once it waits for the video slot; only then is P queued, or P
  // could take the slot first.
  ASSERT_TRUE(eventually([&] { return pool->CurrentLoad().WaitingForVideoSlot == 1; }));
  pool->SubmitPhoto([&](const Context&) { pRan = true; });
  ASSERT_TRUE(eventually([&] { return pool->CurrentLoad().WaitingForGlobalSlot == 1; }));
  EXPECT_FALSE(bRan);
  EXPECT_FALSE(pRan);
  gate.Open();
  pool->Wait();
  EXPECT_TRUE(bRan);
  EXPECT_TRUE(pRan);
}

TEST(WorkerPoolTest, WithoutLimitsJobsTakeNoSlot) {
  // Eight video jobs that all wait for each other can only finish if none waits for a slot.
  auto pool = NewWorkerPool(Context::Background(), 8);
  pool->Start();
  Gate gate;
  for (int i = 0; i < 4; i++) pool->SubmitVideo([&](const Context&) { EXPECT_TRUE(gate.Wait()); });
  for (int i = 0; i < 4; i++) pool->SubmitPhoto([&](const Context&) { EXPECT_TRUE(gate.Wait()); });
  EXPECT_TRUE(gate.WaitArrived(8));
  gate.Open();
  pool->Wait();
}

TEST(WorkerPoolTest, FullQueueBlocksSubmitterUntilAWorkerTakesAJob) {
  auto pool = NewWorkerPool(Context::Background(), 1);
  pool->Start();
  Gate gate;
  std::atomic<int> runs = 0;
  pool->Submit([&](const Context&) { EXPECT_TRUE(gate.Wait()); });
  ASSERT_TRUE(gate.WaitArrived(1));
  for (size_t i = 0; i < WorkerPool::kQueueCapacity; i++) pool->Submit([&](const Context&) { runs++; });
  std::atomic<bool> returned = false;
  std::jthread submitter([&] {
    pool->Submit([&](const Context&) { runs++; });
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return pool->CurrentLoad().BlockedSubmitters == 1; }));
  EXPECT_FALSE(returned);
  gate.Open();
  submitter.join();
  pool->Wait();
  EXPECT_EQ(runs.load(), int(WorkerPool::kQueueCapacity) + 1);
}

TEST(WorkerPoolTest, CancellationDropsQueuedJobsAndReleasesBlockedSubmitter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pool = NewWorkerPoolWithLimits(ctx, 1, 1, 5);
  pool->Start();
  Gate gate;
  std::atomic<int> runs = 0;
  std::atomic<bool> runningSawCancel = false;
  pool->SubmitVideo([&](const Context& jobCtx) {
    EXPECT_TRUE(gate.Wait());
    runningSawCancel = jobCtx.Done();  // a running job goes on and notices the end itself
  });
  ASSERT_TRUE(gate.WaitArrived(1));
  for (size_t i = 0; i < WorkerPool::kQueueCapacity; i++) pool->SubmitPhoto([&](const Context&) { runs++; });
  std::jthread submitter([&] { pool->Submit([&](const Context&) { runs++; }); });
  cancel();
  submitter.join();  // woken by the cancellation, whether or not it had blocked yet
  pool->Submit([&](const Context&) { runs++; });  // after the end: returns, never runs
  gate.Open();
  pool->Wait();
  EXPECT_TRUE(runningSawCancel);
  EXPECT_EQ(runs.load(), 0);
}

TEST(WorkerPoolTest, IdleWorkersEndOnCancellation) {
  auto workers = [] { return thread_testing::CountThreadsNamed("worker pool"); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pool = NewWorkerPool(ctx, 4);
  pool->Start();
  ASSERT_TRUE(eventually([&] { return workers() == 4; })) << workers() << " workers";
  cancel();
  // The workers end by themselves, before Wait closes the queue.
  EXPECT_TRUE(eventually([&] { return workers() == 0; })) << workers() << " workers";
  pool->Wait();
}

TEST(WorkerPoolTest, ThrowingJobGivesBackItsSlotsAndTheWorkerGoesOn) {
  auto pool = NewWorkerPoolWithLimits(Context::Background(), 1, 1, 1);
  pool->Start();
  std::atomic<int> runs = 0;
  pool->SubmitVideo([](const Context&) { throw std::runtime_error("transcoder crashed"); });
  pool->SubmitPhoto([](const Context&) { throw std::runtime_error("decoder crashed"); });
  pool->SubmitVideo([&](const Context&) { runs++; });
  pool->SubmitPhoto([&](const Context&) { runs++; });
  pool->Wait();
  EXPECT_EQ(runs.load(), 2);
}

TEST(WorkerPoolTest, SubmitAfterWaitIsABrokenInvariant) {
  auto pool = NewWorkerPool(Context::Background(), 1);
  pool->Start();
  pool->Wait();
  EXPECT_THROW(pool->Submit([](const Context&) {}), std::logic_error);
}

}  // namespace
}  // namespace orvanta::worker
