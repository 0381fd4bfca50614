// The built-in migrations: SQL texts (migration_sql.h) and five code migrations that repair
// media rows through the repository.
#include <functional>

#include "db/migrate.h"
#include "db/migration_queries.h"
#include "db/migration_sql.h"
#include "db/repo.h"
#include "db/repo_lock_key.h"
#include "protobuf/sync/metadata.pb.h"
#include "utils/order.h"

namespace orvanta::db {

namespace {

Migration sqlMigration(std::string name, std::string_view text) {
  return Migration{
      .Name = std::move(name),
      .Code = [text](Transaction& tx, Repo&) { return tx.Exec(text); },
  };
}

// The code migrations run their statements on the repository's handle in autocommit (each
// statement commits at once), under its write lock.

// Rewrites the sort key of every row with a capture time for which `wrong` holds. The first
// failing update ends the pass; rows already updated stay updated.
Error repairSortOrders(Repo& repo, const std::function<bool(const GetMediaIdAndSortOrderRow&)>& wrong) {
  const Context ctx = Context::Background();
  return repo.Write(kRepoLockKey, [&](Db& db) -> Error {
    auto rows = GetMediaIdAndSortOrder(db, ctx);
    if (!rows) return rows.error();
    for (const GetMediaIdAndSortOrderRow& row : *rows) {
      if (!row.Ts || !wrong(row)) continue;
      if (Error err = SetSortOrder(db, ctx, {.SortOrder = CalculateOrder(*row.Ts, row.ID), .ID = row.ID})) {
        return err;
      }
    }
    return {};
  });
}

// Keys made before the row had its id.
Error migrateMissingSortOrder(Transaction&, Repo& repo) {
  return repairSortOrders(repo, [](const GetMediaIdAndSortOrderRow& row) { return IsPrimaryKeyZero(row.SortOrder); });
}

// Any key that differs from the rule.
Error backfillSortOrder(Transaction&, Repo& repo) {
  return repairSortOrders(repo, [](const GetMediaIdAndSortOrderRow& row) {
    return CalculateOrder(*row.Ts, row.ID) != row.SortOrder;
  });
}

// Keys at the ends of the order: those of capture times outside the key's range, which wrapped
// into the middle of the order before the key kept to its ends, and those of media without a
// capture time, which go below every time. Only those rows are read.
Error rekeyFarAndMissingCaptureTimes(Transaction&, Repo& repo) {
  const Context ctx = Context::Background();
  return repo.Write(kRepoLockKey, [&](Db& db) -> Error {
    for (auto read : {&GetMediaWithFarCaptureTimes, &GetMediaWithoutCaptureTime}) {
      auto rows = read(db, ctx);
      if (!rows) return rows.error();
      for (const GetMediaIdAndSortOrderRow& row : *rows) {
        const int64_t key = row.Ts ? CalculateOrder(*row.Ts, row.ID) : OrderWithoutTime(row.ID);
        if (key == row.SortOrder) continue;
        if (Error err = SetSortOrder(db, ctx, {.SortOrder = key, .ID = row.ID})) return err;
      }
    }
    return {};
  });
}

// The XXH3 of uploaded and trashed media from their stored metadata record.
Error extractXxh3FromMetadata(Transaction&, Repo& repo) {
  const Context ctx = Context::Background();
  return repo.Write(kRepoLockKey, [&](Db& db) -> Error {
    auto rows = GetItemsWithoutXxh3(db, ctx);
    if (!rows) return Wrap(rows.error(), "failed to get items without xxh3");
    for (const GetItemsWithoutXxh3Row& row : *rows) {
      const Bytes meta = row.MetaData.value_or(Bytes{});
      protobuf::MediaMetaData md;
      if (!md.ParseFromArray(meta.data(), int(meta.size()))) {
        repo.Logger().Warn("failed to unmarshal metadata for item", slog::Int64("id", row.ID),
                           slog::Err("error", Error("cannot parse invalid wire-format data")));
        continue;
      }
      if (!md.has_xxh3hash()) continue;
      SetMediaXxh3Params arg{.Xxh3 = static_cast<int64_t>(md.xxh3hash()), .ID = row.ID};
      if (Error err = SetMediaXxh3(db, ctx, arg)) {
        return WrapAs(err, fmt::format("failed to set xxh3 for item {}: {}", row.ID, err.Text()));
      }
    }
    return {};
  });
}

Error backfillAndIndexMediaSizes(Transaction& tx, Repo& repo) {
  if (Error err = repo.BackfillMediaSizes(Context::Background())) return err;
  return tx.Exec(sql::kMediaLargestFilesIndex);
}

std::vector<Migration> builtin() {
  return {
      sqlMigration("initial schema", sql::kInitialSchema),
      sqlMigration("logs", sql::kLogs),
      sqlMigration("import local buckets", sql::kImportLocalBuckets),
      sqlMigration("media updates", sql::kMediaUpdates),
      sqlMigration("search support", sql::kSearchSupport),
      sqlMigration("remove old search tag tables", sql::kRemoveOldSearchTagTables),
      sqlMigration("add collections", sql::kAddCollections),
      sqlMigration("collection improvements", sql::kCollectionImprovements),
      sqlMigration("add sync parameters to search labels", sql::kSearchLabelSyncParameters),
      sqlMigration("enable collections toggle", sql::kEnableCollectionsToggle),
      sqlMigration("add search directory enable toggle", sql::kSyncFolderEnableToggle),
      sqlMigration("face embeddings", sql::kFaceEmbeddings),
      sqlMigration("search label visible", sql::kSearchLabelVisible),
      sqlMigration("face cluster exclusions", sql::kFaceClusterExclusions),
      sqlMigration("change hashes", sql::kChangeHashes),
      sqlMigration("face embeddings add core-point marker", sql::kFaceEmbeddingsCorePoint),
      sqlMigration("migrate local references for new import mechanism", sql::kLocalReferencesForNewImport),
      {.Name = "Migrate missing sort order for imported media", .Code = migrateMissingSortOrder},
      {.Name = "Extract xxh3 from metadata for items with null xxh3", .Code = extractXxh3FromMetadata},
      sqlMigration("Syncable settings/feature flags", sql::kSyncableSettings),
      {.Name = "Backfill sort order for items with incorrect or missing values", .Code = backfillSortOrder},
      sqlMigration("add state/deleted flag to search label media relations", sql::kSearchLabelMediaState),
      sqlMigration("add media indexes for remote_id and state queries", sql::kMediaRemoteIdStateIndexes),
      sqlMigration("add shared collections", sql::kSharedCollections),
      sqlMigration("add composite index for media count queries", sql::kMediaCountIndex),
      sqlMigration("add share link to collections", sql::kCollectionShareLink),
      sqlMigration("add active collection media lookup index", sql::kActiveCollectionMediaIndex),
      sqlMigration("remove legacy original cache entries", sql::kRemoveLegacyOriginalCacheEntries),
      {.Name = "backfill and index media sizes", .Code = backfillAndIndexMediaSizes},
      sqlMigration("track face core point migration per cluster", sql::kClusterCorePointsVersion),
      sqlMigration("retry empty AI labels after async completion fixes", sql::kRetryEmptyAiLabels),
      sqlMigration("add media hash and remote-only file name lookup indexes", sql::kMediaLookupIndexes),
      sqlMigration("add main timeline indexes and section counts", sql::kMediaTimelineIndexes),
      sqlMigration("add change counts to timeline slots and album section counts", sql::kGridSlotChanges),
      sqlMigration("keep the cache's total size and index its access times", sql::kCacheAccessTotal),
      {.Name = "keep far and missing capture times at the ends of the sort order",
       .Code = rekeyFarAndMissingCaptureTimes},
      sqlMigration("key the cache's entries without a row id", sql::kCacheAccessWithoutRowid),
      sqlMigration("keep media whose file cannot be decoded out of the upload queue", sql::kUploadContentFailures),
      sqlMigration("remember the media announced to the service until they are confirmed",
                   sql::kUploadAnnouncements),
      sqlMigration("count the resets of the sync folders' last scans", sql::kSyncFolderScanResets),
      sqlMigration("know the files of the sync folders that the scans handed on", sql::kLocalFiles),
  };
}

}  // namespace

const std::vector<Migration>& BuiltinMigrations() {
  static const std::vector<Migration> list = builtin();
  return list;
}

}  // namespace orvanta::db
