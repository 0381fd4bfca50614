// Connection changes and the host's logout.
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/cache_requests/cache_area.h"
#include "core/runtime/runtime.h"
#include "core/session/session_area.h"
#include "core/viewmodels_registry.h"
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

void SessionArea::SetConnectionType(const std::string& type) {
  // Checked before anything is stored, so a rejected value leaves the last type as it was. The
  // comparison is exact: "WiFi" throws.
  if (type != "cellular" && type != "wifi" && type != "offline") {
    throw std::invalid_argument("invalid connection type: " + type);
  }
  rt.logger.Info("SetConnectionType", slog::String("connection", type));
  rt.guarded([&] {
    std::string previous;
    {
      // The lock covers just the compare and the swap, and is released before hooks, tasks and
      // view models are called. If two threads report the same new type, one carries on and the
      // other returns.
      std::lock_guard lock(lastConnectionTypeMu_);
      if (type == lastConnectionType_) {
        rt.logger.Debug("ignoring set connection type because it is not a change", slog::String("connection", type));
        return;
      }
      previous = std::exchange(lastConnectionType_, type);
    }

    // Tasks are touched only with an account logged in; the view models further down learn the
    // type either way.
    if (rt.repo->IsLoggedIn(Context::Background())) {
      const auto& syncTask = rt.task(coreTask::sync);
      if (syncTask && syncTask->IsRunning() && !hooks_.shouldSyncRemote()) {
        rt.logger.Info("should no longer sync, cancelling");
        syncTask->Cancel();
      }
      const auto& uploadTask = rt.task(coreTask::upload);
      if (uploadTask && uploadTask->IsRunning() && !hooks_.shouldUpload()) {
        rt.logger.Info("should no longer upload, cancelling");
        uploadTask->Cancel();
      }
      // Only leaving "offline" starts uploads. A change from cellular to wifi does not, even with
      // media waiting.
      if (previous == "offline" && (type == "wifi" || type == "cellular") && WouldUpload()) {
        rt.logger.Info("connection became available, starting uploads");
        // Runs in the background because Wait blocks until the sync ends. Uploads follow the sync,
        // and the context is checked again after the wait so that a cancelled run starts none.
        Error err = rt.goAsync("connectionAvailable", [this](const Context& ctx) {
          hooks_.startSync();
          if (const auto& syncTask = rt.task(coreTask::sync)) syncTask->Wait();
          if (!ctx.Done()) hooks_.startUploads();
        });
        if (err) rt.logger.Error("could not start uploads", slog::Err(err));
      }
    }

    const auto& viewModels = rt.viewModels;
    if (viewModels && viewModels->SettingsViewModel) viewModels->SettingsViewModel->SetConnectionType(type);
    if (viewModels && viewModels->SyncViewModel) viewModels->SyncViewModel->SetConnectionType(type);
  });
}

// Asks the platform and not lastConnectionType_, so the answer may differ from the type last set.
std::string SessionArea::GetConnectionType() {
  rt.logger.Debug("GetConnectionType");
  return rt.systemInterface->GetConnectionType();
}

// The hook comes first, so nothing is counted when uploads are not allowed; missing counts are
// taken as nothing to upload.
bool SessionArea::WouldUpload() {
  if (!hooks_.shouldUpload()) return false;
  const auto info = hooks_.mediaCounts();
  return info && info->NotUploaded > 0;
}

// ---- Logout ----

Error SessionArea::Logout() {
  return rt.guarded([this] {
    rt.logger.Debug("called Logout");
    return MeasureDurationE(rt.logger, "Logout", [this]() -> Error {
      // Done before the login check, so a logout without an account still leads to the login page
      // and then succeeds.
      if (const auto& viewModels = rt.viewModels) {
        if (viewModels->LoginViewModel) viewModels->LoginViewModel->SetLoggedOut();
        if (viewModels->OnboardingViewModel) viewModels->OnboardingViewModel->Reset();
        if (viewModels->SettingsViewModel) {
          (void)viewModels->SettingsViewModel->ToggleSetting("syncOnboardingDone", false, "");
        }
        if (viewModels->AppViewModel) viewModels->AppViewModel->NavigateTo("/login", "", true);
      }
      if (!rt.repo->IsLoggedIn(Context::Background())) return {};

      cache_.resetCacheWorker();
      // Nothing of the old account may be written once the wipe starts: an upload still running
      // could store its record, or count an error, in the library just cleared.
      hooks_.stopSync();
      // stopSync comes first, then this blocks until the tasks have ended; logoutAccount must stay
      // last, and its error is the result of the whole call.
      waitForSyncAndUploadTasks();
      rt.crashHandler->ClearContext();
      return logoutAccount();
    });
  });
}

}  // namespace orvanta::core
