/*
 * Checks the promises of Executor: accepted work runs once, Close cancels and joins, escaped
 * exceptions are reported, and threads carry the name of their work. The ExecutorTest cases run in
 * both forms, chosen by a bool parameter, while the ReusingExecutorTest cases cover thread reuse,
 * the limit, queueing and idle ends. Gates and the Recorder hold work at known points, so the
 * checks rest on observed states rather than on guessed delays.
 */
#include "utils/executor.h"
#include "utils/process_testing.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "utils/thread_testing.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using process_testing::ScopedUncaughtHandler;

// Every test of the contract runs with both forms: a thread per Go, and reusing threads.
class ExecutorTest : public ::testing::TestWithParam<bool> {
 protected:
  // A limit of 8 lets the four blocked waiters of the first test run at once, and the 60 second
  // idle limit is long enough that waiting threads are not expected to end during a test.
  std::unique_ptr<Executor> make(const Context& parent = Context::Background()) {
    if (!GetParam()) return std::make_unique<Executor>(parent);
    return std::make_unique<Executor>(parent, Executor::Reuse{.idleName = "reusing", .limit = 8, .idleLimit = 60s});
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, ExecutorTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Reusing" : "ThreadPerGo";
});

TEST_P(ExecutorTest, CloseCancelsAndJoins) {
  std::atomic<int> finished = 0;
  {
    auto ex = make();
    for (int i = 0; i < 4; i++) {
      ASSERT_OK(ex->Go("waiter", [&](const Context& ctx) {
        // This blocks until the context is cancelled, so Close could not return if it joined
        // before cancelling.
        ctx.Wait();
        finished++;
      }));
    }
    ex->Close();
    EXPECT_EQ(finished.load(), 4);
    EXPECT_EQ(ex->Go("late", [](const Context&) {}).Text(), "executor closed");
  }
}

TEST_P(ExecutorTest, CloseFromTwoThreadsAtOnceReturnsOnlyOnceTheWorkHasEnded) {
  auto owned = make();
  Executor& ex = *owned;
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
      // Each caller reads the flag right after its own Close returns, so a Close that came back
      // before the work ended would record false.
      endedAtReturn[0] = ended.load();
    });
    std::jthread b([&] {
      ex.Close();
      endedAtReturn[1] = ended.load();
    });
    // Cancelling is the first step of Close, so this wait shows that a Close has begun before the
    // gate lets the work end.
    ASSERT_TRUE(ex.Ctx().WaitFor(gate_testing::kWaitLimit));
    release.Open();
  }
  // The jthreads join at the end of the block above, so both results are written by now.
  EXPECT_TRUE(endedAtReturn[0]);
  EXPECT_TRUE(endedAtReturn[1]);
}

TEST_P(ExecutorTest, CloseFromItsOwnThreadRefusesLaterWorkWithoutWaitingForItself) {
  auto owned = make();
  Executor& ex = *owned;
  gate_testing::Gate closed;
  std::atomic<bool> sawCancel = false;
  Error late;
  ASSERT_OK(ex.Go("self closing", [&](const Context& ctx) {
    ex.Close();
    sawCancel = ctx.Done();
    // The Close two steps earlier has already set closed_, so this is refused although the calling
    // thread is still running.
    late = ex.Go("late", [](const Context&) {});
    closed.Open();
  }));
  ASSERT_TRUE(closed.Wait());
  // The gate opens from inside the work, so the thread may still be finishing. Joining it first
  // makes the plain variable late ready to read.
  ex.Close();  // joins it
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(late.Text(), "executor closed");
}

TEST_P(ExecutorTest, ParentCancellationReachesWork) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto ex = make(parent);
  std::atomic<bool> sawCancel = false;
  ASSERT_OK(ex->Go("w", [&](const Context& ctx) {
    ctx.Wait();
    sawCancel = Is(ctx.Err(), ErrorKind::Cancelled);
  }));
  // The parent is cancelled before the executor is closed; Close then joins, which settles
  // sawCancel.
  cancel();
  ex->Close();
  EXPECT_TRUE(sawCancel);
}

