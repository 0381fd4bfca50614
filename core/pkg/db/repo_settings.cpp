// The repository's settings: the cache in front of the table, protection of the secret keys,
// the typed accessors and the defaults.
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "api/base64.h"
#include "db/migration_queries.h"
#include "db/queries_settings.h"
#include "db/queries_upload.h"
#include "db/repo.h"
#include "utils/id_list.h"
#include "db/connection.h"

namespace orvanta::db {

namespace {

// Below DEBUG: written at none of the named levels.
constexpr slog::Level kLevelTrace = -8;

// Media states moved by the backup mode.

constexpr int kDefaultGridColumnCount = 3;
// The bounds hold on both reading and writing: a stored 0 reads as 1, and a request for 9 is saved
// as 6.
constexpr int kMinGridColumnCount = 1;
constexpr int kMaxGridColumnCount = 6;

// GetSettingBool compares with exactly "true", so this spelling and that comparison have to change
// together.
const char* flagText(bool flag) { return flag ? "true" : "false"; }

}  // namespace

// The match is exact and case-sensitive. It decides whether setSettingTx seals a value and whether
// openStored tries to open it, so a key added to the list is sealed from its next write on.
bool IsSecretSetting(std::string_view key) {
  return std::find(std::begin(kSecretSettings), std::end(kSecretSettings), key) != std::end(kSecretSettings);
}

// ---- the cache ----

std::optional<std::optional<std::string>> Repo::SettingsCache::Load(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(key);
  // The two optional layers differ: an empty outer one means the key is not cached, while an outer
  // one holding nullopt means the row is known to be missing.
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// A nullopt value is kept as an entry of its own, which is how a missing row is remembered.
void Repo::SettingsCache::Store(const std::string& key, std::optional<std::string> value) {
  std::unique_lock lock(mu_);
  values_.insert_or_assign(key, std::move(value));
}

// Forgets the key altogether, unlike storing nullopt, so the next GetSetting goes to the table.
void Repo::SettingsCache::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  values_.erase(key);
}

void Repo::SettingsCache::Clear() {
  std::unique_lock lock(mu_);
  values_.clear();
}

// ---- reading ----

std::optional<std::string> Repo::openStored(const std::string& key, std::string stored) const {
  if (!IsSecretSetting(key)) return stored;
  // With a protector, UnprotectText decides. Without one, text that carries the marker is an
  // error, since returning it would pass the sealed form off as the value; unmarked text is
  // returned as stored.
  Result<std::string> value = protector_ ? crypto::UnprotectText(*protector_, stored)
                          : stored.starts_with(crypto::kProtectedTextMarker)
                              ? Result<std::string>(Error("no data protector"))
                              : Result<std::string>(std::move(stored));
  if (!value) {
    logger_.Warn("cannot open protected setting", slog::String("key", key), slog::Err(value.error()));
    return std::nullopt;
  }
  return std::move(*value);
}

std::optional<std::string> Repo::GetSetting(const Context& ctx, const std::string& key) {
  // The hit may itself be nullopt, for a remembered absence; either way Read is not called.
  if (auto cached = settingsCache_.Load(key)) return *cached;
  return Read([&](Db& db) -> std::optional<std::string> {
    Result<std::string> stored = db::GetSetting(db, ctx, key);
    if (!stored) {
      // Only a missing row is known to stay missing; a cancelled or failed read is not.
      if (IsNoRowsError(stored.error())) settingsCache_.Store(key, std::nullopt);
      warnLookupFailed("GetSetting", stored.error(), slog::String("key", key));
      return std::nullopt;
    }
    // A secret that does not open stays missing (and is not logged again) until it is written.
    std::optional<std::string> value = openStored(key, std::move(*stored));
    settingsCache_.Store(key, value);
    return value;
  });
}

// Goes to the table on each call and neither consults nor fills the cache, so a secret that does
// not open is warned about each time here. `op` names the calling accessor in the failure report.
std::optional<std::string> Repo::readStored(const Context& ctx, const std::string& key, std::string_view op) {
  return Read([&](Db& db) -> std::optional<std::string> {
    Result<std::string> stored = db::GetSetting(db, ctx, key);
    if (!stored) {
      warnLookupFailed(op, stored.error(), slog::String("key", key));
      return std::nullopt;
    }
    return openStored(key, std::move(*stored));
  });
}

std::vector<Setting> Repo::openStoredRows(std::vector<Setting> rows) const {
  std::vector<Setting> out;
  out.reserve(rows.size());
  for (Setting& s : rows) {
    std::optional<std::string> value = openStored(s.Key, std::move(s.Value));
    // A secret that does not open costs its own row, not the whole list; the other rows keep their
    // order.
    if (!value) continue;
    s.Value = std::move(*value);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<Setting>> Repo::GetAllSettings(const Context& ctx) {
  return Read([&](Db& db) -> Result<std::vector<Setting>> {
    auto rows = db::GetAllSettings(db, ctx);
    if (!rows) return rows;
    return openStoredRows(std::move(*rows));
  });
}

// ---- writing ----

Error Repo::setSettingTx(const Context& ctx, Db& tx, const std::string& key, const std::string& value) {
  std::string stored = value;
  // Sealing comes before the first change to the table, so a missing or failing protector leaves
  // the existing row as it was.
  if (IsSecretSetting(key)) {
    if (!protector_) return Error(fmt::format("cannot store secret setting {} without a data protector", key));
    Result<std::string> sealed = crypto::ProtectText(*protector_, value);
    if (!sealed) return sealed.error();
    stored = std::move(*sealed);
  }
  // The old row goes first and the new one is built without a dirty mark, so a row that was dirty
  // ends up clean.
  if (Error err = db::ClearSetting(tx, ctx, key)) return err;
  if (Error err = db::SetSetting(tx, ctx, {.Key = key, .Value = std::move(stored)})) {
    // The row may be gone if the delete stands (a handle outside a transaction, or a caller that
    // commits anyway).
    tx.OnCommit([this, key] { settingsCache_.Delete(key); });
    return err;
  }
  // The cache gets the plain value, not `stored`, and only on commit, so a rollback keeps the
  // earlier entry. Key and value are captured by copy because the caller's strings may be gone by
  // then.
  tx.OnCommit([this, key, value] { settingsCache_.Store(key, value); });
  return {};
}

Error Repo::SetSetting(const Context& ctx, const std::string& key, const std::string& value) {
  logger_.Log(kLevelTrace, "repo setSetting", slog::String("key", key));
  return Write([&](Db& db) { return Tx(db, [&](Db& tx) { return setSettingTx(ctx, tx, key, value); }); });
}

// Runs in the caller's transaction, so both the row and the cache entry depend on the caller
// committing.
Error Repo::SetSettingTx(const Context& ctx, Db& tx, const std::string& key, const std::string& value) {
  logger_.Log(kLevelTrace, "repo setSetting", slog::String("key", key));
  return setSettingTx(ctx, tx, key, value);
}

Error Repo::SetSettingBool(const Context& ctx, const std::string& key, bool flag) {
  return Write([&](Db& db) { return Tx(db, [&](Db& tx) { return setSettingTx(ctx, tx, key, flagText(flag)); }); });
}

Error Repo::SetSettingBoolTx(const Context& ctx, Db& tx, const std::string& key, bool flag) {
  return setSettingTx(ctx, tx, key, flagText(flag));
}

Error Repo::UpdateRemoteSettingBoolTx(const Context& ctx, Db& tx, const std::string& key, bool flag) {
  // This path hands the flag text to the query unsealed, so a secret key has to be turned away
  // first.
  if (IsSecretSetting(key)) return Error(fmt::format("cannot store secret setting {} from the service", key));
  if (Error err = SetOrUpdateRemoteSetting(tx, ctx, {.Key = key, .Value = flagText(flag)})) return err;
  // The row may have kept a local change: the next read answers what the table holds.
  tx.OnCommit([this, key] { settingsCache_.Delete(key); });
  return {};
}

Error Repo::UpdateRemoteFeatureFlagTx(const Context& ctx, Db& tx, const std::string& name, bool flag) {
  // "places" becomes the key "feature_places", which is the name to pass to GetSettingBool.
  return UpdateRemoteSettingBoolTx(ctx, tx, "feature_" + name, flag);
}

// ---- typed accessors ----

bool Repo::GetSettingBool(const Context& ctx, const std::string& key) { return GetSetting(ctx, key) == "true"; }

// Missing, failed and unparsable all come back as nullopt: "42" gives 42, while "1.5" and
// "9223372036854775808" give nothing.
std::optional<int64_t> Repo::GetSettingInt(const Context& ctx, const std::string& key) {
  std::optional<std::string> v = readStored(ctx, key, "GetSettingInt");
  if (!v) return std::nullopt;
  Result<int64_t> n = ParseInt64(*v);
  return n ? std::optional(*n) : std::nullopt;
}

std::optional<double> Repo::GetSettingFloat(const Context& ctx, const std::string& key) {
  std::optional<std::string> v = readStored(ctx, key, "GetSettingFloat");
  if (!v) return std::nullopt;
  Result<double> n = ParseFloat(*v, 64);
  return n ? std::optional(*n) : std::nullopt;
}

std::string Repo::GetLanguageFormat() {
  // "en" stands in for a missing row or a failed read; a row holding empty text is returned as it
  // is.
  return readStored(Context::Background(), "language", "GetLanguageFormat").value_or("en");
}

BackupMode Repo::GetBackupMode(const Context& ctx) {
  return GetSetting(ctx, "backupMode").value_or(std::string(kBackupModeManual));
}

Error Repo::ResetLocalMediaScans(const Context& ctx) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error err = setSettingTx(ctx, tx, "localMediaCursor", "")) return err;
      return ResetLastScan(tx, ctx);
    });
  });
}

