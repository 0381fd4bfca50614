// Library database: single inserts in autocommit and inside one transaction, and lookups by
// primary key through a prepared statement and through a named statement. A file database in
// WAL mode, as the library runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "db/database.h"

namespace {

using namespace orvanta;
using namespace orvanta::db;

constexpr ExecQuery insertRow = R"(-- name: InsertRow :exec
INSERT INTO item (name, data) VALUES (?, ?)
)";
constexpr OneQuery getName = R"(-- name: GetName :one
SELECT name FROM item WHERE id = ?
)";

struct InsertRowParams {
  std::string Name;
  Bytes Data;
  ORVANTA_DB_FIELDS(Name, Data)
};

// Owns a temporary folder and the database in it. Each benchmark function makes its own, so every
// run starts from an empty item table and ids count up from 1.
class BenchDb {
 public:
  BenchDb() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "db_bench.XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable string, and creates the folder.
    dir_ = mkdtemp(tmpl.data());
    db_.emplace(OpenDatabaseConnection(Context(), DefaultDatabase(dir_), slog::Logger()).value());
    (void)db_->ExecContext(Context(), "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL, data BYTEA)");
  }
  // The database is closed before its folder is deleted, so no connection still holds the files.
  ~BenchDb() {
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  Db& db() { return *db_; }

 private:
  std::string dir_;
  std::optional<Db> db_;
};

const InsertRowParams kRow{"IMG_0001.JPG", Bytes(64, 0x5A)};

void BM_InsertAutocommit(benchmark::State& state) {
  BenchDb b;
  for (auto _ : state) {
    // No transaction is open here, so SQLite commits each row by itself and that cost is part of
    // every iteration.
    if (Error err = b.db().Exec(Context(), insertRow, kRow)) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertAutocommit);

void BM_InsertInOneTransaction(benchmark::State& state) {
  BenchDb b;
  // The timing loop sits inside the callback, so all iterations share one transaction; what Tx
  // does before and after the callback is not timed.
  Error err = Tx(b.db(), [&](Db& tx) {
    for (auto _ : state) {
      if (Error e = tx.Exec(Context(), insertRow, kRow)) return e;
    }
    return Error();
  });
  if (err) state.SkipWithError(err.Text().c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertInOneTransaction);

constexpr int64_t kRows = 10000;

// The inserts give no id, so SQLite numbers the rows 1 to kRows, the range the lookups draw from.
void fill(Db& db) {
  (void)Tx(db, [](Db& tx) {
    for (int64_t i = 0; i < kRows; i++) {
      if (Error e = tx.Exec(Context(), insertRow, kRow)) return e;
    }
    return Error();
  });
}

void BM_LookupPrepared(benchmark::State& state) {
  BenchDb b;
  fill(b.db());
  // Prepared once before the loop, so iterations time only binding, stepping and scanning.
  auto stmt = b.db().PrepareContext(Context(), "SELECT name FROM item WHERE id = ?");
  if (!stmt) return state.SkipWithError(stmt.error().Text().c_str());
  int64_t id = 0;
  std::string name;
  for (auto _ : state) {
    // Jumps around the table yet stays within 1 to kRows: 0 gives 1, then 7920, then 8481.
    id = id * 7919 % kRows + 1;
    if (Error err = stmt->QueryRowContext(Context(), id).Scan(name)) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(name);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupPrepared);

void BM_LookupNamed(benchmark::State& state) {
  BenchDb b;
  fill(b.db());
  int64_t id = 0;
  for (auto _ : state) {
    // Same id sequence as in BM_LookupPrepared, so both benchmarks read the same rows in the same
    // order.
    id = id * 7919 % kRows + 1;
    auto name = b.db().One<std::string>(Context(), getName, id);
    if (!name) state.SkipWithError(name.error().Text().c_str());
    benchmark::DoNotOptimize(name);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNamed);

}  // namespace
