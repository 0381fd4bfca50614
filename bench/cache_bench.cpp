// The access-accounted cache: storing a 30 KiB thumbnail beside 50,000 recorded entries (each a
// file in the cache folder and a row in the library), and, in the same iterations (taking turns
// at going first), the bare write of the same bytes to a new file and the file cache's own store
// of them (an unnamed file linked into place), without the accounting:
//   BM_AccessCachePut/<evicting>  vs_file   cache put time / bare file write time
//                                 vs_store  cache put time / file cache store time
//     0: the limit far above the total; 1: the limit at the total, so that every put evicts the
//     least recently used entry (its file and its row) first
// A put is a store and its recording, one write transaction. Where the recording's time goes is
// timed in the same iterations too, each over the bare write:
//                                 record_vs_file  the recording alone, of an entry just stored
//                                 commit_vs_file  a write transaction that changes nothing
//                                 page_vs_file    one that changes one row of a small table (one
//                                                 page written to the log)
// A migrated library file in WAL mode and a cache folder on the same disk, as the program runs
// them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "utils/temp_dir_testing.h"

namespace {

using namespace orvanta;

constexpr int64_t kEntries = 50'000;
constexpr int64_t kEntrySize = 30 << 10;
constexpr int64_t kType = cache::kType250h;

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Fixture {
 public:
  Fixture() {
    auto files = cache::NewFileSystemCache(dir_.Join("cache"));
    if (!files) std::abort();
    files_ = *files;
    repo_ = db::NewRepo(lib_.Db(), slog::Logger());
    // The entries: rows of 30 KiB accessed one after another, each with a (short) file.
    auto rows = lib_.Db().ExecContext(Context::Background(), R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
      INSERT INTO cache_access_stat (type, reference, part, size, accessed_at, extension)
      SELECT ?, i, -1, ?, i, 'webp' FROM n)",
                                      kEntries, kType, kEntrySize);
    if (!rows) std::abort();
    for (int64_t i = 1; i <= kEntries; i++) {
      const std::string path = files_->Reference(key(i));
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, "x", 1) != 1 || ::close(fd) != 0) std::abort();
    }
    std::filesystem::create_directories(dir_.Join("bare"));
    if (!lib_.Db().ExecContext(Context::Background(),
                               "CREATE TABLE bench_page (n INTEGER); INSERT INTO bench_page VALUES (0)")) {
      std::abort();
    }
  }

  static cache::Key key(int64_t reference) { return cache::Key{kType, reference, -1, "webp", ""}; }
  std::shared_ptr<cache::AccessCache> NewCache(int64_t maxSize) {
    return cache::NewAccessCache(repo_, files_, maxSize, slog::Logger());
  }
  std::string BarePath(int64_t n) const { return dir_.Join(fmt::format("bare/{}.webp", n)); }
  int64_t Total() { return repo_->CacheGetTotalSize(Context::Background()).value_or(0); }
  const std::shared_ptr<db::Repo>& Repo() const { return repo_; }
  // A write transaction that runs `sql` and commits.
  void Commit(const char* sql) {
    Error err = db::Tx(lib_.Db(), [sql](db::Db& tx) -> Error {
      auto n = tx.ExecContext(Context::Background(), sql);
      return n ? Error() : n.error();
    });
    if (err) std::abort();
  }

 private:
  temp_dir_testing::TempDir dir_{"orvanta_bench_cache"};
  db::library_testing::LibraryCopy lib_;
  std::shared_ptr<db::Repo> repo_;
  std::shared_ptr<cache::FileSystemCache> files_;
};

void writeBare(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || ::close(fd) != 0) std::abort();
}

void BM_AccessCachePut(benchmark::State& state) {
  Fixture f;
  const bool evicting = state.range(0) == 1;
  int64_t limit = evicting ? f.Total() : int64_t{1} << 40;
  auto c = f.NewCache(limit);
  const std::vector<uint8_t> bytes(size_t(kEntrySize), 0x5a);
  double put = 0, bare = 0, store = 0, record = 0, commit = 0, page = 0;
  int64_t next = kEntries + 1;
  bool bareFirst = false;
  auto time = [](double& sum, auto&& fn) {
    const auto t = std::chrono::steady_clock::now();
    fn();
    sum += seconds(t);
  };
  auto timeOthers = [&] {
    time(bare, [&] { writeBare(f.BarePath(next), bytes); });
    BytesReader in(bytes);
    time(store, [&] {
      if (c->Files()->Put(cache::Key{cache::kType1920le, next, -1, "webp", ""}, in)) std::abort();
    });
    // The recording of an entry stored without it, as a put records its own; the limit grows with
    // it, so that each put still evicts one entry.
    const cache::Key stored = Fixture::key(next + (int64_t{1} << 32));
    BytesReader again(bytes);
    if (c->Files()->Put(stored, again)) std::abort();
    const std::string path = c->Files()->Reference(stored);
    time(record, [&] {
      auto total = f.Repo()->CacheRecordMeasured(
          Context::Background(), db::Repo::CacheRecordMode::Replace, stored.Type, stored.Reference, stored.Part,
          [&path]() -> std::optional<int64_t> {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) return std::nullopt;
            return int64_t(st.st_size);
          },
          stored.Extension);
      if (!total) std::abort();
    });
    if (evicting) c->SetMaxSize(limit += kEntrySize);
    time(commit, [&] { f.Commit("SELECT 1"); });
    time(page, [&] { f.Commit("UPDATE bench_page SET n = n + 1"); });
  };
  for (auto _ : state) {
    if (bareFirst) timeOthers();
    BytesReader in(bytes);
    const auto t = std::chrono::steady_clock::now();
    Error err = c->Put(Fixture::key(next), in);
    const double d = seconds(t);
    if (err) return state.SkipWithError(err.Text().c_str());
    put += d;
    state.SetIterationTime(d);
    if (!bareFirst) timeOthers();
    bareFirst = !bareFirst;
    next++;
  }
  state.counters["vs_file"] = put / bare;
  state.counters["vs_store"] = put / store;
  state.counters["record_vs_file"] = record / bare;
  state.counters["commit_vs_file"] = commit / bare;
  state.counters["page_vs_file"] = page / bare;
  state.counters["entries"] = double(f.Total() / kEntrySize);
}
BENCHMARK(BM_AccessCachePut)->Arg(0)->Arg(1)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
