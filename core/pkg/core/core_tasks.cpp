// The core's sync and upload tasks: starting, stopping and waiting for them, whether they may
// run, and the status views they refresh.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "account/service.h"
#include "core/core.h"
#include "db/repo.h"
#include "platform/platform.h"
#include "utils/measure_time.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/sync_view_model.h"

namespace orvanta::core {

// ---- Sync ----

void OrvantaCore::StartSync() {
  crashGuarded([this] {
    logger.Debug("called StartSync");
    if (syncTask) syncTask->Go(Context::Background());
  });
}

void OrvantaCore::StartGridRemoteSync() {
  crashGuarded([this] {
    logger.Debug("called StartGridRemoteSync");
    if (gridRemoteSyncTask) gridRemoteSyncTask->Go(Context::Background());
  });
}

void OrvantaCore::StopSync() {
  crashGuarded([this] {
    logger.Debug("called StopSync");
    if (syncTask) syncTask->Cancel();
    if (uploadTask) uploadTask->Cancel();
    updateSyncViewModelFromState();
  });
}

void OrvantaCore::TriggerGridReload() {
  Error err = goAsync("TriggerGridReload", [hub = observer](const Context&) { hub->ReloadGrid(); });
  if (err) logger.Error("could not start grid reload", slog::String("err", err.Text()));
}

bool OrvantaCore::ShouldUpload() {
  const Context ctx = Context::Background();
  if (!repo->IsLoggedIn(ctx)) {
    logger.Warn("should upload returns false because not logged in");
    return false;
  }
  const std::string connection = systemInterface->GetConnectionType();
  if (connection == "wifi") {
    logger.Debug("should upload returns true because wifi connection");
    return true;
  }
  // The settings area owns the typed read (IsBackupCellularEnabled); the same uncached read.
  if (connection == "cellular" && repo->GetSettingBool(ctx, "backupCellular")) {
    logger.Debug("should upload returns true because cellular connection and cellular backup enabled");
    return true;
  }
  logger.Debug("not backing up due to connection state", slog::String("connection", connection));
  return false;
}

bool OrvantaCore::shouldSyncRemote() {
  return repo->IsLoggedIn(Context::Background()) && systemInterface->GetConnectionType() != "offline";
}

void OrvantaCore::onSyncError(const Error& err) {
  if (!err) return;
  onInternalError(err);
  // The screen itself ignores a cancellation.
  if (viewModels && viewModels->SyncViewModel) viewModels->SyncViewModel->SetLastError(err);
}

SyncState OrvantaCore::backupStateFromLibrary() {
  auto stats = repo->GetSyncStats(Context::Background());
  if (stats && stats->NotUploaded > 0) return SyncState{.State = "waiting", .Pending = stats->NotUploaded};
  return SyncState{.State = "completed", .Pending = 0};
}

void OrvantaCore::updateSyncViewModelFromState() {
  const auto sync = viewModels ? viewModels->SyncViewModel : nullptr;
  const auto settingsVM = viewModels ? viewModels->SettingsViewModel : nullptr;
  const auto info = MediaInfo();
  if (!info) {
    if (sync) {
      sync->SetFailedItems(0);
      sync->SetPhaseAndProgress("finished", 0);
    }
    return;
  }
  if (sync) {
    // The status line tells the media that wait for their first attempt apart from those whose
    // attempt failed.
    auto stats = repo->GetSyncStats(Context::Background());
    sync->SetFailedItems(stats ? stats->Failed : 0);
    sync->SetPhaseAndProgress("finished", stats ? stats->Waiting : info->NotUploaded);
  }
  if (!settingsVM) return;
  if (auto quota = accountService->QuotaInfo(Context::Background())) {
    settingsVM->SetStorageAndMediaCounts(quota->RemoteStorageUsed, quota->RemoteStorageAvailable, info->Photos,
                                         info->Videos, info->LivePhotos);
  } else {
    settingsVM->SetMediaCounts(info->Photos, info->Videos, info->LivePhotos);
  }
  settingsVM->SetPendingUploads(info->NotUploaded);
}

// ---- Uploads ----

void OrvantaCore::startUploads(const char* name, const std::string& mode) {
  crashGuarded([&] {
    logger.Debug(fmt::format("called {}", name));
    std::lock_guard lock(uploadStartMu_);
    if (!uploadTask) return;
    if (uploadTask->IsRunning() && !uploadLoopEnded_) {
      logger.Debug(fmt::format("ignoring {} because uploads are already running", name));
      // The loop may have read its pages before what this start was meant for was queued (the
      // files a scan registered while a run begun at start-up was under way).
      uploadAgain_ = mode;
      return;
    }
    // A run whose loop has ended may still be finishing; the guard would ignore a start until then.
    uploadTask->Wait();
    setUploadMode(mode);
    uploadLoopEnded_ = false;
    uploadAgain_.reset();
    uploadTask->Go(Context::Background());
  });
}

void OrvantaCore::runUploadTask(const Context& ctx) {
  for (;;) {
    try {
      ProcessUploadItems(ctx);
    } catch (...) {
      std::lock_guard lock(uploadStartMu_);
      uploadLoopEnded_ = true;
      throw;
    }
    std::lock_guard lock(uploadStartMu_);
    const std::optional<std::string> again = std::exchange(uploadAgain_, std::nullopt);
    if (!again || ctx.Done()) {
      uploadLoopEnded_ = true;
      return;
    }
    logger.Debug("running uploads again for a start that came while they ran", slog::String("mode", *again));
    setUploadMode(*again);
  }
}

void OrvantaCore::StarUploads() { startUploads("StartUploads", "default"); }

void OrvantaCore::StartFastUploads() { startUploads("StartFastUploads", "fast"); }

void OrvantaCore::StopUploads() {
  guarded([this] {
    logger.Debug("called StopUploads");
    if (uploadTask) uploadTask->Cancel();
  });
}

void OrvantaCore::WaitForUploads() {
  guarded([this] {
    logger.Debug("called WaitForUploads");
    if (uploadTask) uploadTask->Wait();
  });
}

Error OrvantaCore::ResetUploadErrorCounts() {
  return MeasureDurationE(logger, "ResetUploadErrorCounts",
                          [this] { return repo->ResetUploadErrors(Context::Background()); });
}

void OrvantaCore::setUploadMode(const std::string& mode) {
  std::unique_lock lock(uploadModeMu);
  uploadMode = mode;
}

std::string OrvantaCore::currentUploadMode() {
  std::shared_lock lock(uploadModeMu);
  return uploadMode;
}

}  // namespace orvanta::core
