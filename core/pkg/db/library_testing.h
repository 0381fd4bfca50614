// Test and benchmark support (no GoogleTest): a migrated library file for every test, copied
// from one template that is migrated once per binary (migrating costs more than most tests
// together).
//
//   LibraryCopy lib;                      // a fresh copy in a folder of its own
//   auto n = CountMedia(lib.Db(), ctx);   // the handle, as the program would open it
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/database.h"
#include "db/migrate.h"
#include "utils/slog.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::db::library_testing {

// The template: a library file brought to the current schema by Migrate, closed (so everything
// is in the one file), in a folder that lives as long as the test binary. Made on first use;
// thread-safe. Throws when it cannot be made: no library test can run without it.
inline const std::string& MigratedTemplate() {
  static temp_dir_testing::TempDir dir("library_template");
  static const std::string path = [] {
    std::string p = dir.Join("data.sqlite");
    auto db = OpenDatabaseConnection(Context::Background(), p, slog::Logger());
    if (!db) throw std::runtime_error(db.error().Text());
    if (Error err = Migrate(*db)) throw std::runtime_error(err.Text());
    if (Error err = db->Close()) throw std::runtime_error(err.Text());
    return p;
  }();
  return path;
}

// A copy of the template in a fresh folder, opened with `logger`; the folder goes with it.
class LibraryCopy {
 public:
  explicit LibraryCopy(slog::Logger logger = {}) : dir_("library_test") {
    path_ = dir_.Join("data.sqlite");
    std::filesystem::copy_file(MigratedTemplate(), path_);
    auto db = OpenDatabaseConnection(Context::Background(), path_, std::move(logger));
    if (!db) throw std::runtime_error(db.error().Text());
    db_.emplace(std::move(*db));
  }
  ~LibraryCopy() {
    if (db_) (void)db_->Close();
  }
  LibraryCopy(const LibraryCopy&) = delete;
  LibraryCopy& operator=(const LibraryCopy&) = delete;

  db::Db& Db() const { return *db_; }
  const std::string& Path() const { return path_; }

 private:
  temp_dir_testing::TempDir dir_;
  std::string path_;
  mutable std::optional<db::Db> db_;
};

}  // namespace orvanta::db::library_testing
