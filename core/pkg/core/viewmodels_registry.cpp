/*
 * Lets a host reach the view models by name or by acquired instance id, with events coming in and
 * states going out as protobuf bytes. buildViewModels creates the view models from stored
 * settings, and the ViewModels constructor then builds a table of bindings that is afterwards
 * looked up without a lock; the instance map changes at run time and is guarded by instanceMu_. An
 * event is decoded by its binding and handled on the caller's thread or as a task on executor_.
 * The calls that take a name or an id catch exceptions and answer with 0, false, empty bytes or an
 * error.
 */
#include "core/viewmodels_registry.h"

#include <climits>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/viewmodels_text.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "utils/recover.h"
#include "viewmodels/album_view_model.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/create_album_view_model.h"
#include "viewmodels/dtos.pb.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/receive_share_view_model.h"
#include "viewmodels/search_bar_view_model.h"
#include "viewmodels/search_categories_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/share_sheet_view_model.h"
#include "viewmodels/sync_view_model.h"
#include "viewmodels/upload_view_model.h"
#include "viewmodels/viewer_viewmodel.h"
#include "viewmodels/viewmodels.pb.h"
#include "viewmodels/widget_view_model.h"

namespace orvanta::core {

// One name of the table: how its view model's events, states and handlers are reached.
struct viewModelBinding {
  std::function<Error(const Context& ctx, std::string_view event)> handleEvent;
  std::function<std::string()> getCurrentState;
  // Returns the id that unsetHandler takes back. acquireBinding reads 0 as "nothing bound".
  std::function<int64_t(std::shared_ptr<CallbackHandler>)> bindHandler;
  std::function<bool(int64_t)> unsetHandler;
  // Runs before a handler is bound, in SetHandler and in acquireBinding; an instance acquired
  // without a handler skips it.
  std::function<void()> prepare;    // may be empty
  // Runs when an acquired instance is released, after its context is cancelled. Removing a handler
  // through UnsetHandler does not run it.
  std::function<void()> onRelease;  // may be empty
};

// An acquired view model as its instance reaches it.
class managedViewModel {
 public:
  virtual ~managedViewModel() = default;
  virtual std::string GetCurrentState() = 0;
  virtual Error HandleEvent(std::string_view event) = 0;
  virtual void release() = 0;
};

// Held by shared pointer, so a thread that has fetched the instance can finish its call while
// another releases the id. The name and route serve the log lines.
struct viewModelInstance {
  std::string name;
  std::string route;
  std::shared_ptr<managedViewModel> viewModel;
};

namespace {

// An instance's view of its binding: its events run under the instance's context.
class boundViewModel final : public managedViewModel {
 public:
  boundViewModel(Context ctx, std::function<Error(const Context&, std::string_view)> handleEvent,
                 std::function<std::string()> getCurrentState, std::function<void()> cleanup)
      : ctx_(std::move(ctx)),
        handleEvent_(std::move(handleEvent)),
        getCurrentState_(std::move(getCurrentState)),
        cleanup_(std::move(cleanup)) {}

  std::string GetCurrentState() override { return getCurrentState_(); }
  // ctx_ is the instance's own context, which release() cancels; events sent through the instance
  // after that are refused by protoEventHandler.
  Error HandleEvent(std::string_view event) override { return handleEvent_(ctx_, event); }
  void release() override { cleanup_(); }

