// The file cache's accounting through the repository: access times on the repository's clock,
// accumulation, eviction order and totals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/repo.h"
#include "db/repo_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using Key = std::pair<int64_t, int64_t>;

// 2024-10-10 10:10:00 UTC, the origin of the access times.
const Time kEpoch = Time::Date(2024, 10, 10, 10, 10, 0, 0, 0);

// Drives the repository with a clock set by hand, so access times, and with them the eviction
// order, are exact numbers. The helpers reduce results to plain values and report a failed call as
// a test failure on the way.
class RepoCacheTest : public repo_testing::RepoFixture {
 protected:
  // Sets the clock `micros` microseconds after the epoch.
  void At(int64_t micros) { clock->Set(kEpoch.Add(std::chrono::microseconds(micros))); }

  // Puts without a part or extension use part 0 and ".webp". The entry takes its time from the
  // last At, so At has to come first where order matters.
  void Put(int64_t type, int64_t reference, int64_t size, int64_t part = 0, const std::string& extension = ".webp") {
    ASSERT_OK(repo->CachePut(ctx, type, reference, part, size, extension));
  }

  using Mode = Repo::CacheRecordMode;
  // Hands back the whole Result, because the tests look at both the total and the error text.
  Result<int64_t> Record(Mode mode, int64_t type, int64_t reference, int64_t part, int64_t size) {
    return repo->CacheRecord(ctx, mode, type, reference, part, size, "m4s");
  }

  std::vector<CacheAccessStat> Rows(int64_t reference) {
    auto rows = repo->CacheGetAllByReference(ctx, reference);
    EXPECT_OK(rows);
    return rows.value_or(std::vector<CacheAccessStat>{});
  }

  // Keeps the order in which the repository returned the rows, so ElementsAre can check the
  // eviction order.
  std::vector<Key> Evictable(int64_t limit) {
    auto rows = repo->CacheGetEvictableKeys(ctx, limit);
    EXPECT_OK(rows);
    std::vector<Key> out;
    for (const CacheAccessStat& r : rows.value_or(std::vector<CacheAccessStat>{})) out.emplace_back(r.Type, r.Reference);
    return out;
  }

  int64_t Total() {
    auto total = repo->CacheGetTotalSize(ctx);
    EXPECT_OK(total);
    // No sum of the sizes used here is negative, so -1 cannot be mistaken for an empty cache.
    return total.value_or(-1);
  }
};

TEST_F(RepoCacheTest, AccessTimesAreWholeMicrosecondsSinceTheCacheEpoch) {
  const struct {
    Time now;
    int64_t stored;
  } cases[] = {
      {Time::Date(2024, 10, 10, 10, 10, 1, 0, 0), 1'000'000},
      {Time::Date(2024, 10, 10, 12, 10, 0, 1'999, 2 * 3600), 1},  // the same instant at +02:00, ns truncated
      {kEpoch, 0},
  };
  // A fresh reference per case keeps the puts apart; with a shared one they would add up in a
  // single row.
  int64_t reference = 1;
  for (const auto& c : cases) {
    clock->Set(c.now);
    Put(70, reference, 1);
    auto rows = Rows(reference);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].AccessedAt, c.stored) << c.now.RFC3339();
    ++reference;
  }
}

TEST_F(RepoCacheTest, PutsOfOneKeyAddUpAndKeepTheFirstPartAndExtension) {
  At(100);
  Put(70, 5, 100, /*part=*/1, ".ts");
  At(200);
  Put(70, 5, 50, /*part=*/2, ".m4s");

  auto rows = Rows(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Type, 70);
  // The sizes add up, 100 + 50, and the time is that of the second put, but the part and extension
  // below are still those of the first.
  EXPECT_EQ(rows[0].Size, 150);
  EXPECT_EQ(rows[0].AccessedAt, 200);
  EXPECT_EQ(rows[0].Part, 1);
  EXPECT_EQ(rows[0].Extension, ".ts");
}

