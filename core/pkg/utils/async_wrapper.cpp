#include "utils/async_wrapper.h"

#include <atomic>
#include <thread>

#include "utils/executor.h"
#include "utils/recover.h"

namespace orvanta {

Error AsyncTaskWrapper::Run() {
  // `ended` is cancelled when the task's thread is through, and with the caller's context.
  auto [ended, finish] = WithCancel(ctx_);
  std::atomic<bool> finished = false;
  Error err;
  std::thread thread([&] {
    SetCurrentThreadName("async task");
    RunCatchingAll("async task", [&] { err = RunRecovering([&] { return task_->StartTask(); }); });
    finished.store(true, std::memory_order_release);
    finish();
  });
  ended.Wait();
  if (finished.load(std::memory_order_acquire)) {
    thread.join();
    return err;
  }
  task_->CancelTask();
  thread.join();
  return ctx_.Err();
}

}  // namespace orvanta
