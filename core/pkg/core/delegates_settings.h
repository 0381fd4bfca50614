// The core's delegates of the settings, login and onboarding screens: they turn the user's
// choices into core operations (backup settings, sync-folder switches, logout, invitation data,
// login, the service environment, the backup mode chosen during onboarding and the first sync).
//
// Each holds references to the runtime (the library, the log, the executor, the view models),
// the settings object and the areas it uses, and hooks for the core's operations that are no
// area's; the core attaches them to its view models when it is built and outlives them. They
// keep no state and take no lock: any operation from any thread, on the caller's thread, except
// the login and the environment change, which each start one task on the runtime's executor and
// return at once (Close cancels and waits for them). Settings are read and written under the
// background context.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "utils/context.h"
#include "utils/error.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/settings_view_model.h"

namespace orvanta::core {

class CoreRuntime;
class FoldersArea;
class SessionArea;
class Settings;
class SyncArea;

// The settings screen's delegate. Failures are logged at ERROR (with `error`) under the
// messages below and end the operation; only FolderChanged returns one.
//
// AutomaticBackupChanged / CellularBackupChanged: the backup mode "all" or "manual", resp. the
// cellular switch, through the Settings object with their side effects there.
//
// FolderChanged switches the sync folder with that path (the directory as stored) on or off: it
// looks the folder up by path ("get sync directory %q: %w") and stores its flag ("set sync
// directory %q enabled=%t: %w"), then invalidates the folders area's cached allowed buckets; a
// folder switched on is then rescanned at once on the caller's thread (the folders area's
// rescanFolder), whose error comes back unchanged.
//
// GetInviteCode: absent unless both `referralCode` and `referralShareUrl` are stored and not
// empty. The bonus values are the decimal settings `referralBonusBytes` and
// `referralTotalBonusBytes` (0 when unset or not decimal). The invitees come from the JSON list
// `referralRedemptions`, in list order: a list that does not decode keeps the records read before
// the fault (ERROR "failed to decode referral redemptions"); a record without a first name gives
// an empty name; the date is "YYYY-MM-DD" in the zone the stored time carries.
//
// GetInviteQRCode: the JPEG bytes of the address's QR code; empty on failure (ERROR "failed to
// generate invite QR code").
//
// LogoutRequested: the session area's Logout (ERROR "logout failed"); then in every case INFO
// "logout finished" and the app on "/login" with its back stack reset.
//
// NotificationTimeChanged: the text stored under `notification.onThisDay` (ERROR "failed to set
// notification time").
//
// SettingChanged: "showMap", "backupCamera" and "backupVideos" through the Settings object;
// "notification.backup" stored as a flag under that key, which the screen is seeded from at start
// (ERROR "failed to set backup notification"); any other id is ignored.
//
// SyncOnboardingDoneChanged: `syncOnboardingDone` stored as "true" or "false"; a failed write is
// ignored.
class settingsDelegate final : public viewmodels::SettingsDelegate {
 public:
  settingsDelegate(CoreRuntime& rt, Settings& settings, FoldersArea& folders, SessionArea& session)
      : rt_(rt), settings_(settings), folders_(folders), session_(session) {}

  void AutomaticBackupChanged(bool automatic) override;
  void CellularBackupChanged(bool enabled) override;
  Error FolderChanged(const std::string& path, bool enabled) override;
  std::optional<viewmodels::InviteCodeData> GetInviteCode() override;
  std::string GetInviteQRCode(const std::string& url) override;
  void LogoutRequested() override;
  void NotificationTimeChanged(const std::string& time) override;
  void SettingChanged(const std::string& id, bool value) override;
  void SyncOnboardingDoneChanged(bool done) override;

 private:
  CoreRuntime& rt_;
  Settings& settings_;
  FoldersArea& folders_;
  SessionArea& session_;
};

// The login screen's delegate.
//
// LoginRequested starts the login task: the session area's LoginWithContext under a cancellable
// context of its own, which ends when the core closes. While its request runs the session area
// holds that context as the login in flight, so CancelLoginRequested (cancelActiveLogin) ends it;
// a login ended so applies no outcome: the screen keeps the state its cancel gave it. Otherwise,
// when the task ends:
//   - "login.totp_required": with a code given, the translation of "login.totp_invalid" on the
//     code field (Set2FAError); without one, the second-factor step (SetShow2FA);
//   - any other error: SetLoginError with the translation of the error's text (the text itself
//     when no table holds it);
//   - success, in this order: the settings screen refreshed (refreshSettingsView), the app on
//     "/maingrid" when `syncOnboardingDone` is "true", else on "/onboarding" (back stack reset),
//     SetLoginSuccess.
// Two requests run as two tasks, each applying its own outcome when it ends.
//
// EnvironmentChanged starts the environment task: setEnvironment (refused while an account is
// logged in: ERROR "failed to set environment", the screen untouched); on success the screen
// gets the environment and the register and password-recovery links of the new base address.
//
// After Close neither task starts: ERROR "could not start login", resp. "could not start
// environment change".
class loginDelegate final : public viewmodels::LoginDelegate {
 public:
  // The core's operations the tasks use.
  struct Hooks {
    // The core's SetEnvironment.
    std::function<Error(const std::string& environment)> setEnvironment;
    // The core's GetRegisterLink and GetForgotPasswordLink.
    std::function<std::string()> registerLink;
    std::function<std::string()> forgotPasswordLink;
    // The core's RefreshSettingsViewModel.
    std::function<void()> refreshSettingsView;
  };
  // session: the login and the login in flight, which CancelLoginRequested ends.
  loginDelegate(CoreRuntime& rt, SessionArea& session, Hooks hooks)
      : rt_(rt), session_(session), hooks_(std::move(hooks)) {}

  void CancelLoginRequested() override;
  void EnvironmentChanged(const std::string& environment) override;
  void LoginRequested(const std::string& email, const std::string& password,
                      const std::string& twoFactorCode) override;

 private:
  // The tasks' bodies; they reach only the runtime, the session area and their own copy of the
  // hooks, all of which outlive the tasks (the delegate may not).
  static void login(CoreRuntime& rt, SessionArea& session, const Hooks& hooks, const Context& ctx,
                    const std::string& email, const std::string& password, const std::string& code);
  static void changeEnvironment(CoreRuntime& rt, const Hooks& hooks, const std::string& environment);

  CoreRuntime& rt_;
  SessionArea& session_;
  const Hooks hooks_;
};

// The onboarding screen's delegate.
//
// GetGrantedMediaPermission: the answer of a platform that offers the Android interface
// (platform::AndroidPlatform), when it gives one; otherwise "noAccess", as on the desktop.
// SetBackupMode: the backup mode "all" or "manual" through the Settings object, then the settings
// screen's automatic-backup switch. StartSync: the first sync (the sync area's runInitialSync
// under the background context) on the caller's thread; it returns when the sync is over.
class onboardingDelegate final : public viewmodels::OnboardingDelegate {
 public:
  onboardingDelegate(CoreRuntime& rt, Settings& settings, SyncArea& sync) : rt_(rt), settings_(settings), sync_(sync) {}

  std::string GetGrantedMediaPermission() override;
  void SetBackupMode(bool automatic) override;
  void StartSync() override;

 private:
  CoreRuntime& rt_;
  Settings& settings_;
  SyncArea& sync_;
};

}  // namespace orvanta::core
