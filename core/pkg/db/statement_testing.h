// Test support for the statements on collections, labels, users, settings, sync folders, the
// cache and the log: the library of MediaTest, with every table these statements touch emptied
// before each test (the default settings included) and ids starting at 1.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "db/media_testing.h"
#include "utils/error_testing.h"
#include "utils/time.h"

namespace orvanta::db::statement_testing {

class StatementTest : public media_testing::MediaTest {
 protected:
  void SetUp() override {
    auto r = Library().ExecContext(ctx, R"(
      DELETE FROM search_label; DELETE FROM settings; DELETE FROM sync_folder; DELETE FROM cache_access_stat;
      DELETE FROM log; DELETE FROM face_cluster_exclusions;
      DELETE FROM sqlite_sequence WHERE name IN ('collection', 'search_label', 'sync_folder');
    )");
    ASSERT_OK(r);
  }

  // A number read with plain SQL, so that checks do not depend on the statements tested.
  int64_t Number(std::string_view sql) {
    int64_t n = -1;
    Error err = Library().QueryRowContext(ctx, sql).Scan(n);
    EXPECT_OK(err) << "\n" << sql;
    return n;
  }

  void MustExec(std::string_view sql) {
    auto r = Library().ExecContext(ctx, sql);
    ASSERT_OK(r) << "\n" << sql;
  }

  // SQLite's extended result code carried by err; 0 when it carries none.
  static int SqliteCode(const Error& err) {
    const SqliteError* e = As<SqliteError>(err);
    return e ? e->ExtendedCode : 0;
  }

  // Minute `minute` of a fixed day in UTC: stored texts then sort like the instants.
  static Time At(int minute) { return Time::Date(2024, 3, 9, 14, minute, 0, 0, 0); }
};

}  // namespace orvanta::db::statement_testing