TEST_F(RepoCacheTest, ReplaceSetsTheRowToOneEntry) {
  At(100);
  ASSERT_OK(repo->CacheReplace(ctx, 30, 5, -1, 100, "webp"));
  At(200);
  Put(30, 6, 7);
  // The same key again with a smaller size: adding would give 140, replacing gives 40.
  ASSERT_OK(repo->CacheReplace(ctx, 30, 5, -1, 40, "jpg"));

  auto rows = Rows(5);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Size, 40);
  EXPECT_EQ(rows[0].Part, -1);
  EXPECT_EQ(rows[0].Extension, "jpg");
  EXPECT_EQ(rows[0].AccessedAt, 200);
  EXPECT_EQ(Total(), 47);  // the other medium's row is untouched
}

TEST_F(RepoCacheTest, TouchRenewsTheAccessTimeAndDeleteRemovesTheRow) {
  At(10);
  Put(20, 1, 5);
  Put(30, 1, 6);
  At(99);
  ASSERT_OK(repo->CacheTouch(ctx, 20, 1));
  ASSERT_OK(repo->CacheDelete(ctx, 30, 1));

  auto rows = Rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Type, 20);
  EXPECT_EQ(rows[0].AccessedAt, 99);

  // Pairs without a row: no error, nothing changes.
  EXPECT_OK(repo->CacheTouch(ctx, 30, 1));
  EXPECT_OK(repo->CacheDelete(ctx, 20, 2));
  EXPECT_EQ(Rows(1).size(), 1u);
  EXPECT_THAT(Rows(2), IsEmpty());
}

// The puts are not made in the order of their times: type 40 at 3 comes before type 11 at 2. A
// list in insertion order would therefore fail.
TEST_F(RepoCacheTest, EvictionOffersOnlyTypesAboveTenLeastRecentlyUsedFirst) {
  At(1);
  Put(10, 1, 1000);  // square thumbnails: never evicted, even when oldest
  Put(5, 2, 1000);
  At(3);
  Put(40, 3, 1);
  At(2);
  Put(11, 4, 1);
  At(4);
  Put(70, 5, 1);

  EXPECT_THAT(Evictable(1000), ElementsAre(Key{11, 4}, Key{40, 3}, Key{70, 5}));
  // The limit cuts the list after it is ordered, so the two oldest remain.
  EXPECT_THAT(Evictable(2), ElementsAre(Key{11, 4}, Key{40, 3}));

  // A touched entry moves to the end.
  At(5);
  // The time of type 11 goes from 2 to 5, past the 4 of type 70.
  ASSERT_OK(repo->CacheTouch(ctx, 11, 4));
  EXPECT_THAT(Evictable(1000), ElementsAre(Key{40, 3}, Key{70, 5}, Key{11, 4}));
}

TEST_F(RepoCacheTest, TotalsCountEveryTypeAndAnEmptyTableIsZero) {
  EXPECT_EQ(Total(), 0);
  Put(10, 1, 3);
  Put(70, 1, 4);
  EXPECT_EQ(Total(), 7);
  Put(70, 2, 5);

  std::vector<Key> keys;
  for (const CacheAccessStat& r : Rows(1)) keys.emplace_back(r.Type, r.Reference);
  EXPECT_THAT(keys, UnorderedElementsAre(Key{10, 1}, Key{70, 1}));

  ASSERT_OK(repo->CacheDeleteAll(ctx));
  EXPECT_EQ(Total(), 0);
  EXPECT_THAT(Rows(1), IsEmpty());
  EXPECT_THAT(Rows(2), IsEmpty());
}

