#include "db/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace orvanta::db {

namespace {

// Virtual machine steps between two looks at the running call's context: a cancellation that
// lands just before a statement starts (when sqlite3_interrupt has no effect) still ends it.
constexpr int kProgressSteps = 1000;
// Applied to every new connection, in this order. The page cache is bounded (a negative size
// counts KiB): an unbounded one grows to the whole file on a full read, for each pooled
// connection, and its bookkeeping costs more than the reads it saves.
constexpr const char* kConnectionSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = 1;"
    "PRAGMA cache_size = -16384;"
    "PRAGMA foreign_keys = ON;";
// Statements kept prepared per connection; the least recently used beyond this are finalized.
constexpr size_t kStatementCacheSize = 128;

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Error argCountError(size_t want, size_t got) { return Errorf("sql: expected {} arguments, got {}", want, got); }

}  // namespace

Error SqliteErrorFrom(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string text = msg;
  return Error::WithPayload(std::move(text), ErrorKind::Sqlite, SqliteError{rc & 0xff, rc, std::move(msg)});
}

const Error& ErrNoRows() {
  static const Error err("sql: no rows in result set", ErrorKind::NoRows);
  return err;
}

bool IsNoRowsError(const Error& err) { return Is(err, ErrorKind::NoRows); }

// --- StmtHandle ---

StmtHandle& StmtHandle::operator=(StmtHandle&& o) noexcept {
  if (this != &o) {
    Release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    mode_ = o.mode_;
    entry_ = std::exchange(o.entry_, nullptr);
  }
  return *this;
}

StmtHandle StmtHandle::Borrow() const { return StmtHandle(stmt_, Mode::Borrowed, nullptr); }

void StmtHandle::Release() {
  if (!stmt_) return;
  if (mode_ == Mode::Owned) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (entry_) entry_->inUse = false;
  }
  stmt_ = nullptr;
  entry_ = nullptr;
}

// --- binding ---

Error BindArgs(sqlite3_stmt* stmt, std::span<const Arg> args, bool copy) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (size_t(want) != args.size()) return argCountError(size_t(want), args.size());
  auto destructor = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (int i = 0; i < want; i++) {
    const Arg& a = args[size_t(i)];
    int rc = SQLITE_OK;
    switch (a.Kind()) {
      case Arg::Type::Null:
        rc = sqlite3_bind_null(stmt, i + 1);
        break;
      case Arg::Type::Integer:
        rc = sqlite3_bind_int64(stmt, i + 1, a.Int64());
        break;
      case Arg::Type::Real:
        rc = sqlite3_bind_double(stmt, i + 1, a.Double());
        break;
      case Arg::Type::Text: {
        std::string_view v = a.View();
        // A null data pointer would bind NULL; an empty text must stay a text.
        rc = sqlite3_bind_text64(stmt, i + 1, v.data() ? v.data() : "", v.size(), destructor, SQLITE_UTF8);
        break;
      }
      case Arg::Type::Blob: {
        std::string_view v = a.View();
        // An empty byte string is a zero-length BLOB, never NULL.
        rc = v.empty() ? sqlite3_bind_zeroblob(stmt, i + 1, 0)
                       : sqlite3_bind_blob64(stmt, i + 1, v.data(), v.size(), destructor);
        break;
      }
    }
    if (rc != SQLITE_OK) return SqliteErrorFrom(sqlite3_db_handle(stmt), rc);
  }
  return {};
}

// --- InterruptGuard ---

InterruptGuard::InterruptGuard(const Context& ctx, sqlite3* db)
    : db_(db), hook_(ctx.OnCancel([db] { sqlite3_interrupt(db); })) {}

Error ContextError(const Context& ctx, Error err) {
  if (!ctx.Done()) return err;
  const SqliteError* e = As<SqliteError>(err);
  if (e && (e->Code == SQLITE_INTERRUPT || e->Code == SQLITE_BUSY)) return ctx.Err();
  return err;
}

Error InterruptGuard::StepError(const Context& ctx, int rc) const {
  return ContextError(ctx, SqliteErrorFrom(db_, rc));
}

// --- Connection ---

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& target, bool uri, const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | (uri ? SQLITE_OPEN_URI : 0);
  int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteErrorFrom(db, rc);
    sqlite3_close(db);
    return err;
  }
  std::unique_ptr<Connection> c(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, busyHandler, c.get());
  sqlite3_progress_handler(db, kProgressSteps, progressHandler, c.get());
  {
    ContextScope scope(*c, ctx);
    InterruptGuard guard(ctx, db);
    rc = sqlite3_exec(db, kConnectionSettings, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Fail(guard.StepError(ctx, rc));
  }
  return c;
}

Connection::~Connection() { (void)Close(); }

