/*
 * Holds the state of a settings screen and turns it into a SettingsState message on demand.
 * Setters and user actions change plain member fields inside a ChangeScope, and render() then
 * copies those fields into a fresh state. Toggles come in through HandleAction and go on to the
 * delegate, some directly and some through a queue drained by a single worker. Clicks run as
 * background tasks, since they may ask the delegate for invite data or a logout. Usage text and
 * translated labels are cached by compose(), which has to run again whenever the storage figures
 * change.
 */
#include "viewmodels/settings_view_model.h"

#include <limits>
#include <mutex>
#include <utility>

#include "i18n/placeholders.h"
#include "utils/human.h"
#include "utils/slog.h"

namespace orvanta::viewmodels {
namespace {

void setToggle(ToggleSetting* t, const std::string& id, const std::string& name, bool value) {
  t->set_id(id);
  t->set_name(name);
  t->set_value(value);
}

// used / total × 100 in floating point, truncated toward zero, within the 32-bit range.
int32_t usagePercent(int64_t used, int64_t total) {
  // A total of zero or below gives 0 and avoids the division. The result is not capped at 100:
  // used 5 of total 2 gives 250, while 1 of 3 gives 33.
  if (total <= 0) return 0;
  const double p = static_cast<double>(used) / static_cast<double>(total) * 100.0;
  // The range checks come before the cast because converting an out-of-range double to int32_t is
  // undefined behaviour.
  if (p >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (p <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(p);
}

}  // namespace

SettingsViewModel::SettingsViewModel(TranslateFunc translate, SettingsStart start)
    : translate_(std::move(translate)),
      photosCount_(start.PhotosCount),
      videosCount_(start.VideosCount),
      livePhotosCount_(start.LivePhotosCount),
      enabledFolders_(std::move(start.EnabledFolders)),
      automaticBackup_(start.AutomaticBackup),
      cellularBackup_(start.CellularBackup),
      videosEnabled_(start.VideosEnabled),
      photosEnabled_(start.PhotosEnabled),
      mapEnabled_(start.MapEnabled),
      backupNotifications_(start.BackupNotifications),
      syncOnboardingDone_(start.SyncOnboardingDone),
      version_(std::move(start.Version)),
      notificationTimeOnThisDay_(std::move(start.NotificationTimeOnThisDay)),
      pendingUploads_(start.PendingUploads),
      vm_(newViewModel([this] { return render(); })) {
  // Fills the cached labels and usage text that render() reads, which the initializer list does
  // not set.
  compose();
}

std::shared_ptr<SettingsViewModel> NewSettingsViewModel(TranslateFunc translate, SettingsStart start) {
  return std::make_shared<SettingsViewModel>(std::move(translate), std::move(start));
}

// Rebuilds the strings derived from other data. Labels are translated only here, so a changed
// translation shows up after the next call that composes, such as SetStorage(). Outside the
// constructor, callers run it inside their ChangeScope.
void SettingsViewModel::compose() {
  storageUsage_ = FormatBytes(storageUsed_) + " / " + FormatBytes(totalStorage_);
  photosName_ = translate_("Photos");
  videosName_ = translate_("Videos");
  motionPhotosName_ = translate_("MotionPhotos");
  automaticBackupName_ = translate_("AutomaticBackup");
  cellularBackupName_ = translate_("CellularBackup");
  showMapName_ = translate_("ShowMap");
  backupNotificationName_ = translate_("BackupNotification");
}

SettingsViewModel::State SettingsViewModel::render() const {
  auto state = std::make_shared<SettingsState>();
  state->set_connection_type(connectionType_);
  state->set_email(email_);
  state->set_name(name_);
  state->set_storage_usage(storageUsage_);
  state->set_storage_usage_percent(usagePercent(storageUsed_, totalStorage_));
  const auto count = [&](const std::string& type, int64_t n) {
    MediaCount* c = state->add_media_counts();
    c->set_media_type(type);
    c->set_count(static_cast<int32_t>(n));
  };
  count(photosName_, photosCount_);
  count(videosName_, videosCount_);
  count(motionPhotosName_, livePhotosCount_);
  // These ids are the same strings that ToggleSetting() branches on, so changing one here means
  // changing it there too. Folder toggles use their path as the id and reach its final branch.
  setToggle(state->add_backup_settings(), "backupMode", automaticBackupName_, automaticBackup_);
  setToggle(state->add_backup_settings(), "backupCellular", cellularBackupName_, cellularBackup_);
  setToggle(state->add_media_settings(), "backupCamera", photosName_, photosEnabled_);
  setToggle(state->add_media_settings(), "backupVideos", videosName_, videosEnabled_);
  setToggle(state->add_privacy_settings(), "showMap", showMapName_, mapEnabled_);
  // The map's order is byte order of the paths.
  for (const auto& [path, enabled] : enabledFolders_) setToggle(state->add_enabled_folders(), path, path, enabled);
  state->set_version(version_);
  state->set_sync_onboarding_done(syncOnboardingDone_);
  state->set_automatic_backup(automaticBackup_);
  state->set_notificationtimeonthisday(notificationTimeOnThisDay_);
  setToggle(state->mutable_backupnotifications(), "notification.backup", backupNotificationName_, backupNotifications_);
  state->set_is_logout_loading(isLogoutLoading_);
  state->set_pending_uploads(static_cast<int32_t>(pendingUploads_));
  state->set_support_token(supportToken_);
  state->set_account_id(accountID_);
  // Without a loaded block the field stays unset, so a reader can tell "not loaded" from an empty
  // block.
  if (inviteCode_) *state->mutable_invite_code() = *inviteCode_;
  return state;
}

// Runs fn on the executor under the given name. A failed start is only logged: fn is dropped and
// the caller is not told.
void SettingsViewModel::goBackground(std::string name, std::function<void()> fn) {
  if (auto err = executor_.Go(name, [fn = std::move(fn)](const Context&) { fn(); })) {
    slog::Default().Warn("settings task not started", slog::String("task", name), slog::Err(err));
  }
}

// Adds a call to the queue and starts the worker if none is running, so calls run one at a time in
// the order they were queued. The lock stays held across the start, so the new worker cannot look
// at the queue before toggleWorkerRunning_ is true.
void SettingsViewModel::queueToggleCall(std::function<void()> call) {
  std::lock_guard lock(toggleMu_);
  toggleCalls_.push_back(std::move(call));
  if (toggleWorkerRunning_) return;
  if (auto err = executor_.Go("settings toggles", [this](const Context&) { drainToggleCalls(); })) {
    slog::Default().Warn("settings task not started", slog::String("task", "settings toggles"), slog::Err(err));
    // With no worker running the queue was empty before this push, so clearing it discards just
    // the new call.
    toggleCalls_.clear();
    return;
  }
  toggleWorkerRunning_ = true;
}

void SettingsViewModel::drainToggleCalls() {
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard lock(toggleMu_);
      // The empty check and the flag reset share one lock. A call pushed before it is seen here,
      // and one pushed after it finds the flag false and starts a new worker. Splitting the two
      // steps could strand a call in the queue.
      if (toggleCalls_.empty()) {
        toggleWorkerRunning_ = false;
        return;
      }
      // The call is moved out and run after the lock is released, so a slow delegate does not
      // block queueToggleCall().
      call = std::move(toggleCalls_.front());
      toggleCalls_.pop_front();
    }
    // A call that throws is reported like any task's; the worker goes on with the next.
    RunCatchingAll("settings toggle", call);
  }
}

// Toggles are applied on the caller's thread and can return the delegate's error. Clicks are
// handed to a background task, so their result is an empty Error even if the task never starts.
Error SettingsViewModel::HandleAction(const SettingsAction& action) {
  switch (action.payload_case()) {
    case SettingsAction::kToggle:
      return HandleEvent(action.toggle());
    case SettingsAction::kClick:
      goBackground("settings click", [this, click = action.click()] { HandleClickedEvent(click); });
      return {};
    case SettingsAction::PAYLOAD_NOT_SET:
      return {};
  }
  return {};
}

Error SettingsViewModel::HandleEvent(const ToggleEvent& toggle) {
  return ToggleSetting(toggle.setting_id(), toggle.setting_value(), toggle.settings_string_value());
}

// Stores the new value, then tells the delegate. The text argument matters only for
// "notification.onThisDay", which in turn ignores value. An id that matches no known setting is
// taken as a folder path.
Error SettingsViewModel::ToggleSetting(std::string_view id, bool value, std::string_view text) {
  // Queued calls capture this d, so they go to the delegate that was set at the time of the
  // toggle.
  const auto d = delegate_.Get();
  ChangeScope change(*vm_);
  // A delegate call for the serial worker, queued before the notification.
  const auto later = [&](std::function<void(SettingsDelegate&)> call) {
    if (d) queueToggleCall([d, call = std::move(call)] { call(*d); });
  };
  // The queued lambda outlives this call, so it needs an owned copy rather than the string_view.
  const std::string key(id);
  if (id == "showMap" || id == "backupCamera" || id == "backupVideos" || id == "notification.backup") {
    bool& field = id == "showMap"        ? mapEnabled_
                  : id == "backupCamera" ? photosEnabled_
                  : id == "backupVideos" ? videosEnabled_
                                         : backupNotifications_;
    field = value;
    later([key, value](SettingsDelegate& s) { s.SettingChanged(key, value); });
  } else if (id == "backupMode") {
    automaticBackup_ = value;
    later([value](SettingsDelegate& s) { s.AutomaticBackupChanged(value); });
  } else if (id == "syncOnboardingDone") {
    syncOnboardingDone_ = value;
    later([value](SettingsDelegate& s) { s.SyncOnboardingDoneChanged(value); });
  } else if (id == "notification.onThisDay") {
    notificationTimeOnThisDay_ = text;
    later([time = std::string(text)](SettingsDelegate& s) { s.NotificationTimeChanged(time); });
  } else if (id == "backupCellular") {
    cellularBackup_ = value;
    // This delegate call bypasses the queue and runs on the caller's thread. Notify() comes first,
    // so the change is published and the locked part is over before the delegate runs.
    change.Notify();
    if (d) d->CellularBackupChanged(value);
  } else {
    // Adds the folder if it is new and overwrites it otherwise. The stored value stays even when
    // FolderChanged returns an error, which goes back to the caller.
    enabledFolders_.insert_or_assign(key, value);
    change.Notify();
    if (d) return d->FolderChanged(key, value);
  }
  return {};
}

void SettingsViewModel::HandleClickedEvent(const ClickedEvent& click) {
  const std::string& id = click.id();
  if (id == "logout") {
    {
      // The inner scope ends before the logout task is started, so the loading state is published
      // first. The flag stays set until ResetLogoutLoading().
      ChangeScope change(*vm_);
      isLogoutLoading_ = true;
    }
    if (auto d = delegate_.Get()) goBackground("settings logout", [d] { d->LogoutRequested(); });
  } else if (id == "load_invite_code") {
    // Built before the ChangeScope opens, so the delegate and translation calls happen outside it.
    // An empty result clears the block shown so far.
    std::optional<InviteCode> block = buildInviteCode();
    ChangeScope change(*vm_);
    inviteCode_ = std::move(block);
  } else if (id == "load_invite_qr_code") {
    loadInviteQRCode();
  }
}

// Asks the delegate for invite data and formats it for display. Gives nullopt when there is no
// delegate or it has no data. The QR image is left empty, for loadInviteQRCode() to fill in.
std::optional<InviteCode> SettingsViewModel::buildInviteCode() const {
  const auto d = delegate_.Get();
  if (!d) return std::nullopt;
  const std::optional<InviteCodeData> data = d->GetInviteCode();
  if (!data) return std::nullopt;
  InviteCode out;
  const std::string bonus = FormatBytes(data->BonusBytes);
  out.set_code(data->Code);
  out.set_url(data->URL);
  out.set_bonus_bytes(data->BonusBytes);
  // The values are passed in the order bonus, code, URL, which the translated text has to match.
  out.set_share_text(i18n::FillPlaceholders(translate_("settings.invite.share_text"), bonus, data->Code, data->URL));
  out.set_info_text(i18n::FillPlaceholders(translate_("settings.referral.description"), bonus));
  out.set_total_bonus_text(FormatBytes(data->TotalBonusBytes));
  out.set_bonus_earned_title(translate_("settings.referral.total_bonus"));
  out.set_redeemed_title(translate_("settings.referral.redeemed_title"));
  out.set_empty_invitees_text(translate_("settings.referral.empty"));
  for (const InviteeData& in : data->Invitees) {
    Invitee* i = out.add_invitees();
    i->set_name(in.Name.empty() ? translate_("settings.referral.deleted_user") : in.Name);
    i->set_bonus(FormatBytes(in.BonusBytes));
    // The translation key is built from the status, so each status needs its own entry: "pending"
    // would look up "settings.referral.status.pending".
    i->set_status(translate_("settings.referral.status." + in.Status));
    i->set_date(in.Date);
  }
  return out;
}

// Works in three steps: check and copy the URL under the scope, fetch the image outside it, then
// lock again to store the result. Needs a loaded invite block, and does nothing more once an image
// is present.
void SettingsViewModel::loadInviteQRCode() {
  ChangeScope change(*vm_);
  const auto d = delegate_.Get();
  if (!inviteCode_ || !inviteCode_->qr_code().empty() || !d) return;  // notified unchanged
  const std::string url = inviteCode_->url();
  change.Notify();
  std::string image = d->GetInviteQRCode(url);
  // An empty image leaves qr_code empty, so a later click tries again.
  if (image.empty()) return;
  change.Lock();
  // The block may have been cleared or replaced during the fetch, so the image is stored only if
  // the URL it was made for is still current.
  if (inviteCode_ && inviteCode_->url() == url) inviteCode_->set_qr_code(std::move(image));
}

void SettingsViewModel::ResetLogoutLoading() {
  ChangeScope change(*vm_);
  isLogoutLoading_ = false;
}

void SettingsViewModel::SetAccountInfo(std::string_view email, std::string_view name, std::string_view supportToken,
                                       std::string_view accountID) {
  ChangeScope change(*vm_);
  email_ = email;
  name_ = name;
  supportToken_ = supportToken;
  accountID_ = accountID;
}

void SettingsViewModel::SetStorage(int64_t used, int64_t total) {
  ChangeScope change(*vm_);
  storageUsed_ = used;
  totalStorage_ = total;
  // The usage text is derived from both figures and would otherwise keep showing the old ones. The
  // percentage needs no such step, as render() computes it each time.
  compose();
}

void SettingsViewModel::SetMediaCounts(int64_t photos, int64_t videos, int64_t livePhotos) {
  ChangeScope change(*vm_);
  photosCount_ = photos;
  videosCount_ = videos;
  livePhotosCount_ = livePhotos;
}

void SettingsViewModel::SetPendingUploads(int64_t n) {
  ChangeScope change(*vm_);
  pendingUploads_ = n;
}

// Sets both groups in one scope, so no state is rendered with new storage figures and old counts.
void SettingsViewModel::SetStorageAndMediaCounts(int64_t used, int64_t total, int64_t photos, int64_t videos,
                                                 int64_t livePhotos) {
  ChangeScope change(*vm_);
  storageUsed_ = used;
  totalStorage_ = total;
  photosCount_ = photos;
  videosCount_ = videos;
  livePhotosCount_ = livePhotos;
  compose();
}

void SettingsViewModel::RefreshAll(std::string_view email, std::string_view name, std::string_view supportToken,
                                   std::string_view accountID, int64_t used, int64_t total, int64_t photos,
                                   int64_t videos, int64_t livePhotos, std::string_view version) {
  // Fetched before the scope opens, as the delegate is called here. The new block replaces the old
  // one whole, so a loaded QR image is dropped and has to be requested again.
  std::optional<InviteCode> block = buildInviteCode();
  ChangeScope change(*vm_);
  email_ = email;
  name_ = name;
  supportToken_ = supportToken;
  accountID_ = accountID;
  storageUsed_ = used;
  totalStorage_ = total;
  photosCount_ = photos;
  videosCount_ = videos;
  livePhotosCount_ = livePhotos;
  version_ = version;
  inviteCode_ = std::move(block);
  compose();
}

void SettingsViewModel::SetVersion(std::string_view version) {
  ChangeScope change(*vm_);
  version_ = version;
}

void SettingsViewModel::SetConnectionType(std::string_view connectionType) {
  ChangeScope change(*vm_);
  connectionType_ = connectionType;
}

// Five bools in a row: swapped arguments still compile, and videos comes before photos here.
// Unlike ToggleSetting(), this does not call the delegate.
void SettingsViewModel::SetBackupSettings(bool automatic, bool cellular, bool videos, bool photos, bool map) {
  ChangeScope change(*vm_);
  automaticBackup_ = automatic;
  cellularBackup_ = cellular;
  videosEnabled_ = videos;
  photosEnabled_ = photos;
  mapEnabled_ = map;
}

void SettingsViewModel::SetAutomaticBackup(bool automatic) {
  ChangeScope change(*vm_);
  automaticBackup_ = automatic;
}

// Replaces the whole map, so folders missing from the argument disappear from the state, including
// those added by a toggle.
void SettingsViewModel::SetEnabledDirectories(std::map<std::string, bool> folders) {
  ChangeScope change(*vm_);
  enabledFolders_ = std::move(folders);
}

}  // namespace orvanta::viewmodels
