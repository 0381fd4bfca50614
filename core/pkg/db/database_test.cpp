// Opening the library database, its connection settings and SQL functions, and transactions.
#include "db/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <random>
#include <thread>

#include "sqlite_vec/lib.h"
#include "utils/error_testing.h"
#include "utils/process_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::db {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using process_testing::ScopedTZ;
using temp_dir_testing::TempDir;

// Throws rather than asserting: a fatal ASSERT_* needs a function returning void, and the fixtures
// below call this from member initialisers. GoogleTest turns the exception into a failure of the
// test that opened the database.
Db mustOpen(const std::string& path, slog::Logger logger = {}) {
  auto db = OpenDatabaseConnection(Context(), path, std::move(logger));
  if (!db) throw std::runtime_error(db.error().Text());
  return std::move(*db);
}

// Runs a query on whatever handle it is given (a connection, a Db, a transaction or a pool) and
// scans the result into one value. A failed query marks the test as failed but does not stop it:
// the caller gets a value-initialised T, such as 0 or an empty string, so look for the added
// failure before trusting a later mismatch.
template <class T>
T scalar(DBTX& db, std::string_view sql) {
  T v{};
  Error err = db.QueryRowContext(Context(), sql).Scan(v);
  if (err) ADD_FAILURE() << sql << ": " << err.Text();
  return v;
}

TEST(Open, EveryPooledConnectionCarriesTheSettings) {
  TempDir dir;
  Db db = mustOpen(DefaultDatabase(dir.Path().string()));
  std::vector<Conn> conns;
  // All four connections stay checked out together, which forces the pool to open four different
  // ones. Giving each back before the next Acquire could test the same connection four times.
  for (int i = 0; i < 4; i++) {
    auto c = db.GetSQLDb().Acquire(Context());
    ASSERT_OK(c);
    conns.push_back(std::move(*c));
  }
  EXPECT_EQ(db.GetSQLDb().OpenConnections(), 4);
  for (Conn& c : conns) {
    EXPECT_EQ(scalar<std::string>(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar<int64_t>(c, "PRAGMA synchronous"), 1);
    EXPECT_EQ(scalar<int64_t>(c, "PRAGMA cache_size"), -16384);  // 16 MiB
    EXPECT_EQ(scalar<int64_t>(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar<std::string>(c, "SELECT ov_grid_bucket('2024-03-09 12:00:00', 'month')"), "2024-03");
    EXPECT_THAT(scalar<std::string>(c, "SELECT vec_version()"), ::testing::StartsWith("v"));
  }
  // Each one waits for a lock held elsewhere (rather than failing at once) and stops waiting
  // when its call's context ends (rather than after the whole budget).
  auto holder = db.GetSQLDb().Acquire(Context());
  ASSERT_TRUE(holder);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. From here
  // until holder is closed, each BEGIN IMMEDIATE in the loop has to wait.
  ASSERT_TRUE(holder->ExecContext(Context(), "BEGIN IMMEDIATE"));
  for (Conn& c : conns) {
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
    auto start = SteadyClock::now();
    auto r = c.ExecContext(ctx, "BEGIN IMMEDIATE");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrorKind::DeadlineExceeded)) << r.error().Text();
    // Half the busy budget separates the two ways a wait can end: a context that expires after 20
    // ms stays far below it, while a wait that ignored its context would last the whole budget.
    EXPECT_LT(SteadyClock::now() - start, Connection::kBusyTimeout / 2);
  }
  holder->Close();
  conns.clear();
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that closing
  // succeeded. A Result is the other way round: true means that it holds a value.
  EXPECT_FALSE(db.Close());
}

TEST(Open, Vec0AnswersANearestNeighbourQueryOnAFreshConnection) {
  Db db = mustOpen(":memory:");
  ASSERT_TRUE(db.ExecContext(Context(),
                             "CREATE VIRTUAL TABLE faces USING vec0(embedding float[2], id INTEGER PRIMARY KEY,"
                             " model INTEGER)"));
  // Row i gets id i + 1, and only the middle one gets model 2. The table therefore holds id 1 at
  // (0,0) with model 1, id 2 at (1,0) with model 2, and id 3 at (5,5) with model 1.
  const float vectors[][2] = {{0, 0}, {1, 0}, {5, 5}};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(db.ExecContext(Context(), "INSERT INTO faces (embedding, id, model) VALUES (?, ?, ?)",
                               sqlite_vec::SerializeFloat32(vectors[i]), i + 1, i == 1 ? 2 : 1));
  }
  // Hold the connection that made the table, so the query runs on a new one.
  auto first = db.GetSQLDb().Acquire(Context());
  ASSERT_TRUE(first);
  auto fresh = db.GetSQLDb().Acquire(Context());
  ASSERT_TRUE(fresh);
  // The distances from (0.9, 0.1) are about 0.14 to id 2, 0.91 to id 1 and 6.39 to id 3. The
  // nearest row has the wrong model, so with k = 2 the answer is 1, 3. Had the model been filtered
  // only after picking the two nearest, id 1 alone would be left.
  const float query[] = {0.9f, 0.1f};
  auto rows = fresh->QueryContext(Context(),
                                  "SELECT id, distance FROM faces WHERE embedding MATCH ? AND k = ? AND model = ?"
                                  " ORDER BY distance",
                                  sqlite_vec::SerializeFloat32(query), 2, 1);
  ASSERT_OK(rows);
  std::vector<int64_t> ids;
  while (rows->Next()) {
    int64_t id;
    double distance;
    ASSERT_FALSE(rows->Scan(id, distance));
    ids.push_back(id);
  }
  // Next() returns false both at the end of the rows and on a failure, so the error has to be
  // looked at before the ids are compared.
  ASSERT_FALSE(rows->Err()) << rows->Err().Text();
  EXPECT_THAT(ids, ::testing::ElementsAre(1, 3));
}

TEST(Open, MemoryIsOneDatabaseForEveryConnectionOfAHandle) {
  Db a = mustOpen(":memory:");
  Db b = mustOpen(":memory:");
  // Both connections are held at once, so c2 cannot be c1 handed out again. The row that c2 reads
  // must come from a database the two share.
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
  // The apostrophe would end an SQL string literal early, so the folder's name reaches the setting
  // intact only if it is quoted properly. The folder does not exist yet: DefaultDatabase makes it.
  std::string quoted = dir.Join("it's");
  slog_testing::Capture cap;
  Db db = mustOpen(DefaultDatabase(quoted), cap.logger);
  EXPECT_THAT(cap.Lines(), IsEmpty());
  // SQLite keeps this directory in one variable for the whole process, not per connection. The
  // check therefore has to come before the second database is opened below, which changes the
  // value to ".".
  EXPECT_EQ(scalar<std::string>(db, "PRAGMA temp_store_directory"), quoted);
  EXPECT_EQ(db.Path(), quoted + "/data.sqlite");

  Db mem = mustOpen(":memory:", cap.logger);
  EXPECT_THAT(cap.Lines(), IsEmpty());
  EXPECT_EQ(scalar<std::string>(mem, "PRAGMA temp_store_directory"), ".");
}

