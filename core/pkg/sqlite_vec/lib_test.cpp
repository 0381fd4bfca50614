#include "sqlite_vec/lib.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/process_testing.h"
#include "utils/temp_dir_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace orvanta::sqlite_vec {
namespace {

using ::testing::ElementsAre;

TEST(SerializeFloat32, LittleEndianBinary32WithoutHeader) {
  const float v[] = {1.0f, -2.0f, 0.5f};
  EXPECT_THAT(SerializeFloat32(v),
              ElementsAre(0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F));
  EXPECT_TRUE(SerializeFloat32({}).empty());
  const float special[] = {std::numeric_limits<float>::infinity(), -0.0f};
  EXPECT_THAT(SerializeFloat32(special), ElementsAre(0x00, 0x00, 0x80, 0x7F, 0x00, 0x00, 0x00, 0x80));
}

TEST(ExecutableFolder, HoldsTheExtension) {
  auto dir = ExecutableFolder();
  ASSERT_OK(dir);
  EXPECT_EQ(dir->front(), '/');
  EXPECT_NE(dir->back(), '/');
  // The build copies vec0.so next to every executable.
  EXPECT_EQ(access((*dir + "/vec0.so").c_str(), R_OK), 0);
}

std::string queryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return out;
}

TEST(Auto, EveryLaterConnectionHasVec0AndRegisteringAgainIsHarmless) {
  ASSERT_FALSE(Auto());
  ASSERT_FALSE(Auto());
  for (int i = 0; i < 2; i++) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_THAT(queryText(db, "SELECT vec_version()"), ::testing::StartsWith("v"));
    ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE v USING vec0(embedding float[2])", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
}

#if defined(__SANITIZE_ADDRESS__)
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

// Creates a vec0 table with metadata and auxiliary columns in the library at path, writes to it,
// and reads and writes it again over a second connection.
void useTheExtension(const std::string& path) {
  ASSERT_FALSE(Auto());
  sqlite3* first = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &first), SQLITE_OK);
  exec(first,
       "CREATE VIRTUAL TABLE faces USING vec0(embedding float[2], id INTEGER PRIMARY KEY, media_id INTEGER,"
       " representation TEXT, +width FLOAT, cluster_id INTEGER DEFAULT 0, core BOOLEAN DEFAULT FALSE)");
  for (int i = 1; i <= 3; i++) {
    exec(first, "INSERT INTO faces (id, media_id, embedding, representation, width, cluster_id, core) VALUES (" +
                    std::to_string(i) + ", 7, '[1, " + std::to_string(i) + "]', 'face " + std::to_string(i) +
                    "', 0.5, 0, FALSE)");
  }
  sqlite3* second = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &second), SQLITE_OK);
  EXPECT_EQ(queryText(second, "SELECT COUNT(*) FROM faces WHERE media_id = 7"), "3");
  EXPECT_EQ(queryText(second, "SELECT id FROM faces WHERE embedding MATCH '[1, 3]' AND k = 1"), "3");
  exec(second, "INSERT INTO faces (id, media_id, embedding, representation, width, cluster_id, core) VALUES "
               "(4, 8, '[2, 2]', 'face 4', 0.25, 1, TRUE)");
  exec(second, "UPDATE faces SET representation = 'renamed', cluster_id = 2 WHERE id = 1");
  exec(second, "DELETE FROM faces WHERE id = 2");
  sqlite3_close(second);
  sqlite3_close(first);
}

// What the extension leaves behind is no leak that the leak check must suppress: matching a
// suppression costs every test process seconds at its end. A child process of this test binary
// uses the extension and ends; its leak check reports nothing and used no suppression.
TEST(Auto, UsingTheExtensionLeavesNothingForTheLeakCheckToSuppress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  temp_dir_testing::TempDir dir("vec0_leaks");
  const char* lsan = std::getenv("LSAN_OPTIONS");
  process_testing::ScopedEnv env{
      {"LSAN_OPTIONS", std::string(lsan ? lsan : "") + (lsan && *lsan ? ":" : "") + "print_suppressions=1"}};
  EXPECT_EXIT(
      {
        useTheExtension(dir.Join("vec.sqlite"));
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("Suppressions used")));
}
#endif

}  // namespace
}  // namespace orvanta::sqlite_vec
