#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "api/batch.h"
#include "crypto/envelope.h"
#include "db/repo.h"
#include "sync/remote_sync.h"

namespace orvanta::sync {

namespace {

constexpr size_t kMediaPushBatchSize = 1000;

// Every medium that holds a service id in a state of the upload queue (-5, -6) is set to
// uploaded (1), nothing else changed: a service id comes only from the service's confirmation or
// listing, so such a medium is on the service (two clients on one library left media so).
Error markConfirmedMediaUploaded(const Context& ctx, db::Repo& repo, const slog::Logger& logger) {
  int64_t marked = 0;
  for (auto list : {&db::Repo::GetNotUploaded, &db::Repo::GetIgnoredMedia}) {
    auto media = (repo.*list)(ctx);
    if (!media) return Wrap(media.error(), "couldn't find queued media");
    for (const db::Medium& m : *media) {
      if (!m.RemoteID) continue;
      if (Error err = repo.SetMediaState(ctx, m.ID, db::MediaState::Uploaded)) {
        return Wrap(err, "couldn't mark media with a service id as uploaded");
      }
      marked++;
    }
  }
  if (marked > 0) {
    logger.Warn("media with a service id were left queued, marked uploaded", slog::Int64("count", marked));
  }
  return {};
}

}  // namespace

Error RemoteSyncService::syncLocalMediaChanges(const Context& ctx) {
  // The service refuses a queue state, and the refusal would hold back the whole batch.
  if (Error err = markConfirmedMediaUploaded(ctx, *repo_, logger_)) return err;

  auto media = repo_->GetLocallyModifiedMedia(ctx);
  if (!media) return Wrap(media.error(), "couldn't find local media changes");
  if (media->empty()) return {};
  logger_.Info("updating local media changes", slog::Int("count", static_cast<int64_t>(media->size())));

  // One entry per medium in the order read; sent[i] is the medium of items[i]. A medium whose
  // metadata cannot be sealed is held back: it stays dirty, and the service's copy keeps its
  // metadata rather than receiving an empty one.
  std::vector<api::PushMediaRequestItem> items;
  std::vector<const db::Medium*> sent;
  items.reserve(media->size());
  sent.reserve(media->size());
  for (const db::Medium& m : *media) {
    auto sealed = crypto::Encrypt(m.MetaData.value_or(Bytes{}), m.Key.value_or(Bytes{}));
    if (!sealed) {
      logger_.Error("couldn't encrypt media metadata for media", slog::Int64("id", m.ID),
                    slog::String("err", sealed.error().Text()));
      continue;
    }
    api::PushMediaRequestItem item;
    item.MediaId = api::IDFromString(m.RemoteID.value_or(""));
    item.Status = static_cast<api::MediaStatus>(m.State);
    item.CryMeta = std::move(*sealed);
    item.Liked = m.Liked == 1;
    item.Hidden = m.Hidden == 1;
    item.Version = static_cast<int16_t>(m.Version);
    item.Timestamp = m.Ts;
    items.push_back(std::move(item));
    sent.push_back(&m);
  }

  return api::BatchedRequest(
      ctx, items,
      [&](const Context& c, std::span<const api::PushMediaRequestItem> batch) {
        return client_.PushMediaChanges(c, batch);
      },
      [&](const Context& c, const api::PushMediaConflictResponse& conflicts, size_t offset) -> Error {
        const size_t n = std::min(kMediaPushBatchSize, sent.size() - offset);
        if (!conflicts.empty()) {
          logger_.Info("resolving update conflicts", slog::Int("count", static_cast<int64_t>(conflicts.size())));
        }
        if (Error err = resolveMediaConflicts(c, std::span(sent).subspan(offset, n), conflicts)) {
          return Wrap(err, "couldn't resolve conflicts");
        }
        return {};
      },
      kMediaPushBatchSize);
}

Error RemoteSyncService::resolveMediaConflicts(const Context& ctx, std::span<const db::Medium* const> batch,
                                               const api::PushMediaConflictResponse& conflicts) {
  std::unordered_map<std::string, size_t> byServiceId;
  for (size_t i = 0; i < batch.size(); ++i) byServiceId.emplace(batch[i]->RemoteID.value_or(""), i);
  std::vector<bool> conflicted(batch.size(), false);

  for (const api::Media& service : conflicts) {
    auto at = byServiceId.find(service.Id.String());
    if (at == byServiceId.end() || conflicted[at->second]) continue;
    conflicted[at->second] = true;
    const db::Medium& read = *batch[at->second];
    // The service's copy wins when it changed later; at the same time the local copy wins. A
    // medium without an update time of its own has nothing to hold against the service's.
    const bool serviceWins = !read.UpdatedAt || service.UpdatedAt.After(*read.UpdatedAt);
    db::Medium outcome = read;
    outcome.UpdatedAt = service.UpdatedAt;
    outcome.Version = service.Version;
    if (serviceWins) {
      auto metadata = crypto::Decrypt(service.CryMeta, read.Key.value_or(Bytes{}));
      if (!metadata) return metadata.error();
      outcome.Liked = db::BoolToInt(service.Liked);
      outcome.Hidden = db::BoolToInt(service.Hidden);
      outcome.MetaData = std::move(*metadata);
      outcome.Format = service.Format;
      outcome.Dirty = 0;
    } else {
      outcome.Dirty = 1;  // sent again, based on the service's version
    }
    if (Error err = saveOutcome(ctx, read, outcome)) return err;
  }

  for (size_t i = 0; i < batch.size(); ++i) {
    if (conflicted[i]) continue;
    db::Medium outcome = *batch[i];
    outcome.Dirty = 0;
    if (Error err = saveOutcome(ctx, *batch[i], outcome)) return err;
  }
  return {};
}

Error RemoteSyncService::saveOutcome(const Context& ctx, const db::Medium& read, const db::Medium& outcome) {
  auto written = repo_->UpdateMediaItemIfUnchanged(ctx, read, outcome);
  if (!written) return written.error();
  if (!*written) {
    logger_.Debug("medium changed while its push was in flight, kept for the next push", slog::Int64("id", read.ID));
  }
  return {};
}

}  // namespace orvanta::sync