TEST(Open, FailuresOfTheFirstContact) {
  TempDir dir;
  // Opening does not create missing parent folders; in these tests that is the work of
  // DefaultDatabase. The failure shows up already at the open, not at the first query.
  auto missing = OpenDatabaseConnection(Context(), dir.Join("no/such/folder/data.sqlite"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to ping database: unable to open database file");
  EXPECT_TRUE(Is(missing.error(), ErrorKind::Sqlite));

  std::string garbage = dir.Join("garbage.sqlite");
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // whole 4096 bytes are on disk before the open. They do not begin with SQLite's file header,
  // which makes the file unreadable as a database.
  std::ofstream(garbage) << std::string(4096, 'x');
  auto notDb = OpenDatabaseConnection(Context(), garbage, {});
  ASSERT_FALSE(notDb);
  EXPECT_EQ(notDb.error().Text(), "failed to ping database: file is not a database");

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The path is a good one, so only the cancelled context can make this open fail.
  auto cancelled = OpenDatabaseConnection(ctx, dir.Join("data.sqlite"), {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrorKind::Cancelled));
}

TEST(Open, SecondHandleOnTheSameFileAndUseAfterClose) {
  TempDir dir;
  std::string path = DefaultDatabase(dir.Path().string());
  Db a = mustOpen(path);
  Db b = mustOpen(path);
  ASSERT_TRUE(a.ExecContext(Context(), "CREATE TABLE t (x)"));
  // The table was created through a, so a count of 0 without an error shows that b reads the same
  // file. A missing table would make the query fail and scalar report it.
  EXPECT_EQ(scalar<int64_t>(b, "SELECT count(*) FROM t"), 0);
  EXPECT_FALSE(a.Close());
  EXPECT_EQ(a.ExecContext(Context(), "SELECT 1").error().Text(), "sql: database is closed");
  // The callback would succeed, so this text can only come from starting the transaction on the
  // closed handle.
  EXPECT_EQ(Tx(a, [](Db&) { return Error(); }).Text(), "sql: database is closed");
  EXPECT_FALSE(b.Close());
}

TEST(Open, ANewConnectionWaitsForALockedFileOnlyAsLongAsItsContext) {
  TempDir dir;
  std::string path = DefaultDatabase(dir.Path().string());
  // The handle is a temporary and is gone at the end of the statement, so none of its connections
  // is left to stand in the way of the exclusive lock taken next.
  ASSERT_TRUE(mustOpen(path).ExecContext(Context(), "CREATE TABLE t (x)"));
  // Another program holds the file exclusively.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // In WAL mode BEGIN EXCLUSIVE alone still lets readers in. The exclusive locking mode, set
  // before this connection first touches the file, keeps the file itself locked, so even the first
  // read of a new connection has to wait.
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
  auto start = SteadyClock::now();
  auto db = OpenDatabaseConnection(ctx, path, {});
  // The time is taken before the other connection closes, and that connection is closed before the
  // first ASSERT, which would leave the function early and keep the file locked.
  auto waited = SteadyClock::now() - start;
  sqlite3_close(other);
  ASSERT_FALSE(db);
  EXPECT_TRUE(Is(db.error(), ErrorKind::DeadlineExceeded)) << db.error().Text();
  EXPECT_LT(waited, Connection::kBusyTimeout / 2);
}

TEST(DefaultDatabase, CreatesTheMissingFoldersPrivate) {
  TempDir dir;
  std::string nested = dir.Join("a/b");
  EXPECT_EQ(DefaultDatabase(nested), nested + "/data.sqlite");
  // Both levels are checked, because the mode has to hold for the intermediate folder as well as
  // for the last one.
  for (const std::string& p : {dir.Join("a"), nested}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_EQ(DefaultDatabase(nested), nested + "/data.sqlite");  // existing folders are fine
}

// The library and the files SQLite keeps beside it are the user's alone: a new one is made so,
// and one made before it was (a 0755 folder, 0644 files) is made so when it is opened.
TEST(DefaultDatabase, TheLibraryIsPrivateNewOrOld) {
  // Under this mask a plain create would give 0755 folders and 0644 files, so the private modes
  // below cannot come from the environment. The mask belongs to the whole process, hence the
  // restore at the end of the test.
  const mode_t oldMask = ::umask(022);
  TempDir dir;
  // Returns 0 for a file that cannot be examined, so a missing -wal or -shm shows up as a mismatch
  // with 0600. The mask 07777 keeps the setuid, setgid and sticky bits in the comparison too.
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(0);
  };
  const std::string folder = dir.Join("orvanta");
  const std::string path = DefaultDatabase(folder);
  {
    auto db = OpenDatabaseConnection(Context(), path, {});
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE(db->ExecContext(Context(), "CREATE TABLE t (x)"));
    ASSERT_TRUE(db->ExecContext(Context(), "INSERT INTO t VALUES (1)"));
    EXPECT_EQ(modeOf(folder), 0700u);
    // Checked while the handle is open and after a write: in WAL mode SQLite creates the two side
    // files on use and normally deletes them when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
    ASSERT_FALSE(db->Close());
  }

  // An old library, open in another program, so that its log and shared memory exist.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = WAL; INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // The side files are widened along with the database, so the checks after the reopening cover
    // files that existed before it, not ones freshly made with the right mode.
    ASSERT_EQ(::chmod((path + suffix).c_str(), 0644), 0) << suffix;
  }
  EXPECT_EQ(DefaultDatabase(folder), path);
  auto db = OpenDatabaseConnection(Context(), path, {});
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(modeOf(folder), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
  EXPECT_FALSE(db->Close());
  // This connection closes last. As long as it is open, the -wal and -shm files whose modes were
  // set above stay in place.
  sqlite3_close(other);
  ::umask(oldMask);
}

TEST(Pool, WaitsForAFreeConnectionUntilItsContextEnds) {
  TempDir dir;
  // With a single connection allowed, any second Acquire has to wait for the first holder.
  auto pool = Pool::New(dir.Join("p.sqlite"), false, nullptr, {.MaxOpen = 1, .MaxIdle = 1});
  auto held = pool->Acquire(Context());
  ASSERT_TRUE(held);

  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(20));
  auto waited = pool->Acquire(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ErrorKind::DeadlineExceeded));

  std::latch waiting(1);
  // Starts as a failure, so the ASSERT_OK below cannot pass unless the thread really stored a
  // connection.
  Result<Conn> got = Fail(Error("not yet"));
  std::jthread other([&] {
    waiting.count_down();
    got = pool->Acquire(Context());
  });
  waiting.wait();
  // The latch only shows that the thread is about to call Acquire. The pause gives it time to
  // block there, so that Close hands the connection to a waiter and does not merely put it back as
  // idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  held->Close();  // hands the one connection to the waiter
  other.join();
  ASSERT_OK(got);
  // Still one: the waiter got the returned connection, not a second one beyond the limit.
  EXPECT_EQ(pool->OpenConnections(), 1);

  // got still holds the only connection, so this Acquire cannot succeed. It has to be woken by the
  // closing of the pool and then report that.
  std::jthread closed([&] { EXPECT_EQ(pool->Acquire(Context()).error().Text(), "sql: database is closed"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(pool->Close());
  closed.join();
  // The pool was closed while this connection was out. Giving it back now must close it rather
  // than keep it idle, which the count of 0 confirms.
  got->Close();
  EXPECT_EQ(pool->OpenConnections(), 0);
}

// Commits about `pages` pages of new rows to t in one transaction through conn.
void writePages(Conn& conn, int pages) {
  // Each row carries a 3000-byte blob, and two of those do not fit into one page of SQLite's
  // default 4096 bytes, so rows and pages come out about equal. With pages = 3 the recursion
  // yields 1, 2, 3; it yields one row even for 0.
  ASSERT_OK(conn.ExecContext(Context(), R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
                                           INSERT INTO t SELECT randomblob(3000) FROM n)",
                             pages));
}

int64_t fileSize(const std::string& path) { return int64_t(std::filesystem::file_size(path)); }

TEST(Pool, ALongWriteAheadLogIsCheckpointedOnThePoolsThreadNotTheWriters) {
  TempDir dir;
  const std::string path = dir.Join("p.sqlite");
  auto pool = Pool::New(path, false, nullptr, {.MaxOpen = 2, .MaxIdle = 2});
  auto writer = pool->Acquire(Context());
  auto other = pool->Acquire(Context());
  ASSERT_OK(writer);
  ASSERT_OK(other);
  ASSERT_OK(writer->ExecContext(Context(), "CREATE TABLE t (b BLOB)"));
  // The baseline for the comparisons below. In WAL mode a commit appends to the log, and the
  // database file grows only when a checkpoint copies pages back into it.
  const int64_t empty = fileSize(path);

  // Both connections are out, so the checkpoint waits for one: the commit returned without
  // copying its pages back into the database file.
  writePages(*writer, kCheckpointFrames + 200);
  EXPECT_EQ(fileSize(path), empty);

  // Frees one of the two connections for the checkpoint while the writer keeps its own. The
  // copying then happens in the background, so the test has to poll for it.
  other->Close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Every inserted row brings at least 3000 bytes into the file, so this size is reached only
  // after most of the log has been copied back. The deadline keeps a checkpoint that never comes
  // from hanging the test; the check after the loop then reports it.
  while (fileSize(path) < int64_t(kCheckpointFrames) * 3000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(fileSize(path), int64_t(kCheckpointFrames) * 3000);
  writer->Close();
  EXPECT_FALSE(pool->Close());
}

// A VFS over the default one that counts the frames written to the write-ahead log (a page
// each, after its header) and the checkpoints (each takes the log's checkpoint lock, the second
// of its shared-memory locks, alone and exclusively).
class WalCountingVfs {
 public:
  // Starts as a copy of the default VFS, so whatever is not replaced here, such as deleting files
  // or reading the clock, still goes to the default's functions. Only the opening of files is
  // intercepted, and the methods installed there do the counting.
  WalCountingVfs() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
    vfs_.zName = "wal_counting";
    // SQLite allocates this many bytes for each open file. The wrapper's File comes first and the
    // default VFS's own file object follows directly behind it, so the room must cover both.
    vfs_.szOsFile = int(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.pNext = nullptr;
    vfs_.xOpen = [](sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
      auto* self = static_cast<WalCountingVfs*>(vfs->pAppData);
      auto* file = reinterpret_cast<File*>(f);
      file->owner = self;
      file->wal = (flags & SQLITE_OPEN_WAL) != 0;
      // The default VFS is passed itself, not this copy: its xOpen may read its own pAppData,
      // which the copy has replaced with a pointer to this object.
      const int rc = self->base_->xOpen(self->base_, name, real(f), flags, outFlags);
      // SQLite calls xClose whenever pMethods is set, even after a failed open. It is therefore
      // set only if the real file set its own; otherwise the close would be forwarded through a
      // null method table.
      file->base.pMethods = real(f)->pMethods ? &kMethods : nullptr;
      return rc;
    };
    // The 0 registers it without making it the default, so only databases that name it in their
    // URI are counted.
    if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) throw std::runtime_error("vfs not registered");
  }
  ~WalCountingVfs() { sqlite3_vfs_unregister(&vfs_); }
  // SQLite holds the address of vfs_, and pAppData points back to this object, so a copy would
  // refer to the wrong one. For the same reason the object must outlive every connection opened
  // through it.
  WalCountingVfs(const WalCountingVfs&) = delete;
  WalCountingVfs& operator=(const WalCountingVfs&) = delete;

  // The path goes into the URI as it is, without escaping, so it must not contain characters that
  // mean something there, such as ?, # or %.
  std::string Uri(const std::string& path) const { return "file:" + path + "?vfs=" + vfs_.zName; }
  int Frames() const { return frames_.load(); }
  int Checkpoints() const { return checkpoints_.load(); }

 private:
  struct File {
    // Must stay the first member: SQLite only knows the sqlite3_file pointer, and file() casts
    // that same address back to File.
    sqlite3_file base;
    WalCountingVfs* owner;
    bool wal;
  };
  sqlite3_vfs* const base_;
  sqlite3_vfs vfs_;
  // Atomic because the writing thread and the pool's checkpoint thread both come through these
  // methods, while the test reads the totals.
  std::atomic<int> frames_{0}, checkpoints_{0};

  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  // The real file object starts right behind the wrapper, in the room that szOsFile reserved.
  // Adding 1 to a File pointer steps over exactly one wrapper.
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(file(f) + 1); }
  static const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

  // Version 3 tells SQLite that the shared-memory methods, which WAL needs, and the memory-mapping
  // ones are present. Each entry passes the real file on to the real method, never the wrapper,
  // whose layout the default VFS does not know.
  static constexpr sqlite3_io_methods kMethods = {
      .iVersion = 3,
      .xClose = [](sqlite3_file* f) { return m(f)->xClose(real(f)); },
      .xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return m(f)->xRead(real(f), p, n, at); },
      .xWrite =
          [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
            // The log's header has 32 bytes and a frame's header 24, and the page is written
            // separately. A commit of one 4096-byte page thus adds one to the count: the 24-byte
            // write is skipped and the 4096-byte one counted.
            if (file(f)->wal && n > 32) file(f)->owner->frames_++;  // not the log's or a frame's header
            return m(f)->xWrite(real(f), p, n, at);
          },
      .xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return m(f)->xTruncate(real(f), size); },
      .xSync = [](sqlite3_file* f, int flags) { return m(f)->xSync(real(f), flags); },
      .xFileSize = [](sqlite3_file* f, sqlite3_int64* size) { return m(f)->xFileSize(real(f), size); },
      .xLock = [](sqlite3_file* f, int lock) { return m(f)->xLock(real(f), lock); },
      .xUnlock = [](sqlite3_file* f, int lock) { return m(f)->xUnlock(real(f), lock); },
      .xCheckReservedLock = [](sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(real(f), out); },
      .xFileControl = [](sqlite3_file* f, int op, void* arg) { return m(f)->xFileControl(real(f), op, arg); },
      .xSectorSize = [](sqlite3_file* f) { return m(f)->xSectorSize(real(f)); },
      .xDeviceCharacteristics = [](sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real(f)); },
      .xShmMap = [](sqlite3_file* f, int page, int size, int extend,
                    void volatile** out) { return m(f)->xShmMap(real(f), page, size, extend, out); },
      .xShmLock =
          [](sqlite3_file* f, int at, int n, int flags) {
            // Requiring n == 1 leaves out locks on a range that merely begins at this slot, and
            // the exact flags leave out the unlock. The attempt is counted before it is forwarded,
            // so one that fails to get the lock counts too.
            if (at == 1 && n == 1 && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE)) file(f)->owner->checkpoints_++;
            return m(f)->xShmLock(real(f), at, n, flags);
          },
      .xShmBarrier = [](sqlite3_file* f) { m(f)->xShmBarrier(real(f)); },
      .xShmUnmap = [](sqlite3_file* f, int drop) { return m(f)->xShmUnmap(real(f), drop); },
      .xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** p) { return m(f)->xFetch(real(f), at, n, p); },
      .xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) { return m(f)->xUnfetch(real(f), at, p); },
  };
};

