// The folders area's construction and the sync-folder rows: adding, listing and deleting them,
// their last scan, and the media-source view of mobile hosts.
#include "core/folders/folders_area.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/runtime/runtime.h"
#include "db/models.h"
#include "db/repo.h"
#include "utils/measure_time.h"
#include "utils/text.h"

namespace orvanta::core {

// Inside the initialisers rt means the parameter. Members are set in the order of their
// declaration, which puts the cache last; its lambda reads rt through this, so rt must be bound
// before the first fill.
FoldersArea::FoldersArea(CoreRuntime& rt, Settings& settings, Hooks hooks)
    : rt(rt), settings_(settings), hooks_(std::move(hooks)), allowedBuckets_(newAllowedBucketsCache()) {}

Result<db::SyncFolder> FoldersArea::AddSyncDirectory(const Context& ctx, const std::string& path) {
  auto folder = rt.repo->AddSyncDirectory(ctx, path, true);
  if (!folder) {
    rt.logger.Error("Error trying to add new directory", slog::String("err", folder.error().Text()),
                    slog::String("path", path));
  }
  return folder;
}

Error FoldersArea::RemoveSyncDirectory(const Context& ctx, const std::string& path) {
  Error err = rt.repo->RemoveSyncDirectory(ctx, path);
  if (err) {
    rt.logger.Error("Error trying to remove sync directory", slog::String("err", err.Text()),
                    slog::String("path", path));
  }
  return err;
}

void FoldersArea::DeleteSyncDirectory(const Context& ctx, int64_t id) {
  if (Error err = rt.repo->DeleteSyncDirectory(ctx, id)) {
    rt.logger.Error("Error trying to delete dir", slog::String("err", err.Text()));
  }
}

Result<std::vector<db::SyncFolder>> FoldersArea::GetSyncDirectories(const Context& ctx) {
  auto folders = rt.repo->GetSyncDirectories(ctx);
  if (!folders) rt.logger.Error("Error retrieving the synced dirs", slog::String("err", folders.error().Text()));
  return folders;
}

Error FoldersArea::UpdateSyncDirectoryLastScan(const Context& ctx, int64_t id, const Time& lastScan) {
  Error err = rt.repo->SetSyncDirectoryLastScan(ctx, id, lastScan);
  if (err) rt.logger.Error("Error trying to update last scan", slog::String("err", err.Text()));
  return err;
}

Error FoldersArea::ForgetSyncDirectoryLastScan(const Context& ctx, int64_t id) {
  // Clears the stored time through the same call that UpdateSyncDirectoryLastScan uses to set it.
  Error err = rt.repo->SetSyncDirectoryLastScan(ctx, id, std::nullopt);
  if (err) rt.logger.Error("Error trying to update last scan", slog::String("err", err.Text()));
  return err;
}

orvanta::Result<std::vector<db::LocalFile>> FoldersArea::GetKnownLocalFiles(const Context& ctx,
                                                                            const std::string& directory) {
  return rt.repo->GetKnownLocalFiles(ctx, directory);
}

Error FoldersArea::RememberLocalFiles(const Context& ctx, const std::vector<db::LocalFile>& files) {
  return rt.repo->RememberLocalFiles(ctx, files);
}

// Makes up to three separate writes, and an earlier one stands when a later one fails: if the last
// scan cannot be stored, the new counts are already in the row and the old status remains. With
// the status last, a new one appears only once the rest is stored.
Error FoldersArea::UpdateSyncDirectory(const Context& ctx, const db::SyncFolder& folder) {
  if (Error err = rt.repo->SetSyncDirectoryCounts(ctx, folder.ID, folder.ImageCount, folder.VideoCount,
                                                  folder.LivePhotoCount, folder.IgnoredCount)) {
    rt.logger.Error("Error trying to update counts", slog::String("err", err.Text()));
    return err;
  }
  // Without a last scan the stored one stays: absent is no time to write.
  if (folder.LastScan) {
    // Passing an absent time on would clear the stored one, as ForgetSyncDirectoryLastScan does on
    // purpose.
    if (Error err = rt.repo->SetSyncDirectoryLastScan(ctx, folder.ID, *folder.LastScan)) {
      rt.logger.Error("Error trying to update last scan", slog::String("err", err.Text()));
      return err;
    }
  }
  if (Error err = rt.repo->SetSyncDirectoryStatus(ctx, folder.ID, folder.Status)) {
    rt.logger.Error("Error trying to update dir status", slog::String("err", err.Text()));
    return err;
  }
  return {};
}

orvanta::Result<db::SyncFolder> FoldersArea::CountSyncDirectoryMedia(const Context& ctx, const db::SyncFolder& folder) {
  // The input record is const, so the counts are found only in the returned one;
  // UpdateSyncDirectory can then write them to the row.
  auto counted = rt.repo->CountSyncDirectoryMedia(ctx, folder);
  if (!counted) rt.logger.Error("Error trying to count dir media", slog::String("err", counted.error().Text()));
  return counted;
}

std::string FoldersArea::GetFilenameByMediaId(const Context& ctx, int64_t id) {
  auto medium = rt.repo->FindMediaById(ctx, id);
  // A failed lookup and a missing row look the same to the caller: both give "", with no log line.
  return medium ? medium->FileName : std::string();
}

Result<SyncDirectoryList> FoldersArea::GetMediaSourceSyncDirectories(const CoreContext& ctx) {
  return rt.guarded([&]() -> Result<SyncDirectoryList> {
    rt.logger.Debug("called GetMediaSourceSyncDirectories");
    return MeasureDurationV(rt.logger, "GetMediaSourceSyncDirectories", [&]() -> Result<SyncDirectoryList> {
      // Lists the rows as stored; unlike determineAllowedBuckets, it does not compare them with
      // the device's folders first.
      auto folders = rt.repo->GetSyncDirectories(ctx);
      if (!folders) {
        rt.logger.Error("error trying to get dirs", slog::String("err", folders.error().Text()));
        return Fail(folders.error());
      }
      SyncDirectoryList list;
      list.Items.reserve(folders->size());
      for (const db::SyncFolder& f : *folders) {
        list.Items.push_back(SyncDirectory{.Id = f.ID, .Name = f.Directory, .Enabled = f.Enabled});
      }
      return list;
    });
  });
}

// The flag is stored first and the media follow: enabling brings the folder's items in, disabling
// takes out those never uploaded. No step is undone on failure, so an error can come back with the
// new flag already stored.
Error FoldersArea::SetMediaSourceSyncDirectoryEnabled(const CoreContext& ctx, int64_t id, bool enabled) {
  rt.logger.Debug("called SetMediaSourceSyncDirectoryEnabled", slog::Int("id", id), slog::Bool("enabled", enabled));
  return MeasureDurationE(rt.logger, "SetMediaSourceSyncDirectoryEnabled", [&]() -> Error {
    // Read before any write, so a failure here changes nothing; the directory is needed for the
    // rescan, the delete and the messages.
    auto folder = rt.repo->GetSyncDirectory(ctx, id);
    if (!folder) {
      rt.logger.Error("Error trying to get dir", slog::String("err", folder.error().Text()));
      return folder.error();
    }
    if (Error err = rt.repo->SetSyncDirectoryEnabled(ctx, id, enabled)) {
      return Wrap(err, fmt::format("set media source {} enabled={}", Quote(folder->Directory), enabled));
    }
    // Must come after the flag is stored and before the rescan: outside iOS the registrations ask
    // the cached buckets, and a list from before the switch could leave out the very folder just
    // enabled.
    invalidateAllowedBuckets();
    if (enabled) {
      if (Error err = rescanFolder(ctx, folder->Directory)) return err;
    } else {
      // The tasks are stopped first, so that they are not at work on rows the delete takes away.
      hooks_.stopSync();
      auto deleted = rt.repo->DeleteNotImportedByCollection(ctx, folder->Directory);
      if (!deleted) {
        rt.logger.Error("failed to delete not imported items in bucket: " + folder->Directory,
                        slog::String("err", deleted.error().Text()));
        return deleted.error();
      }
      rt.logger.Debug("deleted not imported items in bucket: " + folder->Directory, slog::Int("cnt", *deleted));
    }
    // Both branches meet here once the rows have changed, so the status views and the grid show
    // the new state; an error above returns without either hook.
    hooks_.updateSyncViews();
    hooks_.triggerGridReload();
    return {};
  });
}

}  // namespace orvanta::core
