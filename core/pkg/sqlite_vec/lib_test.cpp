#include "sqlite_vec/lib.h"
#include "utils/error_testing.h"
#include "utils/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cmath>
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

}  // namespace
}  // namespace orvanta::sqlite_vec
