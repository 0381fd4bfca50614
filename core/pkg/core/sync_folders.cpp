// The sync-folder rows: adding, listing and deleting them, their last scan, and the media-source
// view of mobile hosts.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/desktop_platform.h"
#include "utils/measure_time.h"
#include "utils/text.h"

namespace orvanta::core {

// Passes folder requests to `repo`, which does the storing, and adds logging around it. Most
// methods log a failed call and hand the same error back, so callers still have to check the
// result. The last-scan write can also arrive from the platform, through a callback that reaches
// the core by weak pointer. Switching a media source on or off goes further than its row: it
// rescans or clears the folder's items, then refreshes the view model and the grid.
Result<db::SyncFolder> OrvantaCore::AddSyncDirectory(const Context& ctx, const std::string& path) {
  auto folder = repo->AddSyncDirectory(ctx, path, true);
  if (!folder) {
    logger.Error("Error trying to add new directory", slog::String("err", folder.error().Text()),
                 slog::String("path", path));
  }
  return folder;
}

Error OrvantaCore::RemoveSyncDirectory(const Context& ctx, const std::string& path) {
  Error err = repo->RemoveSyncDirectory(ctx, path);
  if (err) {
    logger.Error("Error trying to remove sync directory", slog::String("err", err.Text()), slog::String("path", path));
  }
  return err;
}

// Returns nothing, so a failed delete shows up only in the log. Callers that must react to a
// failure cannot learn of it here.
void OrvantaCore::DeleteSyncDirectory(const Context& ctx, int64_t id) {
  if (Error err = repo->DeleteSyncDirectory(ctx, id)) {
    logger.Error("Error trying to delete dir", slog::String("err", err.Text()));
  }
}

Result<std::vector<db::SyncFolder>> OrvantaCore::GetSyncDirectories(const Context& ctx) {
  auto folders = repo->GetSyncDirectories(ctx);
  if (!folders) logger.Error("Error retrieving the synced dirs", slog::String("err", folders.error().Text()));
  return folders;
}

Error OrvantaCore::UpdateSyncDirectoryLastScan(const Context& ctx, int64_t id, const Time& lastScan) {
  Error err = repo->SetSyncDirectoryLastScan(ctx, id, lastScan);
  if (err) logger.Error("Error trying to update last scan", slog::String("err", err.Text()));
  return err;
}

// The callback holds the core weakly, so registering it does not prolong the core's life. A call
// that comes after the core is gone gets an error instead of touching a dead object.
void AttachDirectoryLastScanToCore(platform::DesktopPlatform& platform, const std::shared_ptr<OrvantaCore>& core) {
  platform.AttachDirectoryLastScan([weak = std::weak_ptr(core)](const Context& ctx, int64_t id, const Time& lastScan) {
    // The locked pointer keeps the core alive until the update returns.
    auto c = weak.lock();
    return c ? c->UpdateSyncDirectoryLastScan(ctx, id, lastScan) : Error("the core is closed");
  });
}

// Makes up to three separate writes in a fixed order: counts, last scan, status. The first failure
// ends the method, and nothing here undoes earlier writes: if the last scan fails, the counts have
// been sent and the status is not attempted.
Error OrvantaCore::UpdateSyncDirectory(const Context& ctx, const db::SyncFolder& folder) {
  if (Error err = repo->SetSyncDirectoryCounts(ctx, folder.ID, folder.ImageCount, folder.VideoCount,
                                               folder.LivePhotoCount, folder.IgnoredCount)) {
    logger.Error("Error trying to update counts", slog::String("err", err.Text()));
    return err;
  }
  // Without a last scan the stored one stays: absent is no time to write.
  if (folder.LastScan) {
    if (Error err = repo->SetSyncDirectoryLastScan(ctx, folder.ID, *folder.LastScan)) {
      logger.Error("Error trying to update last scan", slog::String("err", err.Text()));
      return err;
    }
  }
  if (Error err = repo->SetSyncDirectoryStatus(ctx, folder.ID, folder.Status)) {
    logger.Error("Error trying to update dir status", slog::String("err", err.Text()));
    return err;
  }
  return {};
}

// The passed folder is const and stays as it was, so read the counts from the returned one.
orvanta::Result<db::SyncFolder> OrvantaCore::CountSyncDirectoryMedia(const Context& ctx,
                                                                     const db::SyncFolder& folder) {
  auto counted = repo->CountSyncDirectoryMedia(ctx, folder);
  if (!counted) logger.Error("Error trying to count dir media", slog::String("err", counted.error().Text()));
  return counted;
}

// A failed lookup gives an empty string and no log line, which looks the same as a medium whose
// file name is empty.
std::string OrvantaCore::GetFilenameByMediaId(const Context& ctx, int64_t id) {
  auto medium = repo->FindMediaById(ctx, id);
  return medium ? medium->FileName : std::string();
}

Result<SyncDirectoryList> OrvantaCore::GetMediaSourceSyncDirectories(const CoreContext& ctx) {
  return guarded([&]() -> Result<SyncDirectoryList> {
    logger.Debug("called GetMediaSourceSyncDirectories");
    return MeasureDurationV(logger, "GetMediaSourceSyncDirectories", [&]() -> Result<SyncDirectoryList> {
      auto folders = repo->GetSyncDirectories(ctx);
      if (!folders) {
        logger.Error("error trying to get dirs", slog::String("err", folders.error().Text()));
        // A failed read is returned as an error, so it stays distinct from an empty list, which
        // means there are no folders.
        return Fail(folders.error());
      }
      SyncDirectoryList list;
      list.Items.reserve(folders->size());
      for (const db::SyncFolder& f : *folders) {
        // The name shown to the host is the row's `Directory` value, not a separate label.
        list.Items.push_back(SyncDirectory{.Id = f.ID, .Name = f.Directory, .Enabled = f.Enabled});
      }
      return list;
    });
  });
}

Error OrvantaCore::SetMediaSourceSyncDirectoryEnabled(const CoreContext& ctx, int64_t id, bool enabled) {
  logger.Debug("called SetMediaSourceSyncDirectoryEnabled", slog::Int("id", id), slog::Bool("enabled", enabled));
  return MeasureDurationE(logger, "SetMediaSourceSyncDirectoryEnabled", [&]() -> Error {
    // The row is read first because its `Directory` is needed later for the error text, the rescan
    // and the delete. If this read fails, nothing has been changed yet.
    auto folder = repo->GetSyncDirectory(ctx, id);
    if (!folder) {
      logger.Error("Error trying to get dir", slog::String("err", folder.error().Text()));
      return folder.error();
    }
    if (Error err = repo->SetSyncDirectoryEnabled(ctx, id, enabled)) {
      return Wrap(err, fmt::format("set media source {} enabled={}", Quote(folder->Directory), enabled));
    }
    // May be null, hence the check. It follows the write so that anything reloaded afterwards can
    // see the new flag.
    if (allowedBuckets) allowedBuckets->Invalidate();
    if (enabled) {
      // An error here leaves the new flag stored and skips the refresh at the end.
      if (Error err = rescanFolder(ctx, folder->Directory)) return err;
    } else {
      // Sync is stopped before the delete, since one still running could add items again behind
      // it.
      StopSync();
      auto deleted = repo->DeleteNotImportedByCollection(ctx, folder->Directory);
      if (!deleted) {
        logger.Error("failed to delete not imported items in bucket: " + folder->Directory,
                     slog::String("err", deleted.error().Text()));
        return deleted.error();
      }
      logger.Debug("deleted not imported items in bucket: " + folder->Directory, slog::Int("cnt", *deleted));
    }
    // Reached only when the chosen branch succeeded, so the refresh reflects the finished change.
    updateSyncViewModelFromState();
    TriggerGridReload();
    return {};
  });
}

}  // namespace orvanta::core
