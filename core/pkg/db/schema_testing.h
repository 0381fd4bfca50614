// Test support for the library schema: a database file in a fresh folder, opened with a
// capturing logger, and migration to a chosen level.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/migrate.h"
#include "db/repo.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::db::schema_testing {

class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest() : tempDir_("library_test"), dir_(tempDir_.Path().string()), path_(tempDir_.Join("data.sqlite")) {}

  // A new handle on the test's file; every handle logs into log_.
  Db Open() {
    auto db = OpenDatabaseConnection(Context::Background(), path_, log_.logger);
    if (!db) throw std::runtime_error(db.error().Text());
    return std::move(*db);
  }

  // The first n built-in migrations.
  static std::vector<Migration> Prefix(size_t n) {
    const auto& all = BuiltinMigrations();
    return {all.begin(), all.begin() + std::ptrdiff_t(n)};
  }

  // Brings the file to the level of `migrations` with a runner of its own, whose repository
  // writes no default settings (as Migrate's).
  Error MigrateWith(const Db& db, std::vector<Migration> migrations) {
    Repo repo(db, log_.logger);
    auto m = NewMigrator(&db.GetSQLDb(), &repo, std::move(migrations), log_.logger);
    if (!m) return m.error();
    return m->Migrate();
  }

  // Runs SQL that must succeed.
  static void MustExec(const Db& db, std::string_view sql) {
    auto r = db.GetSQLDb().ExecContext(Context::Background(), sql);
    ASSERT_OK(r) << "\n" << sql;
  }

  // Log lines (without their time) that contain `part`.
  std::vector<std::string> LogLinesWith(std::string_view part) const {
    std::vector<std::string> out;
    for (const std::string& line : log_.Tails()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  temp_dir_testing::TempDir tempDir_;
  std::string dir_;
  std::string path_;
  slog_testing::Capture log_{slog::LevelDebug};
};

}  // namespace orvanta::db::schema_testing
