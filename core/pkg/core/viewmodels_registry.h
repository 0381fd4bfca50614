// The core's screen view models and the registry through which a host drives them by name with
// protobuf bytes.
//
// `ViewModels` holds one instance of every screen view model (made by buildViewModels when the
// core is built) and a fixed table of bindings, one per view model present:
//
//   name                     state message              event message              event runs on
//   "app"                    AppState                   AppEvent                   caller's thread
//   "sync"                   dto.SyncStateSnapshot      none (state only)          -
//   "upload"                 UploadViewModelSnapshot    none (state only)          -
//   "settings"               SettingsState              SettingsAction             caller's thread, error returned
//   "login"                  LoginState                 LoginEvent                 caller's thread
//   "search_bar"             SearchBarState             SearchBarEvent             caller's thread
//   "onboarding"             OnboardingState            OnboardingEvent            caller's thread
//   "receive_share"          ReceiveShareState          ReceiveShareEvent          new task, dropped once cancelled
//   "share_bottom_sheet"     ShareBottomSheetState      ShareBottomSheetEvent      new task, dropped once cancelled
//   "create_album"           CreateAlbumState           CreateAlbumEvent           new task, dropped once cancelled
//   "album"                  AlbumState                 AlbumEvent                 new task, with the context
//   "search_categories"      SearchCategoriesState      SearchCategoriesEvent      new task, with the context
//   "search_category_detail" SearchCategoryDetailState  SearchCategoryDetailEvent  new task, with the context
//   "widget"                 WidgetState                WidgetEvent                caller's thread, error returned
//   "viewer"                 ViewerState                ViewerEvent                caller's thread, with the context
//
// "viewer" is bound only when a viewer view model is given (a host with a grid); its opening,
// navigation, actions and edits go on on the grid's threads under the event's context. This client
// builds no timeline grid and no viewer, so "grid" and "viewer" are unknown names here,
// SetGridRefreshing does nothing and the share sheet's selection is empty.
//
// Binding a handler first runs the binding's preparation: "settings" clears the logout-loading
// flag, "onboarding" resets the view model. Releasing an instance of "search_bar" cancels its
// pending search, of "search_categories" its indexer run.
//
// Instances: AcquireViewModel gives ids 1, 2, ... (never reused; 0 is none), each with its own
// cancellable context and, when a handler is given, its own bound handler; ReleaseViewModel
// cancels the context and removes that handler. An event task started before the release sees
// the cancelled context. Events sent by name (SendEvent) run under the registry's context, which
// is cancelled only when the registry closes; every instance's context ends then too. Handler ids
// are the view model's own (101, 102, ...; 0 is none).
//
// Every event task runs on a thread the registry owns; Close (and the destructor) cancels the
// contexts and joins the tasks. A bound handler's Handle runs on the thread that changed the view
// model, after the view model's lock is released.
//
// Errors: an event that does not decode returns the decoder's error (and is logged at ERROR);
// "viewmodel <name> does not accept events" for "sync" and "upload"; "unknown viewmodel: <name>"
// and "unknown viewmodel instance: <id>". An exception inside a registry operation is recovered
// (RecoverFunction): error-returning operations return its panic error, the others 0, empty
// bytes or false. A state that does not encode is logged at ERROR and read as empty bytes.
//
// DEBUG lines start with "👀" and show states and events in a text form without passwords,
// two-factor codes, share links, support tokens or media-service tokens.
//
// Thread safety: every operation may be called from any thread; the instance table's lock is held
// only to take an id, store, look up or remove an instance.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/context.h"
#include "utils/error.h"
#include "utils/executor.h"
#include "utils/slog.h"

namespace orvanta::db {
class Repo;
}
namespace orvanta::i18n {
class Translations;
}
namespace orvanta::viewmodels {
class AppViewModel;
class SyncViewModel;
class UploadViewModel;
class SettingsViewModel;
class LoginViewModel;
class SearchBarViewModel;
class OnboardingViewModel;
class ReceiveShareViewModel;
class ShareBottomSheetViewModel;
class CreateAlbumViewModel;
class AlbumViewModel;
class WidgetViewModel;
class SearchCategoriesViewModel;
class SearchCategoryDetailViewModel;
class ViewerViewModel;
}  // namespace orvanta::viewmodels

namespace orvanta::core {

namespace viewmodels_registry_testing {
class TaskGate;
}

// Receives serialized states; implemented by the host.
class CallbackHandler {
 public:
  virtual ~CallbackHandler() = default;
  // One new state, protobuf-encoded (empty when it encodes to nothing).
  virtual void Handle(const std::string& state) = 0;
};

// The screen view models, in the order the core keeps them; any may be null, and then has no
// binding. The registry's fields are set once, when it is made, and only read afterwards.
struct ScreenViewModels {
  std::shared_ptr<viewmodels::AppViewModel> AppViewModel;
  std::shared_ptr<viewmodels::SyncViewModel> SyncViewModel;
  std::shared_ptr<viewmodels::UploadViewModel> UploadViewModel;
  std::shared_ptr<viewmodels::SettingsViewModel> SettingsViewModel;
  std::shared_ptr<viewmodels::LoginViewModel> LoginViewModel;
  std::shared_ptr<viewmodels::SearchBarViewModel> SearchBarViewModel;
  std::shared_ptr<viewmodels::OnboardingViewModel> OnboardingViewModel;
  std::shared_ptr<viewmodels::ReceiveShareViewModel> ReceiveShareViewModel;
  std::shared_ptr<viewmodels::ShareBottomSheetViewModel> ShareBottomSheetViewModel;
  std::shared_ptr<viewmodels::CreateAlbumViewModel> CreateAlbumViewModel;
  std::shared_ptr<viewmodels::AlbumViewModel> AlbumViewModel;
  std::shared_ptr<viewmodels::WidgetViewModel> WidgetViewModel;
  std::shared_ptr<viewmodels::SearchCategoriesViewModel> SearchCategoriesViewModel;
  std::shared_ptr<viewmodels::SearchCategoryDetailViewModel> SearchCategoryDetailViewModel;
  std::shared_ptr<viewmodels::ViewerViewModel> ViewerViewModel;
  // The tables the screens' texts come from (null: the screens' own); they speak the language
  // chosen for the screens (SetLanguage), apart from the core's translations.
  std::shared_ptr<i18n::Translations> Texts;
};

struct viewModelBinding;
struct viewModelInstance;

class ViewModels : public ScreenViewModels {
 public:
  // Use NewViewModels.
  ViewModels(slog::Logger logger, ScreenViewModels viewModels);
  ~ViewModels();
  ViewModels(const ViewModels&) = delete;
  ViewModels& operator=(const ViewModels&) = delete;

