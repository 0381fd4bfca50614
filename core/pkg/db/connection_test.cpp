// Opening the library database, its connection settings and SQL functions, and transactions.
#include "db/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "sqlite_vec/lib.h"
#include "utils/slog_testing.h"

namespace orvanta::db {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "db_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Switches the time zone of the whole process for one scope. tzset is needed after each change so
// that the C library's local time conversion picks up the new TZ.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A TZ that was unset before is removed again, since an empty TZ is not the same as none.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Throws instead of using ASSERT, which needs a void function; this one returns a value and also
// runs in member initializers of the fixtures.
Db mustOpen(const std::string& path, slog::Logger logger = {}) {
  auto db = OpenDatabaseConnection(Context(), path, std::move(logger));
  if (!db) throw std::runtime_error(db.error().Text());
  return std::move(*db);
}

// Runs on a pool handle, a transaction or a single connection. An error is recorded without ending
// the test, and the caller then gets a zero or empty value.
template <class T>
T scalar(DBTX& db, std::string_view sql) {
  T v{};
  Error err = db.QueryRowContext(Context(), sql).Scan(v);
  if (err) ADD_FAILURE() << sql << ": " << err.Text();
  return v;
}

// Settings such as foreign_keys and registered SQL functions belong to a connection, not to the
// file, so checking one connection says nothing about the next.
TEST(Open, EveryPooledConnectionCarriesTheSettings) {
  TempDir dir;
  Db db = mustOpen(DefaultDatabase(dir.path()));
  // Holding all four at once forces the pool to open four; a connection given back in between
  // could simply be handed out again.
  std::vector<Conn> conns;
  for (int i = 0; i < 4; i++) {
    auto c = db.GetSQLDb().Acquire(Context());
    ASSERT_TRUE(c) << c.error().Text();
    conns.push_back(std::move(*c));
  }
  EXPECT_EQ(db.GetSQLDb().OpenConnections(), 4);
  for (Conn& c : conns) {
    EXPECT_EQ(scalar<std::string>(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar<int64_t>(c, "PRAGMA synchronous"), 1);
    EXPECT_EQ(scalar<int64_t>(c, "PRAGMA cache_size"), 1000000000);
    EXPECT_EQ(scalar<int64_t>(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar<int64_t>(c, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(scalar<std::string>(c, "SELECT ov_grid_bucket('2024-03-09 12:00:00', 'month')"), "2024-03");
    EXPECT_THAT(scalar<std::string>(c, "SELECT vec_version()"), ::testing::StartsWith("v"));
  }
  // The leases end before the pool closes.
  conns.clear();
  EXPECT_FALSE(db.Close());
}

TEST(Open, Vec0AnswersANearestNeighbourQueryOnAFreshConnection) {
  Db db = mustOpen(":memory:");
  ASSERT_TRUE(db.ExecContext(Context(),
                             "CREATE VIRTUAL TABLE faces USING vec0(embedding float[2], id INTEGER PRIMARY KEY,"
                             " model INTEGER)"));
  const float vectors[][2] = {{0, 0}, {1, 0}, {5, 5}};
  for (int i = 0; i < 3; i++) {
    // Gives ids 1, 2 and 3, with model 2 for id 2 alone and model 1 for the others.
    ASSERT_TRUE(db.ExecContext(Context(), "INSERT INTO faces (embedding, id, model) VALUES (?, ?, ?)",
                               sqlite_vec::SerializeFloat32(vectors[i]), i + 1, i == 1 ? 2 : 1));
  }
  // Hold the connection that made the table, so the query runs on a new one.
  auto first = db.GetSQLDb().Acquire(Context());
  ASSERT_TRUE(first);
  auto fresh = db.GetSQLDb().Acquire(Context());
  ASSERT_TRUE(fresh);
  // The nearest vector is id 2 at about 0.14, but its model is 2. Among model 1, id 1 lies at
  // about 0.91 and id 3 at about 6.39, so the answer is 1, 3. A filter applied after taking the
  // two nearest would have kept id 1 alone.
  const float query[] = {0.9f, 0.1f};
  auto rows = fresh->QueryContext(Context(),
                                  "SELECT id, distance FROM faces WHERE embedding MATCH ? AND k = ? AND model = ?"
                                  " ORDER BY distance",
                                  sqlite_vec::SerializeFloat32(query), 2, 1);
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<int64_t> ids;
  while (rows->Next()) {
    int64_t id;
    double distance;
    ASSERT_FALSE(rows->Scan(id, distance));
    ids.push_back(id);
  }
  ASSERT_FALSE(rows->Err()) << rows->Err().Text();
  EXPECT_THAT(ids, ::testing::ElementsAre(1, 3));
}

// In plain SQLite each connection to ":memory:" gets a database of its own. Here the connections
// of one handle must share one, while a second handle stays apart.
TEST(Open, MemoryIsOneDatabaseForEveryConnectionOfAHandle) {
  Db a = mustOpen(":memory:");
  Db b = mustOpen(":memory:");
  // Both are held together so that c2 cannot be the connection that created the table.
  auto c1 = a.GetSQLDb().Acquire(Context());
  auto c2 = a.GetSQLDb().Acquire(Context());
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(c1->ExecContext(Context(), "CREATE TABLE t (x); INSERT INTO t VALUES (7)"));
  EXPECT_EQ(scalar<int64_t>(*c2, "SELECT x FROM t"), 7);
  EXPECT_EQ(scalar<int64_t>(*c2, "PRAGMA foreign_keys"), 1);
  // Another handle is another database.
  EXPECT_EQ(scalar<int64_t>(b, "SELECT count(*) FROM sqlite_master"), 0);
  c1->Close();
  c2->Close();
  EXPECT_FALSE(a.Close());
  EXPECT_FALSE(b.Close());
}

TEST(Open, TempStoreDirectoryIsTheDatabaseFolderQuoted) {
  TempDir dir;
  std::string quoted = dir.path() + "/it's";
  slog_testing::Capture cap;
  Db db = mustOpen(DefaultDatabase(quoted), cap.logger);
  EXPECT_THAT(cap.Lines(), IsEmpty());
  EXPECT_EQ(scalar<std::string>(db, "PRAGMA temp_store_directory"), quoted);
  EXPECT_EQ(db.Path(), quoted + "/data.sqlite");

  // SQLite keeps this directory per process, so opening a second database changes it for the first
  // one too. That is why the first value is read before this line.
  Db mem = mustOpen(":memory:", cap.logger);
  EXPECT_THAT(cap.Lines(), IsEmpty());
  EXPECT_EQ(scalar<std::string>(mem, "PRAGMA temp_store_directory"), ".");
}

// SQLite reads a file's header on first access rather than in sqlite3_open, so a bad file would
// otherwise show up at some later query. The first contact during opening turns it into an error
// of the open call.
TEST(Open, FailuresOfTheFirstContact) {
  TempDir dir;
  auto missing = OpenDatabaseConnection(Context(), dir.path() + "/no/such/folder/data.sqlite", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to ping database: unable to open database file");
  EXPECT_TRUE(Is(missing.error(), ErrorKind::Sqlite));

  std::string garbage = dir.path() + "/garbage.sqlite";
  std::ofstream(garbage) << std::string(4096, 'x');
  auto notDb = OpenDatabaseConnection(Context(), garbage, {});
  ASSERT_FALSE(notDb);
  EXPECT_EQ(notDb.error().Text(), "failed to ping database: file is not a database");

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The path itself is usable, so the cancelled context is what makes this call fail.
  auto cancelled = OpenDatabaseConnection(ctx, dir.path() + "/data.sqlite", {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrorKind::Cancelled));
}

TEST(Open, SecondHandleOnTheSameFileAndUseAfterClose) {
  TempDir dir;
  std::string path = DefaultDatabase(dir.path());
  Db a = mustOpen(path);
  Db b = mustOpen(path);
  ASSERT_TRUE(a.ExecContext(Context(), "CREATE TABLE t (x)"));
  EXPECT_EQ(scalar<int64_t>(b, "SELECT count(*) FROM t"), 0);
  EXPECT_FALSE(a.Close());
  EXPECT_EQ(a.ExecContext(Context(), "SELECT 1").error().Text(), "sql: database is closed");
  // The callback reports success, so the error has to come from starting the transaction on the
  // closed handle.
  EXPECT_EQ(Tx(a, [](Db&) { return Error(); }).Text(), "sql: database is closed");
  EXPECT_FALSE(b.Close());
}

TEST(DefaultDatabase, CreatesTheMissingFoldersPrivate) {
  TempDir dir;
  std::string nested = dir.path() + "/a/b";
  EXPECT_EQ(DefaultDatabase(nested), nested + "/data.sqlite");
  // The folder in between must be as private as the last one, not just the folder that holds the
  // database.
  for (const std::string& p : {dir.path() + "/a", nested}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_EQ(DefaultDatabase(nested), nested + "/data.sqlite");  // existing folders are fine
}

TEST(Pool, WaitsForAFreeConnectionUntilItsContextEnds) {
  TempDir dir;
  // With a limit of one connection, any second Acquire has to wait while the first lease is held.
  auto pool = Pool::New(dir.path() + "/p.sqlite", false, nullptr, {.maxOpen = 1, .maxIdle = 1});
  auto held = pool->Acquire(Context());
  ASSERT_TRUE(held);

  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  auto waited = pool->Acquire(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrorKind::DeadlineExceeded));

  std::latch waiting(1);
  // Replaced by the thread and read after join, so it needs no lock. The placeholder error shows
  // if the assignment never happens.
  Result<Conn> got = Fail(Error("not yet"));
  std::jthread other([&] {
    waiting.count_down();
    got = pool->Acquire(Context());
  });
  waiting.wait();
  // The latch tells that the thread is about to call Acquire, not that it waits inside; the pause
  // makes the waiting likely. Should the thread be slower, it finds the connection free and the
  // checks still hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  held->Close();  // hands the one connection to the waiter
  other.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(pool->OpenConnections(), 1);

  // Waits because got still holds the one connection. Closing the pool must wake it with an error;
  // if it arrives after the close, it gets the same error.
  std::jthread closed([&] { EXPECT_EQ(pool->Acquire(Context()).error().Text(), "sql: database is closed"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pool->Close());
  closed.join();
  // Close succeeded while this connection was still leased. Given back to a closed pool, it is
  // closed instead of kept idle, and the count falls to 0.
  got->Close();
  EXPECT_EQ(pool->OpenConnections(), 0);
}

// --- SQL functions ---

class GridBucketTest : public ::testing::Test {
 protected:
  // Both parameters are pasted in as SQL text, so callers write their own quotes and can also pass
  // a CAST expression.
  Result<std::string> bucket(const std::string& tsLiteral, const std::string& grouping) {
    std::string out;
    Error err = db.QueryRowContext(Context(), "SELECT ov_grid_bucket(" + tsLiteral + ", " + grouping + ")").Scan(out);
    if (err) return err;
    return out;
  }
  Db db = mustOpen(":memory:");
};

TEST_F(GridBucketTest, GroupsInTheLocalZone) {
  ScopedTZ utc("UTC");
  // Weeks follow ISO 8601, whose year can differ from the calendar year: Monday 2024-12-30 opens
  // 2025-W01, and Sunday 2021-01-03 still belongs to 2020-W53. Groupings match by exact case, and
  // an unknown or empty one counts as month. In the last row 23:30 at -02:00 is 01:30 UTC, so the
  // day becomes the 10th.
  struct Case {
    const char* ts;
    const char* grouping;
    const char* want;
  } cases[] = {
      {"'2024-12-30 10:00:00+00:00'", "'week'", "2025-W01"},
      {"'2024-01-01 00:00:00'", "'week'", "2024-W01"},
      {"'2021-01-03T12:00:00Z'", "'week'", "2020-W53"},
      {"'2024-02-05 08:00:00.5+00:00'", "'week'", "2024-W06"},
      {"'2024-03-31T23:30:00Z'", "'month'", "2024-03"},
      {"'2024-03-09 12:00:00'", "'day'", "2024-03-09"},
      {"'2024-03-09 12:00:00'", "'Day'", "2024-03"},
      {"'2024-03-09 12:00:00'", "''", "2024-03"},
      {"CAST('2024-03-09 23:30:00-02:00' AS BLOB)", "'day'", "2024-03-10"},
  };
  for (const auto& c : cases) {
    auto got = bucket(c.ts, c.grouping);
    ASSERT_TRUE(got) << c.ts << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.ts << " " << c.grouping;
  }
}

// Berlin is on summer time, two hours ahead of UTC, from that very day: 23:30 UTC is 01:30 on 1
// April, which moves both the month and the day.
TEST_F(GridBucketTest, EastOfUtcTheMonthRollsOver) {
  ScopedTZ east("Europe/Berlin");
  EXPECT_EQ(bucket("'2024-03-31T23:30:00Z'", "'month'").value(), "2024-04");
  EXPECT_EQ(bucket("'2024-03-31T23:30:00Z'", "'day'").value(), "2024-04-01");
}

TEST_F(GridBucketTest, Errors) {
  auto bad = bucket("'09.03.2024'", "'day'");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to parse sqlite time \"09.03.2024\"");
  // Numbers are not taken as timestamps, and a NULL in either place is an error rather than a NULL
  // result.
  for (const char* args : {"NULL, 'day'", "20240309, 'day'", "'2024-03-09 12:00:00', NULL", "1.5, 'day'"}) {
    std::string out;
    Error err = db.QueryRowContext(Context(), std::string("SELECT ov_grid_bucket(") + args + ")").Scan(out);
    EXPECT_EQ(err.Text(), "argument must be BLOB or TEXT") << args;
  }
}

TEST_F(GridBucketTest, IsDeterministicSoIndexesMayUseIt) {
  // SQLite refuses an index expression whose function is not registered as deterministic, so
  // CREATE INDEX itself is the check.
  EXPECT_TRUE(db.ExecContext(Context(), "CREATE TABLE m (ts DATETIME); CREATE INDEX m_day ON m (ov_grid_bucket(ts, 'day'))"));
}

TEST(Concat, JoinsTheArgumentsThatAreNotNull) {
  Db db = mustOpen(":memory:");
  // NULL arguments are skipped and numbers turn into text. With the || operator a single NULL
  // would make the whole result NULL.
  EXPECT_EQ(scalar<std::string>(db, "SELECT concat('a', NULL, 1, 'b', 2.5)"), "a1b2.5");
  EXPECT_EQ(scalar<std::string>(db, "SELECT concat(NULL, NULL)"), "");
  EXPECT_EQ(db.ExecContext(Context(), "SELECT concat()").error().Text(),
            "wrong number of arguments to function concat()");
}

// --- transactions ---

class TxTest : public ::testing::Test {
 protected:
  // The primary key lets a test cause a constraint error by inserting the same number twice.
  void SetUp() override { ASSERT_TRUE(db.ExecContext(Context(), "CREATE TABLE t (x INTEGER PRIMARY KEY)")); }
  // Reads through the pool handle, so during a transaction it sees committed rows and not the
  // pending ones.
  int64_t count() { return scalar<int64_t>(db, "SELECT count(*) FROM t"); }
  static Error insert(Db& tx, int64_t x) {
    auto r = tx.ExecContext(Context(), "INSERT INTO t VALUES (?)", x);
    return r ? Error() : r.error();
  }

  // Declared before db so that it is destroyed after it: the database closes before its folder is
  // deleted.
  TempDir dir;
  Db db = mustOpen(DefaultDatabase(dir.path()));
};

TEST_F(TxTest, CommitsWhenTheCallbackSucceeds) {
  Error err = Tx(db, [](Db& tx) {
    EXPECT_TRUE(tx.InTransaction());
    if (Error e = insert(tx, 1)) return e;
    return insert(tx, 2);
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(count(), 2);
  // The transaction state belongs to the handle passed to the callback; the outer handle never
  // enters it.
  EXPECT_FALSE(db.InTransaction());
}

TEST_F(TxTest, RollsBackAndReturnsTheCallbacksErrorUnchanged) {
  Error failure("stop");
  Error err = Tx(db, [&](Db& tx) {
    EXPECT_FALSE(insert(tx, 1));
    return failure;
  });
  // The caller gets the callback's own error back, with nothing about the rollback wrapped around
  // it.
  EXPECT_TRUE(err.SameAs(failure));
  EXPECT_EQ(count(), 0);

  // A constraint violation keeps its kind for the caller.
  ASSERT_FALSE(insert(db, 5));
  err = Tx(db, [](Db& tx) {
    EXPECT_FALSE(insert(tx, 6));
    return insert(tx, 5);
  });
  // The connection reports extended codes, and SqliteErrorFrom keeps the low byte as Code: a
  // duplicate primary key is 1555, and 1555 & 0xff is 19.
  EXPECT_EQ(As<SqliteError>(err)->Code, 19);  // SQLITE_CONSTRAINT
  // The 5 was committed before the transaction and stays; the 6 went with the rollback.
  EXPECT_EQ(count(), 1);
}

TEST_F(TxTest, RollsBackWhenTheCallbackThrows) {
  EXPECT_THROW((void)Tx(db,
                        [](Db& tx) -> Error {
                          // The declared return type is needed, because a body that only throws
                          // would deduce void.
                          EXPECT_FALSE(insert(tx, 1));
                          throw std::runtime_error("boom");
                        }),
               std::runtime_error);
  EXPECT_EQ(count(), 0);
  // Would fail on the key if the first row had survived.
  EXPECT_FALSE(insert(db, 1));  // the connection came back clean
  EXPECT_EQ(count(), 1);
}

TEST_F(TxTest, OnCommitRunsOnlyAfterCommit) {
  std::vector<int64_t> seenByHook;
  Error err = Tx(db, [&](Db& tx) {
    // The hook records 1, which a connection outside the transaction can see only once the commit
    // is done.
    tx.OnCommit([&] { seenByHook.push_back(count()); });  // count() reads through the pool
    EXPECT_THAT(seenByHook, IsEmpty());
    return insert(tx, 1);
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(seenByHook, std::vector<int64_t>{1});

  bool ran = false;
  err = Tx(db, [&](Db& tx) {
    tx.OnCommit([&] { ran = true; });
    (void)insert(tx, 2);
    return Error("rolled back");
  });
  EXPECT_TRUE(err);
  EXPECT_FALSE(ran);

  // ran is still false here, as the hook of the rolled back transaction was dropped, so the check
  // below depends on this call alone.
  db.OnCommit([&] { ran = true; });  // outside a transaction: at once
  EXPECT_TRUE(ran);
}

TEST_F(TxTest, TxRReturnsTheValueOnlyAfterACommit) {
  auto v = TxR(db, [](Db& tx) -> Result<int64_t> {
    if (Error e = insert(tx, 1)) return e;
    return scalar<int64_t>(tx, "SELECT count(*) FROM t");
  });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);

  auto failed = TxR(db, [](Db& tx) -> Result<std::string> {
    (void)insert(tx, 2);
    return Error("no");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no");
  // Still the row of the first call: the failed one inserted 2 and then lost it along with its
  // result.
  EXPECT_EQ(count(), 1);
}

TEST_F(TxTest, StatementsInsideSeeTheTransactionAndOthersDoNot) {
  Error err = Tx(db, [&](Db& tx) {
    EXPECT_FALSE(insert(tx, 1));
    EXPECT_EQ(scalar<int64_t>(tx, "SELECT count(*) FROM t"), 1);
    // WAL lets a reader go on with the last committed state while a writer is active, so this
    // neither blocks nor sees the new row.
    EXPECT_EQ(count(), 0);  // the pool handle runs on another connection
    return Error();
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(count(), 1);
}

// Two transactions that read a counter and then write it: with a deferred BEGIN the second one
// would read a snapshot that the first one's commit makes stale and fail as busy.
TEST_F(TxTest, ReadThenWriteTransactionsDoNotFailOnAStaleSnapshot) {
  ASSERT_TRUE(db.ExecContext(Context(), "CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0)"));
  auto increment = [](Db& tx) -> Error {
    int64_t n = scalar<int64_t>(tx, "SELECT n FROM counter");
    auto r = tx.ExecContext(Context(), "UPDATE counter SET n = ?", n + 1);
    return r ? Error() : r.error();
  };
  // Holds the second transaction back until the first has read the counter, so that the two
  // overlap in the order that matters.
  std::latch firstHasRead(1);
  Error second;
  std::jthread other([&] {
    firstHasRead.wait();
    second = Tx(db, increment);
  });
  // Spells out the increment to fit the latch and the pause between its read and its write. The
  // first reads 0 and writes 1; the second must then read 1 and write 2. Had both read 0, the
  // counter would end at 1.
  Error first = Tx(db, [&](Db& tx) {
    int64_t n = scalar<int64_t>(tx, "SELECT n FROM counter");
    firstHasRead.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the other one start meanwhile
    auto r = tx.ExecContext(Context(), "UPDATE counter SET n = ?", n + 1);
    return r ? Error() : r.error();
  });
  other.join();
  EXPECT_FALSE(first) << first.Text();
  EXPECT_FALSE(second) << second.Text();
  EXPECT_EQ(scalar<int64_t>(db, "SELECT n FROM counter"), 2);
}

TEST_F(TxTest, ManyThreadsWriteThroughThePool) {
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          // Gives each thread its own range, 0 to 24, 25 to 49 and so on, so no insert can hit the
          // primary key and a failure points at locking.
          int64_t x = t * kEach + i;
          // Odd steps write directly and even ones in a transaction, so both ways compete for the
          // write lock.
          Error err = i % 2 ? insert(db, x) : Tx(db, [x](Db& tx) { return insert(tx, x); });
          if (err) failures++;
          (void)scalar<int64_t>(db, "SELECT count(*) FROM t");
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count(), kThreads * kEach);
  // The threads have joined and their connections are back, so what remains open must fit within
  // the idle limit.
  EXPECT_LE(db.GetSQLDb().OpenConnections(), PoolLimits{}.maxIdle);
}

}  // namespace
}  // namespace orvanta::db
