// Uploading one queued medium: its file checked and opened, imported, uploaded with its
// representations, indexed, and everything opened released on every way out.
#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "db/models.h"
#include "db/repo.h"
#include "media_cache/provider.h"
#include "platform/platform.h"
#include "platform/types.h"
#include "search/search_service.h"
#include "sync/upload_service.h"
#include "utils/measure_time.h"
#include "viewmodels/upload_view_model.h"

namespace orvanta::core {

namespace {

bool present(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// Runs its action when the scope ends, also while an exception passes; what the action throws
// is logged and dropped, since it may run during unwinding.
class atScopeEnd {
 public:
  atScopeEnd(const slog::Logger& logger, std::function<void()> action) : logger_(logger), action_(std::move(action)) {}
  atScopeEnd(const atScopeEnd&) = delete;
  atScopeEnd& operator=(const atScopeEnd&) = delete;
  ~atScopeEnd() {
    try {
      action_();
    } catch (const std::exception& e) {
      logger_.Error("upload clean-up failed", slog::String("err", e.what()));
    } catch (...) {
      logger_.Error("upload clean-up failed", slog::String("err", "unknown exception"));
    }
  }

 private:
  const slog::Logger& logger_;
  std::function<void()> action_;
};

// Whether the bucket check removes an item lying in collection: never on "iOS", never without
// a folder or without a list of allowed buckets.
bool outsideAllowedBuckets(const std::string& platformName, const std::string& collection,
                           const std::optional<std::vector<std::string>>& allowed) {
  if (platformName == "iOS" || collection.empty() || !allowed || allowed->empty()) return false;
  return std::find(allowed->begin(), allowed->end(), collection) == allowed->end();
}

}  // namespace

Error OrvantaCore::ProcessUploadItem(const CoreContext& ctx, int64_t id) {
  logger.Debug("called ProcessUploadItem", slog::Int64("id", id));
  return MeasureDurationE(logger, "ProcessUploadItem", [&]() -> Error {
    std::optional<db::Medium> medium = repo->FindMediaById(ctx, id);
    if (!medium) return Errorf("media not found: {}", id);
    const db::BackupMode mode = repo->GetBackupMode(ctx);
    return processUploadItem(ctx, &*medium, cachedAllowedBuckets(), mode);
  });
}

Error OrvantaCore::processUploadItem(const Context& ctx, const db::Medium* medium,
                                     const std::optional<std::vector<std::string>>& allowedBuckets,
                                     const std::string& backupMode) {
  if (!medium) return Error("upload item is nil");
  const db::Medium& m = *medium;
  if (!present(m.LocalReference)) return Errorf("upload item {} has no local reference", m.ID);
  const std::string& reference = *m.LocalReference;
  const auto uploadVM = viewModels ? viewModels->UploadViewModel : nullptr;

  // The queue lets go of an item that will not be uploaded in this run: it counts as done with.
  auto leaveQueue = [&](int64_t id) {
    if (uploadVM) uploadVM->SetItemState(id, std::to_underlying(db::MediaState::Queued));
  };
  // The row goes (its file is gone, or its folder is no longer to be backed up); only a failing
  // deletion is an error.
  auto removeItem = [&](const db::Medium& gone) -> Error {
    leaveQueue(gone.ID);
    Error err = repo->DeleteMedia(ctx, gone.ID);
    if (err) {
      logger.Error("failed to delete upload item", slog::Int64("id", gone.ID), slog::String("file", gone.FileName),
                   slog::String("err", err.Text()));
    }
    observer->MediaRemoved(gone.ID);
    return err;
  };
  auto showState = [&](int64_t id, db::MediaState state, bool toHub) {
    if (uploadVM) uploadVM->SetItemState(id, std::to_underlying(state));
    if (toHub) observer->MediaStateUpdated(id, state);
  };

  logger.Info("Processing upload item: " + reference);
  logger.Debug("processing needs import", slog::Int64("id", m.ID), slog::String("file", reference));

  Result<platform::LocalMediaItem> found = systemInterface->LocalMediaItem(reference);
  if (!found) {
    logger.Warn("local media lookup failed before import", slog::Int64("id", m.ID),
                slog::String("local_reference", reference), slog::String("err", found.error().Text()),
                slog::Bool("nil_item", true));
    // Only a file that is gone takes its row along; the row stays for a later attempt otherwise.
    if (!sync::LocalFileGone(found.error())) return found.error();
    return removeItem(m);
  }
  platform::LocalMediaItem item = std::move(*found);

  if (m.MetaData && !m.MetaData->empty() && !m.LocalBucket.empty()) item.Collection = m.LocalBucket;

  if (outsideAllowedBuckets(platformName, item.Collection, allowedBuckets)) {
    logger.Debug("removing due to upload bucket", slog::Int64("id", m.ID), slog::String("file", reference),
                 slog::String("bucket", item.Collection));
    return removeItem(m);
  }

  Result<sync::UploadSource> opened = uploadService->PrepareUploadSource(m.ID, item.LocalReference);
  if (!opened) return opened.error();
  sync::UploadSource source = std::move(*opened);
  const atScopeEnd releaseSource(logger, [&] {
    if (Error err = source.Release()) {
      logger.Error("failed to release original reader", slog::Int64("id", m.ID), slog::String("file", m.FileName),
                   slog::String("err", err.Text()));
    }
  });

  Result<std::optional<db::Medium>> imported =
      uploadService->ImportNotImportedMediaItem(ctx, m, item, backupMode, source);
  if (!imported) return imported.error();
  if (!*imported) {
    // The import found the file gone and deleted the row itself: as a vanished file in step 3.
    leaveQueue(m.ID);
    observer->MediaRemoved(m.ID);
    return {};
  }
  db::Medium m2 = std::move(**imported);

  if (m2.ID != m.ID) {
    // The library held the content already: the queue says so.
    if (uploadVM) uploadVM->SetItemAlreadyUploaded(m.ID);
    observer->MediaRemoved(m.ID);
    logger.Debug("duplicate item removed", slog::Int64("id", m.ID), slog::String("file", m2.FileName));
    return {};
  }

  if (m2.State != db::MediaState::Queued) {
    leaveQueue(m2.ID);
    return {};
  }

  if (!present(m2.LocalReference)) return Errorf("upload item {} has no local reference after import", m2.ID);

  logger.Debug("processing needs upload", slog::Int64("id", m2.ID), slog::String("file", *m2.LocalReference));
  Result<platform::LocalMediaItem> again = systemInterface->LocalMediaItem(*m2.LocalReference);
  if (!again) {
    logger.Warn("local media lookup failed before upload", slog::Int64("id", m2.ID),
                slog::String("local_reference", *m2.LocalReference), slog::String("err", again.error().Text()),
                slog::Bool("nil_item", true));
    if (!sync::LocalFileGone(again.error())) return again.error();
    return removeItem(m2);
  }

  if (outsideAllowedBuckets(platformName, again->Collection, allowedBuckets)) {
    logger.Debug("removing due to upload bucket", slog::Int64("id", m2.ID),
                 slog::String("file", *m2.LocalReference), slog::String("bucket", again->Collection));
    return removeItem(m2);
  }

  // Declared after the source's guard, so the representations go first.
  showState(m2.ID, db::MediaState::Processing, true);
  const atScopeEnd releaseRepresentations(logger, [&] { cleanupUploadRepresentations(&m2); });

  showState(m2.ID, db::MediaState::Uploading, false);

  auto uploadObserver = newUploadViewModelObserver(observer, uploadVM);
  if (Error err = uploadService->UploadMediaItem(ctx, m2, *uploadObserver, source)) {
    logger.Error("failed to upload media item", slog::Int64("id", m2.ID), slog::String("file", m2.FileName),
                 slog::String("err", err.Text()));
    return err;
  }

  showState(m2.ID, db::MediaState::Confirming, true);

  if (Error err = searchService->IndexMediaItem(ctx, m2)) {
    logger.Warn("failed to index upload item", slog::Int64("id", m2.ID), slog::String("file", m2.FileName),
                slog::String("err", err.Text()));
  }

  showState(m2.ID, db::MediaState::Uploaded, true);
  return {};
}

void OrvantaCore::cleanupUploadRepresentations(const db::Medium* medium) {
  if (!medium) return;
  logger.Debug("cleaning up", slog::Int64("id", medium->ID), slog::String("filename", medium->FileName));
  if (medium->Type == 0 || medium->Type == 2) {
    if (Error err = mediaProvider->ReleasePhotoUploadRepresentations(medium->ID, medium->FileName)) {
      logger.Warn("failed to clean photo upload", slog::Int64("id", medium->ID), slog::String("err", err.Text()));
    }
  } else if (medium->Type == 1) {
    if (Error err = mediaProvider->ReleaseVideoUploadRepresentations(medium->ID, medium->FileName)) {
      logger.Warn("failed to clean video upload", slog::Int64("id", medium->ID), slog::String("err", err.Text()));
    }
  }
}

}  // namespace orvanta::core
