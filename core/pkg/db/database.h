// The library database: opening it, its SQL functions, and transactions.
//
// `Db` is the one handle through which every statement runs. Copies share the pool; the handle
// that OpenDatabaseConnection returns is used from any thread. Its named statements (as a
// `Queries`) run through the statement logger; ExecContext, QueryContext and PrepareContext run
// directly on the pool and are never logged, nor are the named statements through Unlogged().
//
// Every pooled connection is set up alike: lock waits of up to 5000 ms that end when the call's
// context is done (connection.h), journal_mode WAL, synchronous NORMAL (1), cache_size -16384
// (16 MiB), foreign_keys on, the SQL functions ov_grid_bucket (deterministic) and concat, and the
// vec0 module of sqlite-vec. ":memory:" opens one in-memory database shared by every connection of
// the pool, alive until Close. Statement journals stay in memory up to 4 MiB (set for the process
// by the first open, before SQLite initialises); TEMP tables and large sorts use temporary files
// in the library's folder. The write-ahead log is checkpointed on the pool's own thread, not by
// the committing writer (pool.h).
//
// Transactions. Two kinds, each on a connection of its own, handing the callback a copy of the
// handle bound to it (statements through that copy run in the transaction and are not logged):
//
//   Tx, TxR          write transactions, begun with BEGIN IMMEDIATE: the write lock is taken at
//                    once, so a transaction that reads and then writes never fails half-way on a
//                    snapshot that another writer made stale. They run one after another (the
//                    next one waits for the lock up to 5 s); use them for anything that writes.
//   ReadTx, ReadTxR  read transactions, begun with a plain (deferred) BEGIN: they see one
//                    snapshot of the database, taken when they begin, and take no write lock, so
//                    they run beside each other and beside a writer and delay nobody. Use them
//                    for several reads that must agree. A write to the database through their
//                    handle fails ("sql: a read transaction cannot write to the database") and
//                    the transaction cannot commit it; TEMP tables stay writable.
//                    (This needs WAL: on an in-memory database, which has none, a read
//                    transaction delays writers until it ends, as every reader does there.)
//
// Both commit when the callback succeeds; a failing or throwing callback rolls everything back.
// The bound copy is valid only during the callback and only on the callback's thread (checked in
// debug builds). A Tx started inside another one's callback is a separate transaction on another
// connection and cannot begin until the outer one ends, so it fails as busy: use the handle the
// callback got.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/logger.h"
#include "db/pool.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::db {

namespace detail {
class TxScope;
}

class Db : public Queries, public DBTX {
 public:
  // Closes every connection of the pool; returns the first error of closing. Later use fails.
  Error Close() const;
  // The connection pool itself.
  Pool& GetSQLDb() const { return *pool_; }
  // The path exactly as given to OpenDatabaseConnection.
  const std::string& Path() const { return path_; }
  const slog::Logger& Logger() const { return logger_; }
  bool InTransaction() const { return tx_ != nullptr; }

  // Runs fn once the transaction this handle is bound to has committed (never after a
  // rollback); at once when the handle is not bound to a transaction.
  void OnCommit(std::function<void()> fn) const;

  // The named statements on the bound transaction, else directly on the pool, past the
  // statement logger (as ExecContext and QueryContext run).
  Queries Unlogged() const { return Queries(&raw()); }

  // On the bound transaction, else directly on the pool; never logged.
  Result<Stmt> PrepareContext(const Context& ctx, std::string_view query) override;
  Result<int64_t> ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Row InsertThenQueryRowArgs(const Context& ctx, std::string_view insert, std::span<const Arg> args,
                             std::string_view select) override;

 private:
  friend Result<Db> OpenDatabaseConnection(const Context&, const std::string&, slog::Logger);
  friend class detail::TxScope;
  class BoundTx;

  Db(std::shared_ptr<Pool> pool, slog::Logger logger, std::string path);
  DBTX& raw() const;

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<DbLogger> statements_;
  BoundTx* tx_ = nullptr;
  slog::Logger logger_;
  std::string path_;
};

