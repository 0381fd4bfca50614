// The sync pass and its three settings: the sync task, the grid remote sync task and the first
// sync of onboarding.
#include "core/sync_area/sync_area.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/service.h"
#include "api/paging.h"
#include "core/folders/folders_area.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "core/session/session_area.h"
#include "core/settings.h"
#include "core/viewmodels_registry.h"
#include "db/repo.h"
#include "platform/platform.h"
#include "platform/protobuf/platform.pb.h"
#include "search/indexer.h"
#include "search/search_service.h"
#include "sync/remote_sync.h"
#include "sync/upload_service.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/sync_view_model.h"

namespace orvanta::core {

namespace {

// The time indexer's progress on the onboarding stage "labels".
class onboardingIndexProgress final : public search::IndexObserver {
 public:
  // Shares ownership of the observer, so it lives at least as long as this adapter.
  explicit onboardingIndexProgress(std::shared_ptr<viewmodels::OvmIndexObserver> ovm) : ovm_(std::move(ovm)) {}
  void SetPending(std::string_view label, int pending) override { ovm_->SetPending(label, pending); }

 private:
  const std::shared_ptr<viewmodels::OvmIndexObserver> ovm_;
};

bool isCancellation(const Error& err) { return Is(err, ErrorKind::Cancelled); }

}  // namespace

// Runs the pass on the calling thread and returns when it is over. The caller's ctx is what
// cancels it.
void SyncArea::StartSyncBlocking(const CoreContext& ctx) {
  rt.crashGuarded([&] { syncTaskBody(ctx); });
}

// runInitialSync rethrows what escaped it after its own cleanup, and the guard here is where that
// exception ends.
void SyncArea::StartFirstSync(const CoreContext& ctx) {
  rt.crashGuarded([&] {
    rt.logger.Debug("called StartFirstSync");
    runInitialSync(ctx);
  });
}

// The steps run in a fixed order: account, settings, push, upload repair, pull, time index. A
// failing step is reported and the next one still runs. What ends the pass early is a cancelled
// ctx, seen at the checks between steps. ovm is null outside onboarding, so each stage update
// tests it first.
void SyncArea::remoteSync(const Context& ctx, const std::shared_ptr<viewmodels::OnboardingViewModel>& ovm,
                          bool initial) {
  // A failed step: reported, then (unless a cancellation) its own line.
  const auto failed = [this](const Error& err, slog::Level level, std::string_view message) {
    // onSyncError runs for cancellations too, so a failure leaves its report plus the named line,
    // and a cancellation the report alone.
    onSyncError(err);
    if (!isCancellation(err)) rt.logger.Log(level, message, slog::String("err", err.Text()));
  };

  account::FetchedAccountInfo fetched = rt.accountService->FetchCurrentAccountInfo(ctx);
  if (fetched.Err) {
    failed(fetched.Err, slog::LevelWarn, "Failed to fetch current account info");
  } else {
    hooks_.refreshSettingsViews();
  }
  // A cancel during the account fetch stops here, before settings are sent.
  if (ctx.Done()) return;

  // No check follows: a cancellation here is first seen by the push.
  if (Error err = settings_.syncSettings(ctx)) failed(err, slog::LevelError, "Failed to sync settings");

  if (Error err = rt.remoteSyncService->SyncLocalChanges(ctx, ovm.get(), initial)) {
    failed(err, slog::LevelError, "Failed to sync changes to remote storage");
  }
  if (ctx.Done()) return;

  if (ovm) ovm->SetStageInProgress("media");
  // The callback borrows ovm by reference, so it must not be kept beyond this call.
  Error repaired = rt.remoteSyncService->RepairAnonymousUploads(ctx, [&ovm](int32_t n) {
    if (ovm) ovm->SetStageCount("media", n);
  });
  if (repaired) {
    if (!isCancellation(repaired)) rt.logger.Error("repairAnonymousUploads", slog::String("err", repaired.Text()));
    onSyncError(repaired);
  }
  // Media this client announced and never saw confirmed: finished or withdrawn.
  if (rt.uploadService) {
    // Runs even when the repair above failed, since no check of the result or of ctx stands
    // between them.
    if (Error settled = rt.uploadService->SettleAnnouncedUploads(ctx)) {
      if (!isCancellation(settled)) rt.logger.Error("settleAnnouncedUploads", slog::String("err", settled.Text()));
      onSyncError(settled);
    }
  }
  if (ctx.Done()) return;

  auto pulled = rt.remoteSyncService->SyncRemoteChanges(ctx, rt.observer.get(), *rt.observer, ovm.get());
  if (!pulled) failed(pulled.error(), slog::LevelError, "syncRemoteItems");
  if (ctx.Done()) return;

  if (rt.searchService) {
    // The indexer gets a plain pointer to this local, which stays valid until the block ends.
    // Without onboarding it stays empty and the indexer gets null.
    std::optional<onboardingIndexProgress> progress;
    if (ovm) progress.emplace(viewmodels::NewOvmIndexObserver(ovm));
    if (Error err = rt.searchService->IndexLabelType(ctx, search::kIndexerDate, progress ? &*progress : nullptr)) {
      failed(err, slog::LevelError, "timeIndexing");
    }
  }
  // Reached after a failed indexing or without a search service too, but not when one of the
  // checks above returned.
  if (ovm) ovm->SetStageDone("labels", 0);
}

// Drops the result: unlike the grid task, this one starts no uploads after the pass.
void SyncArea::syncTaskBody(const Context& ctx) {
  rt.crashGuarded([&] { (void)runSyncTask(ctx, false); });
}

// An exception is held back until the grid reload has been triggered, so the reload happens after
// a finished, a skipped and a throwing pass alike.
void SyncArea::gridRemoteSyncTaskBody(const Context& ctx) {
  std::exception_ptr escaped;
  try {
    // A skipped pass returns false, so WouldUpload is not even asked then.
    if (runSyncTask(ctx, true) && session_.WouldUpload()) StarUploads();
  } catch (...) {
    escaped = std::current_exception();
  }
  TriggerGridReload();
  (void)rt.recoverCrash(escaped);
  session_.handleSessionInvalidation();
}

// Returns whether the pass ran, not whether it succeeded: failed steps and a cancelled ctx still
// give true, and only a refusal by shouldSyncRemote gives false.
bool SyncArea::runSyncTask(const Context& ctx, bool grid) {
  const auto sync = rt.viewModels ? rt.viewModels->SyncViewModel : nullptr;
  if (!shouldSyncRemote()) {
    if (grid) {
      rt.logger.Info("skipping grid remote sync, offline");
    } else {
      rt.logger.Info("skipping remote sync, abort", slog::Bool("ShouldSyncRemote", false));
    }
    // Brings the view back to the library's counts, so that a phase left from before does not stay
    // on display.
    updateSyncViewModelFromState();
    return false;
  }
  if (sync) {
    // Cleared before the pass starts, so that errors its steps report are not wiped.
    sync->SetLastError(Error());
    sync->SetSyncPhase("remote");
  }
  remoteSync(ctx, nullptr, false);
  rt.logger.Info(grid ? "resetting failed uploads after grid remote sync" : "resetting failed uploads");
  // Also runs after a cancelled pass. The cancelled ctx then makes it fail, which is reported
  // without the second line.
  if (Error err = rt.repo->ResetUploadErrors(ctx)) {
    onSyncError(err);
    if (!isCancellation(err)) rt.logger.Error("failed to reset upload error counts", slog::String("err", err.Text()));
  }
  (void)folders_.determineAllowedBuckets(ctx, rt.platformName);
  // Comes after the reset and replaces the phase "remote" set above with the current counts.
  updateSyncViewModelFromState();
  return true;
}

// Runs the pass with its onboarding stages, then registers the host's media page by page, then
// stores that onboarding is done. The wake lock is held throughout. An exception is kept until the
// lock is released and the session handled, and is then passed on.
void SyncArea::runInitialSync(const Context& ctx) {
  const auto app = rt.viewModels ? rt.viewModels->AppViewModel : nullptr;
  const auto ovm = rt.viewModels ? rt.viewModels->OnboardingViewModel : nullptr;
  const auto sync = rt.viewModels ? rt.viewModels->SyncViewModel : nullptr;

  if (app) app->SetWakeLockActive(true);
  std::exception_ptr escaped;
  try {
    if (ovm) ovm->ResetSyncState();
    if (sync) sync->SetLastError(Error());
    remoteSync(ctx, ovm, true);

    // The host's pages are registered whatever became of ctx.
    if (ovm) ovm->SetStageInProgress("import");
    std::string cursor;
    // Remembers the cursors handed out. A host that repeats one gets an error from Next, which
    // ends a loop that would otherwise go round forever.
    api::CursorTrail trail(cursor);
    int32_t count = 0;
    for (;;) {
      auto page = getLocalMediaPage(cursor);
      if (!page) {
        rt.logger.Warn("initial sync: GetLocalMediaPage failed", slog::String("err", page.error().Text()));
        // Ends only the import: the stage is still marked done with the count so far and the
        // setting is still stored.
        break;
      }
      // No page at all means a platform without a listing. For a page, its count field decides,
      // not the length of its item list.
      if (!*page || (*page)->count() == 0) break;
      const auto& items = (*page)->items();
      for (int j = 0; j < items.size(); ++j) {
        // A context of its own keeps a cancelled ctx from stopping the registration.
        const CoreContext itemCtx = NewCoreContext();
        Error err = folders_.addPlatformLocalMediaItem(itemCtx, &items[j]);
        itemCtx.Cancel();
        if (err) rt.logger.Warn("initial sync: AddLocalMediaItemWithFileName failed", slog::String("err", err.Text()));
        // Failed items count as well, so this is the number of items seen, not stored.
        ++count;
        // j restarts with each page while count runs on: after a page of 250, the next page's
        // first item shows 251.
        if (j % 100 == 0 && ovm) ovm->SetStageCount("import", count);
      }
      cursor = (*page)->next_cursor();
      if (Error err = trail.Next(cursor)) {
        rt.logger.Warn("initial sync: GetLocalMediaPage failed", slog::String("err", err.Text()));
        break;
      }
    }
    if (ovm) ovm->SetStageDone("import", count);
    if (Error err = rt.repo->SetSetting(ctx, "syncOnboardingDone", "true")) {
      rt.logger.Warn("initial sync: SetSetting OnboardingDone failed", slog::String("err", err.Text()));
    }
  } catch (...) {
    escaped = std::current_exception();
  }
  if (app) app->SetWakeLockActive(false);
  session_.handleSessionInvalidation();
  if (escaped) std::rethrow_exception(escaped);
}

// Gives one of three results: a page, nullopt for a platform name with no listing, or an error.
orvanta::Result<std::optional<::platform::LocalMediaItems>> SyncArea::getLocalMediaPage(const std::string& cursor) {
  // This error stands unless a host answers, so a host named "android" or "iOS" that lacks the
  // matching interface reports it.
  orvanta::Result<std::vector<uint8_t>> bytes = Fail(Error("platform offers no local media items"));
  if (rt.platformName == "android") {
    if (auto host = std::dynamic_pointer_cast<platform::AndroidMediaPlatform>(rt.systemInterface)) {
      bytes = host->LocalMediaItems(cursor);
    }
  } else if (rt.platformName == "iOS") {
    if (auto host = std::dynamic_pointer_cast<platform::IOSMediaPlatform>(rt.systemInterface)) {
      bytes = host->LocalMediaItems(cursor);
    }
  } else {
    return std::nullopt;
  }
  if (!bytes) return Fail(bytes.error());
  ::platform::LocalMediaItems page;
  if (!page.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    return Fail(Error("cannot parse LocalMediaItems"));
  }
  return page;
}

}  // namespace orvanta::core
