/*
 * Runs statements on the pool and writes one timing record for each through the process logger. An
 * exec or an insert with its read-back is recorded as soon as the pool returns, while a query that
 * started hands its record to a hook on the cursor. All these paths end in LogDbQueryElapsed,
 * which chooses the level and then builds the text.
 */
#include "db/logger.h"

#include "utils/text.h"

namespace orvanta::db {

namespace {

constexpr std::string_view kQuickMessage = "\U0001F5C3\uFE0F\uFE0F";
constexpr std::string_view kSlowMessage = "\U0001F5C3\uFE0F\u23F1\uFE0F\U0001F422SLOW\uFE0F QUERY";
constexpr int64_t kSlowMillis = 100;

}  // namespace

std::string formatQuery(std::string_view query) {
  size_t nl = query.find('\n');
  if (nl == std::string_view::npos) return {};
  std::string out;
  out.reserve(query.size() - nl);
  std::string_view rest = query.substr(nl + 1);
  // A line feed at the end leaves one empty last piece, so "h\nSELECT 1\n" gives "SELECT 1 " with
  // a trailing blank.
  for (;;) {
    size_t next = rest.find('\n');
    out += rest.substr(0, next);
    if (next == std::string_view::npos) break;
    out += ' ';
    rest = rest.substr(next + 1);
  }
  return out;
}

void LogDbQueryElapsed(Duration elapsed, const slog::Logger& logger, std::string_view query) {
  // The cast drops the fraction: 100.9 ms counts as 100 and stays quick, 101 ms is slow.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  bool slow = millis > kSlowMillis;
  slog::Level level = slow ? slog::LevelWarn : slog::LevelDebug;
  // Checked first so that a disabled level doesn't pay for formatting the query.
  if (!logger.Enabled(level)) return;
  logger.Log(level, slow ? kSlowMessage : kQuickMessage, slog::String("duration", DurationString(elapsed)),
             slog::String("query", formatQuery(query)), slog::String("args", "redacted"));
}

void logDbQuery(SteadyClock::time_point start, const slog::Logger& logger, std::string_view query) {
  LogDbQueryElapsed(SteadyClock::now() - start, logger, query);
}

Result<Stmt> DbLogger::PrepareContext(const Context& ctx, std::string_view query) {
  return db_->PrepareContext(ctx, query);
}

Result<int64_t> DbLogger::ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  auto start = SteadyClock::now();
  auto r = db_->ExecArgs(ctx, query, args);
  logDbQuery(start, logger_, query);
  return r;
}

Result<Rows> DbLogger::QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  auto start = SteadyClock::now();
  auto r = db_->QueryArgs(ctx, query, args);
  // Without a cursor no close hook would ever run, so a query that failed to start is recorded
  // here.
  if (!r) {
    logDbQuery(start, logger_, query);
    return r;
  }
  // Reading the rows is part of the query: the record is written when the cursor closes.
  r->OnClose([start, logger = logger_, text = std::string(query)] { logDbQuery(start, logger, text); });
  return r;
}

Row DbLogger::QueryRowArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  // Goes through this class's QueryArgs, not the pool's own row call, so that the record is
  // written.
  return Row(QueryArgs(ctx, query, args));
}

Row DbLogger::InsertThenQueryRowArgs(const Context& ctx, std::string_view insert, std::span<const Arg> args,
                                     std::string_view select) {
  auto start = SteadyClock::now();
  Row row = db_->InsertThenQueryRowArgs(ctx, insert, args, select);
  logDbQuery(start, logger_, insert);
  return row;
}

}  // namespace orvanta::db
