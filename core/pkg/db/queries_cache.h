// Named statements of the file cache's accounting (`cache_access_stat`) and of the stored log
// records (`log`).
//
// A cache row stands for every part of one (`type`, `reference`): puts of further parts add
// their sizes to it and renew its access time, while its `part` and `extension` stay those of
// the first put. `accessed_at` is in microseconds since the cache epoch, computed by the
// caller. Type 10 (square thumbnails) is counted in the total but never offered for eviction.
// Touching or deleting an unrecorded key succeeds without effect. Lists are empty when nothing
// matches. Errors of the database come back unchanged. Thread safety is that of the Queries'
// DBTX.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/models.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {

// ---- Cache accounting ----

struct CacheAccessPutParams {
  int64_t Type = 0;
  int64_t Reference = 0;
  int64_t Part = 0;
  int64_t Size = 0;
  int64_t AccessedAt = 0;
  std::string Extension{};
  ORVANTA_DB_FIELDS(Type, Reference, Part, Size, AccessedAt, Extension)
};

struct CacheTouchParams {
  int64_t AccessedAt = 0;
  int64_t Type = 0;
  int64_t Reference = 0;
  ORVANTA_DB_FIELDS(AccessedAt, Type, Reference)
};

struct CacheAccessDeleteParams {
  int64_t Type = 0;
  int64_t Reference = 0;
  ORVANTA_DB_FIELDS(Type, Reference)
};

// Records a put: a new row, or the size added to the known row and its access time renewed.
Error CacheAccessPut(const Queries& q, const Context& ctx, const CacheAccessPutParams& arg);
// Records a single file stored (again): a new row, or the known row replaced by this one.
Error CacheAccessReplace(const Queries& q, const Context& ctx, const CacheAccessPutParams& arg);
Error CacheTouch(const Queries& q, const Context& ctx, const CacheTouchParams& arg);
Error CacheAccessDelete(const Queries& q, const Context& ctx, const CacheAccessDeleteParams& arg);
Error CacheDeleteAll(const Queries& q, const Context& ctx);
// Rows of types above 10, least recently used first, at most `limit`; equal access times come
// in no defined order.
Result<std::vector<CacheAccessStat>> CacheEvictableKeys(const Queries& q, const Context& ctx, int64_t limit);
// Every row, least recently used first.
Result<std::vector<CacheAccessStat>> CacheGetAll(const Queries& q, const Context& ctx);
// The rows of one reference, of every type; no order.
Result<std::vector<CacheAccessStat>> CacheGetAllByReference(const Queries& q, const Context& ctx, int64_t reference);
// The sum of every recorded size, type 10 included, as `cache_access_total` keeps it (triggers
// move it with every insert, delete and size change of a row): one row read; 0 for an empty
// table.
Result<int64_t> CacheTotalSize(const Queries& q, const Context& ctx);
// The same sum counted over the rows.
Result<int64_t> CacheSumSizes(const Queries& q, const Context& ctx);
// Sets the kept total (its row put back when missing).
Error CacheSetTotalSize(const Queries& q, const Context& ctx, int64_t size);

// ---- Log records ----

struct InsertLogParams {
  int64_t Ts = 0;
  int64_t Level = 0;
  std::string Message{};
  std::string Attributes{};
  ORVANTA_DB_FIELDS(Ts, Level, Message, Attributes)
};

Error InsertLog(const Queries& q, const Context& ctx, const InsertLogParams& arg);
// Records of `minLevel` or more severe, newest first.
Result<std::vector<Log>> GetLogs(const Queries& q, const Context& ctx, int64_t minLevel);
// Deletes the records older than `before` (a record at exactly `before` stays).
Error CleanUpLogs(const Queries& q, const Context& ctx, int64_t before);
Error ClearLogs(const Queries& q, const Context& ctx);

}  // namespace orvanta::db
