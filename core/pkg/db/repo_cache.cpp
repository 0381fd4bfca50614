// The file cache's accounting of sizes and last accesses.
#include <chrono>
#include <map>
#include <utility>

#include "db/queries_cache.h"
#include "db/repo.h"

namespace orvanta::db {

namespace {

// The origin of the cache's access times.
const Time& cacheEpoch() {
  // Built on the first call and shared by later ones. The rows store offsets from this instant, so
  // moving it would make the times already stored incomparable with new ones.
  static const Time epoch = Time::Date(2024, 10, 10, 10, 10, 0, 0, 0);
  return epoch;
}

// Whole microseconds from the cache's epoch to now, truncated.
int64_t cacheNow(const Clock& clock) {
  // The cast truncates toward zero: 1,999 ns after the epoch gives 1, and a clock set a second
  // before it gives -1'000'000.
  return std::chrono::duration_cast<std::chrono::microseconds>(clock.Now().Sub(cacheEpoch())).count();
}

}  // namespace

namespace {

// Stamps the entry when it is built. The callers below build it before they enter Write, so the
// access time is that of the request, not of the commit.
CacheAccessPutParams cacheEntry(const Clock& clock, int64_t type, int64_t reference, int64_t part, int64_t size,
                                const std::string& extension) {
  return {.Type = type,
          .Reference = reference,
          .Part = part,
          .Size = size,
          .AccessedAt = cacheNow(clock),
          .Extension = extension};
}

}  // namespace

// A further put of the same type and reference adds its size to the row and renews the access
// time, while the first part and extension stay: 100 and then 50 leave 150.
Error Repo::CachePut(const Context& ctx, int64_t type, int64_t reference, int64_t part, int64_t size,
                     const std::string& extension) {
  const auto put = cacheEntry(*clock_, type, reference, part, size, extension);
  return Write([&](Db& db) { return CacheAccessPut(db, ctx, put); });
}

// Unlike CachePut, the new size, part and extension take the place of the old ones: 100 and then
// 40 leave 40.
Error Repo::CacheReplace(const Context& ctx, int64_t type, int64_t reference, int64_t part, int64_t size,
                         const std::string& extension) {
  const auto put = cacheEntry(*clock_, type, reference, part, size, extension);
  return Write([&](Db& db) { return CacheAccessReplace(db, ctx, put); });
}

Result<int64_t> Repo::CacheRecord(const Context& ctx, CacheRecordMode mode, int64_t type, int64_t reference,
                                  int64_t part, int64_t size, const std::string& extension) {
  // exchange returns the old value, so one call per Repo runs the check, even among concurrent
  // callers. The flag is set before the check has run, so a check that fails is not repeated. It
  // stands ahead of the Write below because it opens a Write of its own.
  if (!cacheTotalChecked_.exchange(true)) checkCacheTotal(ctx);
  const auto put = cacheEntry(*clock_, type, reference, part, size, extension);
  return Write([&](Db& db) {
    // The row and the total share one transaction, so the returned total includes this entry, and
    // a failure to read the total undoes the recording too.
    return TxR(db, [&](Db& tx) -> Result<int64_t> {
      Error err = mode == CacheRecordMode::Replace ? CacheAccessReplace(tx, ctx, put) : CacheAccessPut(tx, ctx, put);
      if (err) return Fail(err);
      return CacheTotalSize(tx, ctx);
    });
  });
}

// Reads through the recording's own transaction, so the row just recorded is among the candidates.
Result<std::vector<CacheAccessStat>> Repo::CacheRecordTx::EvictableKeys(int64_t limit) {
  return CacheEvictableKeys(tx_, ctx_, limit);
}

Error Repo::CacheRecordTx::Delete(int64_t type, int64_t reference) {
  return CacheAccessDelete(tx_, ctx_, {.Type = type, .Reference = reference});
}

Result<int64_t> Repo::CacheRecordMeasured(const Context& ctx, CacheRecordMode mode, int64_t type, int64_t reference,
                                          int64_t part, const std::function<std::optional<int64_t>()>& measure,
                                          const std::string& extension,
                                          const std::function<void(CacheRecordTx&, int64_t total)>& then) {
  if (!cacheTotalChecked_.exchange(true)) checkCacheTotal(ctx);
  // The size 0 is a placeholder until measure has answered inside the transaction.
  auto put = cacheEntry(*clock_, type, reference, part, 0, extension);
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<int64_t> {
      // The transaction stays open for as long as measure runs, so a slow measure holds it up.
      const std::optional<int64_t> size = measure();
      Error err;
      if (!size) {
        // With nothing to measure, Replace drops the row, while Add leaves whatever parts were
        // counted before. In both cases the total is still read and the callback still runs.
        if (mode == CacheRecordMode::Replace) err = CacheAccessDelete(tx, ctx, {.Type = type, .Reference = reference});
      } else {
        put.Size = *size;
        err = mode == CacheRecordMode::Replace ? CacheAccessReplace(tx, ctx, put) : CacheAccessPut(tx, ctx, put);
      }
      if (err) return Fail(err);
      auto total = CacheTotalSize(tx, ctx);
      // The callback runs before the commit, so its deletions commit with the recording. The
      // returned total was read before them: with rows of 10, 20 and 5 it is 35, even if the
      // callback deletes the 10. The CacheRecordTx lives only for this call and must not be kept.
      if (total && then) {
        CacheRecordTx evictions(ctx, tx);
        then(evictions, *total);
      }
      return total;
    });
  });
}