// A writer that commits one row after another without a pause: the checkpoint that copies the
// log back cannot keep up with it, so the log stays long. Each checkpoint still waits for
// kCheckpointFrames new frames instead of following the commit after it.
TEST(Pool, ABusyWriterIsCheckpointedOncePerLogLengthNotAfterEveryCommit) {
  TempDir dir;
  // Declared before the pool so that it is destroyed after it: the pool's connections use this VFS
  // until they are closed.
  WalCountingVfs vfs;
  // The second argument is true here, where the name is a file: URI, and false in the calls that
  // pass a plain path.
  auto pool = Pool::New(vfs.Uri(dir.Join("p.sqlite")), true, nullptr, {.MaxOpen = 2, .MaxIdle = 2});
  {
    auto writer = pool->Acquire(Context());
    ASSERT_OK(writer);
    ASSERT_OK(writer->ExecContext(Context(), "CREATE TABLE t (b BLOB)"));
    // Each commit rewrites the last leaf page of t: one frame, now and then two.
    for (int i = 0; i < 4 * kCheckpointFrames; i++) {
      // Outside a transaction each INSERT commits by itself, so the loop makes 4 *
      // kCheckpointFrames commits and at least as many frames.
      ASSERT_OK(writer->ExecContext(Context(), "INSERT INTO t VALUES (randomblob(16))"));
    }
  }
  // The pool closes before the counters are read, so the checkpoint made by the last connection is
  // already in the count.
  EXPECT_FALSE(pool->Close());
  ASSERT_GE(vfs.Frames(), 4 * kCheckpointFrames);
  // One for each full length of new frames, and the last connection's on closing.
  EXPECT_LE(vfs.Checkpoints(), vfs.Frames() / kCheckpointFrames + 1);
  // Reopened through the default VFS: the rows must all be there however few checkpoints ran.
  auto reopened = Pool::New(dir.Join("p.sqlite"), false, nullptr);
  EXPECT_EQ(scalar<int64_t>(*reopened, "SELECT count(*) FROM t"), 4 * kCheckpointFrames);
  EXPECT_FALSE(reopened->Close());
}

