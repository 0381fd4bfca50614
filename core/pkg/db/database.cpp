#include "db/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <thread>

#include "db/sqlite_time.h"
#include "sqlite_vec/lib.h"
#include "utils/fs.h"

namespace orvanta::db {

// --- SQL functions ---

namespace {

// The text of a TEXT or BLOB argument; nullopt for any other type.
std::optional<std::string_view> textArg(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return std::string_view(p ? p : "", size_t(sqlite3_value_bytes(v)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      return std::string_view(p ? p : "", size_t(sqlite3_value_bytes(v)));
    }
    default:
      return std::nullopt;
  }
}

void gridBucketFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string_view args[2];
  for (int i = 0; i < argc && i < 2; i++) {
    auto t = textArg(argv[i]);
    if (!t) {
      sqlite3_result_error(ctx, "argument must be BLOB or TEXT", -1);
      return;
    }
    args[i] = *t;
  }
  auto bucket = sqliteGridBucket(args[0], args[1]);
  if (!bucket) {
    const std::string& msg = bucket.error().Text();
    sqlite3_result_error(ctx, msg.data(), int(msg.size()));
    return;
  }
  sqlite3_result_text64(ctx, bucket->data(), bucket->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// concat(X, ...): the texts of the arguments that are not NULL, joined (SQLite 3.44's concat).
void concatFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc == 0) {
    sqlite3_result_error(ctx, "wrong number of arguments to function concat()", -1);
    return;
  }
  std::string out;
  for (int i = 0; i < argc; i++) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    if (p) out.append(p, size_t(sqlite3_value_bytes(argv[i])));
  }
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Error registerFunctions(Connection& c) {
  sqlite3* db = c.handle();
  int rc = sqlite3_create_function_v2(db, "ov_grid_bucket", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      gridBucketFunction, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, "concat", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, concatFunction,
                                    nullptr, nullptr, nullptr);
  }
  return rc == SQLITE_OK ? Error() : SqliteErrorFrom(db, rc);
}

}  // namespace

Result<std::string> sqliteGridBucket(std::string_view ts, std::string_view grouping) {
  auto t = parseSQLiteTime(ts);
  if (!t) return Fail(t.error());
  Civil c = t->Local().ToCivil();
  if (grouping == "day") return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
  if (grouping == "week") {
    // ISO 8601: the week belongs to the year of its Thursday.
    int isoWeekday = c.weekday == 0 ? 7 : c.weekday;
    int64_t days = DaysFromCivil(c.year, unsigned(c.month), unsigned(c.day));
    int64_t thursday = days + (4 - isoWeekday);
    int64_t isoYear = CivilFromDays(thursday).year;
    int64_t week = (thursday - DaysFromCivil(isoYear, 1, 1)) / 7 + 1;
    return fmt::format("{:04d}-W{:02d}", isoYear, week);
  }
  return fmt::format("{:04d}-{:02d}", c.year, c.month);
}

// --- Db ---

// A transaction on one pooled connection; the bound handle's statements run here, on the thread
// that began it.
class Db::BoundTx final : public Conn {
 public:
  BoundTx(Conn conn, bool readOnly) : Conn(std::move(conn)), readOnly_(readOnly) {}

  Result<Stmt> PrepareContext(const Context& ctx, std::string_view query) override {
    checkThread();
    return Conn::PrepareContext(ctx, query);
  }
  Result<int64_t> ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override {
    checkThread();
    auto r = Conn::ExecArgs(ctx, query, args);
    if (Error err = writeError(r ? Error() : r.error())) return Fail(err);
    return r;
  }
  Result<Rows> QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override {
    checkThread();
    return Conn::QueryArgs(ctx, query, args);
  }

  void AddOnCommit(std::function<void()> fn) {
    checkThread();
    onCommit.push_back(std::move(fn));
  }

  // For a read transaction: an error when it has written to the database (a write holds the
  // write lock of "main"; TEMP tables live apart), or when a write was refused because the
  // snapshot is stale; else `err` unchanged.
  Error writeError(Error err) const {
    if (!readOnly_) return err;
    sqlite3* db = get()->handle();
    const SqliteError* e = As<SqliteError>(err);
    if (sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE || (e && e->ExtendedCode == SQLITE_BUSY_SNAPSHOT)) {
      return Error("sql: a read transaction cannot write to the database");
    }
    return err;
  }

  std::vector<std::function<void()>> onCommit;

 private:
  void checkThread() const {
    assert(std::this_thread::get_id() == owner_ && "a transaction-bound Db is used on the callback's thread only");
  }

  const bool readOnly_;
  const std::thread::id owner_ = std::this_thread::get_id();
};

Db::Db(std::shared_ptr<Pool> pool, slog::Logger logger, std::string path)
    : pool_(std::move(pool)),
      statements_(std::make_shared<DbLogger>(logger, pool_)),
      logger_(std::move(logger)),
      path_(std::move(path)) {
  static_cast<Queries&>(*this) = Queries(statements_.get());
}

Error Db::Close() const { return pool_->Close(); }

DBTX& Db::raw() const { return tx_ ? static_cast<DBTX&>(*tx_) : static_cast<DBTX&>(*pool_); }

void Db::OnCommit(std::function<void()> fn) const {
  if (tx_) {
    tx_->AddOnCommit(std::move(fn));
  } else {
    fn();
  }
}

Result<Stmt> Db::PrepareContext(const Context& ctx, std::string_view query) { return raw().PrepareContext(ctx, query); }

Result<int64_t> Db::ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  return raw().ExecArgs(ctx, query, args);
}

