#include "sync/upload_service.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "db/repo.h"

namespace orvanta::sync {

UploadService::UploadService(std::shared_ptr<db::Repo> repo, slog::Logger logger,
                             std::shared_ptr<media_cache::Provider> mediaProvider,
                             std::shared_ptr<platform::Platform> platform, api::ApiClient client,
                             api::HttpClient uploadClient, int uploadConcurrency)
    : repo_(std::move(repo)),
      logger_(std::move(logger)),
      uploadClient_(std::move(uploadClient)),
      mediaProvider_(std::move(mediaProvider)),
      client_(std::move(client)),
      platform_(std::move(platform)),
      uploadConcurrency_(std::max(uploadConcurrency, 1)) {
  if (!repo_ || !mediaProvider_ || !platform_) throw std::invalid_argument("upload service needs its collaborators");
}

std::shared_ptr<UploadService> NewUploadService(std::shared_ptr<db::Repo> repo, slog::Logger logger,
                                                std::shared_ptr<media_cache::Provider> mediaProvider,
                                                std::shared_ptr<platform::Platform> platform, api::ApiClient client,
                                                api::HttpClient uploadClient, int uploadConcurrency) {
  return std::make_shared<UploadService>(std::move(repo), std::move(logger), std::move(mediaProvider),
                                         std::move(platform), std::move(client), std::move(uploadClient),
                                         uploadConcurrency);
}

void UploadService::SetUploadConcurrencyOverride(int n) {
  std::unique_lock lock(overrideMu_);
  overrideConcurrency_ = n;
}

void UploadService::ClearUploadConcurrencyOverride() {
  std::unique_lock lock(overrideMu_);
  overrideConcurrency_ = 0;
}

int UploadService::currentUploadConcurrency() const {
  std::shared_lock lock(overrideMu_);
  return overrideConcurrency_ > 0 ? overrideConcurrency_ : uploadConcurrency_;
}

Error UploadService::AddUpload(const Context& ctx, int64_t mediaId, MediaObserver& observer) {
  auto medium = repo_->FindMediaById(ctx, mediaId);
  if (!medium) return Errorf("could not find media with id: {}", mediaId);
  if (medium->State > 0) return {};
  if (Error err = repo_->MarkForUpload(ctx, mediaId)) return err;
  observer.MediaStateUpdated(mediaId, -5);
  return {};
}

}  // namespace orvanta::sync
