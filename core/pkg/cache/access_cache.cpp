/*
 * Pairs a file cache with accounting rows in the database and evicts entries when the recorded
 * total passes a limit. Put stores the file, then recordStored measures and records it and, when
 * over the limit, begins a CleanupPass inside the same transaction; Put finishes that pass through
 * the repository. RunCleanup drives the same cleanupStep from the start. Get and GetAsPath touch
 * the row of a file they find and drop the row of one they don't. Deletion and eviction remove
 * files before rows, so a file that could not be deleted stays counted.
 */
#include "cache/access_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "db/repo.h"
#include "utils/fs.h"

namespace orvanta::cache {
namespace {

// The accounting's own context: nobody cancels it.
Context background() { return Context::Background(); }

// Rows the first read of a cleanup pass asks for; each further read asks for twice as many, so
// that the usual eviction of an entry or two reads a few rows, not kCleanupBatch.
constexpr int64_t kFirstCleanupRead = 16;

}  // namespace

// Cleanup and DeleteAllReps delete by keys rebuilt here, so these four columns have to be enough
// to find an entry's files.
Key mapCacheToKey(const db::CacheAccessStat& row) {
  return Key{row.Type, row.Reference, row.Part, row.Extension, ""};
}

AccessCache::AccessCache(std::shared_ptr<db::Repo> repo, std::shared_ptr<FileSystemCache> c, int64_t maxSize,
                         slog::Logger logger)
    : repo_(std::move(repo)), c_(std::move(c)), maxSize_(maxSize), logger_(std::move(logger)) {}

// Replace keeps a single file that is stored again from counting twice; Add lets the parts of one
// medium sum up in their shared row, so parts of 400 and 600 bytes make it 1000.
Result<int64_t> AccessCache::record(const Key& key, int64_t size) {
  using Mode = db::Repo::CacheRecordMode;
  return repo_->CacheRecord(background(), key.Part == -1 ? Mode::Replace : Mode::Add, key.Type, key.Reference,
                            key.Part, size, key.Extension);
}

// What a cleanup pass has done so far. Each step lists rows afresh: kCleanupBatch at most in
// all, kFirstCleanupRead at first and twice as many each further step.
struct AccessCache::CleanupPass {
  explicit CleanupPass(int64_t bytes) : bytes(bytes) {}
  const int64_t bytes;
  int64_t freed = 0, read = 0, want = kFirstCleanupRead;
  // Entries whose deletion failed: their rows stay, among the first listed.
  std::set<std::pair<int64_t, int64_t>> kept;
  // The pass's result: the first failed deletion, or the failed listing that ended it.
  Error result;
  // Set by cleanupStep alone; callers loop until it is true, then read result.
  bool over = false;
};

// Both functions capture this, so they must not outlive the cache. Each call goes to the
// repository by itself, outside a recording's transaction.
AccessCache::EvictionRows AccessCache::repoRows() {
  return {.evictable = [this](int64_t limit) { return repo_->CacheGetEvictableKeys(background(), limit); },
          .drop = [this](int64_t type, int64_t reference) { return repo_->CacheDelete(background(), type, reference); }};
}

Result<int64_t> AccessCache::recordStored(const Key& key, bool evicting, std::unique_ptr<CleanupPass>& pass) {
  using Mode = db::Repo::CacheRecordMode;
  const std::string path = c_->keyToPath(key);
  auto startCleanup = [&](db::Repo::CacheRecordTx& tx, int64_t total) {
    // Read once, so that the comparison and the amount to free use the same limit even if
    // SetMaxSize runs in between. With a total of 1050 and a limit of 1000 the pass has 50 bytes
    // to free.
    const int64_t limit = maxSize_.load();
    if (total <= limit) return;
    pass = std::make_unique<CleanupPass>(total - limit);
    // The listing and the deletions run in the transaction: they commit with the row.
    cleanupStep(*pass, {.evictable = [&tx](int64_t n) { return tx.EvictableKeys(n); },
                        .drop = [&tx](int64_t type, int64_t reference) { return tx.Delete(type, reference); }});
  };
  // Types that do not evict pass an empty function, so no cleanup starts for them and pass stays
  // null.
  return repo_->CacheRecordMeasured(
      background(), key.Part == -1 ? Mode::Replace : Mode::Add, key.Type, key.Reference, key.Part,
      [&path]() -> std::optional<int64_t> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return static_cast<int64_t>(st.st_size);
      },
      key.Extension, evicting ? startCleanup : std::function<void(db::Repo::CacheRecordTx&, int64_t)>());
}

