// The statement logger.
#include "db/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "db/database.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"

namespace orvanta::db {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Spelled out again because the constants in logger.cpp have internal linkage; a change to either
// message has to be made in both places.
constexpr std::string_view kQuick = "\U0001F5C3\uFE0F\uFE0F";
constexpr std::string_view kSlow = "\U0001F5C3\uFE0F\u23F1\uFE0F\U0001F422SLOW\uFE0F QUERY";

TEST(FormatQuery, DropsTheFirstLineAndJoinsTheRest) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"-- name: CacheTotalSize :one\nSELECT CAST(SUM(size) as INTEGER) FROM cache_access_stat\n",
       "SELECT CAST(SUM(size) as INTEGER) FROM cache_access_stat "},
      {"-- name: X :many\nSELECT a\nFROM t\nWHERE b", "SELECT a FROM t WHERE b"},
      {"SELECT 1", ""},
      {"first\nsecond\r\nthird", "second\r third"},
      {"\n", ""},
      {"a\n\n", " "},
  };
  // Only line feeds split the text, so the carriage return stays. After its first line "a\n\n" has
  // two empty pieces, joined by one blank, whereas "\n" has a single empty piece and gives
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(formatQuery(c.in), c.want) << c.in;
}

TEST(LogDbQuery, SlowAboveOneHundredWholeMilliseconds) {
  slog_testing::Capture cap;
  // 100900us is cut to 100 whole milliseconds, which is not above the limit, yet the record still
  // shows the uncut 100.9ms.
  LogDbQueryElapsed(100900us, cap.logger, "-- name: A :one\nSELECT 1\n");
  LogDbQueryElapsed(101ms, cap.logger, "-- name: B :one\nSELECT 2\n");
  LogDbQueryElapsed(0ns, cap.logger, "SELECT 3");
  EXPECT_THAT(cap.Tails(),
              ElementsAre(fmt::format("level=DEBUG msg={} duration=100.9ms query=\"SELECT 1 \" args=redacted\n", kQuick),
                          fmt::format("level=WARN msg=\"{}\" duration=101ms query=\"SELECT 2 \" args=redacted\n", kSlow),
                          fmt::format("level=DEBUG msg={} duration=0s query=\"\" args=redacted\n", kQuick)));

  slog_testing::Capture warnOnly(slog::LevelWarn);
  // Exactly 100 ms is a DEBUG record, which this logger drops, so only the 2s one is left.
  LogDbQueryElapsed(100ms, warnOnly.logger, "x\ny");
  LogDbQueryElapsed(2s, warnOnly.logger, "x\ny");
  EXPECT_THAT(warnOnly.Tails(), ElementsAre(HasSubstr("duration=2s query=y")));
}

// The line feed before the closing delimiter is why the queries expected below end in a blank.
constexpr ExecQuery setSecret = R"(-- name: SetSecret :exec
INSERT INTO settings (key, value) VALUES (?, ?)
)";
constexpr OneQuery getSecret = R"(-- name: GetSecret :one
SELECT value FROM settings WHERE key = ?
)";
constexpr ManyQuery allSecrets = R"(-- name: AllSecrets :many
SELECT value FROM settings
)";

// The field list sets the order in which the values meet the placeholders: key first, then value.
struct SetSecretParams {
  std::string Key;
  std::string Value;
  ORVANTA_DB_FIELDS(Key, Value)
};

class DbLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Raw text run on the handle itself writes no record, so each test starts with an empty
    // capture and can count from zero.
    ASSERT_TRUE(db.ExecContext(Context(), "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  }
  // Must stay declared before db, whose initializer takes the logger from it.
  slog_testing::Capture cap;
  Db db = OpenDatabaseConnection(Context(), ":memory:", cap.logger).value();
};

TEST_F(DbLoggerTest, NamedStatementsOfThePoolHandleAreLoggedWithoutTheirArguments) {
  const std::string secret = "hunter2-secret-value";
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the insert worked.
  ASSERT_FALSE(db.Exec(Context(), setSecret, SetSecretParams{"apiKey", secret}));
  EXPECT_EQ(db.One<std::string>(Context(), getSecret, "apiKey").value(), secret);
  EXPECT_EQ(db.Many<std::string>(Context(), allSecrets).value().size(), 1u);
  auto lines = cap.Tails();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], AllOf(HasSubstr("level=DEBUG"),
                              HasSubstr("query=\"INSERT INTO settings (key, value) VALUES (?, ?) \""),
                              HasSubstr("args=redacted")));
  EXPECT_THAT(lines[1], HasSubstr("query=\"SELECT value FROM settings WHERE key = ? \""));
  EXPECT_THAT(lines[2], HasSubstr("query=\"SELECT value FROM settings \""));
  // Searches the whole records, not just their tails, for both bound values and for the header
  // line.
  for (const auto& l : cap.Lines()) {
    EXPECT_THAT(l, AllOf(Not(HasSubstr(secret)), Not(HasSubstr("apiKey")), Not(HasSubstr("-- name"))));
  }
}

