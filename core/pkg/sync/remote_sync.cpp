#include "sync/remote_sync.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "cache/access_cache.h"
#include "db/repo.h"
#include "search/index_service.h"
#include "sync/onboarding_progress.h"

namespace orvanta::sync {

std::string RemoteSyncStats::String() const {
  return fmt::format("Added: {}, Deleted: {}, Updated: {}, Recieved: {}, Failed: {}, Faces: {}, Labels: {}", Added,
                     Deleted, Updated, ItemsReceived, Failed, FacesAdded, LabelsAdded);
}

bool RemoteSyncStats::HasChanges() const { return Updated > 0 || Deleted > 0 || Added > 0; }

RemoteSyncService::RemoteSyncService(api::ApiClient client, std::shared_ptr<db::Repo> repo, slog::Logger logger,
                                     std::shared_ptr<cache::AccessCache> cache,
                                     std::shared_ptr<search::IndexService> index)
    : client_(std::move(client)),
      repo_(std::move(repo)),
      logger_(std::move(logger)),
      cache_(std::move(cache)),
      index_(std::move(index)) {
  if (!repo_ || !cache_ || !index_) throw std::invalid_argument("remote sync service needs its collaborators");
}

std::shared_ptr<RemoteSyncService> NewRemoteSyncService(api::ApiClient client, std::shared_ptr<db::Repo> repo,
                                                        slog::Logger logger, std::shared_ptr<cache::AccessCache> cache,
                                                        std::shared_ptr<search::IndexService> index) {
  return std::make_shared<RemoteSyncService>(std::move(client), std::move(repo), std::move(logger), std::move(cache),
                                             std::move(index));
}

Error RemoteSyncService::SyncLocalChanges(const Context& ctx, viewmodels::OnboardingViewModel* ovm, bool remoteOnly) {
  auto held = syncLock_.Take(ctx);
  if (!held) return held.error();
  OnboardingProgress progress(ovm);
  progress.SearchStarted();
  // The pull of search labels and persons belongs here; it counts with SearchLabelsReceived.
  progress.SearchDone();
  if (remoteOnly) return {};
  // The sends belong here, in this order: local search labels and persons; label relations into
  // media metadata; face data into media metadata, only with the feature flag "face_sync" on;
  // media; collections, whose result is the push's.
  return {};
}

Result<RemoteSyncStats> RemoteSyncService::SyncRemoteChanges(const Context& ctx, MediaObserver* /*mediaObserver*/,
                                                             CollectionObserver& /*collectionObserver*/,
                                                             viewmodels::OnboardingViewModel* ovm) {
  auto held = syncLock_.Take(ctx);
  if (!held) return Fail(held.error());
  OnboardingProgress progress(ovm);
  // The media pull belongs here; its counters are the result, shown with MediaCounts.
  RemoteSyncStats stats;
  progress.MediaDone();
  // The album pulls belong here, in this order: collections (CollectionsCreated); memberships
  // (CollectionMediaReceived), whose total the share media count adds to; received shares
  // (SharesReceived), then SharesStored with their number; the media of those shares
  // (ShareMediaReceived).
  progress.CollectionsDone();
  return stats;
}

Error RemoteSyncService::WithSyncLock(const Context& ctx, const std::function<Error()>& fn) {
  auto held = syncLock_.Take(ctx);
  if (!held) return held.error();
  return fn();
}

void RemoteSyncService::SetPendingShareLink(const std::string& shareId, const std::string& link) {
  std::lock_guard lock(pendingShareLinksMu_);
  pendingShareLinks_.insert_or_assign(shareId, link);
}

std::string RemoteSyncService::TakePendingShareLink(const std::string& shareId) {
  std::lock_guard lock(pendingShareLinksMu_);
  auto node = pendingShareLinks_.extract(shareId);
  return node ? std::move(node.mapped()) : std::string();
}

}  // namespace orvanta::sync
