// The repository's frame: its lock through Read and Write.
#include "db/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace orvanta::db {
namespace {

std::unique_ptr<Repo> memoryRepo() {
  auto db = OpenDatabaseConnection(Context(), ":memory:", {});
  if (!db) throw std::runtime_error(db.error().Text());
  return NewRepo(std::move(*db), {});
}

TEST(RepoLock, ReadAndWriteHandTheHandleAndReturnWhatTheCallbackReturns) {
  auto repo = memoryRepo();
  Error created = repo->Write([](Db& db) {
    auto r = db.ExecContext(Context(), "CREATE TABLE t (x); INSERT INTO t VALUES (5)");
    return r ? Error() : r.error();
  });
  ASSERT_FALSE(created) << created.Text();
  Result<int64_t> x = repo->Read([](Db& db) -> Result<int64_t> {
    int64_t v = 0;
    if (Error err = db.QueryRowContext(Context(), "SELECT x FROM t").Scan(v)) return Fail(err);
    return v;
  });
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, 5);
}

TEST(RepoLock, AWriterIsAloneAndReadersOnlyMeetReaders) {
  auto repo = memoryRepo();
  std::atomic<int> readers{0}, writers{0}, faults{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; i++) {
          if ((i + t) % 3 == 0) {
            repo->Write([&](Db&) {
              if (++writers != 1 || readers != 0) faults++;
              std::this_thread::yield();
              writers--;
            });
          } else {
            repo->Read([&](Db&) {
              readers++;
              if (writers != 0) faults++;
              std::this_thread::yield();
              readers--;
            });
          }
        }
      });
    }
  }
  EXPECT_EQ(faults, 0);
}

TEST(RepoLock, ReadersShareTheLock) {
  auto repo = memoryRepo();
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  // Each reader waits (a while at most) until the other one is inside too.
  auto reader = [&] {
    return repo->Read([&](Db&) {
      std::unique_lock lock(mu);
      inside++;
      cv.notify_all();
      return cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside == 2; });
    });
  };
  bool other = false;
  std::jthread t([&] { other = reader(); });
  bool mine = reader();
  t.join();
  EXPECT_TRUE(mine);
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace orvanta::db
