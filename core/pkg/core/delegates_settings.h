// The core's delegates of the settings, login and onboarding screens: they turn the user's
// choices into core operations (backup settings, sync-folder switches, logout, invitation data,
// login, the service environment, the backup mode chosen during onboarding and the first sync).
//
// Each holds only a reference to the core, which attaches them to its view models when it is
// built and outlives them. They keep no state and take no lock: any operation from any thread,
// on the caller's thread, except the login and the environment change, which each start one
// task on the core's executor and return at once (Close cancels and waits for them). Settings
// are read and written under the background context.
#pragma once

#include <optional>
#include <string>

#include "utils/error.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/settings_view_model.h"

namespace orvanta::core {

class FoldersArea;
class OrvantaCore;
class SessionArea;
class SyncArea;

// The settings screen's delegate. Failures are logged at ERROR (with `error`) under the
// messages below and end the operation; only FolderChanged returns one.
//
// AutomaticBackupChanged / CellularBackupChanged: the backup mode "all" or "manual", resp. the
// cellular switch, through the core's Settings with their side effects there.
//
// FolderChanged switches the sync folder with that path (the directory as stored) on or off:
//   1. the folder looked up by path: "get sync directory %q: %w";
//   2. its flag stored: "set sync directory %q enabled=%t: %w";
//   3. the cached allowed buckets invalidated (the folders area's);
//   4. switched on: the folder rescanned at once (the folders area's rescanFolder), on the
//      caller's thread; its error unchanged.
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
// LogoutRequested: the core's Logout (ERROR "logout failed"); then in every case INFO "logout
// finished" and the app on "/login" with its back stack reset.
//
// NotificationTimeChanged: the text stored under `notification.onThisDay` (ERROR "failed to set
// notification time").
//
// SettingChanged: "showMap", "backupCamera" and "backupVideos" through the core's Settings;
// "notification.backup" stored as a flag under that key, which the screen is seeded from at start
// (ERROR "failed to set backup notification"); any other id is ignored.
//
// SyncOnboardingDoneChanged: `syncOnboardingDone` stored as "true" or "false"; a failed write is
// ignored.
class settingsDelegate final : public viewmodels::SettingsDelegate {
 public:
  settingsDelegate(OrvantaCore& core, FoldersArea& folders) : core_(core), folders_(folders) {}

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
  OrvantaCore& core_;
  FoldersArea& folders_;
};

// The login screen's delegate.
//
// LoginRequested starts the login task: the core's login (LoginWithContext) under a cancellable
// context of its own, which ends when the core closes. While its request runs the session area
// holds that context as the login in flight, so CancelLoginRequested (cancelActiveLogin) ends it;
// a login ended so applies no outcome: the screen keeps the state its cancel gave it. Otherwise,
// when the task ends:
//   - "login.totp_required": with a code given, the translation of "login.totp_invalid" on the
//     code field (Set2FAError); without one, the second-factor step (SetShow2FA);
//   - any other error: SetLoginError with the translation of the error's text (the text itself
//     when no table holds it);
//   - success, in this order: the settings screen refreshed, the app on "/maingrid" when
//     `syncOnboardingDone` is "true", else on "/onboarding" (back stack reset), SetLoginSuccess.
// Two requests run as two tasks, each applying its own outcome when it ends.
//
// EnvironmentChanged starts the environment task: the core's SetEnvironment (refused while an
// account is logged in: ERROR "failed to set environment", the screen untouched); on success the
// screen gets the environment and the register and password-recovery links of the new base
// address.
//
// After Close neither task starts: ERROR "could not start login", resp. "could not start
// environment change".
class loginDelegate final : public viewmodels::LoginDelegate {
 public:
  // session: the login in flight, which CancelLoginRequested ends.
  loginDelegate(OrvantaCore& core, SessionArea& session) : core_(core), session_(session) {}

  void CancelLoginRequested() override;
  void EnvironmentChanged(const std::string& environment) override;
  void LoginRequested(const std::string& email, const std::string& password,
                      const std::string& twoFactorCode) override;

 private:
  // The tasks' bodies; they reach only the core, which outlives its tasks.
  static void login(OrvantaCore& core, const Context& ctx, const std::string& email, const std::string& password,
                    const std::string& code);
  static void changeEnvironment(OrvantaCore& core, const std::string& environment);

  OrvantaCore& core_;
  SessionArea& session_;
};

// The onboarding screen's delegate.
//
// GetGrantedMediaPermission: the answer of a platform that offers the Android interface
// (platform::AndroidPlatform), when it gives one; otherwise "noAccess", as on the desktop.
// SetBackupMode: the backup mode "all" or "manual" through the core's Settings, then the settings
// screen's automatic-backup switch. StartSync: the first sync (the sync area's runInitialSync
// under the background context) on the caller's thread; it returns when the sync is over.
class onboardingDelegate final : public viewmodels::OnboardingDelegate {
 public:
  onboardingDelegate(OrvantaCore& core, SyncArea& sync) : core_(core), sync_(sync) {}

  std::string GetGrantedMediaPermission() override;
  void SetBackupMode(bool automatic) override;
  void StartSync() override;

 private:
  OrvantaCore& core_;
  SyncArea& sync_;
};

}  // namespace orvanta::core
