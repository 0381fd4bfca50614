// App's side of the events: the start-up hook and Close, the five view-model handlers, task
// progress and the core's callbacks, all sent through the shell.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "db/models.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_json.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/state_json.h"
#include "viewmodels/sync_view_model.h"
#include "viewmodels/upload_view_model.h"

namespace orvanta::desktop {
namespace {

// The page's number for a view-model item state: the media state it mirrors, or kUploadFailed.
int32_t pageUploadState(::UploadItemState state) {
  // The page counts in the stored media states, so each view-model state is turned into the number
  // of the state it mirrors: PENDING becomes Queued (-5), INDEXING becomes Confirming (-2), DONE
  // becomes Uploaded (1). FAILED has no media state here and takes kUploadFailed (-10).
  switch (state) {
    case ::UPLOAD_ITEM_STATE_UNSPECIFIED:
      return UploadStateNumber(db::MediaState::Unset);
    case ::UPLOAD_ITEM_STATE_FAILED:
      return kUploadFailed;
    case ::UPLOAD_ITEM_STATE_PENDING:
      return UploadStateNumber(db::MediaState::Queued);
    case ::UPLOAD_ITEM_STATE_PROCESSING:
      return UploadStateNumber(db::MediaState::Processing);
    case ::UPLOAD_ITEM_STATE_UPLOADING:
      return UploadStateNumber(db::MediaState::Uploading);
    case ::UPLOAD_ITEM_STATE_INDEXING:
      return UploadStateNumber(db::MediaState::Confirming);
    case ::UPLOAD_ITEM_STATE_DONE:
      return UploadStateNumber(db::MediaState::Uploaded);
    default:
      return static_cast<int32_t>(state);  // a number this shell does not know is passed on as it is
  }
}

}  // namespace

// Copies the snapshot into the record whose codec writes the page's JSON. A null snapshot gives
// nullopt, which onUploadChanged takes as nothing to send; a snapshot without items still gives a
// record, with an empty list.
std::optional<UploadViewModel> toUploadViewModel(const std::shared_ptr<const ::UploadViewModelSnapshot>& state) {
  if (!state) return std::nullopt;
  UploadViewModel out;
  out.Items.reserve(state->items_size());
  for (const ::UploadItem& item : state->items()) {
    out.Items.push_back(UploadItem{
        .ID = item.id(),
        .Type = item.type(),
        .State = pageUploadState(item.state()),
        .Name = item.name(),
        .LocalReference = item.local_reference(),
        .Size = item.size(),
        .ErrorMessage = item.error_message(),
        .FinishedAt = item.finished_at(),
        .UploadedBytes = item.uploaded_bytes(),
        .TotalBytes = item.total_bytes(),
        .Progress = item.progress(),
        .UploadedBytesHuman = item.uploaded_bytes_human(),
        .TotalBytesHuman = item.total_bytes_human(),
        .AlreadyUploaded = item.already_uploaded(),
    });
  }
  out.Progress = state->progress();
  out.TotalItems = state->total_items();
  out.FinishedItems = state->finished_items();
  out.PendingItems = state->pending_items();
  out.Finished = state->finished();
  out.Running = state->running();
  return out;
}

// ---- Task progress ----

void taskObserver::SetTotal(int64_t total) { send_("set_total", Json(total)); }
void taskObserver::SetFinished(int64_t finished) { send_("set_finished", Json(finished)); }
void taskObserver::SetMessage(const std::string& message) { send_("set_message", Json(message)); }

// The observer holds App weakly, so a task that outlives App does not keep it alive and its
// progress is then dropped. App must be owned by a shared_ptr, else weak_from_this is empty and no
// progress is sent.
std::shared_ptr<core::AsyncTaskObserver> App::newTaskObserver() {
  return std::make_shared<taskObserver>([weak = weak_from_this()](std::string_view name, const Json& value) {
    if (auto app = weak.lock()) app->emit(name, value);
  });
}

// App's own progress calls send the same event names as newTaskObserver's, so the page handles
// both alike.
void App::SetTotal(int64_t total) { emit("set_total", Json(total)); }
void App::SetFinished(int64_t finished) { emit("set_finished", Json(finished)); }
void App::SetMessage(const std::string& message) { emit("set_message", Json(message)); }

// ---- The core's callbacks and plain events ----

void App::SessionInvalidated() { emit("session_invalidated"); }

void App::MediaInfoChanged(const core::MediaInfo& info) {
  Json out;
  // The record is written before anything is sent: on a failure the page gets no event and keeps
  // what it last showed.
  if (Error err = api::json::Codec<core::MediaInfo>::Write(info, out)) {
    logger_.Error("cannot send media info", slog::Err(err));
    return;
  }
  emit("media_info_changed", out);
}

void App::StorageInfoChanged(const core::StorageInfo& info) {
  Json out;
  // A value without a JSON form fails here, for example a StorageUsedPercent that is NaN; it is
  // logged and no event goes out.
  if (Error err = api::json::Codec<core::StorageInfo>::Write(info, out)) {
    logger_.Error("cannot send storage info", slog::Err(err));
    return;
  }
  emit("storage_state_changed", out);
}

void App::IsOnline() { emit("online_changed", Json(true)); }

void App::HandleUploadUpdate(const Json&) {}
std::string App::Identifier() { return ""; }
void App::InfoF(const std::string&, const std::vector<Json>&) {}
void App::TriggerSync() {}

// ---- Sending ----

std::shared_ptr<Shell> App::shell() {
  // Answers a copy of the pointer, so the caller can use the shell after shellMu_ is released. It
  // is null until startup has run.
  std::lock_guard lock(shellMu_);
  return shell_;
}

void App::emit(std::string_view name) {
  // Held shared across the shell's Emit: several threads may send at once, while Close, which
  // takes sendMu_ exclusively, waits for them. Emit must therefore not call Close on the same
  // thread.
  std::shared_lock lock(sendMu_);
  if (auto s = sendingShell(name)) s->Emit(name);
}

// A JSON null passed here is still a value: the event goes out with null, unlike the overload
// above, which sends the name alone.
void App::emit(std::string_view name, const Json& value) {
  std::shared_lock lock(sendMu_);
  if (auto s = sendingShell(name)) s->Emit(name, value);
}

// Call with sendMu_ held, as both emit methods do: closed_ is written under that mutex. An event
// that comes too early or too late is dropped with a debug line and is not kept for later.
std::shared_ptr<Shell> App::sendingShell(std::string_view event) {
  if (closed_) {
    logger_.Debug("event dropped, app closed", slog::String("event", event));
    return nullptr;
  }
  auto s = shell();
  if (!s) logger_.Debug("event dropped, shell not ready", slog::String("event", event));
  return s;
}

void App::emitState(std::string_view name, const google::protobuf::Message& state) {
  Json out;
  if (Error err = viewmodels::WriteState(state, out)) {
    logger_.Error("cannot send view state", slog::String("event", name), slog::Err(err));
    return;
  }
  emit(name, out);
}

// ---- Life cycle ----

void App::startup(std::shared_ptr<Shell> s, Context ctx) {
  {
    // The lock covers only the two assignments. SetEnvironment below runs the login handler, which
    // calls shell() and would wait for shellMu_ forever if it were still held here.
    std::lock_guard lock(shellMu_);
    shell_ = s;
    ctx_ = std::move(ctx);
  }
  s->SetMinimumSize(660, 700);
  // Comes after shell_ is set, so that the login handler can send the changed state to the page.
  if (!core_->IsLoggedIn()) core_->GetViewModels()->LoginViewModel->SetEnvironment("PROD");
}

// Works from the outside in: handlers off, sending stopped, the task cancelled, the executor
// closed, and the core last, because handlers and tasks use it. A second call does no work and
// answers the first one's error; a concurrent one waits for it.
Error App::Close() {
  std::call_once(closeOnce_, [this] {
    removeHandlers();
    {
      // The exclusive lock waits for emits in progress, so once closed_ is set the shell gets no
      // further event, even from work that is still ending.
      std::unique_lock lock(sendMu_);
      closed_ = true;
    }
    std::shared_ptr<DefaultAsyncTask> task;
    {
      // Only the pointer is copied under mu_; the cancel runs after the lock is released. It comes
      // before executor_.Close() so that a running task is told to stop before the executor is
      // closed.
      std::lock_guard lock(mu_);
      task = currentTask;
    }
    if (task) task->CancelTask();
    executor_.Close();
    if (core_) closeErr_ = core_->Close();
  });
  return closeErr_;
}

// ---- The five view-model handlers ----

void App::registerHandlers() {
  const auto& vms = core_->GetViewModels();
  // The view models keep these handlers, so they hold App weakly; one that fires after App is gone
  // does nothing.
  std::weak_ptr<App> weak = weak_from_this();
  {
    // Held until the ID is stored. A change on another thread then waits in onUploadChanged
    // instead of finding ID 0 and taking the handler for removed.
    std::lock_guard lock(uploadHandlerMu);
    uploadHandlerID = vms->UploadViewModel->SetHandler([weak](const viewmodels::UploadViewModel::State&) {
      if (auto app = weak.lock()) app->onUploadChanged();
    });
  }
  syncHandlerID = vms->SyncViewModel->SetHandler([weak](const viewmodels::SyncViewModel::State& state) {
    auto app = weak.lock();
    // Without a shell the event would be dropped anyway, so the state is not turned into JSON
    // first.
    if (!app || !app->shell() || !state) return;
    app->emitState("sync_viewmodel_changed", *state);
  });
  loginHandlerID = vms->LoginViewModel->SetHandler([weak](const viewmodels::LoginViewModel::State& state) {
    auto app = weak.lock();
    if (!app || !app->shell() || !state) return;
    app->emitState("login_viewmodel_changed", *state);
  });
  initialSyncHandlerID =
      vms->OnboardingViewModel->SetHandler([weak](const viewmodels::OnboardingViewModel::State& state) {
        auto app = weak.lock();
        if (!app || !app->shell() || !state) return;
        app->emitState("initial_sync_viewmodel_changed", *state);
      });
  appHandlerID = vms->AppViewModel->SetHandler([weak](const viewmodels::AppViewModel::State& state) {
    auto app = weak.lock();
    if (!app || !app->shell() || !state) return;
    app->onAppChanged(*state);
  });
}

// An ID of 0 means not registered. Each ID is set to 0 as its handler is removed, so a second call
// does nothing.
void App::removeHandlers() {
  if (!core_) return;
  const auto& vms = core_->GetViewModels();
  {
    // Waits for an upload render in progress.
    std::lock_guard lock(uploadHandlerMu);
    if (uploadHandlerID) vms->UploadViewModel->UnsetHandler(std::exchange(uploadHandlerID, 0));
  }
  if (syncHandlerID) vms->SyncViewModel->UnsetHandler(std::exchange(syncHandlerID, 0));
  if (loginHandlerID) vms->LoginViewModel->UnsetHandler(std::exchange(loginHandlerID, 0));
  if (initialSyncHandlerID) vms->OnboardingViewModel->UnsetHandler(std::exchange(initialSyncHandlerID, 0));
  if (appHandlerID) vms->AppViewModel->UnsetHandler(std::exchange(appHandlerID, 0));
}

// Ignores the state its handler was given and renders anew under uploadHandlerMu, which is held
// until the event is sent. Changes from several threads thus reach the page in the order they were
// rendered, and the last one sent is the newest.
void App::onUploadChanged() {
  if (!shell()) return;
  bool runEnded = false;
  {
    std::lock_guard lock(uploadHandlerMu);
    if (!uploadHandlerID) return;  // removed meanwhile
    auto vm = toUploadViewModel(core_->GetViewModels()->UploadViewModel->Render());
    if (!vm) return;
    Json out;
    if (Error err = api::json::Codec<UploadViewModel>::Write(*vm, out)) {
      logger_.Error("cannot send upload state", slog::Err(err));
      return;
    }
    emit("upload_viewmodel_changed", out);
    // True only on the step from unfinished to finished: Finished values of false, true, true give
    // one run end, at the second. A new run has to show false once before its end counts again.
    runEnded = vm->Finished && !uploadRunFinished_;
    uploadRunFinished_ = vm->Finished;
  }
  // A run that ended changed what the account stores (the pass after it read the service's
  // figure): the settings' storage and counts follow.
  if (runEnded) {
    // Runs after uploadHandlerMu is released, so other upload changes need not wait for these
    // reads. If one answer is empty, only its own event is left out.
    if (auto storage = core_->StorageInfo()) StorageInfoChanged(*storage);
    if (auto media = core_->MediaInfo()) MediaInfoChanged(*media);
  }
}

void App::onAppChanged(const ::AppState& state) {
  // A pending navigation wins even when its route is empty, and then nothing is sent; the initial
  // route counts only when none is pending. This runs on each app state change, so the same route
  // can be sent more than once.
  const std::string& route = state.has_pendingnavigation() ? state.pendingnavigation().route() : state.initialroute();
  if (route == "/login") {
    emit("session_invalidated", Json(nullptr));
  } else if (!route.empty()) {
    emit("app_navigation", Json(route));
  }
}

// ---- Bound methods ----

// The core's callbacks (task progress, session loss, the media and storage changes, Close) are
// called by the core and the shutdown hook in the program, never from the page: only what the
// front end calls is bound.
void bindEventMethods(Bindings& t) { Bind(t, "IsOnline", &App::IsOnline); }

}  // namespace orvanta::desktop
