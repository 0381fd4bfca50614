/*
 * Checks the tasks built from a callable and the wrapper that runs a task under an outer context.
 * A task passes its own context to the job on StartTask and keeps the job's value for Result. The
 * wrapper's Run returns the task's error, unless the outer context ends first: then it cancels the
 * task, waits for it and returns the context's reason.
 */
#include "utils/async_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace orvanta {
namespace {

using Ret = Result<std::string>;

TEST(DefaultAsyncTaskTest, StartTaskStoresResultAlsoWithError) {
  int calls = 0;
  auto task = NewDefaultAsyncTask([&](const Context& ctx) -> JobOutput<std::string> {
    // The count goes into the error text, so "broke after 2" proves that the second StartTask
    // really ran the job again.
    calls++;
    EXPECT_FALSE(ctx.Done());
    return {"partial", Errorf("broke after {}", calls)};
  });
  EXPECT_EQ(task->Result(), "");
  Error err = task->StartTask();
  EXPECT_EQ(err.Text(), "broke after 1");
  EXPECT_EQ(task->Result(), "partial");
  // Runs again with the same context.
  EXPECT_EQ(task->StartTask().Text(), "broke after 2");
}

TEST(DefaultAsyncTaskTest, ResultJobStoresItsValueOrAnEmptyOneOnError) {
  int calls = 0;
  // Unlike JobOutput above, a Result holds either a value or an error, so a failed run has no
  // value to store.
  auto task = NewDefaultAsyncTask([&](const Context& ctx) -> Ret {
    calls++;
    EXPECT_FALSE(ctx.Done());
    if (calls == 1) return "partial";
    return Errorf("broke after {}", calls);
  });
  EXPECT_EQ(task->Result(), "");
  EXPECT_FALSE(task->StartTask());
  EXPECT_EQ(task->Result(), "partial");
  // Runs again with the same context; the failed run leaves no stale value.
  EXPECT_EQ(task->StartTask().Text(), "broke after 2");
  EXPECT_EQ(task->Result(), "");
}

TEST(DefaultAsyncTaskTest, CancelBeforeStartGivesEndedContext) {
  auto task = NewDefaultAsyncDataTask([](const Context& ctx) -> JobOutput<std::vector<uint8_t>> {
    // The job runs even though its context has ended, and has to look for itself. The bytes
    // returned beside the error prove that it ran.
    if (ctx.Done()) return {{1, 2}, ctx.Err()};
    return {};
  });
  task->CancelTask();
  // A second cancel before the start must change nothing.
  task->CancelTask();
  Error err = task->StartTask();
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled));
  EXPECT_EQ(task->Result(), (std::vector<uint8_t>{1, 2}));

  // An error in a Result cannot carry bytes along, so this flag shows that the job ran and saw the
  // ended context.
  bool sawEnded = false;
  auto data = NewDefaultAsyncDataTask([&](const Context& ctx) -> Result<std::vector<uint8_t>> {
    sawEnded = ctx.Done();
    if (ctx.Done()) return ctx.Err();
    return std::vector<uint8_t>{1, 2};
  });
  data->CancelTask();
  EXPECT_TRUE(Is(data->StartTask(), ErrorKind::Cancelled));
  EXPECT_TRUE(sawEnded);
  EXPECT_EQ(data->Result(), std::vector<uint8_t>{});
}

// A task that counts its cancels and blocks until cancelled or released.
class BlockingTask : public AsyncTask {
 public:
  // The context hangs off the background one, not the wrapper's, so only CancelTask can end it.
  BlockingTask() { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }
  void CancelTask() override {
    cancels++;
    cancel_();
  }
  std::string Result() override { return result; }
  Error StartTask() override {
    // The latch starts at 1 and must not be counted below zero, so each object can be started only
    // once.
    started.count_down();
    ctx_.Wait();
    finished = true;  // the wrapper must not return before this
    result = "stopped";
    // The tests below expect the context's reason from Run, so this error must lose to it.
    return Errorf("task's own error");
  }

  std::atomic<int> cancels = 0;
  std::atomic<bool> finished = false;
  std::latch started{1};
  // Not atomic, unlike the counters: the tests read it only after Run has returned.
  std::string result;

 private:
  Context ctx_;
  CancelFunc cancel_;
};

TEST(AsyncTaskWrapperTest, ReturnsTaskErrorAndResult) {
  auto task = NewDefaultAsyncTask([](const Context&) -> JobOutput<std::string> { return {"out", Errorf("failed")}; });
  auto wrapper = NewAsyncTaskWrapper(Context::Background(), task);
  Error err = wrapper->Run();
  EXPECT_EQ(err.Text(), "failed");
  EXPECT_EQ(task->Result(), "out");

  auto ok = NewDefaultAsyncTask([](const Context&) -> Ret { return "fine"; });
  EXPECT_FALSE(NewAsyncTaskWrapper(Context::Background(), ok)->Run());
  EXPECT_EQ(ok->Result(), "fine");
}

TEST(AsyncTaskWrapperTest, ContextEndCancelsOnceAndWaitsForTask) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto task = std::make_shared<BlockingTask>();
  // Waiting for the latch makes the cancel arrive while the task is inside StartTask. The thread
  // is declared after the task, so it is joined before the task goes away.
  std::jthread canceller([&, cancel = cancel] {
    task->started.wait();
    cancel();
  });
  Error err = NewAsyncTaskWrapper(ctx, task)->Run();
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_TRUE(task->finished);
  EXPECT_EQ(task->cancels.load(), 1);
  EXPECT_EQ(task->Result(), "stopped");
}

TEST(AsyncTaskWrapperTest, DeadlineGivesDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  auto task = std::make_shared<BlockingTask>();
  // No second thread is needed, as the outer deadline ends the context by itself. The error kind
  // must tell this apart from an explicit cancel.
  Error err = NewAsyncTaskWrapper(ctx, task)->Run();
  EXPECT_TRUE(Is(err, ErrorKind::DeadlineExceeded)) << err.Text();
  EXPECT_TRUE(task->finished);
  EXPECT_EQ(task->cancels.load(), 1);
}

TEST(AsyncTaskWrapperTest, ExceptionIsReportedAsPanicNotSuccess) {
  auto task = NewDefaultAsyncTask([](const Context&) -> Ret { throw std::runtime_error("boom"); });
  Error err = NewAsyncTaskWrapper(Context::Background(), task)->Run();
  EXPECT_TRUE(Is(err, ErrorKind::Panic));
  EXPECT_EQ(err.Text(), "panic: boom");
  // The job threw before giving a value, so the stored result is still empty.
  EXPECT_EQ(task->Result(), "");
}

}  // namespace
}  // namespace orvanta