int Connection::busyHandler(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  auto now = SteadyClock::now();
  if (count == 0) c->busySince_ = now;
  const Context* ctx = c->active_;
  if (ctx && ctx->Done()) return 0;
  auto left = kBusyTimeout - (now - c->busySince_);
  if (left <= SteadyClock::duration::zero()) return 0;
  // Short sleeps, so that a lock given back is taken soon: 1, 2, 5, then 10 ms.
  static constexpr std::chrono::milliseconds kSteps[] = {std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                                                         std::chrono::milliseconds(5), std::chrono::milliseconds(10)};
  SteadyClock::duration step = std::min<SteadyClock::duration>(left, kSteps[std::min(count, 3)]);
  if (ctx) {
    if (ctx->WaitFor(step)) return 0;  // cancelled while asleep
  } else {
    std::this_thread::sleep_for(step);
  }
  return 1;
}

int Connection::progressHandler(void* self) {
  const Context* ctx = static_cast<Connection*>(self)->active_;
  return ctx && ctx->Done() ? 1 : 0;
}

Error Connection::Close() {
  if (!db_) return {};
  index_.clear();
  for (auto& e : lru_) sqlite3_finalize(e.stmt);
  lru_.clear();
  Error err;
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    err = SqliteErrorFrom(db_, rc);
    sqlite3_close_v2(db_);  // releases what it can once the last statement is finalized
  }
  db_ = nullptr;
  return err;
}

Result<Connection::Prepared> Connection::Prepare(std::string_view sql) {
  if (auto it = index_.find(sql); it != index_.end()) {
    detail::CachedStatement& e = *it->second;
    if (!e.inUse) {
      e.inUse = true;
      lru_.splice(lru_.begin(), lru_, it->second);
      return Prepared{StmtHandle(e.stmt, StmtHandle::Mode::Cached, &e), {}};
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* end = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), 0, &stmt, &end);
  if (rc != SQLITE_OK) return Fail(SqliteErrorFrom(db_, rc));
  if (!stmt) return Prepared{};  // only blanks or comments
  std::string_view rest = sql.substr(size_t(end - sql.data()));
  if (!isBlank(rest)) return Prepared{StmtHandle(stmt, StmtHandle::Mode::Owned, nullptr), rest};
  // The cached one is busy: this one goes when its handle ends.
  if (index_.contains(sql)) return Prepared{StmtHandle(stmt, StmtHandle::Mode::Owned, nullptr), {}};
  lru_.push_front(detail::CachedStatement{std::string(sql), stmt, true});
  index_.emplace(lru_.front().sql, lru_.begin());
  if (lru_.size() > kStatementCacheSize) {
    for (auto it = std::prev(lru_.end()); it != lru_.begin(); --it) {
      if (it->inUse) continue;
      index_.erase(it->sql);
      sqlite3_finalize(it->stmt);
      lru_.erase(it);
      break;
    }
  }
  return Prepared{StmtHandle(lru_.front().stmt, StmtHandle::Mode::Cached, &lru_.front()), {}};
}

namespace {

// Runs every statement of sql but the last; returns the last one bound with the remaining
// arguments (an empty handle when the text holds no statement).
Result<StmtHandle> prepareLast(Connection& c, const Context& ctx, const InterruptGuard& guard, std::string_view sql,
                               std::span<const Arg> args, bool copy) {
  size_t used = 0;
  for (;;) {
    auto p = c.Prepare(sql);
    if (!p) return Fail(ContextError(ctx, p.error()));
    Result<StmtHandle> h = std::move(p->Handle);
    std::string_view tail = p->Tail;
    if (!*h) {
      if (used != args.size()) return Fail(argCountError(used, args.size()));
      return h;
    }
    if (tail.empty()) {
      if (Error err = BindArgs(h->get(), args.subspan(used), copy)) return Fail(err);
      return h;
    }
    size_t n = size_t(sqlite3_bind_parameter_count(h->get()));
    if (used + n > args.size()) return Fail(argCountError(used + n, args.size()));
    if (Error err = BindArgs(h->get(), args.subspan(used, n), false)) return Fail(err);
    used += n;
    int rc;
    while ((rc = sqlite3_step(h->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Fail(guard.StepError(ctx, rc));
    if (ctx.Done()) return Fail(ctx.Err());  // the next statements do not start
    sql = tail;
  }
}

}  // namespace

Result<int64_t> Connection::Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (ctx.Done()) return Fail(ctx.Err());
  ContextScope scope(*this, ctx);
  InterruptGuard guard(ctx, db_);
  auto h = prepareLast(*this, ctx, guard, sql, args, false);
  if (!h) return Fail(h.error());
  if (!*h) return int64_t{0};
  int rc;
  while ((rc = sqlite3_step(h->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(guard.StepError(ctx, rc));
  return int64_t(sqlite3_changes64(db_));
}

Result<StmtHandle> Connection::PrepareQuery(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (ctx.Done()) return Fail(ctx.Err());
  ContextScope scope(*this, ctx);
  InterruptGuard guard(ctx, db_);
  auto h = prepareLast(*this, ctx, guard, sql, args, true);
  if (h && !*h) return Fail(Error("sql: the query holds no statement"));
  if (h && ctx.Done()) return Fail(ctx.Err());  // cancelled while preparing: the query does not start
  return h;
}

void Connection::RollbackIfOpen() {
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int64_t Connection::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace orvanta::db
