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
#include <type_traits>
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

// What a job returns when its output matters also on failure (a tool's standard output and
// error): the output, stored by StartTask either way, and the error.
template <class R>
struct JobOutput {
  R Value{};
  Error Err;
};

namespace detail {

// A task over a function of its own context (made from the background when the task is built).
// A cancel before StartTask means the function starts with an ended context. StartTask may run
// the function again, with the same context. Exceptions from the function pass to the caller.
template <class Base, class R>
class FunctionTask : public Base {
 public:
  using Func = std::function<JobOutput<R>(const Context&)>;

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

  // Stores the function's output (also when it failed) and returns its error unchanged.
  Error StartTask() override {
    JobOutput<R> out = f_(ctx_);
    std::lock_guard lock(mu_);
    res_ = std::move(out.Value);
    return out.Err;
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  Func f_;
  std::mutex mu_;
  R res_{};
};

// A job of either form as a Func: a Result<R> job stores an empty output when it fails.
template <class R, class F>
std::function<JobOutput<R>(const Context&)> jobFunc(F f) {
  using Out = std::invoke_result_t<F&, const Context&>;
  if constexpr (std::is_same_v<Out, JobOutput<R>>) {
    return f;
  } else {
    static_assert(std::is_same_v<Out, orvanta::Result<R>>, "a job returns Result<R> or JobOutput<R>");
    return [f = std::move(f)](const Context& ctx) -> JobOutput<R> {
      orvanta::Result<R> r = f(ctx);
      if (!r) return {R{}, r.error()};
      return {std::move(*r), Error()};
    };
  }
}

}  // namespace detail

using DefaultAsyncTask = detail::FunctionTask<AsyncTask, std::string>;
using DefaultAsyncDataTask = detail::FunctionTask<AsyncDataTask, std::vector<uint8_t>>;

// job: (const Context&) -> Result<std::string> or JobOutput<std::string>.
template <class F>
std::shared_ptr<DefaultAsyncTask> NewDefaultAsyncTask(F job) {
  return std::make_shared<DefaultAsyncTask>(detail::jobFunc<std::string>(std::move(job)));
}
// job: (const Context&) -> Result<std::vector<uint8_t>> or JobOutput<std::vector<uint8_t>>.
template <class F>
std::shared_ptr<DefaultAsyncDataTask> NewDefaultAsyncDataTask(F job) {
  return std::make_shared<DefaultAsyncDataTask>(detail::jobFunc<std::vector<uint8_t>>(std::move(job)));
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
