// The migration runner: brings the library database to the current schema.
//
// The schema is an ordered list of migrations (BuiltinMigrations). Each is applied once, in
// order, in a transaction of its own, and recorded in "dbolve_migrations" (id = its position,
// name, SHA-256 of the SQL it ran with whitespace removed, timestamp). Which migrations are
// pending is decided by the number of recorded rows alone.
//
// Every start first verifies the recorded rows against the list (names and hashes; failures are
// only logged), then applies what is pending. Verification runs each migration's code against a
// hashing Transaction: SQL migrations only hand over their text, while code migrations repeat
// their repository work on the live database, which changes only rows that break their rule.
//
// A Migrator lives for one run and is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/pool.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::db {

class Repo;

// What a migration's code runs its SQL through.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // Runs every statement of `sql` (none when it holds only comments).
  virtual Error Exec(std::string_view sql) = 0;
};

// Collects the SQL handed to it, with blanks, tabs and line breaks removed, and hashes it.
// Exec never fails and runs nothing.
class Verifier final : public Transaction {
 public:
  Error Exec(std::string_view sql) override;
  // SHA-256 of everything collected, as 64 lower-case hexadecimal digits.
  std::string Hash() const;

 private:
  std::string buffer_;
};

struct Migration {
  std::string Name{};
  // What the migration does; SQL goes through the Transaction, repository work through Repo.
  std::function<Error(Transaction&, Repo&)> Code{};
  // Set on rows read back from the table only.
  std::string Timestamp{};
  int64_t idx = 0;
  std::string hash{};
};

// The schema of the library, oldest first. Positions are stored ids: never reorder or remove.
const std::vector<Migration>& BuiltinMigrations();

class Migrator {
 public:
  // Logs every check (DEBUG on success, ERROR on failure) and returns the first failure: the
  // recorded rows cannot be read, more rows are recorded than there are migrations, or a row's
  // name or hash differs from its migration's. None when every check passed. Changes no schema
  // and records nothing.
  Error Verify();
  // Applies the pending migrations in order; stops at the first failure, which is logged and
  // returned ("migration (%d) - %s returned an error: %s"). Fails without applying anything
  // when more rows are recorded than there are migrations.
  Error Migrate();
  // The recorded rows, in id order.
  Result<std::vector<Migration>> Applied();

 private:
  friend Result<Migrator> NewMigrator(Pool*, Repo*, std::vector<Migration>, slog::Logger);
  Migrator(Pool* db, Repo* repo, std::vector<Migration> migrations, slog::Logger log)
      : db_(db), repo_(repo), migrations_(std::move(migrations)), log_(std::move(log)) {}

  Error applyMigration(size_t position, const Migration& m);
  Error verifyMigration(const Migration& applied, const Migration& builtin);

  Pool* db_;
  Repo* repo_;
  std::vector<Migration> migrations_;
  slog::Logger log_;
};

// Pings the database and creates "dbolve_migrations" when missing. Errors: "received a nil db
// parameter", "dbolve: Could not connect to db, <error>", "dbolve: Could not create migration
// table: <error>". The pool and `repo` (handed to every migration's code) must outlive it.
Result<Migrator> NewMigrator(Pool* db, Repo* repo, std::vector<Migration> migrations, slog::Logger log);

// Fails unless `version` (vec_version(): "v0.1.9") is a sqlite-vec recent enough for the face
// table of the schema: metadata and auxiliary columns of vec0 and k-nearest queries by "k = ?".
Error CheckVecVersion(std::string_view version);

// Migrates `db` with the built-in list: checks that sqlite-vec is recent enough for the schema,
// builds a repository for the code migrations (one that writes no default settings: the table
// may not exist yet; NewRepo writes them afterwards), verifies, then applies what is pending.
// Errors come back as "failed to migrate local database <path>: <cause>".
Error Migrate(const Db& db);

}  // namespace orvanta::db