TEST_P(ExecutorTest, ExceptionIsReportedNotTerminating) {
  std::mutex mu;
  std::string where, what;
  {
    // The handler is declared before the executor, so the executor is destroyed first and its
    // thread is joined while the handler is still installed.
    ScopedUncaughtHandler handler([&](std::string_view w, std::string_view t) {
      std::lock_guard lock(mu);
      where = w;
      what = t;
    });
    auto ex = make();
    ASSERT_OK(ex->Go("thrower", [](const Context&) { throw std::runtime_error("bad thing"); }));
  }
  // With the scope over, no handler is installed, which is also the state the process starts in.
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

TEST_P(ExecutorTest, ThreadsCarryTheNameOfTheirWorkCutTo15Bytes) {
  struct testCase {
    std::string name, want;
  };
  // Fourteen letters and a two-byte letter make 16 bytes. A cut at 15 would split that letter, so
  // the name goes back to 14. In the next case the letter ends exactly at byte 15, and just the
  // final "s" is dropped.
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
    auto ex = make();
    // The name is read from inside the work, since a reusing thread takes its idle name again
    // afterwards. Close joins before seen is compared.
    ASSERT_OK(ex->Go(tc.name, [&](const Context&) { seen = currentThreadName(); }));
    ex->Close();
    EXPECT_EQ(seen, tc.want);
  }
}

TEST_P(ExecutorTest, ManyShortTasksAreReaped) {
  auto ex = make();
  std::atomic<int> runs = 0;
  // In the reusing form 200 pieces can outrun the 8 threads and queue; in the other form Go reaps
  // finished threads as it goes. The exact count shows that none was lost or run twice.
  for (int i = 0; i < 200; i++) ASSERT_OK(ex->Go("short", [&](const Context&) { runs++; }));
  ex->Close();
  EXPECT_EQ(runs.load(), 200);
}

// ---- the reusing form ----

// Waits (within a minute) until cond holds; whether it does.
bool eventually(const std::function<bool()>& cond) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last try counts a condition that came true during the final sleep.
  return cond();
}

// Work that records where and in which order it ran, and counts how much of it runs at once.
class Recorder {
 public:
  // The returned work keeps pointers to this recorder and to the gate, so both must outlive it.
  std::function<void(const Context&)> Job(int index, gate_testing::Gate* hold = nullptr) {
    return [this, index, hold](const Context&) {
      {
        std::lock_guard lock(mu_);
        // The running count goes up before the hold and down after it, so most_ ends as the
        // largest number of pieces that overlapped.
        most_ = std::max(most_, ++running_);
        threads_.insert(std::this_thread::get_id());
        order_.push_back(index);
      }
      if (hold) {
        EXPECT_TRUE(hold->Wait());
      }
      std::lock_guard lock(mu_);
      --running_;
      ++done_;
      // Notifying under the lock means WaitDone cannot return, and the recorder cannot then be
      // destroyed, while this call still uses cv_.
      cv_.notify_all();
    };
  }
  bool WaitDone(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return done_ >= n; });
  }
  int Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }
  size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }
  std::vector<int> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0, most_ = 0, done_ = 0;
  std::set<std::thread::id> threads_;
  std::vector<int> order_;
};

TEST(ReusingExecutorTest, AThreadWaitingForWorkTakesTheNext) {
  Executor ex(Context::Background(), {.idleName = "reuse next", .limit = 8, .idleLimit = 60s});
  Recorder rec;
  // Each round waits until the thread is idle again before the next Go; otherwise a second thread
  // could rightly be started and the count of 1 would fail.
  for (int i = 0; i < 50; i++) {
    ASSERT_OK(ex.Go("short", rec.Job(i)));
    ASSERT_TRUE(rec.WaitDone(i + 1));
    // The thread counts itself waiting just after its work returns.
    ASSERT_TRUE(eventually([&] { return ex.WaitingThreads() == 1; }));
    EXPECT_EQ(ex.Threads(), 1u);
  }
  EXPECT_EQ(rec.Threads(), 1u) << "fifty pieces of work, one after the other, on one thread";
  EXPECT_EQ(thread_testing::CountThreadsNamed("reuse next"), 1u) << "a waiting thread carries the idle name";
  ex.Close();
  EXPECT_EQ(ex.Threads(), 0u);
  EXPECT_EQ(thread_testing::CountThreadsNamed("reuse next"), 0u);
}