// The total runs through 300, 370, 400, 220, 1000, 1005, 1005, 905, 911, 0, 64, 100, 114 and 70.
// The replacements subtract the old size first: 400 - 300 + 120 = 220. The direct UPDATE, 5 to 11,
// must move the total as well, so keeping it cannot be left to the repository's methods alone.
TEST_F(RepoCacheTest, TheKeptTotalFollowsEveryWriteOfTheRows) {
  // Each write through the repository and directly on the table, then the kept total against
  // the sum of the rows.
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"put", [&] { Put(40, 1, 300); }},
      {"another part", [&] { ASSERT_OK(repo->CachePut(ctx, 50, 2, 0, 70, "ts")); }},
      {"a part added", [&] { ASSERT_OK(repo->CachePut(ctx, 50, 2, 1, 30, "ts")); }},
      {"replaced smaller", [&] { ASSERT_OK(repo->CacheReplace(ctx, 40, 1, -1, 120, "webp")); }},
      {"replaced larger", [&] { ASSERT_OK(repo->CacheReplace(ctx, 40, 1, -1, 900, "webp")); }},
      {"square", [&] { Put(10, 3, 5); }},
      {"touched", [&] { ASSERT_OK(repo->CacheTouch(ctx, 40, 1)); }},
      {"deleted", [&] { ASSERT_OK(repo->CacheDelete(ctx, 50, 2)); }},
      {"size set on the table", [&] { MustExec("UPDATE cache_access_stat SET size = 11 WHERE type = 10"); }},
      {"all deleted", [&] { ASSERT_OK(repo->CacheDeleteAll(ctx)); }},
      {"put again", [&] { Put(70, 9, 64); }},
      {"recorded as a part", [&] { EXPECT_EQ(Record(Mode::Add, 50, 4, 0, 36).value_or(-1), 100); }},
      {"recorded as a part added", [&] { EXPECT_EQ(Record(Mode::Add, 50, 4, 1, 14).value_or(-1), 114); }},
      {"recorded as a replacement", [&] { EXPECT_EQ(Record(Mode::Replace, 50, 4, -1, 6).value_or(-1), 70); }},
  };
  // The steps build on one another, so their order matters. The sum is taken from the rows
  // themselves, and the name tells which write broke the agreement.
  for (const auto& [name, write] : writes) {
    write();
    EXPECT_EQ(Total(), Scalar<int64_t>("SELECT COALESCE(SUM(size), 0) FROM cache_access_stat")) << name;
  }
  // 64 from the put of type 70 plus the 6 that replaced the two parts of type 50.
  EXPECT_EQ(Total(), 70);
  // The first recording stored part 0; the replacement overwrote it with -1.
  EXPECT_EQ(Scalar<int64_t>("SELECT part FROM cache_access_stat WHERE type = 50 AND reference = 4"), -1);

  // A recording that fails leaves the rows and the total as they were.
  MustExec("CREATE TRIGGER refuse BEFORE UPDATE ON cache_access_stat BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The key already has a row, so the recording reaches the UPDATE trigger. CacheRecord passes the
  // error on unwrapped, so the text is exactly the trigger's.
  EXPECT_EQ(Record(Mode::Replace, 50, 4, -1, 1000).error().Text(), "refused");
  EXPECT_EQ(Total(), 70);
}

// Rows of 10 and 20 exist and a recording adds 5. The trigger refuses to delete reference 2, so
// one deletion of the callback succeeds and the other fails inside the same transaction.
TEST_F(RepoCacheTest, WhatARecordingsCallbackDeletesCommitsWithTheRecording) {
  At(1);
  Put(40, 1, 10);
  At(2);
  Put(40, 2, 20);
  MustExec(R"(CREATE TRIGGER keep BEFORE DELETE ON cache_access_stat WHEN OLD.reference = 2
              BEGIN SELECT RAISE(ABORT, 'kept'); END)");
  At(3);
  auto record = [&](int64_t reference, const std::function<void(Repo::CacheRecordTx&, int64_t)>& then) {
    // The measured size is 5 whatever the reference, so the totals depend only on which rows
    // exist.
    return repo->CacheRecordMeasured(
        ctx, Mode::Replace, 40, reference, -1, [] { return std::optional<int64_t>(5); }, "webp", then);
  };
  int64_t seen = -1;
  std::vector<Key> listed;
  auto total = record(3, [&](Repo::CacheRecordTx& tx, int64_t t) {
    seen = t;
    // Read inside the transaction: the uncommitted reference 3 is listed already, last because its
    // time is the latest.
    auto rows = tx.EvictableKeys(10);
    ASSERT_OK(rows);
    for (const CacheAccessStat& r : *rows) listed.emplace_back(r.Type, r.Reference);
    EXPECT_OK(tx.Delete(40, 1));
    // A refused deletion undoes itself alone.
    EXPECT_EQ(tx.Delete(40, 2).Text(), "kept");
  });
  // 10 + 20 + 5. Deleting reference 1 brings the committed total down to 25, which the last check
  // of this part sees.
  EXPECT_EQ(total.value_or(-1), 35);  // after the recording, before the deletions
  EXPECT_EQ(seen, 35);
  EXPECT_THAT(listed, ElementsAre(Key{40, 1}, Key{40, 2}, Key{40, 3}));
  EXPECT_THAT(Evictable(10), ElementsAre(Key{40, 2}, Key{40, 3}));
  EXPECT_EQ(Total(), 25);

  // A recording that fails runs no callback.
  MustExec("CREATE TRIGGER refuse BEFORE INSERT ON cache_access_stat BEGIN SELECT RAISE(ABORT, 'refused'); END");
  bool ran = false;
  // Reference 4 has no row yet, so the recording has to insert and meets the new trigger.
  EXPECT_EQ(record(4, [&](Repo::CacheRecordTx&, int64_t) { ran = true; }).error().Text(), "refused");
  EXPECT_FALSE(ran);
  EXPECT_EQ(Total(), 25);
}

