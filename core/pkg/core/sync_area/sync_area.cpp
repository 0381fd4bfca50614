// The sync area's construction and its tasks: starting, stopping and waiting for them, whether
// they may run, and the status views they refresh.
#include "core/sync_area/sync_area.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "account/service.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "core/viewmodels_registry.h"
#include "db/repo.h"
#include "platform/platform.h"
#include "utils/measure_time.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/sync_view_model.h"
#include "viewmodels/upload_view_model.h"

namespace orvanta::core {

// Turns start, stop and wait requests into calls on the runtime's tasks, and copies library counts
// into whichever view models exist. An upload start goes through startUploads, which launches the
// task or leaves its mode for the running loop; runUploadTask picks that mode up between rounds of
// ProcessUploadItems. Both sides decide under uploadStartMu_, so a start is either handed to the
// loop or begins a new run. The status methods read the repository at each call and keep no counts
// here.
SyncArea::SyncArea(CoreRuntime& rt, Settings& settings, FeatureFlags& featureFlags, FoldersArea& folders,
                   SessionArea& session, std::shared_ptr<media_cache::Provider> mediaProvider, Hooks hooks)
    : rt(rt),
      settings_(settings),
      featureFlags_(featureFlags),
      folders_(folders),
      session_(session),
      mediaProvider_(std::move(mediaProvider)),
      hooks_(std::move(hooks)) {}

// ---- Sync ----

void SyncArea::StartSync() {
  rt.crashGuarded([this] {
    rt.logger.Debug("called StartSync");
    if (const auto& task = rt.task(coreTask::sync)) task->Go(Context::Background());
  });
}

void SyncArea::StartGridRemoteSync() {
  rt.crashGuarded([this] {
    rt.logger.Debug("called StartGridRemoteSync");
    if (const auto& task = rt.task(coreTask::gridRemoteSync)) task->Go(Context::Background());
  });
}

void SyncArea::StopSync() {
  rt.crashGuarded([this] {
    rt.logger.Debug("called StopSync");
    // Both cancellations go out before the refresh, and neither waits, so the counts shown may be
    // read while the tasks are still winding down.
    if (const auto& task = rt.task(coreTask::sync)) task->Cancel();
    if (const auto& task = rt.task(coreTask::upload)) task->Cancel();
    updateSyncViewModelFromState();
  });
}

void SyncArea::WaitForSync() {
  if (const auto& task = rt.task(coreTask::sync)) task->Wait();
}

void SyncArea::TriggerGridReload() {
  // The closure holds its own copy of the observer and not the area, so the reload does not reach
  // back into this object.
  Error err = rt.goAsync("TriggerGridReload", [hub = rt.observer](const Context&) { hub->ReloadGrid(); });
  if (err) rt.logger.Error("could not start grid reload", slog::String("err", err.Text()));
}

bool SyncArea::ShouldUpload() {
  const Context ctx = Context::Background();
  if (!rt.repo->IsLoggedIn(ctx)) {
    rt.logger.Warn("should upload returns false because not logged in");
    return false;
  }
  const std::string connection = rt.systemInterface->GetConnectionType();
  if (connection == "wifi") {
    rt.logger.Debug("should upload returns true because wifi connection");
    return true;
  }
  // The settings area owns the typed read (IsBackupCellularEnabled); the same uncached read.
  if (connection == "cellular" && rt.repo->GetSettingBool(ctx, "backupCellular")) {
    rt.logger.Debug("should upload returns true because cellular connection and cellular backup enabled");
    return true;
  }
  // Reached for cellular with the backup setting off, for "offline" and for any connection name
  // other than the two above.
  rt.logger.Debug("not backing up due to connection state", slog::String("connection", connection));
  return false;
}

bool SyncArea::shouldSyncRemote() {
  // Looser than ShouldUpload: cellular passes here without the backup setting. When logged out,
  // the platform is not asked for its connection.
  return rt.repo->IsLoggedIn(Context::Background()) && rt.systemInterface->GetConnectionType() != "offline";
}

void SyncArea::onSyncError(const Error& err) {
  if (!err) return;
  rt.onInternalError(err);
  // The screen itself ignores a cancellation.
  if (rt.viewModels && rt.viewModels->SyncViewModel) rt.viewModels->SyncViewModel->SetLastError(err);
}

SyncState SyncArea::backupStateFromLibrary() {
  auto stats = rt.repo->GetSyncStats(Context::Background());
  // With 3 media not uploaded this gives "waiting" and 3; with 0, or a failed read, "completed"
  // and 0.
  if (stats && stats->NotUploaded > 0) return SyncState{.State = "waiting", .Pending = stats->NotUploaded};
  return SyncState{.State = "completed", .Pending = 0};
}

void SyncArea::updateSyncViewModelFromState() {
  const auto sync = rt.viewModels ? rt.viewModels->SyncViewModel : nullptr;
  const auto settingsVM = rt.viewModels ? rt.viewModels->SettingsViewModel : nullptr;
  const auto info = hooks_.mediaCounts();
  // Without counts the settings screen keeps its earlier numbers; only the sync screen is set to
  // zero.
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
    auto stats = rt.repo->GetSyncStats(Context::Background());
    // With 2 failed and 3 waiting, the screen gets 2 failed items with their reason and a progress
    // of 3. If the stats cannot be read, failed becomes 0 and the progress falls back to the
    // hook's NotUploaded.
    const int64_t failed = stats ? stats->Failed : 0;
    sync->SetFailedItems(failed, failureReason(failed));
    sync->SetPhaseAndProgress("finished", stats ? stats->Waiting : info->NotUploaded);
  }
  if (!settingsVM) return;
  if (auto quota = rt.accountService->QuotaInfo(Context::Background())) {
    settingsVM->SetStorageAndMediaCounts(quota->RemoteStorageUsed, quota->RemoteStorageAvailable, info->Photos,
                                         info->Videos, info->LivePhotos);
  } else {
    settingsVM->SetMediaCounts(info->Photos, info->Videos, info->LivePhotos);
  }
  settingsVM->SetPendingUploads(info->NotUploaded);
}

