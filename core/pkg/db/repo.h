// The library repository: the owner of the database handle above the named statements.
//
// Holds the handle for the life of the process and guards the library with its reader-writer
// lock. Thread-safe. Not copyable or movable (it holds the lock); NewRepo hands it out owned.
#pragma once

#include <memory>
#include <shared_mutex>

#include "db/connection.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::db {

class Repo {
 public:
  Repo(Db db, slog::Logger logger) : q(std::move(db)), logger(std::move(logger)) {}
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // Sets local_size of every media row that has none from the file size its metadata records
  // (when the metadata decodes and the size is not 0). Runs under the write lock in one
  // transaction; rows whose metadata does not decode are skipped. The first failing read or
  // update rolls everything back and is returned unchanged.
  Error BackfillMediaSizes(const Context& ctx);

  // The database handle; the schema migrations run named statements on it directly.
  Db q;
  // Readers share it, writers hold it alone.
  std::shared_mutex mutex;
  slog::Logger logger;
};

// The repository over `db`. Writes each default setting that is missing (backupCamera "true",
// backupVideos "true", gridGrouping "month", gridColumnCount "3", installDate now in RFC 3339
// with fraction); a default that cannot be written is logged at ERROR and otherwise ignored (so
// on a database without the settings table yet). Never fails.
std::unique_ptr<Repo> NewRepo(Db db, slog::Logger logger);

}  // namespace orvanta::db
