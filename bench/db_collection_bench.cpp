// Library database: 100,000 media records known from the service, each with 300 bytes of
// metadata, stored through the repository's bulk insert (metadata decoded per record, file name,
// hashes and size taken from it, sort key written, transactions of kInsertMediasChunk records)
// and, in the same iterations (taking turns at going first), the same rows through one prepared
// INSERT of the same columns and values in transactions of the same size: the raw loop, with the
// connection settings the library runs with (a migrated file database in WAL mode).
//   repo_rows_s, raw_rows_s  rows per second of each
//   vs_raw                   repository time / raw loop time
//   insert_growth_mib        how far the process's peak resident size rose during the repository's
//                            insert over what it held before (the page cache, statement journals
//                            and the transactions of 10,000 records)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/library_testing.h"
#include "db/models.h"
#include "db/repo.h"
#include "utils/order.h"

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
    m.State = db::MediaState::Uploaded;
    out.push_back(std::move(m));
  }
  return out;
}

Error clearMedia(Db& db) {
  auto r = db.ExecContext(Context(), "DELETE FROM media");
  return r ? Error() : r.error();
}

// The rows as the repository stores them, without their ids and sort keys.
std::vector<db::Medium> rawRows(const std::vector<db::Medium>& records) {
  std::vector<db::Medium> media = records;
  for (db::Medium& m : media) {
    auto md = DecodeMetaData(*m.MetaData);
    if (!md) std::abort();
    m.FileName = md->Name;
    m.Sha1 = Bytes(md->SHA1Hash->begin(), md->SHA1Hash->end());
    m.Xxh3 = static_cast<int64_t>(*md->XXH3Hash);
    m.LocalSize = int64_t(md->FileSize);
  }
  return media;
}

Error insertRaw(Db& db, const std::vector<db::Medium>& media) {
  for (size_t first = 0; first < media.size(); first += Repo::kInsertMediasChunk) {
    const size_t last = std::min(media.size(), first + Repo::kInsertMediasChunk);
    Error err = Tx(db, [&](Db& tx) -> Error {
      int64_t next = 0;
      if (Error e = tx.QueryRowContext(Context(), "SELECT COALESCE(MAX(id), 0) + 1 FROM media").Scan(next)) return e;
      auto stmt = tx.PrepareContext(
          Context(),
          "INSERT INTO media (id, sha1, xxh3, file_name, ts, remote_id, key, meta_data, type, state, updated_at, "
          "version, format, liked, hidden, local_size, sort_order) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      if (!stmt) return stmt.error();
      for (size_t i = first; i < last; i++) {
        const db::Medium& m = media[i];
        const int64_t id = next++;
        auto done = stmt->ExecContext(Context(), id, m.Sha1, m.Xxh3, m.FileName, m.Ts, m.RemoteID, m.Key, m.MetaData,
                                      m.Type, m.State, m.UpdatedAt, m.Version, m.Format, m.Liked, m.Hidden,
                                      m.LocalSize, CalculateOrder(*m.Ts, id));
        if (!done) return done.error();
      }
      return stmt->Close();
    });
    if (err) return err;
  }
  return {};
}

// A value of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
  }
  return 0;
}

void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

void BM_InsertMedias(benchmark::State& state) {
  Library lib;
  auto repo = NewRepo(lib.Db(), slog::Logger());
  const std::vector<db::Medium> media = records();
  const std::vector<db::Medium> raw = rawRows(media);
  double repoSeconds = 0, rawSeconds = 0, growth = 0;
  bool rawFirst = false;
  auto timeRaw = [&]() -> Error {
    if (Error err = clearMedia(lib.Db())) return err;
    const auto t = std::chrono::steady_clock::now();
    Error err = insertRaw(lib.Db(), raw);
    rawSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    return err;
  };
  for (auto _ : state) {
    if (rawFirst) {
      if (Error err = timeRaw()) return state.SkipWithError(err.Text().c_str());
    }
    if (Error err = clearMedia(lib.Db())) return state.SkipWithError(err.Text().c_str());
    malloc_trim(0);
    const double before = statusMiB("VmRSS");
    resetPeak();
    const auto t = std::chrono::steady_clock::now();
    if (Error err = repo->InsertMedias(Context(), media)) return state.SkipWithError(err.Text().c_str());
    const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    growth = std::max(growth, statusMiB("VmHWM") - before);
    repoSeconds += d;
    state.SetIterationTime(d);
    if (!rawFirst) {
      if (Error err = timeRaw()) return state.SkipWithError(err.Text().c_str());
    }
    rawFirst = !rawFirst;
  }
  const double n = double(state.iterations()) * kRecords;
  state.counters["metadata_bytes"] = double(media.front().MetaData->size());
  state.counters["repo_rows_s"] = n / repoSeconds;
  state.counters["raw_rows_s"] = n / rawSeconds;
  state.counters["vs_raw"] = repoSeconds / rawSeconds;
  state.counters["insert_growth_mib"] = growth;
}
BENCHMARK(BM_InsertMedias)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace
