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
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "db/database.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::db {

class Repo {
 public:
  Repo(Db db, slog::Logger logger) : db_(std::move(db)), logger_(std::move(logger)) {}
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

  // ---- Settings (repo_settings.cpp) ----

  // (NewRepo writes the missing defaults.)

  // ---- Media (repo_media.cpp) ----

  // Sets local_size of every media row that has none from the file size its metadata records
  // (when the metadata decodes and the size is not 0). Runs under the write lock in one
  // transaction; rows whose metadata does not decode are skipped. The first failing read or
  // update rolls everything back and is returned unchanged.
  Error BackfillMediaSizes(const Context& ctx);
  // The same on the caller's transaction.
  Error BackfillMediaSizesTx(const Context& ctx, Db& tx);

 private:
  friend std::unique_ptr<Repo> NewRepo(Db db, slog::Logger logger);

  // Writes the default settings that are missing (see NewRepo); a default that cannot be
  // written is logged at ERROR with the error's text and the next one follows.
  void writeDefaultSettings(const Context& ctx);
  // Stores key = value, clean, when the key is missing; nothing when it is stored. Takes the
  // write lock.
  Error setDefault(const Context& ctx, const std::string& key, const std::string& value);

  Db db_;
  std::shared_mutex mutex_;  // readers share it, writers hold it alone
  slog::Logger logger_;
};

// The repository over `db`. Writes each default setting that is missing (backupCamera "true",
// backupVideos "true", gridGrouping "month", gridColumnCount "3", installDate now in RFC 3339
// with fraction); a default that cannot be written is logged at ERROR and otherwise ignored (so
// on a database without the settings table yet). Never fails.
std::unique_ptr<Repo> NewRepo(Db db, slog::Logger logger);

}  // namespace orvanta::db
