// The core's runtime kernel: the one holder of the collaborators every part of the core shares,
// the four single-flight tasks in a fixed order, the executor of the asynchronous calls, the
// crash guard and the list of internal errors.
//
// Ownership and threads: the core object owns one runtime, makes it before anything else and
// destroys it last, since every other part reads its collaborators. The runtime's threads (the
// tasks', the asynchronous calls', the refusals') run work of those other parts, so the owner
// ends them explicitly (cancelAll, then endThreads) before its own members go; the destructor
// does the same for a runtime used alone. The collaborators are set while the core is built
// (tests replace some before anything runs: there is exactly one of each, here) and only read
// afterwards, from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/core_types.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/executor.h"
#include "utils/reentrant.h"
#include "utils/slog.h"
#include "utils/wait_group.h"

namespace orvanta::account {
class Service;
}
namespace orvanta::api {
class ApiClient;
}
namespace orvanta::crash {
class CrashHandler;
}
namespace orvanta::db {
class Repo;
}
namespace orvanta::i18n {
class Translations;
}
namespace orvanta::logging {
class DefaultLeveler;
}
namespace orvanta::platform {
class Platform;
}
namespace orvanta::search {
class SearchService;
}
namespace orvanta::search::face {
class ClusterService;
}
namespace orvanta::sync {
class RemoteSyncService;
class UploadService;
}  // namespace orvanta::sync

namespace orvanta::core {

class coreObserver;
class GridViewModel;
class ViewModels;

// The core's single-flight tasks, in the order shutdown cancels them, waits for them and names
// those still running.
enum class coreTask { sync, gridRemoteSync, index, upload };
inline constexpr std::array<coreTask, 4> kCoreTasks = {coreTask::sync, coreTask::gridRemoteSync, coreTask::index,
                                                      coreTask::upload};
// The task's name in log lines: "sync", "gridRemoteSync", "index", "upload".
const char* taskName(coreTask task);

// The most threads that run the core's asynchronous calls at once, far above what a host keeps
// under way, so a long call (a login, a share's upload) holds up no other; and how long one with
// nothing to do waits for the next call before it ends.
inline constexpr size_t kAsyncThreads = 64;
inline constexpr std::chrono::seconds kAsyncThreadIdleLimit{30};

class CoreRuntime {
 public:
  CoreRuntime();
  // cancelAll, then endThreads.
  ~CoreRuntime();
  CoreRuntime(const CoreRuntime&) = delete;
  CoreRuntime& operator=(const CoreRuntime&) = delete;

  // ---- Shared collaborators, in the order construction sets them ----
  std::shared_ptr<platform::Platform> systemInterface;
  slog::Logger logger;
  std::shared_ptr<logging::DefaultLeveler> leveler;
  std::shared_ptr<api::ApiClient> apiClient;
  std::shared_ptr<db::Repo> repo;
  std::shared_ptr<account::Service> accountService;
  std::shared_ptr<sync::UploadService> uploadService;
  std::shared_ptr<sync::RemoteSyncService> remoteSyncService;
  std::shared_ptr<coreObserver> observer;
  std::shared_ptr<i18n::Translations> translations;
  std::shared_ptr<search::SearchService> searchService;
  std::shared_ptr<search::face::ClusterService> faceClusterService;
  std::shared_ptr<crash::CrashHandler> crashHandler;
  // The platform's facts as construction read them.
  std::string dataDir;
  std::string cacheDir;
  int workerCount = 0;
  std::string platformName;
  std::shared_ptr<ViewModels> viewModels;
  // The clock "on this day" reads today's date from.
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  // The grid view model of a host that has one; never on the desktop.
  std::shared_ptr<GridViewModel> gridViewModel;

  // ---- Tasks ----

