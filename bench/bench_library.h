// Support for the benchmarks that run on a library file: a migrated library in a temporary folder
// with a repository over it, seeded by the benchmark. Any failure aborts, since a benchmark has
// no test to fail.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/database.h"
#include "db/migrate.h"
#include "db/repo.h"
#include "utils/bytes.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::bench {

class BenchLibrary {
 public:
  // Migrates "data.sqlite" in a new folder "<temp>/<prefix>.XXXXXX", runs seed on it, then builds
  // the repository over it. With tz, sets the process's TZ to it first.
  BenchLibrary(const std::string& prefix, const std::function<void(db::Db&)>& seed, const char* tz = nullptr) {
    if (tz) {
      setenv("TZ", tz, 1);
      tzset();
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    auto opened = db::OpenDatabaseConnection(Context::Background(), dir_ + "/data.sqlite", slog::Logger());
    if (!opened || db::Migrate(*opened)) std::abort();
    db_.emplace(std::move(*opened));
    seed(*db_);
    repo_ = db::NewRepo(*db_, slog::Logger());
  }
  // Closes the repository and the database, and removes the folder.
  ~BenchLibrary() {
    repo_.reset();
    if (db_) (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  BenchLibrary(const BenchLibrary&) = delete;
  BenchLibrary& operator=(const BenchLibrary&) = delete;

  db::Db& Handle() { return *db_; }
  const std::shared_ptr<db::Repo>& Repo() const { return repo_; }

 private:
  std::string dir_;
  std::optional<db::Db> db_;
  std::shared_ptr<db::Repo> repo_;
};

// Aborts with the error's text when a seeding statement failed.
inline void MustSeed(const Result<int64_t>& r) {
  if (r) return;
  fprintf(stderr, "seed: %s\n", r.error().Text().c_str());
  std::abort();
}

// Seeds the grid benchmarks' timeline of `rows` media: one every 5 minutes from 2015 on, stored in
// UTC, a third of them videos; 88% uploaded, 4% queued, 4% trashed, 2% hidden, 2% from received
// shares; every 500th without a capture time (sorted below all others). Each carries metaData, or
// 300 random bytes when it is empty.
inline void SeedTimeline(db::Db& db, int64_t rows, const Bytes& metaData = {}) {
  const std::optional<Bytes> given = metaData.empty() ? std::nullopt : std::optional<Bytes>(metaData);
  MustSeed(db.ExecContext(Context::Background(), R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
      INSERT INTO media (ts, meta_data, type, state, hidden, from_share, local_size, file_name, sort_order)
      SELECT CASE WHEN i % 500 = 0 THEN NULL ELSE datetime(1420070400 + i * 300, 'unixepoch') || '+00:00' END,
             COALESCE(?, randomblob(300)),
             i % 3,
             CASE WHEN i % 25 = 1 THEN -5 WHEN i % 25 = 2 THEN 2 ELSE 1 END,
             i % 50 = 3,
             i % 50 = 4,
             1000 + i % 100000,
             'IMG_' || i || '.jpg',
             CASE WHEN i % 500 = 0 THEN i ELSE ((1420070400 + i * 300 + 2208988800) << 30) | i END
      FROM n;
    )",
                          rows, given));
}

}  // namespace orvanta::bench
