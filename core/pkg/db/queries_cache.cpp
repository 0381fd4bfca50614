/*
 * Keeps the file cache's accounting and the stored log records in SQLite. Each SQL text is a
 * constant whose header is checked at compile time, and a thin function passes it with its
 * arguments to the Queries helper of the matching kind, which runs it on whatever DBTX the caller
 * bound. No state is kept here, so several calls are atomic together only when that DBTX is a
 * transaction.
 */
#include "db/queries_cache.h"

namespace orvanta::db {

namespace {

// A macro, because adjacent literals join before NamedQuery checks the text; inside a raw string
// it would not expand, so its users are written as ordinary literals with explicit \n.
#define CACHE_COLUMNS "type, reference, part, size, accessed_at, extension"

// In the update, a bare size is the stored value and excluded.size the new one: a row of 100 given
// a put of 50 becomes 150. Repeating a put therefore counts it twice.
constexpr ExecQuery cacheAccessPut = R"(-- name: CacheAccessPut :exec
INSERT INTO cache_access_stat (type, reference, part, size, accessed_at, extension) VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT DO UPDATE SET size = size + excluded.size, accessed_at = excluded.accessed_at
)";

// Here the size is overwritten: a row of 100 given 50 becomes 50, so repeating the call is
// harmless.
constexpr ExecQuery cacheAccessReplace = R"(-- name: CacheAccessReplace :exec
INSERT INTO cache_access_stat (type, reference, part, size, accessed_at, extension) VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT DO UPDATE SET part = excluded.part, size = excluded.size, accessed_at = excluded.accessed_at,
extension = excluded.extension
)";

// The time is bound first, as in CacheTouchParams; all three fields are integers, so a swapped
// order would bind without an error.
constexpr ExecQuery cacheTouch = R"(-- name: CacheTouch :exec
UPDATE cache_access_stat SET accessed_at = ? WHERE type = ? AND reference = ?
)";

constexpr ExecQuery cacheAccessDelete = R"(-- name: CacheAccessDelete :exec
DELETE FROM cache_access_stat WHERE type = ? AND reference = ?
)";

// The triggers lower the kept total with the deleted rows, so no separate reset follows.
constexpr ExecQuery cacheDeleteAll = R"(-- name: CacheDeleteAll :exec
DELETE FROM cache_access_stat
)";

// The limit counts rows, not bytes, and SQLite takes a negative one as no limit.
constexpr ManyQuery cacheEvictableKeys = "-- name: CacheEvictableKeys :many\n"
                                         "SELECT " CACHE_COLUMNS " FROM cache_access_stat\n"
                                         "WHERE type > 10 ORDER BY accessed_at ASC LIMIT ?\n";

constexpr ManyQuery cacheGetAll = "-- name: CacheGetAll :many\n"
                                  "SELECT " CACHE_COLUMNS " FROM cache_access_stat ORDER BY accessed_at ASC\n";

constexpr ManyQuery cacheGetAllByReference = "-- name: CacheGetAllByReference :many\n"
                                             "SELECT " CACHE_COLUMNS " FROM cache_access_stat WHERE reference = ?\n";

// The total the triggers keep; 0 when its row is missing (CacheSetTotalSize puts it back).
constexpr OneQuery cacheTotalSize = R"(-- name: CacheTotalSize :one
SELECT COALESCE((SELECT size FROM cache_access_total WHERE id = 0), 0)
)";

// COALESCE: the sum over no rows is NULL, and an empty cache holds 0 bytes.
constexpr OneQuery cacheSumSizes = R"(-- name: CacheSumSizes :one
SELECT CAST(COALESCE(SUM(size), 0) as INTEGER) FROM cache_access_stat
)";

// Overwrites the total outright. If a sum of 300 is read, a put then adds 50 and 300 is set, those
// 50 are lost; reading and setting belong in one transaction.
constexpr ExecQuery cacheSetTotalSize = R"(-- name: CacheSetTotalSize :exec
INSERT INTO cache_access_total (id, size) VALUES (0, ?) ON CONFLICT (id) DO UPDATE SET size = excluded.size
)";

constexpr ExecQuery insertLog = R"(-- name: InsertLog :exec
INSERT INTO log (ts, level, message, attributes) VALUES (?, ?, ?, ?)
)";

constexpr ManyQuery getLogs = R"(-- name: GetLogs :many
SELECT ts, level, message, attributes FROM log WHERE level >= ? ORDER BY ts DESC
)";

constexpr ExecQuery cleanUpLogs = R"(-- name: CleanUpLogs :exec
DELETE FROM log WHERE ts < ?
)";

constexpr ExecQuery clearLogs = R"(-- name: ClearLogs :exec
DELETE FROM log
)";

#undef CACHE_COLUMNS

}  // namespace

Error CacheAccessPut(const Queries& q, const Context& ctx, const CacheAccessPutParams& arg) {
  return q.Exec(ctx, cacheAccessPut, arg);
}

Error CacheAccessReplace(const Queries& q, const Context& ctx, const CacheAccessPutParams& arg) {
  return q.Exec(ctx, cacheAccessReplace, arg);
}

Error CacheTouch(const Queries& q, const Context& ctx, const CacheTouchParams& arg) {
  return q.Exec(ctx, cacheTouch, arg);
}

Error CacheAccessDelete(const Queries& q, const Context& ctx, const CacheAccessDeleteParams& arg) {
  return q.Exec(ctx, cacheAccessDelete, arg);
}

Error CacheDeleteAll(const Queries& q, const Context& ctx) { return q.Exec(ctx, cacheDeleteAll); }

Result<std::vector<CacheAccessStat>> CacheEvictableKeys(const Queries& q, const Context& ctx, int64_t limit) {
  return q.Many<CacheAccessStat>(ctx, cacheEvictableKeys, limit);
}

// Many collects the whole table in memory before returning.
Result<std::vector<CacheAccessStat>> CacheGetAll(const Queries& q, const Context& ctx) {
  return q.Many<CacheAccessStat>(ctx, cacheGetAll);
}

Result<std::vector<CacheAccessStat>> CacheGetAllByReference(const Queries& q, const Context& ctx, int64_t reference) {
  return q.Many<CacheAccessStat>(ctx, cacheGetAllByReference, reference);
}

// The query yields one row even when the table is empty, so ErrNoRows does not arise.
Result<int64_t> CacheTotalSize(const Queries& q, const Context& ctx) { return q.One<int64_t>(ctx, cacheTotalSize); }

Result<int64_t> CacheSumSizes(const Queries& q, const Context& ctx) { return q.One<int64_t>(ctx, cacheSumSizes); }

Error CacheSetTotalSize(const Queries& q, const Context& ctx, int64_t size) {
  return q.Exec(ctx, cacheSetTotalSize, size);
}

Error InsertLog(const Queries& q, const Context& ctx, const InsertLogParams& arg) {
  return q.Exec(ctx, insertLog, arg);
}

Result<std::vector<Log>> GetLogs(const Queries& q, const Context& ctx, int64_t minLevel) {
  return q.Many<Log>(ctx, getLogs, minLevel);
}

// The cutoff is compared with ts as stored, so it must use the unit given to InsertLog.
Error CleanUpLogs(const Queries& q, const Context& ctx, int64_t before) { return q.Exec(ctx, cleanUpLogs, before); }

Error ClearLogs(const Queries& q, const Context& ctx) { return q.Exec(ctx, clearLogs); }

}  // namespace orvanta::db
