// The maintenance tasks of the debug view and the upload screen's Index button: one task at a
// time on the caller's thread, its progress as events, and cancelling it.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_json.h"
#include "utils/async_wrapper.h"

namespace orvanta::desktop {

namespace {

// The task of the upload screen's Index button.
constexpr const char* kIndexTask = "Run Search Indexer";

}  // namespace

// The face check comes first, so the once-only flag is spent only when there is something to tell.
// The atomic exchange lets a single caller through even if two arrive together.
void App::tellFacesUnavailable() {
  Error why = core_->CheckFaceIndexing();
  if (!why || facesUnavailableTold_.exchange(true)) return;
  Json out;
  const ErrorMessage message{.Title = "index.faces_unavailable_title",
                             .Description = "index.faces_unavailable_description"};
  if (Error err = api::json::Codec<ErrorMessage>::Write(message, out)) {
    logger_.Error("cannot send the faces notice", slog::Err(err));
    return;
  }
  emit("index_faces_unavailable", out);
}

// Runs the task to its end before returning. A start while another task is current logs a line and
// returns success without running anything.
Error App::StartTask(const std::string& name) {
  std::shared_ptr<DefaultAsyncTask> task;
  {
    // Test and set share one lock, so two callers cannot both find the slot free. It is released
    // before the run, since CancelTask needs the same mutex.
    std::lock_guard lock(mu_);
    if (!currentTask) {
      task = NewDefaultAsyncTask([this, name](const Context& ctx) -> Result<std::string> {
        if (Error err = core_->RunTaskCtx(ctx, name, *this)) return Fail(err);
        return std::string();
      });
      currentTask = task;
    }
  }
  if (!task) {
    logger_.Info("Already running task, cannot start a new one");
    return {};
  }
  // Cleared on every way out, an escaping exception too.
  struct clearTask {
    App& app;
    ~clearTask() {
      std::lock_guard lock(app.mu_);
      app.currentTask.reset();
    }
  } clear{*this};
  if (name == kIndexTask) tellFacesUnavailable();
  Error err = task->StartTask();
  if (Is(err, ErrorKind::Cancelled)) return {};
  return err;
}

void App::CancelTask() {
  std::shared_ptr<DefaultAsyncTask> task;
  {
    // The copied pointer keeps the task alive if StartTask clears the slot meanwhile.
    std::lock_guard lock(mu_);
    task = currentTask;
  }
  if (task) task->CancelTask();
  core_->StopSync();
}

std::vector<std::string> App::GetDebugActions() {
  const std::string names = core_->TaskNames();
  std::vector<std::string> out;
  // Without this return, the append after the loop would yield one empty name.
  if (names.empty()) return out;
  std::string_view rest = names;
  // For "A,B" the loop adds "A" and leaves "B", which has no comma and is added below.
  for (size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1)) {
    out.emplace_back(rest.substr(0, comma));
  }
  out.emplace_back(rest);
  return out;
}

// Does not take the currentTask slot, so CancelTask's task lookup does not see this run, and
// cancellation comes back as an error.
Error App::RunTask(const core::CoreContext& ctx, const std::string& name) {
  const std::shared_ptr<core::AsyncTaskObserver> observer = newTaskObserver();
  return core_->RunTaskCtx(ctx, name, *observer);
}

void bindTaskMethods(Bindings& t) {
  Bind(t, "StartTask", &App::StartTask, {"name"});
  Bind(t, "CancelTask", &App::CancelTask);
  Bind(t, "GetDebugActions", &App::GetDebugActions);
}

}  // namespace orvanta::desktop
