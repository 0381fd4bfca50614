// Media statements on a library file of 100k rows (60% uploaded, 30% queued with 0 to 3 failed
// attempts, 10% trashed; photos, videos and motion photos in turn; 300 bytes of metadata each):
//   BM_UploadQueuePage/<after id>  one page of 100 queued photos below the error limit 3
//   BM_FindMediaByXXH3, BM_FindMediaBySha1  a lookup of one existing hash (through the partial
//                                           hash indexes)
// The repository's queue operations beside the bare statements they wrap, in the same run:
//   BM_QueuePageBare / BM_QueuePageRepo        a page of GetUnfinishedItems
//   BM_RowUpdateBare                           UPDATE ... WHERE id = ? on one uploaded row
//   BM_IncrementUploadError, BM_SetMediaState, BM_MarkForUpload  the same row through the repository
//   BM_InsertNotImportedRaw / BM_InsertNotImported  one found file: insert and sort key in one
//                                              transaction, raw and through the repository
//   BM_SetMediaLikedBulk                       one statement over 1,000 ids
//   BM_ImportDeduplication/<rows>              the import step's SetXxh3OrFindDuplicates then
//                                              SetSha1OrFindDuplicates of hashes no row has, on
//                                              libraries of 1k and 100k rows (a table scan would
//                                              make the second ~100 times slower)
//   BM_FindRemoteOnlyByFileName                a file name lookup on 100k rows
//   BM_InsertRemoteMediaRaw / BM_InsertRemoteMedia  one service record: insert, size and sort
//                                              key in one transaction, raw and through the repository
//   BM_InsertVsPlain  InsertNotImportedItem (insert, then the row read back by id) and, in the same
//                     iterations, a plain INSERT of the same row through the same handle:
//                     vs_plain is the ratio of their times
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/metadata.h"
#include "bench_library.h"
#include "db/database.h"
#include "db/queries_media.h"
#include "db/queries_remote.h"
#include "db/queries_upload.h"
#include "db/repo.h"
#include "utils/order.h"

namespace {

using namespace orvanta;

// Times single statements on the media table and, for several of them, the repository call that
// wraps the same work. Each benchmark fetches its library from Library::Get before its loop
// starts, so seeding is never part of a measured time. The libraries are shared and writes are not
// undone: rows added by the insert benchmarks stay for whatever runs later, and the table grows
// beyond kRows. For that reason the helpers that make references and service ids keep their
// counters across benchmarks instead of starting again.
constexpr int64_t kRows = 100'000;

// Holds one seeded library together with the two hashes of a row known to exist, which the lookup
// benchmarks search for. Handle() serves the bare statements and Repository() the wrapped ones.
// Both come from the same lib_, so the variants can be compared with each other.
class Library {
 public:
  // The library of `rows` rows, seeded on first use.
  static Library& Get(int64_t rows = kRows) {
    // One library per row count, kept until the process ends: Get(1000) and Get(100'000) give
    // separate tables, and a second Get(1000) returns the first one with all changes made to it.
    // The map is read and changed without a lock, so callers have to be on one thread.
    static std::map<int64_t, std::unique_ptr<Library>> libraries;
    std::unique_ptr<Library>& lib = libraries[rows];
    // On first use operator[] has just added a null pointer, and lib refers to that map entry, so
    // reset() fills the map itself. std::make_unique cannot be used here because the constructor
    // is private.
    if (!lib) lib.reset(new Library(rows));
    return *lib;
  }

  db::Db& Handle() { return lib_.Handle(); }
  db::Repo& Repository() { return *lib_.Repo(); }
  // Both hashes are read back by seed(). They are declared before lib_, so they are already
  // constructed if the callback passed to lib_ runs during its construction.
  Bytes sha1;
  int64_t xxh3 = 0;

