// Lazy tasks and the wrapper that runs one under a caller's context.
//
// A lazy task is a cancellable job that runs when StartTask is called, on the calling thread.
// `AsyncTaskWrapper::Run` runs it on a thread of its own and returns when the task ends or the
// caller's context does, whichever comes first; it never returns while the task still runs.
// Tasks are shared (std::shared_ptr); every operation is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

namespace orvanta {

class AsyncTask {
 public:
  virtual ~AsyncTask() = default;
  // Asks the job to stop; repeated calls do nothing more.
  virtual void CancelTask() = 0;
  // What the last run returned; empty until the task has run.
  virtual std::string Result() = 0;
  // Runs the job to its end on the calling thread and returns its error unchanged.
  virtual Error StartTask() = 0;
};

// The same job with a byte-buffer result.
class AsyncDataTask {
 public:
  virtual ~AsyncDataTask() = default;
  virtual void CancelTask() = 0;
  virtual std::vector<uint8_t> Result() = 0;
  virtual Error StartTask() = 0;
};

namespace detail {

// A task over a function of its own context (made from the background when the task is built).
// A cancel before StartTask means the function starts with an ended context. StartTask may run
// the function again, with the same context. Exceptions from the function pass to the caller.
template <class Base, class R>
class FunctionTask : public Base {
 public:
  using Func = std::function<orvanta::Result<R>(const Context&)>;

  explicit FunctionTask(Func f) : f_(std::move(f)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  void CancelTask() override { cancel_(); }

  R Result() override {
    std::lock_guard lock(mu_);
    return res_;
  }

  // Stores the function's value, or an empty one when it failed, and returns its error.
  Error StartTask() override {
    orvanta::Result<R> res = f_(ctx_);
    std::lock_guard lock(mu_);
    if (!res) {
      res_ = R{};
      return res.error();
    }
    res_ = std::move(*res);
    return {};
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  Func f_;
  std::mutex mu_;
  R res_{};
};

}  // namespace detail

using DefaultAsyncTask = detail::FunctionTask<AsyncTask, std::string>;
using DefaultAsyncDataTask = detail::FunctionTask<AsyncDataTask, std::vector<uint8_t>>;

inline std::shared_ptr<DefaultAsyncTask> NewDefaultAsyncTask(DefaultAsyncTask::Func f) {
  return std::make_shared<DefaultAsyncTask>(std::move(f));
}
inline std::shared_ptr<DefaultAsyncDataTask> NewDefaultAsyncDataTask(DefaultAsyncDataTask::Func f) {
  return std::make_shared<DefaultAsyncDataTask>(std::move(f));
}

class AsyncTaskWrapper {
 public:
  AsyncTaskWrapper(Context ctx, std::shared_ptr<AsyncTask> task) : ctx_(std::move(ctx)), task_(std::move(task)) {}

  // Runs the task on a new thread and waits for the first of:
  //  - the task's end: returns its error unchanged, or a Panic error when it raised an
  //    exception (logged as a recovered panic; Result then holds whatever the task stored);
  //  - the end of the context: cancels the task once, waits for its thread to finish and returns
  //    the context's error (Cancelled or DeadlineExceeded); the task's own error is dropped.
  // Read the task's Result after Run has returned.
  Error Run();

 private:
  Context ctx_;
  std::shared_ptr<AsyncTask> task_;
};

inline std::shared_ptr<AsyncTaskWrapper> NewAsyncTaskWrapper(Context ctx, std::shared_ptr<AsyncTask> task) {
  return std::make_shared<AsyncTaskWrapper>(std::move(ctx), std::move(task));
}

}  // namespace orvanta