  // Cancels every instance's context and the registry's, and joins the event tasks; events sent
  // afterwards are refused (with the cancelled context's error when they decode). States can
  // still be read. Idempotent. Must not be called from a view model's delegate or handler.
  void Close();

  // The screens' texts in locale from now on (Translations::SetLocale of Texts): the sync
  // screen's line, which it keeps composed, is composed again and its observers told. Nothing
  // without Texts.
  void SetLanguage(std::string_view locale);
  // Sync phase "scanning" when true, "finished" when false.
  void SetLocalScanInProgress(bool inProgress);
  // The grid's refreshing flag; nothing while no grid view model exists (always, here).
  void SetGridRefreshing(bool refreshing);

  // A new instance of the binding `name`, with handler bound when given; 0 (logged at ERROR
  // "unknown viewmodel requested") for a name not in the table. route is the screen's route.
  int64_t AcquireViewModel(std::string_view name, std::string_view route, std::shared_ptr<CallbackHandler> handler);
  // Cancels the instance's context, runs the binding's release work and removes its handler; an
  // id not registered (released already) does nothing.
  void ReleaseViewModel(int64_t id);
  // The instance's current state; empty for an id not registered.
  std::string GetCurrentStateByID(int64_t id);
  // Decodes and delivers one event under the instance's context.
  Error SendEventByID(int64_t id, std::string_view event);
  // The binding's current state; empty for a name not in the table.
  std::string GetCurrentState(std::string_view name);
  // Decodes and delivers one event under the registry's context.
  Error SendEvent(std::string_view name, std::string_view event);
  // Binds a handler outside any instance: it stays until UnsetHandler. 0 for an absent handler or
  // a name not in the table (nothing runs then).
  int64_t SetHandler(std::string_view name, std::shared_ptr<CallbackHandler> handler);
  // Whether the handler with that id was removed; false for a name not in the table.
  bool UnsetHandler(std::string_view name, int64_t handlerID);

 private:
  friend class viewmodels_registry_testing::TaskGate;

  void buildBindings();
  const viewModelBinding* binding(std::string_view name) const;
  std::shared_ptr<viewModelInstance> instanceByID(int64_t id);
  // Starts work on a new task, which the registry joins when it closes.
  Error goTask(std::string_view name, const Context& ctx, std::function<void(const Context&)> work);

  slog::Logger logger_;
  // Built by the constructor, only read afterwards.
  std::map<std::string, std::unique_ptr<const viewModelBinding>, std::less<>> bindings_;

  std::mutex instanceMu_;
  int64_t nextInstanceID_ = 1;                                       // guarded by instanceMu_
  std::map<int64_t, std::shared_ptr<viewModelInstance>> instances_;  // guarded by instanceMu_

  // Runs on a task's thread before it reads its context; set only by test support.
  std::function<void(std::string_view name)> beforeTask_;
  // Last: its tasks are joined before the fields they reach are destroyed.
  Executor executor_;
};

std::shared_ptr<ViewModels> NewViewModels(slog::Logger logger, ScreenViewModels viewModels);

// Builds every screen view model with its first state read from the library, then the registry:
//   the app's start route: "/login" while no account is logged in, else "/maingrid" when the
//     setting "syncOnboardingDone" is "true", else "/onboarding";
//   login: environment from the setting "environment" ("PROD" when unset), screen loading while
//     an account is logged in, the version text;
//   settings: media counts and pending uploads (0 when they cannot be read), the sync folders with
//     their switches, automatic backup when "backupMode" is "all" ("manual" when unset), the
//     switches "backupCellular", "backupVideos", "backupCamera", "showMap",
//     "notification.backup", "syncOnboardingDone" (on only for exactly "true"), the text of
//     "notification.onThisDay" and the version;
//   onboarding: with the import stage only on the platforms "android" and "iOS";
//   the others in their empty state. Delegates are attached later by the core.
// The screens' texts come from tables of their own (Texts) in the language of the setting
// "language" when one is stored, else in the locale of translations.
// Fails only when the sync folders cannot be read: logged at ERROR "failed to get sync folders"
// and returned.
Result<std::shared_ptr<ViewModels>> buildViewModels(slog::Logger logger, const std::string& version,
                                                    const std::string& platformName, std::shared_ptr<db::Repo> repo,
                                                    std::shared_ptr<const i18n::Translations> translations);

}  // namespace orvanta::core