// Brings the rows in line with the entries found, in one transaction. With rows A of 10 and B of
// 20, and B of 25 and C of 5 found, A is dropped, B corrected and C adopted, so each counter is 1.
Result<Repo::CacheReconciled> Repo::CacheReconcile(const Context& ctx, const std::vector<CacheAccessStat>& found) {
  if (!cacheTotalChecked_.exchange(true)) checkCacheTotal(ctx);
  const int64_t now = cacheNow(*clock_);
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<CacheReconciled> {
      auto rows = CacheGetAll(tx, ctx);
      if (!rows) return Fail(rows.error());
      std::map<std::pair<int64_t, int64_t>, const CacheAccessStat*> onDisk;
      // The map points into found instead of copying. If a key occurs twice, the later entry wins.
      for (const CacheAccessStat& f : found) onDisk[{f.Type, f.Reference}] = &f;
      CacheReconciled done;
      for (const CacheAccessStat& row : *rows) {
        auto it = onDisk.find({row.Type, row.Reference});
        if (it == onDisk.end()) {
          if (Error err = CacheAccessDelete(tx, ctx, {.Type = row.Type, .Reference = row.Reference})) return Fail(err);
          done.Dropped++;
          continue;
        }
        // Read before the erase, which invalidates the iterator. Erasing matched keys leaves in
        // the map just the entries that have no row.
        const int64_t size = it->second->Size;
        onDisk.erase(it);
        if (size == row.Size) continue;
        // Only the size changes; the old access time is kept so that a correction does not alter
        // the eviction order. It must be a replace, since a put would add the found size to the
        // stored one.
        CacheAccessPutParams fixed{.Type = row.Type,
                                   .Reference = row.Reference,
                                   .Part = row.Part,
                                   .Size = size,
                                   .AccessedAt = row.AccessedAt,
                                   .Extension = row.Extension};
        if (Error err = CacheAccessReplace(tx, ctx, fixed)) return Fail(err);
        done.Corrected++;
      }
      // What is left has no row yet. These entries share one access time, now, so they rank as
      // recently used rather than as the oldest.
      for (const auto& [id, f] : onDisk) {
        CacheAccessPutParams adopted{.Type = f->Type,
                                     .Reference = f->Reference,
                                     .Part = f->Part,
                                     .Size = f->Size,
                                     .AccessedAt = now,
                                     .Extension = f->Extension};
        if (Error err = CacheAccessReplace(tx, ctx, adopted)) return Fail(err);
        done.Adopted++;
      }
      return done;
    });
  });
}

Error Repo::CacheTouch(const Context& ctx, int64_t type, int64_t reference) {
  CacheTouchParams touch{.AccessedAt = cacheNow(*clock_), .Type = type, .Reference = reference};
  return Write([&](Db& db) { return db::CacheTouch(db, ctx, touch); });
}

Error Repo::CacheDelete(const Context& ctx, int64_t type, int64_t reference) {
  return Write([&](Db& db) { return CacheAccessDelete(db, ctx, {.Type = type, .Reference = reference}); });
}

Result<std::vector<CacheAccessStat>> Repo::CacheGetEvictableKeys(const Context& ctx, int64_t limit) {
  return Read([&](Db& db) { return CacheEvictableKeys(db, ctx, limit); });
}

// Reads the kept total instead of summing the rows, which is why the first call compares the two.
Result<int64_t> Repo::CacheGetTotalSize(const Context& ctx) {
  if (!cacheTotalChecked_.exchange(true)) checkCacheTotal(ctx);
  return Read([&](Db& db) { return CacheTotalSize(db, ctx); });
}

Result<std::vector<CacheAccessStat>> Repo::CacheGetAllByReference(const Context& ctx, int64_t reference) {
  return Read([&](Db& db) { return db::CacheGetAllByReference(db, ctx, reference); });
}

void Repo::checkCacheTotal(const Context& ctx) {
  Error err = Write([&](Db& db) {
    // Both figures are read in one transaction, so no other write can come between them and look
    // like a disagreement. A kept 5 against a sum of 4300 is logged and set to 4300.
    return Tx(db, [&](Db& tx) -> Error {
      auto kept = CacheTotalSize(tx, ctx);
      if (!kept) return kept.error();
      auto sum = CacheSumSizes(tx, ctx);
      if (!sum) return sum.error();
      if (*kept == *sum) return {};
      logger_.Warn("cache total size corrected", slog::Int64("kept", *kept), slog::Int64("sum", *sum));
      return CacheSetTotalSize(tx, ctx, *sum);
    });
  });
  // A failure is only logged: the caller carries on with the kept total as it stands.
  if (err) logger_.Error("failed to check the cache total size", slog::String("error", err.Text()));
}

Error Repo::CacheDeleteAll(const Context& ctx) {
  return Write([&](Db& db) { return db::CacheDeleteAll(db, ctx); });
}

}  // namespace orvanta::db
