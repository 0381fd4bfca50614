// Uploading one queued medium: the pipeline of the sync engine over the core's collaborators,
// reporting to the upload view model and the observer hub.
#include "core/sync_area/sync_area.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/folders/folders_area.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "core/viewmodels_registry.h"
#include "db/models.h"
#include "db/repo.h"
#include "sync/upload_observer.h"
#include "sync/upload_pipeline.h"
#include "utils/measure_time.h"
#include "viewmodels/upload_view_model.h"

namespace orvanta::core {

namespace {

// What one upload reports: the item's state to the upload view model (which changes only items
// listed there), the rest to the hub; the upload's own steps through the view model's observer,
// which mirrors the confirming step and the byte progress and forwards every step to the hub.
class uploadReporter final : public sync::UploadReporter {
 public:
  uploadReporter(std::shared_ptr<coreObserver> hub, std::shared_ptr<viewmodels::UploadViewModel> vm)
      : hub_(std::move(hub)), vm_(std::move(vm)), steps_(newUploadViewModelObserver(hub_, vm_)) {}

  void ItemState(int64_t id, db::MediaState state) override {
    if (vm_) vm_->SetItemState(id, std::to_underlying(state));
  }
  void ItemAlreadyUploaded(int64_t id) override {
    if (vm_) vm_->SetItemAlreadyUploaded(id);
  }
  void MediaRemoved(int64_t id) override { hub_->MediaRemoved(id); }
  void MediaStateUpdated(int64_t id, db::MediaState state) override { hub_->MediaStateUpdated(id, state); }
  sync::UploadObserver& UploadSteps() override { return *steps_; }

 private:
  const std::shared_ptr<coreObserver> hub_;
  const std::shared_ptr<viewmodels::UploadViewModel> vm_;
  const std::shared_ptr<uploadViewModelObserver> steps_;
};

}  // namespace

Error SyncArea::ProcessUploadItem(const CoreContext& ctx, int64_t id) {
  rt.logger.Debug("called ProcessUploadItem", slog::Int64("id", id));
  return MeasureDurationE(rt.logger, "ProcessUploadItem", [&]() -> Error {
    std::optional<db::Medium> medium = rt.repo->FindMediaById(ctx, id);
    if (!medium) return Errorf("media not found: {}", id);
    const db::BackupMode mode = rt.repo->GetBackupMode(ctx);
    auto outcome = uploadItem(ctx, &*medium, folders_.cachedAllowedBuckets(), mode);
    return outcome ? Error() : outcome.error();
  });
}

orvanta::Result<sync::UploadOutcome> SyncArea::uploadItem(const Context& ctx, const db::Medium* medium,
                                                          const std::optional<std::vector<std::string>>& allowedBuckets,
                                                          const std::string& backupMode) {
  uploadReporter reporter(rt.observer, rt.viewModels ? rt.viewModels->UploadViewModel : nullptr);
  sync::UploadPipeline pipeline(rt.repo, rt.uploadService, rt.systemInterface, mediaProvider_, rt.searchService,
                                rt.logger, rt.platformName);
  return pipeline.Run(ctx, medium, allowedBuckets, backupMode, reporter);
}

}  // namespace orvanta::core
