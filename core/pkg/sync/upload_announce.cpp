// Media items this client announced to the service and has not seen confirmed: recorded in the
// library as soon as the service answers the announcement, and settled by the next attempt of
// the same row or by the sync pass: finished when every file was stored (the confirmation sent
// again), else withdrawn with their stored files.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/metadata_codec.h"
#include "api/rest.h"
#include "db/repo.h"
#include "sync/upload_service.h"

namespace orvanta::sync {
namespace {

constexpr int kStatusBadRequest = 400;
constexpr int kStatusNotFound = 404;

int refusedStatus(const Error& err) {
  const auto* rest = As<api::RestClientError>(err);
  return rest ? rest->StatusCode : 0;
}

Result<std::map<std::string, uint64_t>> parseChecksums(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Fail(Error("stored checksums are no JSON object"));
  std::map<std::string, uint64_t> out;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (!it->is_number_unsigned()) return Fail(Errorf("stored checksum of {} is no unsigned number", it.key()));
    out[it.key()] = it->get<uint64_t>();
  }
  return out;
}

std::string checksumsText(const std::map<std::string, uint64_t>& checksums) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, sum] : checksums) out[key] = sum;
  return out.dump();
}

}  // namespace

UploadService::AnnouncementClaim::AnnouncementClaim(UploadService& service, int64_t mediaId, bool wait)
    : service_(service), mediaId_(mediaId) {
  std::unique_lock lock(service_.claimsMu_);
  if (wait) {
    service_.claimsFreed_.wait(lock, [&] { return !service_.claims_.contains(mediaId_); });
  } else if (service_.claims_.contains(mediaId_)) {
    return;
  }
  service_.claims_.insert(mediaId_);
  held_ = true;
}

UploadService::AnnouncementClaim::~AnnouncementClaim() {
  if (!held_) return;
  std::lock_guard lock(service_.claimsMu_);
  service_.claims_.erase(mediaId_);
  service_.claimsFreed_.notify_all();
}

Error UploadService::recordAnnouncement(const Context& ctx, const db::Medium& medium, api::ID id,
                                        const Bytes& mediaKey) {
  Error err = repo_->RecordUploadAnnouncement(ctx, medium.ID, id.String(), mediaKey);
  if (!err) return {};
  // Not recorded, nothing may be stored under it: taken back at once where the service answers.
  if (Error withdrawn = client_.EmptyTrash(ctx, api::TrashMediasRequest{{id}})) {
    logger_.Warn("could not withdraw media whose announcement was not recorded", slog::Int64("id", medium.ID),
                 slog::String("remoteId", id.String()), slog::Err(withdrawn));
  }
  return Wrap(err, fmt::format("failed to record the announcement of media {}", medium.ID));
}

Error UploadService::recordChecksums(const Context& ctx, const db::Medium& medium, api::ID id,
                                     const std::map<std::string, uint64_t>& checksums) {
  Error err = repo_->SetUploadAnnouncementChecksums(ctx, medium.ID, id.String(), checksumsText(checksums));
  return err ? Wrap(err, fmt::format("failed to record the stored files of media {}", medium.ID)) : Error();
}

Result<std::optional<api::ID>> UploadService::settleAnnouncement(const Context& ctx,
                                                                  const db::UploadAnnouncement& announced,
                                                                  db::Medium* medium) {
  auto id = api::ParseIDDecimal(announced.RemoteID);
  if (!id) return Fail(Wrap(id.error(), fmt::format("invalid announced media id {}", announced.RemoteID)));
  auto ended = [&]() -> Error { return repo_->DeleteUploadAnnouncement(ctx, announced.MediaID, announced.RemoteID); };

  if (announced.Checksums) {
    auto checksums = parseChecksums(*announced.Checksums);
    if (!checksums) return Fail(checksums.error());
    auto confirmed = client_.ConfirmUpload(ctx, *id, *checksums);
    if (confirmed) {
      if (confirmed->Value.Status == api::MediaStatus::OnService && confirmed->Value.Id == *id) {
        // Every file was stored: the upload is finished with what the service holds.
        std::optional<db::Medium> row;
        if (medium != nullptr) {
          row = *medium;
        } else {
          row = repo_->FindMediaById(ctx, announced.MediaID);
        }
        if (row && !row->RemoteID) {
          auto md = api::MetadataCodec().Decode(row->MetaData.value_or(Bytes{}));
          if (!md) return Fail(md.error());
          auto stored = storeConfirmed(ctx, *row, confirmed->Value, *md, announced.MediaKey);
          if (!stored) return stored;
          if (medium != nullptr) medium->RemoteID = row->RemoteID;
          logger_.Info("finished an upload announced earlier", slog::Int64("id", announced.MediaID),
                       slog::String("remoteId", announced.RemoteID), slog::Int("status", confirmed->Status));
          return stored;
        }
        // The row is gone or holds another item: the confirmed item stays the account's.
        logger_.Info("upload announced earlier is on the service", slog::Int64("id", announced.MediaID),
                     slog::String("remoteId", announced.RemoteID));
      }
      // Confirmed and since trashed or deleted: nothing to finish or to withdraw.
      if (Error err = ended()) return Fail(err);
      return std::optional<api::ID>();
    }
    const int status = refusedStatus(confirmed.error());
    if (status != kStatusBadRequest && status != kStatusNotFound) {
      return Fail(
          Wrap(confirmed.error(), fmt::format("failed to confirm media {} announced earlier", announced.RemoteID)));
    }
  }

  // Not every file is stored: the item and what it holds are withdrawn.
  if (Error err = client_.EmptyTrash(ctx, api::TrashMediasRequest{{*id}}); err && refusedStatus(err) != kStatusNotFound) {
    return Fail(Wrap(err, fmt::format("failed to withdraw media {} announced for {}", announced.RemoteID,
                                      announced.MediaID)));
  }
  logger_.Info("withdrew media announced by an unfinished upload", slog::Int64("id", announced.MediaID),
               slog::String("remoteId", announced.RemoteID));
  if (Error err = ended()) return Fail(err);
  return std::optional<api::ID>();
}

Result<std::optional<api::ID>> UploadService::settleBeforeAnnouncing(const Context& ctx, db::Medium& medium) {
  auto announced = repo_->GetUploadAnnouncement(ctx, medium.ID);
  if (!announced) return Fail(announced.error());
  if (!*announced) return std::optional<api::ID>();
  return settleAnnouncement(ctx, **announced, &medium);
}

Error UploadService::SettleAnnouncedUploads(const Context& ctx) {
  auto announced = repo_->GetUploadAnnouncements(ctx);
  if (!announced) return Wrap(announced.error(), "could not read announced uploads");
  Error first;
  for (const db::UploadAnnouncement& a : *announced) {
    if (Error err = ctx.Err()) return err;
    // An upload of the row under way settles its own.
    AnnouncementClaim claim(*this, a.MediaID, false);
    if (!claim.Held()) continue;
    // Read again under the claim: the upload may have ended it meanwhile.
    auto current = repo_->GetUploadAnnouncement(ctx, a.MediaID);
    if (!current) return current.error();
    if (!*current) continue;
    if (auto settled = settleAnnouncement(ctx, **current, nullptr); !settled) {
      logger_.Warn("could not settle an announced upload", slog::Int64("id", a.MediaID),
                   slog::String("remoteId", a.RemoteID), slog::Err(settled.error()));
      if (!first) first = settled.error();
    }
  }
  return first;
}

}  // namespace orvanta::sync
