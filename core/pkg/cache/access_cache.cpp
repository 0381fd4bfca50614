#include "cache/access_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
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

Key mapCacheToKey(const db::CacheAccessStat& row) {
  return Key{row.Type, row.Reference, row.Part, row.Extension, ""};
}

AccessCache::AccessCache(std::shared_ptr<db::Repo> repo, std::shared_ptr<FileSystemCache> c, int64_t maxSize,
                         slog::Logger logger)
    : repo_(std::move(repo)), c_(std::move(c)), maxSize_(maxSize), logger_(std::move(logger)) {}

Result<int64_t> AccessCache::record(const Key& key, int64_t size) {
  using Mode = db::Repo::CacheRecordMode;
  return repo_->CacheRecord(background(), key.Part == -1 ? Mode::Replace : Mode::Add, key.Type, key.Reference,
                            key.Part, size, key.Extension);
}

Result<int64_t> AccessCache::recordStored(const Key& key) {
  using Mode = db::Repo::CacheRecordMode;
  const std::string path = c_->keyToPath(key);
  return repo_->CacheRecordMeasured(
      background(), key.Part == -1 ? Mode::Replace : Mode::Add, key.Type, key.Reference, key.Part,
      [&path]() -> std::optional<int64_t> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return static_cast<int64_t>(st.st_size);
      },
      key.Extension);
}

Error AccessCache::ClearAll() {
  if (auto err = c_->ClearAll()) return Wrap(err, "failed to clear cache");
  return repo_->CacheDeleteAll(background());
}

Error AccessCache::Delete(const Key& key) {
  Error err = key.Type == kTypeChunk ? c_->DeleteAllParts(key) : c_->Delete(key);
  logger_.Debug("deleting cache key", slog::String("key", key.String()));
  if (err) return err;
  return repo_->CacheDelete(background(), key.Type, key.Reference);
}

Result<FileReader> AccessCache::Get(const Key& key) {
  auto file = c_->Get(key);
  if (!file) {
    (void)repo_->CacheDelete(background(), key.Type, key.Reference);
    return file;
  }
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
  auto total = recordStored(key);
  if (key.Type <= kTypeSquare) return total ? Error() : total.error();
  // The recording failed: the total alone.
  Error recorded;
  if (!total) {
    recorded = total.error();
    total = repo_->CacheGetTotalSize(background());
    if (!total) return Wrap(total.error(), "failed to get total size");
  }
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
  if (::stat(source.c_str(), &st) != 0) return PathError("stat", source, errno);
  if (auto recorded = record(key, static_cast<int64_t>(st.st_size)); !recorded) return recorded.error();
  return c_->MoveFileIntoCache(source, key);
}

Error AccessCache::RunCleanup(int64_t bytes) {
  int64_t freed = 0, read = 0;
  // Entries whose deletion failed: their rows stay, among the first listed.
  std::set<std::pair<int64_t, int64_t>> kept;
  Error first;
  for (int64_t want = kFirstCleanupRead; read < kCleanupBatch; want *= 2) {
    const int64_t limit = std::min(want, kCleanupBatch - read);
    const int64_t asked = int64_t(kept.size()) + limit;
    auto rows = repo_->CacheGetEvictableKeys(background(), asked);
    if (!rows) return rows.error();
    int64_t fresh = 0;
    for (const db::CacheAccessStat& row : *rows) {
      if (fresh == limit) break;
      if (kept.contains({row.Type, row.Reference})) continue;
      fresh++;
      Key key = mapCacheToKey(row);
      if (auto err = Delete(key)) {
        logger_.Warn("could not evict cache entry", slog::String("key", key.String()), slog::Err(err));
        if (!first) first = err;
        kept.emplace(row.Type, row.Reference);
        continue;
      }
      freed += row.Size;
      if (freed >= bytes) return first;
    }
    read += fresh;
    if (int64_t(rows->size()) < asked) break;  // no more rows
  }
  return first;
}

Error AccessCache::DeleteAllReps(const Context& ctx, int64_t mediaID) {
  auto rows = repo_->CacheGetAllByReference(ctx, mediaID);
  if (!rows) return Wrap(rows.error(), "error getting all cache reps");
  for (const db::CacheAccessStat& row : *rows) {
    if (auto err = Delete(mapCacheToKey(row))) return err;
  }
  return {};
}

Error AccessCache::Reconcile() {
  auto entries = c_->StoredEntries();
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
