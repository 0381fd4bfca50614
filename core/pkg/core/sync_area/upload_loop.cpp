// The upload loop: every queued medium handed to the upload of one item, in pages per media
// type, on a worker pool of the run, followed by one more sync pass.
#include "core/sync_area/sync_area.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/feature_flags.h"
#include "core/folders/folders_area.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "core/viewmodels_registry.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "platform/types.h"
#include "sync/upload_pipeline.h"
#include "sync/upload_service.h"
#include "utils/error.h"
#include "utils/fs.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/sync_view_model.h"
#include "viewmodels/upload_view_model.h"
#include "worker/worker.h"

namespace orvanta::core {

namespace {

// Rows fetched per query. A page may come back shorter without being the last, because only an
// empty page ends a type.
constexpr int64_t kPageSize = 100;
// Passed to both the count and the page query, so the total and the items handed on follow the
// same rule. A medium whose error count has reached 3 is left out of the run.
constexpr int64_t kErrorLimit = 3;
// Ceiling on items running at once, photos and videos together: eight configured workers still run
// five items, four run four.
constexpr int kMaxGlobalWorkers = 5;
// Photos, then live and motion photos, then videos.
constexpr int64_t kTypeOrder[] = {0, 2, 1};

// Cancellation is an expected end of a run, so callers use this to keep it out of the error log
// and out of a medium's error count.
bool cancelled(const Error& err) { return Is(err, ErrorKind::Cancelled); }

}  // namespace

// Puts media that failed in earlier runs back on the upload screen with their stored messages,
// since the run itself may not try them. It reads with a background context, so cancelling the run
// does not cut the query short, and a failed query is only logged.
void SyncArea::listFailedUploads() {
  const auto uploadVM = rt.viewModels ? rt.viewModels->UploadViewModel : nullptr;
  if (!uploadVM) return;
  auto failed = rt.repo->GetFailedWaitingUploads(Context::Background());
  if (!failed) {
    rt.logger.Error("could not list failed uploads", slog::String("err", failed.error().Text()));
    return;
  }
  for (const db::Medium& medium : *failed) {
    // Added as failed, the item counts neither as processed nor as pending; a failed row shows no
    // size, so its file is not looked up.
    uploadVM->AddItem(medium.ID, medium.Type, ::UPLOAD_ITEM_STATE_FAILED, medium.FileName,
                      medium.LocalReference.value_or(""), medium.LocalSize.value_or(0));
    uploadVM->SetItemError(medium.ID, medium.ErrorMessage.value_or(""));
  }
}

// Fast mode takes the processor count, any other mode the configured worker count, neither below
// 2. A single processor in fast mode gives 2, and a configured 3 in default mode gives 3.
int SyncArea::effectiveUploadWorkerCount(const std::string& mode) {
  if (mode == "fast") return std::max(platform::AvailableProcessorCount(), 2);
  return std::max(rt.workerCount, 2);
}

// Runs one pass on the calling thread and returns once each item handed to the pool is done.
// Errors are reported and the pass goes on where it can; exceptions are held until the ending has
// put the shared state back.
void SyncArea::ProcessUploadItems(const Context& ctx) {
  const auto vms = rt.viewModels;
  const auto uploadVM = vms ? vms->UploadViewModel : nullptr;
  const auto syncVM = vms ? vms->SyncViewModel : nullptr;
  const auto settingsVM = vms ? vms->SettingsViewModel : nullptr;
  const auto appVM = vms ? vms->AppViewModel : nullptr;

  const std::string mode = currentUploadMode();
  // Fixed for the whole pass: the ending clears the override by this value, whatever happens to
  // the mode meanwhile.
  const bool fast = mode == "fast";
  const int workers = effectiveUploadWorkerCount(mode);
  bool wakeLockOn = false;

  std::exception_ptr escaped;
  try {
    if (uploadVM) uploadVM->SetRunning(true);
    if (syncVM) syncVM->SetLastError(Error());

    if (fast) rt.uploadService->SetUploadConcurrencyOverride(workers);

    // Gives media that reached the error limit another chance in this run. If the reset fails, the
    // run continues with the counts as they stand.
    if (Error err = ResetUploadErrorCounts()) {
      onSyncError(err);
      if (!cancelled(err)) rt.logger.Error("failed to reset upload error counts", slog::String("err", err.Text()));
    }
    if (appVM) appVM->SetWakeLockActive(true);
    wakeLockOn = true;

    // Uploads not allowed, or no count: straight to the ending.
    std::optional<int64_t> total;
    if (ShouldUpload()) {
      auto counted = rt.repo->CountUnfinishedItems(ctx, kErrorLimit);
      if (!counted) {
        onSyncError(counted.error());
        rt.logger.Error("could not count unfinished items", slog::String("err", counted.error().Text()));
      } else {
        total = *counted;
      }
    }

    if (total) {
      // The run's state outlives the pool, whose destructor joins its workers.
      uploadRun run;
      // Stays null when parallel processing is disabled; each item is then uploaded on this thread
      // before the next one is looked at.
      std::shared_ptr<worker::WorkerPool> pool;
      if (!featureFlags_.IsFeatureEnabled("disable_parallel_processing")) {
        // Fewer than five workers leave room for one video at a time, five or more for two.
        const int maxVideoWorkers = workers < kMaxGlobalWorkers ? 1 : 2;
        pool = worker::NewWorkerPoolWithLimits(ctx, workers, maxVideoWorkers, kMaxGlobalWorkers);
        pool->Start();
        run.pool = pool.get();
        rt.logger.Info("Creating unified worker pool for batched upload", slog::Int("workers", workers),
                       slog::Int("maxVideoWorkers", maxVideoWorkers), slog::Int("maxGlobalWorkers", kMaxGlobalWorkers),
                       slog::String("mode", mode));
      }

      if (uploadVM) {
        uploadVM->SetTotalItems(*total);
        listFailedUploads();
      }
      if (syncVM) {
        syncVM->SetUploadProgress(*total);
        syncVM->SetSyncPhase("upload");
      }
      if (settingsVM) settingsVM->SetPendingUploads(*total);

      bool firstPage = true;
      // Each type starts again from cursor 0, so the type order wins over the ids: a clip with the
      // lowest id still goes after every photo.
      for (const int64_t type : kTypeOrder) {
        int64_t cursor = 0;
        while (!ctx.Done() && !run.stop.load()) {
          auto page = processUploadPage(ctx, type, cursor, kPageSize, firstPage, run);
          firstPage = false;
          if (!page) {
            // A failed fetch gives up only the current type; the next one is still tried unless
            // the run was cancelled or stopped.
            onSyncError(page.error());
            if (!cancelled(page.error())) {
              rt.logger.Error("failed to process local media items", slog::String("err", page.error().Text()));
            }
            break;
          }
          // 250 photos take four fetches: 100, 100, 50 and an empty one.
          if (page->fetched == 0) break;
          // Moving past the ids handed on is what ends the loop. Items that failed or still wait
          // in the pool remain unfinished in the database and would otherwise be fetched again in
          // the same run.
          cursor = page->cursor;
        }
      }

      if (pool) {
        rt.logger.Info("Waiting for all batches to complete");
        // The sync pass must come after the last upload, and the queued tasks hold a reference to
        // the run's state.
        pool->Wait();
      }

      if (shouldSyncRemote()) {
        remoteSync(ctx, nullptr, false);
      } else {
        rt.logger.Info("skipping remote sync", slog::Bool("ShouldSyncRemote", false));
      }

      updateSyncViewModelFromState();
    }
  } catch (...) {
    // Held back so that the ending runs first; recoverFunction gets it afterwards.
    escaped = std::current_exception();
  }

  // The ending.
  try {
    if (wakeLockOn && appVM) appVM->SetWakeLockActive(false);
    if (fast) rt.uploadService->ClearUploadConcurrencyOverride();
    // A mode lasts for one pass, so a later default start does not inherit fast.
    setUploadMode("default");
    if (uploadVM) {
      uploadVM->SetRunning(false);
      // A cancelled run is shown as stopped, not finished. A run stopped by the storage quota does
      // count as finished.
      if (!ctx.Done()) uploadVM->SetFinished();
    }
  } catch (...) {
    if (!escaped) escaped = std::current_exception();
  }
  (void)rt.recoverFunction(escaped);
}

// Fetches one page after the cursor and uploads it or queues it on the pool. The result holds the
// number of rows fetched and the id of the last medium handed on; with a pool, returning does not
// mean the uploads are done.
orvanta::Result<SyncArea::uploadPage> SyncArea::processUploadPage(const Context& ctx, int64_t type, int64_t cursor,
                                                                   int64_t pageSize, bool firstPage, uploadRun& run) {
  const std::string backupMode = rt.repo->GetBackupMode(ctx);
  const std::vector<std::string> buckets = folders_.cachedAllowedBuckets();
  // An empty bucket list is passed on as no list at all, not as a list without entries.
  const std::optional<std::vector<std::string>> allowed =
      buckets.empty() ? std::nullopt : std::optional<std::vector<std::string>>(buckets);

  auto media = rt.repo->GetUnfinishedItems(ctx, type, cursor, pageSize, kErrorLimit);
  if (!media) return Fail(media.error());
  uploadPage page{.fetched = static_cast<int64_t>(media->size()), .cursor = cursor};
  if (media->empty()) return page;

  if (firstPage && rt.viewModels && rt.viewModels->SyncViewModel) rt.viewModels->SyncViewModel->SetSyncPhase("upload");

  for (db::Medium& medium : *media) {
    if (ctx.Done()) {
      rt.logger.Debug("processUploadItems cancelled");
      break;
    }
    if (run.stop.load()) break;
    // Must be read before the medium is moved into the task below.
    page.cursor = medium.ID;
    if (!run.pool) {
      processUploadItemWork(ctx, medium, allowed, backupMode, run);
      continue;
    }
    // The task may run after this function has returned, so it owns its medium and copies the
    // page's settings. Only the run is held by reference, as it outlives the pool.
    auto work = [this, m = std::move(medium), allowed, backupMode, &run](const Context& poolCtx) {
      processUploadItemWork(poolCtx, m, allowed, backupMode, run);
    };
    // Type 1 alone falls under the video limit; live and motion photos share the photo queue.
    if (type == 1) {
      run.pool->SubmitVideo(std::move(work));
    } else {
      run.pool->SubmitPhoto(std::move(work));
    }
  }
  return page;
}

// Tells whether some medium has yet to fail an attempt, by asking for one row per type with an
// error limit of 1. A failed query answers yes, so that waiting media are not overlooked.
bool SyncArea::untriedUploadWaits(const Context& ctx) {
  // A failed attempt counts 1 in the error count.
  constexpr int64_t kUntried = 1;
  for (const int64_t type : kTypeOrder) {
    auto media = rt.repo->GetUnfinishedItems(ctx, type, 0, 1, kUntried);
    if (!media || !media->empty()) return true;
  }
  return false;
}

// Uploads one medium, on a pool worker or on the run's own thread. The crash guard confines an
// exception to this item, so the others go on.
void SyncArea::processUploadItemWork(const Context& ctx, const db::Medium& medium,
                                     const std::optional<std::vector<std::string>>& allowedBuckets,
                                     const std::string& backupMode, uploadRun& run) {
  rt.crashGuarded([&] {
    const auto uploadVM = rt.viewModels ? rt.viewModels->UploadViewModel : nullptr;
    if (uploadVM) {
      // A row that the scan filed has no size of its own until it is uploaded: its file tells it.
      int64_t size = medium.LocalSize.value_or(0);
      if (!medium.LocalSize && medium.LocalReference && rt.systemInterface) {
        if (auto file = rt.systemInterface->LocalMediaItem(*medium.LocalReference)) size = file->Size;
      }
      uploadVM->AddItem(medium.ID, medium.Type, std::to_underlying(db::MediaState::Queued), medium.FileName,
                        medium.LocalReference.value_or(""), size);
    }

    // The version of the file the attempt reads, taken before it: a file still being written
    // when it fails is another version once it is complete, and is tried again.
    const std::string fingerprint = FileFingerprint(medium.LocalReference.value_or(""));
    auto outcome = uploadItem(ctx, &medium, allowedBuckets, backupMode);
    const Error err = outcome ? Error() : outcome.error();
    // A cancelled attempt skips this block and leaves the error count untouched.
    if (err && !cancelled(err)) {
      if (Is(err, ErrorKind::StorageQuotaExceeded)) {
        onSyncError(err);
        if (uploadVM) uploadVM->SetItemError(medium.ID, err.Text());
        // No more media are handed on after this, but tasks already in the pool are not recalled.
        // The early return leaves the medium's error count alone, since the quota is not the
        // file's failure.
        run.stop.store(true);
        rt.logger.Warn("storage quota exceeded, stopping upload", slog::Int64("id", medium.ID),
                       slog::String("file", medium.FileName));
        rt.observer->Error(medium.ID, err);
        return;
      }
      rt.logger.Error("failed to process upload item",
                      slog::String("local reference", medium.LocalReference.value_or("")),
                      slog::String("err", err.Text()));
      rt.observer->Error(medium.ID, err);
      onSyncError(err);
      // Observers may have been told the medium was processing; this shows it waiting again.
      rt.observer->MediaStateUpdated(medium.ID, db::MediaState::Queued);
      if (uploadVM) uploadVM->SetItemError(medium.ID, err.Text());
      // A file that cannot be decoded fails the same way every time: it waits for a change of the
      // file, or for the user, instead of the next run.
      const bool content = Is(err, ErrorKind::Undecodable);
      if (content) {
        rt.logger.Warn("file cannot be decoded, not tried again until it changes", slog::Int64("id", medium.ID),
                       slog::String("file", medium.FileName));
      }
      // A content failure is stored with the fingerprint taken before the attempt, so a file
      // completed in the meantime differs from it. Other failures add to the count, towards the
      // limit of 3.
      if (Error incErr = content ? rt.repo->MarkUploadContentFailed(ctx, medium.ID, err.Text(), fingerprint)
                                 : rt.repo->IncrementUploadError(ctx, medium.ID, err.Text())) {
        onSyncError(incErr);
        if (!cancelled(incErr)) {
          rt.logger.Error("failed to increment upload error", slog::Int64("id", medium.ID),
                          slog::String("err", incErr.Text()));
        }
      }
    }

    if (uploadVM) {
      // Taken afresh from the upload screen's state after each item, rather than counted down
      // here, because several workers report at once.
      const int64_t pending = uploadVM->Render()->pending_items();
      if (rt.viewModels->SyncViewModel) rt.viewModels->SyncViewModel->SetUploadProgress(pending);
      if (rt.viewModels->SettingsViewModel) rt.viewModels->SettingsViewModel->SetPendingUploads(pending);
    }
  });
}

}  // namespace orvanta::core
