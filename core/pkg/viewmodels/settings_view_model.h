// The settings screen: account, storage, library counts, pending uploads, the toggles, the sync
// folders with their switches, the version, logout and the invitation block with its QR code;
// rendered as `SettingsState`.
//
// Toggles (ToggleSetting, by exact id): the field changes under the lock, then
//   "showMap", "backupCamera", "backupVideos", "notification.backup"  SettingChanged(id, flag)
//   "backupMode"                                                     AutomaticBackupChanged(flag)
//   "syncOnboardingDone"                                             SyncOnboardingDoneChanged(flag)
//   "notification.onThisDay" (the text is stored, the flag ignored)  NotificationTimeChanged(text)
// each queued before the notification for one serial background worker, which makes the calls
// one after the other in toggle order (so on-then-off reaches the core as on, then off), and not
// awaited;
//   "backupCellular"                                                 CellularBackupChanged(flag)
//   any other id: a sync folder path, added when new                 FolderChanged(path, flag)
// on the caller's thread after the notification; FolderChanged's error is returned and the switch
// stays set. Clicks (HandleAction) run on a background task and return at once: "logout" (logout
// loading on, then LogoutRequested on a further task), "load_invite_code", "load_invite_qr_code".
//
// The invitation block is built outside the lock from GetInviteCode; its QR code is fetched
// outside the lock at most once per block and stored only while the block still has that URL.
//
// Background tasks run on an executor that the model owns; Close (and the destructor) cancels
// and joins them, after which no task starts. Delegate calls never run with the lock held.
// The support token is shown to the host but never logged. Thread safety: every operation from
// any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/executor.h"
#include "viewmodels/delegate.h"
#include "viewmodels/translate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

// One person who redeemed the account's referral code.
struct InviteeData {
  std::string Name;  // empty for a deleted account
  int64_t BonusBytes = 0;
  std::string Status;  // "pending", "rewarded", "expired", "revoked"
  std::string Date;
};

// The account's referral data.
struct InviteCodeData {
  std::string Code;
  std::string URL;
  int64_t BonusBytes = 0;
  int64_t TotalBonusBytes = 0;
  std::vector<InviteeData> Invitees;
};

// Receives the screen's changes; implemented by the core.
class SettingsDelegate {
 public:
  virtual ~SettingsDelegate() = default;
  virtual void AutomaticBackupChanged(bool automatic) = 0;
  virtual void CellularBackupChanged(bool enabled) = 0;
  virtual Error FolderChanged(const std::string& path, bool enabled) = 0;
  // Absent when the account has no referral code.
  virtual std::optional<InviteCodeData> GetInviteCode() = 0;
  // An image of the QR code of url; empty on failure.
  virtual std::string GetInviteQRCode(const std::string& url) = 0;
  virtual void LogoutRequested() = 0;
  virtual void NotificationTimeChanged(const std::string& time) = 0;
  virtual void SettingChanged(const std::string& id, bool value) = 0;
  virtual void SyncOnboardingDoneChanged(bool done) = 0;
};

// What the core reads from the library for the model's start.
struct SettingsStart {
  int64_t PhotosCount = 0;
  int64_t VideosCount = 0;
  int64_t LivePhotosCount = 0;
  std::map<std::string, bool> EnabledFolders;  // sync folder path -> enabled
  bool AutomaticBackup = false;
  bool CellularBackup = false;
  bool VideosEnabled = false;
  bool PhotosEnabled = false;
  bool MapEnabled = false;
  bool BackupNotifications = false;
  bool SyncOnboardingDone = false;
  std::string Version;
  std::string NotificationTimeOnThisDay;
  int64_t PendingUploads = 0;
};

class SettingsViewModel {
 public:
  using State = std::shared_ptr<const SettingsState>;

