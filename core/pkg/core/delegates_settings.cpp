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

const char* backupModeOf(bool automatic) { return automatic ? "all" : "manual"; }

// Navigates the app, when the core has an app view model, with no parameter and a fresh back
// stack.
void navigate(OrvantaCore& core, const char* route) {
  auto vms = core.GetViewModels();
  if (vms && vms->AppViewModel) vms->AppViewModel->NavigateTo(route, "", true);
}

std::shared_ptr<viewmodels::LoginViewModel> loginViewModel(OrvantaCore& core) {
  auto vms = core.GetViewModels();
  return vms ? vms->LoginViewModel : nullptr;
}

std::string dateText(const Time& t) {
  const auto c = t.ToCivil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

}  // namespace

// ---- settingsDelegate ----

void settingsDelegate::AutomaticBackupChanged(bool automatic) {
  core_.settings_->SetBackupMode(backupModeOf(automatic));
}

void settingsDelegate::CellularBackupChanged(bool enabled) { core_.settings_->SetBackupCellular(enabled); }

Error settingsDelegate::FolderChanged(const std::string& path, bool enabled) {
  Result<db::SyncFolder> folder = core_.repo->GetSyncDirectoryByName(background(), path);
  if (!folder) return Wrap(folder.error(), "get sync directory " + Quote(path));
  if (Error err = core_.repo->SetSyncDirectoryEnabled(background(), folder->ID, enabled)) {
    return Wrap(err, fmt::format("set sync directory {} enabled={}", Quote(path), enabled));
  }
  folders_.invalidateAllowedBuckets();
  if (!enabled) return {};
  return folders_.rescanFolder(background(), path);
}

std::optional<viewmodels::InviteCodeData> settingsDelegate::GetInviteCode() {
  db::Repo& repo = *core_.repo;
  const Context ctx = background();
  const std::string code = repo.GetSetting(ctx, "referralCode").value_or("");
  const std::string url = repo.GetSetting(ctx, "referralShareUrl").value_or("");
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
    if (err) core_.logger.Error("failed to decode referral redemptions", slog::Err("error", err));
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
  Result<std::vector<uint8_t>> image = GenerateQrCode(core_.logger, url);
  if (!image) {
    core_.logger.Error("failed to generate invite QR code", slog::Err("error", image.error()));
    return "";
  }
  return std::string(image->begin(), image->end());
}

void settingsDelegate::LogoutRequested() {
  if (Error err = core_.Logout()) core_.logger.Error("logout failed", slog::Err("error", err));
  core_.logger.Info("logout finished");
  navigate(core_, "/login");
}

void settingsDelegate::NotificationTimeChanged(const std::string& time) {
  if (Error err = core_.settings_->SetSettingString("notification.onThisDay", time)) {
    core_.logger.Error("failed to set notification time", slog::Err("error", err));
  }
}

void settingsDelegate::SettingChanged(const std::string& id, bool value) {
  if (id == "showMap") {
    core_.settings_->SetShowMap(value);
  } else if (id == "backupCamera") {
    core_.settings_->EnableCamera(value);
  } else if (id == "backupVideos") {
    core_.settings_->EnableVideo(value);
  } else if (id == "notification.backup") {
    if (Error err = core_.settings_->SetSettingBool(id, value)) {
      core_.logger.Error("failed to set backup notification", slog::Err("error", err));
    }
  }
}

void settingsDelegate::SyncOnboardingDoneChanged(bool done) { core_.settings_->SetSyncOnboardingDone(done); }

// ---- loginDelegate ----

void loginDelegate::CancelLoginRequested() { session_.cancelActiveLogin(); }

void loginDelegate::EnvironmentChanged(const std::string& environment) {
  OrvantaCore& core = core_;
  Error started = core.goAsync("environment change", [&core, environment](const Context&) {
    core.crashGuarded([&] { changeEnvironment(core, environment); });
  });
  if (started) core_.logger.Error("could not start environment change", slog::Err("error", started));
}

void loginDelegate::changeEnvironment(OrvantaCore& core, const std::string& environment) {
  if (Error err = core.SetEnvironment(environment)) {
    core.logger.Error("failed to set environment", slog::Err("error", err));
    return;
  }
  if (auto login = loginViewModel(core)) {
    login->SetEnvironment(environment);
    login->SetLinks(core.GetRegisterLink(), core.GetForgotPasswordLink());
  }
}

void loginDelegate::LoginRequested(const std::string& email, const std::string& password,
                                   const std::string& twoFactorCode) {
  OrvantaCore& core = core_;
  Error started = core.goAsync("login", [&core, email, password, twoFactorCode](const Context& ctx) {
    core.crashGuarded([&] { login(core, ctx, email, password, twoFactorCode); });
  });
  if (started) core_.logger.Error("could not start login", slog::Err("error", started));
}

void loginDelegate::login(OrvantaCore& core, const Context& ctx, const std::string& email, const std::string& password,
                          const std::string& code) {
  // Ends with a cancel from the login screen (the core holds it while the request runs) or when
  // the core closes.
  CoreContext run = NewCoreContextWithParent(ctx);
  const Error err = core.LoginWithContext(run, email, password, code);
  const bool cancelled = run.Done();
  run.Cancel();
  if (err && (cancelled || Is(err, ErrorKind::Cancelled))) {
    core.logger.Info("login cancelled");
    return;
  }

  auto screen = loginViewModel(core);
  if (err) {
    if (!screen) return;
    if (err.Text() == "login.totp_required") {
      if (code.empty()) {
        screen->SetShow2FA();
      } else {
        screen->Set2FAError(core.translate("login.totp_invalid"));
      }
      return;
    }
    screen->SetLoginError(core.translate(err.Text()));
    return;
  }

  core.RefreshSettingsViewModel();
  const bool onboarded = core.repo->GetSetting(background(), "syncOnboardingDone") == "true";
  navigate(core, onboarded ? "/maingrid" : "/onboarding");
  if (screen) screen->SetLoginSuccess();
}

// ---- onboardingDelegate ----

std::string onboardingDelegate::GetGrantedMediaPermission() {
  if (auto android = std::dynamic_pointer_cast<platform::AndroidPlatform>(core_.systemInterface)) {
    if (Result<std::string> permission = android->GetMediaPermission()) return *permission;
  }
  return "noAccess";
}

void onboardingDelegate::SetBackupMode(bool automatic) {
  core_.settings_->SetBackupMode(backupModeOf(automatic));
  auto vms = core_.GetViewModels();
  if (vms && vms->SettingsViewModel) vms->SettingsViewModel->SetAutomaticBackup(automatic);
}

void onboardingDelegate::StartSync() { sync_.runInitialSync(background()); }

// ---- Attachment ----

void OrvantaCore::attachSettingsDelegates() {
  if (!viewModels) return;
  if (viewModels->SettingsViewModel) {
    viewModels->SettingsViewModel->SetDelegate(std::make_shared<settingsDelegate>(*this, *folders_));
  }
  if (viewModels->LoginViewModel) viewModels->LoginViewModel->SetDelegate(std::make_shared<loginDelegate>(*this, *session_));
  if (viewModels->OnboardingViewModel) {
    viewModels->OnboardingViewModel->SetDelegate(std::make_shared<onboardingDelegate>(*this, *sync_));
  }
}

}  // namespace orvanta::core
