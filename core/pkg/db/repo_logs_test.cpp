// The log table through the repository: times, the level filter and the three-day bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/repo.h"
#include "db/repo_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exercises the log operations end to end: rows go in through InsertLog and come back through
// GetLogs, so conversion, filter and order are checked together. The fixture supplies the
// repository, its context and a clock that moves when a test advances it, which lets the cleanup
// bound be hit to the microsecond.
class RepoLogsTest : public repo_testing::RepoFixture {
 protected:
  // The Ts of every row, newest first.
  std::vector<int64_t> Stored() {
    std::vector<int64_t> out;
    // The lowest possible level lets rows with negative levels through too, so nothing is filtered
    // out.
    auto rows = repo->GetLogs(ctx, std::numeric_limits<int64_t>::min());
    EXPECT_OK(rows);
    for (const Log& l : rows.value_or(std::vector<Log>{})) out.push_back(l.Ts);
    return out;
  }
};

TEST_F(RepoLogsTest, TimesAreStoredInMicrosecondsSinceTheUnixEpoch) {
  ASSERT_OK(repo->InsertLog(ctx, Time::Unix(1), 4, "one second", "a=1"));
  // 02:00:02 at an offset of two hours is 00:00:02 UTC, and 1'999 ns drops to 1 microsecond:
  // 2'000'001.
  ASSERT_OK(repo->InsertLog(ctx, Time::Date(1970, 1, 1, 2, 0, 2, 1'999, 2 * 3600), 4, "two", ""));
  // One nanosecond before the epoch: -1'000'000 + 999'999 gives -1, so times before 1970 round
  // down, not towards zero.
  ASSERT_OK(repo->InsertLog(ctx, Time::Unix(-1, 999'999'999), 4, "before", ""));

  auto rows = repo->GetLogs(ctx, 0);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Ts, 2'000'001);
  EXPECT_EQ((*rows)[1].Ts, 1'000'000);
  EXPECT_EQ((*rows)[1].Level, 4);
  EXPECT_EQ((*rows)[1].Message, "one second");
  EXPECT_EQ((*rows)[1].Attributes, "a=1");
  EXPECT_EQ((*rows)[2].Ts, -1);
}

TEST_F(RepoLogsTest, GetLogsTakesTheMinimumLevelAndUpNewestFirst) {
  const struct {
    int64_t ts, level;
  } rows[] = {{10, 0}, {20, 4}, {30, 8}, {40, 3}, {50, 4}, {60, -4}};
  for (const auto& r : rows) ASSERT_OK(repo->InsertLog(ctx, Time::Unix(r.ts), r.level, "m", ""));

  auto logs = repo->GetLogs(ctx, 4);
  ASSERT_OK(logs);
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const Log& l : *logs) got.emplace_back(l.Ts / 1'000'000, l.Level);
  EXPECT_THAT(got, ElementsAre(std::pair<int64_t, int64_t>{50, 4}, std::pair<int64_t, int64_t>{30, 8},
                               std::pair<int64_t, int64_t>{20, 4}));

  ASSERT_OK(repo->ClearLogs(ctx));
  EXPECT_THAT(Stored(), IsEmpty());
}

TEST_F(RepoLogsTest, CleanupKeepsTheRowAtTheBoundAndDropsOlderOnes) {
  const Time bound = StartTime().Add(-std::chrono::hours(72));
  const std::chrono::microseconds us(1);
  ASSERT_OK(repo->InsertLog(ctx, bound.Add(-us), 4, "older", ""));
  ASSERT_OK(repo->InsertLog(ctx, bound, 4, "at the bound", ""));
  ASSERT_OK(repo->InsertLog(ctx, StartTime(), 4, "now", ""));
  const int64_t boundMicros = bound.Unix() * 1'000'000 + bound.Nanosecond() / 1'000;

  ASSERT_OK(repo->CleanupLogs(ctx));
  EXPECT_THAT(Stored(), ElementsAre(boundMicros + 72LL * 3600 * 1'000'000, boundMicros));

  // One microsecond later the bound has passed the row that sat exactly on it, so only the newest
  // row stays.
  clock->Advance(us);
  ASSERT_OK(repo->CleanupLogs(ctx));
  EXPECT_THAT(Stored(), ElementsAre(boundMicros + 72LL * 3600 * 1'000'000));
}

}  // namespace
}  // namespace orvanta::db
