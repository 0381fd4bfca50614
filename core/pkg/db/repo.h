// The library repository: the owner of the database handle and of the library's reader-writer
// lock, with the operations of every area above the named statements.
//
// Locking. Nothing reaches the handle but through Read (the lock shared: work that only reads)
// and Write (the lock alone: work that writes); both hand the handle to their callback and return
// what it returns. Operations take the lock themselves. Operations whose names end in Tx run on
// the handle they are given (one bound to the caller's transaction, inside a Write callback) and
// take no lock. The lock is not reentrant: never call a locking operation, Read or Write from
// inside a Read or Write callback; call the Tx forms there.
//
//   Error err = repo.Write([&](Db& db) {
//     return Tx(db, [&](Db& tx) { return repo.BackfillMediaSizesTx(ctx, tx); });
//   });
//
// Thread-safe. Not copyable or movable (it holds the lock); NewRepo hands it out owned.
// One section per area below; each area's operations live in repo_<area>.cpp.
//
// Caches kept in memory (such as the settings cache) change only once the transaction that
// wrote their rows has committed (Db::OnCommit), while the writer still holds the lock; a
// rollback leaves them as they were.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/id.h"
#include "crypto/protect.h"
#include "db/database.h"
#include "db/models.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"
#include "utils/time.h"

namespace orvanta::db {

// Whether found media are queued for upload: "manual" (the default: they are not) or "all".
using BackupMode = std::string;
inline constexpr std::string_view kBackupModeManual = "manual";
inline constexpr std::string_view kBackupModeAll = "all";

// The size of a timeline section: "day", "week" or "month".
using GridGrouping = std::string;

// The settings stored protected (crypto/protect.h); every operation hands and takes their clear
// texts, and none logs a value.
inline constexpr std::string_view kSecretSettings[] = {"apiKey",   "supportToken", "mainKey",
                                                       "indexKey", "labelKey",     "defaultCollectionKey"};
bool IsSecretSetting(std::string_view key);

// True when err, or any error it wraps, is an SQLite error with the primary result code of a
// constraint violation (unique, primary key, not null, check, foreign key). False for success.
bool IsConstraintError(const Error& err);

class Repo {
 public:
  // See NewRepo. A null protector refuses secret writes; a null clock is the system clock.
  Repo(Db db, slog::Logger logger, std::shared_ptr<crypto::DataProtector> protector = nullptr,
       std::shared_ptr<const Clock> clock = nullptr);
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // Runs fn(Db&) under the shared lock and returns its result. For reads that must agree with
  // each other, run them in a ReadTx inside.
  template <class F>
  auto Read(F&& fn) {
    std::shared_lock lock(mutex_);
    return std::forward<F>(fn)(db_);
  }

  // Runs fn(Db&) under the exclusive lock and returns its result.
  template <class F>
  auto Write(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(db_);
  }

  const slog::Logger& Logger() const { return logger_; }
  const Clock& GetClock() const { return *clock_; }

  // Takes the lock alone and closes the database; returns the close's error unchanged. Every
  // statement afterwards fails with "sql: database is closed".
  Error Close();

  // ---- Settings (repo_settings.cpp) ----
  //
  // One text per key in `settings`, with a dirty mark for local changes the service does not
  // have yet. GetSetting answers from an in-memory cache in front of the table (values and
  // keys known to be missing), without lock or statement once a key is cached. Secret keys
  // (kSecretSettings) are protected before they are stored and opened when read from the
  // table; a stored secret that does not open reads as missing and is logged once at WARN with
  // its key. A value stored before protection reads unchanged.

  // The key's value; nullopt when it is missing and on any failure. Only "no such row" is
  // remembered as missing; any other failure (a cancelled ctx, a busy database) answers missing
  // for this call alone.
  std::optional<std::string> GetSetting(const Context& ctx, const std::string& key);
  // Replaces the key's row with a clean one holding value, in one transaction under the lock;
  // logs "repo setSetting" at level -8 with the key, never the value. Errors: the first failing
  // statement's, unchanged; for a secret key, the protector's (nothing is written), or
  // "cannot store secret setting <key> without a data protector".
  Error SetSetting(const Context& ctx, const std::string& key, const std::string& value);
  // The same on the caller's transaction; the cache takes the value when it commits.
  Error SetSettingTx(const Context& ctx, Db& tx, const std::string& key, const std::string& value);
  // SetSetting / SetSettingTx of "true" or "false", without the log line.
  Error SetSettingBool(const Context& ctx, const std::string& key, bool flag);
  Error SetSettingBoolTx(const Context& ctx, Db& tx, const std::string& key, bool flag);
  // Stores a flag from the service unless the row holds a different local change still to be
  // sent; the key's cache entry is dropped on commit. Secret keys are refused.
  Error UpdateRemoteSettingBoolTx(const Context& ctx, Db& tx, const std::string& key, bool flag);
  // UpdateRemoteSettingBoolTx of "feature_" + name.
  Error UpdateRemoteFeatureFlagTx(const Context& ctx, Db& tx, const std::string& name, bool flag);
  // Every row (in no set order), secrets opened; one that does not open is left out. The
  // query's error unchanged.
  Result<std::vector<Setting>> GetAllSettings(const Context& ctx);

  // Typed reads. The single-setting getters never fail: missing, failing and unreadable values
  // give the stated default.

