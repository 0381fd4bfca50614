// The maintenance task that merges the user's own media of equal content into the one kept: the
// copies' albums go to it and the copies go to the trash. Media received through a share take no
// part; the hash rows come in the order of keeping (Repo::GetMediaHashes), so the first row met
// with a hash is the one kept.
#include "core/maintenance/maintenance_area.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/media/media_area.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "db/models.h"
#include "db/repo.h"
#include "utils/bytes.h"

namespace orvanta::core {

namespace {

// The SHA-1 as lower-case hex; none for an absent or empty one.
std::optional<std::string> sha1Hex(const std::optional<Bytes>& sha1) {
  if (!sha1 || sha1->empty()) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(sha1->size() * 2);
  for (uint8_t b : *sha1) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xF]);
  }
  return hex;
}

// The first row met with an XXH3, with its SHA-1 (none when it has none).
struct xxh3Original {
  int64_t id = 0;
  std::optional<std::string> sha1;
};

}  // namespace

Error MaintenanceArea::deduplicate(const Context& ctx, AsyncTaskObserver& progress) {
  auto rows = rt.repo->GetMediaHashes(ctx);
  if (!rows) return rows.error();

  progress.SetTotal(int64_t(rows->size()));
  progress.SetMessage("Identifying duplicates");
  std::unordered_map<int64_t, xxh3Original> byXxh3;
  std::unordered_map<std::string, int64_t> bySha1;
  std::vector<int64_t> duplicates;
  std::map<int64_t, std::vector<int64_t>> albumsOf;  // original -> the copies' albums
  for (size_t i = 0; i < rows->size(); ++i) {
    if (Error err = ctx.Err()) return err;
    const db::GetMediaHashesRow& row = (*rows)[i];
    const std::optional<std::string> sha1 = sha1Hex(row.Sha1);
    std::optional<int64_t> original;
    if (row.Xxh3) {
      auto seen = byXxh3.find(*row.Xxh3);
      if (seen == byXxh3.end()) {
        byXxh3.emplace(*row.Xxh3, xxh3Original{row.ID, sha1});
      } else if (sha1 && seen->second.sha1 && *sha1 != *seen->second.sha1) {
        // Equal fast hashes of different content: a collision, not a copy.
        rt.logger.Warn("same xxh3 but different sha1, keeping both", slog::Int64("id", row.ID),
                       slog::Uint64("xxh3", uint64_t(*row.Xxh3)), slog::Int64("originalID", seen->second.id));
      } else {
        original = seen->second.id;
        rt.logger.Debug("duplicate found", slog::Int64("id", row.ID), slog::Uint64("xxh3", uint64_t(*row.Xxh3)),
                        slog::Int64("originalID", *original));
      }
    }
    if (sha1) {
      auto seen = bySha1.find(*sha1);
      if (seen == bySha1.end()) {
        bySha1.emplace(*sha1, row.ID);
      } else {
        original = seen->second;
        rt.logger.Debug("duplicate found", slog::Int64("id", row.ID), slog::String("sha1", *sha1),
                        slog::Int64("originalID", *original));
      }
    }
    if (original) {
      duplicates.push_back(row.ID);
      auto albums = rt.repo->GetCollectionsForMedium(ctx, row.ID);
      if (!albums) return albums.error();
      if (!albums->empty()) {
        auto& list = albumsOf[*original];
        list.insert(list.end(), albums->begin(), albums->end());
      }
    }
    progress.SetFinished(int64_t(i));
  }
  rt.logger.Info("found duplicates", slog::Int("count", int64_t(duplicates.size())));

  progress.SetMessage("Merging collections");
  progress.SetTotal(int64_t(albumsOf.size()));
  int64_t position = 0;
  for (auto& [original, albums] : albumsOf) {
    std::sort(albums.begin(), albums.end());
    albums.erase(std::unique(albums.begin(), albums.end()), albums.end());
    for (int64_t album : albums) {
      if (Error err = ctx.Err()) return err;
      Error added = rt.repo->AddMediaToCollection(ctx, album, original);
      if (!added) {
        rt.observer->OnMediaAdded(album, original);
        continue;
      }
      if (!db::IsConstraintError(added)) return added;
      std::optional<db::CollectionMedium> member = rt.repo->GetCollectionMedia(ctx, album, original);
      if (member && member->State == db::CollectionMediaState::Removed) {
        if (Error err = rt.repo->SetCollectionMediaState(ctx, album, original, db::CollectionMediaState::Member)) {
          return err;
        }
        rt.observer->OnMediaAdded(album, original);
        continue;
      }
      rt.logger.Debug("media is already part of the album, skipping...", slog::Int64("collectionId", album),
                      slog::Int64("mediaId", original), slog::String("err", added.Text()));
    }
    progress.SetFinished(position++);
  }

  progress.SetMessage("Deleting duplicates");
  progress.SetTotal(int64_t(duplicates.size()));
  for (size_t i = 0; i < duplicates.size(); ++i) {
    if (Error err = ctx.Err()) return err;
    const int64_t id = duplicates[i];
    auto written = media_.modifyItem(ctx, id, [](db::Medium& m) {
      m.State = db::MediaState::Trashed;
      return true;
    });
    if (!written) return written.error();
    if (*written) rt.observer->MediaRemoved(id);
    progress.SetFinished(int64_t(i));
  }

  hooks_.startSync();
  rt.logger.Info("deduplication finished");
  return {};
}

}  // namespace orvanta::core
