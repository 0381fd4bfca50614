// The repository's media.
#include "db/migration_queries.h"
#include "db/models.h"
#include "db/repo.h"

namespace orvanta::db {

Error Repo::BackfillMediaSizes(const Context& ctx) {
  return Write([&](Db& db) { return Tx(db, [&](Db& tx) { return BackfillMediaSizesTx(ctx, tx); }); });
}

Error Repo::BackfillMediaSizesTx(const Context& ctx, Db& tx) {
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
}

}  // namespace orvanta::db
