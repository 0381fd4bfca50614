#include "core/settings.h"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "api/account.h"
#include "api/api.h"
#include "api/metadata.h"
#include "core/core.h"
#include "db/models.h"
#include "db/repo.h"

namespace orvanta::core {

namespace {

const Context& background() {
  static const Context ctx = Context::Background();
  return ctx;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string UploadSettings::String() const {
  return fmt::format("UploadSettings{{BackupMode: {}, Cellular: {}, Videos: {}, Camera: {}, ShowMap: {}}}", BackupMode,
                     boolText(Cellular), boolText(Videos), boolText(Camera), boolText(ShowMap));
}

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

Settings::Settings(slog::Logger logger, std::shared_ptr<db::Repo> repo)
    : logger_(std::move(logger)), repo_(std::move(repo)) {}

// ---- Plain values ----

std::string Settings::GetSettingString(const std::string& key) {
  return repo_->GetSetting(background(), key).value_or("");
}

Error Settings::SetSettingString(const std::string& key, const std::string& value) {
  return repo_->SetSetting(background(), key, value);
}

bool Settings::GetSettingBool(const std::string& key) { return repo_->GetSettingBool(background(), key); }

Error Settings::SetSettingBool(const std::string& key, bool flag) {
  return repo_->SetSettingBool(background(), key, flag);
}

// ---- Backup mode ----

std::string Settings::GetBackupMode() {
  {
    std::shared_lock lock(modeMu_);
    if (backupMode_) return *backupMode_;
  }
  return repo_->GetBackupMode(background());
}

void Settings::SetBackupMode(const std::string& mode) {
  if (mode != db::kBackupModeManual && mode != db::kBackupModeAll) throw std::invalid_argument("invalid backup mode");
  logger_.Debug("called SetBackupMode", slog::String("mode", mode));
  if (Error err = repo_->SetBackupMode(background(), mode)) {
    logger_.Error("failed to toggle backup mode in database", slog::Err(err));
  }
  {
    std::unique_lock lock(modeMu_);
    backupMode_ = mode;
  }
  if (mode == db::kBackupModeManual) {
    logger_.Debug("stopping sync tasks");
    stopSync();
  }
  reloadGrid();
}

// ---- Photo and video backup ----

bool Settings::cachedFlag(std::atomic<int8_t>& cache, const char* key) {
  const int8_t cached = cache.load();
  if (cached != kUnknown) return cached != 0;
  const bool stored = repo_->GetSettingBool(background(), key);
  // A write that raced this read wins: only an unknown cache takes the stored value.
  int8_t expected = kUnknown;
  if (!cache.compare_exchange_strong(expected, stored ? 1 : 0)) return expected != 0;
  return stored;
}

bool Settings::IsCameraEnabled() { return cachedFlag(camera_, "backupCamera"); }

bool Settings::IsVideoEnabled() {
  logger_.Debug("called IsVideoEnabled");
  return cachedFlag(videos_, "backupVideos");
}

void Settings::resetLocalMediaCursor() {
  if (Error err = repo_->ResetLocalMediaScans(background())) {
    logger_.Error("failed to reset local media cursor", slog::Err(err));
  }
}

void Settings::EnableCamera(bool enabled) {
  logger_.Debug("called EnableCamera", slog::Bool("enabled", enabled));
  camera_.store(enabled ? 1 : 0);
  if (Error err = repo_->SetSettingBool(background(), "backupCamera", enabled)) {
    logger_.Error("failed to store backupCamera", slog::Err(err));
  }
  applyBackupSwitch(enabled, {int64_t(api::MediaType::Photo), "failed to delete not imported photos",
                              "deleted not imported photos due to disabled setting"});
}

void Settings::EnableVideo(bool enabled) {
  logger_.Debug("called EnableVideo", slog::Bool("enabled", enabled));
  const bool stored = repo_->GetSettingBool(background(), "backupVideos");
  videos_.store(enabled ? 1 : 0);
  if (stored == enabled) {
    logger_.Warn("enable video already has this value", slog::Bool("enabled", enabled));
    resetLocalMediaCursor();
    reloadGrid();
    return;
  }
  if (Error err = repo_->SetSettingBool(background(), "backupVideos", enabled)) {
    logger_.Error("failed to store backupVideos", slog::Err(err));
  }
  applyBackupSwitch(enabled, {int64_t(api::MediaType::Video), "failed to delete not imported videos",
                              "deleted not imported video due to disabled setting"});
}

void Settings::applyBackupSwitch(bool enabled, const typeSwitch& what) {
  if (enabled) {
    logger_.Debug("resetting local media cursor due to re-enabled setting");
    resetLocalMediaCursor();
    reloadGrid();
    return;
  }
  stopSync();
  auto deleted = repo_->DeleteNotImportedByType(background(), what.type);
  if (!deleted) {
    logger_.Error(what.deleteFailed, slog::Err(deleted.error()));
    return;
  }
  logger_.Debug(what.deleted, slog::Int("cnt", *deleted));
  reloadGrid();
}

// ---- Other switches ----

bool Settings::IsBackupCellularEnabled() { return repo_->GetSettingBool(background(), "backupCellular"); }

bool Settings::IsShowMapEnabled() { return repo_->GetSettingBool(background(), "showMap"); }

bool Settings::IsSyncOnboardingDone() {
  logger_.Debug("called IsSyncOnboardingDone");
  return repo_->GetSettingBool(background(), "syncOnboardingDone");
}

bool Settings::GetFacesLastClustered() {
  logger_.Debug("called GetFacesLastClustered");
  return repo_->GetSettingBool(background(), "facesLastClustered");
}

void Settings::SetBackupCellular(bool enabled) {
  logger_.Debug("called SetBackupCellular", slog::Bool("enabled", enabled));
  if (repo_->GetSettingBool(background(), "backupCellular") == enabled) {
    logger_.Warn("called SetBackupCellular with same value", slog::Bool("enabled", enabled));
  } else if (Error err = repo_->SetSettingBool(background(), "backupCellular", enabled)) {
    logger_.Error("failed to store backupCellular", slog::Err(err));
  }
  if (!enabled && core_ && !core_->ShouldUpload()) core_->StopUploads();
}

void Settings::SetShowMap(bool enabled) {
  logger_.Debug("called SetShowMap", slog::Bool("enabled", enabled));
  if (Error err = repo_->SetSettingBool(background(), "showMap", enabled)) {
    logger_.Error("failed to set show map", slog::Err(err));
    if (core_) core_->onInternalError(err);
    return;
  }
  if (Error err = repo_->SetSettingsDirty(background(), {"showMap"}, true)) {
    logger_.Error("failed to", slog::Err(err));
  }
  if (core_) core_->StartSync();
}

void Settings::SetSyncOnboardingDone(bool done) {
  (void)repo_->SetSettingBool(background(), "syncOnboardingDone", done);
}

std::string Settings::GetExportPath() { return GetSettingString("exportPath"); }

Error Settings::SetExportPath(const std::string& path) { return SetSettingString("exportPath", path); }

Error Settings::SetFacesLastClustered(bool clustered) {
  logger_.Debug("called SetFacesLastClustered", slog::Bool("clustered", clustered));
  return repo_->SetSettingBool(background(), "facesLastClustered", clustered);
}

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
  std::unique_lock lock(modeMu_);
  backupMode_.reset();
  camera_.store(kUnknown);
  videos_.store(kUnknown);
}

// ---- Settings sync ----

Error Settings::syncSettings(const Context& ctx) {
  if (!core_) return Error("settings have no core");
  auto dirty = repo_->GetDirtySettings(background());
  if (!dirty) return Wrap(dirty.error(), "failed to get dirty settings");

  std::vector<slog::Attr> rows;
  rows.reserve(dirty->size());
  for (const db::Setting& s : *dirty) {
    std::string shown = db::IsSecretSetting(s.Key) ? std::string("redacted") : s.Value;
    rows.push_back(slog::String(s.Key, std::move(shown)));
  }
  logger_.Debug("Syncing settings", slog::Group("settings", std::move(rows)));

  api::ChangeFeatureSettingsRequest request{.FeatureFlags = mapSyncSettings(*dirty)};
  if (Error err = core_->apiClient->UpdateSettings(ctx, request)) {
    return Wrap(err, "failed to update settings");
  }
  if (Error err = repo_->ClearSettingsDirtyIfUnchanged(background(), *dirty)) {
    return Wrap(err, "failed to set settings clean");
  }
  return {};
}

// ---- The core ----

std::shared_ptr<core::Settings> OrvantaCore::Settings() {
  guarded([this] {
    if (Error err = requiredLoggedIn()) {
      logger.Error("must not call Settings() when not logged in", slog::Err(err));
    }
  });
  return settings_;
}

void Settings::stopSync() {
  if (core_) core_->StopSync();
}

void Settings::reloadGrid() {
  if (core_) core_->TriggerGridReload();
}

}  // namespace orvanta::core
