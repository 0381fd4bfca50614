// The query layer: the four statement kinds, binding and reading rules, and cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "db/database.h"
#include "db/queries.h"
#include "utils/error_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Has a field for each kind of value the tests store: integer, nullable blob, nullable time,
// boolean and text. Binding and reading go by position, so the field order must match the column
// lists of insertItem, getItem and listItems.
struct Item {
  int64_t ID = 0;
  std::optional<Bytes> Data;
  std::optional<Time> At;
  bool Flag = false;
  std::string Name;
  ORVANTA_DB_FIELDS(ID, Data, At, Flag, Name)
};

constexpr ExecQuery insertItem = R"(-- name: InsertItem :exec
INSERT INTO item (id, data, at, flag, name) VALUES (?, ?, ?, ?, ?)
)";
constexpr ExecRowsQuery renameItems = R"(-- name: RenameItems :execrows
UPDATE item SET name = ? WHERE name = ?
)";
constexpr OneQuery getItem = R"(-- name: GetItem :one
SELECT id, data, at, flag, name FROM item WHERE id = ?
)";
constexpr ManyQuery listItems = R"(-- name: ListItems :many
SELECT id, data, at, flag, name FROM item ORDER BY id
)";
constexpr OneQuery countItems = R"(-- name: CountItems :one
SELECT COUNT(*) FROM item
)";
// Column n allows NULL, which lets a test make a single row unreadable as int64.
constexpr ManyQuery listNumbers = R"(-- name: ListNumbers :many
SELECT n FROM item ORDER BY id
)";
// SetUp creates no table of this name, so the statement itself fails before there is any row.
constexpr ManyQuery listMissing = R"(-- name: ListMissing :many
SELECT n FROM nowhere
)";

// NewName comes first because the SET mark stands before the WHERE mark. Swapped fields would
// still compile, and would rename in the wrong direction.
struct RenameItemsParams {
  std::string NewName;
  std::string OldName;
  ORVANTA_DB_FIELDS(NewName, OldName)
};

// The statements as the query layer declares them: plain functions over Queries.
Error InsertItem(const Queries& q, const Context& ctx, const Item& arg) { return q.Exec(ctx, insertItem, arg); }
Result<int64_t> RenameItems(const Queries& q, const Context& ctx, const RenameItemsParams& arg) {
  return q.ExecRows(ctx, renameItems, arg);
}
Result<Item> GetItem(const Queries& q, const Context& ctx, int64_t id) { return q.One<Item>(ctx, getItem, id); }
Result<std::vector<Item>> ListItems(const Queries& q, const Context& ctx) { return q.Many<Item>(ctx, listItems); }
Result<int64_t> CountItems(const Queries& q, const Context& ctx) { return q.One<int64_t>(ctx, countItems); }

// Data and time default to absent, which is stored as NULL; Flag stays false.
Item item(int64_t id, std::string name = "", std::optional<Bytes> data = std::nullopt,
          std::optional<Time> at = std::nullopt) {
  Item it;
  it.ID = id;
  it.Name = std::move(name);
  it.Data = std::move(data);
  it.At = at;
  return it;
}

class QueryTest : public ::testing::Test {
 protected:
  // Each test gets an in-memory database of its own, so rows never carry over from one test to the
  // next.
  void SetUp() override {
    auto db = OpenDatabaseConnection(ctx, ":memory:", slog::Logger());
    ASSERT_OK(db);
    db_.emplace(std::move(*db));
    ASSERT_TRUE(db_->ExecContext(ctx,
                                 "CREATE TABLE item (id INTEGER PRIMARY KEY, data BYTEA, at DATETIME,"
                                 " flag BOOLEAN NOT NULL DEFAULT FALSE, name TEXT NOT NULL DEFAULT '', n INT)"));
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, when db_ may still be empty.
    if (db_) {
      EXPECT_FALSE(db_->Close());
    }
  }
  Db& db() { return *db_; }

  // The SQLite type and length of a stored column, as SQLite sees it.
  std::string storedForm(int64_t id, const char* column) {
    std::string out;
    // The column name is formatted into the text because a ? mark can stand only for a value. The
    // length of NULL is NULL, which coalesce turns into -1, so an absent blob gives null:-1 and an
    // empty one blob:0.
    auto sql = fmt::format("SELECT typeof({0}) || ':' || coalesce(length({0}), -1) FROM item WHERE id = ?", column);
    EXPECT_FALSE(db().QueryRowContext(ctx, sql, id).Scan(out));
    return out;
  }

