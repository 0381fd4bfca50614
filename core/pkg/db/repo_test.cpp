// The repository's frame: its lock through Read and Write.
#include "db/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include "db/models.h"
#include "db/queries_settings.h"
#include "db/repo_lock_key.h"
#include "db/repo_testing.h"
#include "utils/error_testing.h"
#include "utils/process_testing.h"

namespace orvanta::db {
namespace {

// Code outside this library has no key: Read and Write do not compile without one, and a key
// cannot be made there.
struct DbCallback {
  // A default Error means success, and the callback takes just the handle. It therefore fits both
  // Read and Write, which leaves the key as the one thing that decides whether a call compiles.
  Error operator()(Db&) const { return {}; }
};
// Key is a pack so that one concept asks both questions: empty, it tests repo.Read(fn); with
// RepoLockKey, it tests repo.Read(key, fn). An ill-formed call in here makes the concept false
// instead of stopping the build.
template <class... Key>
concept Readable = requires(Repo& repo, DbCallback fn, Key... key) {
  repo.Read(key..., fn);
};
template <class... Key>
concept Writable = requires(Repo& repo, DbCallback fn, Key... key) {
  repo.Write(key..., fn);
};
// These checks run at compile time, so an overload that takes no key breaks the build of this test
// before anything runs.
static_assert(!Readable<> && !Writable<>);
static_assert(Readable<RepoLockKey> && Writable<RepoLockKey>);
static_assert(!std::is_default_constructible_v<RepoLockKey>);

// Each call opens an in-memory SQLite database of its own, so tests share no tables. It throws on
// failure because gtest's ASSERT macros work only in functions that return void; gtest reports the
// exception as a failed test.
std::shared_ptr<Repo> memoryRepo() {
  auto db = OpenDatabaseConnection(Context(), ":memory:", {});
  if (!db) throw std::runtime_error(db.error().Text());
  return NewRepo(std::move(*db), {});
}

TEST(RepoLock, ReadAndWriteHandTheHandleAndReturnWhatTheCallbackReturns) {
  auto repo = memoryRepo();
  // The callback's Error comes back out of Write, so a failed CREATE or INSERT shows up in the
  // assertion below.
  Error created = repo->Write(kRepoLockKey, [](Db& db) {
    auto r = db.ExecContext(Context(), "CREATE TABLE t (x); INSERT INTO t VALUES (5)");
    return r ? Error() : r.error();
  });
  ASSERT_OK(created);
  // The return type is spelled out because the callback returns both Fail(err) and a plain
  // int64_t, from which no single type could be deduced.
  Result<int64_t> x = repo->Read(kRepoLockKey, [](Db& db) -> Result<int64_t> {
    int64_t v = 0;
    if (Error err = db.QueryRowContext(Context(), "SELECT x FROM t").Scan(v)) return Fail(err);
    return v;
  });
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, 5);
}

// Six threads make 300 calls each, and every third call is a write: 100 writes and 200 reads per
// thread. Adding t to i shifts the pattern between threads, so at i = 0 threads 0 and 3 write
// while the others read.
TEST(RepoLock, AWriterIsAloneAndReadersOnlyMeetReaders) {
  auto repo = memoryRepo();
  std::atomic<int> readers{0}, writers{0}, faults{0};
  {
    // The inner scope is what joins the threads: the vector's destructor destroys each jthread,
    // which waits for its thread. Without it, faults could be read while calls are still running.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; t++) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; i++) {
          if ((i + t) % 3 == 0) {
            repo->Write(kRepoLockKey, [&](Db&) {
              // ++writers gives the count including this thread, so anything other than 1 means
              // that a second writer is inside. Faults are counted, not asserted here, and checked
              // once after the join.
              if (++writers != 1 || readers != 0) faults++;
              // Giving up the processor inside the lock widens the window in which a thread let in
              // by mistake would be noticed.
              std::this_thread::yield();
              writers--;
            });
          } else {
            repo->Read(kRepoLockKey, [&](Db&) {
              readers++;
              // Other readers are allowed here, so only the writer count is tested.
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
  // Guards inside. wait_for releases it while waiting, which lets the second reader raise the
  // count.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  // Each reader waits (a while at most) until the other one is inside too.
  auto reader = [&] {
    // The result of wait_for passes through Read as the reader's answer. If readers excluded each
    // other, the first would wait alone for 5 seconds and answer false; the second would then
    // raise inside to 2 and answer true. That is why both answers are checked. inside is never
    // lowered, so a reader that wakes late still sees 2.
    return repo->Read(kRepoLockKey, [&](Db&) {
      std::unique_lock lock(mu);
      inside++;
      cv.notify_all();
      return cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside == 2; });
    });
  };
  bool other = false;
  std::jthread t([&] { other = reader(); });
  bool mine = reader();
  // other is written on the thread, so it may be read only after the join.
  t.join();
  EXPECT_TRUE(mine);
  EXPECT_TRUE(other);
}

#ifndef NDEBUG
TEST(RepoLock, ReenteringTheLockOnOneThreadStopsADebugBuild) {
  // In this style gtest starts the test binary afresh for each death test instead of only forking,
  // which avoids inheriting a process with threads or locks in an odd state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto repo = memoryRepo();
  // Only re-entries that fail fast without the check (rather than wait for ever) are tried.
  const struct {
    const char* name;
    // Each function enters the lock and, from inside the callback, calls the repository again on
    // the same thread. The last case does so through an ordinary method, which shows that a public
    // lookup takes the lock itself.
    std::function<void()> reenter;
  } cases[] = {
      {"Read inside Read",
       [&] { repo->Read(kRepoLockKey, [&](Db&) { return repo->Read(kRepoLockKey, [](Db&) { return 0; }); }); }},
      {"Read inside Write",
       [&] { repo->Write(kRepoLockKey, [&](Db&) { return repo->Read(kRepoLockKey, [](Db&) { return 0; }); }); }},
      {"Write inside Write",
       [&] { repo->Write(kRepoLockKey, [&](Db&) { return repo->Write(kRepoLockKey, [](Db&) { return 0; }); }); }},
      {"a locking operation inside Read",
       [&] { repo->Read(kRepoLockKey, [&](Db&) { return repo->GetSettingInt(Context(), "gridColumnCount"); }); }},
  };
  for (const auto& c : cases) {
    // The call runs in a child process, which must die with this text on stderr. The repository in
    // the parent is left as it was, so the next case can use it.
    EXPECT_DEATH(c.reenter(), "db::Repo lock re-entered on one thread") << c.name;
  }
}
#endif

// The helpers go straight to lib.Db(), past the repository, so they show what is really stored.
class RepoTest : public repo_testing::RepoFixture {
 protected:
  // A media row with metadata that records `fileSize`; its id.
  int64_t seedMedium(uint64_t fileSize) {
    api::MediaMetaData md;
    md.FileSize = fileSize;
    auto meta = EncodeMetaData(md);
    EXPECT_TRUE(meta);
    int64_t id = 0;
    // local_size is left out of the insert and starts as NULL; the backfill is expected to fill it
    // from the FileSize in the metadata.
    Error err = lib.Db()
                    .QueryRowContext(ctx,
                                     "INSERT INTO media (sha1, meta_data, file_name, type, state)"
                                     " VALUES (?, ?, 'a', 1, 2) RETURNING id",
                                     Bytes{1}, *meta)
                    .Scan(id);
    EXPECT_OK(err);
    return id;
  }
  std::optional<int64_t> localSize(int64_t id) {
    // An optional takes a NULL column as nullopt, which keeps "not filled yet" apart from a size
    // of 0.
    std::optional<int64_t> size;
    Error err = lib.Db().QueryRowContext(ctx, "SELECT local_size FROM media WHERE id = ?", id).Scan(size);
    EXPECT_OK(err);
    return size;
  }
};

TEST_F(RepoTest, TxFormsRunInTheCallersTransaction) {
  int64_t id = seedMedium(1234);
  // Rolled back with the caller's transaction.
  Error err = repo->Write(kRepoLockKey, [&](Db& db) {
    // BackfillMediaSizesTx works on the handle it is given, so it can run while Write already
    // holds the lock. A form that took the lock again would be a re-entry on the same thread.
    return Tx(db, [&](Db& tx) -> Error {
      if (Error e = repo->BackfillMediaSizesTx(ctx, tx)) return e;
      std::optional<int64_t> inside;
      // Read through tx, the uncommitted value is visible, which proves that the backfill did run
      // before the rollback.
      EXPECT_FALSE(tx.QueryRowContext(ctx, "SELECT local_size FROM media WHERE id = ?", id).Scan(inside));
      EXPECT_EQ(inside, 1234);
      // Returning an error makes Tx roll back, and the same error comes out of Write unchanged.
      return Error("changed my mind");
    });
  });
  EXPECT_EQ(err.Text(), "changed my mind");
  EXPECT_EQ(localSize(id), std::nullopt);
  // Committed with it.
  err = repo->Write(kRepoLockKey,
                    [&](Db& db) { return Tx(db, [&](Db& tx) { return repo->BackfillMediaSizesTx(ctx, tx); }); });
  EXPECT_OK(err);
  EXPECT_EQ(localSize(id), 1234);
}

TEST_F(RepoTest, TheLibraryIsACopyOfTheMigratedTemplate) {
  // Every test starts from the template, in a file of its own.
  int64_t media = -1;
  // media starts at -1, so a scan that stored nothing cannot pass for an empty table.
  ASSERT_FALSE(lib.Db().QueryRowContext(ctx, "SELECT count(*) FROM media").Scan(media));
  EXPECT_EQ(media, 0);
  EXPECT_NE(lib.Path(), library_testing::MigratedTemplate());
  int64_t migrations = 0;
  ASSERT_FALSE(lib.Db().QueryRowContext(ctx, "SELECT count(*) FROM dbolve_migrations").Scan(migrations));
  EXPECT_EQ(size_t(migrations), BuiltinMigrations().size());
}

TEST_F(RepoTest, ConstraintErrorsAreFoundAnywhereInTheChain) {
  ASSERT_OK(InsertSyncFolder(lib.Db(), ctx, {.Directory = "/photos", .Enabled = true}));
  // The same directory again violates a constraint of the table; this error is the basis of
  // several cases below.
  auto second = InsertSyncFolder(lib.Db(), ctx, {.Directory = "/photos", .Enabled = true});
  ASSERT_FALSE(second);
  auto missing = GetSyncFolder(lib.Db(), ctx, 999);
  ASSERT_FALSE(missing);
  auto notNull = lib.Db().ExecContext(ctx, "INSERT INTO settings (key, value) VALUES ('k', NULL)");
  ASSERT_FALSE(notNull);
  // The table does not exist, so this is an SQLite error that has nothing to do with a constraint.
  auto syntax = lib.Db().ExecContext(ctx, "INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(syntax);

  // The cases pin down that the answer comes from the SQLite error in the chain: two layers of
  // wrapping keep it, while a new Error made from the same text loses it and must give false.
  const struct {
    const char* name;
    Error err;
    bool constraint;
  } cases[] = {
      {"a second sync folder with the same directory", second.error(), true},
      {"wrapped twice", Wrap(Wrap(second.error(), "inner"), "outer"), true},
      {"not null", notNull.error(), true},
      {"no rows", missing.error(), false},
      {"no error", Error(), false},
      {"another SQLite error", syntax.error(), false},
      {"the text without the SQLite error", Error(second.error().Text()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConstraintError(c.err), c.constraint) << c.name << ": " << c.err.Text();
}

TEST_F(RepoTest, AfterCloseEveryStatementFailsWithTheClosedDatabaseError) {
  // Writing the setting before Close leaves its value in the repository's cache, which the
  // GetSetting check near the end relies on.
  ASSERT_OK(repo->SetSetting(ctx, "cached", "yes"));
  ASSERT_OK(repo->Close());
  const std::string closed = "sql: database is closed";
  EXPECT_EQ(repo->SetSetting(ctx, "k", "v").Text(), closed);
  auto all = repo->GetAllSettings(ctx);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), closed);
  EXPECT_EQ(repo->BackfillMediaSizes(ctx).Text(), closed);
  Error direct = repo->Read(kRepoLockKey, [&](Db& db) {
    int64_t one = 0;
    return db.QueryRowContext(ctx, "SELECT 1").Scan(one);
  });
  EXPECT_EQ(direct.Text(), closed);
  // This answer comes from the cache, without a statement. The key below was never cached, so it
  // needs the database, fails and is answered as absent.
  EXPECT_EQ(repo->GetSetting(ctx, "cached"), "yes");
  EXPECT_EQ(repo->GetSetting(ctx, "neverRead"), std::nullopt);
  // With no readable language setting the answer falls back to "en".
  EXPECT_EQ(repo->GetLanguageFormat(), "en");
}

// The lookups that answer a failure as absent, each with what it answers and the attribute it
// logs the looked-up key or id under.
struct Lookup {
  // The operation named in the log message, which need not be the method called: GetSettingBool
  // and GetIndexKey both log as GetSetting.
  const char* op;
  // True when the lookup gives its own form of "nothing": nullopt, an empty list or string, false,
  // 0 for the account or "en" for the language.
  std::function<bool(Repo&, const Context&)> absent;
  const char* what;
};

// Both tests below run this one list, first on an open library without these rows and then on a
// closed one. A lookup added here is thus checked for silence as well as for its warning.
std::vector<Lookup> lookupsAnsweringFailuresAsAbsent() {
  return {
      {"GetSetting", [](Repo& r, const Context& c) { return !r.GetSetting(c, "k"); }, "key=k"},
      {"GetSetting", [](Repo& r, const Context& c) { return !r.GetSettingBool(c, "flag"); }, "key=flag"},
      {"GetSetting", [](Repo& r, const Context& c) { return r.GetIndexKey(c).empty(); }, "key=indexKey"},
      {"GetSettingInt", [](Repo& r, const Context& c) { return !r.GetSettingInt(c, "n"); }, "key=n"},
      {"GetSettingFloat", [](Repo& r, const Context& c) { return !r.GetSettingFloat(c, "f"); }, "key=f"},
      {"GetLanguageFormat", [](Repo& r, const Context&) { return r.GetLanguageFormat() == "en"; }, "key=language"},
      {"GetAccountId", [](Repo& r, const Context&) { return r.GetAccountId() == 0; }, ""},
      {"FindCollectionByRemoteId", [](Repo& r, const Context& c) { return !r.FindCollectionByRemoteId(c, "77"); },
       "remoteId=77"},
      {"GetCollectionById", [](Repo& r, const Context& c) { return !r.GetCollectionById(c, 5); }, "id=5"},
      {"FindFirstCollectionByName", [](Repo& r, const Context& c) { return !r.FindFirstCollectionByName(c, "Trip"); },
       "name=Trip"},
      {"GetCollectionMedia", [](Repo& r, const Context& c) { return !r.GetCollectionMedia(c, 5, 6); },
       "collectionId=5 mediaId=6"},
      {"IsMediaInCollection", [](Repo& r, const Context& c) { return !r.IsMediaInCollection(c, 5, 6); },
       "collectionId=5 mediaId=6"},
      {"FindSearchLabelExactMatch",
       [](Repo& r, const Context& c) { return !r.FindSearchLabelExactMatch(c, 1, 2, "cat"); },
       "language=1 labelType=2 text=cat"},
      {"FindMediaById", [](Repo& r, const Context& c) { return !r.FindMediaById(c, 9); }, "id=9"},
      {"FindMediaByRemoteId", [](Repo& r, const Context& c) { return !r.FindMediaByRemoteId(c, api::ID(12)); },
       "remoteId=12"},
      {"FindMediaByLocalReference", [](Repo& r, const Context& c) { return !r.FindMediaByLocalReference(c, "/a.jpg"); },
       "reference=/a.jpg"},
      {"FindMediaBySha1", [](Repo& r, const Context& c) { return r.FindMediaBySha1(c, Bytes{1}).empty(); }, ""},
      {"FindMediaByXXH3", [](Repo& r, const Context& c) { return r.FindMediaByXXH3(c, 3).empty(); }, "xxh3=3"},
      {"FindNonLocalBySha1", [](Repo& r, const Context& c) { return r.FindNonLocalBySha1(c, Bytes{1}).empty(); }, ""},
      {"FindRemoteOnlyByFileName",
       [](Repo& r, const Context& c) { return r.FindRemoteOnlyByFileName(c, "a.jpg").empty(); }, "fileName=a.jpg"},
  };
}

TEST_F(RepoTest, LookupsThatFindNothingLogNothing) {
  for (const Lookup& l : lookupsAnsweringFailuresAsAbsent()) EXPECT_TRUE(l.absent(*repo, ctx)) << l.op;
  EXPECT_THAT(LogLinesWith("level=WARN"), ::testing::IsEmpty());
}

TEST_F(RepoTest, LookupsThatFailAnswerAbsentAndLogTheFailureAtWarn) {
  process_testing::ScopedRedactor unredacted{nullptr};  // the key as the repository logs it, before redaction
  ASSERT_OK(repo->Close());
  for (const Lookup& l : lookupsAnsweringFailuresAsAbsent()) {
    SCOPED_TRACE(l.op);
    // Clearing before each lookup lets ElementsAre demand exactly one warning from this lookup
    // alone; a second line, or one left from the previous round, would fail it.
    log.writer->Clear();
    EXPECT_TRUE(l.absent(*repo, ctx));
    EXPECT_THAT(LogLinesWith("level=WARN"),
                ::testing::ElementsAre(::testing::AllOf(
                    ::testing::HasSubstr(std::string("msg=\"repo ") + l.op + " failed\""), ::testing::HasSubstr(l.what),
                    ::testing::HasSubstr("error=\"sql: database is closed\""))));
  }
}

}  // namespace
}  // namespace orvanta::db