  // True only for exactly "true". The two names are one operation.
  bool GetSettingBool(const Context& ctx, const std::string& key);
  bool GetBoolSetting(const Context& ctx, const std::string& key) { return GetSettingBool(ctx, key); }
  // From the table (not the cache): a 64-bit signed decimal, else nullopt.
  std::optional<int64_t> GetSettingInt(const Context& ctx, const std::string& key);
  // From the table (not the cache): a decimal number, else nullopt.
  std::optional<double> GetSettingFloat(const Context& ctx, const std::string& key);
  // `language` from the table; "en" when missing or on failure.
  std::string GetLanguageFormat();
  // `backupMode`; "manual" when missing.
  BackupMode GetBackupMode(const Context& ctx);
  // When mode differs from GetBackupMode: stores it and moves the media not yet queued (state
  // -6) to queued (-5) for any mode but "manual", or queued to not queued for "manual", in one
  // transaction under the lock; the cache takes the mode on commit. Errors: "error setting
  // backup mode: %w" when storing fails, the move's error unchanged; either leaves table, media
  // and cache as they were.
  Error SetBackupMode(const Context& ctx, const BackupMode& mode);
  // `gridGrouping`: "day" or "week" when stored exactly so, else "month".
  GridGrouping GetGridGrouping(const Context& ctx);
  // `gridColumnCount` through GetSettingInt, clamped to 1..6; 3 when it does not read.
  int GetGridColumnCount(const Context& ctx);
  // Stores n clamped to 1..6 unless GetGridColumnCount already answers that.
  Error SetGridColumnCount(const Context& ctx, int n);
  // `veryFirstQueryTime` as RFC 3339; nullopt when missing or unreadable.
  std::optional<Time> GetVeryFirstQueryTime(const Context& ctx);
  Error SetVeryFirstQueryTime(const Context& ctx, const Time& t);
  std::optional<std::string> GetApiKey(const Context& ctx);
  // The key material's bytes (standard Base64 in the table); empty when missing or invalid.
  std::vector<uint8_t> GetIndexKey(const Context& ctx);
  std::vector<uint8_t> GetLabelKey(const Context& ctx);
  std::vector<uint8_t> GetMainKey(const Context& ctx);
  std::vector<uint8_t> GetDefaultCollectionKey(const Context& ctx);
  // `defaultCollectionId` read as an unsigned decimal (0 when it is none); nullopt when missing.
  std::optional<api::ID> GetDefaultCollectionId(const Context& ctx);

  // ---- Media (repo_media.cpp) ----

  // Sets local_size of every media row that has none from the file size its metadata records
  // (when the metadata decodes and the size is not 0). Runs under the write lock in one
  // transaction; rows whose metadata does not decode are skipped. The first failing read or
  // update rolls everything back and is returned unchanged.
  Error BackfillMediaSizes(const Context& ctx);
  // The same on the caller's transaction.
  Error BackfillMediaSizesTx(const Context& ctx, Db& tx);

 private:
  friend std::unique_ptr<Repo> NewRepo(Db, slog::Logger, std::shared_ptr<crypto::DataProtector>,
                                       std::shared_ptr<const Clock>);

  // The settings cache: a key's clear value, or nullopt for a key known to be missing. Safe from
  // any thread; never held across a statement.
  class SettingsCache {
   public:
    // Whether the key is cached, and what it holds.
    std::optional<std::optional<std::string>> Load(const std::string& key) const;
    void Store(const std::string& key, std::optional<std::string> value);
    void Delete(const std::string& key);
    void Clear();

   private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::optional<std::string>> values_;
  };

  // Writes the default settings that are missing (see NewRepo); a default that cannot be
  // written is logged at ERROR with the error's text and the next one follows.
  void writeDefaultSettings(const Context& ctx);
  // Stores key = value, clean, when the key has no row; nothing when it has one. Takes the
  // write lock and reads and writes in one transaction.
  Error setDefault(const Context& ctx, const std::string& key, const std::string& value);
  // The clear text of a stored value: unchanged for other keys; opened for secret keys, nullopt
  // (with a WARN naming the key) when it does not open.
  std::optional<std::string> openStored(const std::string& key, std::string stored) const;
  // The key's value read from the table under the shared lock, opened; nullopt on any failure.
  std::optional<std::string> readStored(const Context& ctx, const std::string& key);
  // The key material of a setting, decoded.
  std::vector<uint8_t> keySetting(const Context& ctx, const std::string& key);
  // SetSettingTx without the log line.
  Error setSettingTx(const Context& ctx, Db& tx, const std::string& key, const std::string& value);

  Db db_;
  std::shared_mutex mutex_;  // readers share it, writers hold it alone
  slog::Logger logger_;
  std::shared_ptr<crypto::DataProtector> protector_;
  std::shared_ptr<const Clock> clock_;
  SettingsCache settingsCache_;
};

// The repository over `db`. Writes each default setting that has no row (backupCamera "true",
// backupVideos "true", gridGrouping "month", gridColumnCount "3", installDate the clock's time
// in UTC as RFC 3339 with fraction); a default that cannot be written is logged at ERROR and
// otherwise ignored (so on a database without the settings table yet). Never fails.
// `protector` seals the secret settings; without one (the migration runner's repository, which
// writes no secret) a secret write fails and nothing is stored in the clear. `clock` gives every
// current time the repository writes; the system clock when null.
std::unique_ptr<Repo> NewRepo(Db db, slog::Logger logger, std::shared_ptr<crypto::DataProtector> protector = nullptr,
                              std::shared_ptr<const Clock> clock = nullptr);

}  // namespace orvanta::db