  Context ctx;
  std::optional<Db> db_;
};

TEST_F(QueryTest, HeaderGivesTheName) {
  EXPECT_EQ(getItem.Name(), "GetItem");
  // The text keeps its header line, which SQLite skips as a comment.
  EXPECT_TRUE(getItem.Text().starts_with("-- name: GetItem :one\nSELECT"));
}

TEST_F(QueryTest, TheFourKinds) {
  // Error is true on failure while Result is true on success, so the same good outcome is checked
  // with ASSERT_FALSE here and with ASSERT_TRUE on the Results below.
  ASSERT_FALSE(InsertItem(db(), ctx, item(1, "a")));
  ASSERT_FALSE(InsertItem(db(), ctx, item(2, "a")));
  ASSERT_FALSE(InsertItem(db(), ctx, item(3, "b")));

  // Two of the three rows are named "a", so the count is 2 and the row with id 1 reads "c" further
  // down.
  auto changed = RenameItems(db(), ctx, {"c", "a"});
  ASSERT_OK(changed);
  EXPECT_EQ(*changed, 2);
  // An update that matches nothing succeeds with the count 0.
  changed = RenameItems(db(), ctx, {"c", "none"});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0);

  auto item = GetItem(db(), ctx, 3);
  ASSERT_OK(item);
  EXPECT_EQ(item->Name, "b");
  EXPECT_EQ(CountItems(db(), ctx).value(), 3);

  auto all = ListItems(db(), ctx);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Name, "c");
  EXPECT_EQ((*all)[2].ID, 3);
}

// A cursor hands each row to the caller, so a failing statement and a failing row (the second,
// whose NULL does not read as a number) come apart.
TEST_F(QueryTest, ACursorReadsTheRowsOneAtATime) {
  ASSERT_OK(db().ExecContext(ctx, "INSERT INTO item (id, n) VALUES (1, 7), (2, NULL), (3, 9)"));
  auto rows = db().Cursor<int64_t>(ctx, listNumbers);
  ASSERT_OK(rows);
  std::vector<int64_t> read;
  std::vector<std::string> failed;
  while (rows->Next()) {
    int64_t n = 0;
    // A failed Scan does not end the cursor: row 2 is reported, Next still reaches row 3, and 7
    // and 9 are both read.
    if (Error err = rows->Scan(n)) {
      failed.push_back(err.Text());
    } else {
      read.push_back(n);
    }
  }
  // Err stays clear here, so a row that failed to scan is not counted as a failure of the cursor.
  EXPECT_OK(rows->Err());
  EXPECT_THAT(read, ElementsAre(7, 9));
  EXPECT_THAT(failed, ElementsAre(HasSubstr("converting NULL to int64 is unsupported")));

  // The bad statement already fails in the Cursor call, so no loop over Next is needed to notice
  // it.
  auto missing = db().Cursor<int64_t>(ctx, listMissing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no such table: nowhere");
}

TEST_F(QueryTest, NoRowsIsItsOwnKind) {
  auto missing = GetItem(db(), ctx, 42);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRowsError(missing.error()));
  // Wrapping adds text but keeps the cause, so callers may wrap the error and still test for it.
  EXPECT_TRUE(IsNoRowsError(Wrap(missing.error(), "failed to get item")));

  // No match is an error only for a :one query; a :many query answers with an empty list.
  auto empty = ListItems(db(), ctx);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Other failures are not "no rows".
  ASSERT_FALSE(InsertItem(db(), ctx, item(1)));
  Error dup = InsertItem(db(), ctx, item(1));
  ASSERT_TRUE(dup);
  EXPECT_FALSE(IsNoRowsError(dup));
  const SqliteError* e = As<SqliteError>(dup);
  ASSERT_NE(e, nullptr);
  // The extended code carries the primary code in its low byte: 1555 is 6 * 256 + 19, and 19 is
  // the general constraint violation.
  EXPECT_EQ(e->ExtendedCode, 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  EXPECT_EQ(dup.Text(), "UNIQUE constraint failed: item.id");
  EXPECT_EQ(e->Message, dup.Text());
}

TEST_F(QueryTest, BytesBindAbsentAsNullAndEmptyAsZeroLengthBlob) {
  ASSERT_FALSE(InsertItem(db(), ctx, item(1, "", std::nullopt)));
  ASSERT_FALSE(InsertItem(db(), ctx, item(2, "", Bytes{})));
  ASSERT_FALSE(InsertItem(db(), ctx, item(3, "", Bytes{0, 1, 0xff})));
  EXPECT_EQ(storedForm(1, "data"), "null:-1");
  EXPECT_EQ(storedForm(2, "data"), "blob:0");
  EXPECT_EQ(storedForm(3, "data"), "blob:3");

  auto items = ListItems(db(), ctx);
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0].Data, std::nullopt);
  // Absent and empty must stay distinct on the way back too: the zero-length blob reads as empty
  // Bytes, not as nullopt.
  EXPECT_EQ((*items)[1].Data, Bytes{});
  EXPECT_EQ((*items)[2].Data, (Bytes{0, 1, 0xff}));
}