 private:
  // The callback uses rows_, sha1 and xxh3 but not lib_, and takes the database as its argument,
  // so it does not depend on lib_ being complete. Members are initialised in declaration order,
  // whatever the order written here.
  explicit Library(int64_t rows) : rows_(rows), lib_("media_bench", [this](db::Db& db) { seed(db); }) {}
  // Fills the empty table with one INSERT driven by a counter i from 1 to rows_. sort_order keeps
  // the shifted timestamp above the low 30 bits and i within them, so rows sort by time first and
  // i breaks ties. This holds while i stays below 2^30. There is no benchmark state to report to
  // here, so a failure ends the process.
  void seed(db::Db& db) {
    const Context ctx = Context::Background();
    // Remainders of i decide each row's shape, and a CASE without ELSE leaves NULL. For i = 6, i %
    // 10 gives state -5 without remote id or key, i % 3 gives type 0, and i % 4 gives 2 failed
    // attempts. Row 27 has the same state and type but 3 attempts, so an error limit of 3 leaves
    // it out. Row 10 gets state 1, a remote id, a key and no failed attempts.
    auto r = db.ExecContext(ctx, R"(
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
    )", rows_);
    if (!r) std::abort();
    // The hashes come from randomblob() and random() and differ from run to run, so the values to
    // look up have to be read from the table. The middle row exists for both row counts in use:
    // 500 of 1,000 and 50,000 of 100,000.
    db::Row row = db.QueryRowContext(ctx, "SELECT sha1, xxh3 FROM media WHERE id = ?", rows_ / 2);
    if (row.Scan(sha1, xxh3)) std::abort();
  }