Error AccessCache::ClearAll() {
  if (auto err = c_->ClearAll()) return Wrap(err, "failed to clear cache");
  return repo_->CacheDeleteAll(background());
}

// A chunk row stands for all parts of its medium, so its files have to go together; removing one
// part would leave the others on disk once the row is deleted. The log line is written whether or
// not the deletion worked.
Error AccessCache::deleteFiles(const Key& key) {
  Error err = key.Type == kTypeChunk ? c_->DeleteAllParts(key) : c_->Delete(key);
  logger_.Debug("deleting cache key", slog::String("key", key.String()));
  return err;
}

Error AccessCache::Delete(const Key& key) {
  if (Error err = deleteFiles(key)) return err;
  return repo_->CacheDelete(background(), key.Type, key.Reference);
}

Result<FileReader> AccessCache::Get(const Key& key) {
  auto file = c_->Get(key);
  if (!file) {
    (void)repo_->CacheDelete(background(), key.Type, key.Reference);
    return file;
  }
  // The access time decides the eviction order, so a failed touch only makes the entry look older
  // than it is. That is no reason to withhold an open file.
  if (auto err = repo_->CacheTouch(background(), key.Type, key.Reference)) {
    logger_.Warn("could not record cache access", slog::String("key", key.String()), slog::Err(err));
  }
  return file;
}

bool AccessCache::Has(const Key& key) { return c_->Has(key); }

std::string AccessCache::Reference(const Key& key) { return c_->Reference(key); }

int64_t AccessCache::Size(const Key& key) { return c_->Size(key); }

Error AccessCache::Put(const Key& key, Reader& stream) {
  if (auto stored = c_->Store(key, stream); !stored) return stored.error();
  const bool evicting = key.Type > kTypeSquare;
  std::unique_ptr<CleanupPass> pass;
  auto total = recordStored(key, evicting, pass);
  if (!evicting) return total ? Error() : total.error();
  if (total) {
    // No pass means the total was within the limit when the entry was recorded.
    if (!pass) return {};
    // The pass goes on, when its first listing freed too little, after the recording committed.
    const EvictionRows rows = repoRows();
    while (!pass->over) cleanupStep(*pass, rows);
    return pass->result;
  }
  // The recording failed (and with it whatever its transaction evicted): the total alone.
  Error recorded = total.error();
  // A pass begun in the failed transaction is not continued, since its count of freed bytes no
  // longer matches the rows. The total is read afresh and RunCleanup starts a new pass if it is
  // still too high; the recording's own error is returned only when no cleanup is needed.
  total = repo_->CacheGetTotalSize(background());
  if (!total) return Wrap(total.error(), "failed to get total size");
  const int64_t limit = maxSize_.load();
  if (*total > limit) return RunCleanup(*total - limit);
  return recorded;
}

std::string AccessCache::GetAsPath(const Key& key) {
  std::string path = c_->GetAsPath(key);
  if (path.empty()) {
    (void)repo_->CacheDelete(background(), key.Type, key.Reference);
  } else {
    (void)repo_->CacheTouch(background(), key.Type, key.Reference);
  }
  return path;
}

Error AccessCache::MoveFileIntoCache(const std::string& source, const Key& key) {
  logger_.Debug("moving file into cache", slog::String("src", source), slog::String("key", key.String()));
  struct stat st {};
  // The size has to be taken before the move, while the source path still names the file. The
  // total that record returns is not compared with the limit, so an excess waits for a later Put
  // of an evictable type or a RunCleanup.
  if (::stat(source.c_str(), &st) != 0) return PathError("stat", source, errno);
  if (auto recorded = record(key, static_cast<int64_t>(st.st_size)); !recorded) return recorded.error();
  return c_->MoveFileIntoCache(source, key);
}

Error AccessCache::RunCleanup(int64_t bytes) {
  CleanupPass pass(bytes);
  const EvictionRows rows = repoRows();
  while (!pass.over) cleanupStep(pass, rows);
  return pass.result;
}