TEST(Pool, CloseStopsACheckpointWaitingForAConnection) {
  TempDir dir;
  const std::string path = dir.Join("p.sqlite");
  // The writer holds the only connection, so the checkpoint that its commit makes due cannot get
  // one and is still waiting when the pool is closed.
  auto pool = Pool::New(path, false, nullptr, {.MaxOpen = 1, .MaxIdle = 1});
  {
    auto writer = pool->Acquire(Context());
    ASSERT_OK(writer);
    ASSERT_OK(writer->ExecContext(Context(), "CREATE TABLE t (b BLOB)"));
    writePages(*writer, kCheckpointFrames + 200);
    EXPECT_FALSE(pool->Close());  // returns while the connection is still out
  }
  // Leaving the block has given the writer's connection back to the closed pool, which must have
  // closed it.
  EXPECT_EQ(pool->OpenConnections(), 0);

  // Nothing committed is lost.
  auto reopened = Pool::New(path, false, nullptr);
  // The commit may still have been in the log alone when the pool closed, so this also shows that
  // the log is carried over to the next opening.
  EXPECT_EQ(scalar<int64_t>(*reopened, "SELECT count(*) FROM t"), kCheckpointFrames + 200);
  EXPECT_FALSE(reopened->Close());
}

// --- SQL functions ---

class GridBucketTest : public ::testing::Test {
 protected:
  // Both arguments are pasted in as SQL source, so callers write the quotes themselves. That is
  // what lets a case pass a CAST expression. An error of the function comes out of Scan, because
  // the row object carries it until then.
  Result<std::string> bucket(const std::string& tsLiteral, const std::string& grouping) {
    std::string out;
    Error err = db.QueryRowContext(Context(), "SELECT ov_grid_bucket(" + tsLiteral + ", " + grouping + ")").Scan(out);
    if (err) return err;
    return out;
  }
  Db db = mustOpen(":memory:");
};

TEST_F(GridBucketTest, GroupsInTheLocalZone) {
  // The buckets follow the process's time zone, so it is fixed here; otherwise the expected values
  // would depend on the machine.
  ScopedTZ utc("UTC");
  // Weeks are ISO weeks, which belong to the year that holds their Thursday. 2024-12-30 is a
  // Monday whose Thursday is 2 January 2025, hence 2025-W01. 2021-01-03 is the Sunday of a week
  // whose Thursday is 31 December 2020, hence 2020-W53.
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
  // Grouping names are case-sensitive, and one that is not recognised falls back to the month:
  // both 'Day' and the empty string give 2024-03. In the BLOB case the offset counts: 23:30 at
  // -02:00 is 01:30 UTC on the next day, so the bucket is 2024-03-10.
  for (const auto& c : cases) {
    auto got = bucket(c.ts, c.grouping);
    ASSERT_OK(got) << c.ts;
    EXPECT_EQ(*got, c.want) << c.ts << " " << c.grouping;
  }
}

TEST_F(GridBucketTest, EastOfUtcTheMonthRollsOver) {
  // Summer time began that very morning, so Berlin is two hours ahead: 23:30 UTC on 31 March is
  // 01:30 on 1 April there, which moves both the day and the month.
  ScopedTZ east("Europe/Berlin");
  EXPECT_EQ(bucket("'2024-03-31T23:30:00Z'", "'month'").value(), "2024-04");
  EXPECT_EQ(bucket("'2024-03-31T23:30:00Z'", "'day'").value(), "2024-04-01");
}

TEST_F(GridBucketTest, Errors) {
  auto bad = bucket("'09.03.2024'", "'day'");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to parse sqlite time \"09.03.2024\"");
  // A wrong type in either position is refused. Numbers are not turned into text first, so
  // 20240309 fails on its type and never reaches the date parser.
  for (const char* args : {"NULL, 'day'", "20240309, 'day'", "'2024-03-09 12:00:00', NULL", "1.5, 'day'"}) {
    std::string out;
    Error err = db.QueryRowContext(Context(), std::string("SELECT ov_grid_bucket(") + args + ")").Scan(out);
    EXPECT_EQ(err.Text(), "argument must be BLOB or TEXT") << args;
  }
}

TEST_F(GridBucketTest, IsDeterministicSoIndexesMayUseIt) {
  // SQLite refuses an index on an expression whose function is not registered as deterministic, so
  // the success of CREATE INDEX is itself the proof.
  EXPECT_TRUE(db.ExecContext(Context(), "CREATE TABLE m (ts DATETIME); CREATE INDEX m_day ON m (ov_grid_bucket(ts, 'day'))"));
}

TEST(Concat, JoinsTheArgumentsThatAreNotNull) {
  Db db = mustOpen(":memory:");
  // Numbers take their text form and NULL is skipped: 'a', then 1, then 'b', then 2.5 give a1b2.5.
  EXPECT_EQ(scalar<std::string>(db, "SELECT concat('a', NULL, 1, 'b', 2.5)"), "a1b2.5");
  EXPECT_EQ(scalar<std::string>(db, "SELECT concat(NULL, NULL)"), "");
  EXPECT_EQ(db.ExecContext(Context(), "SELECT concat()").error().Text(),
            "wrong number of arguments to function concat()");
}

// --- transactions ---

class TxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db.ExecContext(Context(), "CREATE TABLE t (x INTEGER PRIMARY KEY)")); }
  // Reads through the pool handle, not through a transaction's handle. Called inside a Tx callback
  // it runs on another connection and so sees only what has been committed.
  int64_t count() { return scalar<int64_t>(db, "SELECT count(*) FROM t"); }
  // Works on either kind of handle: through db the row commits at once, through tx it belongs to
  // the transaction. Success is an empty Error, so EXPECT_FALSE(insert(...)) means that the row
  // went in. Repeating an x breaks the primary key, which some tests use to provoke a failure.
  static Error insert(Db& tx, int64_t x) {
    auto r = tx.ExecContext(Context(), "INSERT INTO t VALUES (?)", x);
    return r ? Error() : r.error();
  }

  // Declared before db so that it is destroyed after it: the database closes first, then its
  // folder is removed.
  TempDir dir;
  Db db = mustOpen(DefaultDatabase(dir.Path().string()));
};

TEST_F(TxTest, CommitsWhenTheCallbackSucceeds) {
  Error err = Tx(db, [](Db& tx) {
    EXPECT_TRUE(tx.InTransaction());
    if (Error e = insert(tx, 1)) return e;
    return insert(tx, 2);
  });
  EXPECT_OK(err);
  EXPECT_EQ(count(), 2);
  EXPECT_FALSE(db.InTransaction());
}

TEST_F(TxTest, RollsBackAndReturnsTheCallbacksErrorUnchanged) {
  Error failure("stop");
  Error err = Tx(db, [&](Db& tx) {
    EXPECT_FALSE(insert(tx, 1));
    return failure;
  });
  // Compares identity rather than text, so an error that was wrapped or rebuilt on the way out
  // would fail here.
  EXPECT_TRUE(err.SameAs(failure));
  EXPECT_EQ(count(), 0);

  // A constraint violation keeps its kind for the caller.
  ASSERT_FALSE(insert(db, 5));
  err = Tx(db, [](Db& tx) {
    EXPECT_FALSE(insert(tx, 6));
    return insert(tx, 5);
  });
  EXPECT_EQ(As<SqliteError>(err)->Code, 19);  // SQLITE_CONSTRAINT
  EXPECT_EQ(count(), 1);
}

TEST_F(TxTest, RollsBackWhenTheCallbackThrows) {
  EXPECT_THROW((void)Tx(db,
                        [](Db& tx) -> Error {
                          EXPECT_FALSE(insert(tx, 1));
                          throw std::runtime_error("boom");
                        }),
               std::runtime_error);
  EXPECT_EQ(count(), 0);
  // The value 1 is free again only because the throwing transaction was rolled back; had the row
  // stayed, this insert would break the primary key.
  EXPECT_FALSE(insert(db, 1));  // the connection came back clean
  EXPECT_EQ(count(), 1);
}

TEST_F(TxTest, OnCommitRunsOnlyAfterCommit) {
  std::vector<int64_t> seenByHook;
  Error err = Tx(db, [&](Db& tx) {
    tx.OnCommit([&] { seenByHook.push_back(count()); });  // count() reads through the pool
    EXPECT_THAT(seenByHook, IsEmpty());
    return insert(tx, 1);
  });
  ASSERT_FALSE(err);
  // A single entry of 1 shows two things: the hook ran once, and the row was already visible to
  // another connection, so the commit came first.
  EXPECT_EQ(seenByHook, std::vector<int64_t>{1});

  bool ran = false;
  err = Tx(db, [&](Db& tx) {
    tx.OnCommit([&] { ran = true; });
    (void)insert(tx, 2);
    // The insert itself succeeds; it is the returned error that causes the rollback, and with it
    // the registered hook is dropped.
    return Error("rolled back");
  });
  EXPECT_TRUE(err);
  EXPECT_FALSE(ran);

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
  // Row 2 was inserted before the callback failed, so a count of 1 shows that it was rolled back
  // together with the lost value.
  EXPECT_EQ(count(), 1);
}

