/*
 * Turns what the user does on the settings, login and onboarding screens into calls on the
 * Settings object, the repository and the folders, session and sync areas, and carries the results
 * back to the view models or the app's route. attachSettingsDelegates gives a delegate to each of
 * these screens that the core has. A login or an environment change runs in a static function on
 * the runtime's executor, with copies of its inputs; the other operations finish on the caller's
 * thread. View models may be absent: the screen update is then skipped, while the operation itself
 * still takes place.
 */
#include "core/delegates_settings.h"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/account.h"
#include "api/account_json.h"
#include "api/json.h"
#include "core/core.h"
#include "core/folders/folders_area.h"
#include "core/qr_code.h"
#include "core/runtime/runtime.h"
#include "core/session/session_area.h"
#include "core/settings.h"
#include "core/sync_area/sync_area.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/platform.h"
#include "utils/text.h"
#include "viewmodels/app_view_model.h"

namespace orvanta::core {
namespace {

Context background() { return Context::Background(); }

// Shared by the settings and the onboarding delegate, so that both store the same words: true
// gives "all", false gives "manual".
const char* backupModeOf(bool automatic) { return automatic ? "all" : "manual"; }

// Navigates the app, when the core has an app view model, with no parameter and a fresh back
// stack.
void navigate(const CoreRuntime& rt, const char* route) {
  // The local copy of the pointer keeps the view models alive during the call.
  auto vms = rt.viewModels;
  if (vms && vms->AppViewModel) vms->AppViewModel->NavigateTo(route, "", true);
}

// Null when the core has no view models or no login screen, so callers test the result before they
// use it.
std::shared_ptr<viewmodels::LoginViewModel> loginViewModel(const CoreRuntime& rt) {
  auto vms = rt.viewModels;
  return vms ? vms->LoginViewModel : nullptr;
}

// Takes the civil date as the time gives it, with no conversion to UTC: 2024-03-01T23:30:00-05:00
// becomes "2024-03-01", although it is already 2 March in UTC.
std::string dateText(const Time& t) {
  const auto c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace

// ---- settingsDelegate ----

void settingsDelegate::AutomaticBackupChanged(bool automatic) { settings_.SetBackupMode(backupModeOf(automatic)); }

void settingsDelegate::CellularBackupChanged(bool enabled) { settings_.SetBackupCellular(enabled); }

Error settingsDelegate::FolderChanged(const std::string& path, bool enabled) {
  // The path serves for the lookup; the write below goes by the row's ID. An unknown path ends
  // here, before a flag is changed or a folder scanned.
  Result<db::SyncFolder> folder = rt_.repo->GetSyncDirectoryByName(background(), path);
  if (!folder) return Wrap(folder.error(), "get sync directory " + Quote(path));
  if (Error err = rt_.repo->SetSyncDirectoryEnabled(background(), folder->ID, enabled)) {
    return Wrap(err, fmt::format("set sync directory {} enabled={}", Quote(path), enabled));
  }
  // Comes after the write: invalidated earlier, the cache could be filled again from the old flag.
  folders_.invalidateAllowedBuckets();
  // A folder switched off needs no scan. For one switched on, the flag stays stored even if the
  // rescan fails.
  if (!enabled) return {};
  return folders_.rescanFolder(background(), path);
}

std::optional<viewmodels::InviteCodeData> settingsDelegate::GetInviteCode() {
  db::Repo& repo = *rt_.repo;
  const Context ctx = background();
  const std::string code = repo.GetSetting(ctx, "referralCode").value_or("");
  const std::string url = repo.GetSetting(ctx, "referralShareUrl").value_or("");
  // An unset value and an empty one look alike after value_or, so either of them hides the whole
  // invitation.
  if (code.empty() || url.empty()) return std::nullopt;

  viewmodels::InviteCodeData data{
      .Code = code,
      .URL = url,
      .BonusBytes = repo.GetSettingInt(ctx, "referralBonusBytes").value_or(0),
      .TotalBonusBytes = repo.GetSettingInt(ctx, "referralTotalBonusBytes").value_or(0),
      .Invitees = {},
  };
  std::vector<api::ReferralRedemption> redemptions;
  if (std::optional<std::string> stored = repo.GetSetting(ctx, "referralRedemptions")) {
    // Read in place, so that the records before a fault stay.
    Error err;
    if (auto doc = api::json::ParseFirstValue(*stored)) {
      err = api::json::Codec<std::vector<api::ReferralRedemption>>::Read(*doc, redemptions);
    } else {
      err = doc.error();
    }
    // Text that is no JSON, such as "[{", leaves the list empty; a faulty record leaves those
    // before it. In both cases the fault is only logged and the invitation is still returned.
    if (err) rt_.logger.Error("failed to decode referral redemptions", slog::Err("error", err));
  }
  for (const api::ReferralRedemption& r : redemptions) {
    data.Invitees.push_back(viewmodels::InviteeData{
        .Name = r.FirstName.value_or(""),
        .BonusBytes = r.Bytes,
        .Status = r.Status,
        .Date = dateText(r.Date),
    });
  }
  return data;
}

std::string settingsDelegate::GetInviteQRCode(const std::string& url) {
  Result<std::vector<uint8_t>> image = GenerateQrCode(rt_.logger, url);
  if (!image) {
    rt_.logger.Error("failed to generate invite QR code", slog::Err("error", image.error()));
    return "";
  }
  // The string is used as a byte container. Building it from the iterator pair keeps zero bytes
  // inside the image, where a C string would end.
  return std::string(image->begin(), image->end());
}

void settingsDelegate::LogoutRequested() {
  if (Error err = session_.Logout()) rt_.logger.Error("logout failed", slog::Err("error", err));
  rt_.logger.Info("logout finished");
  navigate(rt_, "/login");
}

void settingsDelegate::NotificationTimeChanged(const std::string& time) {
  if (Error err = settings_.SetSettingString("notification.onThisDay", time)) {
    rt_.logger.Error("failed to set notification time", slog::Err("error", err));
  }
}

void settingsDelegate::SettingChanged(const std::string& id, bool value) {
  if (id == "showMap") {
    settings_.SetShowMap(value);
  } else if (id == "backupCamera") {
    settings_.EnableCamera(value);
  } else if (id == "backupVideos") {
    settings_.EnableVideo(value);
  } else if (id == "notification.backup") {
    // The id is itself the storage key in this branch. The method returns nothing, so an error can
    // only go to the log.
    if (Error err = settings_.SetSettingBool(id, value)) {
      rt_.logger.Error("failed to set backup notification", slog::Err("error", err));
    }
  }
}

void settingsDelegate::SyncOnboardingDoneChanged(bool done) { settings_.SetSyncOnboardingDone(done); }

// ---- loginDelegate ----

void loginDelegate::CancelLoginRequested() { session_.cancelActiveLogin(); }

void loginDelegate::EnvironmentChanged(const std::string& environment) {
  // Lets the task capture the runtime instead of the delegate. The hooks and the text are copied,
  // as the caller's string may be gone when the task runs.
  CoreRuntime& rt = rt_;
  Error started = rt.goAsync("environment change", [&rt, hooks = hooks_, environment](const Context&) {
    rt.crashGuarded([&] { changeEnvironment(rt, hooks, environment); });
  });
  if (started) rt_.logger.Error("could not start environment change", slog::Err("error", started));
}

// The links are asked for after the environment is set, because the hooks build them from the
// address in force at that moment.
void loginDelegate::changeEnvironment(CoreRuntime& rt, const Hooks& hooks, const std::string& environment) {
  if (Error err = hooks.setEnvironment(environment)) {
    rt.logger.Error("failed to set environment", slog::Err("error", err));
    return;
  }
  if (auto login = loginViewModel(rt)) {
    login->SetEnvironment(environment);
    login->SetLinks(hooks.registerLink(), hooks.forgotPasswordLink());
  }
}

void loginDelegate::LoginRequested(const std::string& email, const std::string& password,
                                   const std::string& twoFactorCode) {
  CoreRuntime& rt = rt_;
  SessionArea& session = session_;
  Error started =
      rt.goAsync("login", [&rt, &session, hooks = hooks_, email, password, twoFactorCode](const Context& ctx) {
        rt.crashGuarded([&] { login(rt, session, hooks, ctx, email, password, twoFactorCode); });
      });
  if (started) rt_.logger.Error("could not start login", slog::Err("error", started));
}

// The second factor takes two rounds. A first attempt without a code is answered by
// "login.totp_required" and opens the code step; the user then sends the form again with a code,
// and the same answer now means that the code was wrong.
void loginDelegate::login(CoreRuntime& rt, SessionArea& session, const Hooks& hooks, const Context& ctx,
                          const std::string& email, const std::string& password, const std::string& code) {
  // Ends with a cancel from the login screen (the core holds it while the request runs) or when
  // the core closes.
  CoreContext run = NewCoreContextWithParent(ctx);
  const Error err = session.LoginWithContext(run, email, password, code);
  // Read before run.Cancel(), which ends the context itself; afterwards a user's cancel could not
  // be told from a normal end.
  const bool cancelled = run.Done();
  run.Cancel();
  // Both tests count, since an ended context may surface as another kind of error. A login that
  // succeeded before the cancel took effect has no error and is applied as a success.
  if (err && (cancelled || Is(err, ErrorKind::Cancelled))) {
    rt.logger.Info("login cancelled");
    return;
  }

  // May be null: a failure then has no screen to appear on, while a success still refreshes the
  // settings and navigates.
  auto screen = loginViewModel(rt);
  if (err) {
    if (!screen) return;
    if (err.Text() == "login.totp_required") {
      if (code.empty()) {
        screen->SetShow2FA();
      } else {
        screen->Set2FAError(rt.translate("login.totp_invalid"));
      }
      return;
    }
    screen->SetLoginError(rt.translate(err.Text()));
    return;
  }

  // The refresh goes first, so that the settings screen already holds the account when the app
  // leaves the login screen.
  hooks.refreshSettingsView();
  // An unset setting is an empty optional, which is unequal to "true", so it leads to onboarding.
  const bool onboarded = rt.repo->GetSetting(background(), "syncOnboardingDone") == "true";
  navigate(rt, onboarded ? "/maingrid" : "/onboarding");
  if (screen) screen->SetLoginSuccess();
}

// ---- onboardingDelegate ----

std::string onboardingDelegate::GetGrantedMediaPermission() {
  // The cast finds out what the host offers: it gives null for a platform without the interface.
  // An error from the host falls through to the same "noAccess".
  if (auto android = std::dynamic_pointer_cast<platform::AndroidPlatform>(rt_.systemInterface)) {
    if (Result<std::string> permission = android->GetMediaPermission()) return *permission;
  }
  return "noAccess";
}

void onboardingDelegate::SetBackupMode(bool automatic) {
  settings_.SetBackupMode(backupModeOf(automatic));
  auto vms = rt_.viewModels;
  if (vms && vms->SettingsViewModel) vms->SettingsViewModel->SetAutomaticBackup(automatic);
}

void onboardingDelegate::StartSync() { sync_.runInitialSync(background()); }

// ---- Attachment ----

void OrvantaCore::attachSettingsDelegates() {
  // Without view models there is nothing to attach. The screens are checked one by one, so a core
  // may have just some of them.
  ViewModels* vms = rt_->viewModels.get();
  if (!vms) return;
  if (vms->SettingsViewModel) {
    vms->SettingsViewModel->SetDelegate(std::make_shared<settingsDelegate>(*rt_, *settings_, *folders_, *session_));
  }
  if (vms->LoginViewModel) {
    // The hooks capture the core's address and running tasks hold copies of them, so the core must
    // not be destroyed before those tasks have ended.
    vms->LoginViewModel->SetDelegate(std::make_shared<loginDelegate>(
        *rt_, *session_,
        loginDelegate::Hooks{
            .setEnvironment = [this](const std::string& environment) { return SetEnvironment(environment); },
            .registerLink = [this] { return GetRegisterLink(); },
            .forgotPasswordLink = [this] { return GetForgotPasswordLink(); },
            .refreshSettingsView = [this] { RefreshSettingsViewModel(); }}));
  }
  if (vms->OnboardingViewModel) {
    vms->OnboardingViewModel->SetDelegate(std::make_shared<onboardingDelegate>(*rt_, *settings_, *sync_));
  }
}

}  // namespace orvanta::core
