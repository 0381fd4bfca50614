// Media statements on a library file of 100k rows (60% uploaded, 30% queued with 0 to 3 failed
// attempts, 10% trashed; photos, videos and motion photos in turn; 300 bytes of metadata each):
//   BM_UploadQueuePage/<after id>  one page of 100 queued photos below the error limit 3
//   BM_FindMediaByXXH3, BM_FindMediaBySha1  a lookup of one existing hash (neither column has
//                                           an index, so both read the table)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "db/database.h"
#include "db/migrate.h"
#include "db/queries_media.h"
#include "db/queries_upload.h"

namespace {

using namespace orvanta;

constexpr int64_t kRows = 100'000;

class Library {
 public:
  static Library& Get() {
    static Library lib;
    return lib;
  }

  db::Db& Handle() { return *db_; }
  db::Bytes sha1;
  int64_t xxh3 = 0;

 private:
  Library() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "media_bench.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    auto opened = db::OpenDatabaseConnection(Context::Background(), dir_ + "/data.sqlite", slog::Logger());
    if (!opened || db::Migrate(*opened)) std::abort();
    db_.emplace(std::move(*opened));
    seed();
  }
  ~Library() {
    if (db_) (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }

  void seed() {
    const Context ctx = Context::Background();
    auto r = db_->ExecContext(ctx, R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
      INSERT INTO media (sha1, ts, remote_id, local_reference, local_size, key, meta_data, type, state,
                         updated_at, file_name, sort_order, error_count, xxh3)
      SELECT randomblob(20),
             datetime(1262304000 + i * 600, 'unixepoch') || '+00:00',
             CASE WHEN i % 10 < 6 OR i % 10 = 9 THEN CAST(1000000 + i AS TEXT) END,
             CASE WHEN i % 2 = 0 OR i % 10 BETWEEN 6 AND 8 THEN 'content://media/external/images/media/' || i END,
             2000000 + i,
             CASE WHEN i % 10 < 6 OR i % 10 = 9 THEN randomblob(32) END,
             randomblob(300),
             i % 3,
             CASE WHEN i % 10 < 6 THEN 1 WHEN i % 10 < 9 THEN -5 ELSE 2 END,
             datetime(1700000000 + i, 'unixepoch') || '+00:00',
             'IMG_' || i || '.jpg',
             ((1262304000 + i * 600 + 2208988800) << 30) | i,
             CASE WHEN i % 10 BETWEEN 6 AND 8 THEN i % 4 ELSE 0 END,
             random()
      FROM n;
    )", kRows);
    if (!r) std::abort();
    db::Row row = db_->QueryRowContext(ctx, "SELECT sha1, xxh3 FROM media WHERE id = ?", kRows / 2);
    if (row.Scan(sha1, xxh3)) std::abort();
  }

  std::string dir_;
  std::optional<db::Db> db_;
};

void BM_UploadQueuePage(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  const db::GetUnfinishedItemsParams arg{.ErrorCount = 3, .Type = 0, .ID = state.range(0), .Limit = 100};
  for (auto _ : state) {
    auto page = db::GetUnfinishedItems(lib.Handle(), ctx, arg);
    if (!page || page->size() != 100) state.SkipWithError("no full page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_UploadQueuePage)->Arg(0)->Arg(kRows / 2)->Unit(benchmark::kMicrosecond);

void BM_FindMediaByXXH3(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto found = db::FindMediaByXXH3(lib.Handle(), ctx, lib.xxh3);
    if (!found || found->empty()) state.SkipWithError("hash not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindMediaByXXH3)->Unit(benchmark::kMillisecond);

void BM_FindMediaBySha1(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  const std::optional<db::Bytes> sha1 = lib.sha1;
  for (auto _ : state) {
    auto found = db::FindMediaBySha1(lib.Handle(), ctx, sha1);
    if (!found || found->empty()) state.SkipWithError("hash not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindMediaBySha1)->Unit(benchmark::kMillisecond);

}  // namespace
