/*
 * Runs the core's background work, shuts it down and turns escaped exceptions into errors. Ending
 * the work has three strengths: cancelAll only signals, stopTasks also waits up to a time limit
 * and reports what still runs, and endThreads joins without a limit. Asynchronous calls are
 * counted in async_ from before their start until their end, which is how stopTasks knows of them.
 * Task bodies run under the crash guard, whose recovery goes to crashHandler when there is one.
 */
#include "core/runtime/runtime.h"

#include <algorithm>

#include "crash/handler.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "platform/platform.h"
#include "utils/recover.h"

namespace orvanta::core {

const char* taskName(coreTask task) {
  switch (task) {
    case coreTask::sync:
      return "sync";
    case coreTask::gridRemoteSync:
      return "gridRemoteSync";
    case coreTask::index:
      return "index";
    case coreTask::upload:
      return "upload";
  }
  return "unknown";
}

// The lambda stores into cancelAsync_ while executor_ is being built, which works only because
// cancelAsync_ is declared before executor_.
CoreRuntime::CoreRuntime()
    : executor_(
          [this] {
            auto [ctx, cancel] = WithCancel(Context::Background());
            cancelAsync_ = cancel;
            return ctx;
          }(),
          Executor::Reuse{.idleName = "core async", .limit = kAsyncThreads, .idleLimit = kAsyncThreadIdleLimit}) {}

CoreRuntime::~CoreRuntime() {
  // Cancelled first, since endThreads waits for work that would otherwise run to its natural end.
  cancelAll();
  endThreads();
}

// ---- Tasks ----

std::unique_ptr<ReentrantGuard> CoreRuntime::newTask(std::function<void(const Context&)> body) {
  return std::make_unique<ReentrantGuard>(
      [this, body = std::move(body)](const Context& ctx) { crashGuarded([&] { body(ctx); }); });
}

void CoreRuntime::cancelAll() {
  for (const auto& task : tasks_) {
    if (task) task->Cancel();
  }
  cancelAsync_();
}

bool CoreRuntime::stopTasks() {
  // One bound for all of them together.
  const auto deadline = std::chrono::steady_clock::now() + taskShutdownLimit_;
  // The waits share the limit: of 30 seconds, a task that takes 20 leaves 10 for the rest. Past
  // the deadline this is zero, not negative.
  const auto left = [&] { return std::max(deadline - std::chrono::steady_clock::now(), SteadyClock::duration::zero()); };
  const auto zero = SteadyClock::duration::zero();
  // A task may start another while it ends (a sync pass starts the uploads): each is cancelled
  // again right before it is waited for, and the rounds go on until one finds nothing running.
  // A wait that fails (the bound, or a task that would wait for itself) ends the rounds.
  for (;;) {
    cancelAll();
    bool quiet = true;
    bool waited = true;
    for (const auto& task : tasks_) {
      if (!task) continue;
      task->Cancel();
      if (!task->IsRunning()) continue;
      quiet = false;
      // WaitFor stands before waited, so a task is still waited for after an earlier wait has
      // failed.
      waited = task->WaitFor(left()) && waited;
    }
    if (!async_.WaitFor(zero)) {
      quiet = false;
      waited = async_.WaitFor(left()) && waited;
    }
    if (quiet || !waited || left() == zero) break;
  }
  bool ended = true;
  for (coreTask which : kCoreTasks) {
    const auto& task = this->task(which);
    if (task && task->IsRunning()) {
      logger.Error("core task still running at shutdown", slog::String("task", taskName(which)));
      ended = false;
    }
  }
  // Returns before Close, which joins the executor's threads and could block past the limit while
  // a call still runs.
  if (!async_.WaitFor(zero)) {
    logger.Error("core task still running at shutdown", slog::String("task", "asynchronous call"));
    return false;
  }
  executor_.Close();
  return ended;
}

void CoreRuntime::endThreads() {
  // Closed before refusals_, so a call refused by the closed executor can still get its answer
  // from the other one.
  executor_.Close();
  refusals_.Close();
  // A guard joins its thread when it goes; the last task first, as fields would.
  for (auto task = tasks_.rbegin(); task != tasks_.rend(); ++task) task->reset();
}

// ---- Asynchronous calls ----

Error CoreRuntime::goAsync(std::string name, std::function<void(const Context&)> fn) {
  // Counted before the start, so a waiter cannot see zero while a call is on its way.
  async_.Add(1);
  Error err = executor_.Go(std::move(name), [this, fn = std::move(fn)](const Context& ctx) {
    // Done runs in a destructor, so a call that throws is uncounted too.
    struct done {
      WaitGroup& wg;
      ~done() { wg.Done(); }
    } finish{async_};
    fn(ctx);
  });
  // A refused call never reaches the lambda, so its count is taken back here.
  if (err) async_.Done();
  return err;
}

Error CoreRuntime::refuse(std::string name, std::function<void()> answer) {
  return refusals_.Go(std::move(name), [answer = std::move(answer)](const Context&) { answer(); });
}

// ---- The crash guard ----

Error CoreRuntime::recoverCrash(std::exception_ptr escaped) {
  if (!escaped) return {};
  if (crashHandler) return crashHandler->Recover(escaped);
  try {
    // Thrown again so that RecoverFunction runs with the exception in flight.
    std::rethrow_exception(escaped);
  } catch (...) {
    return RecoverFunction();
  }
}

Error CoreRuntime::recoverFunction(std::exception_ptr escaped) {
  Error panic = recoverCrash(escaped);
  try {
    if (!closing_.load() && repo && sessionCheck_ && repo->IsLoggedIn(Context::Background())) sessionCheck_();
  } catch (...) {
    Error checkPanic = recoverCrash(std::current_exception());
    // The operation's own panic wins over one from the session check.
    if (!panic) panic = checkPanic;
  }
  return panic;
}

// ---- Internal errors ----

void CoreRuntime::onInternalError(const Error& err) {
  if (!err) return;
  logger.Error(err.Text());
  if (!collectInternalErrors_.load()) return;
  std::lock_guard lock(internalErrorsMu_);
  internalErrors_.push_back(err);
}

std::vector<Error> CoreRuntime::internalErrors() const {
  // The copy is made under the lock, so the caller can read it while errors are still being added.
  std::lock_guard lock(internalErrorsMu_);
  return internalErrors_;
}

void CoreRuntime::resetInternalErrors() {
  std::lock_guard lock(internalErrorsMu_);
  internalErrors_.clear();
}

// ---- Preconditions and texts ----

Error CoreRuntime::requiredLoggedIn() {
  if (repo->IsLoggedIn(Context::Background())) return {};
  return Error("requires logged in account");
}

Error CoreRuntime::requireOnline() {
  if (systemInterface->GetConnectionType() == "offline") {
    return Error("connection is offline, requires interent connection");
  }
  return {};
}

std::string CoreRuntime::translate(std::string_view key) const {
  return translations ? translations->GetTranslation(key) : std::string(key);
}

}  // namespace orvanta::core