  // Must stay declared before lib_, whose seeding callback reads it.
  int64_t rows_;
  bench::BenchLibrary lib_;
};

// The page has to be full, or the two start positions would time different amounts of work. In
// every 60 consecutive ids the seed has five rows of type 0 in state -5 with fewer than 3
// attempts, so 100 of them span about 1,200 ids. Starting after id 50,000 still leaves more than
// 4,000.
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
  // The statement takes an optional hash. Building it once here keeps the copy out of the measured
  // loop.
  const std::optional<Bytes> sha1 = lib.sha1;
  for (auto _ : state) {
    auto found = db::FindMediaBySha1(lib.Handle(), ctx, sha1);
    if (!found || found->empty()) state.SkipWithError("hash not found");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindMediaBySha1)->Unit(benchmark::kMillisecond);

// Row 10 is uploaded (state 1): the single-row writes below leave the queue as it is.
constexpr int64_t kUploadedRow = 10;

void BM_QueuePageBare(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto page = db::GetUnfinishedItems(lib.Handle(), ctx, {.ErrorCount = 3, .Type = 0, .ID = 0, .Limit = 100});
    if (!page || page->size() != 100) state.SkipWithError("no full page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_QueuePageBare)->Unit(benchmark::kMicrosecond);

void BM_QueuePageRepo(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // The positional arguments stand for the same values as in BM_QueuePageBare: type and start id
    // are both 0, the page size is 100 and the error limit 3. Change them together, or the two
    // times no longer describe the same page.
    auto page = lib.Repository().GetUnfinishedItems(ctx, 0, 0, 100, 3);
    if (!page || page->size() != 100) state.SkipWithError("no full page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_QueuePageRepo)->Unit(benchmark::kMicrosecond);

void BM_RowUpdateBare(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // Writes the value the seed gave row 10, so the row ends up as it was. ExecContext returns a
    // result that is false on failure, hence the negation. The repository updates below return an
    // Error, which is true on failure, and are tested without one.
    if (!lib.Handle().ExecContext(ctx, "UPDATE media SET state = ? WHERE id = ?", int64_t{1}, kUploadedRow)) {
      state.SkipWithError("update failed");
    }
  }
}
BENCHMARK(BM_RowUpdateBare)->Unit(benchmark::kMicrosecond);

void BM_IncrementUploadError(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (lib.Repository().IncrementUploadError(ctx, kUploadedRow, "PUT https://h.example/o?sig=1: status 500")) {
      state.SkipWithError("update failed");
    }
  }
}
BENCHMARK(BM_IncrementUploadError)->Unit(benchmark::kMicrosecond);

void BM_SetMediaState(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (lib.Repository().SetMediaState(ctx, kUploadedRow, db::MediaState::Uploaded))
      state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_SetMediaState)->Unit(benchmark::kMicrosecond);

void BM_MarkForUpload(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (lib.Repository().MarkForUpload(ctx, kUploadedRow)) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_MarkForUpload)->Unit(benchmark::kMicrosecond);

// A reference no row has yet.
std::string freshReference() {
  static int64_t n = 0;
  return "/bench/found/" + std::to_string(n++) + ".jpg";
}

void BM_InsertNotImportedRaw(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  const Time ts = Time::Unix(1700000000);
  const Bytes meta(300, 7);
  for (auto _ : state) {
    // The sort key contains the row's id, which exists only after the insert, so a second
    // statement has to write it. One transaction around both means a single commit, and no row
    // becomes visible to others without its key.
    Error err = db::Tx(lib.Handle(), [&](db::Db& tx) -> Error {
      auto m = db::InsertNotImportedItem(tx, ctx,
                                         {.LocalReference = freshReference(),
                                          .LocalSize = std::nullopt,
                                          .FileName = "found.jpg",
                                          .LocalBucket = "bench",
                                          .Type = 0,
                                          .State = db::MediaState::NotQueued,
                                          .Ts = ts,
                                          .MetaData = meta,
                                          .Hidden = 0,
                                          .Liked = 0});
      if (!m) return m.error();
      return db::SetSortOrder(tx, ctx, {.SortOrder = CalculateOrder(ts, m->ID), .ID = m->ID});
    });
    if (err) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_InsertNotImportedRaw)->Unit(benchmark::kMicrosecond);

void BM_InsertNotImported(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  const Time ts = Time::Unix(1700000000);
  const Bytes meta(300, 7);
  for (auto _ : state) {
    auto m = lib.Repository().InsertNotImported(ctx, freshReference(), "found.jpg", ts, 0, db::MediaState::NotQueued,
                                                "bench", meta, false, false);
    if (!m) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_InsertNotImported)->Unit(benchmark::kMicrosecond);

// Both inserts run in every iteration, so drift in the machine or growth of the table affects them
// alike. The reported time is that of InsertNotImportedItem alone, passed on through
// SetIterationTime. Neither insert is wrapped in a transaction here, and both timed spans include
// making the reference.
void BM_InsertVsPlain(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  const Time ts = Time::Unix(1700000000);
  const Bytes meta(300, 7);
  double statement = 0, plain = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    // The literal state -6 stands where the other insert passes MediaState::NotQueued. The two
    // must stay equal for the comparison to be about the same row.
    auto r = lib.Handle().ExecContext(
        ctx,
        "INSERT INTO media (local_reference, local_size, file_name, local_bucket, type, state, ts, meta_data, "
        "hidden, liked) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        freshReference(), std::optional<int64_t>(), std::string("found.jpg"), std::string("bench"), int64_t(0),
        int64_t(-6), ts, meta, int64_t(0), int64_t(0));
    plain += std::chrono::duration<double>(Clock::now() - t).count();
    if (!r) state.SkipWithError(r.error().Text().c_str());

    t = Clock::now();
    auto m = db::InsertNotImportedItem(lib.Handle(), ctx,
                                       {.LocalReference = freshReference(),
                                        .LocalSize = std::nullopt,
                                        .FileName = "found.jpg",
                                        .LocalBucket = "bench",
                                        .Type = 0,
                                        .State = db::MediaState::NotQueued,
                                        .Ts = ts,
                                        .MetaData = meta,
                                        .Hidden = 0,
                                        .Liked = 0});
    double e = std::chrono::duration<double>(Clock::now() - t).count();
    if (!m) state.SkipWithError(m.error().Text().c_str());
    statement += e;
    state.SetIterationTime(e);
  }
  // A ratio of summed times, not a mean of ratios: 30 ms against 20 ms gives 1.5, meaning the
  // insert with its read back took half as long again.
  state.counters["vs_plain"] = statement / plain;
}
BENCHMARK(BM_InsertVsPlain)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SetMediaLikedBulk(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  std::vector<int64_t> ids;
  // Ids 97, 194 and so on up to 97,000 spread the updates over the table instead of one run of
  // neighbouring rows. The largest must not exceed kRows, or some ids would match no row.
  for (int64_t id = 1; id <= 1000; id++) ids.push_back(id * 97);
  bool liked = false;
  for (auto _ : state) {
    // Flipped before each call, so every update after the first writes the opposite of what the
    // previous one stored.
    liked = !liked;
    if (lib.Repository().SetMediaLikedBulk(ctx, ids, liked)) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_SetMediaLikedBulk)->Unit(benchmark::kMicrosecond);

// Both steps are always applied to the same row, so the number of rows stays fixed while the
// hashes change. n starts again at 0 with each call of this function, which then repeats the same
// sequence of hashes for that row.
void BM_ImportDeduplication(benchmark::State& state) {
  Library& lib = Library::Get(state.range(0));
  const Context ctx = Context::Background();
  const int64_t row = state.range(0);  // the last row: not uploaded
  uint64_t n = 0;
  for (auto _ : state) {
    n++;
    Bytes sha1(20, 0);
    // Spreads n over the first eight bytes, lowest byte first: n = 258 gives 2, 1, 0 and so on.
    // Different n therefore give different hashes. The fixed last byte keeps them apart from the
    // service records below, whose bytes are all 3.
    for (int i = 0; i < 8; i++) sha1[i] = uint8_t(n >> (8 * i));
    sha1[19] = 0xee;
    auto x = lib.Repository().SetXxh3OrFindDuplicates(ctx, row, 0xfeed000000000000ull + n);
    if (!x || !x->Unique) state.SkipWithError("xxh3 not unique");
    auto s = lib.Repository().SetSha1OrFindDuplicates(ctx, row, sha1);
    if (!s || !s->Unique) state.SkipWithError("sha1 not unique");
  }
}
BENCHMARK(BM_ImportDeduplication)->Arg(1000)->Arg(kRows)->Unit(benchmark::kMicrosecond);

void BM_FindRemoteOnlyByFileName(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // This name belongs to seeded row 50,000 alone. The insert benchmarks use found.jpg and
    // remote.jpg, so rows they add do not increase the matches.
    auto found = lib.Repository().FindRemoteOnlyByFileName(ctx, "IMG_50000.jpg");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindRemoteOnlyByFileName)->Unit(benchmark::kMicrosecond);

// A service id no row has yet.
std::string freshRemoteId() {
  // Seeded remote ids run from 1,000,001 to 1,100,000, far below this start. The static counter
  // keeps the ids distinct across both service insert benchmarks and their repeated calls.
  static int64_t n = 0;
  return std::to_string(9'000'000'000 + n++);
}

// Only the service id differs between records. The sha1 and xxh3 are the same in each, so these
// inserts work only as long as the table accepts several rows with equal hashes.
db::RemoteMedia remoteRecord(const Bytes& meta) {
  db::RemoteMedia m;
  m.RemoteID = freshRemoteId();
  m.FileName = "remote.jpg";
  m.Ts = Time::Unix(1600000000);
  m.Sha1 = Bytes(20, 3);
  m.Xxh3 = 42;
  m.Key = Bytes(32, 4);
  m.MetaData = meta;
  m.Type = 0;
  m.Status = db::MediaState::Uploaded;
  m.UpdatedAt = Time::Unix(1700000000);
  m.Version = 1;
  return m;
}

// A real encoding instead of filler bytes, because BM_InsertRemoteMediaRaw decodes it to get the
// file size. It is made once before the loop, so encoding is not timed.
Bytes sizedMetadata() {
  api::MediaMetaData md;
  md.FileSize = 123456;
  md.Name = "remote.jpg";
  auto b = db::EncodeMetaData(md);
  if (!b) std::abort();
  return *b;
}

void BM_InsertRemoteMediaRaw(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  const Bytes meta = sizedMetadata();
  for (auto _ : state) {
    const db::RemoteMedia m = remoteRecord(meta);
    // Three writes share one commit: the row, its size and its sort key. The size is present only
    // inside the encoded metadata, so decoding it belongs to the measured work, and 123456 is what
    // ends up in local_size. The last two statements need the id that the insert returns.
    Error err = db::Tx(lib.Handle(), [&](db::Db& tx) -> Error {
      auto row = db::InsertRemoteMedia(tx, ctx,
                                       {.Sha1 = m.Sha1,
                                        .Xxh3 = db::Uint64PtrToInt64Ptr(m.Xxh3),
                                        .FileName = m.FileName,
                                        .Ts = m.Ts,
                                        .RemoteID = m.RemoteID,
                                        .Key = m.Key,
                                        .MetaData = m.MetaData,
                                        .Type = m.Type,
                                        .State = m.Status,
                                        .UpdatedAt = m.UpdatedAt,
                                        .Version = m.Version,
                                        .Format = m.Format,
                                        .Liked = 0,
                                        .Hidden = 0});
      if (!row) return row.error();
      auto md = db::DecodeMetaData(m.MetaData);
      if (!md) return md.error();
      auto sized =
          tx.ExecContext(ctx, "UPDATE media SET local_size = ? WHERE id = ?", int64_t(md->FileSize), row->ID);
      if (!sized) return sized.error();
      return db::SetSortOrder(tx, ctx, {.SortOrder = CalculateOrder(m.Ts, row->ID), .ID = row->ID});
    });
    if (err) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_InsertRemoteMediaRaw)->Unit(benchmark::kMicrosecond);

void BM_InsertRemoteMedia(benchmark::State& state) {
  Library& lib = Library::Get();
  const Context ctx = Context::Background();
  const Bytes meta = sizedMetadata();
  for (auto _ : state) {
    if (!lib.Repository().InsertRemoteMedia(ctx, remoteRecord(meta))) state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_InsertRemoteMedia)->Unit(benchmark::kMicrosecond);

}  // namespace
