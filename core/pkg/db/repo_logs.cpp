// The log table.
#include <chrono>

#include "db/queries_cache.h"
#include "db/repo.h"

namespace orvanta::db {

namespace {

// Stores log rows with their time in microseconds and reads, clears or trims them, with each query
// passed as a closure to Read or Write. Cleanup derives its cutoff from the repository's clock by
// the same conversion that inserts use, so stored times and cutoff compare in one unit.
constexpr auto kLogRetention = std::chrono::hours(72);

// Microseconds since the Unix epoch, rounded down.
int64_t unixMicros(const Time& t) { return t.Unix() * 1'000'000 + t.Nanosecond() / 1'000; }

}  // namespace

Error Repo::InsertLog(const Context& ctx, const Time& t, int64_t level, const std::string& message,
                      const std::string& attributes) {
  InsertLogParams row{.Ts = unixMicros(t), .Level = level, .Message = message, .Attributes = attributes};
  return Write([&](Db& db) { return db::InsertLog(db, ctx, row); });
}

Result<std::vector<Log>> Repo::GetLogs(const Context& ctx, int64_t minLevel) {
  return Read([&](Db& db) { return db::GetLogs(db, ctx, minLevel); });
}

Error Repo::ClearLogs(const Context& ctx) {
  return Write([&](Db& db) { return db::ClearLogs(db, ctx); });
}

Error Repo::CleanupLogs(const Context& ctx) {
  // With the clock at 100 hours past the epoch, the bound is hour 28, or 100'800'000'000
  // microseconds.
  const int64_t bound = unixMicros(clock_->Now().Add(-kLogRetention));
  return Write([&](Db& db) { return CleanUpLogs(db, ctx, bound); });
}

}  // namespace orvanta::db
