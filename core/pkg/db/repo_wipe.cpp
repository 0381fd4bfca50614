// The logout wipe and the local account reset.
#include <array>
#include <string>
#include <utility>

#include "db/migration_queries.h"
#include "db/queries_cache.h"
#include "db/queries_collection.h"
#include "db/queries_label.h"
#include "db/queries_settings.h"
#include "db/queries_upload.h"
#include "db/queries_user.h"
#include "db/repo.h"

namespace orvanta::db {

namespace {

// The settings the logout wipe restores.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kClearDefaults = {{
    {"backupCamera", "true"},
    {"backupVideos", "true"},
    {"gridGrouping", "month"},
    {"gridColumnCount", "3"},
}};

// The sync positions both wipes delete, in this order.
constexpr std::string_view kSyncCursorSettings[] = {
    "remoteSearchLabelCursor", "remoteMediaCursor",        "remoteCollectionMediaCursor", "remoteCollectionCursor",
    "veryFirstQueryTime",      "initialRemoteMediaCursor", "initialRemoteHasNext",
};

// These are set to "0" instead of being deleted, so a reader finds a value after the wipe.
constexpr std::string_view kStorageSettings[] = {"remoteStorageUsedByMe", "remoteStorageUsed",
                                                 "remoteStorageAvailable"};

}  // namespace

// Must run inside the caller's write and transaction, which it neither opens nor commits. It stops
// at the first error and returns it, leaving the transaction to the caller.
Error Repo::resetAccount(const Context& ctx, Db& tx, bool deleteFolders) {
  // Without deleteFolders the folders stay and only their last scan is reset.
  if (Error err = deleteFolders ? ClearAllSyncDirectories(tx, ctx) : ResetLastScan(tx, ctx)) return err;
  if (Error err = ClearAllMedias(tx, ctx)) return err;
  if (Error err = ResetIndexLabelMedia(tx, ctx)) return err;
  if (Error err = ResetIndexLabel(tx, ctx)) return err;
  if (Error err = db::ClearLogs(tx, ctx)) return err;
  if (Error err = db::CacheDeleteAll(tx, ctx)) return err;
  if (Error err = db::ClearUploadAnnouncements(tx, ctx)) return err;
  if (Error err = ClearCollectionMedia(tx, ctx)) return err;
  if (Error err = ClearLocalCollections(tx, ctx)) return err;
  for (std::string_view key : kSyncCursorSettings) {
    if (Error err = ClearSetting(tx, ctx, std::string(key))) return err;
    // The cached value goes only on commit, so a rollback does not touch the cache. The key may be
    // captured as a view because it points into a constant array that outlives the callback.
    tx.OnCommit([this, key] { settingsCache_.Delete(std::string(key)); });
  }
  for (std::string_view key : kStorageSettings) {
    if (Error err = SetSettingTx(ctx, tx, std::string(key), "0")) return err;
  }
  if (Error err = ClearFaceEmbeddingsTx(ctx, tx, /*keepClusters=*/false)) return err;
  return ClearExcludedFaceClusters(tx, ctx);
}

Error Repo::Clear(const Context& ctx) {
  return Write([&](Db& db) {
    // The cache and the account id are dropped before the transaction starts, so they stay cleared
    // even if it fails.
    settingsCache_.Clear();
    cachedAccountId_.store(kNoAccountId);
    return Tx(db, [&](Db& tx) -> Error {
      // This has to come first: it would otherwise wipe the defaults and the storage zeros written
      // after it.
      if (Error err = ClearAllSettings(tx, ctx)) return err;
      for (const auto& [key, value] : kClearDefaults) {
        if (Error err = db::SetSetting(tx, ctx, {.Key = std::string(key), .Value = std::string(value)})) {
          // A default that can't be written is logged and skipped, so it doesn't stop the logout
          // wipe.
          logger_.Error("failed to restore setting default after clear", slog::String("key", key),
                        slog::String("error", err.Text()));
          continue;
        }
        tx.OnCommit([this, key, value] { settingsCache_.Store(std::string(key), std::string(value)); });
      }
      return resetAccount(ctx, tx, /*deleteFolders=*/false);
    });
  });
}

Error Repo::ResetAccount(const Context& ctx) {
  // Unlike Clear, this keeps settings other than the sync positions and storage figures, but
  // removes the folders.
  return Write([&](Db& db) { return Tx(db, [&](Db& tx) { return resetAccount(ctx, tx, /*deleteFolders=*/true); }); });
}

}  // namespace orvanta::db
