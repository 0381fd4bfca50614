/*
 * Builds the App over a platform and a core, then answers the front end's simpler calls, mostly by
 * passing them to the core, its settings or one of its view models. A call arrives by name at
 * Call, is looked up in a table built once from the bind functions, and comes back as JSON or as a
 * failure, with exceptions turned into failures on the way. NewApp does the wiring and undoes its
 * registrations when its last step fails. Calls overlap, so the state App itself holds and reads
 * here, the shell's context and the update info, is copied out under a mutex.
 */
#include "desktop/app.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "core/core.h"
#include "core/feature_flags.h"
#include "core/settings.h"
#include "desktop/app_binding.h"
#include "platform/desktop_platform.h"
#include "platform/types.h"
#include "utils/build_constants.h"
#include "utils/text.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/sync_view_model.h"
#include "viewmodels/upload_view_model.h"

namespace orvanta::desktop {

namespace {

// Tells App when the core dropped the session, without keeping App alive (App holds the core).
class sessionObserver final : public core::SessionInvalidatedObserver {
 public:
  explicit sessionObserver(std::weak_ptr<App> app) : app_(std::move(app)) {}
  void SessionInvalidated() override {
    // The locked pointer keeps App alive until its handler returns; once App is gone, the notice
    // is dropped.
    if (auto app = app_.lock()) app->SessionInvalidated();
  }