void AccessCache::cleanupStep(CleanupPass& pass, const EvictionRows& rows) {
  // Full listings take 16, 32, 64, 128 and 256 rows, 496 together; the sixth would want 512 but is
  // cut to the 504 left of kCleanupBatch.
  const int64_t limit = std::min(pass.want, kCleanupBatch - pass.read);
  // Entries that failed earlier still have rows and are listed again, so the request grows by
  // their number. With 2 kept and a limit of 32 it asks for 34 and still gets 32 new ones.
  const int64_t asked = int64_t(pass.kept.size()) + limit;
  pass.want *= 2;
  auto listed = rows.evictable(asked);
  if (!listed) {
    // Replaces the error of an earlier failed eviction, if there was one.
    pass.result = listed.error();
    pass.over = true;
    return;
  }
  int64_t fresh = 0;
  for (const db::CacheAccessStat& row : *listed) {
    // Kept rows can vanish or move back in the order between listings, which leaves more new rows
    // than the limit; the surplus is not touched.
    if (fresh == limit) break;
    if (pass.kept.contains({row.Type, row.Reference})) continue;
    fresh++;
    Key key = mapCacheToKey(row);
    Error err = deleteFiles(key);
    if (!err) err = rows.drop(key.Type, key.Reference);
    if (err) {
      logger_.Warn("could not evict cache entry", slog::String("key", key.String()), slog::Err(err));
      if (!pass.result) pass.result = err;
      pass.kept.emplace(row.Type, row.Reference);
      continue;
    }
    // Counts the recorded size, not what the disk gave back. To free 100 bytes from rows of 60
    // each, two entries go and freed ends at 120.
    pass.freed += row.Size;
    if (pass.freed >= pass.bytes) {
      pass.over = true;
      return;
    }
  }
  pass.read += fresh;
  // Fewer rows than asked for: there are no more.
  pass.over = pass.read >= kCleanupBatch || int64_t(listed->size()) < asked;
}

Error AccessCache::DeleteAllReps(const Context& ctx, int64_t mediaID) {
  auto rows = repo_->CacheGetAllByReference(ctx, mediaID);
  if (!rows) return Wrap(rows.error(), "error getting all cache reps");
  // The context covers the listing only; cancelling it later does not stop the deletions. Entries
  // deleted before a failure stay deleted.
  for (const db::CacheAccessStat& row : *rows) {
    if (auto err = Delete(mapCacheToKey(row))) return err;
  }
  return {};
}

Error AccessCache::Reconcile() {
  auto entries = c_->StoredEntries();
  // A failed listing must end here: taken as an empty one, it would make the reconciliation drop
  // the rows of files that still exist.
  if (!entries) return Wrap(entries.error(), "failed to list the cache's files");
  std::vector<db::CacheAccessStat> found;
  found.reserve(entries->size());
  for (const StoredEntry& e : *entries) {
    found.push_back({.Type = e.key.Type,
                     .Reference = e.key.Reference,
                     .Part = e.key.Part,
                     .Size = e.size,
                     .AccessedAt = 0,
                     .Extension = e.key.Extension});
  }
  auto done = repo_->CacheReconcile(background(), found);
  if (!done) return done.error();
  if (done->Adopted + done->Dropped + done->Corrected > 0) {
    logger_.Info("cache accounting matched to its files", slog::Int64("adopted", done->Adopted),
                 slog::Int64("dropped", done->Dropped), slog::Int64("corrected", done->Corrected));
  }
  return {};
}

// A snapshot that neither deletes nor touches the rows, so the order may have changed by the time
// a caller uses the keys.
Result<std::vector<Key>> AccessCache::EvictableKeys(int64_t maxCount) {
  auto rows = repo_->CacheGetEvictableKeys(background(), maxCount);
  if (!rows) return Fail(Wrap(rows.error(), "error getting evictable keys"));
  std::vector<Key> keys;
  keys.reserve(rows->size());
  for (const db::CacheAccessStat& row : *rows) keys.push_back(mapCacheToKey(row));
  return keys;
}

std::shared_ptr<AccessCache> NewAccessCache(std::shared_ptr<db::Repo> repo, std::shared_ptr<FileSystemCache> c,
                                            int64_t maxSize, slog::Logger logger) {
  return std::make_shared<AccessCache>(std::move(repo), std::move(c), maxSize, std::move(logger));
}

}  // namespace orvanta::cache
