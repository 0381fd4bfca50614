// The migration runner, the data repairs of the migrations and the repository's start-up.
#include "db/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "db/migration_queries.h"
#include "db/repo.h"
#include "db/schema_testing.h"
#include "protobuf/sync/metadata.pb.h"
#include "utils/error_testing.h"
#include "utils/order.h"

namespace orvanta::db {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const Context kCtx = Context::Background();

// Positions (ids) of the migrations these tests pick out.
constexpr size_t kPersonLabelsDropped = 15;
// Each position doubles as a prefix length: Prefix(k) stops just before migration k, and Prefix(k
// + 1) ends with it. The tests use the pair to insert old data in between.
constexpr size_t kLocalReferences = 16;
constexpr size_t kMissingSortOrder = 17;
constexpr size_t kXxh3FromMetadata = 18;
constexpr size_t kBackfillSortOrder = 20;
constexpr size_t kMediaSizes = 28;
constexpr size_t kRetryEmptyLabels = 30;

// An absent argument leaves the field unset, which differs from setting it to 0: the xxh3 test
// expects 0 for the one and NULL for the other.
Bytes metadata(std::optional<uint32_t> size, std::optional<uint64_t> xxh3) {
  protobuf::MediaMetaData md;
  if (size) md.set_sizeinbytes(*size);
  if (xxh3) md.set_xxh3hash(*xxh3);
  std::string s = md.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// Bytes that no protobuf parser accepts (a tag whose varint never ends).
const Bytes kGarbage = {0xff, 0xff, 0xff};

// The helpers report a failed query as a non-fatal expectation and then return a zero or empty
// value, so a test runs on and may show further mismatches that follow from the first.
class MigrateTest : public schema_testing::LibraryTest {
 protected:
  // Inserts a media row with the columns every schema level has; returns its id.
  int64_t InsertMedia(const Db& db, int64_t state, std::optional<std::string> ts, int64_t sortOrder,
                      std::optional<Bytes> meta, std::optional<std::string> localReference = std::nullopt) {
    int64_t id = 0;
    Error err = db.GetSQLDb()
                    .QueryRowContext(kCtx,
                                     "INSERT INTO media (type, state, ts, sort_order, meta_data, local_reference) "
                                     "VALUES (0, ?, ?, ?, ?, ?) RETURNING id",
                                     state, ts, sortOrder, meta, localReference)
                    .Scan(id);
    EXPECT_OK(err);
    return id;
  }

  // Reads the single column of a one-row query. Callers that expect NULL ask for a std::optional;
  // `sql` is printed when the query fails.
  template <class T, class... A>
  T Value(const Db& db, std::string_view sql, const A&... args) {
    T out{};
    Error err = db.GetSQLDb().QueryRowContext(kCtx, sql, args...).Scan(out);
    EXPECT_OK(err) << "\n" << sql;
    return out;
  }

  int64_t SortOrder(const Db& db, int64_t id) { return Value<int64_t>(db, "SELECT sort_order FROM media WHERE id = ?", id); }

  // Needs a database on which a Migrator was made before, since NewMigrator creates the table that
  // is counted.
  int64_t AppliedCount(const Db& db) {
    int64_t n = 0;
    EXPECT_TRUE(db.GetSQLDb().QueryRowContext(kCtx, "SELECT count(*) FROM dbolve_migrations").Scan(n).Ok());
    return n;
  }

  // Looks in sqlite_master by name without asking for the type, so it finds indexes too; the media
  // size test relies on that.
  bool TableExists(const Db& db, std::string_view name) {
    int64_t n = 0;
    EXPECT_TRUE(db.GetSQLDb().QueryRowContext(kCtx, "SELECT count(*) FROM sqlite_master WHERE name = ?", name).Scan(n).Ok());
    return n > 0;
  }
};

TEST(VerifierTest, HashCoversEverythingButWhitespace) {
  // Hands all the texts to one fresh Verifier, so the list stands for the successive Exec calls of
  // one migration.
  auto hash = [](std::initializer_list<std::string_view> texts) {
    Verifier v;
    for (std::string_view t : texts) EXPECT_TRUE(v.Exec(t).Ok());
    return v.Hash();
  };
  const std::string base = hash({"CREATE TABLE a (x INT);\n-- note\n"});
  EXPECT_EQ(hash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");  // SHA-256 of ""
  // The line break between the statements and the blank after "--" are both dropped, so one call
  // and two calls collect the same characters.
  EXPECT_EQ(hash({"CREATE TABLE a (x INT);\n-- note\n"}), hash({"CREATE TABLE a (x INT);", "--note"}));

  // Compares each text with `base`: `same` is true only where whitespace alone differs. Comments
  // are part of the hash, so rewording one in a released migration makes its verification fail.
  struct Case {
    const char* text;
    bool same;
  };
  const Case cases[] = {
      {"  CREATE\tTABLE a\r\n(x  INT);\n--  note", true},
      {"create TABLE a (x INT);\n-- note\n", false},   // a keyword's case
      {"CREATE TABLE b (x INT);\n-- note\n", false},   // a name
      {"CREATE TABLE a (x INT);\n-- notes\n", false},  // a comment's wording
  };
  for (const Case& c : cases) EXPECT_EQ(hash({c.text}) == base, c.same) << c.text;
}

TEST(CheckVecVersionTest, NeedsMetadataColumns) {
  // v0.1.6 is the lowest version let through. The tag in "v0.2.0-alpha.1" is ignored, and the
  // leading v may be absent.
  for (const char* ok : {"v0.1.6", "v0.1.9", "v0.2.0-alpha.1", "v1.0.0", "0.1.7"}) {
    EXPECT_TRUE(CheckVecVersion(ok).Ok()) << ok;
  }
  // "v0.1" has only two numbers, and the last two texts have none, so they fail as unparsable and
  // not by comparison. The message repeats the text as it was given; for "" that leaves two blanks
  // in a row.
  for (const char* old : {"v0.1.5", "v0.0.9", "v0.1", "", "unknown"}) {
    Error err = CheckVecVersion(old);
    EXPECT_EQ(err.Text(), fmt::format("sqlite-vec {} is too old: the library schema needs v0.1.6 or later", old));
  }
}

// Whether the SQL or the code itself fails, the transaction must take back what the migration had
// already done, no row may be recorded for it, and the migrations behind it must not run.
TEST_F(MigrateTest, FailingMigrationRollsBackAndStops) {
  struct Case {
    const char* name;
    Migration broken;
    const char* error;
  };
  // In the first case the table `partial` is created before the second statement meets the
  // existing `log`, so there is something to roll back.
  const Case cases[] = {
      {"sql",
       {.Name = "broken sql",
        .Code = [](Transaction& tx, Repo&) { return tx.Exec("CREATE TABLE partial (x INT); CREATE TABLE log (x INT);"); }},
       "migration (2) - broken sql returned an error: table log already exists"},
      {"code",
       {.Name = "broken code",
        .Code =
            [](Transaction& tx, Repo&) {
              // Here the SQL succeeds and the code reports the failure afterwards, which must undo
              // the table just the same.
              if (Error err = tx.Exec("CREATE TABLE partial (x INT);")) return err;
              return Error("the repair failed");
            }},
       "migration (2) - broken code returned an error: the repair failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Open uses path_, so each case gets a database file of its own and starts without the tables
    // of the one before.
    path_ = dir_ + "/" + c.name + ".sqlite";
    Db db = Open();
    // Positions 0 and 1 are sound, the broken migration gets position 2, as the expected errors
    // say, and "later" gets 3.
    auto list = Prefix(2);
    list.push_back(c.broken);
    list.push_back({.Name = "later", .Code = [](Transaction& tx, Repo&) { return tx.Exec("CREATE TABLE later (x INT);"); }});

    log_.writer->Clear();
    Error err = MigrateWith(db, list);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(AppliedCount(db), 2);
    EXPECT_FALSE(TableExists(db, "partial"));
    EXPECT_FALSE(TableExists(db, "later"));
    // Exactly one line: the run ends at the first failure. The logger quotes the message, so the
    // quote before the migration's name appears escaped.
    EXPECT_THAT(LogLinesWith("Migration failed"),
                ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr(R"(dbolve: ❌ Migration failed (2) \")"))));

    // The next start with a sound list goes on from the last good migration.
    ASSERT_TRUE(Migrate(db).Ok());
    // The built-in list has 41 entries. Two rows were recorded, so this run applies positions 2 to
    // 40, which also shows that the failed attempt left nothing in the way.
    EXPECT_EQ(AppliedCount(db), 41);
    ASSERT_TRUE(db.Close().Ok());
  }
}

TEST_F(MigrateTest, MigrateOfDbNamesTheFile) {
  Db db = Open();
  ASSERT_TRUE(Migrate(db).Ok());
  // The built-in migrations hold the ids 0 to 40, so 41 is the next free one and the table now has
  // 42 rows. The empty hash is never compared, because verification stops at the end of the
  // shorter list.
  MustExec(db, "INSERT INTO dbolve_migrations (id, name, hash) VALUES (41, 'from a newer program', '')");
  log_.writer->Clear();

  Error err = Migrate(db);
  EXPECT_EQ(err.Text(), "failed to migrate local database " + path_ + ": found more applied migrations than supplied");
  // One line only: Verify logs the surplus, while Migrator::Migrate returns its own error without
  // logging it.
  EXPECT_THAT(LogLinesWith("level=ERROR"),
              ElementsAre(HasSubstr("dbolve: found more applied migrations than supplied, found: 41, applied: 42")));
  // The surplus row does not keep the 41 known ones from being checked.
  EXPECT_THAT(LogLinesWith("Verified migration"), SizeIs(41));
}

// Checks that a changed name or changed SQL is reported by Verify, and that Migrate nevertheless
// succeeds and applies nothing, since it goes by the number of rows alone.
TEST_F(MigrateTest, VerificationReportsChangedMigrationsAndChangesNothing) {
  Db db = Open();
  ASSERT_TRUE(MigrateWith(db, Prefix(3)).Ok());
  // Read before the cases run; it is the hash that the report must show for the stored row.
  const std::string storedHash = [&] {
    std::string h;
    EXPECT_TRUE(db.GetSQLDb().QueryRowContext(kCtx, "SELECT hash FROM dbolve_migrations WHERE id = 2").Scan(h).Ok());
    return h;
  }();

  // Only the name differs here. The name is compared first, so the report speaks of names and not
  // of the hash.
  auto renamed = Prefix(3);
  renamed[1].Name = "logs renamed";
  auto changed = Prefix(3);
  // Keeps the name and changes the SQL, so the check gets past the name and fails at the hash.
  changed[2].Code = [](Transaction& tx, Repo&) {
    return tx.Exec("ALTER TABLE media ADD COLUMN local_bucket TEXT NOT NULL DEFAULT 'x';");
  };
  // Works out the hash of the changed SQL the way verification does, for use in the expected
  // message.
  Verifier v;
  ASSERT_TRUE(changed[2].Code(v, *NewRepo(db, {})).Ok());
  {
    // The control: the unaltered list passes. The repository is declared before the migrator,
    // which keeps a bare pointer to it, and so is destroyed after it.
    std::shared_ptr<Repo> repo = NewRepo(db, {});
    auto unchanged = NewMigrator(&db.GetSQLDb(), repo.get(), Prefix(3), log_.logger);
    ASSERT_TRUE(unchanged);
    EXPECT_TRUE(unchanged->Verify().Ok());
  }

  struct Case {
    std::vector<Migration> list;
    std::string line;
    std::string error;
  };
  // `line` holds the message as it is logged, with its quotes escaped, and `error` the same report
  // as Verify returns it, without the log prefix.
  const Case cases[] = {
      {renamed,
       R"(dbolve: ❌ Verification failed (1) \"logs\" -> migration id 1 \"logs renamed\" names changed: current:\"logs renamed\" != applied:\"logs\")",
       R"(migration id 1 "logs renamed" names changed: current:"logs renamed" != applied:"logs")"},
      {changed,
       fmt::format(R"(dbolve: ❌ Verification failed (2) \"import local buckets\" -> migration id 2 \"import )"
                   R"(local buckets\" hash changed {} expected {} actual)",
                   v.Hash(), storedHash),
       fmt::format(R"(migration id 2 "import local buckets" hash changed {} expected {} actual)", v.Hash(), storedHash)},
  };
  for (const Case& c : cases) {
    log_.writer->Clear();
    std::shared_ptr<Repo> repo = NewRepo(db, log_.logger);
    auto m = NewMigrator(&db.GetSQLDb(), repo.get(), c.list, log_.logger);
    ASSERT_TRUE(m);
    Error verified = m->Verify();
    EXPECT_TRUE(verified);
    EXPECT_EQ(verified.Text(), c.error);
    EXPECT_THAT(LogLinesWith("level=ERROR"), ElementsAre(HasSubstr(c.line)));
    // Three rows against three migrations leave nothing pending, so the failed verification does
    // not make this call fail.
    EXPECT_TRUE(m->Migrate().Ok());
    EXPECT_EQ(AppliedCount(db), 3);
    EXPECT_THAT(LogLinesWith("Applied migration"), IsEmpty());
  }
}

// Starts from a file that has only the first migration and puts in data which later ones must
// carry over, convert or drop.
TEST_F(MigrateTest, OlderFileIsBroughtForward) {
  Db db = Open();
  ASSERT_TRUE(MigrateWith(db, Prefix(1)).Ok());
  // The cursor has to come out empty, while the other setting must survive untouched.
  MustExec(db, "INSERT INTO settings (key, value) VALUES ('remoteCollectionCursor', '42'), ('theme', 'dark')");
  MustExec(db, "INSERT INTO search_tags (media_id, type, value) VALUES (1, 'x', 2)");
  // Sort key 0 stands for a key that is still missing; the size 1234 and the hash 7 exist only
  // inside the metadata and must reach columns of their own.
  int64_t id = InsertMedia(db, 1, "2024-03-09 14:05:00+01:00", 0, metadata(1234, 7));

  ASSERT_TRUE(Migrate(db).Ok());
  EXPECT_EQ(AppliedCount(db), 41);
  EXPECT_FALSE(TableExists(db, "search_tags"));
  EXPECT_EQ(Value<std::string>(db, "SELECT value FROM settings WHERE key = 'remoteCollectionCursor'"), "");
  EXPECT_EQ(Value<std::string>(db, "SELECT value FROM settings WHERE key = 'theme'"), "dark");
  // The last argument is the zone offset in seconds: 3600 matches the "+01:00" of the inserted
  // text.
  EXPECT_EQ(SortOrder(db, id), CalculateOrder(Time::Date(2024, 3, 9, 14, 5, 0, 0, 3600), id));
  EXPECT_EQ(Value<int64_t>(db, "SELECT xxh3 FROM media WHERE id = ?", id), 7);
  EXPECT_EQ(Value<int64_t>(db, "SELECT local_size FROM media WHERE id = ?", id), 1234);
  // Joins three columns that were added later: an empty bucket and two zeros give "00". In SQL a
  // single NULL would make the whole result NULL, so this also shows that each has a value.
  EXPECT_EQ(Value<std::string>(db, "SELECT local_bucket || from_share || liked FROM media WHERE id = ?", id), "00");
}

TEST_F(MigrateTest, CacheEntriesKeepTheirRowsAndTotalWhenRekeyed) {
  Db db = Open();
  // The position of the last migration; Prefix(rekeyed) stops just before it.
  const size_t rekeyed = BuiltinMigrations().size() - 1;
  ASSERT_TRUE(MigrateWith(db, Prefix(rekeyed)).Ok());
  // 300 + 70 make the total of 370, which has to be the same before and after the migration.
  MustExec(db, "INSERT INTO cache_access_stat (type, reference, part, size, accessed_at, extension) VALUES "
               "(20, 1, -1, 300, 5, 'webp'), (50, 2, 0, 70, 9, 'm4s')");
  ASSERT_EQ(Value<int64_t>(db, "SELECT size FROM cache_access_total"), 370);

  ASSERT_TRUE(Migrate(db).Ok());
  // Flattens both rows into one text, so a value lost or swapped between columns shows up in a
  // single comparison.
  EXPECT_EQ(Value<std::string>(db, "SELECT group_concat(type || ':' || reference || ':' || part || ':' || size || ':' "
                                   "|| accessed_at || ':' || extension, ' ') FROM cache_access_stat"),
            "20:1:-1:300:5:webp 50:2:0:70:9:m4s");
  EXPECT_EQ(Value<int64_t>(db, "SELECT size FROM cache_access_total"), 370);
  // The triggers that keep the total came along.
  MustExec(db, "INSERT INTO cache_access_stat (type, reference, part, size) VALUES (30, 3, -1, 30)");
  MustExec(db, "UPDATE cache_access_stat SET size = 100 WHERE type = 20");
  MustExec(db, "DELETE FROM cache_access_stat WHERE type = 50");
  // 370 + 30 for the insert, - 200 for the change from 300 to 100, - 70 for the delete: 130. Each
  // of the three kinds of write has to move the total.
  EXPECT_EQ(Value<int64_t>(db, "SELECT size FROM cache_access_total"), 130);
}

TEST_F(MigrateTest, PersonLabelsAreDroppedWithTheirRelations) {
  Db db = Open();
  ASSERT_TRUE(MigrateWith(db, Prefix(kPersonLabelsDropped)).Ok());
  int64_t media = InsertMedia(db, 1, std::nullopt, 0, std::nullopt);
  // Both labels hang on the same media row, but only the first has type 4. It must go together
  // with its relation, and the second must keep its own.
  MustExec(db, "INSERT INTO search_label (id, language, label_type, text, autocomplete_order) VALUES "
               "(1, 0, 4, 'Anna', 1), (2, 0, 0, '2024', 1)");
  MustExec(db, fmt::format("INSERT INTO search_label_media (media_id, label_id) VALUES ({0}, 1), ({0}, 2)", media));

  ASSERT_TRUE(MigrateWith(db, Prefix(kPersonLabelsDropped + 1)).Ok());
  EXPECT_EQ(Value<int64_t>(db, "SELECT count(*) FROM search_label WHERE label_type = 4"), 0);
  // With one relation left, group_concat yields the bare id, 2, which reads as a number.
  EXPECT_EQ(Value<int64_t>(db, "SELECT group_concat(label_id) FROM search_label_media WHERE media_id = ?", media), 2);
}

TEST_F(MigrateTest, BareMediaStoreNumbersGetTheContentPrefix) {
  Db db = Open();
  ASSERT_TRUE(MigrateWith(db, Prefix(kLocalReferences)).Ok());
  // The stored cursor must be emptied by the same migration.
  MustExec(db, "INSERT INTO settings (key, value) VALUES ('localMediaCursor', '99')");
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // Only the first value is rewritten. A text with a letter among its digits, a single digit, a
  // path, an empty text and NULL have to stay exactly as they were.
  const Case cases[] = {
      {"12345", "content://media/external_primary/file/12345"},
      {"", ""},
      {"1a23", "1a23"},
      {"7", "7"},
      {"/home/anna/a.jpg", "/home/anna/a.jpg"},
      {std::nullopt, std::nullopt},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(InsertMedia(db, -5, std::nullopt, 0, std::nullopt, c.before));

  ASSERT_TRUE(MigrateWith(db, Prefix(kLocalReferences + 1)).Ok());
  for (size_t i = 0; i < ids.size(); i++) {
    // Read as an optional, so NULL and the empty text are told apart.
    EXPECT_EQ(Value<std::optional<std::string>>(db, "SELECT local_reference FROM media WHERE id = ?", ids[i]),
              cases[i].after)
        << cases[i].before.value_or("NULL");
  }
  EXPECT_EQ(Value<std::string>(db, "SELECT value FROM settings WHERE key = 'localMediaCursor'"), "");
}

TEST_F(MigrateTest, KeysOfFarAndMissingCaptureTimesMoveToTheEndsOfTheOrder) {
  Db db = Open();
  // The migration under test is the last of the list, so everything up to it is applied first.
  const size_t all = BuiltinMigrations().size();
  ASSERT_TRUE(MigrateWith(db, Prefix(all - 1)).Ok());
  // Keys as the wrapping rule made them (the seconds shifted out of the top), and one in range.
  auto wrapped = [](int64_t seconds, int64_t id) { return int64_t(uint64_t(seconds) << 30) | id; };
  struct Case {
    const char* ts;
    int64_t seconds;  // since 1900
  };
  // Above the 30 bits of the id, 34 are left for the signed seconds, a range of -8589934592 to
  // 8589934591. The first two values lie outside it and lose their top bits in the shift; the
  // third fits.
  const Case cases[] = {
      {"1601-01-01 00:00:00+00:00", -9435484800},
      {"2200-03-01 00:00:00+00:00", 9472204800},
      {"2024-03-09 13:05:00+00:00", 3918978300},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    ids.push_back(InsertMedia(db, 1, c.ts, 0, std::nullopt));
    // The key contains the row's id, which is known only after the insert, so it is set by an
    // update.
    MustExec(db, fmt::format("UPDATE media SET sort_order = {} WHERE id = {}", wrapped(c.seconds, ids.back()),
                             ids.back()));
  }
  // Without a capture time: the key the column's default gave.
  const int64_t untimed = InsertMedia(db, 1, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(Migrate(db).Ok());
  // Times too early or too late for the key move to the lowest and highest seconds allowed, and
  // the id stays in the low bits, so such rows still have distinct keys.
  EXPECT_EQ(SortOrder(db, ids[0]), wrapped(kOrderMinSeconds, ids[0]));
  EXPECT_EQ(SortOrder(db, ids[1]), wrapped(kOrderMaxSeconds, ids[1]));
  EXPECT_EQ(SortOrder(db, ids[2]), wrapped(cases[2].seconds, ids[2]));
  // Checks the same key a second way: the rule the program uses for new rows must agree with the
  // shift written out in this test.
  EXPECT_EQ(SortOrder(db, ids[2]), CalculateOrder(Time::Date(2024, 3, 9, 13, 5, 0, 0, 0), ids[2]));
  EXPECT_EQ(SortOrder(db, untimed), OrderWithoutTime(untimed));
  // Rows without a capture time sort even before the earliest one that has a time.
  EXPECT_LT(SortOrder(db, untimed), SortOrder(db, ids[0]));
}

// Follows four kinds of wrong key through two migrations: the first repairs only keys of 0, and
// the later backfill recomputes every key that has a capture time.
TEST_F(MigrateTest, SortKeysAreRepaired) {
  Db db = Open();
  ASSERT_TRUE(MigrateWith(db, Prefix(kMissingSortOrder)).Ok());
  const Time ts = Time::Date(2024, 3, 9, 14, 5, 0, 0, 3600);
  const Time other = Time::Date(2020, 1, 1, 0, 0, 0, 0, 0);
  int64_t missing = InsertMedia(db, 1, "2024-03-09 14:05:00+01:00", 0, std::nullopt);
  int64_t noTime = InsertMedia(db, 1, std::nullopt, 0, std::nullopt);
  int64_t stale = InsertMedia(db, 1, "2024-03-09 14:05:00+01:00", 0, std::nullopt);
  // The right id with the wrong time: 2020 instead of 2024.
  MustExec(db, fmt::format("UPDATE media SET sort_order = {} WHERE id = {}", CalculateOrder(other, stale), stale));
  int64_t wrongId = InsertMedia(db, 1, "2024-03-09 14:05:00+01:00", 0, std::nullopt);
  // The right time with an id that is not the row's own.
  MustExec(db, fmt::format("UPDATE media SET sort_order = {} WHERE id = {}", CalculateOrder(ts, 999), wrongId));

  // Keys made without a row id get one; keys that carry an id wait for the full backfill.
  ASSERT_TRUE(MigrateWith(db, Prefix(kMissingSortOrder + 1)).Ok());
  EXPECT_EQ(SortOrder(db, missing), CalculateOrder(ts, missing));
  // Without a capture time there is nothing to compute a key from, so it stays 0 here and after
  // the backfill.
  EXPECT_EQ(SortOrder(db, noTime), 0);
  EXPECT_EQ(SortOrder(db, stale), CalculateOrder(other, stale));
  EXPECT_EQ(SortOrder(db, wrongId), CalculateOrder(ts, 999));

  ASSERT_TRUE(MigrateWith(db, Prefix(kBackfillSortOrder + 1)).Ok());
  EXPECT_EQ(SortOrder(db, missing), CalculateOrder(ts, missing));
  EXPECT_EQ(SortOrder(db, noTime), 0);
  // The backfill takes the time from the row, so the stale key now agrees with `ts`.
  EXPECT_EQ(SortOrder(db, stale), CalculateOrder(ts, stale));
  EXPECT_EQ(SortOrder(db, wrongId), CalculateOrder(ts, wrongId));
}

TEST_F(MigrateTest, Xxh3ComesFromTheStoredMetadata) {
  Db db = Open();
  ASSERT_TRUE(MigrateWith(db, Prefix(kXxh3FromMetadata)).Ok());
  struct Case {
    const char* name;
    int64_t state;
    std::optional<Bytes> meta;
    std::optional<int64_t> want;
  };
  // SQLite integers are signed, so a hash with the high bit set is stored by its bit pattern:
  // 0x8000000000000001 comes back as INT64_MIN + 1. Rows in state 1 or 2 get the hash, while those
  // in state -5 or 3 keep NULL although their metadata has one.
  const Case cases[] = {
      {"uploaded", 1, metadata(std::nullopt, 0x0123456789abcdefULL), 0x0123456789abcdef},
      {"high bit set", 2, metadata(std::nullopt, 0x8000000000000001ULL), INT64_MIN + 1},
      {"zero but set", 1, metadata(std::nullopt, 0), 0},
      {"no hash in metadata", 1, metadata(10, std::nullopt), std::nullopt},
      {"undecodable", 1, kGarbage, std::nullopt},
      {"not uploaded", -5, metadata(std::nullopt, 5), std::nullopt},
      {"tombstone", 3, metadata(std::nullopt, 5), std::nullopt},
      {"no metadata", 1, std::nullopt, std::nullopt},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(InsertMedia(db, c.state, std::nullopt, 0, c.meta));
  // Drops the lines of the set-up, so that the warnings counted below come from the migration
  // under test.
  log_.writer->Clear();

  ASSERT_TRUE(MigrateWith(db, Prefix(kXxh3FromMetadata + 1)).Ok());
  for (size_t i = 0; i < ids.size(); i++) {
    EXPECT_EQ(Value<std::optional<int64_t>>(db, "SELECT xxh3 FROM media WHERE id = ?", ids[i]), cases[i].want)
        << cases[i].name;
  }
  // Only the undecodable row, the fifth case, is reported. Missing metadata and metadata without a
  // hash are normal and stay silent, and the bad row does not stop the migration.
  EXPECT_THAT(LogLinesWith("level=WARN"),
              ElementsAre(AllOf(HasSubstr(R"(msg="failed to unmarshal metadata for item")"),
                                HasSubstr(fmt::format("id={}", ids[4])), HasSubstr("error="))));
}

TEST_F(MigrateTest, MediaSizesComeFromTheStoredMetadata) {
  Db db = Open();
  ASSERT_TRUE(MigrateWith(db, Prefix(kMediaSizes)).Ok());
  struct Case {
    const char* name;
    std::optional<Bytes> meta;
    std::optional<int64_t> size;
    std::optional<int64_t> want;
  };
  // 4294967295 is the largest value of the 32-bit field and must arrive as a positive number. A
  // size that is already stored wins over the metadata, and a 0 in the metadata counts as unknown,
  // so the column stays NULL.
  const Case cases[] = {
      {"missing size", metadata(1234, std::nullopt), std::nullopt, 1234},
      {"largest size", metadata(4294967295u, std::nullopt), std::nullopt, 4294967295},
      {"size kept", metadata(1234, std::nullopt), 99, 99},
      {"zero size in metadata", metadata(0, 1), std::nullopt, std::nullopt},
      {"undecodable", kGarbage, std::nullopt, std::nullopt},
      {"no metadata", std::nullopt, std::nullopt, std::nullopt},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    ids.push_back(InsertMedia(db, 1, std::nullopt, 0, c.meta));
    // Set in a second step because InsertMedia writes only the columns that exist at every schema
    // level.
    MustExec(db, fmt::format("UPDATE media SET local_size = {} WHERE id = {}",
                             c.size ? std::to_string(*c.size) : "NULL", ids.back()));
  }

  ASSERT_TRUE(MigrateWith(db, Prefix(kMediaSizes + 1)).Ok());
  for (size_t i = 0; i < ids.size(); i++) {
    EXPECT_EQ(Value<std::optional<int64_t>>(db, "SELECT local_size FROM media WHERE id = ?", ids[i]), cases[i].want)
        << cases[i].name;
  }
  EXPECT_TRUE(TableExists(db, "idx_media_largest_files"));
}

TEST_F(MigrateTest, EmptyAiLabelsOfOwnMediaAreRetried) {
  Db db = Open();
  ASSERT_TRUE(MigrateWith(db, Prefix(kRetryEmptyLabels)).Ok());
  // Four media rows, equal but for one trait each: `shared` is marked as shared below, `bare` has
  // no metadata, and the relation of `removed` already has state 1.
  int64_t own = InsertMedia(db, 1, std::nullopt, 0, metadata(1, std::nullopt));
  int64_t shared = InsertMedia(db, 1, std::nullopt, 0, metadata(1, std::nullopt));
  int64_t bare = InsertMedia(db, 1, std::nullopt, 0, std::nullopt);
  int64_t removed = InsertMedia(db, 1, std::nullopt, 0, metadata(1, std::nullopt));
  MustExec(db, fmt::format("UPDATE media SET from_share = 1 WHERE id = {}", shared));
  // Labels 1 and 2 are empty and of types 2 and 3, the ones to be retried. Label 3 has text and
  // label 4 another type, so both must be left alone.
  MustExec(db, "INSERT INTO search_label (id, language, label_type, text, autocomplete_order) VALUES "
               "(1, 0, 2, '', 99999), (2, 0, 3, '', 99999), (3, 0, 2, 'STOP', 1), (4, 0, 0, '', 99999)");
  struct Case {
    const char* name;
    int64_t media;
    int64_t label;
    int64_t state;
    std::string want;  // state and dirty afterwards
  };
  // "1 1" means that the relation was set to state 1 and marked dirty. The last case keeps dirty
  // at 0, which shows that a relation already in state 1 is not written again.
  const Case cases[] = {
      {"empty OCR of own media", own, 1, 0, "1 1"},
      {"empty classification of own media", own, 2, 0, "1 1"},
      {"OCR with text", own, 3, 0, "0 0"},
      {"empty date label", own, 4, 0, "0 0"},
      {"shared media", shared, 1, 0, "0 0"},
      {"media without metadata", bare, 1, 0, "0 0"},
      {"already deleted", removed, 1, 1, "1 0"},
  };
  for (const Case& c : cases) {
    MustExec(db, fmt::format("INSERT INTO search_label_media (media_id, label_id, state) VALUES ({}, {}, {})", c.media,
                             c.label, c.state));
  }

  ASSERT_TRUE(MigrateWith(db, Prefix(kRetryEmptyLabels + 1)).Ok());
  for (const Case& c : cases) {
    std::string got;
    // Joins both columns into one text, so state and dirty are compared together.
    Error err = db.GetSQLDb()
                    .QueryRowContext(kCtx, "SELECT state || ' ' || dirty FROM search_label_media WHERE media_id = ? AND label_id = ?",
                                     c.media, c.label)
                    .Scan(got);
    ASSERT_OK(err);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Verification runs the code of recorded migrations again with the real repository, so a row that
// still needs a repair is put right at the next start even though nothing is pending.
TEST_F(MigrateTest, EveryStartRepeatsTheCodeRepairs) {
  Db db = Open();
  ASSERT_TRUE(Migrate(db).Ok());
  // Inserted after all migrations have run, with key 0 and with hash and size only in the
  // metadata.
  int64_t id = InsertMedia(db, 1, "2024-03-09 14:05:00+01:00", 0, metadata(77, 5));
  log_.writer->Clear();

  ASSERT_TRUE(Migrate(db).Ok());
  EXPECT_EQ(SortOrder(db, id), CalculateOrder(Time::Date(2024, 3, 9, 14, 5, 0, 0, 3600), id));
  EXPECT_EQ(Value<int64_t>(db, "SELECT xxh3 FROM media WHERE id = ?", id), 5);
  EXPECT_EQ(Value<int64_t>(db, "SELECT local_size FROM media WHERE id = ?", id), 77);
  // No migration was applied, so the values checked above can only come from the verification
  // pass.
  EXPECT_THAT(LogLinesWith("Applied migration"), IsEmpty());
  EXPECT_THAT(LogLinesWith("Verification failed"), IsEmpty());
}

TEST_F(MigrateTest, InMemoryDatabaseMigrates) {
  // With plain SQLite every connection to ":memory:" opens a database of its own. This test needs
  // the pool's connections to see the same one, or the repairs would miss the tables and rows made
  // here.
  auto db = OpenDatabaseConnection(kCtx, ":memory:", log_.logger);
  ASSERT_OK(db);
  int64_t id = 0;
  ASSERT_TRUE(Migrate(*db).Ok());
  id = InsertMedia(*db, 1, "2024-03-09 14:05:00+01:00", 0, metadata(77, 5));
  ASSERT_TRUE(Migrate(*db).Ok());  // the code repairs run on other connections of the pool
  EXPECT_EQ(AppliedCount(*db), 41);
  // The size was only in the metadata at the insert, so the second run must have reached this
  // database to fill it in.
  EXPECT_EQ(Value<int64_t>(*db, "SELECT local_size FROM media WHERE id = ?", id), 77);
}

TEST_F(MigrateTest, DefaultSettingsAreWrittenOnceOnAMigratedDatabase) {
  Db db = Open();
  ASSERT_TRUE(Migrate(db).Ok());
  // The migration's repository writes no defaults (the settings table does not exist when it is
  // made); the program's repository does.
  EXPECT_EQ(Value<int64_t>(db, "SELECT count(*) FROM settings"), 0);

  // Taken before the repository is made, as the lower bound for the install date.
  const Time before = Time::Now();
  std::shared_ptr<Repo> repo = NewRepo(db, log_.logger);
  // A fresh library's first start logs no error.
  EXPECT_THAT(LogLinesWith("level=ERROR"), IsEmpty());
  // Gives a text that matches no expected value when the key is absent, so the comparison fails
  // readably.
  auto setting = [&](const std::string& key) {
    auto v = GetSetting(db, kCtx, key);
    EXPECT_TRUE(v) << key;
    return v.value_or("<missing>");
  };
  EXPECT_EQ(setting("backupCamera"), "true");
  EXPECT_EQ(setting("backupVideos"), "true");
  EXPECT_EQ(setting("gridGrouping"), "month");
  EXPECT_EQ(setting("gridColumnCount"), "3");
  const std::string installDate = setting("installDate");
  auto installed = Time::ParseRFC3339(installDate);
  ASSERT_TRUE(installed) << installDate;
  // A second of slack, since the stored text may carry no fraction of a second.
  EXPECT_GE(*installed, before.Add(-std::chrono::seconds(1)));
  // Defaults are written as clean rows; none of them is marked dirty.
  EXPECT_EQ(Value<int64_t>(db, "SELECT count(*) FROM settings WHERE dirty"), 0);

  // One default is changed and one removed, so the next repository has to keep the first and
  // restore the second.
  MustExec(db, "UPDATE settings SET value = '5' WHERE key = 'gridColumnCount'");
  MustExec(db, "DELETE FROM settings WHERE key = 'backupVideos'");
  // The new repository is built before the assignment lets go of the old one, so both exist for a
  // moment on the same database.
  repo = NewRepo(db, log_.logger);
  // The install date must not be renewed by a later start.
  EXPECT_EQ(setting("installDate"), installDate);
  EXPECT_EQ(setting("gridColumnCount"), "5");
  EXPECT_EQ(setting("backupVideos"), "true");
  // The same five keys as after the first start: the missing one came back and none was added
  // twice.
  EXPECT_EQ(Value<int64_t>(db, "SELECT count(*) FROM settings"), 5);
}

}  // namespace
}  // namespace orvanta::db