// SQLite integers are signed with 64 bits, so the uint64 with all bits set is stored as -1, the
// same bits. An optional binds as its value or as NULL, and a time as text with its offset, 3600
// seconds giving +01:00.
TEST_F(QueryTest, ScalarsBindByTheirType) {
  struct Case {
    Arg arg;
    const char* stored;
  } cases[] = {
      {ToArg(true), "integer:1"},
      {ToArg(false), "integer:0"},
      {ToArg(uint64_t(0xFFFFFFFFFFFFFFFF)), "integer:-1"},
      {ToArg(1.5), "real:1.5"},
      {ToArg(std::string()), "text:"},
      {ToArg("x'y"), "text:x'y"},
      {ToArg(std::optional<int64_t>()), "null:"},
      {ToArg(std::optional<int64_t>(7)), "integer:7"},
      {ToArg(Time::Date(2024, 3, 9, 14, 5, 0, 0, 3600)), "text:2024-03-09 14:05:00+01:00"},
  };
  for (const auto& c : cases) {
    std::string got;
    // ?1 appears twice but is one parameter, so a single argument fills both places. The coalesce
    // is needed because joining a text with NULL gives NULL; with it an absent value reads
    // "null:".
    ASSERT_FALSE(db().QueryRowContext(ctx, "SELECT typeof(?1) || ':' || coalesce(?1, '')", c.arg).Scan(got));
    EXPECT_EQ(got, c.stored);
  }
}

TEST_F(QueryTest, TimesRoundTripWithTheirOffset) {
  // Both the quarter second and the two-hour offset must survive being stored.
  Time t = Time::Date(2024, 3, 9, 14, 5, 0, 250'000'000, 2 * 3600);
  ASSERT_FALSE(InsertItem(db(), ctx, item(1, "", std::nullopt, t)));
  auto item = GetItem(db(), ctx, 1);
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->At);
  EXPECT_EQ(*item->At, t);
  EXPECT_EQ(item->At->Offset(), 2 * 3600);
}

// In a time column an unreadable text gives the zero time instead of an error. 1700000000 is read
// as seconds and 1700000000123 as milliseconds, 123 ms apart. The negative value lies 123 ms
// before 01:46:40, hence second 39 with 877 ms.
TEST_F(QueryTest, TimeColumnsReadStoredTextsAndNumbers) {
  struct Case {
    std::string stored;  // an SQL literal
    Time want;
  } cases[] = {
      {"'2024-03-09T14:05:00Z'", Time::Date(2024, 3, 9, 14, 5, 0, 0, 0)},
      {"'2024-03-09 14:05:00.5-02:00'", Time::Date(2024, 3, 9, 14, 5, 0, 500'000'000, -7200)},
      {"'09.03.2024'", Time()},
      {"1700000000", Time::Date(2023, 11, 14, 22, 13, 20, 0, 0)},
      {"1700000000123", Time::Date(2023, 11, 14, 22, 13, 20, 123'000'000, 0)},
      {"-1700000000123", Time::Date(1916, 2, 18, 1, 46, 39, 877'000'000, 0)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db().ExecContext(ctx, "DELETE FROM item"));
    // The literal goes into the SQL itself, so the column holds the form under test and not what
    // binding a Time would write.
    ASSERT_TRUE(db().ExecContext(ctx, "INSERT INTO item (id, at) VALUES (1, " + c.stored + ")"));
    auto item = GetItem(db(), ctx, 1);
    ASSERT_OK(item) << c.stored;
    ASSERT_TRUE(item->At) << c.stored;
    EXPECT_EQ(*item->At, c.want) << c.stored;
    EXPECT_EQ(item->At->Offset(), c.want.Offset()) << c.stored;
  }
  // A text outside a time column must be a time to read as one.
  Time t;
  Error err = db().QueryRowContext(ctx, "SELECT '09.03.2024'").Scan(t);
  EXPECT_THAT(err.Text(), HasSubstr("cannot parse \"09.03.2024\" as a time"));
}

