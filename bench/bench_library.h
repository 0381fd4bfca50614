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

}  // namespace orvanta::bench
