// The size-bounded cache the rest of the system uses: a FileSystemCache (file_cache.h) whose
// entries are also recorded, with their size and last access, in the library's
// `cache_access_stat` table through the repository.
//
// Accounting. One row per (type, reference). A single file (part -1) stored or moved in again
// replaces its row's size; the parts of a segmented entry (a video's chunks) share one row and
// add up, the row keeping the first part and extension recorded. The total is the sum over all
// rows. Rows of a type above 10 are evictable, least recently accessed first; square thumbnails
// (type 10) count towards the total but are never evicted. Deleting or evicting a chunk row
// removes every chunk file of that medium.
//
// Repository calls run under a context nobody cancels, except the listing in DeleteAllReps.
// The AccessCache holds no lock of its own: the repository takes its lock per call, and
// concurrent stores may each start a cleanup pass.
//
// Ownership: the service container builds the cache and hands it out shared (NewAccessCache);
// the repository, built by the container too, is held shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cache/file_cache.h"
#include "db/models.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::db {
class Repo;
}


namespace orvanta::cache {

// The limit the service container gives the cache: 1 GiB.
inline constexpr int64_t kDefaultMaxCacheSize = 1'073'741'824;
// Rows one cleanup pass reads at most.
inline constexpr int64_t kCleanupBatch = 1000;

class AccessCache final : public Cache {
 public:
  AccessCache(std::shared_ptr<db::Repo> repo, std::shared_ptr<FileSystemCache> c, int64_t maxSize, slog::Logger logger);

  // The file cache's ClearAll ("failed to clear cache: %w", the rows kept), then every row
  // deleted (that result returned).
  Error ClearAll() override;
  // Deletes the file (a chunk key: every chunk file of the medium) and logs "deleting cache
  // key" at DEBUG with `key`; a failed file deletion is returned and the row kept, else the
  // row is deleted and that result returned.
  Error Delete(const Key& key) override;
  // Opens the file. When that fails the row is deleted and the failure returned (a missing file
  // is of kind NotExist). Otherwise the access is recorded; a failed recording is logged at WARN
  // ("could not record cache access") and the stream returned all the same.
  Result<FileReader> Get(const Key& key) override;
  bool Has(const Key& key) override;
  // Stores through the file cache (a failure is returned and nothing recorded), then records the
  // entry with the size of the file the key holds, measured in the recording's transaction,
  // since another store of the key may have replaced the file since this one linked it. Types of
  // 10 and below return the recording's result. Above type 10 the total comes with the recording
  // (read alone when it failed: "failed to get total size: %w"); a total above the limit runs
  // a cleanup pass as RunCleanup(total - limit) does and returns its result, else the
  // recording's. The pass's first listing and its evictions run in the recording's transaction,
  // so that a store that evicts an entry or two commits once; what more it needs follows.
  Error Put(const Key& key, Reader& stream) override;
  std::string Reference(const Key& key) override;
  int64_t Size(const Key& key) override;

  // The file cache's path; a found file's access is recorded, a missing file's row deleted
  // (either failure ignored).
  std::string GetAsPath(const Key& key);
  // Logs "moving file into cache" at DEBUG with `src` and `key`, queries the source (its error
  // returned), records the entry with the source's size (a failure is returned and nothing
  // moves), then moves it with the file cache. No cleanup follows.
  Error MoveFileIntoCache(const std::string& source, const Key& key);
  // Evicts the least recently accessed evictable rows (at most kCleanupBatch per pass, listed a
  // few at first and more as the pass goes on) until their recorded sizes reach `bytes`; the
  // test follows each eviction, so 0 evicts exactly one entry when there is any. A failure to
  // list the rows is returned unchanged. An entry whose deletion fails is logged at WARN ("could
  // not evict cache entry"), keeps its row and is skipped; the pass goes on and returns the first
  // such error at its end.
  Error RunCleanup(int64_t bytes);
  // Deletes, through Delete, every row whose reference is the id, of any type (a face crop
  // whose face id equals it included); the first failure stops and is returned. A failure to
  // list: "error getting all cache reps: %w".
  Error DeleteAllReps(const Context& ctx, int64_t mediaID);
  // The keys of up to `maxCount` evictable rows, least recently accessed first: "error getting
  // evictable keys: %w".
  Result<std::vector<Key>> EvictableKeys(int64_t maxCount);
  // Makes the accounting that of the files, as opening the cache does before anything is
  // stored: an entry found without a row (a process killed between linking a file into place
  // and recording it) is adopted with its size, a row whose files are gone is deleted, and a
  // row of another size takes the files' (FileSystemCache::StoredEntries, Repo::CacheReconcile).
  // Logs INFO "cache accounting matched to its files" with `adopted`, `dropped` and `corrected`
  // when it changed anything. Errors: "failed to list the cache's files: %w", and the
  // repository's unchanged (nothing changed then).
  Error Reconcile();
  void SetMaxSize(int64_t bytes) { maxSize_.store(bytes); }

  const std::shared_ptr<FileSystemCache>& Files() const { return c_; }

 private:
  // Records the entry (a single file replaces its row, a part adds to it) and gives the total
  // after it.
  Result<int64_t> record(const Key& key, int64_t size);
  // A cleanup pass (RunCleanup) as far as it went; defined with the code.
  struct CleanupPass;
  // Where a cleanup pass lists the evictable rows and deletes the row of an entry it evicted:
  // the repository (repoRows), or a store's recording transaction.
  struct EvictionRows {
    std::function<Result<std::vector<db::CacheAccessStat>>(int64_t limit)> evictable;
    std::function<Error(int64_t type, int64_t reference)> drop;
  };
  EvictionRows repoRows();

  // Records a stored entry with the size of the file at the key's path, measured in the
  // recording's transaction, so that of two stores of one key the row keeps the size of the
  // file that stayed (no file: no row); gives the total after it. When `evicting` and that total
  // is above the limit, a cleanup pass starts in the same transaction with its first listing,
  // so that the store and its evictions commit once; `pass` then holds it.
  Result<int64_t> recordStored(const Key& key, bool evicting, std::unique_ptr<CleanupPass>& pass);
  // One listing of the pass and the evictions from it, until the amount is freed; marks the
  // pass over when it is (or the rows, or its kCleanupBatch, ran out).
  void cleanupStep(CleanupPass& pass, const EvictionRows& rows);
  // The entry's files (a chunk key: every chunk file of the medium), logged as Delete does.
  Error deleteFiles(const Key& key);

  std::shared_ptr<db::Repo> repo_;
  std::shared_ptr<FileSystemCache> c_;
  std::atomic<int64_t> maxSize_;
  slog::Logger logger_;
};

// A row back to its key: type, reference, part and extension; no file name (deleting a type-70
// key removes the medium's whole folder).
Key mapCacheToKey(const db::CacheAccessStat& row);

std::shared_ptr<AccessCache> NewAccessCache(std::shared_ptr<db::Repo> repo, std::shared_ptr<FileSystemCache> c,
                                            int64_t maxSize, slog::Logger logger);

}  // namespace orvanta::cache
