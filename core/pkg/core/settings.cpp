/*
 * Reads and writes the user's backup choices through the runtime's repository and turns a change
 * into work for the sync, the uploads and the grid through the hooks. The backup mode and the
 * photo and video flags are answered from memory once cached; the other values are read from the
 * repository at each call. A mark set on showMap is what a later sync picks up: it reads the dirty
 * rows, sends the mapped ones and then clears the marks against the very rows it read, so those
 * three steps must keep their order.
 */
#include "core/settings.h"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "api/account.h"
#include "api/api.h"
#include "api/metadata.h"
#include "core/runtime/runtime.h"
#include "db/models.h"
#include "db/repo.h"
#include "utils/slog.h"

namespace orvanta::core {

namespace {

// The function-local static is built once, on first use, and C++ makes that initialisation
// thread-safe, so concurrent callers share one context.
const Context& background() {
  static const Context ctx = Context::Background();
  return ctx;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// Doubled braces are fmt's escape for single literal ones. The tests compare the whole text, so
// order and spelling count.
std::string UploadSettings::String() const {
  return fmt::format("UploadSettings{{BackupMode: {}, Cellular: {}, Videos: {}, Camera: {}, ShowMap: {}}}", BackupMode,
                     boolText(Cellular), boolText(Videos), boolText(Camera), boolText(ShowMap));
}

// A key without a row leaves its feature out of the map instead of sending false, so the service
// can tell "not changed" from "off". A row showMap = "yes" gives showGpsMap = false.
std::map<std::string, bool> mapSyncSettings(const std::vector<db::Setting>& settings) {
  std::map<std::string, bool> features;
  for (const db::Setting& s : settings) {
    const bool on = s.Value == "true";
    if (s.Key == "feature_face_sync") {
      features["faceSync"] = on;
    } else if (s.Key == "feature_face_recognition") {
      features["faceRecognition"] = on;
    } else if (s.Key == "showMap") {
      features["showGpsMap"] = on;
    }
  }
  return features;
}

// Keeps a reference to the runtime and reads nothing yet, so the caches start unknown and rt must
// outlive the object.
Settings::Settings(CoreRuntime& rt, Hooks hooks) : rt(rt), hooks_(std::move(hooks)) {}

// ---- Plain values ----

std::string Settings::GetSettingString(const std::string& key) {
  // A missing key and one stored as "" look the same to the caller.
  return rt.repo->GetSetting(background(), key).value_or("");
}

// Goes past the caches and the hooks: a backupMode, backupCamera or backupVideos written here
// stays hidden behind a value already cached until Reset or the matching switch.
Error Settings::SetSettingString(const std::string& key, const std::string& value) {
  return rt.repo->SetSetting(background(), key, value);
}

bool Settings::GetSettingBool(const std::string& key) { return rt.repo->GetSettingBool(background(), key); }

Error Settings::SetSettingBool(const std::string& key, bool flag) {
  return rt.repo->SetSettingBool(background(), key, flag);
}

// ---- Backup mode ----

std::string Settings::GetBackupMode() {
  {
    // The string is copied under the shared lock, and the block ends before the repository is
    // asked, so a slow read does not hold up a writer.
    std::shared_lock lock(modeMu_);
    if (backupMode_) return *backupMode_;
  }
  return rt.repo->GetBackupMode(background());
}

void Settings::SetBackupMode(const std::string& mode) {
  // Checked before anything is touched and case-sensitive: "All" throws with nothing stored,
  // cached or stopped.
  if (mode != db::kBackupModeManual && mode != db::kBackupModeAll) throw std::invalid_argument("invalid backup mode");
  rt.logger.Debug("called SetBackupMode", slog::String("mode", mode));
  if (Error err = rt.repo->SetBackupMode(background(), mode)) {
    rt.logger.Error("failed to toggle backup mode in database", slog::Err(err));
  }
  {
    // The lock covers just the assignment, so the hooks below run without it and may call
    // GetBackupMode without deadlock.
    std::unique_lock lock(modeMu_);
    backupMode_ = mode;
  }
  if (mode == db::kBackupModeManual) {
    rt.logger.Debug("stopping sync tasks");
    hooks_.stopSync();
  }
  hooks_.triggerGridReload();
}

// ---- Photo and video backup ----

bool Settings::cachedFlag(std::atomic<int8_t>& cache, const char* key) {
  // Loaded once, so the test and the returned value agree even if another thread writes in
  // between. The states are -1 unknown, 0 off and 1 on.
  const int8_t cached = cache.load();
  if (cached != kUnknown) return cached != 0;
  const bool stored = rt.repo->GetSettingBool(background(), key);
  // A write that raced this read wins: only an unknown cache takes the stored value.
  int8_t expected = kUnknown;
  // On failure compare_exchange_strong puts the current value into expected. If the repository
  // gave false while EnableCamera(true) stored 1, the exchange fails, expected becomes 1 and the
  // result is true.
  if (!cache.compare_exchange_strong(expected, stored ? 1 : 0)) return expected != 0;
  return stored;
}

bool Settings::IsCameraEnabled() { return cachedFlag(camera_, "backupCamera"); }

bool Settings::IsVideoEnabled() {
  rt.logger.Debug("called IsVideoEnabled");
  return cachedFlag(videos_, "backupVideos");
}

void Settings::resetLocalMediaCursor() {
  if (Error err = rt.repo->ResetLocalMediaScans(background())) {
    rt.logger.Error("failed to reset local media cursor", slog::Err(err));
  }
}

void Settings::EnableCamera(bool enabled) {
  rt.logger.Debug("called EnableCamera", slog::Bool("enabled", enabled));
  // Cached before the write, so readers see the new choice at once, and it stays cached even when
  // the write fails.
  camera_.store(enabled ? 1 : 0);
  if (Error err = rt.repo->SetSettingBool(background(), "backupCamera", enabled)) {
    rt.logger.Error("failed to store backupCamera", slog::Err(err));
  }
  // Unlike EnableVideo, this does not compare with the stored value, so switching off twice runs
  // the stop and the delete twice.
  applyBackupSwitch(enabled, {int64_t(api::MediaType::Photo), "failed to delete not imported photos",
                              "deleted not imported photos due to disabled setting"});
}

void Settings::EnableVideo(bool enabled) {
  rt.logger.Debug("called EnableVideo", slog::Bool("enabled", enabled));
  // Read before the write below, or the comparison would no longer see a change. It asks the
  // repository, not the cache: with the cache on, the row off and enabled false, this counts as
  // unchanged and nothing is deleted.
  const bool stored = rt.repo->GetSettingBool(background(), "backupVideos");
  videos_.store(enabled ? 1 : 0);
  if (stored == enabled) {
    rt.logger.Warn("enable video already has this value", slog::Bool("enabled", enabled));
    resetLocalMediaCursor();
    hooks_.triggerGridReload();
    return;
  }
  if (Error err = rt.repo->SetSettingBool(background(), "backupVideos", enabled)) {
    rt.logger.Error("failed to store backupVideos", slog::Err(err));
  }
  applyBackupSwitch(enabled, {int64_t(api::MediaType::Video), "failed to delete not imported videos",
                              "deleted not imported video due to disabled setting"});
}

void Settings::applyBackupSwitch(bool enabled, const typeSwitch& what) {
  if (enabled) {
    rt.logger.Debug("resetting local media cursor due to re-enabled setting");
    resetLocalMediaCursor();
    hooks_.triggerGridReload();
    return;
  }
  // The sync is told to stop before the rows it may be working on are deleted.
  hooks_.stopSync();
  auto deleted = rt.repo->DeleteNotImportedByType(background(), what.type);
  // This tests for failure, not for a count of zero: with nothing to delete it still logs cnt=0
  // and reloads the grid.
  if (!deleted) {
    rt.logger.Error(what.deleteFailed, slog::Err(deleted.error()));
    return;
  }
  rt.logger.Debug(what.deleted, slog::Int("cnt", *deleted));
  hooks_.triggerGridReload();
}

// ---- Other switches ----

bool Settings::IsBackupCellularEnabled() { return rt.repo->GetSettingBool(background(), "backupCellular"); }

bool Settings::IsShowMapEnabled() { return rt.repo->GetSettingBool(background(), "showMap"); }

bool Settings::IsSyncOnboardingDone() {
  rt.logger.Debug("called IsSyncOnboardingDone");
  return rt.repo->GetSettingBool(background(), "syncOnboardingDone");
}

bool Settings::GetFacesLastClustered() {
  rt.logger.Debug("called GetFacesLastClustered");
  return rt.repo->GetSettingBool(background(), "facesLastClustered");
}

void Settings::SetBackupCellular(bool enabled) {
  rt.logger.Debug("called SetBackupCellular", slog::Bool("enabled", enabled));
  if (rt.repo->GetSettingBool(background(), "backupCellular") == enabled) {
    rt.logger.Warn("called SetBackupCellular with same value", slog::Bool("enabled", enabled));
  } else if (Error err = rt.repo->SetSettingBool(background(), "backupCellular", enabled)) {
    rt.logger.Error("failed to store backupCellular", slog::Err(err));
  }
  // Runs after the store, so shouldUpload is asked with the new value in place, and also when the
  // value was the same already. With enabled true the hook is not asked at all.
  if (!enabled && !hooks_.shouldUpload()) hooks_.stopUploads();
}

void Settings::SetShowMap(bool enabled) {
  rt.logger.Debug("called SetShowMap", slog::Bool("enabled", enabled));
  if (Error err = rt.repo->SetSettingBool(background(), "showMap", enabled)) {
    rt.logger.Error("failed to set show map", slog::Err(err));
    rt.onInternalError(err);
    return;
  }
  // The mark has to be set before the sync starts, since syncSettings sends marked rows only.
  if (Error err = rt.repo->SetSettingsDirty(background(), {"showMap"}, true)) {
    rt.logger.Error("failed to", slog::Err(err));
  }
  hooks_.startSync();
}

void Settings::SetSyncOnboardingDone(bool done) {
  (void)rt.repo->SetSettingBool(background(), "syncOnboardingDone", done);
}

std::string Settings::GetExportPath() { return GetSettingString("exportPath"); }

Error Settings::SetExportPath(const std::string& path) { return SetSettingString("exportPath", path); }

Error Settings::SetFacesLastClustered(bool clustered) {
  rt.logger.Debug("called SetFacesLastClustered", slog::Bool("clustered", clustered));
  return rt.repo->SetSettingBool(background(), "facesLastClustered", clustered);
}

// The five values are read one after another without a common lock, so a change made meanwhile can
// show in some fields and not in others.
UploadSettings Settings::GetUploadSettings() {
  UploadSettings u;
  u.BackupMode = GetBackupMode();
  u.Cellular = IsBackupCellularEnabled();
  u.Camera = IsCameraEnabled();
  u.Videos = IsVideoEnabled();
  u.ShowMap = IsShowMapEnabled();
  return u;
}

void Settings::Reset() {
  // The lock is needed for the mode alone; the atomic flags can be read between the two stores
  // below.
  std::unique_lock lock(modeMu_);
  backupMode_.reset();
  camera_.store(kUnknown);
  videos_.store(kUnknown);
}

// ---- Settings sync ----

Error Settings::syncSettings(const Context& ctx) {
  auto dirty = rt.repo->GetDirtySettings(background());
  if (!dirty) return Wrap(dirty.error(), "failed to get dirty settings");

  std::vector<slog::Attr> rows;
  rows.reserve(dirty->size());
  for (const db::Setting& s : *dirty) {
    // Redaction touches the logged copy only. The rows themselves stay as read, because the
    // request and the final comparison need the real values.
    std::string shown = db::IsSecretSetting(s.Key) ? std::string("redacted") : s.Value;
    rows.push_back(slog::String(s.Key, std::move(shown)));
  }
  rt.logger.Debug("Syncing settings", slog::Group("settings", std::move(rows)));

  api::ChangeFeatureSettingsRequest request{.FeatureFlags = mapSyncSettings(*dirty)};
  if (Error err = rt.apiClient->UpdateSettings(ctx, request)) {
    return Wrap(err, "failed to update settings");
  }
  // Keys the map leaves out, such as feature_debug_logs, lose their mark here too, although
  // nothing was sent for them. If showMap was read as "true" and is "false" by now, its mark
  // stays.
  if (Error err = rt.repo->ClearSettingsDirtyIfUnchanged(background(), *dirty)) {
    return Wrap(err, "failed to set settings clean");
  }
  return {};
}

void Settings::syncSettingsIfOnline() {
  // The lambda captures this alone, so the object must live until the guarded call is over.
  rt.crashGuarded([this] {
    if (!hooks_.shouldSyncRemote()) {
      rt.logger.Debug("skipping settings sync because device is offline");
      return;
    }
    if (Error err = syncSettings(Context::Background())) {
      hooks_.onSyncError(err);
      rt.logger.Error("failed to sync settings", slog::Err(err));
    }
  });
}

}  // namespace orvanta::core