void SyncArea::updateFailedCount() {
  const auto sync = rt.viewModels ? rt.viewModels->SyncViewModel : nullptr;
  if (!sync) return;
  if (auto stats = rt.repo->GetSyncStats(Context::Background())) {
    sync->SetFailedItems(stats->Failed, failureReason(stats->Failed));
  }
}

std::string SyncArea::failureOf(int64_t id) {
  if (const auto uploadVM = rt.viewModels ? rt.viewModels->UploadViewModel : nullptr) {
    const auto state = uploadVM->Render();
    // A matching row with an empty message does not count as an answer; the stored message is then
    // used.
    for (const auto& item : state->items()) {
      if (item.id() == id && !item.error_message().empty()) return item.error_message();
    }
  }
  const std::optional<db::Medium> medium = rt.repo->FindMediaById(Context::Background(), id);
  return medium ? medium->ErrorMessage.value_or("") : "";
}

void SyncArea::leftOut(const std::string& failure) {
  const auto sync = rt.viewModels ? rt.viewModels->SyncViewModel : nullptr;
  if (sync) sync->ClearLastError(failure);
  updateFailedCount();
}

std::string SyncArea::failureReason(int64_t failed) {
  if (failed <= 0) return {};
  auto media = rt.repo->GetFailedWaitingUploads(Context::Background());
  if (!media) return {};
  // The newest failed medium that kept a message.
  for (auto it = media->rbegin(); it != media->rend(); ++it) {
    // Walking from the back gives the newest only because the list is in ascending id order. If
    // the last medium has no message and the one before has "x", the result is "x".
    if (it->ErrorMessage && !it->ErrorMessage->empty()) return *it->ErrorMessage;
  }
  return {};
}

// ---- Uploads ----