TEST_F(TxTest, StatementsInsideSeeTheTransactionAndOthersDoNot) {
  Error err = Tx(db, [&](Db& tx) {
    EXPECT_FALSE(insert(tx, 1));
    EXPECT_EQ(scalar<int64_t>(tx, "SELECT count(*) FROM t"), 1);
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
  // Opened only after the first transaction has read, so the second always starts while the first
  // is between its read and its write.
  std::latch firstHasRead(1);
  Error second;
  std::jthread other([&] {
    firstHasRead.wait();
    // Its start has to wait for the first one's commit. It then reads 1 and writes 2, where an
    // earlier snapshot would have given it 0.
    second = Tx(db, increment);
  });
  Error first = Tx(db, [&](Db& tx) {
    int64_t n = scalar<int64_t>(tx, "SELECT n FROM counter");
    firstHasRead.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the other one start meanwhile
    auto r = tx.ExecContext(Context(), "UPDATE counter SET n = ?", n + 1);
    return r ? Error() : r.error();
  });
  other.join();
  EXPECT_OK(first);
  EXPECT_OK(second);
  // A lost update, with both transactions reading 0 and writing 1, would leave 1 here.
  EXPECT_EQ(scalar<int64_t>(db, "SELECT n FROM counter"), 2);
}

TEST_F(TxTest, ManyThreadsWriteThroughThePool) {
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> failures{0};
  {
    // The inner block ends the lifetime of the threads, and a jthread joins when destroyed, so all
    // the writes are finished before the checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          // Each thread gets its own range: thread 0 writes 0 to 24 and thread 3 writes 75 to 99.
          // No two inserts collide, so any failure counted comes from locking or from the pool.
          int64_t x = t * kEach + i;
          // Odd values go in as single statements and even ones through a transaction, so both
          // ways of taking the write lock compete.
          Error err = i % 2 ? insert(db, x) : Tx(db, [x](Db& tx) { return insert(tx, x); });
          if (err) failures++;
          (void)scalar<int64_t>(db, "SELECT count(*) FROM t");
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count(), kThreads * kEach);
  EXPECT_LE(db.GetSQLDb().OpenConnections(), PoolLimits{}.MaxIdle);
}

// --- read transactions ---

TEST_F(TxTest, AReadTransactionSeesItsSnapshotAndDelaysNoWriter) {
  ASSERT_FALSE(insert(db, 1));
  Error err = ReadTx(db, [&](Db& rtx) -> Error {
    EXPECT_TRUE(rtx.InTransaction());
    EXPECT_EQ(scalar<int64_t>(rtx, "SELECT count(*) FROM t"), 1);
    // A write transaction and an autocommit write on other connections go through at once; with
    // the write lock held here they would wait out the time limit.
    auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(2));
    // Called on db, not on rtx, so it gets a connection of its own although it runs inside the
    // read transaction's callback.
    Error written = Tx(db, [&](Db& tx) {
      auto r = tx.ExecContext(ctx, "INSERT INTO t VALUES (2)");
      return r ? Error() : r.error();
    });
    EXPECT_OK(written);
    auto autocommit = db.ExecContext(ctx, "INSERT INTO t VALUES (3)");
    EXPECT_OK(autocommit);
    EXPECT_EQ(count(), 3);
    // Still the snapshot taken when it began.
    EXPECT_EQ(scalar<int64_t>(rtx, "SELECT count(*) FROM t"), 1);
    return Error();
  });
  EXPECT_OK(err);
  EXPECT_EQ(count(), 3);
}

TEST_F(TxTest, AReadTransactionInsideAWriteTransactionSeesTheCommittedState) {
  ASSERT_FALSE(insert(db, 1));
  Error err = Tx(db, [&](Db& tx) -> Error {
    if (Error e = insert(tx, 2)) return e;
    // On another connection: it begins at once, beside the writer, and sees what was committed.
    auto seen = ReadTxR(db, [](Db& rtx) -> Result<int64_t> { return scalar<int64_t>(rtx, "SELECT count(*) FROM t"); });
    if (!seen) return seen.error();
    // Row 2 is in the open transaction of the other connection, so the reader must count only the
    // committed row 1.
    EXPECT_EQ(*seen, 1);
    return Error();
  });
  EXPECT_OK(err);
  EXPECT_EQ(count(), 2);
}

TEST_F(TxTest, ReadTransactionsRunBesideEachOther) {
  // Opens only when both callbacks have arrived, which proves that the two read transactions were
  // open at the same moment.
  std::latch bothInside(2);
  auto reader = [&](Db& rtx) -> Result<int64_t> {
    bothInside.arrive_and_wait();  // would never return if one excluded the other
    return scalar<int64_t>(rtx, "SELECT count(*) FROM t");
  };
  Result<int64_t> other = Fail(Error("not run"));
  std::jthread t([&] { other = ReadTxR(db, reader); });
  auto mine = ReadTxR(db, reader);
  t.join();
  ASSERT_TRUE(mine && other);
  EXPECT_EQ(*mine, 0);
  EXPECT_EQ(*other, 0);
}

TEST_F(TxTest, AWriteThroughAReadTransactionFailsAndIsNotCommitted) {
  const std::string kWriteError = "sql: a read transaction cannot write to the database";
  struct Case {
    const char* name;
    // Each case takes another route to the same write, since the refusal has to hold for every way
    // of running a statement and not just for ExecContext.
    std::function<Error(Db&)> write;
  } cases[] = {
      {"exec", [](Db& rtx) { return insert(rtx, 1); }},
      {"named statement",
       [](Db& rtx) {
         static constexpr ExecQuery insertOne = "-- name: InsertOne :exec\nINSERT INTO t VALUES (?)\n";
         return rtx.Exec(Context(), insertOne, 1);
       }},
      {"query with RETURNING",
       [](Db& rtx) {
         int64_t x = 0;
         return rtx.QueryRowContext(Context(), "INSERT INTO t VALUES (1) RETURNING x").Scan(x);
       }},
      {"prepared statement",
       [](Db& rtx) {
         auto stmt = rtx.PrepareContext(Context(), "INSERT INTO t VALUES (?)");
         if (!stmt) return stmt.error();
         auto r = stmt->ExecContext(Context(), 1);
         return r ? Error() : r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returned by the callback, and refused at commit when the callback drops it.
    Error returned = ReadTx(db, [&](Db& rtx) { return c.write(rtx); });
    // The write's error is thrown away and the callback reports success, yet ReadTx must still
    // return the error. A caller that forgets to check a write thus cannot take it for stored.
    Error dropped = ReadTx(db, [&](Db& rtx) {
      (void)c.write(rtx);
      return Error();
    });
    EXPECT_EQ(returned.Text(), kWriteError);
    EXPECT_EQ(dropped.Text(), kWriteError);
    EXPECT_EQ(count(), 0);
  }
  // A plain statement fails itself, not only the commit.
  Error inside;
  (void)ReadTx(db, [&](Db& rtx) {
    inside = insert(rtx, 1);
    return Error();
  });
  EXPECT_EQ(inside.Text(), kWriteError);
  EXPECT_EQ(count(), 0);
  // The connection came back clean: writers proceed.
  EXPECT_FALSE(Tx(db, [](Db& tx) { return insert(tx, 9); }));
  EXPECT_EQ(count(), 1);
}

TEST_F(TxTest, AnInsertIsReadBackByItsIdOnTheSameConnection) {
  // OR IGNORE turns a duplicate name into a statement that succeeds without adding a row, while
  // the strict form below reports the broken constraint. The two tell "nothing inserted" from
  // "insert refused".
  static constexpr OneQuery insertName = "-- name: InsertName :one\nINSERT OR IGNORE INTO u (name) VALUES (?)\n";
  static constexpr OneQuery insertStrict = "-- name: InsertStrict :one\nINSERT INTO u (name) VALUES (?)\n";
  static constexpr OneQuery byId = "-- name: NameById :one\nSELECT id, name FROM u WHERE id = ?\n";
  struct NameRow {
    int64_t ID = 0;
    std::string Name;
    // Names the fields in the same order as the columns that NameById selects.
    ORVANTA_DB_FIELDS(ID, Name)
  };
  ASSERT_TRUE(db.ExecContext(Context(), "CREATE TABLE u (id INTEGER PRIMARY KEY, name TEXT UNIQUE)"));
  // Rows that another statement inserted in between, so a stale id would read the wrong one.
  ASSERT_TRUE(db.ExecContext(Context(), "INSERT INTO u (id, name) VALUES (40, 'forty'), (41, 'forty-one')"));

  auto plain = db.InsertOne<NameRow>(Context(), insertName, byId, std::string("a"));
  ASSERT_OK(plain);
  // SQLite gives a new row the id after the largest one in the table, so 41 is followed by 42 here
  // and by 43 in the transaction below.
  EXPECT_EQ(plain->ID, 42);
  EXPECT_EQ(plain->Name, "a");

  Result<NameRow> inTx = Fail(Error("not run"));
  ASSERT_OK(Tx(db, [&](Db& tx) {
    inTx = tx.InsertOne<NameRow>(Context(), insertName, byId, std::string("b"));
    return inTx ? Error() : inTx.error();
  }));
  ASSERT_OK(inTx);
  EXPECT_EQ(inTx->ID, 43);
  EXPECT_EQ(inTx->Name, "b");

  // An insert that adds nothing reads no row rather than the previous one.
  auto ignored = db.InsertOne<NameRow>(Context(), insertName, byId, std::string("a"));
  ASSERT_FALSE(ignored);
  EXPECT_TRUE(IsNoRowsError(ignored.error()));
  auto refused = db.InsertOne<NameRow>(Context(), insertStrict, byId, std::string("a"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), ::testing::HasSubstr("UNIQUE constraint failed: u.name"));

  // A read transaction refuses it like any other write.
  Error inRead = ReadTx(db, [&](Db& rtx) {
    auto r = rtx.InsertOne<NameRow>(Context(), insertName, byId, std::string("c"));
    return r ? Error() : r.error();
  });
  EXPECT_EQ(inRead.Text(), "sql: a read transaction cannot write to the database");
  // Rows 40 to 43 and no more: neither the ignored and refused duplicates nor the write in the
  // read transaction left anything behind.
  EXPECT_EQ(scalar<int64_t>(db, "SELECT count(*) FROM u"), 4);
}

TEST_F(TxTest, AReadTransactionMayWriteItsTempTables) {
  auto n = ReadTxR(db, [](Db& rtx) -> Result<int64_t> {
    // Temporary tables live in a database of their own, private to the connection, so writing them
    // leaves the library unchanged. The table t is empty, so the SELECT adds nothing and the one
    // row counted is 42.
    auto r = rtx.ExecContext(Context(),
                             "CREATE TEMP TABLE picked (x); INSERT INTO picked SELECT x FROM t; "
                             "INSERT INTO picked VALUES (42)");
    if (!r) return Fail(r.error());
    return scalar<int64_t>(rtx, "SELECT count(*) FROM picked");
  });
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
}

#ifndef NDEBUG
TEST_F(TxTest, ABoundHandleUsedOnAnotherThreadStopsADebugBuild) {
  // This style runs the test afresh in a new process instead of only forking, which matters
  // because a fork does not carry over the other threads of a process that has some.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)Tx(db, [](Db& tx) {
          // The jthread joins as it is destroyed at the end of the callback, so the wrong-thread
          // use happens while the transaction is still open.
          std::jthread other([&] { (void)insert(tx, 1); });
          return Error();
        });
      },
      "callback's thread only");
}
#endif