 private:
  std::weak_ptr<App> app_;
};

}  // namespace

// Only stores its arguments and registers nothing: the session observer needs a weak_ptr, which
// exists only once a shared_ptr owns the object, so NewApp registers after construction.
App::App(std::shared_ptr<platform::DesktopPlatform> platform, std::shared_ptr<core::DesktopCore> core)
    : platform_(std::move(platform)), core_(std::move(core)), logger_(slog::Default()) {}

App::~App() { removeHandlers(); }

Result<std::shared_ptr<App>> NewApp(std::shared_ptr<platform::DesktopPlatform> platform,
                                    std::shared_ptr<core::DesktopCore> core) {
  // Checked once here because the code below and App's methods dereference both pointers without
  // testing them again.
  if (!platform || !core) return Fail(Error("app needs the desktop platform and the desktop core"));
  // Both pointers are copied, not moved, since the steps below still use them.
  auto app = std::make_shared<App>(platform, core);
  auto folders = core->GetSyncDirectories(Context::Background());
  if (!folders) return Fail(folders.error());
  std::vector<platform::SyncDirectory> directories;
  directories.reserve(folders->size());
  for (const db::SyncFolder& f : *folders) directories.push_back({f.ID, f.Directory, f.LastScan});
  platform->SetDirectories(std::move(directories));
  core->SetConnectionType("wifi");
  // A failure up to this point can simply return: neither the observer nor the handlers are
  // registered yet, so there is nothing to undo.
  if (Error err = core->ResetUploadErrors()) return Fail(err);
  // What still counts as failed after the reset waits for the user: the upload queue shows it.
  core->ListFailedUploads();
  core->RegisterSessionInvalidatedObserver(std::make_shared<sessionObserver>(app));
  app->registerHandlers();
  if (!core->IsLoggedIn()) {
    if (Error err = core->SetEnvironment("PROD")) {
      // This is the one failure after registration, so both registrations are taken back before
      // the error is returned.
      app->removeHandlers();
      core->RegisterSessionInvalidatedObserver(nullptr);
      return Fail(err);
    }
  }
  return app;
}

// ---- Getters ----

std::optional<Account> App::GetAccount() {
  auto info = core_->AccountInfo();
  if (!info) return std::nullopt;
  // Filled by position, in the order Account declares its fields. Reordering that struct would
  // still compile if the field types match, but would swap, say, first and last name.
  return Account{info->Email, info->FirstName, info->LastName, info->AccountID};
}

std::string App::GetComponent() { return fmt::format("desktop/{}/{}", build::kOS, build::kArch); }

std::vector<core::KeyValue> App::GetCoreState() { return core_->CoreStateListe(); }

std::string App::GetExportPath() { return core_->Settings()->GetExportPath(); }

std::vector<core::FeatureFlagState> App::GetFeatureFlags() { return core_->FeatureFlags()->GetAllFlagStates(); }

std::string App::GetLanguage() { return core_->GetLanguage(); }

std::optional<core::MediaInfo> App::GetMediaInfo() { return core_->MediaInfo(); }

std::optional<core::StorageInfo> App::GetStorage() { return core_->StorageInfo(); }

core::SyncState App::GetSyncState() { return core_->GetSyncState(); }

Result<std::vector<db::SyncFolder>> App::GetSyncDirectories() { return core_->GetSyncDirectories(context()); }

std::shared_ptr<const ::OnboardingState> App::GetInitialSyncViewModel() {
  return core_->GetViewModels()->OnboardingViewModel->Render();
}

std::shared_ptr<const ::LoginState> App::GetLoginViewModel() {
  return core_->GetViewModels()->LoginViewModel->Render();
}

std::shared_ptr<const ::dto::SyncStateSnapshot> App::GetSyncViewModel() {
  return core_->GetViewModels()->SyncViewModel->Render();
}

std::optional<UploadViewModel> App::GetUploadViewModel() {
  return toUploadViewModel(core_->GetViewModels()->UploadViewModel->Render());
}

core::UploadSettings App::GetUploadSettings() { return core_->Settings()->GetUploadSettings(); }

std::string App::GetUpdateInfo() {
  // An update check on another call thread may replace the info meanwhile; the version is copied
  // into the returned string before the lock is released.
  std::lock_guard lock(updateInfoMu_);
  return updateInfo_ ? updateInfo_->Version : "";
}

std::string App::GetVersion() { return build::kVersion; }

bool App::IsLoggedIn() { return core_->IsLoggedIn(); }

// ---- Settings and screens ----

void App::SetBackup(const std::string& key, bool on) {
  if (key == "media.camera") {
    core_->Settings()->EnableCamera(on);
  } else if (key == "media.videos") {
    core_->Settings()->EnableVideo(on);
  } else if (key == "media.backup_mode") {
    core_->Settings()->SetBackupMode(on ? "all" : "manual");
  }
}

// The page may hold only a repaired spelling of a path that is not valid UTF-8. chosenPath turns
// it back into the real one, without which a folder that does not exist could be stored.
Error App::SetExportPath(const std::string& path) { return core_->Settings()->SetExportPath(chosenPath(path)); }

Error App::SetFeatureFlag(const std::string& name, bool on) {
  return core_->FeatureFlags()->SetFeatureEnabled(name, on);
}

Error App::SetLanguage(const std::string& language) { return core_->SetLanguage(std::string(TrimSpace(language))); }

ClusteringParameters App::GetClusteringParameters() {
  core::FaceRecognitionParams p = core_->GetFaceRecognitionParameters();
  return {.Threshold = p.DbScanThreshold, .MinDensity = p.DbScanMinDensity};
}

// Logs its own failure, and is therefore bound without Raises; adding Raises would make
// Bindings::Call log the same error a second time.
Error App::SetClusteringParameters(double threshold, int64_t minDensity) {
  // Designated initializers must follow the order in which the struct declares its fields, which
  // is why the density comes before the threshold here, the reverse of the parameters.
  Error err = core_->SetFaceRecognitionParameters(core::NewCoreContext(),
                                                  {.DbScanMinDensity = minDensity, .DbScanThreshold = threshold});
  if (err) logger_.Error("Failed to set clustering parameters", slog::Err(err));
  return err;
}

void App::SendLoginEvent(const std::string& name, const std::string& value) {
  ::LoginEvent event;
  if (name == "login" || name == "cancel_login" || name == "toggle_password_visibility") {
    event.mutable_buttonpressed()->set_button(name);
  } else if (name == "tap_logo") {
    event.mutable_buttonpressed()->set_button("logo");
  } else {
    // A misspelt button name also ends up here: "log_in" would be sent as text for a field called
    // "log_in", with no error.
    event.mutable_textinput()->set_field(name);
    event.mutable_textinput()->set_value(value);
  }
  core_->GetViewModels()->LoginViewModel->HandleEvent(event);
}

void App::SendAppEvent(const std::string& name, const std::string& param) {
  ::AppEvent event;
  if (name == "navigated") {
    event.set_navigationroute(param);
  } else if (name == "app_resumed") {
    event.set_applifecycle(::APP_RESUMED);
  } else if (name == "app_suspended") {
    event.set_applifecycle(::APP_SUSPENDED);
  } else {
    // The two life-cycle names above ignore param; here it travels with the name, so an unknown
    // name is forwarded rather than refused.
    event.mutable_onintent()->set_name(name);
    event.mutable_onintent()->set_param(param);
  }
  core_->GetViewModels()->AppViewModel->HandleEvent(event);
}

void App::Logout() {
  ::ClickedEvent click;
  click.set_id("logout");
  core_->GetViewModels()->SettingsViewModel->HandleClickedEvent(click);
}

// ---- Backup ----

void App::StartFirstSync() {
  // The task captures the core, not App, so it holds the core alive by itself and touches no App
  // field. Its context derives from the executor's, which is how a cancellation reaches the sync.
  // The error tells only that the task could not be started, as the lambda returns nothing.
  Error err = executor_.Go(
      "first sync", [core = core_](const Context& ctx) { core->StartFirstSync(core::NewCoreContextWithParent(ctx)); });
  if (err) logger_.Error("could not start first sync", slog::Err(err));
}

void App::CancelSync() { core_->StopSync(); }

Error App::IgnoreUploadItem(int64_t id) { return core_->IgnoreUploadItem(id); }

Error App::RetryFailedUploads() {
  // Uploads start only after the media are queued again; on an error the call ends without
  // starting them.
  if (Error err = core_->RetryFailedUploads()) return err;
  core_->StartFastUploads();
  return {};
}

void App::DeleteSyncDirectory(int64_t id) { core_->DeleteSyncDirectory(context(), id); }

bool App::DirectoryExists(const std::string& path) {
  struct stat st {};
  // errno is read only when stat failed, as it means nothing after a success. A denied access
  // (EACCES) gives true; an empty path or a link whose target is gone gives ENOENT and so false.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// ---- Not called by the front end ----

Context App::context() {
  // Returns a copy, so the caller can go on using the context after the lock is released, even if
  // startup replaces ctx_ meanwhile.
  std::lock_guard lock(shellMu_);
  return ctx_;
}

// The core:: prefix is essential: without it the name would find this member and the call would
// recurse without end.
core::CoreContext App::NewCoreContext() { return core::NewCoreContext(); }

// ---- The binding table ----

void Bindings::Add(std::string name, BoundMethod method, bool raises) {
  // Without this test emplace would silently keep the first method and drop the second. The
  // exception leaves the first BoundMethods call, where the table is built.
  if (methods_.contains(name)) throw std::logic_error("method bound twice: " + name);
  methods_.emplace(std::move(name), Binding{std::move(method), raises});
}

// The pointer refers into the table, so it is valid only as long as the table lives and the entry
// stays; null means the name is not bound.
const Binding* Bindings::Find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<std::string> Bindings::Names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, binding] : methods_) names.push_back(name);
  return names;
}

const Bindings& BoundMethods() {
  // The language runs this initializer once even when first calls overlap, and the table is const
  // afterwards, so lookups need no lock. A name may appear in only one of the bind functions,
  // otherwise Add throws.
  static const Bindings table = [] {
    Bindings t;
    bindAppMethods(t);
    bindBackupMethods(t);
    bindEventMethods(t);
    bindImportMethods(t);
    bindExportMethods(t);
    bindTaskMethods(t);
    bindDoctorMethods(t);
    return t;
  }();
  return table;
}

Result<Json> Call(App& app, std::string_view name, const Json& args) { return BoundMethods().Call(app, name, args); }

// Failures take two routes: an exception is logged for any method, while an error the method
// returns is logged only if it was bound with Raises. The caller gets a failure either way.
Result<Json> Bindings::Call(App& app, std::string_view name, const Json& args) const {
  const Binding* binding = Find(name);
  if (!binding) return Fail(Errorf("unknown method: {}", name));
  // This starting failure is not what callers see: the call below either replaces it or throws,
  // and both handlers return their own error.
  Result<Json> result = Fail(Error("no result"));
  try {
    result = binding->call(app, args);
  } catch (const std::exception& e) {
    app.logger().Error("bound method raised", slog::String("method", name), slog::String("err", e.what()));
    return Fail(Error(e.what()));
  } catch (...) {
    app.logger().Error("bound method raised", slog::String("method", name), slog::String("err", "unknown exception"));
    return Fail(Error("unknown exception"));
  }
  // For example, a failed SetLanguage is logged here, whereas a failed SetFeatureFlag only goes
  // back to the front end.
  if (!result && binding->raises) {
    app.logger().Error("bound method raised", slog::String("method", name), slog::Err(result.error()));
  }
  return result;
}

