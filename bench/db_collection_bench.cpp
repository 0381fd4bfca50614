// Library database: 100,000 media records known from the service, each with 300 bytes of
// metadata, stored through the repository's bulk insert (metadata decoded per record, file name
// and hashes taken from it, size and sort key written, a savepoint per record, transactions of a
// few hundred) and, for comparison, the same rows through one prepared INSERT of the same columns
// in one transaction. A migrated file database in WAL mode, as the library runs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "db/library_testing.h"
#include "db/models.h"
#include "db/repo.h"

namespace {

using namespace orvanta;
using namespace orvanta::db;

constexpr int kRecords = 100'000;
constexpr size_t kMetaDataBytes = 300;

// A copy of the migrated library in a folder of its own.
using Library = library_testing::LibraryCopy;

// A record's metadata, padded with a description to kMetaDataBytes once encoded.
Bytes metaData(int n) {
  api::MediaMetaData md;
  md.Name = "IMG_" + std::to_string(100000 + n) + ".jpg";
  md.FileSize = 2'000'000 + n;
  md.Width = 4032;
  md.Height = 3024;
  md.SHA1Hash = std::vector<uint8_t>(20, uint8_t(n));
  md.XXH3Hash = 0x9E37'79B9'7F4A'7C15ull * (n + 1);
  md.Timestamp = Time::Unix(1'600'000'000 + n, 0).UTC();
  md.Description = "";
  const size_t bare = EncodeMetaData(md).value().size();
  md.Description = std::string(kMetaDataBytes > bare + 3 ? kMetaDataBytes - bare - 3 : 0, 'd');
  return EncodeMetaData(md).value();
}

std::vector<db::Medium> records() {
  std::vector<db::Medium> out;
  out.reserve(kRecords);
  for (int n = 0; n < kRecords; n++) {
    db::Medium m;
    m.RemoteID = std::to_string(5'000'000'000LL + n);
    m.Ts = Time::Unix(1'600'000'000 + n, 0).UTC();
    m.UpdatedAt = Time::Unix(1'700'000'000, 0).UTC();
    m.Key = Bytes(32, uint8_t(n));
    m.MetaData = metaData(n);
    m.State = 1;
    out.push_back(std::move(m));
  }
  return out;
}

Error clearMedia(Db& db) {
  auto r = db.ExecContext(Context(), "DELETE FROM media");
  return r ? Error() : r.error();
}

void BM_InsertMediasRepo(benchmark::State& state) {
  Library lib;
  auto repo = NewRepo(lib.Db(), slog::Logger());
  const std::vector<db::Medium> media = records();
  state.counters["metadata_bytes"] = double(media.front().MetaData->size());
  for (auto _ : state) {
    state.PauseTiming();
    if (Error err = clearMedia(lib.Db())) return state.SkipWithError(err.Text().c_str());
    state.ResumeTiming();
    if (Error err = repo->InsertMedias(Context(), media)) return state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_InsertMediasRepo)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertMediasBarePrepared(benchmark::State& state) {
  Library lib;
  // The same rows: file name and hashes taken from the metadata beforehand.
  std::vector<db::Medium> media = records();
  for (db::Medium& m : media) {
    auto md = DecodeMetaData(*m.MetaData);
    if (!md) return state.SkipWithError(md.error().Text().c_str());
    m.FileName = md->Name;
    m.Sha1 = Bytes(md->SHA1Hash->begin(), md->SHA1Hash->end());
    m.Xxh3 = static_cast<int64_t>(*md->XXH3Hash);
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (Error err = clearMedia(lib.Db())) return state.SkipWithError(err.Text().c_str());
    state.ResumeTiming();
    Error err = Tx(lib.Db(), [&](Db& tx) -> Error {
      auto stmt = tx.PrepareContext(
          Context(),
          "INSERT INTO media (sha1, xxh3, file_name, ts, remote_id, key, meta_data, type, state, updated_at, version, "
          "format, liked, hidden) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      if (!stmt) return stmt.error();
      for (const db::Medium& m : media) {
        auto done = stmt->ExecContext(Context(), m.Sha1, m.Xxh3, m.FileName, m.Ts, m.RemoteID, m.Key, m.MetaData,
                                      m.Type, m.State, m.UpdatedAt, m.Version, m.Format, m.Liked, m.Hidden);
        if (!done) return done.error();
      }
      return stmt->Close();
    });
    if (err) return state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_InsertMediasBarePrepared)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