  // The slot of a task: empty until construction fills it; a test may put another guard in it
  // before anything starts it. Read it at each use, never keep the guard.
  std::unique_ptr<ReentrantGuard>& task(coreTask which) { return tasks_[static_cast<size_t>(which)]; }
  // A single-flight task over body; an exception escaping the body goes to the crash handler.
  std::unique_ptr<ReentrantGuard> newTask(std::function<void(const Context&)> body);
  // Cancels the tasks and the asynchronous calls without waiting.
  void cancelAll();
  // Cancels the tasks and asynchronous calls and waits for them within the shutdown limit,
  // again while one started another meanwhile; true when nothing runs any more (the executor is
  // then closed), else ERROR "core task still running at shutdown" (`task`) for each that runs.
  bool stopTasks();
  // How long stopTasks waits, from now on (30 seconds unless a test sets it).
  void setTaskShutdownLimit(std::chrono::steady_clock::duration limit) { taskShutdownLimit_ = limit; }

  // ---- Asynchronous calls ----

  // Starts fn on the executor, counted among the asynchronous calls; "executor closed" after
  // stopTasks. The calls run on reused threads, up to kAsyncThreads at once (later ones wait in
  // order), so a burst of calls does not start a thread each.
  Error goAsync(std::string name, std::function<void(const Context&)> fn);
  // Starts call(ctx, params) on a task of the executor and returns at once; the task reports to
  // callback: Error with the error's text, else Result with the result, never on the caller's
  // thread. The call's context ends with ctx or when the core closes. Once nothing starts any
  // more the refusal is logged at ERROR and the callback gets Error with its text from a thread
  // of its own (from the caller's when even that is refused).
  template <class P, class R>
  void wrapSyncCall(const Context& ctx, P params, std::function<orvanta::Result<R>(const Context&, const P&)> call,
                    std::shared_ptr<asyncCallback<R>> callback);
  // Tells a refused call its answer on a thread of its own, as every other answer arrives; the
  // error when even that cannot start (the runtime is ending its threads).
  Error refuse(std::string name, std::function<void()> answer);
  // Waits, within limit, until the asynchronous calls started so far have ended.
  bool waitForAsyncCalls(std::chrono::steady_clock::duration limit) { return async_.WaitFor(limit); }
  // A context that ends when the core closes (stopTasks).
  const Context& closeContext() const { return executor_.Ctx(); }

  // ---- Closing ----

  // Close has started (or the core is going): from then on the crash guard leaves a marked
  // session alone.
  void markClosing() { closing_.store(true); }
  // Joins the asynchronous calls and the refusals, then ends the tasks' guards (in reverse
  // order), so that no thread of the runtime runs once this returns. Idempotent; the tasks are
  // left empty. Never from one of those threads.
  void endThreads();

  // ---- The crash guard ----

  // What the guard runs after an operation while an account is stored: the core's check of a
  // marked session. Set once, before the first guarded call.
  void setSessionCheck(std::function<void()> check) { sessionCheck_ = std::move(check); }
  // The crash handler's recovery of an escaped exception (none: nothing, no error).
  Error recoverCrash(std::exception_ptr escaped);
  // The guard on every way out of a guarded operation: an escaped exception (the one handed in,
  // none by default) goes to the crash handler's recovery (ERROR "recovering from panic", a
  // crash event, pending reports sent) and its Panic error is returned; then, with an account
  // stored, the session check (not once closing: the library is being closed). An exception in
  // that check is recovered as well.
  Error recoverFunction(std::exception_ptr escaped = nullptr);
  // Runs op ending with recoverFunction and returns its result. When an exception escaped op:
  // an Error or Result comes back as the Panic error; anything else as its empty value (0, an
  // empty text or list, false, none).
  template <class F>
  auto guarded(F&& op) -> std::invoke_result_t<F>;
  // The same with the crash handler's recovery alone, no session check.
  template <class F>
  auto crashGuarded(F&& op) -> std::invoke_result_t<F>;

  // ---- Internal errors ----

