// The signed-in account, the invitation data and the feature flags, all kept in the settings.
#include <map>
#include <string>
#include <utility>

#include "api/account_json.h"
#include "api/base64.h"
#include "api/json.h"
#include "db/queries_settings.h"
#include "db/repo.h"
#include "utils/id_list.h"

namespace orvanta::db {

namespace {

constexpr std::string_view kFeaturePrefix = "feature_";

std::string featureKey(std::string_view name) { return std::string(kFeaturePrefix) + std::string(name); }

// The setting key of a feature setting the service sends; empty for a key of no meaning here.
std::string settingKeyOfServiceFeature(const std::string& serviceKey) {
  if (serviceKey == "showGpsMap") return "showMap";
  if (serviceKey == "faceRecognition") return featureKey("face_recognition");
  if (serviceKey == "faceSync") return featureKey("face_sync");
  return {};
}

// Calls write(settingKey, flag) for each feature the service sends that means something here;
// others are logged and skipped.
template <class W>
void forEachServiceFeature(const slog::Logger& logger, const std::map<std::string, bool>& flags, W&& write) {
  for (const auto& [serviceKey, flag] : flags) {
    std::string key = settingKeyOfServiceFeature(serviceKey);
    if (key.empty()) {
      logger.Warn("unknown feature flag", slog::String("key", serviceKey));
      continue;
    }
    write(key, flag);
  }
}

// Runs write on the transaction inside a savepoint, so that a write whose failure the caller
// ignores leaves the rows as they were (a delete that went through before the insert failed is
// undone) while the transaction goes on.
template <class W>
void writeIgnoringFailure(Db& tx, W&& write) {
  // The savepoint's own statements must run even when ctx is done.
  const Context bg = Context::Background();
  const Queries q = tx.Unlogged();
  if (SavepointIgnoredWrite(q, bg)) return;
  if (write()) {
    (void)RollbackToIgnoredWrite(q, bg);
  }
  (void)ReleaseIgnoredWrite(q, bg);
}

}  // namespace

// ---- the account ----

int64_t Repo::GetAccountId() {
  int64_t id = cachedAccountId_.load();
  if (id != kNoAccountId) return id;
  // Kept under the read lock, so a wipe (which holds the write lock while it forgets the id)
  // cannot be undone by a read that started before it.
  return Read([&](Db& db) -> int64_t {
    Result<std::string> stored = db::GetSetting(db, Context::Background(), "accountId");
    if (!stored) {
      warnLookupFailed("GetAccountId", stored.error());
      return 0;
    }
    Result<int64_t> parsed = ParseInt64(*stored);
    if (!parsed) return 0;
    cachedAccountId_.store(*parsed);
    return *parsed;
  });
}

bool Repo::IsLoggedIn(const Context& ctx) {
  for (const char* key : {"email", "accountId", "defaultCollectionId", "defaultCollectionKey"}) {
    if (!GetSetting(ctx, key)) return false;
  }
  return true;
}

Error Repo::SetAccount(const Context& ctx, const AccountLogin& account) {
  const std::pair<const char*, std::string> values[] = {
      {"apiKey", account.ApiKey},
      {"accountId", account.AccountID},
      {"firstName", account.FirstName},
      {"lastName", account.LastName},
      {"language", account.Language},
      {"email", account.Email},
      {"supportToken", account.SupportToken},
      {"indexKey", api::EncodeBinary(account.IndexKey)},
      {"remoteMediaCursor", ""},  // the next media sync starts from the beginning
      {"defaultCollectionKey", api::EncodeBinary(account.DefaultCollectionKey)},
      {"defaultCollectionId", account.DefaultCollectionID},
      {"remoteStorageUsedByMe", std::to_string(account.StorageUsedByMe)},
      {"remoteStorageUsed", std::to_string(account.StorageUsed)},
      {"remoteStorageAvailable", std::to_string(account.StorageAvailable)},
      {"labelKey", api::EncodeBinary(account.LabelKey)},
      {"mainKey", api::EncodeBinary(account.MainKey)},
  };
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      for (const auto& [key, value] : values) {
        if (Error err = SetSettingTx(ctx, tx, key, value)) return err;
      }
      forEachServiceFeature(logger_, account.FeatureFlags, [&](const std::string& key, bool flag) {
        writeIgnoringFailure(tx, [&] { return SetSettingBoolTx(ctx, tx, key, flag); });
      });
      return {};
    });
  });
}