TEST_F(DbLoggerTest, AFailingStatementIsLoggedAndItsErrorReachesTheCaller) {
  ASSERT_FALSE(db.Exec(Context(), setSecret, SetSecretParams{"k", "v"}));
  // The same key again breaks the primary key; the failed insert still adds the second record.
  Error err = db.Exec(Context(), setSecret, SetSecretParams{"k", "v"});
  EXPECT_EQ(err.Text(), "UNIQUE constraint failed: settings.key");
  EXPECT_EQ(cap.Lines().size(), 2u);
  // Finding no row is an error for the caller, but the query itself ran and adds the third record.
  auto missing = db.One<std::string>(Context(), getSecret, "nothing");
  EXPECT_TRUE(IsNoRowsError(missing.error()));
  EXPECT_EQ(cap.Lines().size(), 3u);
}

// Takes each way around the logger in turn: a transaction, a prepared statement, raw text on the
// handle and the Unlogged handle. The capture is checked once at the end, so a record from any of
// them fails the test.
TEST_F(DbLoggerTest, TransactionsPreparedDirectAndUnloggedStatementsAreNotLogged) {
  Error err = Tx(db, [](Db& tx) {
    if (Error e = tx.Exec(Context(), setSecret, SetSecretParams{"a", "1"})) return e;
    auto v = tx.One<std::string>(Context(), getSecret, "a");
    // The callback reports success with an empty Error.
    return v ? Error() : v.error();
  });
  ASSERT_OK(err);
  auto stmt = db.PrepareContext(Context(), setSecret.Text());
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->ExecContext(Context(), "b", "2"));
  ASSERT_TRUE(db.ExecContext(Context(), setSecret.Text(), "c", "3"));
  std::string v;
  ASSERT_FALSE(db.QueryRowContext(Context(), getSecret.Text(), "c").Scan(v));
  ASSERT_FALSE(db.Unlogged().Exec(Context(), setSecret, SetSecretParams{"d", "4"}));
  EXPECT_EQ(db.Unlogged().One<std::string>(Context(), getSecret, "d").value(), "4");
  EXPECT_THAT(cap.Lines(), IsEmpty());
}

// The duration of a record, from its text ("152.3ms", "1.5s").
Duration recordedDuration(const std::string& line) {
  std::smatch m;
  // The blank after the unit must match too, so a duration in microseconds, or one with minutes,
  // is reported as a failure. The zero returned then also fails the callers' lower bounds.
  if (!std::regex_search(line, m, std::regex(R"(duration=([0-9.]+)(ms|s) )"))) {
    ADD_FAILURE() << "no duration in " << line;
    return {};
  }
  // Both units are brought to milliseconds first: "1.5s" becomes 1500, "152.3ms" stays 152.3.
  double v = std::stod(m[1]);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(m[2] == "s" ? v * 1000 : v));
}

TEST_F(DbLoggerTest, AQueryIsMeasuredUntilItsCursorCloses) {
  for (const char* key : {"a", "b", "c"}) ASSERT_FALSE(db.Exec(Context(), setSecret, SetSecretParams{key, "v"}));
  // Drops the records of the three inserts, so that the counts below cover the reads alone.
  cap.writer->Clear();

  // Read to the end, slowly.
  auto rows = db.Dbtx().QueryContext(Context(), allSecrets.Text());
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  // One of three rows has been read, so the cursor stays open through the pause, which is long
  // enough to pass the 100 ms limit.
  std::this_thread::sleep_for(150ms);
  EXPECT_THAT(cap.Lines(), IsEmpty());  // still reading
  // The Next that finds no further row ends the cursor and writes the record; no Close is called.
  while (rows->Next()) {
  }
  ASSERT_FALSE(rows->Err());
  auto lines = cap.Tails();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], AllOf(HasSubstr("level=WARN"), HasSubstr(kSlow),
                              HasSubstr("query=\"SELECT value FROM settings \"")));
  EXPECT_GE(recordedDuration(lines[0]), 150ms);

  // Closed early, and dropped without closing: one record each, when the cursor ends.
  cap.writer->Clear();
  // The assignment replaces the finished cursor after the capture was cleared; if that one logged
  // again, the count of two below would fail.
  rows = db.Dbtx().QueryContext(Context(), allSecrets.Text());
  ASSERT_TRUE(rows && rows->Next());
  std::this_thread::sleep_for(120ms);
  EXPECT_FALSE(rows->Close());
  // A second Close must succeed and add no record.
  EXPECT_FALSE(rows->Close());
  {
    // Goes out of scope with rows unread, so its destructor has to write the record.
    auto dropped = db.Dbtx().QueryContext(Context(), allSecrets.Text());
    ASSERT_TRUE(dropped && dropped->Next());
  }
  lines = cap.Tails();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=WARN"));
  EXPECT_GE(recordedDuration(lines[0]), 120ms);
  // The dropped cursor had no pause, so its level and duration are left unchecked.
  EXPECT_THAT(lines[1], HasSubstr("query=\"SELECT value FROM settings \""));
}

}  // namespace
}  // namespace orvanta::db
