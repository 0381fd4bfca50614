// The statement logger: the DBTX on which the named statements of the pool handle run.
//
// Each statement goes to the pool; its time is measured around the pool call (for a query, until
// its cursor closes: after the last row, on Close, or when the cursor ends) and one record is
// written through the process logger, failed statements included: DEBUG "🗃️️" when the time
// cut to whole milliseconds is at most 100, else WARN "🗃️⏱️🐢SLOW️ QUERY", with the attributes
// duration (Go duration text), query (the text without its first line) and args, always
// "redacted": argument values are never written. Prepared statements are not logged.
// Stateless beyond its two handles; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/slog.h"
#include "utils/time.h"

namespace orvanta::db {

class DbLogger final : public DBTX {
 public:
  DbLogger(slog::Logger logger, std::shared_ptr<Pool> db) : logger_(std::move(logger)), db_(std::move(db)) {}

  Result<Stmt> PrepareContext(const Context& ctx, std::string_view query) override;
  Result<int64_t> ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Row QueryRowArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  // One record, under the insert's text.
  Row InsertThenQueryRowArgs(const Context& ctx, std::string_view insert, std::span<const Arg> args,
                             std::string_view select) override;

 private:
  slog::Logger logger_;
  std::shared_ptr<Pool> db_;
};

// The statement text without its first line, the other lines joined by one blank: a named
// statement shows without its header. A text without a line feed gives the empty text.
std::string formatQuery(std::string_view query);

// Writes the record of a statement that took `elapsed`: the level and message follow from it, so
// tests of the threshold need not wait.
void LogDbQueryElapsed(Duration elapsed, const slog::Logger& logger, std::string_view query);

// Writes the record of a statement that started at `start`: measures and calls LogDbQueryElapsed.
void logDbQuery(SteadyClock::time_point start, const slog::Logger& logger, std::string_view query);

}  // namespace orvanta::db