  SettingsViewModel(TranslateFunc translate, SettingsStart start);
  ~SettingsViewModel() { Close(); }
  SettingsViewModel(const SettingsViewModel&) = delete;
  SettingsViewModel& operator=(const SettingsViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  void SetDelegate(std::shared_ptr<SettingsDelegate> delegate) { delegate_.Set(std::move(delegate)); }
  // Cancels and joins the background tasks; idempotent, also from several threads at once. Must
  // not be called from a delegate call.
  void Close() { executor_.Close(); }

  // A toggle runs ToggleSetting and returns its error; a click runs HandleClickedEvent on a
  // background task and returns no error at once; no payload: nothing.
  Error HandleAction(const SettingsAction& action);
  Error HandleEvent(const ToggleEvent& toggle);
  Error ToggleSetting(std::string_view id, bool value, std::string_view text);
  void HandleClickedEvent(const ClickedEvent& click);

  // Setters: one change, one notification each.
  void ResetLogoutLoading();
  void SetAccountInfo(std::string_view email, std::string_view name, std::string_view supportToken,
                      std::string_view accountID);
  void SetStorage(int64_t used, int64_t total);
  void SetMediaCounts(int64_t photos, int64_t videos, int64_t livePhotos);
  void SetPendingUploads(int64_t n);
  void SetStorageAndMediaCounts(int64_t used, int64_t total, int64_t photos, int64_t videos, int64_t livePhotos);
  // Builds the invitation block first (outside the lock), then sets it with all the fields.
  void RefreshAll(std::string_view email, std::string_view name, std::string_view supportToken,
                  std::string_view accountID, int64_t used, int64_t total, int64_t photos, int64_t videos,
                  int64_t livePhotos, std::string_view version);
  void SetVersion(std::string_view version);
  void SetConnectionType(std::string_view connectionType);
  void SetBackupSettings(bool automatic, bool cellular, bool videos, bool photos, bool map);
  void SetAutomaticBackup(bool automatic);
  // The model takes the map over.
  void SetEnabledDirectories(std::map<std::string, bool> folders);

 private:
  State render() const;
  // With the lock held: the texts the render shows, from the fields.
  void compose();
  std::optional<InviteCode> buildInviteCode() const;
  void loadInviteQRCode();
  // Starts fn on a background task; after Close nothing starts.
  void goBackground(std::string name, std::function<void()> fn);
  // Queues a toggle's delegate call for the serial worker, starting the worker when it is idle.
  void queueToggleCall(std::function<void()> call);
  // The serial worker: runs the queued calls until the queue is empty.
  void drainToggleCalls();

  TranslateFunc translate_;
  delegateSlot<SettingsDelegate> delegate_;

  // Guarded by the holder's lock.
  std::string email_, name_, supportToken_, accountID_;
  std::optional<InviteCode> inviteCode_;
  int64_t photosCount_, videosCount_, livePhotosCount_;
  std::map<std::string, bool> enabledFolders_;
  bool automaticBackup_, cellularBackup_, videosEnabled_, photosEnabled_, mapEnabled_, backupNotifications_;
  bool syncOnboardingDone_;
  std::string version_;
  bool isLogoutLoading_ = false;
  int64_t storageUsed_ = 0, totalStorage_ = 0;
  std::string connectionType_;
  std::string notificationTimeOnThisDay_;
  int64_t pendingUploads_;

  // Made by compose.
  std::string storageUsage_;
  std::string photosName_, videosName_, motionPhotosName_, automaticBackupName_, cellularBackupName_, showMapName_,
      backupNotificationName_;

  // The toggles' delegate calls in toggle order, and whether the worker runs; guarded by toggleMu_.
  std::mutex toggleMu_;
  std::deque<std::function<void()>> toggleCalls_;
  bool toggleWorkerRunning_ = false;

  std::unique_ptr<viewModel<State>> vm_;
  // Last: its tasks are joined before the fields they reach are destroyed.
  Executor executor_;
};

std::shared_ptr<SettingsViewModel> NewSettingsViewModel(TranslateFunc translate, SettingsStart start);

}  // namespace orvanta::viewmodels