void SyncArea::startUploads(const char* name, const std::string& mode) {
  rt.crashGuarded([&] {
    rt.logger.Debug(fmt::format("called {}", name));
    std::lock_guard lock(uploadStartMu_);
    const auto& uploadTask = rt.task(coreTask::upload);
    if (!uploadTask) return;
    // Both tests are needed: a task can still be running after its loop has decided to end, and a
    // mode left for it then would never be picked up.
    if (uploadTask->IsRunning() && !uploadLoopEnded_) {
      rt.logger.Debug(fmt::format("ignoring {} because uploads are already running", name));
      // The loop may have read its pages before what this start was meant for was queued (the
      // files a scan registered while a run begun at start-up was under way).
      uploadAgain_ = mode;
      return;
    }
    // A run whose loop has ended may still be finishing; the guard would ignore a start until then.
    uploadTask->Wait();
    // The wait above happens with uploadStartMu_ held. That cannot block the old run, because a
    // loop marked as ended no longer needs the lock.
    setUploadMode(mode);
    // Must be cleared before Go. A stale true would send the next start into Wait with the lock
    // held, while the loop needs that lock to end.
    uploadLoopEnded_ = false;
    // A run that ended by an exception leaves its requested mode behind; without this reset the
    // new run would take it for a fresh request.
    uploadAgain_.reset();
    uploadTask->Go(Context::Background());
  });
}

void SyncArea::runUploadTask(const Context& ctx) {
  for (;;) {
    try {
      // Runs without uploadStartMu_, so that starts arriving meanwhile can record their mode
      // instead of blocking for the whole run.
      ProcessUploadItems(ctx);
    } catch (...) {
      // The end is marked before the exception travels on, so a start during the task's clean-up
      // waits and launches a new run.
      std::lock_guard lock(uploadStartMu_);
      uploadLoopEnded_ = true;
      throw;
    }
    // Held to the end of the iteration, so that taking the request and marking the end are one
    // step; no start can slip in between and be lost.
    std::lock_guard lock(uploadStartMu_);
    // There is one slot, so several starts during a round collapse into one more round in the
    // latest mode: "default" then "fast" runs once, as "fast".
    const std::optional<std::string> again = std::exchange(uploadAgain_, std::nullopt);
    if (!again || ctx.Done()) {
      uploadLoopEnded_ = true;
      return;
    }
    // The run tried every medium that waits: a second round would find nothing new and only
    // start the counters of the upload screen from 0 again.
    if (!untriedUploadWaits(ctx)) {
      rt.logger.Debug("nothing new to upload for a start that came while they ran");
      uploadLoopEnded_ = true;
      return;
    }
    rt.logger.Debug("running uploads again for a start that came while they ran", slog::String("mode", *again));
    // Set while uploadStartMu_ is held, as in startUploads; uploadModeMu_ is the inner lock in
    // both places, and this order must stay.
    setUploadMode(*again);
  }
}

void SyncArea::StarUploads() { startUploads("StartUploads", "default"); }

void SyncArea::StartFastUploads() { startUploads("StartFastUploads", "fast"); }

void SyncArea::StopUploads() {
  rt.guarded([this] {
    rt.logger.Debug("called StopUploads");
    if (const auto& task = rt.task(coreTask::upload)) task->Cancel();
  });
}

void SyncArea::WaitForUploads() {
  rt.guarded([this] {
    rt.logger.Debug("called WaitForUploads");
    // Extra rounds run inside the same task body, so this wait covers them too.
    if (const auto& task = rt.task(coreTask::upload)) task->Wait();
  });
}

Error SyncArea::ResetUploadErrorCounts() {
  return MeasureDurationE(rt.logger, "ResetUploadErrorCounts",
                          [this] { return rt.repo->ResetUploadErrors(Context::Background()); });
}

void SyncArea::setUploadMode(const std::string& mode) {
  std::unique_lock lock(uploadModeMu_);
  uploadMode_ = mode;
}

std::string SyncArea::currentUploadMode() {
  // Readers share the lock, and the string is copied out before it is released, so callers never
  // hold a reference into the guarded field.
  std::shared_lock lock(uploadModeMu_);
  return uploadMode_;
}

}  // namespace orvanta::core