TEST(ReusingExecutorTest, ThreadsStayWithinTheLimitAndWorkPastItRunsInOrder) {
  struct testCase {
    size_t limit;
    int work;
  };
  for (const testCase tc : {testCase{1, 6}, testCase{3, 12}}) {
    SCOPED_TRACE(testing::Message() << "limit " << tc.limit);
    Executor ex(Context::Background(), {.idleName = "reuse limit", .limit = tc.limit, .idleLimit = 60s});
    Recorder rec;
    gate_testing::Gate hold;
    // Go does not wait for a free thread, so the loop submits all the work even while the gate
    // holds the first pieces.
    for (int i = 0; i < tc.work; i++) ASSERT_OK(ex.Go("held", rec.Job(i, &hold)));
    // Once this many pieces stand at the gate, the allowed threads are all busy. With a limit of 3
    // and 12 pieces, nine are still waiting for a thread.
    ASSERT_TRUE(hold.WaitArrived(int(tc.limit)));
    EXPECT_EQ(ex.Threads(), tc.limit);
    EXPECT_EQ(thread_testing::CountThreadsNamed("held"), tc.limit);
    hold.Open();
    ASSERT_TRUE(rec.WaitDone(tc.work));
    EXPECT_EQ(rec.Most(), int(tc.limit)) << "the work past the limit waited for a thread";
    EXPECT_LE(rec.Threads(), tc.limit);
    // Order is checked for a single thread alone; with three, pieces can reach the recorder's lock
    // in a different order than they were started.
    if (tc.limit == 1) {
      EXPECT_EQ(rec.Order(), std::vector<int>({0, 1, 2, 3, 4, 5}));
    }
  }
}

TEST(ReusingExecutorTest, LongWorkHoldsUpNoOtherWork) {
  Executor ex(Context::Background(), {.idleName = "reuse long", .limit = 4, .idleLimit = 60s});
  std::atomic<bool> longEnded = false;
  gate_testing::Gate started;
  // This piece occupies one of the four threads until Close cancels the context, leaving three for
  // the short work.
  ASSERT_OK(ex.Go("long", [&](const Context& ctx) {
    started.Open();
    ctx.Wait();  // until Close
    longEnded = true;
  }));
  ASSERT_TRUE(started.Wait());
  Recorder rec;
  for (int i = 0; i < 100; i++) {
    ASSERT_OK(ex.Go("short", rec.Job(i)));
    // If short work had to queue behind the long piece, this wait would time out.
    ASSERT_TRUE(rec.WaitDone(i + 1));
    EXPECT_LE(ex.Threads(), 4u);
  }
  EXPECT_FALSE(longEnded) << "the short work ran beside the long one";
  ex.Close();
  EXPECT_TRUE(longEnded) << "Close cancels the long work and waits for it";
  EXPECT_EQ(ex.Threads(), 0u);
}

TEST(ReusingExecutorTest, WorkStillWaitingAtCloseRunsUnderTheCancelledContext) {
  Executor ex(Context::Background(), {.idleName = "reuse close", .limit = 1, .idleLimit = 60s});
  gate_testing::Gate started;
  // With a limit of 1 this piece keeps the sole thread until Close cancels the context, so the two
  // queued below cannot start before the cancellation.
  ASSERT_OK(ex.Go("first", [&](const Context& ctx) {
    started.Open();
    ctx.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  std::mutex mu;
  std::vector<bool> cancelledAtStart;
  for (int i = 0; i < 2; i++) {
    ASSERT_OK(ex.Go("queued", [&](const Context& ctx) {
      std::lock_guard lock(mu);
      cancelledAtStart.push_back(Is(ctx.Err(), ErrorKind::Cancelled));
    }));
  }
  ex.Close();
  // Two entries show that both queued pieces ran, and the values show that each saw the context
  // cancelled from its start.
  EXPECT_EQ(cancelledAtStart, std::vector<bool>({true, true})) << "accepted work runs once, even at Close";
  EXPECT_EQ(ex.Go("late", [](const Context&) {}).Text(), "executor closed");
}

TEST(ReusingExecutorTest, AThreadIdlePastItsLimitEnds) {
  Executor ex(Context::Background(), {.idleName = "reuse idle", .limit = 4, .idleLimit = 20ms});
  Recorder rec;
  ASSERT_OK(ex.Go("short", rec.Job(0)));
  ASSERT_TRUE(rec.WaitDone(1));
  // Nothing else is submitted, so the thread passes its 20 ms idle limit and the count falls to 0.
  EXPECT_TRUE(eventually([&] { return ex.Threads() == 0; }));
  ASSERT_OK(ex.Go("short", rec.Job(1)));
  EXPECT_TRUE(rec.WaitDone(2)) << "later work starts a thread again";
}

}  // namespace
}  // namespace orvanta