// --- cancellation ---

// Cancels at given times from one thread and notes when it did.
class Canceller {
 public:
  Canceller() = default;
  ~Canceller() {
    {
      // Set under the lock: otherwise the thread could test stop_, find it false, and miss the
      // notification just before it starts to wait. Entries still queued at this point are dropped
      // without being cancelled.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }

  // Cancels at `when` and stores the time it did in `*done`.
  void At(SteadyClock::time_point when, CancelFunc cancel, std::shared_ptr<std::atomic<int64_t>> done) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, Entry{std::move(cancel), std::move(done)});
    }
    // Wakes the thread even if it is already waiting for another entry, because the new one may be
    // due earlier.
    cv_.notify_all();
  }

 private:
  struct Entry {
    CancelFunc cancel;
    std::shared_ptr<std::atomic<int64_t>> done;
  };
  // Handles one entry per round, the earliest first. After every wait it goes back to the top and
  // looks at everything again, since a wake-up can mean the end, a new first entry, the due time,
  // or nothing at all.
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (SteadyClock::now() < first->first) {
        // The time is a key inside the map. It stays valid during the wait, although the lock is
        // released, because only this thread erases entries.
        cv_.wait_until(lock, first->first);
        continue;
      }
      Entry e = std::move(first->second);
      queue_.erase(first);
      // The lock is released before cancelling, so whatever the cancellation sets off does not
      // hold up threads that are adding entries through At.
      lock.unlock();
      // Noted before the cancellation itself, so a call that ends because of it finds the time
      // already stored, and the lateness is measured from the earlier of the two moments.
      e.done->store(SteadyClock::now().time_since_epoch().count());
      e.cancel();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // A multimap, because two calls may ask for the same moment and both must be kept.
  std::multimap<SteadyClock::time_point, Entry> queue_;
  bool stop_ = false;
  // Must stay the last member: it starts running during construction and needs the mutex, the
  // queue and stop_ to exist. Being last, it is also joined before they are destroyed.
  std::jthread thread_{[this] { run(); }};
};

// A text whose preparation takes long: the parser reads every term of the list. Each `n` gives
// another text, so no call finds it prepared already.
std::string slowToPrepare(int n) {
  std::string sql = fmt::format("SELECT {} WHERE 1 IN (0", n);
  // Adds 300,000 terms of two characters, about 600,000 bytes of SQL. Executing the statement
  // would be quick in comparison; the time goes into reading it.
  for (int i = 0; i < 300000; i++) sql += ",0";
  return sql + ")";
}

TEST(Cancellation, APrepareCancelledWhileParsingReturnsTheContextsError) {
  Db db = mustOpen(":memory:");
  // Built before the clock starts. Making such a text inside the call could use up the 2 ms before
  // the cancellation, which would then land before the parsing.
  const std::string texts[] = {slowToPrepare(1), slowToPrepare(2), slowToPrepare(3)};
  struct Case {
    const char* name;
    std::function<Error(const Context&)> call;
  } cases[] = {
      {"PrepareContext",
       [&](const Context& ctx) {
         auto r = db.PrepareContext(ctx, texts[0]);
         return r ? Error() : r.error();
       }},
      {"ExecContext",
       [&](const Context& ctx) {
         auto r = db.ExecContext(ctx, texts[1]);
         return r ? Error() : r.error();
       }},
      {"QueryContext",
       [&](const Context& ctx) {
         auto r = db.QueryContext(ctx, texts[2]);
         return r ? Error() : r.error();
       }},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = WithCancel(Context());
    std::jthread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      cancel();
    });
    Error err = c.call(ctx);
    EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << c.name << ": " << err.Text();
  }
  // Nothing is left interrupted: the next call runs.
  EXPECT_EQ(scalar<int64_t>(db, "SELECT 7"), 7);
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ExecContext(Context(), "CREATE TABLE t (x INTEGER)"));
    auto c = db.GetSQLDb().Acquire(Context());
    ASSERT_TRUE(c);
    // Moved into the fixture so that the connection, and with it the write lock, outlives SetUp.
    holder = std::move(*c);
    // Another connection holds the write lock until the test ends.
    ASSERT_TRUE(holder.ExecContext(Context(), "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  }
  void TearDown() override { holder.Close(); }

  TempDir dir;
  Db db = mustOpen(DefaultDatabase(dir.Path().string()));
  Conn holder;
};

TEST_F(LockTest, AWriteCancelledWhileWaitingForTheLockReturnsTheContextsError) {
  static constexpr ExecQuery insertTwo = "-- name: InsertTwo :exec\nINSERT INTO t VALUES (2)\n";
  // The connection and the prepared statement are obtained before any cancellation, so the cases
  // that use them measure the wait for the lock and nothing else.
  auto conn = db.GetSQLDb().Acquire(Context());
  ASSERT_TRUE(conn);
  auto prepared = db.PrepareContext(Context(), "INSERT INTO t VALUES (?)");
  ASSERT_TRUE(prepared);
  struct Case {
    const char* name;
    std::function<Error(const Context&)> call;
  } cases[] = {
      {"autocommit write",
       [&](const Context& ctx) {
         auto r = db.ExecContext(ctx, "INSERT INTO t VALUES (2)");
         return r ? Error() : r.error();
       }},
      {"named statement", [&](const Context& ctx) { return db.Exec(ctx, insertTwo); }},
      {"BEGIN IMMEDIATE",
       [&](const Context& ctx) {
         auto r = conn->ExecContext(ctx, "BEGIN IMMEDIATE");
         return r ? Error() : r.error();
       }},
      {"prepared statement",
       [&](const Context& ctx) {
         auto r = prepared->ExecContext(ctx, 2);
         return r ? Error() : r.error();
       }},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<SteadyClock::rep> cancelledAt{0};
    std::jthread canceller([&] {
      // Long enough for the call to be waiting for the lock when the cancellation comes, rather
      // than being refused at its start.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancelledAt = SteadyClock::now().time_since_epoch().count();
      cancel();
    });
    Error err = c.call(ctx);
    // Taken before the join, so the time needed to finish the canceller thread does not count as
    // lateness. The join in turn makes sure that cancelledAt has been written before it is read.
    auto returned = SteadyClock::now().time_since_epoch().count();
    canceller.join();
    EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << c.name << ": " << err.Text();
    // Long before the 5 s budget ends (the wait itself ends within a few ms of the cancellation).
    EXPECT_LT(SteadyClock::duration(returned - cancelledAt.load()), std::chrono::seconds(1)) << c.name;
  }
}

TEST_F(LockTest, AnUncancelledWriteWaitsFiveSecondsThenReportsTheLock) {
  auto start = SteadyClock::now();
  auto r = db.ExecContext(Context(), "INSERT INTO t VALUES (2)");
  auto waited = SteadyClock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "database is locked");
  // Stops the test if the error is of another kind, because the next line follows the pointer.
  ASSERT_NE(As<SqliteError>(r.error()), nullptr);
  EXPECT_EQ(As<SqliteError>(r.error())->Code, 5);  // SQLITE_BUSY
  // Only a lower bound: a loaded machine may take longer, but giving up before the full budget
  // would be wrong.
  EXPECT_GE(waited, Connection::kBusyTimeout);
}

