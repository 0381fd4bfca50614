// A migrated library database in a temporary folder, for the database benchmarks that fill their
// own rows. The folder is removed when the object ends; error() holds a failed migration's text.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "db/database.h"
#include "db/migrate.h"
#include "utils/slog.h"

namespace orvanta::bench_support {

class MigratedLibrary {
 public:
  MigratedLibrary() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "db_library_bench.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    db_.emplace(db::OpenDatabaseConnection(Context(), db::DefaultDatabase(dir_), slog::Logger()).value());
    if (Error err = db::Migrate(*db_)) error_ = err.Text();
  }
  ~MigratedLibrary() {
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  MigratedLibrary(const MigratedLibrary&) = delete;
  MigratedLibrary& operator=(const MigratedLibrary&) = delete;

  db::Db& db() { return *db_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::optional<db::Db> db_;
  std::string error_;
};

}  // namespace orvanta::bench_support
