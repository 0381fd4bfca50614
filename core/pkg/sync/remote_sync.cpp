/*
 * Runs the push and the pull as chains of phase methods, each chain stopping at the first phase
 * that reports an error, and keeps accepted share links until their share is pulled. Push, pull
 * and WithSyncLock take the same lock before doing anything else; the anonymous upload repair runs
 * without it, and the pending links have a mutex of their own. Phases pass little to each other
 * directly: later ones work on the rows that earlier ones stored, so their order matters.
 */
#include "sync/remote_sync.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cache/access_cache.h"
#include "crypto/envelope.h"
#include "db/repo.h"
#include "search/index_service.h"
#include "sync/onboarding_progress.h"

namespace orvanta::sync {

std::string RemoteSyncStats::String() const {
  // Placeholders are filled by position and every counter has the same type, so a swapped argument
  // would compile and print under the wrong name. The struct declares Updated first, the text
  // starts with Added.
  return fmt::format("Added: {}, Deleted: {}, Updated: {}, Recieved: {}, Failed: {}, Faces: {}, Labels: {}", Added,
                     Deleted, Updated, ItemsReceived, Failed, FacesAdded, LabelsAdded);
}

// A pull with FacesAdded 5 and the three tested counters at 0 gives false.
bool RemoteSyncStats::HasChanges() const { return Updated > 0 || Deleted > 0 || Added > 0; }

RemoteSyncService::RemoteSyncService(api::ApiClient client, std::shared_ptr<db::Repo> repo, slog::Logger logger,
                                     std::shared_ptr<cache::AccessCache> cache,
                                     std::shared_ptr<search::IndexService> index)
    : client_(std::move(client)),
      repo_(std::move(repo)),
      logger_(std::move(logger)),
      cache_(std::move(cache)),
      index_(std::move(index)) {
  // Tests the members, since the pointers passed in have been moved from and are null by now.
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
  // Reached only with the lock held, so a caller still waiting, or one that gave up, shows no
  // started search.
  progress.SearchStarted();
  if (Error err = SyncRemoteSearchLabels(ctx, [&](int32_t n) { progress.SearchLabelsReceived(n); })) return err;
  progress.SearchDone();
  if (remoteOnly) return {};
  // Labels go first because creating them yields the service ids that the next step writes into
  // media metadata. The relation and face steps mark their media changed, so both must precede
  // syncLocalMediaChanges or their edits would wait for another push.
  if (Error err = SyncLocalSearchLabels(ctx)) return err;
  if (Error err = addLocallyChangedSearchLabelsToMedia(ctx)) return err;
  if (repo_->IsFeatureEnabled(ctx, "face_sync")) {
    if (Error err = addFaceEmbeddingsToMedia(ctx)) return err;
  }
  if (Error err = syncLocalMediaChanges(ctx)) return err;
  return syncLocalCollectionChanges(ctx);
}

Result<RemoteSyncStats> RemoteSyncService::SyncRemoteChanges(const Context& ctx, MediaObserver* mediaObserver,
                                                             CollectionObserver& collectionObserver,
                                                             viewmodels::OnboardingViewModel* ovm) {
  auto held = syncLock_.Take(ctx);
  if (!held) return Fail(held.error());
  OnboardingProgress progress(ovm);
  // The media pull; its counters are the result, shown with MediaCounts.
  auto stats = SyncRemoteMediaChanges(ctx, mediaObserver, [&](int64_t added, int64_t labels, int64_t faces) {
    progress.MediaCounts(added, labels, faces);
  });
  if (!stats) return stats;
  progress.MediaDone();
  // Media and albums are pulled before memberships: an active membership whose album or medium is
  // missing is only logged, and the cursor still moves past it.
  if (Error err =
          SyncRemoteCollections(ctx, collectionObserver, [&](int64_t n) { progress.CollectionsCreated(n); })) {
    // From here on a failure returns the error in place of the media counters, although the media
    // already stored stay.
    return Fail(err);
  }
  auto memberships =
      SyncRemoteCollectionMedia(ctx, collectionObserver, [&](int64_t n) { progress.CollectionMediaReceived(n); });
  if (!memberships) return Fail(memberships.error());
  if (Error err = syncSharePhase(ctx, collectionObserver, progress, *memberships)) return Fail(err);
  progress.CollectionsDone();
  return stats;
}

Error RemoteSyncService::WithSyncLock(const Context& ctx, const std::function<Error()>& fn) {
  auto held = syncLock_.Take(ctx);
  if (!held) return held.error();
  // The result is built before held is destroyed, so the lock covers the whole call, also when fn
  // throws.
  return fn();
}

Error RemoteSyncService::RepairAnonymousUploads(const Context& ctx, const std::function<void(int32_t)>& progress) {
  if (!progress) throw std::invalid_argument("repairing anonymous uploads needs a progress callback");
  auto uploads = client_.GetAnonymousUploads(ctx);
  if (!uploads) return Wrap(uploads.error(), "could not get anonymous uploads");

  const std::vector<uint8_t> indexKey = repo_->GetIndexKey(ctx);
  const std::vector<uint8_t> defaultCollectionKey = repo_->GetDefaultCollectionKey(ctx);
  api::MediaAddDefaultKeyRequest request;
  request.reserve(uploads->Result.size());
  int32_t i = 0;
  for (const api::AnonymousUpload& upload : uploads->Result) {
    // The keys form a chain: the index key opens the collection key, which opens the media key.
    // Only that media key is sealed anew below; the media data is not touched.
    auto collectionKey = crypto::Decrypt(upload.CollectionKey, indexKey);
    if (!collectionKey) {
      return Wrap(collectionKey.error(),
                  fmt::format("could not decrypt collection key for collectionId {}", upload.CollectionId.String()));
    }
    auto mediaKey = crypto::Decrypt(upload.CryKey, *collectionKey);
    if (!mediaKey) {
      return Wrap(mediaKey.error(),
                  fmt::format("could not decrypt collection key for mediaId {}", upload.MediaId.String()));
    }
    auto wrapped = crypto::Encrypt(*mediaKey, defaultCollectionKey);
    if (!wrapped) {
      return Wrap(wrapped.error(), fmt::format("could not encrypt collection key for collectionId {}, mediaId {}",
                                               upload.CollectionId.String(), upload.MediaId.String()));
    }
    request.push_back({upload.MediaId, std::move(*wrapped)});
    // Reports the position, not the number done: three uploads give 0, 1, 2.
    progress(i++);
  }
  if (request.empty()) return {};
  logger_.Info("fixing anonymous uploads", slog::Int("count", static_cast<int64_t>(request.size())));
  return client_.AddDefaultKey(ctx, request);
}

void RemoteSyncService::SetPendingShareLink(const std::string& shareId, const std::string& link) {
  std::lock_guard lock(pendingShareLinksMu_);
  pendingShareLinks_.insert_or_assign(shareId, link);
}

std::string RemoteSyncService::TakePendingShareLink(const std::string& shareId) {
  std::lock_guard lock(pendingShareLinksMu_);
  // Finding and removing the link happen under one lock, so two callers cannot both get it. A
  // missing id yields an empty node.
  auto node = pendingShareLinks_.extract(shareId);
  return node ? std::move(node.mapped()) : std::string();
}

void RemoteSyncService::restorePendingShareLink(const std::string& shareId, std::string link) {
  if (link.empty()) return;
  std::lock_guard lock(pendingShareLinksMu_);
  // Inserts only when the id is absent: if A was taken and B set meanwhile, putting A back leaves
  // B.
  pendingShareLinks_.try_emplace(shareId, std::move(link));
}

}  // namespace orvanta::sync