Result<Rows> Db::QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  return raw().QueryArgs(ctx, query, args);
}

Row Db::InsertThenQueryRowArgs(const Context& ctx, std::string_view insert, std::span<const Arg> args,
                               std::string_view select) {
  return raw().InsertThenQueryRowArgs(ctx, insert, args, select);
}

// --- opening ---

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string sqlStringLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// SQLite keeps temp_store_directory for the whole process, whatever connection sets it. A plain
// private connection sets it, so an in-memory library (whose VFS has no folders) can too.
void setTempStoreDirectory(const std::string& path, const slog::Logger& logger) {
  std::string stmt = "PRAGMA temp_store_directory = " + sqlStringLiteral(dirOf(path));
  auto c = Connection::Open(":memory:", false);
  auto r = c ? (*c)->Exec(Context::Background(), stmt, {}) : Result<int64_t>(c.error());
  if (!r) logger.Error("failed to execute " + stmt + ": " + r.error().Text());
}

// Takes the group's and others' permissions off an existing file or folder; a missing one is
// left alone.
void makePrivate(const std::string& path, const slog::Logger& logger) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), st.st_mode & 07700) != 0) {
    logger.Warn("could not make library file private", slog::String("path", path),
                slog::String("error", std::strerror(errno)));
  }
}

// The library holds file names, places, people's names and the account's sealed keys: its file,
// and the write-ahead log and shared memory that SQLite creates with the file's mode, are for the
// user alone. A new file is made 0600 before SQLite opens it (SQLite takes an empty file as a
// new database); an existing one and its companions lose any permission of group and others. A
// file that cannot be made is left to SQLite's open to report.
void prepareLibraryFiles(const std::string& path, const slog::Logger& logger) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) makePrivate(path + suffix, logger);
}

// Statement journals (a statement's undo record inside a transaction) stay in memory, never in a
// temporary file. An insert into `media` journals a page of each of its indexes and of the slot
// tables (about 30 pages, 120 KiB), more than SQLite's default spill size of 64 KiB, so every such
// insert would write a file; and in a write-ahead-logged library, dropping a vector table whose
// journal has spilled fails ("SQL logic error"), so no spill size is safe for the face wipe. With
// no spill SQLite grows a journal in small chunks, freed when the statement ends (a spill size
// is also its chunk size: 4 MiB cost an allocation that large per insert). Set before SQLite
// initialises: the first open in the process does it (true when it took effect).
constexpr int kStatementJournalInMemory = -1;

bool keepStatementJournalsInMemory() {
  static const bool set = sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory) == SQLITE_OK;
  return set;
}

std::string memoryTarget() {
  static std::atomic<uint64_t> next{0};
  // A named memdb database lives while any connection to it is open; the pool keeps one open.
  return fmt::format("file:/orvanta-memory-{}-{}?vfs=memdb", getpid(), next++);
}

}  // namespace

Result<Db> OpenDatabaseConnection(const Context& ctx, const std::string& path, slog::Logger logger) {
  (void)keepStatementJournalsInMemory();
  if (Error err = sqlite_vec::Auto()) return Fail(err);
  bool memory = path == ":memory:";
  if (!memory) prepareLibraryFiles(path, logger);
  auto pool = Pool::New(memory ? memoryTarget() : path, memory, registerFunctions);
  if (Error err = pool->Ping(ctx)) {
    (void)pool->Close();
    return Fail(Wrap(err, "failed to ping database"));
  }
  setTempStoreDirectory(path, logger);
  return Db(std::move(pool), std::move(logger), path);
}

std::string DefaultDatabase(const std::string& dir) {
  // Each missing folder with 0700, an existing one made so; errors are left to the open.
  (void)MakeFolders(dir, 0700);
  makePrivate(dir, slog::Default());
  return dir + "/data.sqlite";
}

// --- transactions ---

namespace detail {

TxScope::TxScope(const Db& db, TxMode mode) : db_(db), mode_(mode), handle_(db) {}

TxScope::~TxScope() {
  if (open_) Rollback();
}

Error TxScope::Begin() {
  auto conn = db_.pool_->Acquire(Context::Background());
  if (!conn) return conn.error();
  const bool read = mode_ == TxMode::Read;
  tx_ = std::make_unique<Db::BoundTx>(std::move(*conn), read);
  // IMMEDIATE takes the write lock at once: a transaction that reads and then writes cannot
  // fail half-way on a snapshot that another writer made stale. A read transaction takes its
  // snapshot at once (reading the schema version starts it) and no write lock.
  auto r = tx_->ExecContext(Context::Background(), read ? "BEGIN; PRAGMA schema_version" : "BEGIN IMMEDIATE");
  if (!r) {
    tx_.reset();
    return r.error();
  }
  open_ = true;
  handle_.tx_ = tx_.get();
  static_cast<Queries&>(handle_) = Queries(tx_.get());
  return {};
}

Error TxScope::Commit() {
  if (Error err = tx_->writeError({})) {
    Rollback();
    return err;
  }
  auto r = tx_->ExecContext(Context::Background(), "COMMIT");
  if (!r) {
    Rollback();
    return r.error();
  }
  open_ = false;
  auto hooks = std::move(tx_->onCommit);
  tx_.reset();  // the connection goes back before the hooks run
  for (auto& fn : hooks) fn();
  return {};
}

void TxScope::Rollback() {
  open_ = false;
  if (tx_) tx_->get()->RollbackIfOpen();
  tx_.reset();
}

}  // namespace detail

}  // namespace orvanta::db
