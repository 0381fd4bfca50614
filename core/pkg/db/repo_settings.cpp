// The repository's settings.
#include <array>
#include <utility>

#include "db/migration_queries.h"
#include "db/repo.h"

namespace orvanta::db {

void Repo::writeDefaultSettings(const Context& ctx) {
  const std::array<std::pair<std::string, std::string>, 5> defaults = {{
      {"backupCamera", "true"},
      {"backupVideos", "true"},
      {"gridGrouping", "month"},
      {"gridColumnCount", "3"},
      {"installDate", Time::Now().RFC3339()},
  }};
  for (const auto& [key, value] : defaults) {
    if (Error err = setDefault(ctx, key, value)) logger_.Error(err.Text());
  }
}

Error Repo::setDefault(const Context& ctx, const std::string& key, const std::string& value) {
  return Write([&](Db& db) -> Error {
    // A failed read counts as missing; the write then reports why.
    if (GetSetting(db, ctx, key)) return {};
    // Delete and insert in one transaction, as every local settings write does. (ReplaceSetting
    // would name the dirty column, which a library not yet migrated that far lacks.)
    return Tx(db, [&](Db& tx) -> Error {
      if (Error err = ClearSetting(tx, ctx, key)) return err;
      return SetSetting(tx, ctx, {.Key = key, .Value = value});
    });
  });
}

}  // namespace orvanta::db
