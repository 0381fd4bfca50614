// Test support for the repository: every repository test runs on a copy of the migrated library
// (library_testing.h) with a Repo over it, sealing secrets with a protector over a key file in a
// temporary folder, reading a settable clock and logging into memory at every level.
//
//   class RepoSyncFolderTest : public repo_testing::RepoFixture {};
//   TEST_F(RepoSyncFolderTest, ...) { MustExec("INSERT ..."); EXPECT_EQ(repo->..., ...); }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/protect.h"
#include "db/connection.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "utils/clock_testing.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::db::repo_testing {

class RepoFixture : public ::testing::Test {
 protected:
  // The clock's time when a test starts.
  static Time StartTime() { return Time::Unix(1714557600, 500'000'000); }  // 2024-05-01T10:00:00.5Z

  // Another repository over the same library and protector, with caches of its own.
  std::shared_ptr<Repo> NewRepoOverLibrary() { return NewRepo(lib.Db(), log.logger, protector, clock); }

  // Runs SQL directly on the library, past the repository's lock and caches.
  template <class... A>
  void MustExec(std::string_view sql, const A&... args) {
    auto r = lib.Db().ExecContext(Context::Background(), sql, args...);
    ASSERT_OK(r) << "\n" << sql;
  }

  // The one value of a query run directly on the library; T{} after a failed assertion.
  template <class T, class... A>
  T Scalar(std::string_view sql, const A&... args) {
    T v{};
    Error err = lib.Db().QueryRowContext(Context::Background(), sql, args...).Scan(v);
    EXPECT_OK(err) << sql;
    return v;
  }

  // Every row of a query run directly on the library, each scanned into one T; a failed scan
  // still adds its row.
  template <class T, class... A>
  std::vector<T> ScanAll(std::string_view sql, const A&... args) {
    std::vector<T> out;
    auto rows = lib.Db().QueryContext(Context::Background(), sql, args...);
    EXPECT_OK(rows) << sql;
    while (rows && rows->Next()) EXPECT_OK(rows->Scan(out.emplace_back()));
    return out;
  }

  // The stored value of a setting as the table holds it; nullopt when it has no row.
  std::optional<std::string> StoredSetting(const std::string& key) {
    std::optional<std::string> v;
    Error err = lib.Db().QueryRowContext(Context::Background(), "SELECT value FROM settings WHERE key = ?", key).Scan(v);
    if (IsNoRowsError(err)) return std::nullopt;
    EXPECT_OK(err) << key;
    return v;
  }

  // Log lines (without their time) that contain `part`.
  std::vector<std::string> LogLinesWith(std::string_view part) const {
    std::vector<std::string> out;
    for (const std::string& line : log.Tails()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  Context ctx;
  slog_testing::Capture log{slog::Level(-8)};
  temp_dir_testing::TempDir keys{"repo_keys"};
  library_testing::LibraryCopy lib;
  std::shared_ptr<crypto::KeyFileProtector> protector =
      std::make_shared<crypto::KeyFileProtector>(keys.Join("protection.key"));
  std::shared_ptr<clock_testing::SettableClock> clock = std::make_shared<clock_testing::SettableClock>(StartTime());
  std::shared_ptr<Repo> repo = NewRepo(lib.Db(), log.logger, protector, clock);
};

}  // namespace orvanta::db::repo_testing