Error Repo::SetAccountUpdates(const Context& ctx, const std::string& email, const std::string& firstName,
                              const std::string& lastName, const std::string& supportToken, const std::string& language,
                              int64_t storageUsedByMe, int64_t storageUsed, int64_t storageAvailable,
                              const std::map<std::string, bool>& featureFlags) {
  const std::pair<const char*, std::string> values[] = {
      {"firstName", firstName},
      {"lastName", lastName},
      {"language", language},
      {"email", email},
      {"supportToken", supportToken},
      {"remoteStorageUsedByMe", std::to_string(storageUsedByMe)},
      {"remoteStorageUsed", std::to_string(storageUsed)},
      {"remoteStorageAvailable", std::to_string(storageAvailable)},
  };
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      for (const auto& [key, value] : values) {
        if (Error err = SetSettingTx(ctx, tx, key, value)) return err;
      }
      forEachServiceFeature(logger_, featureFlags, [&](const std::string& key, bool flag) {
        // One statement: a failure undoes only itself.
        (void)UpdateRemoteSettingBoolTx(ctx, tx, key, flag);
      });
      return {};
    });
  });
}

// ---- invitations ----

Error Repo::SetReferralSettings(const Context& ctx, const std::string& code, const std::string& shareUrl,
                                int64_t bonusBytes, int64_t totalBonusBytes,
                                const std::optional<std::vector<api::ReferralRedemption>>& redemptions) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) {
      return SetReferralSettingsTx(ctx, tx, code, shareUrl, bonusBytes, totalBonusBytes, redemptions);
    });
  });
}

Error Repo::SetReferralSettingsTx(const Context& ctx, Db& tx, const std::string& code, const std::string& shareUrl,
                                  int64_t bonusBytes, int64_t totalBonusBytes,
                                  const std::optional<std::vector<api::ReferralRedemption>>& redemptions) {
  Result<std::string> encoded = api::json::Marshal(redemptions);
  if (!encoded) return encoded.error();
  const std::pair<const char*, std::string> values[] = {
      {"referralCode", code},
      {"referralShareUrl", shareUrl},
      {"referralBonusBytes", std::to_string(bonusBytes)},
      {"referralTotalBonusBytes", std::to_string(totalBonusBytes)},
      {"referralRedemptions", std::move(*encoded)},
  };
  for (const auto& [key, value] : values) {
    if (Error err = SetSettingTx(ctx, tx, key, value)) return err;
  }
  return {};
}

// ---- feature flags and dirty marks ----

Error Repo::SetFeatureEnabled(const Context& ctx, const std::string& name, bool flag) {
  return SetSettingBool(ctx, featureKey(name), flag);
}

Error Repo::SetFeatureEnabledTx(const Context& ctx, Db& tx, const std::string& name, bool flag) {
  return SetSettingBoolTx(ctx, tx, featureKey(name), flag);
}

bool Repo::IsFeatureEnabled(const Context& ctx, const std::string& name) {
  return GetSettingBool(ctx, featureKey(name));
}

Error Repo::SetFeatureDirty(const Context& ctx, const std::string& name, bool flag) {
  return SetSettingsDirty(ctx, {featureKey(name)}, flag);
}

Error Repo::SetSettingsDirty(const Context& ctx, const std::vector<std::string>& keys, bool flag) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      for (const std::string& key : keys) {
        if (Error err = SetSettinDirty(tx, ctx, {.Dirty = flag, .Key = key})) return err;
      }
      return {};
    });
  });
}

Result<std::vector<Setting>> Repo::GetDirtySettings(const Context& ctx) {
  return Read([&](Db& db) -> Result<std::vector<Setting>> {
    auto rows = db::GetDirtySettings(db, ctx);
    if (!rows) return rows;
    return openStoredRows(std::move(*rows));
  });
}

// ---- Clearing sent dirty marks ----

Error Repo::ClearSettingsDirtyIfUnchanged(const Context& ctx, const std::vector<Setting>& rows) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      for (const Setting& row : rows) {
        Error err = IsSecretSetting(row.Key)
                        ? SetSettinDirty(tx, ctx, {.Dirty = false, .Key = row.Key})
                        : ClearSettingDirtyIfValue(tx, ctx, {.Key = row.Key, .Value = row.Value});
        if (err) return err;
      }
      return {};
    });
  });
}

}  // namespace orvanta::db