Error Repo::SetBackupMode(const Context& ctx, const BackupMode& mode) {
  // A missing mode reads as manual, so choosing manual on a library without the row writes
  // nothing.
  if (mode == GetBackupMode(ctx)) return {};
  // Entering manual mode moves Queued media to NotQueued; any other mode moves them the opposite
  // way.
  SwapNotUploadedBackupStateParams swap =
      mode == kBackupModeManual
          ? SwapNotUploadedBackupStateParams{.State = MediaState::NotQueued, .State_2 = MediaState::Queued}
          : SwapNotUploadedBackupStateParams{.State = MediaState::Queued, .State_2 = MediaState::NotQueued};
  // The mode and the media it governs change together or not at all.
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      if (Error err = SetSettingTx(ctx, tx, "backupMode", mode)) return Wrap(err, "error setting backup mode");
      if (Error err = SwapNotUploadedBackupState(tx, ctx, swap)) return err;
      if (mode == kBackupModeManual) return {};
      // Backing up all again: the next scan considers every file of every folder.
      if (Error err = setSettingTx(ctx, tx, "localMediaCursor", "")) return err;
      return ResetLastScan(tx, ctx);
    });
  });
}

GridGrouping Repo::GetGridGrouping(const Context& ctx) {
  std::optional<std::string> v = GetSetting(ctx, "gridGrouping");
  // The match is exact, so "Week", a missing row and a failed read all end up as "month".
  if (v == "day" || v == "week") return *v;
  return "month";
}