  // An internal failure: logged at ERROR with the error's text as the message and no
  // attributes; nothing for an empty error. Collected only while a test has switched collection
  // on; in a normal run the list stays empty.
  void onInternalError(const Error& err);
  std::vector<Error> internalErrors() const;
  void resetInternalErrors();
  void collectInternalErrors(bool on) { collectInternalErrors_.store(on); }

  // ---- Preconditions and texts ----

  // "requires logged in account" without a stored account.
  Error requiredLoggedIn();
  // "connection is offline, requires interent connection" while the platform reports "offline".
  Error requireOnline();
  // The core's text for key in the selected locale (the key itself without translations).
  std::string translate(std::string_view key) const;

 private:
  std::function<void()> sessionCheck_;
  std::array<std::unique_ptr<ReentrantGuard>, kCoreTasks.size()> tasks_;
  std::vector<Error> internalErrors_;
  mutable std::mutex internalErrorsMu_;
  std::atomic<bool> collectInternalErrors_ = false;
  std::chrono::steady_clock::duration taskShutdownLimit_ = std::chrono::seconds(30);
  std::atomic<bool> closing_ = false;
  // The asynchronous calls: their context (cancelled by cancelAll), their count, and their
  // threads. Joined by endThreads; declared last so that a runtime used alone joins them before
  // anything they use goes.
  CancelFunc cancelAsync_;
  WaitGroup async_;
  Executor executor_;
  // Answers calls refused once the executor is closed; not closed by stopTasks.
  Executor refusals_;
};

// ---- Template definitions ----

template <class P, class R>
void CoreRuntime::wrapSyncCall(const Context& ctx, P params,
                               std::function<orvanta::Result<R>(const Context&, const P&)> call,
                               std::shared_ptr<asyncCallback<R>> callback) {
  Error err = goAsync("wrapSyncCall", [ctx, params = std::move(params), call = std::move(call),
                                       callback](const Context& coreCtx) {
    auto [runCtx, cancel] = WithCancel(ctx);
    CancelHook hook = coreCtx.OnCancel(cancel);
    orvanta::Result<R> result = call(runCtx, params);
    if (!result) {
      callback->Error(result.error().Text());
    } else {
      callback->Result(*result);
    }
  });
  if (err) {
    logger.Error("could not start asynchronous call", slog::String("err", err.Text()));
    if (refuse("wrapSyncCall", [callback, text = err.Text()] { callback->Error(text); })) {
      callback->Error(err.Text());  // the core is going: answer on the caller's thread
    }
  }
}

namespace core_detail {

// What a guarded operation returns when an exception escaped it.
template <class R>
struct isResult : std::false_type {};
template <class T>
struct isResult<orvanta::Result<T>> : std::true_type {};

template <class R>
R emptyResult(Error panic) {
  if constexpr (std::is_same_v<R, Error>) {
    return panic;
  } else if constexpr (isResult<R>::value) {
    return Fail(std::move(panic));
  } else {
    return R{};
  }
}

template <class F>
auto runGuarded(F&& op, const std::function<Error(std::exception_ptr)>& recover) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::exception_ptr escaped;
  if constexpr (std::is_void_v<R>) {
    try {
      std::forward<F>(op)();
    } catch (...) {
      escaped = std::current_exception();
    }
    (void)recover(escaped);
  } else {
    std::optional<R> result;
    try {
      result.emplace(std::forward<F>(op)());
    } catch (...) {
      escaped = std::current_exception();
    }
    Error panic = recover(escaped);
    if (result) return std::move(*result);
    return emptyResult<R>(std::move(panic));
  }
}

}  // namespace core_detail

template <class F>
auto CoreRuntime::guarded(F&& op) -> std::invoke_result_t<F> {
  return core_detail::runGuarded(std::forward<F>(op), [this](std::exception_ptr e) { return recoverFunction(e); });
}

template <class F>
auto CoreRuntime::crashGuarded(F&& op) -> std::invoke_result_t<F> {
  return core_detail::runGuarded(std::forward<F>(op), [this](std::exception_ptr e) { return recoverCrash(e); });
}

}  // namespace orvanta::core