// Opens the database at `path` (":memory:" for an in-memory one). `ctx` bounds only the first
// contact. The file is the user's alone: a new one is created 0600 before SQLite opens it, and
// an existing one, its "-wal", "-shm" and "-journal" files lose any permission of group and
// others (SQLite gives the files it creates beside the database the database's mode); a mode
// that cannot be changed is logged at WARN ("could not make library file private"). Errors:
// sqlite-vec cannot be loaded; "failed to ping database: %w" when the file cannot be created or
// opened or is no database. A failed temp_store_directory pragma is only logged ("failed to
// execute <statement>: <error>", ERROR).
Result<Db> OpenDatabaseConnection(const Context& ctx, const std::string& path, slog::Logger logger);

// Creates `dir` and its missing parents with permission 0700, takes the permissions of group and
// others off an existing `dir` (failures are left to the open) and returns dir + "/data.sqlite".
std::string DefaultDatabase(const std::string& dir);

// The grid bucket of a time text in the local zone: "day" gives 2024-03-09, "week" the ISO
// week 2025-W01, anything else (case-sensitive) the month 2024-03. Fails with
// "failed to parse sqlite time %q" (see parseSQLiteTime). In SQL: ov_grid_bucket(ts, grouping).
Result<std::string> sqliteGridBucket(std::string_view ts, std::string_view grouping);

namespace detail {

enum class TxMode { Write, Read };

// One transaction for Tx, TxR, ReadTx and ReadTxR; rolls back on destruction unless committed.
class TxScope {
 public:
  TxScope(const Db& db, TxMode mode);
  ~TxScope();
  TxScope(const TxScope&) = delete;
  TxScope& operator=(const TxScope&) = delete;

  Error Begin();
  Db& Handle() { return handle_; }
  // Commits, then runs the OnCommit callbacks; a failed commit rolls back.
  Error Commit();
  void Rollback();

 private:
  const Db& db_;
  const TxMode mode_;
  std::unique_ptr<Db::BoundTx> tx_;
  Db handle_;
  bool open_ = false;
};

template <class Fn>
Error RunTx(const Db& db, TxMode mode, Fn& fn) {
  TxScope scope(db, mode);
  if (Error err = scope.Begin()) return err;
  if (Error err = fn(scope.Handle())) {
    scope.Rollback();
    return err;
  }
  return scope.Commit();
}

template <class R, class Fn>
R RunTxR(const Db& db, TxMode mode, Fn& fn) {
  TxScope scope(db, mode);
  if (Error err = scope.Begin()) return Fail(err);
  R r = fn(scope.Handle());
  if (!r) {
    scope.Rollback();
    return r;
  }
  if (Error err = scope.Commit()) return Fail(err);
  return r;
}

}  // namespace detail

// Runs fn(Db&) -> Error in one transaction: commits when it returns no error and returns the
// commit's error; otherwise rolls back and returns fn's error unchanged. A failure to begin is
// returned as it is and fn is not called.
template <class Fn>
  requires std::is_invocable_r_v<Error, Fn&, Db&>
Error Tx(const Db& db, Fn&& fn) {
  return detail::RunTx(db, detail::TxMode::Write, fn);
}

// As Tx for fn(Db&) -> Result<T>: fn's value once the commit succeeded, else the first error.
template <class Fn, class R = std::invoke_result_t<Fn&, Db&>>
R TxR(const Db& db, Fn&& fn) {
  return detail::RunTxR<R>(db, detail::TxMode::Write, fn);
}

// As Tx in a read transaction (see above).
template <class Fn>
  requires std::is_invocable_r_v<Error, Fn&, Db&>
Error ReadTx(const Db& db, Fn&& fn) {
  return detail::RunTx(db, detail::TxMode::Read, fn);
}

// As TxR in a read transaction (see above).
template <class Fn, class R = std::invoke_result_t<Fn&, Db&>>
R ReadTxR(const Db& db, Fn&& fn) {
  return detail::RunTxR<R>(db, detail::TxMode::Read, fn);
}

}  // namespace orvanta::db
