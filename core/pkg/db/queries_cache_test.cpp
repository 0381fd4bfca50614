// The cache's accounting and eviction order, and the log table, against the migrated library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/queries_cache.h"
#include "db/statement_testing.h"
#include "utils/error_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A cache row is identified by type and reference together, so these values only have to differ
// from one another.
constexpr int64_t kSquare = 10, kThumb = 20, kPreview = 30, kChunk = 50;

class CacheTest : public statement_testing::StatementTest {
 protected:
  // A failed put ends this helper alone, since a fatal gtest assertion returns from the function
  // it stands in; the test that called it runs on.
  void Put(int64_t type, int64_t reference, int64_t size, int64_t accessedAt, int64_t part = -1,
           const std::string& extension = ".jpg") {
    Error err = CacheAccessPut(q(), ctx,
                               {.Type = type,
                                .Reference = reference,
                                .Part = part,
                                .Size = size,
                                .AccessedAt = accessedAt,
                                .Extension = extension});
    ASSERT_OK(err);
  }
  // On an error the -1 stands in for the sum. No total of the sizes used here is negative, so the
  // caller's comparison fails as well.
  int64_t Total() {
    auto total = CacheTotalSize(q(), ctx);
    EXPECT_OK(total);
    return total.value_or(-1);
  }
  // (type, reference) of each row, in order.
  static std::vector<std::pair<int64_t, int64_t>> Keys(const std::vector<CacheAccessStat>& rows) {
    std::vector<std::pair<int64_t, int64_t>> out;
    // The order of the rows is kept, so ElementsAre on the result checks the sorting too.
    for (const CacheAccessStat& r : rows) out.emplace_back(r.Type, r.Reference);
    return out;
  }
  using Key = std::pair<int64_t, int64_t>;
};

TEST_F(CacheTest, TotalOfAnEmptyCacheIsZero) {
  EXPECT_EQ(Total(), 0);
  Put(kSquare, 1, 100, 1);
  EXPECT_EQ(Total(), 100);  // never evicted, still counted
  // An Error tests true when something failed, a Result when it holds a value; hence ASSERT_FALSE
  // here and ASSERT_TRUE on results.
  ASSERT_FALSE(CacheDeleteAll(q(), ctx));
  EXPECT_EQ(Total(), 0);
}

// The two kChunk puts fold into one row: 100 + 50 = 150 bytes, the later access time 2000, and
// part and extension of the first put. kThumb with the same reference keeps its own row, so the
// total is 150 + 30 = 180.
TEST_F(CacheTest, PutsOfOneKeyAccumulate) {
  Put(kChunk, 7, 100, 1000, /*part=*/0, ".ts");
  Put(kChunk, 7, 50, 2000, /*part=*/1, ".m4s");
  Put(kThumb, 7, 30, 1500);

  auto rows = CacheGetAllByReference(q(), ctx, 7);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The branch on the type keeps the test independent of the order of the two rows.
  for (const CacheAccessStat& r : *rows) {
    if (r.Type == kChunk) {
      EXPECT_EQ(r.Size, 150);
      EXPECT_EQ(r.AccessedAt, 2000);
      EXPECT_EQ(r.Part, 0);
      EXPECT_EQ(r.Extension, ".ts");
    } else {
      EXPECT_EQ(r.Type, kThumb);
      EXPECT_EQ(r.Size, 30);
    }
  }
  EXPECT_EQ(Total(), 180);
  EXPECT_THAT(CacheGetAllByReference(q(), ctx, 8).value(), IsEmpty());
}

TEST_F(CacheTest, EvictionOrder) {
  Put(kSquare, 1, 10, 100);  // least recently used, but never offered
  Put(kThumb, 2, 10, 200);
  Put(kPreview, 3, 10, 300);
  Put(kChunk, 4, 10, 400);
  Put(kThumb, 5, 10, 500);

  // The limit of 1000 far exceeds the five rows, so kSquare is missing because of its type and not
  // because the list was cut.
  auto keys = CacheEvictableKeys(q(), ctx, 1000);
  ASSERT_OK(keys);
  EXPECT_THAT(Keys(*keys), ElementsAre(Key{kThumb, 2}, Key{kPreview, 3}, Key{kChunk, 4}, Key{kThumb, 5}));

  // A touched row moves behind every row not touched since; a hit on an unknown key is harmless.
  ASSERT_FALSE(CacheTouch(q(), ctx, {.AccessedAt = 600, .Type = kThumb, .Reference = 2}));
  ASSERT_FALSE(CacheTouch(q(), ctx, {.AccessedAt = 700, .Type = kThumb, .Reference = 99}));
  keys = CacheEvictableKeys(q(), ctx, 2);
  ASSERT_TRUE(keys);
  EXPECT_THAT(Keys(*keys), ElementsAre(Key{kPreview, 3}, Key{kChunk, 4}));

  // The full list does include kSquare, ordered by access times 100, 300, 400, 500, 600. Reference
  // 99 is absent: the touch created no row.
  auto all = CacheGetAll(q(), ctx);
  ASSERT_OK(all);
  EXPECT_THAT(Keys(*all),
              ElementsAre(Key{kSquare, 1}, Key{kPreview, 3}, Key{kChunk, 4}, Key{kThumb, 5}, Key{kThumb, 2}));

  // Just the first delete finds a row; the other two must succeed without effect. Five rows of 10
  // bytes less one leave 40.
  ASSERT_FALSE(CacheAccessDelete(q(), ctx, {.Type = kPreview, .Reference = 3}));
  ASSERT_FALSE(CacheAccessDelete(q(), ctx, {.Type = kPreview, .Reference = 3}));
  ASSERT_FALSE(CacheAccessDelete(q(), ctx, {.Type = kChunk, .Reference = 5}));  // other type of a known reference
  EXPECT_EQ(Total(), 40);
}

TEST_F(CacheTest, LogRecords) {
  struct Rec {
    int64_t ts;
    int64_t level;
  };
  for (const Rec& r : {Rec{100, -4}, Rec{200, 8}, Rec{300, 0}, Rec{400, 4}, Rec{500, 12}}) {
    ASSERT_FALSE(InsertLog(q(), ctx, {.Ts = r.ts, .Level = r.level, .Message = "m", .Attributes = "k=v"}));
  }
  // The 4 is the lowest level returned: -4 and 0 drop out, and 12, 4, 8 belong to times 500, 400,
  // 200.
  auto logs = GetLogs(q(), ctx, 4);
  ASSERT_OK(logs);
  std::vector<int64_t> levels;
  for (const Log& l : *logs) levels.push_back(l.Level);
  EXPECT_THAT(levels, ElementsAre(12, 4, 8));  // newest first
  EXPECT_EQ((*logs)[0].Message, "m");
  EXPECT_EQ((*logs)[0].Attributes, "k=v");

  ASSERT_FALSE(CleanUpLogs(q(), ctx, 300));  // a record at the bound stays
  // -4 admits every level inserted above, so the missing times 100 and 200 can only come from the
  // cleanup.
  logs = GetLogs(q(), ctx, -4);
  ASSERT_TRUE(logs);
  std::vector<int64_t> times;
  for (const Log& l : *logs) times.push_back(l.Ts);
  EXPECT_THAT(times, ElementsAre(500, 400, 300));

  ASSERT_FALSE(ClearLogs(q(), ctx));
  EXPECT_THAT(GetLogs(q(), ctx, -100).value(), IsEmpty());
}

}  // namespace
}  // namespace orvanta::db
