#include "db/repo.h"

#include <array>
#include <mutex>
#include <utility>

#include "db/migration_queries.h"
#include "db/models.h"

namespace orvanta::db {

namespace {

// Deleting and inserting in one transaction, so the key is never lost in between.
Error writeSetting(const Db& db, const Context& ctx, const std::string& key, const std::string& value) {
  return Tx(db, [&](Db& tx) -> Error {
    if (Error err = ClearSetting(tx, ctx, key)) return err;
    return SetSetting(tx, ctx, {.Key = key, .Value = value});
  });
}

}  // namespace

std::unique_ptr<Repo> NewRepo(Db db, slog::Logger logger) {
  auto repo = std::make_unique<Repo>(std::move(db), std::move(logger));
  const Context ctx = Context::Background();
  const std::array<std::pair<std::string, std::string>, 5> defaults = {{
      {"backupCamera", "true"},
      {"backupVideos", "true"},
      {"gridGrouping", "month"},
      {"gridColumnCount", "3"},
      {"installDate", Time::Now().RFC3339()},
  }};
  std::unique_lock lock(repo->mutex);
  for (const auto& [key, value] : defaults) {
    // A failed read counts as missing; the write then reports why.
    if (GetSetting(repo->q, ctx, key)) continue;
    if (Error err = writeSetting(repo->q, ctx, key, value)) repo->logger.Error(err.Text());
  }
  return repo;
}

Error Repo::BackfillMediaSizes(const Context& ctx) {
  std::unique_lock lock(mutex);
  return Tx(q, [&](Db& tx) -> Error {
    auto media = GetAllMedia(tx, ctx);
    if (!media) return media.error();
    for (const Medium& m : *media) {
      if (m.LocalSize || !m.MetaData || m.MetaData->empty()) continue;
      auto md = DecodeMetaData(*m.MetaData);
      if (!md || md->FileSize == 0) continue;
      auto updated = tx.ExecContext(ctx, "UPDATE media SET local_size = ? WHERE id = ? AND local_size IS NULL",
                                    int64_t(md->FileSize), m.ID);
      if (!updated) return updated.error();
    }
    return {};
  });
}

}  // namespace orvanta::db