TEST_F(QueryTest, BooleanColumnsAreTrueAboveZero) {
  // The rule is "greater than zero", so -1 reads as false, unlike a C++ conversion from int to
  // bool.
  const std::pair<int, bool> cases[] = {{2, true}, {1, true}, {0, false}, {-1, false}};
  for (auto [stored, want] : cases) {
    ASSERT_TRUE(db().ExecContext(ctx, "DELETE FROM item"));
    ASSERT_TRUE(db().ExecContext(ctx, "INSERT INTO item (id, flag) VALUES (1, ?)", stored));
    EXPECT_EQ(GetItem(db(), ctx, 1).value().Flag, want) << stored;
  }
}

TEST_F(QueryTest, NullIntoAFieldThatIsNotNullableIsAScanError) {
  int64_t sum = -1;
  // SUM over an empty table is NULL, which a plain int64_t cannot hold.
  Error err = db().QueryRowContext(ctx, "SELECT CAST(SUM(n) AS INTEGER) FROM item").Scan(sum);
  EXPECT_EQ(err.Text(),
            "sql: Scan error on column index 0, name \"CAST(SUM(n) AS INTEGER)\": converting NULL to int64 is "
            "unsupported");
  // Starts at 5 to show that reading NULL clears the optional and does not leave the old value.
  std::optional<int64_t> maybe = 5;
  EXPECT_FALSE(db().QueryRowContext(ctx, "SELECT CAST(SUM(n) AS INTEGER) FROM item").Scan(maybe));
  EXPECT_EQ(maybe, std::nullopt);
  std::string s;
  EXPECT_TRUE(db().QueryRowContext(ctx, "SELECT NULL").Scan(s));
}

TEST_F(QueryTest, CountsMustMatch) {
  Error err = db().ExecContext(ctx, "INSERT INTO item (id, name) VALUES (?, ?)", 1).error();
  EXPECT_EQ(err.Text(), "sql: expected 2 arguments, got 1");
  err = db().ExecContext(ctx, "INSERT INTO item (id) VALUES (?)", 1, 2).error();
  EXPECT_EQ(err.Text(), "sql: expected 1 arguments, got 2");

  ASSERT_FALSE(InsertItem(db(), ctx, item(1)));
  // Item lists five fields but the query selects two columns, so the read is refused as a whole.
  Item item;
  err = db().QueryRowContext(ctx, "SELECT id, name FROM item").Scan(item);
  EXPECT_EQ(err.Text(), "sql: expected 2 destination arguments in Scan, not 5");
}

// Arguments are dealt out in order: the INSERT takes 1 and "x", the UPDATE takes 9 and 1.
TEST_F(QueryTest, ExecRunsEveryStatementWithItsOwnArguments) {
  auto r = db().ExecContext(ctx,
                            "INSERT INTO item (id, name) VALUES (?, ?);\n"
                            "-- a comment between\n"
                            "UPDATE item SET n = ? WHERE id = ?;\n",
                            1, "x", 9, 1);
  ASSERT_OK(r);
  // Each of the two statements changes one row, so a result of 1 shows that the counts are not
  // added up.
  EXPECT_EQ(*r, 1);
  int64_t n = 0;
  ASSERT_FALSE(db().QueryRowContext(ctx, "SELECT n FROM item WHERE id = 1").Scan(n));
  EXPECT_EQ(n, 9);
  // The DELETE uses up the 1, which leaves the 2 for a SELECT that has no mark.
  EXPECT_EQ(db().ExecContext(ctx, "DELETE FROM item WHERE id = ?; SELECT 1", 1, 2).error().Text(),
            "sql: expected 0 arguments, got 1");
}

