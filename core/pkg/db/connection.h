// The thin RAII layer over SQLite's C API: errors, one connection with its statement cache, and
// the statement handles that the cursors hold. Most code uses Db (database.h) instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "db/value.h"
#include "utils/context.h"
#include "utils/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvanta::db {

// The payload of an error of kind ErrorKind::Sqlite; the error's text is SQLite's own message
// ("UNIQUE constraint failed: sync_folder.directory").
struct SqliteError {
  int Code = 0;          // primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...)
  int ExtendedCode = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
  std::string Message;
};

// The error of a failed call on `db` with result code `rc`.
Error SqliteErrorFrom(sqlite3* db, int rc);

// The error of a `:one` query (or Row::Scan) that found no row: "sql: no rows in result set".
const Error& ErrNoRows();
// True when err is, or wraps, ErrNoRows().
bool IsNoRowsError(const Error& err);

class Connection;

namespace detail {
struct CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool inUse = false;
};
}  // namespace detail

// A prepared statement taken from a connection. Cached statements go back to the cache when the
// handle ends; uncached ones are finalized; borrowed ones are only reset.
class StmtHandle {
 public:
  StmtHandle() = default;
  StmtHandle(StmtHandle&& o) noexcept { *this = std::move(o); }
  StmtHandle& operator=(StmtHandle&& o) noexcept;
  ~StmtHandle() { Release(); }

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  // A handle on the same statement that only resets it when it ends.
  StmtHandle Borrow() const;
  void Release();

 private:
  friend class Connection;
  enum class Mode : uint8_t { Cached, Owned, Borrowed };
  StmtHandle(sqlite3_stmt* stmt, Mode mode, detail::CachedStatement* entry)
      : stmt_(stmt), mode_(mode), entry_(entry) {}

  sqlite3_stmt* stmt_ = nullptr;
  Mode mode_ = Mode::Owned;
  detail::CachedStatement* entry_ = nullptr;
};

// Binds args to the statement's "?" placeholders in order. Copies text and blobs when `copy`,
// else they must outlive the statement's execution. Fails when the counts differ.
Error BindArgs(sqlite3_stmt* stmt, std::span<const Arg> args, bool copy);

// `err`, or ctx's error when ctx is done and err is what its cancellation causes: SQLite's
// "interrupted" (prepare, step, commit) or a busy error from a lock wait given up.
Error ContextError(const Context& ctx, Error err);

// Interrupts the connection's running statement when ctx is cancelled, for as long as it lives.
class InterruptGuard {
 public:
  InterruptGuard() = default;
  InterruptGuard(const Context& ctx, sqlite3* db);
  // Error of a failed step: ctx's error when the failure came from its cancellation.
  Error StepError(const Context& ctx, int rc) const;

 private:
  sqlite3* db_ = nullptr;
  CancelHook hook_;
};

// One SQLite connection, used by one thread at a time. Not thread-safe.
//
// Lock waits: a statement that meets a lock held by another connection retries in short sleeps
// for up to 5000 ms in all, then fails as busy ("database is locked"). The wait ends at once
// when the context of the running call is done; the call then returns that context's error.
// (This is our own busy handler, so PRAGMA busy_timeout reads 0.)
class Connection {
 public:
  // The budget of one lock wait.
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};

  // Opens `target` (a file path, or a "file:" URI when `uri`) read-write, creating it, and
  // applies the connection settings: the lock wait above, journal_mode WAL, synchronous 1,
  // cache_size -16384 (16 MiB of pages), foreign_keys on, extended result codes. Applying the
  // settings may wait for a lock: `ctx` ends that wait (its error).
  static Result<std::unique_ptr<Connection>> Open(const std::string& target, bool uri,
                                                  const Context& ctx = Context::Background());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }
  // Finalizes the cached statements and closes; the connection is unusable afterwards.
  Error Close();

  // The first statement of a text, and the text after it.
  struct Prepared {
    StmtHandle Handle;      // empty when the text holds only blanks and comments
    std::string_view Tail;  // empty when nothing but blanks follows
  };
  // Prepares the first statement of `sql`. Texts that hold a single statement are cached (by
  // text) and reused; a cached statement already in use gives a fresh uncached one.
  Result<Prepared> Prepare(std::string_view sql);

  // Runs every statement of `sql`, each taking its placeholders' values from the front of
  // `args`; returns the rows changed by the last one. Every argument must be used.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  // The rowid of the last row this connection inserted (0 before any).
  int64_t LastInsertRowid() const;

  // Runs every statement of `sql` but the last as Exec does, then prepares the last and binds
  // (copies) the remaining arguments, ready to step.
  Result<StmtHandle> PrepareQuery(const Context& ctx, std::string_view sql, std::span<const Arg> args);

  // Rolls back an open transaction, if any.
  void RollbackIfOpen();

  size_t CachedStatements() const { return lru_.size(); }

  // Makes ctx the context of the call running on the connection while it lives: lock waits and
  // running statements end when it is done. Scopes nest; the innermost one counts.
  class ContextScope {
   public:
    ContextScope(Connection& c, const Context& ctx) : c_(c), prev_(std::exchange(c.active_, &ctx)) {}
    ~ContextScope() { c_.active_ = prev_; }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

   private:
    Connection& c_;
    const Context* prev_;
  };

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static int busyHandler(void* self, int count);
  static int progressHandler(void* self);

  sqlite3* db_;
  const Context* active_ = nullptr;
  SteadyClock::time_point busySince_{};
  std::list<detail::CachedStatement> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<detail::CachedStatement>::iterator> index_;
};

// Where a leased connection goes back to.
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  virtual void Return(Connection* c) = 0;
};

// Use of one connection: an owning lease gives the connection back to its source when it ends;
// a borrowed one (no source) leaves it where it is.
class Lease {
 public:
  Lease() = default;
  Lease(Connection* c, std::shared_ptr<ConnectionSource> source) : c_(c), source_(std::move(source)) {}
  Lease(Lease&& o) noexcept : c_(std::exchange(o.c_, nullptr)), source_(std::move(o.source_)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Release();
      c_ = std::exchange(o.c_, nullptr);
      source_ = std::move(o.source_);
    }
    return *this;
  }
  ~Lease() { Release(); }

  Connection* get() const { return c_; }
  Connection* operator->() const { return c_; }
  explicit operator bool() const { return c_ != nullptr; }
  Lease Borrow() const { return Lease(c_, nullptr); }
  void Release() {
    if (c_ && source_) source_->Return(c_);
    c_ = nullptr;
    source_.reset();
  }

 private:
  Connection* c_ = nullptr;
  std::shared_ptr<ConnectionSource> source_;
};

}  // namespace orvanta::db