TEST_F(RepoCacheTest, AKeptTotalThatDisagreesWithTheRowsIsCorrectedByTheFirstRead) {
  Put(40, 1, 300);
  Put(70, 2, 4000);
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case cases[] = {
      {"wrong", "UPDATE cache_access_total SET size = 5"},
      {"missing", "DELETE FROM cache_access_total"},
  };
  // Both cases start from rows of 300 and 4000 that add up to 4300, and each restores that state
  // at its end for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MustExec(c.damage);
    log.writer->Clear();
    // The check runs once per repository, so a new one is needed for the damage to be noticed.
    auto started = NewRepoOverLibrary();
    auto total = started->CacheGetTotalSize(ctx);
    ASSERT_OK(total);
    EXPECT_EQ(*total, 4300);
    EXPECT_EQ(LogLinesWith("cache total size corrected").size(), 1u);
    // Once per repository: the next read takes the kept total as it is.
    MustExec("UPDATE cache_access_total SET size = size + 1");
    EXPECT_EQ(started->CacheGetTotalSize(ctx).value_or(0), 4301);
    MustExec("UPDATE cache_access_total SET size = size - 1");
    // Later writes move the corrected total.
    ASSERT_OK(started->CacheDelete(ctx, 40, 1));
    // 4300 - 300: the delete moved the total from its corrected value, not from the damaged one.
    EXPECT_EQ(Total(), 4000);
    Put(40, 1, 300);
  }
  // A recording as the first call corrects the total before it counts its own row.
  MustExec("UPDATE cache_access_total SET size = 5");
  log.writer->Clear();
  auto recording = NewRepoOverLibrary();
  // 5 is corrected to 4300 first, then the recording adds its 10.
  EXPECT_EQ(recording->CacheRecord(ctx, Repo::CacheRecordMode::Add, 40, 3, -1, 10, "webp").value_or(-1), 4310);
  EXPECT_EQ(LogLinesWith("cache total size corrected").size(), 1u);
  // Removes the extra row so that rows and total agree on 4300 for the last check.
  ASSERT_OK(recording->CacheDelete(ctx, 40, 3));

  // A total that agrees is left alone, without a word.
  log.writer->Clear();
  EXPECT_EQ(NewRepoOverLibrary()->CacheGetTotalSize(ctx).value_or(0), 4300);
  EXPECT_THAT(LogLinesWith("cache total"), IsEmpty());
}

// The query is written out here, so the test speaks for the eviction query only while the two
// texts agree.
TEST_F(RepoCacheTest, EvictionCandidatesComeFromTheAccessTimeIndex) {
  // Without it every store beyond the limit sorts every evictable row.
  std::string plan;
  auto rows = lib.Db().QueryContext(
      ctx,
      "EXPLAIN QUERY PLAN SELECT type, reference, part, size, accessed_at, extension FROM cache_access_stat "
      "WHERE type > 10 ORDER BY accessed_at ASC LIMIT ?",
      int64_t{1000});
  ASSERT_OK(rows);
  while (rows->Next()) {
    // SQLite's plan rows have four columns; only the detail text is of interest.
    int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    ASSERT_OK(rows->Scan(id, parent, unused, detail));
    plan += detail + "\n";
  }
  EXPECT_THAT(plan, HasSubstr("USING INDEX idx_cache_access_evictable")) << plan;
  // SQLite reports a separate sort as a temporary B-tree. Without one the rows leave the index in
  // order, and the LIMIT can stop the scan early.
  EXPECT_THAT(plan, Not(HasSubstr("TEMP B-TREE"))) << plan;
}

}  // namespace
}  // namespace orvanta::db