TEST_F(QueryTest, AStatementInUseCanRunAgainOnTheSameConnection) {
  for (int64_t id : {1, 2, 3}) ASSERT_FALSE(InsertItem(db(), ctx, item(id)));
  // Holding one connection forces both queries onto it. If the inner run took over the outer's
  // running statement, the outer cursor would lose its place and not give 1, 2, 3.
  auto conn = db().GetSQLDb().Acquire(ctx);
  ASSERT_TRUE(conn);
  Queries q(&*conn);
  auto outer = conn->QueryContext(ctx, listItems.Text());
  ASSERT_TRUE(outer);
  std::vector<int64_t> seen;
  while (outer->Next()) {
    Item it;
    ASSERT_FALSE(outer->Scan(it));
    auto inner = ListItems(q, ctx);  // the same text while the outer cursor still runs
    ASSERT_OK(inner);
    EXPECT_EQ(inner->size(), 3u);
    seen.push_back(it.ID);
  }
  EXPECT_FALSE(outer->Err());
  EXPECT_THAT(seen, ElementsAre(1, 2, 3));
}

TEST_F(QueryTest, PreparedStatementsRunManyTimes) {
  auto ins = db().PrepareContext(ctx, "INSERT INTO item (id, name) VALUES (?, ?)");
  ASSERT_OK(ins);
  for (int64_t id = 1; id <= 3; id++) ASSERT_TRUE(ins->ExecContext(ctx, id, fmt::format("n{}", id)));
  // Id 1 is taken, so this run fails on the primary key; the Close after it must still succeed.
  EXPECT_TRUE(ins->ExecContext(ctx, 1, "dup").error());
  ASSERT_FALSE(ins->Close());

  auto get = db().PrepareContext(ctx, "SELECT name FROM item WHERE id = ?");
  ASSERT_TRUE(get);
  for (int64_t id = 1; id <= 3; id++) {
    std::string name;
    ASSERT_FALSE(get->QueryRowContext(ctx, id).Scan(name));
    EXPECT_EQ(name, fmt::format("n{}", id));
  }
  std::string none;
  EXPECT_TRUE(IsNoRowsError(get->QueryRowContext(ctx, 99).Scan(none)));
  // A text with two statements is refused outright, so the second one is not silently dropped.
  EXPECT_EQ(db().PrepareContext(ctx, "SELECT 1; SELECT 2").error().Text(),
            "sql: a prepared query must hold one statement");
}

// A cursor starts before its first row, so Next must be called before the first Scan, even for a
// single row.
TEST_F(QueryTest, ScanNeedsARow) {
  auto rows = db().QueryContext(ctx, "SELECT 1");
  ASSERT_TRUE(rows);
  int64_t v = 0;
  EXPECT_EQ(rows->Scan(v).Text(), "sql: Scan called without calling Next");
}

// Counts up to two billion without needing a table, so it should still be running when the 50 ms
// in the tests below have passed.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT count(*) FROM c";

TEST_F(QueryTest, ACancelledContextInterruptsARunningStatement) {
  auto [cctx, cancel] = WithCancel(ctx);
  // The jthread joins in its destructor, which runs before cancel is destroyed, so the captured
  // reference stays valid.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  int64_t n = 0;
  Error err = db().QueryRowContext(cctx, kEndless).Scan(n);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();

  // A timeout must be told apart from a cancel: the same interruption, here through ExecContext,
  // reports DeadlineExceeded.
  auto [dctx, stop] = WithTimeout(ctx, std::chrono::milliseconds(50));
  auto r = db().ExecContext(dctx, kEndless);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrorKind::DeadlineExceeded)) << r.error().Text();

  // The connection is usable afterwards.
  EXPECT_EQ(CountItems(db(), ctx).value(), 0);
}

TEST_F(QueryTest, ADoneContextRunsNothing) {
  auto [cctx, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_TRUE(Is(InsertItem(db(), cctx, item(1)), ErrorKind::Cancelled));
  EXPECT_TRUE(Is(ListItems(db(), cctx).error(), ErrorKind::Cancelled));
  // Counted through the live context, since the cancelled one would run nothing; 0 shows that the
  // insert never happened.
  EXPECT_EQ(CountItems(db(), ctx).value(), 0);
}

}  // namespace
}  // namespace orvanta::db
