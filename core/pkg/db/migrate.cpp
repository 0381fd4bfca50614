/*
 * Brings a library database up to the current schema. Migrate(const Db&) is the entry: it checks
 * sqlite-vec, builds a Repo, has NewMigrator create the table of recorded migrations, then calls
 * Verify and Migrate on the Migrator. Both read that table through Applied. Verifying replays a
 * recorded migration's code into a Verifier and compares hashes; applying feeds the code to an
 * Executor, which runs the SQL and hashes the same text. Applying resumes at the number of
 * recorded rows, so each row is written in the transaction of the migration it stands for.
 */
#include "db/migrate.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "db/repo.h"

namespace orvanta::db {

namespace {

constexpr std::string_view kTable = "dbolve_migrations";
// Starts the log lines and some of the errors. What applyMigration returns goes without it, and
// Migrate adds it to the log line only.
constexpr std::string_view kPrefix = "dbolve: ";

// The oldest sqlite-vec whose vec0 has metadata and auxiliary columns and k-nearest queries
// with "k = ?", which the face table and its searches use.
constexpr std::array<int, 3> kMinVecVersion = {0, 1, 6};

// Takes the pool as well as a single connection. BEGIN, COMMIT and ROLLBACK have to go to the
// connection that holds the transaction, so applyMigration passes its own and not the pool.
Error execOn(DBTX& db, std::string_view sql) {
  auto r = db.ExecContext(Context::Background(), sql);
  return r ? Error() : r.error();
}

// Runs a migration's SQL on its transaction and hashes it on the way.
class Executor final : public Transaction {
 public:
  // Borrows the connection: it must already be inside the transaction and must outlive this
  // object.
  explicit Executor(Conn& conn) : conn_(conn) {}

  // The text is collected as it was handed over, just as the Verifier of a later start collects
  // it; that is why the two hashes can be compared.
  Error Exec(std::string_view sql) override {
    (void)verifier_.Exec(sql);
    return execOn(conn_, sql);
  }
  std::string Hash() const { return verifier_.Hash(); }

 private:
  Conn& conn_;
  Verifier verifier_;
};

// "v0.1.9" -> {0, 1, 9}; anything after the third number (a pre-release tag) is ignored.
std::optional<std::array<int, 3>> parseVersion(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<int, 3> out{};
  for (size_t i = 0; i < out.size(); i++) {
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out[i]);
    if (ec != std::errc() || end == v.data()) return std::nullopt;
    v.remove_prefix(size_t(end - v.data()));
    // Each of the first two numbers needs a dot behind it. "v0.1" reads 0, drops the dot, reads 1,
    // finds no dot and gives nullopt.
    if (i + 1 < out.size()) {
      if (!v.starts_with('.')) return std::nullopt;
      v.remove_prefix(1);
    }
  }
  return out;
}

Error checkVecVersion(const Db& db) {
  std::string version;
  // The query also shows whether the extension is loaded, because SQLite rejects a call to a
  // function it does not know.
  if (Error err = db.GetSQLDb().QueryRowContext(Context::Background(), "SELECT vec_version()").Scan(version)) {
    return Wrap(err, "sqlite-vec is not available");
  }
  return CheckVecVersion(version);
}

}  // namespace

Error CheckVecVersion(std::string_view version) {
  auto parsed = parseVersion(version);
  // Arrays compare from the first element on: {0, 2, 0} passes against {0, 1, 6} because 2 > 1
  // decides, and {0, 0, 9} fails at its second number. A version that cannot be parsed counts as
  // too old.
  if (!parsed || *parsed < kMinVecVersion) {
    return Errorf("sqlite-vec {} is too old: the library schema needs v{}.{}.{} or later", version,
                  kMinVecVersion[0], kMinVecVersion[1], kMinVecVersion[2]);
  }
  return {};
}

Error Verifier::Exec(std::string_view sql) {
  buffer_.reserve(buffer_.size() + sql.size());
  for (char c : sql) {
    // Whitespace goes wherever it stands, and successive calls join without a separator, so how a
    // migration splits its SQL over calls does not matter to the hash.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') buffer_.push_back(c);
  }
  return {};
}

std::string Verifier::Hash() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(buffer_.data(), buffer_.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  // Two digits a byte, high half first: 0xe3 becomes "e3". The 32 bytes of SHA-256 give 64
  // characters, the width of the hash column.
  std::string hex(size_t(size) * 2, '0');
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; i++) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return hex;
}

Result<Migrator> NewMigrator(Pool* db, Repo* repo, std::vector<Migration> migrations, slog::Logger log) {
  if (db == nullptr) return Fail(Error("received a nil db parameter"));
  if (Error err = db->Ping(Context::Background())) {
    return Fail(Errorf("{}Could not connect to db, {}", kPrefix, err.Text()));
  }
  // IF NOT EXISTS lets every start run this. The primary key refuses a second row for the same
  // position, and the timestamp comes from its default, as the insert in applyMigration does not
  // name it.
  std::string create = fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (id INT NOT NULL, name VARCHAR(255) NOT NULL, hash VARCHAR(64) NOT NULL, "
      "timestamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY (id));",
      kTable);
  if (Error err = execOn(*db, create)) {
    return Fail(Errorf("{}Could not create migration table: {}", kPrefix, err.Text()));
  }
  return Migrator(db, repo, std::move(migrations), std::move(log));
}