 private:
  Context ctx_;
  std::function<Error(const Context&, std::string_view)> handleEvent_;
  std::function<std::string()> getCurrentState_;
  std::function<void()> cleanup_;
};

// What a binding does with one decoded event.
template <class Event>
using eventFunc = std::function<Error(const Context& ctx, std::shared_ptr<const Event> event)>;

template <class VM>
using stateOf = std::remove_const_t<typename VM::State::element_type>;

// The text form for a DEBUG line, made only when such lines are written.
std::string debugText(const slog::Logger& logger, const google::protobuf::Message* message) {
  return logger.Enabled(slog::LevelDebug) ? viewModelMessageString(message) : std::string();
}

// The protobuf encoding; empty (logged at ERROR) when the message cannot be encoded.
std::string marshalMessage(const slog::Logger& logger, std::string_view name, std::string_view kind,
                           const google::protobuf::Message& message) {
  std::string out;
  if (!message.SerializeToString(&out)) {
    Error err = Errorf("proto: cannot serialize {}", message.GetDescriptor()->full_name());
    logger.Error("failed to marshal viewmodel message", slog::String("name", name), slog::String("kind", kind),
                 slog::Err("error", err));
    // A view model without a state also gives empty bytes, so the log line above is what tells the
    // two cases apart.
    return {};
  }
  return out;
}

// Turns fn, which takes a decoded event, into a function on raw bytes. The closure owns its name,
// logger and fn, because the binding keeps it long after this call.
template <class Event>
std::function<Error(const Context&, std::string_view)> protoEventHandler(std::string name, slog::Logger logger,
                                                                         eventFunc<Event> fn) {
  return [name = std::move(name), logger = std::move(logger), fn = std::move(fn)](const Context& ctx,
                                                                                  std::string_view bytes) -> Error {
    // Tested before parsing, so a late event for a released instance costs nothing and comes back
    // as the context's error.
    if (ctx.Done()) return ctx.Err();
    // Shared because fn may hand the event to a task that outlives this call; the bytes belong to
    // the caller and may be gone by then.
    auto event = std::make_shared<Event>();
    // ParseFromArray takes its length as an int. A size of 2147483648 is one above INT_MAX and
    // would not survive the cast, so it is refused first and the parse is not tried.
    if (bytes.size() > static_cast<size_t>(INT_MAX) ||
        !event->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      Error err = Errorf("proto: cannot parse {}: invalid wire format", Event::descriptor()->full_name());
      logger.Error("failed to unmarshal viewmodel event", slog::String("name", name), slog::Err("error", err));
      return err;
    }
    logger.Debug("👀 <-", slog::String("name", name), slog::String("event", debugText(logger, event.get())));
    // The move leaves the local pointer empty, so the log line has to come before it.
    return fn(ctx, std::move(event));
  };
}

// The state is rendered anew on each call, on the caller's thread. The closure shares ownership of
// the view model, and a null state becomes an empty string.
template <class VM>
std::function<std::string()> protoStateGetter(std::string name, slog::Logger logger, std::shared_ptr<VM> vm) {
  return [name = std::move(name), logger = std::move(logger), vm = std::move(vm)] {
    const auto state = vm->Render();
    if (!state) return std::string();
    logger.Debug("👀 called GetCurrentState", slog::String("name", name),
                 slog::String("state", debugText(logger, state.get())));
    return marshalMessage(logger, name, "state", *state);
  };
}

// Gives a function that can be run once per handler. Each run registers a callback with the view
// model that encodes a state and passes the bytes to that handler.
template <class VM>
std::function<int64_t(std::shared_ptr<CallbackHandler>)> protoHandlerBinder(std::string name, slog::Logger logger,
                                                                            std::shared_ptr<VM> vm) {
  return [name = std::move(name), logger = std::move(logger),
          vm = std::move(vm)](std::shared_ptr<CallbackHandler> handler) {
    // The name and logger are copied, not moved, since the same binder has to serve later handlers
    // too.
    return vm->SetHandler([name, logger, handler = std::move(handler)](const typename VM::State& state) {
      // Without a state the handler is not called at all. A state that fails to encode does reach
      // it, as empty bytes.
      if (!state) return;
      std::string bytes = marshalMessage(logger, name, "state", *state);
      logger.Debug("👀 ->", slog::String("name", name), slog::String("state", debugText(logger, state.get())));
      handler->Handle(bytes);
    });
  };
}

// The getter, the binder and the unset function each hold vm, so the binding keeps the view model
// alive. onRelease stays empty here; buildBindings fills it in for the names that need it.
template <class VM, class Event>
std::unique_ptr<viewModelBinding> newEventBinding(const std::string& name, const slog::Logger& logger,
                                                  std::shared_ptr<VM> vm, eventFunc<Event> fn,
                                                  std::function<void()> prepare = {}) {
  auto b = std::make_unique<viewModelBinding>();
  b->handleEvent = protoEventHandler<Event>(name, logger, std::move(fn));
  b->getCurrentState = protoStateGetter(name, logger, vm);
  b->bindHandler = protoHandlerBinder(name, logger, vm);
  b->unsetHandler = [vm](int64_t id) { return vm->UnsetHandler(id); };
  b->prepare = std::move(prepare);
  return b;
}

// For view models that are watched but take no input: states and handlers work as usual, while an
// event is answered with an error without being decoded.
template <class VM>
std::unique_ptr<viewModelBinding> newStateOnlyBinding(const std::string& name, const slog::Logger& logger,
                                                      std::shared_ptr<VM> vm) {
  auto b = std::make_unique<viewModelBinding>();
  b->handleEvent = [name](const Context&, std::string_view) {
    return Errorf("viewmodel {} does not accept events", name);
  };
  b->getCurrentState = protoStateGetter(name, logger, vm);
  b->bindHandler = protoHandlerBinder(name, logger, vm);
  b->unsetHandler = [vm](int64_t id) { return vm->UnsetHandler(id); };
  return b;
}

// A new instance of the binding: its own context below parent, and the handler bound when one is
// given.
std::shared_ptr<managedViewModel> acquireBinding(const viewModelBinding& b, const std::string& name,
                                                 const slog::Logger& logger, const Context& parent,
                                                 std::shared_ptr<CallbackHandler> handler) {
  // A child context: cancelling the parent, which AcquireViewModel takes from the executor,
  // reaches every instance, while this cancel ends one instance and leaves its siblings running.
  auto cancellable = WithCancel(parent);
  const Context ctx = cancellable.first;
  const CancelFunc cancel = cancellable.second;
  int64_t handlerID = 0;
  if (handler) {
    // Before the binding, so that the handler does not see the state that prepare is there to
    // clear.
    if (b.prepare) b.prepare();
    handlerID = b.bindHandler(std::move(handler));
    logger.Debug("👀 SetHandler registered", slog::String("name", name), slog::Int64("handlerID", handlerID));
  }
  // Holds b by reference, so the binding must outlive the instance. The table owns its bindings
  // through unique_ptr, which keeps their addresses fixed even when the pointers move from one map
  // to another.
  auto cleanup = [&b, name, logger, cancel, handlerID] {
    // Cancelled first, so new events are refused and tasks can notice before onRelease stops
    // pending work. The handler goes last and can still receive a state that onRelease brings
    // about.
    cancel();
    if (b.onRelease) b.onRelease();
    if (handlerID == 0) return;
    const bool unset = b.unsetHandler(handlerID);
    logger.Debug("👀 UnsetHandler result", slog::String("name", name), slog::Int64("handlerID", handlerID),
                 slog::Bool("unset", unset));
  };
  return std::make_shared<boundViewModel>(ctx, b.handleEvent, b.getCurrentState, std::move(cleanup));
}

// The login test comes first: a signed-out user gets "/login" even with syncOnboardingDone stored.
// Signed in, the stored flag decides between "/maingrid" and "/onboarding".
std::string initialRoute(const Context& ctx, db::Repo& repo, bool loggedIn) {
  if (!loggedIn) return "/login";
  if (repo.GetSettingBool(ctx, "syncOnboardingDone")) return "/maingrid";
  return "/onboarding";
}

// Collects the stored values the settings screen starts from. The two database results are treated
// differently: missing statistics are tolerated, while unreadable folders fail the whole start.
Result<viewmodels::SettingsStart> settingsStart(const Context& ctx, const slog::Logger& logger, db::Repo& repo,
                                                const std::string& version) {
  viewmodels::SettingsStart s;
  // Without statistics the four counts keep the defaults of SettingsStart, and nothing is logged.
  if (auto stats = repo.GetSyncStats(ctx)) {
    s.PhotosCount = stats->Photos;
    s.VideosCount = stats->Videos;
    s.LivePhotosCount = stats->LivePhotos;
    s.PendingUploads = stats->NotUploaded;
  }
  auto folders = repo.GetSyncDirectories(ctx);
  if (!folders) {
    logger.Error("failed to get sync folders", slog::String("err", folders.error().Text()));
    return Fail(folders.error());
  }
  // Keyed by directory: should one be listed twice, the later row wins.
  for (const db::SyncFolder& f : *folders) s.EnabledFolders[f.Directory] = f.Enabled;
  // Just the "all" mode counts as automatic; any other stored mode shows the switch as off.
  s.AutomaticBackup = repo.GetBackupMode(ctx) == db::kBackupModeAll;
  s.CellularBackup = repo.GetSettingBool(ctx, "backupCellular");
  s.VideosEnabled = repo.GetSettingBool(ctx, "backupVideos");
  s.PhotosEnabled = repo.GetSettingBool(ctx, "backupCamera");
  s.MapEnabled = repo.GetSettingBool(ctx, "showMap");
  s.BackupNotifications = repo.GetSettingBool(ctx, "notification.backup");
  s.SyncOnboardingDone = repo.GetSettingBool(ctx, "syncOnboardingDone");
  s.NotificationTimeOnThisDay = repo.GetSetting(ctx, "notification.onThisDay").value_or("");
  s.Version = version;
  return s;
}

}  // namespace

// The base is filled before buildBindings runs, since that copies the view model pointers into
// closures. A pointer replaced afterwards would not reach the table. Some closures also hold this,
// so the object must stay at its address.
ViewModels::ViewModels(slog::Logger logger, ScreenViewModels viewModels)
    : ScreenViewModels(std::move(viewModels)), logger_(std::move(logger)) {
  buildBindings();
}

// Closes the executor while the members still exist, because tasks started by goTask use this
// object.
ViewModels::~ViewModels() { Close(); }

std::shared_ptr<ViewModels> NewViewModels(slog::Logger logger, ScreenViewModels viewModels) {
  return std::make_shared<ViewModels>(std::move(logger), std::move(viewModels));
}

void ViewModels::Close() { executor_.Close(); }

// Runs work under the caller's ctx and ignores the context the executor offers, so releasing an
// instance cancels the tasks of that instance alone. The name is copied because the view may not
// last until the task runs. Work returns nothing, so the sender gets the executor's answer and no
// outcome of the event.
Error ViewModels::goTask(std::string_view name, const Context& ctx, std::function<void(const Context&)> work) {
  return executor_.Go(std::string(name), [this, name = std::string(name), ctx, work = std::move(work)](const Context&) {
    if (beforeTask_) beforeTask_(name);
    work(ctx);
  });
}

// Builds one entry for each view model that is present; a null one leaves its name out, and
// lookups then treat that name as unknown. Event functions come in three kinds: a direct call on
// the sender's thread, a task that drops cancelled events, and a task that hands its context to
// the view model.
void ViewModels::buildBindings() {
  std::map<std::string, std::unique_ptr<viewModelBinding>, std::less<>> table;
  // The name is passed on to make, so a binding logs under the same name it is stored under.
  const auto add = [&](const std::string& name, auto make) { table.emplace(name, make(name)); };
  // Event functions that start a task: the view model sees the event only while the context is
  // not cancelled.
  const auto droppedOnCancel = [this](std::string name, auto vm) {
    // The event parameter is generic, so one helper fits view models with different event types.
    return [this, name = std::move(name), vm](const Context& ctx, auto event) {
      return goTask(name, ctx, [vm, event](const Context& task) {
        // Tested when the task runs, not when it is started: an event whose instance is released
        // in between is dropped without an error.
        if (!task.Done()) vm->HandleEvent(*event);
      });
    };
  };
  const auto withContext = [this](std::string name, auto vm) {
    return [this, name = std::move(name), vm](const Context& ctx, auto event) {
      // No test here, unlike above: the view model is called even if the context is cancelled by
      // then, and has to look at it itself.
      return goTask(name, ctx, [vm, event](const Context& task) { vm->HandleEventWithContext(task, *event); });
    };
  };

  // Handled before SendEvent returns. HandleEvent gives no result to pass on, so the empty Error
  // means success.
  if (auto vm = AppViewModel) {
    add("app", [&](const std::string& n) {
      return newEventBinding<viewmodels::AppViewModel, AppEvent>(
          n, logger_, vm, [vm](const Context&, std::shared_ptr<const AppEvent> e) {
            vm->HandleEvent(*e);
            return Error();
          });
    });
  }
  if (auto vm = SyncViewModel) {
    add("sync", [&](const std::string& n) { return newStateOnlyBinding(n, logger_, vm); });
  }
  if (auto vm = UploadViewModel) {
    add("upload", [&](const std::string& n) { return newStateOnlyBinding(n, logger_, vm); });
  }
  if (auto vm = SettingsViewModel) {
    add("settings", [&](const std::string& n) {
      // Here the view model's own Error goes back to the sender, and ResetLogoutLoading runs
      // before each handler is bound.
      return newEventBinding<viewmodels::SettingsViewModel, SettingsAction>(
          n, logger_, vm,
          [vm](const Context&, std::shared_ptr<const SettingsAction> e) { return vm->HandleAction(*e); },
          [vm] { vm->ResetLogoutLoading(); });
    });
  }
  if (auto vm = LoginViewModel) {
    add("login", [&](const std::string& n) {
      return newEventBinding<viewmodels::LoginViewModel, LoginEvent>(
          n, logger_, vm, [vm](const Context&, std::shared_ptr<const LoginEvent> e) {
            vm->HandleEvent(*e);
            return Error();
          });
    });
  }
  if (auto vm = SearchBarViewModel) {
    add("search_bar", [&](const std::string& n) {
      return newEventBinding<viewmodels::SearchBarViewModel, SearchBarEvent>(
          n, logger_, vm, [vm](const Context& ctx, std::shared_ptr<const SearchBarEvent> e) {
            // A direct call, but with the context: the instance's own when the event came by id,
            // the executor's when it came by name.
            vm->HandleEventWithContext(ctx, *e);
            return Error();
          });
    });
  }
  if (auto vm = OnboardingViewModel) {
    add("onboarding", [&](const std::string& n) {
      // Reset runs for each handler bound. The view model is shared by name, so a second handler
      // starts onboarding over for the first one as well.
      return newEventBinding<viewmodels::OnboardingViewModel, OnboardingEvent>(
          n, logger_, vm,
          [vm](const Context&, std::shared_ptr<const OnboardingEvent> e) {
            vm->HandleEvent(*e);
            return Error();
          },
          [vm] { vm->Reset(); });
    });
  }
  if (auto vm = ReceiveShareViewModel) {
    add("receive_share", [&](const std::string& n) {
      // The name is given twice: to the binding for its log lines, and to the helper as the name
      // of the task.
      return newEventBinding<viewmodels::ReceiveShareViewModel, ReceiveShareEvent>(n, logger_, vm,
                                                                                   droppedOnCancel(n, vm));
    });
  }
  if (auto vm = ShareBottomSheetViewModel) {
    add("share_bottom_sheet", [&](const std::string& n) {
      return newEventBinding<viewmodels::ShareBottomSheetViewModel, ShareBottomSheetEvent>(n, logger_, vm,
                                                                                           droppedOnCancel(n, vm));
    });
  }
  if (auto vm = CreateAlbumViewModel) {
    add("create_album", [&](const std::string& n) {
      return newEventBinding<viewmodels::CreateAlbumViewModel, CreateAlbumEvent>(n, logger_, vm,
                                                                                 droppedOnCancel(n, vm));
    });
  }
  if (auto vm = AlbumViewModel) {
    add("album", [&](const std::string& n) {
      // Events run as tasks, so a long album operation does not hold up the sender.
      return newEventBinding<viewmodels::AlbumViewModel, AlbumEvent>(n, logger_, vm, withContext(n, vm));
    });
  }
  if (auto vm = SearchCategoriesViewModel) {
    add("search_categories", [&](const std::string& n) {
      return newEventBinding<viewmodels::SearchCategoriesViewModel, SearchCategoriesEvent>(n, logger_, vm,
                                                                                           withContext(n, vm));
    });
  }
  if (auto vm = SearchCategoryDetailViewModel) {
    add("search_category_detail", [&](const std::string& n) {
      return newEventBinding<viewmodels::SearchCategoryDetailViewModel, SearchCategoryDetailEvent>(n, logger_, vm,
                                                                                                   withContext(n, vm));
    });
  }
  if (auto vm = WidgetViewModel) {
    add("widget", [&](const std::string& n) {
      // Runs on the sender's thread and returns the view model's Error, so a failed widget event
      // is visible to the host.
      return newEventBinding<viewmodels::WidgetViewModel, WidgetEvent>(
          n, logger_, vm, [vm](const Context& ctx, std::shared_ptr<const WidgetEvent> e) {
            return vm->HandleEventWithContext(ctx, *e);
          });
    });
  }
  if (auto vm = ViewerViewModel) {
    add("viewer", [&](const std::string& n) {
      return newEventBinding<viewmodels::ViewerViewModel, ViewerEvent>(
          n, logger_, vm, [vm](const Context& ctx, std::shared_ptr<const ViewerEvent> e) {
            vm->HandleEventWithContext(ctx, *e);
            return Error();
          });
    });
  }

  // What a released instance stops.
  if (auto it = table.find("search_bar"); it != table.end()) {
    // An entry exists only if its view model was present, so the pointer is not null here. The
    // view model is shared between instances, so releasing one search bar cancels pending work for
    // any other that is open.
    it->second->onRelease = [vm = SearchBarViewModel] { vm->CancelPending(); };
  }
  if (auto it = table.find("search_categories"); it != table.end()) {
    it->second->onRelease = [vm = SearchCategoriesViewModel] { vm->CancelPendingWork(); };
  }

  // Map keys are const, so the names are copied and just the bindings are moved.
  for (auto& [name, b] : table) bindings_.emplace(name, std::move(b));
}

// Null for an unknown name. The table keeps ownership, so callers must not hold the pointer longer
// than this object lives.
const viewModelBinding* ViewModels::binding(std::string_view name) const {
  auto it = bindings_.find(name);
  return it == bindings_.end() ? nullptr : it->second.get();
}

// Copies the shared pointer under the lock and lets the lock go before anything is called on the
// instance. A handler that acquires or releases a view model during an event therefore does not
// block on instanceMu_.
std::shared_ptr<viewModelInstance> ViewModels::instanceByID(int64_t id) {
  std::lock_guard lock(instanceMu_);
  auto it = instances_.find(id);
  return it == instances_.end() ? nullptr : it->second;
}

// The locale is set before Retranslate, which would otherwise still read the old texts. View
// models given the translate function of buildViewModels share the same texts and get the new
// language at their next lookup.
void ViewModels::SetLanguage(std::string_view locale) {
  if (!Texts) return;
  Texts->SetLocale(locale);
  if (SyncViewModel) SyncViewModel->Retranslate();
}

// There are just two phases here: false reports "finished" even if no scan was running.
void ViewModels::SetLocalScanInProgress(bool inProgress) {
  if (SyncViewModel) SyncViewModel->SetSyncPhase(inProgress ? "scanning" : "finished");
}

void ViewModels::SetGridRefreshing(bool) {
  // This client builds no timeline grid: there is nothing to refresh.
}

// Each call makes a new instance with its own id, context and handler, though instances of one
// name share the view model behind it. The host must give the id back to ReleaseViewModel; 0 means
// that nothing was acquired.
int64_t ViewModels::AcquireViewModel(std::string_view name, std::string_view route,
                                     std::shared_ptr<CallbackHandler> handler) {
  try {
    const viewModelBinding* b = binding(name);
    if (!b) {
      logger_.Error("unknown viewmodel requested", slog::String("name", name), slog::String("route", route));
      return 0;
    }
    // The route reaches the view model that follows it (the search bar; the timeline grid would
    // too) before the handler is bound.
    if (!route.empty() && name == "search_bar" && SearchBarViewModel) SearchBarViewModel->SyncNavigationRoute(route);
    auto instance = std::make_shared<viewModelInstance>();
    instance->name = std::string(name);
    instance->route = std::string(route);
    // Done without the lock, since binding runs view model code. The handler is live from here on,
    // so a state may reach it before the host knows the id.
    instance->viewModel = acquireBinding(*b, instance->name, logger_, executor_.Ctx(), std::move(handler));
    int64_t id = 0;
    {
      // The number and the map entry are taken under one lock, so two threads cannot get the same
      // id. Ids count upwards and are not reused after a release.
      std::lock_guard lock(instanceMu_);
      id = nextInstanceID_++;
      instances_.emplace(id, instance);
    }
    logger_.Debug("👀 AcquireViewModel", slog::String("name", name), slog::String("route", route),
                  slog::Int64("vmID", id));
    return id;
  } catch (...) {
    (void)RecoverFunction();
    return 0;
  }
}

// An unknown id, or one already released, is ignored.
void ViewModels::ReleaseViewModel(int64_t id) {
  try {
    std::shared_ptr<viewModelInstance> instance;
    {
      std::lock_guard lock(instanceMu_);
      auto it = instances_.find(id);
      if (it == instances_.end()) return;
      // Taken out of the map under the lock, so of two threads releasing the same id just one gets
      // the instance and the clean-up runs once.
      instance = std::move(it->second);
      instances_.erase(it);
    }
    // Outside the lock, because the clean-up calls into the view model and may take time.
    instance->viewModel->release();
    logger_.Debug("👀 ReleaseViewModel", slog::String("name", instance->name), slog::String("route", instance->route),
                  slog::Int64("vmID", id));
  } catch (...) {
    (void)RecoverFunction();
  }
}

// Empty bytes stand for an unknown id, a view model without a state, and a failure alike.
std::string ViewModels::GetCurrentStateByID(int64_t id) {
  try {
    auto instance = instanceByID(id);
    if (!instance) return {};
    return instance->viewModel->GetCurrentState();
  } catch (...) {
    (void)RecoverFunction();
    return {};
  }
}

// Unlike the state call, an unknown id is reported as an error. For view models that handle events
// in tasks, a returned success does not mean that the event has been handled.
Error ViewModels::SendEventByID(int64_t id, std::string_view event) {
  try {
    auto instance = instanceByID(id);
    if (!instance) return Errorf("unknown viewmodel instance: {}", id);
    return instance->viewModel->HandleEvent(event);
  } catch (...) {
    return RecoverFunction();
  }
}

std::string ViewModels::GetCurrentState(std::string_view name) {
  try {
    const viewModelBinding* b = binding(name);
    if (!b) return {};
    return b->getCurrentState();
  } catch (...) {
    (void)RecoverFunction();
    return {};
  }
}

Error ViewModels::SendEvent(std::string_view name, std::string_view event) {
  try {
    const viewModelBinding* b = binding(name);
    if (!b) return Errorf("unknown viewmodel: {}", name);
    // Sent by name, the event belongs to no instance and runs under the executor's context, so no
    // ReleaseViewModel cancels it.
    return b->handleEvent(executor_.Ctx(), event);
  } catch (...) {
    return RecoverFunction();
  }
}

// A handler bound here is tied to no instance: releasing one leaves it in place, and it goes
// through UnsetHandler with the returned id.
int64_t ViewModels::SetHandler(std::string_view name, std::shared_ptr<CallbackHandler> handler) {
  try {
    // Refused before prepare, so a call without a handler does not reset the onboarding or
    // settings state.
    if (!handler) return 0;
    const viewModelBinding* b = binding(name);
    if (!b) return 0;
    if (b->prepare) b->prepare();
    const int64_t id = b->bindHandler(std::move(handler));
    logger_.Debug("👀 SetHandler registered", slog::String("name", name), slog::Int64("handlerID", id));
    return id;
  } catch (...) {
    (void)RecoverFunction();
    return 0;
  }
}

// handlerID is the number SetHandler returned for the same name, not the instance id from
// AcquireViewModel.
bool ViewModels::UnsetHandler(std::string_view name, int64_t handlerID) {
  try {
    const viewModelBinding* b = binding(name);
    if (!b) return false;
    const bool unset = b->unsetHandler(handlerID);
    logger_.Debug("👀 UnsetHandler result", slog::String("name", name), slog::Int64("handlerID", handlerID),
                  slog::Bool("unset", unset));
    return unset;
  } catch (...) {
    (void)RecoverFunction();
    return false;
  }
}

Result<std::shared_ptr<ViewModels>> buildViewModels(slog::Logger logger, const std::string& version,
                                                    const std::string& platformName, std::shared_ptr<db::Repo> repo,
                                                    std::shared_ptr<const i18n::Translations> translations) {
  // These start-up reads belong to no request, so nothing cancels them.
  const Context ctx = Context::Background();
  // The screens speak the language chosen in them; the core's translations keep the system's.
  auto texts = i18n::NewTranslations();
  const std::string chosen = repo->GetSetting(ctx, "language").value_or("");
  // An unset and an empty setting both mean that no choice was made. With "de" stored the screens
  // use "de"; with nothing stored they take the locale of the core's translations.
  texts->SetLocale(chosen.empty() ? translations->GetLocale() : chosen);
  // Shares texts with vms.Texts, so a later SetLanguage changes what this function returns without
  // rebuilding a view model.
  const viewmodels::TranslateFunc translate = [texts](std::string_view key) { return texts->GetTranslation(key); };
  // Read once, so the first route and the login view model agree on it.
  const bool loggedIn = repo->IsLoggedIn(ctx);

  ScreenViewModels vms;
  vms.Texts = texts;
  // Created first, because the onboarding, create-album and search category view models are handed
  // this one.
  vms.AppViewModel = viewmodels::NewAppViewModel(initialRoute(ctx, *repo, loggedIn));
  vms.UploadViewModel = viewmodels::NewUploadViewModel();
  vms.SyncViewModel = viewmodels::NewSyncViewModel(translate);

  // Unreadable sync folders end the build here, and the caller gets the error instead of a partly
  // filled set.
  auto start = settingsStart(ctx, logger, *repo, version);
  if (!start) return Fail(start.error());
  vms.SettingsViewModel = viewmodels::NewSettingsViewModel(translate, std::move(*start));

  // With no environment stored, "PROD" is used.
  vms.LoginViewModel =
      viewmodels::NewLoginViewModel(translate, repo->GetSetting(ctx, "environment").value_or("PROD"), loggedIn);
  vms.LoginViewModel->SetVersionInfo(version);

  vms.SearchBarViewModel = viewmodels::NewSearchBarViewModel(viewmodels::SearchBarDebounce);
  // The flag is true for exactly "android" and "iOS"; the comparison is case-sensitive, so "ios"
  // would count as another platform.
  vms.OnboardingViewModel =
      viewmodels::NewOnboardingViewModel(translate, platformName == "android" || platformName == "iOS");
  vms.OnboardingViewModel->SetAppViewModel(vms.AppViewModel);
  vms.ReceiveShareViewModel = viewmodels::NewReceiveShareViewModel();
  vms.AlbumViewModel = viewmodels::NewAlbumViewModel();
  vms.WidgetViewModel = viewmodels::NewWidgetViewModel();
  // No timeline grid: the create-album dialog has no pending add-to-album to complete, and the
  // share sheet has no selection to share.
  vms.CreateAlbumViewModel = viewmodels::NewCreateAlbumViewModel(vms.AppViewModel, nullptr);
  vms.ShareBottomSheetViewModel = viewmodels::NewShareBottomSheetViewModel(
      translate, [texts](const Time& t) { return texts->FormatDate(t); }, [] { return std::vector<int64_t>(); });
  vms.SearchCategoriesViewModel = viewmodels::NewSearchCategoriesViewModel(vms.AppViewModel);
  vms.SearchCategoryDetailViewModel = viewmodels::NewSearchCategoryDetailViewModel(vms.AppViewModel);

  // Everything has to be set in vms by now: the constructor builds the table from it, and a view
  // model still null gets no name there.
  return NewViewModels(std::move(logger), std::move(vms));
}

}  // namespace orvanta::core
