// The local folders the user backs up.
#include <fmt/format.h>

#include "db/queries_settings.h"
#include "db/repo.h"

namespace orvanta::db {

Result<SyncFolder> Repo::AddSyncDirectory(const Context& ctx, const std::string& directory, bool enabled) {
  // A directory that is already present is refused with a constraint error; the existing folder is
  // neither returned nor changed.
  return Write([&](Db& db) { return InsertSyncFolder(db, ctx, {.Directory = directory, .Enabled = enabled}); });
}

Result<std::vector<SyncFolder>> Repo::GetSyncDirectories(const Context& ctx) {
  return Read([&](Db& db) { return GetSyncFolders(db, ctx); });
}

Result<SyncFolder> Repo::GetSyncDirectory(const Context& ctx, int64_t id) {
  return Read([&](Db& db) { return GetSyncFolder(db, ctx, id); });
}

Result<SyncFolder> Repo::GetSyncDirectoryByName(const Context& ctx, const std::string& directory) {
  return Read([&](Db& db) { return GetSyncFolderByName(db, ctx, directory); });
}

namespace {

// The update of a missing row changes nothing; the read of it afterwards tells an unknown id by
// the no-rows error.
Error rowError(Db& db, const Context& ctx, int64_t id) {
  Result<SyncFolder> row = GetSyncFolder(db, ctx, id);
  // Only the outcome of the read matters here: the row is dropped, and an existing id gives an
  // empty Error.
  return row ? Error() : row.error();
}

// The paths below directory: from "dir/" up to "dir0", '0' following '/'.
GetLocalFilesParams pathsBelow(std::string base) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The loop leaves a lone "/" standing. Clearing it gives the range "/" to "0", which holds every
  // absolute path; otherwise it would run from "//" to "/0" and miss "/data/x.jpg".
  if (base == "/") base.clear();
  // Both "/data/a" and "/data/a/" give "/data/a/" to "/data/a0". "/data/a/x.jpg" lies inside,
  // while "/data/a.jpg" sorts before it, as '.' precedes '/', and "/data/ab/z.jpg" sorts after it.
  return {.From = base + "/", .To = base + "0"};
}

}  // namespace

Error Repo::SetSyncDirectoryStatus(const Context& ctx, int64_t id, const SyncDirectoryStatus& status) {
  return Write([&](Db& db) -> Error {
    if (Error err = UpdateSyncFolderStatus(db, ctx, {.Status = status, .ID = id}))
      return Wrap(err, "error updating sync directory status");
    // This read runs in the same Write as the update, and only once the update succeeded, so a
    // failed update keeps its own wrapped error.
    return rowError(db, ctx, id);
  });
}

Error Repo::SetSyncDirectoryLastScan(const Context& ctx, int64_t id, const std::optional<Time>& t) {
  return Write([&](Db& db) -> Error {
    if (Error err = UpdateSyncFolderLastScan(db, ctx, {.LastScan = t, .ID = id}))
      return Wrap(err, "error updating sync directory last-scan");
    return rowError(db, ctx, id);
  });
}

Error Repo::SetSyncDirectoryCounts(const Context& ctx, int64_t id, int64_t images, int64_t videos, int64_t livePhotos,
                                   int64_t ignored) {
  return Write([&](Db& db) -> Error {
    UpdateSyncFolderCountsParams counts{
        .ImageCount = images, .VideoCount = videos, .LivePhotoCount = livePhotos, .IgnoredCount = ignored, .ID = id};
    if (Error err = UpdateSyncFolderCounts(db, ctx, counts))
      return Wrap(err, fmt::format("error updating sync directory counts {}", id));
    return rowError(db, ctx, id);
  });
}

Result<SyncFolder> Repo::CountSyncDirectoryMedia(const Context& ctx, SyncFolder folder) {
  // These are the same bounds GetKnownLocalFiles uses, so a trailing slash on the directory
  // doesn't change the counts.
  const GetLocalFilesParams below = pathsBelow(folder.Directory);
  auto counts = Read([&](Db& db) { return CountSyncFolderMedia(db, ctx, {.From = below.From, .To = below.To}); });
  if (!counts) return Fail(counts.error());
  // Only the caller's copy is filled in and nothing is written; storing the counts takes a call to
  // SetSyncDirectoryCounts.
  folder.ImageCount = counts->Images;
  folder.VideoCount = counts->Videos;
  folder.LivePhotoCount = counts->LivePhotos;
  folder.IgnoredCount = counts->Ignored;
  return folder;
}

Error Repo::SetSyncDirectoryEnabled(const Context& ctx, int64_t id, bool enabled) {
  return Write([&](Db& db) {
    // There is no rowError check here, unlike in the setters above, so an unknown id counts as
    // success. Wrap leaves an empty Error empty.
    return Wrap(UpdateSyncFolderEnabled(db, ctx, {.Enabled = enabled, .ID = id}),
                "error updating sync directory enabled");
  });
}

Error Repo::ResetSyncFoldersLastScan(const Context& ctx) {
  return Write([&](Db& db) { return ResetLastScan(db, ctx); });
}

Error Repo::RemoveSyncDirectory(const Context& ctx, const std::string& directory) {
  return Write([&](Db& db) { return DeleteSyncFolderByName(db, ctx, directory); });
}

Error Repo::DeleteSyncDirectory(const Context& ctx, int64_t id) {
  return Write([&](Db& db) { return DeleteSyncFolder(db, ctx, id); });
}

Result<std::vector<LocalFile>> Repo::GetKnownLocalFiles(const Context& ctx, const std::string& directory) {
  return Read([&](Db& db) { return GetLocalFiles(db, ctx, pathsBelow(directory)); });
}

Error Repo::RememberLocalFiles(const Context& ctx, const std::vector<LocalFile>& files) {
  // An empty list returns before any write is started.
  if (files.empty()) return {};
  return Write([&](Db& db) {
    // The whole list is one transaction: the first file that fails ends the loop, and the files
    // before it are not kept either.
    return Tx(db, [&](Db& tx) -> Error {
      for (const LocalFile& file : files) {
        // A path that is already known has its size and times replaced, so there is one row per
        // path.
        if (Error err = UpsertLocalFile(tx, ctx, file)) return err;
      }
      return {};
    });
  });
}

Error Repo::ForgetLocalFile(const Context& ctx, const std::string& path) {
  // Forgetting a path that was never remembered is not an error.
  return Write([&](Db& db) { return DeleteLocalFile(db, ctx, path); });
}

}  // namespace orvanta::db