int Repo::GetGridColumnCount(const Context& ctx) {
  std::optional<int64_t> n = GetSettingInt(ctx, "gridColumnCount");
  if (!n) return kDefaultGridColumnCount;
  // Clamping happens in 64 bits, before the narrowing: a stored 4294967298 gives 6, whereas
  // narrowing first would turn it into 2.
  return int(std::clamp<int64_t>(*n, kMinGridColumnCount, kMaxGridColumnCount));
}

Error Repo::SetGridColumnCount(const Context& ctx, int n) {
  n = std::clamp(n, kMinGridColumnCount, kMaxGridColumnCount);
  // Both sides are clamped values. With "7" stored and 9 requested, both are 6, so the row keeps
  // its "7"; with no row, a request for 3 equals the default and is not written either.
  if (n == GetGridColumnCount(ctx)) return {};
  return SetSetting(ctx, "gridColumnCount", std::to_string(n));
}

std::optional<Time> Repo::GetVeryFirstQueryTime(const Context& ctx) {
  std::optional<std::string> v = GetSetting(ctx, "veryFirstQueryTime");
  if (!v) return std::nullopt;
  Result<Time> t = Time::ParseRFC3339(*v);
  return t ? std::optional<Time>(*t) : std::nullopt;
}

Error Repo::SetVeryFirstQueryTime(const Context& ctx, const Time& t) {
  return SetSetting(ctx, "veryFirstQueryTime", t.RFC3339());
}