Result<std::vector<Migration>> Migrator::Applied() {
  auto rows = db_->QueryContext(Context::Background(), fmt::format("SELECT * FROM {};", kTable));
  if (!rows) return Fail(rows.error());
  std::vector<Migration> out;
  while (rows->Next()) {
    Migration& m = out.emplace_back();
    std::optional<std::string> timestamp;
    // Scans by position, so the order must stay that of the columns in NewMigrator's CREATE TABLE.
    // The timestamp may be NULL and then becomes "".
    if (Error err = rows->Scan(m.idx, m.Name, m.hash, timestamp)) return Fail(err);
    m.Timestamp = timestamp.value_or("");
  }
  // The loop's end alone does not tell a complete read from a broken one. A list cut short would
  // make Migrate start at a migration that was already applied.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Error Migrator::verifyMigration(const Migration& applied, const Migration& builtin) {
  if (applied.Name != builtin.Name) {
    return Errorf("migration id {} \"{}\" names changed: current:\"{}\" != applied:\"{}\"", applied.idx, builtin.Name,
                  builtin.Name, applied.Name);
  }
  // Only the collected SQL counts here, so the code's own error is dropped. The Repo is the real
  // one.
  Verifier v;
  (void)builtin.Code(v, *repo_);
  std::string hash = v.Hash();
  if (hash != applied.hash) {
    return Errorf("migration id {} \"{}\" hash changed {} expected {} actual", applied.idx, builtin.Name, hash,
                  applied.hash);
  }
  return {};
}

Error Migrator::Verify() {
  auto applied = Applied();
  if (!applied) {
    Error err = Errorf("{}Could not read applied migrations: {}", kPrefix, applied.error().Text());
    log_.Error(err.Text());
    return err;
  }
  Error first;
  if (applied->size() > migrations_.size()) {
    first = Errorf("{}found more applied migrations than supplied, found: {}, applied: {}", kPrefix,
                   migrations_.size(), applied->size());
    log_.Error(first.Text());
  }
  // Bounds the loop by the shorter list, so surplus rows never index past migrations_.
  size_t common = std::min(applied->size(), migrations_.size());
  for (size_t i = 0; i < common; i++) {
    const Migration& row = (*applied)[i];
    if (Error err = verifyMigration(row, migrations_[i])) {
      log_.Error(fmt::format("{}❌ Verification failed ({}) \"{}\" -> {}", kPrefix, i, row.Name, err.Text()));
      // Keeps the first failure, yet goes on, so that the log names every row that differs.
      if (!first) first = err;
    } else {
      log_.Debug(fmt::format("{}✅  Verified migration ({}) \"{}\"", kPrefix, i, row.Name));
    }
  }
  return first;
}

Error Migrator::Migrate() {
  auto applied = Applied();
  if (!applied) return Errorf("{}Could not read applied migrations: {}", kPrefix, applied.error().Text());
  if (applied->size() > migrations_.size()) return Error("found more applied migrations than supplied");
  // With 3 recorded rows and 5 migrations, positions 3 and 4 run.
  for (size_t p = applied->size(); p < migrations_.size(); p++) {
    const Migration& m = migrations_[p];
    if (Error err = applyMigration(p, m)) {
      log_.Error(fmt::format("{}❌ Migration failed ({}) \"{}\" -> {}", kPrefix, p, m.Name, err.Text()));
      return err;
    }
    log_.Info(fmt::format("{}⭐️ Applied migration ({}) \"{}\"", kPrefix, p, m.Name));
  }
  return {};
}

Error Migrator::applyMigration(size_t position, const Migration& m) {
  const Context ctx = Context::Background();
  // A transaction belongs to one connection, so a single one is held from BEGIN to COMMIT.
  auto conn = db_->Acquire(ctx);
  if (!conn) return Errorf("Could not start transaction: {}", conn.error().Text());
  // A deferred transaction: code migrations write through other connections of the pool before
  // this one runs any statement, so it must not hold the write lock from the start.
  if (Error err = execOn(*conn, "BEGIN")) return Errorf("Could not start transaction: {}", err.Text());

  Executor tx(*conn);
  if (Error err = m.Code(tx, *repo_)) {
    if (Error rb = execOn(*conn, "ROLLBACK")) return WrapAs(err, fmt::format("{}; {}", err.Text(), rb.Text()));
    return Errorf("migration ({}) - {} returned an error: {}", position, m.Name, err.Text());
  }
  // Runs after the code has returned, when the hash covers all of its SQL, and before the commit,
  // so the schema change and its row are kept or lost together.
  auto inserted = conn->ExecContext(ctx, fmt::format("INSERT INTO {} (id, name, hash) VALUES (?, ?, ?);", kTable),
                                    int64_t(position), m.Name, tx.Hash());
  if (!inserted) {
    if (Error rb = execOn(*conn, "ROLLBACK")) return rb;
    return inserted.error();
  }
  // A failed commit leaves the transaction open; giving the connection back rolls it back.
  return execOn(*conn, "COMMIT");
}

Error Migrate(const Db& db) {
  auto fail = [&](const Error& err) { return Wrap(err, fmt::format("failed to migrate local database {}", db.Path())); };
  // Comes first, so that an unsuitable sqlite-vec stops the run before any table is created.
  if (Error err = checkVecVersion(db)) return fail(err);
  Repo repo(db, db.Logger());
  auto migrator = NewMigrator(&db.GetSQLDb(), &repo, BuiltinMigrations(), db.Logger());
  if (!migrator) return fail(migrator.error());
  (void)migrator->Verify();
  if (Error err = migrator->Migrate()) return fail(err);
  return {};
}

}  // namespace orvanta::db
