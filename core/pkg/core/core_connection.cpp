// The core's façade for connection changes and the logout.
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/cache_requests/cache_area.h"
#include "core/core.h"
#include "crash/handler.h"
#include "db/repo.h"
#include "platform/platform.h"
#include "utils/measure_time.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/sync_view_model.h"

namespace orvanta::core {

// ---- Connection ----

void OrvantaCore::SetConnectionType(const std::string& type) {
  // Checked before guarded and before the remembered type changes, so an unknown string throws to
  // the caller and leaves the state as it was.
  if (type != "cellular" && type != "wifi" && type != "offline") {
    throw std::invalid_argument("invalid connection type: " + type);
  }
  logger.Info("SetConnectionType", slog::String("connection", type));
  guarded([&] {
    std::string previous;
    {
      // The lock covers only the compare and the swap. It is released before tasks are cancelled
      // or view models called, so none of that runs with the mutex held.
      std::lock_guard lock(lastConnectionTypeMu_);
      if (type == lastConnectionType) {
        logger.Debug("ignoring set connection type because it is not a change", slog::String("connection", type));
        return;
      }
      // The old value decides below whether uploads start: offline to wifi can start them, wifi to
      // cellular can only cancel.
      previous = std::exchange(lastConnectionType, type);
    }

    if (repo->IsLoggedIn(Context::Background())) {
      if (syncTask && syncTask->IsRunning() && !shouldSyncRemote()) {
        logger.Info("should no longer sync, cancelling");
        syncTask->Cancel();
      }
      if (uploadTask && uploadTask->IsRunning() && !ShouldUpload()) {
        logger.Info("should no longer upload, cancelling");
        uploadTask->Cancel();
      }
      // WouldUpload also asks for pending media, so coming back online with nothing to upload
      // starts no background work.
      if (previous == "offline" && (type == "wifi" || type == "cellular") && WouldUpload()) {
        logger.Info("connection became available, starting uploads");
        // The wait for the sync may be long, so it runs in the background. The context is checked
        // afterwards, so a cancelled run does not go on to the uploads.
        Error err = goAsync("connectionAvailable", [this](const Context& ctx) {
          StartSync();
          if (syncTask) syncTask->Wait();
          if (!ctx.Done()) StarUploads();
        });
        if (err) logger.Error("could not start uploads", slog::Err(err));
      }
    }

    // Outside the login check, so the screens learn the type while logged out too.
    if (viewModels && viewModels->SettingsViewModel) viewModels->SettingsViewModel->SetConnectionType(type);
    if (viewModels && viewModels->SyncViewModel) viewModels->SyncViewModel->SetConnectionType(type);
  });
}

std::string OrvantaCore::GetConnectionType() {
  logger.Debug("GetConnectionType");
  return systemInterface->GetConnectionType();
}

bool OrvantaCore::WouldUpload() {
  if (!ShouldUpload()) return false;
  // Missing figures count as nothing to upload.
  const auto info = MediaInfo();
  return info && info->NotUploaded > 0;
}

// ---- Logout ----

Error OrvantaCore::Logout() {
  return guarded([this] {
    logger.Debug("called Logout");
    return MeasureDurationE(logger, "Logout", [this]() -> Error {
      // The screens are reset before the login check, so a logout without a session still leads to
      // the login page.
      if (viewModels) {
        if (viewModels->LoginViewModel) viewModels->LoginViewModel->SetLoggedOut();
        if (viewModels->OnboardingViewModel) viewModels->OnboardingViewModel->Reset();
        if (viewModels->SettingsViewModel) {
          (void)viewModels->SettingsViewModel->ToggleSetting("syncOnboardingDone", false, "");
        }
        if (viewModels->AppViewModel) viewModels->AppViewModel->NavigateTo("/login", "", true);
      }
      if (!repo->IsLoggedIn(Context::Background())) return {};

      cacheArea_->resetCacheWorker();
      // Nothing of the old account may be written once the wipe starts: an upload still running
      // could store its record, or count an error, in the library just cleared.
      StopSync();
      // The wait must follow StopSync and come before logoutAccount, or a task could still be
      // writing during the wipe.
      waitForSyncAndUploadTasks();
      crashHandler->ClearContext();
      return logoutAccount();
    });
  });
}

}  // namespace orvanta::core