std::optional<std::string> Repo::GetApiKey(const Context& ctx) { return GetSetting(ctx, "apiKey"); }

std::vector<uint8_t> Repo::keySetting(const Context& ctx, const std::string& key) {
  std::optional<std::string> v = GetSetting(ctx, key);
  if (!v) return {};
  Result<std::vector<uint8_t>> bytes = api::DecodeBinary(*v);
  // Missing, unopenable and undecodable keys all give an empty vector, so callers must test for
  // emptiness before using the bytes.
  return bytes ? std::move(*bytes) : std::vector<uint8_t>();
}

std::vector<uint8_t> Repo::GetIndexKey(const Context& ctx) { return keySetting(ctx, "indexKey"); }
std::vector<uint8_t> Repo::GetLabelKey(const Context& ctx) { return keySetting(ctx, "labelKey"); }
std::vector<uint8_t> Repo::GetMainKey(const Context& ctx) { return keySetting(ctx, "mainKey"); }
std::vector<uint8_t> Repo::GetDefaultCollectionKey(const Context& ctx) {
  return keySetting(ctx, "defaultCollectionKey");
}

std::optional<api::ID> Repo::GetDefaultCollectionId(const Context& ctx) {
  std::optional<std::string> v = GetSetting(ctx, "defaultCollectionId");
  if (!v) return std::nullopt;
  // Only a setting without a value gives nullopt; text that is no valid ID, such as "abc", still
  // gives an engaged result holding ID 0.
  return api::IDFromString(*v);
}

// ---- defaults ----

void Repo::writeDefaultSettings(const Context& ctx) {
  const std::array<std::pair<std::string, std::string>, 5> defaults = {{
      {"backupCamera", "true"},
      {"backupVideos", "true"},
      {"gridGrouping", "month"},
      {"gridColumnCount", "3"},
      {"installDate", clock_->Now().UTC().RFC3339()},
  }};
  for (const auto& [key, value] : defaults) {
    // A failure is logged and the loop goes on, so one default that cannot be written does not
    // hold back the rest.
    if (Error err = setDefault(ctx, key, value)) logger_.Error(err.Text());
  }
}

Error Repo::setDefault(const Context& ctx, const std::string& key, const std::string& value) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      // The check reads the table inside the same transaction as the write, and an existing row
      // counts as set whatever its value.
      Result<std::string> stored = db::GetSetting(tx, ctx, key);
      if (stored) return {};
      // Only a missing row may be filled in. After another kind of failure a value may well exist,
      // and writing the default would replace it.
      if (!IsNoRowsError(stored.error())) return stored.error();
      return SetSettingTx(ctx, tx, key, value);
    });
  });
}

}  // namespace orvanta::db