// Lists which methods of this area the page can reach, and under which name; a method that no bind
// function adds is answered with "unknown method". The names in braces stand in the order of the
// method's parameters.
void bindAppMethods(Bindings& t) {
  Bind(t, "GetAccount", &App::GetAccount);
  Bind(t, "GetCoreState", &App::GetCoreState);
  Bind(t, "GetExportPath", &App::GetExportPath);
  Bind(t, "GetFeatureFlags", &App::GetFeatureFlags);
  Bind(t, "GetLanguage", &App::GetLanguage);
  Bind(t, "GetMediaInfo", &App::GetMediaInfo);
  Bind(t, "GetStorage", &App::GetStorage);
  // The empty braces say that the method takes no arguments; they are needed to reach the Raises
  // parameter behind them.
  Bind(t, "GetSyncDirectories", &App::GetSyncDirectories, {}, Raises);
  Bind(t, "GetInitialSyncViewModel", &App::GetInitialSyncViewModel);
  Bind(t, "GetLoginViewModel", &App::GetLoginViewModel);
  Bind(t, "GetSyncViewModel", &App::GetSyncViewModel);
  Bind(t, "GetUploadViewModel", &App::GetUploadViewModel);
  Bind(t, "GetUploadSettings", &App::GetUploadSettings);
  Bind(t, "GetUpdateInfo", &App::GetUpdateInfo);
  Bind(t, "GetVersion", &App::GetVersion);
  Bind(t, "IsLoggedIn", &App::IsLoggedIn);

  Bind(t, "SetBackup", &App::SetBackup, {"key", "on"});
  Bind(t, "SetExportPath", &App::SetExportPath, {"path"}, Raises);
  Bind(t, "SetFeatureFlag", &App::SetFeatureFlag, {"name", "on"});
  Bind(t, "SetLanguage", &App::SetLanguage, {"language"}, Raises);
  Bind(t, "GetClusteringParameters", &App::GetClusteringParameters);
  Bind(t, "SetClusteringParameters", &App::SetClusteringParameters, {"threshold", "minDensity"});
  Bind(t, "SendLoginEvent", &App::SendLoginEvent, {"name", "value"});
  Bind(t, "SendAppEvent", &App::SendAppEvent, {"name", "param"});
  Bind(t, "Logout", &App::Logout);

  Bind(t, "StartFirstSync", &App::StartFirstSync);
  Bind(t, "IgnoreUploadItem", &App::IgnoreUploadItem, {"id"});
  Bind(t, "RetryFailedUploads", &App::RetryFailedUploads);
  Bind(t, "DeleteSyncDirectory", &App::DeleteSyncDirectory, {"id"});
}

}  // namespace orvanta::desktop