// Eight threads run statements of every kind while their contexts are cancelled at random
// points: before the call, while preparing, stepping, waiting for a lock or committing. Every
// call that ends in an error after its cancellation returns the context's error, and none
// outlives its cancellation for long.
TEST(Cancellation, StressEveryCancelledCallReturnsTheContextsError) {
  TempDir dir;
  Db db = mustOpen(DefaultDatabase(dir.Path().string()));
  ASSERT_TRUE(db.ExecContext(Context(),
                             "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB);"
                             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000)"
                             " INSERT INTO t (v) SELECT randomblob(32) FROM c"));
  static constexpr ExecQuery insertRow = "-- name: InsertRow :exec\nINSERT INTO t (v) VALUES (randomblob(32))\n";
  // Reads no table, so it needs no write lock. Its 300,000 recursion steps keep a single step busy
  // long enough for a cancellation to land inside it.
  const std::string longCount =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) SELECT count(*) FROM c";

  auto execErr = [](const Result<int64_t>& r) { return r ? Error() : r.error(); };
  using Op = std::function<Error(const Context&, int)>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"autocommit write",
       [&](const Context& ctx, int) {
         return execErr(db.ExecContext(ctx, "INSERT INTO t (v) VALUES (randomblob(32))"));
       }},
      {"named write", [&](const Context& ctx, int) { return db.Exec(ctx, insertRow); }},
      {"cursor read",
       [&](const Context& ctx, int) {
         auto rows = db.QueryContext(ctx, "SELECT v FROM t");
         if (!rows) return rows.error();
         // Reads to the end with nothing to do per row. A cancellation makes Next() return false
         // just as the end does, so the result of the operation is what Err() says.
         while (rows->Next()) {
         }
         return rows->Err();
       }},
      {"long step", [&](const Context& ctx, int) { return execErr(db.ExecContext(ctx, longCount)); }},
      {"prepare",
       [&](const Context& ctx, int n) {
         // A new text each time, so it is really prepared.
         auto stmt = db.PrepareContext(ctx, fmt::format("SELECT count(*) FROM t WHERE id > {}", n));
         return stmt ? Error() : stmt.error();
       }},
      {"explicit transaction",
       [&](const Context& ctx, int) {
         auto conn = db.GetSQLDb().Acquire(ctx);
         if (!conn) return conn.error();
         // Holding the write lock a moment makes the others wait for it.
         for (const char* sql : {"BEGIN IMMEDIATE", "INSERT INTO t (v) VALUES (randomblob(32))",
                                 "INSERT INTO t (v) SELECT v FROM t WHERE id < 50", "COMMIT"}) {
           if (Error err = execErr(conn->ExecContext(ctx, sql))) return err;
         }
         return Error();
       }},
      {"read transaction",
       [&](const Context& ctx, int) {
         // ReadTx takes no context itself, so a cancellation acts through the two statements,
         // which carry ctx, and their error is passed on.
         return ReadTx(db, [&](Db& rtx) -> Error {
           int64_t n = 0;
           if (Error err = rtx.QueryRowContext(ctx, "SELECT count(*) FROM t").Scan(n)) return err;
           return execErr(rtx.ExecContext(ctx, longCount));
         });
       }},
      {"schema change",
       [&](const Context& ctx, int n) {
         // Makes the other connections read the schema again when they next prepare.
         return execErr(db.ExecContext(ctx, fmt::format("CREATE TABLE s{0} (x); DROP TABLE s{0}", n)));
       }},
  };

  // One per thread, added up after the threads have ended, so the counting needs no lock and does
  // not make the threads wait for each other.
  struct Tally {
    int calls = 0, cancelledBefore = 0, endedByCancellation = 0;
    SteadyClock::duration worstLateness{};
    std::string worstOp;
    std::vector<std::string> faults;
  };
  constexpr int kThreads = 8;
  std::vector<Tally> tallies(kThreads);
  const auto until = SteadyClock::now() + std::chrono::milliseconds(1500);
  {
    // Declared before the threads so that it is destroyed after them: they are joined while it can
    // still take new entries.
    Canceller canceller;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        // A fixed seed per thread repeats the same series of choices in every run. The timing
        // still varies, so a failure need not recur at the same call.
        std::mt19937 rng(unsigned(1000 + t));
        Tally& tally = tallies[size_t(t)];
        // Thread 2 counts from 2,000,000, thread 3 from 3,000,000 and so on, which keeps the
        // statement texts and table names built from n apart.
        for (int n = t * 1000000; SteadyClock::now() < until; n++) {
          const auto& [name, op] = ops[rng() % ops.size()];
          auto [ctx, cancel] = WithCancel(Context());
          auto cancelledAt = std::make_shared<std::atomic<int64_t>>(0);
          const bool before = rng() % 8 == 0;
          if (before) {
            cancelledAt->store(SteadyClock::now().time_since_epoch().count());
            cancel();
          } else {
            // Cancels up to 4 ms from now, which may fall after the call has ended. The entry can
            // therefore outlive this round, so it holds its own copy of cancel and shares
            // cancelledAt.
            canceller.At(SteadyClock::now() + std::chrono::microseconds(rng() % 4000), cancel, cancelledAt);
          }
          Error err = op(ctx, n);
          auto ended = SteadyClock::now().time_since_epoch().count();
          tally.calls++;
          if (before) tally.cancelledBefore++;
          // No cancellation has happened yet, so any error is a real failure, for example a lock
          // reported as busy or a connection left interrupted by an earlier call.
          if (!ctx.Done()) {
            if (err) tally.faults.push_back(fmt::format("{}: failed without cancellation: {}", name, err.Text()));
            continue;
          }
          if (before && !err) tally.faults.push_back(fmt::format("{}: ran although cancelled before", name));
          // A success is accepted here: the cancellation can arrive when the work is already done.
          // Only calls cancelled before they began must not succeed.
          if (!err) continue;  // finished before the cancellation took effect
          if (!Is(err, ErrorKind::Cancelled)) {
            tally.faults.push_back(fmt::format("{}: cancelled, but returned: {}", name, err.Text()));
            continue;
          }
          tally.endedByCancellation++;
          int64_t at = cancelledAt->load();
          // Compares in the clock's own ticks, the unit in which both times were stored. Zero
          // means that no cancellation time was noted.
          if (at != 0 && SteadyClock::duration(ended - at) > tally.worstLateness) {
            tally.worstLateness = SteadyClock::duration(ended - at);
            tally.worstOp = name;
          }
        }
      });
    }
  }
  Tally all;
  for (const Tally& t : tallies) {
    all.calls += t.calls;
    all.cancelledBefore += t.cancelledBefore;
    all.endedByCancellation += t.endedByCancellation;
    if (t.worstLateness > all.worstLateness) {
      all.worstLateness = t.worstLateness;
      all.worstOp = t.worstOp;
    }
    all.faults.insert(all.faults.end(), t.faults.begin(), t.faults.end());
  }
  EXPECT_THAT(all.faults, IsEmpty());
  // When there are no faults, each call cancelled beforehand adds one to both counts. The left
  // side can be larger only if some calls were cut short while running.
  EXPECT_GT(all.endedByCancellation, all.cancelledBefore);  // cancellations landed inside calls too
  // A generous bound: the waits and statements themselves end within a few milliseconds.
  EXPECT_LT(all.worstLateness, std::chrono::seconds(1));
  // Written to the test report only, so that runs can be compared; these figures do not decide
  // whether the test passes.
  RecordProperty("calls", all.calls);
  RecordProperty("ended_by_cancellation", all.endedByCancellation);
  RecordProperty("worst_lateness_us",
                 int(std::chrono::duration_cast<std::chrono::microseconds>(all.worstLateness).count()));
  RecordProperty("worst_lateness_call", all.worstOp);
}

}  // namespace
}  // namespace orvanta::db
