// The timeline grid on a library of 1,000,000 media (one every 5 minutes over 9.5 years, stored in
// UTC; 300 bytes of metadata each; 88% uploaded, 4% queued, 4% trashed, 2% hidden, 2% from
// received shares; every 500th without a capture time, below all others; every 10th in an
// album). Each operation runs through the repository; every iteration's time is kept and the run
// reports p50, p99 and max in milliseconds (the first call, which warms the page cache and
// computes the sections, is not counted). "After a write": each call follows a one-row write
// through the repository.
//   BM_GridStructureAfterWrite/<grouping>  GetGridStructure of the main timeline after a write (a
//                                          medium outside the album hidden or shown again)
//   BM_GridStructureAlbum/<write>          GetGridStructure by month of the album of 100k media,
//                                          0: without writes; 1: after a write to one of its
//                                          media (trashed or restored)
//   BM_GridSectionPage                     GetGridQueryMediaPageInSortOrderRange of 100 media of
//                                          one month of the main timeline
//   BM_GridSectionIDs                      GetGridQueryMediaIDsInSortOrderRange of that month
//   BM_GridMediaPage                       GetGridQueryMediaPage of 100 media in the middle, after
//                                          a write
//   BM_GridIDsInVisualRange, BM_GridVisualIndex  the positioned answers of the main timeline by
//                                          month, in the middle of the grid
//   BM_GridEntriesPage/<grouping>          GetGridEntriesPage of 100 entries in the middle, after
//                                          a write
// BM_GridMatchesSourceStatements checks, on a library of 20,000 media seeded alike, that the
// answers timed here equal those of the plain statements over each grid's source (one statement
// with window functions per answer, assembled here around the same sources), before and after
// writes of every kind; it fails the run when one differs.
// A full read of the library file (every row of media stepped through), cold: each iteration
// opens the library anew, as the program does, and four threads read it at once through its
// pool; in the same iterations (taking turns at going first) four bare SQLite connections with
// SQLite's default page cache do the same:
//   BM_FullRead  vs_default  library time / default-cache time
//                peak_mib    the process's peak resident size while the library's readers run
//                            (reset before them), and delta_mib, its growth over what the
//                            process held before (the file is made by a child process, so run
//                            alone the process holds little else)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db/database.h"
#include "db/grid.h"
#include "db/migrate.h"
#include "db/repo.h"
#include "db/sqlite_time.h"
#include "utils/clock.h"
#include "utils/order.h"
#include "utils/temp_dir_testing.h"

namespace {

using namespace orvanta;

constexpr int64_t kRows = 1'000'000;
constexpr int64_t kSmallRows = 20'000;
constexpr int64_t kAlbum = 1;

class Library {
 public:
  static Library& Get() {
    static Library lib(kRows);
    return lib;
  }
  static Library& Small() {
    static Library lib(kSmallRows);
    return lib;
  }
  // A library of `rows` media made, closed and left in `dir` by a child process, so that what
  // making it costs in memory stays out of this one; its file.
  static std::string MadeApart(const std::string& dir, int64_t rows) {
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      Library* lib = new Library(rows);  // left to the child's exit: its folder must stay
      lib->repo_.reset();
      if (lib->db_->Close()) _exit(1);
      std::error_code ec;
      std::filesystem::rename(lib->Path(), dir + "/data.sqlite", ec);
      _exit(ec ? 1 : 0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return dir + "/data.sqlite";
  }
  ~Library() {
    repo_.reset();
    if (db_) (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  db::Repo& Repo() { return *repo_; }
  db::Db& Db() { return *db_; }
  std::string Path() const { return dir_ + "/data.sqlite"; }

 private:
  explicit Library(int64_t rows) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    std::string tmpl = (std::filesystem::temp_directory_path() / "grid_bench.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    auto opened = db::OpenDatabaseConnection(Context::Background(), dir_ + "/data.sqlite", slog::Logger());
    if (!opened || db::Migrate(*opened)) std::abort();
    db_.emplace(std::move(*opened));
    const Context ctx = Context::Background();
    auto r = db_->ExecContext(ctx, R"(
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
      INSERT INTO media (ts, meta_data, type, state, hidden, from_share, local_size, file_name, sort_order)
      SELECT CASE WHEN i % 500 = 0 THEN NULL ELSE datetime(1420070400 + i * 300, 'unixepoch') || '+00:00' END,
             randomblob(300),
             i % 3,
             CASE WHEN i % 25 = 1 THEN -5 WHEN i % 25 = 2 THEN 2 ELSE 1 END,
             i % 50 = 3,
             i % 50 = 4,
             1000 + i % 100000,
             'IMG_' || i || '.jpg',
             CASE WHEN i % 500 = 0 THEN i ELSE ((1420070400 + i * 300 + 2208988800) << 30) | i END
      FROM n;
      INSERT INTO collection (id, name, updated_at) VALUES (1, 'album', '2024-01-01 00:00:00+00:00');
      INSERT INTO collection_media (media_id, collection_id, updated_at)
      SELECT id, 1, '2024-01-01 00:00:00+00:00' FROM media WHERE id % 10 = 0;
      ANALYZE;
    )", rows);
    if (!r) {
      fprintf(stderr, "seed: %s\n", r.error().Text().c_str());
      std::abort();
    }
    repo_ = db::NewRepo(*db_, slog::Logger());
  }

  std::string dir_;
  std::optional<db::Db> db_;
  std::shared_ptr<db::Repo> repo_;
};

// Runs `call` once per iteration (after `before`, untimed) and reports p50, p99 and max.
void timed(benchmark::State& state, const std::function<bool()>& call, const std::function<void()>& before = {}) {
  if (before) before();
  if (!call()) {
    state.SkipWithError("call failed");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    if (before) before();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call();
    const auto end = std::chrono::steady_clock::now();
    if (!ok) {
      state.SkipWithError("call failed");
      return;
    }
    const double d = std::chrono::duration<double, std::milli>(end - start).count();
    ms.push_back(d);
    state.SetIterationTime(d / 1000);
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
}

const char* groupingOf(int64_t i) { return i == 0 ? "day" : i == 1 ? "week" : "month"; }

void BM_GridStructureAfterWrite(benchmark::State& state) {
  db::Repo& repo = Library::Get().Repo();
  const Context ctx = Context::Background();
  const std::string grouping = groupingOf(state.range(0));
  bool hidden = false;
  timed(
      state,
      [&] {
        auto s = repo.GetGridStructure(ctx, {}, grouping);
        benchmark::DoNotOptimize(s);
        return s && !s->empty();
      },
      [&] {
        hidden = !hidden;
        if (repo.SetMediaHiddenBulk(ctx, {kRows / 2 + 7}, hidden)) std::abort();
      });
}
BENCHMARK(BM_GridStructureAfterWrite)->Arg(2)->Arg(1)->Arg(0)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_GridStructureAlbum(benchmark::State& state) {
  db::Repo& repo = Library::Get().Repo();
  const Context ctx = Context::Background();
  bool trashed = false;
  timed(
      state,
      [&] {
        auto s = repo.GetGridStructure(ctx, {"", kAlbum}, "month");
        benchmark::DoNotOptimize(s);
        return s && !s->empty();
      },
      [&] {
        if (state.range(0) == 0) return;
        trashed = !trashed;
        if (repo.SetMediaStateBulk(ctx, {kRows / 2 + 10}, trashed ? db::MediaState::Trashed : db::MediaState::Uploaded))
          std::abort();
      });
}
BENCHMARK(BM_GridStructureAlbum)->Arg(0)->Arg(1)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// A one-row write before each call: a medium outside the album hidden or shown again.
std::function<void()> oneRowWrite(db::Repo& repo) {
  return [&repo, hidden = false]() mutable {
    hidden = !hidden;
    if (repo.SetMediaHiddenBulk(Context::Background(), {kRows / 2 + 7}, hidden)) std::abort();
  };
}

// The keys of May 2020 in Berlin.
int64_t mayFrom() { return CalculateOrder(Time::DateLocal(2020, 5, 1, 0, 0, 0, 0), 0); }
int64_t juneFrom() { return CalculateOrder(Time::DateLocal(2020, 6, 1, 0, 0, 0, 0), 0); }

void BM_GridSectionPage(benchmark::State& state) {
  db::Repo& repo = Library::Get().Repo();
  const Context ctx = Context::Background();
  int64_t offset = 0;
  timed(state, [&] {
    auto page = repo.GetGridQueryMediaPageInSortOrderRange(ctx, {}, mayFrom(), juneFrom(), offset, 100);
    offset = (offset + 100) % 8000;
    benchmark::DoNotOptimize(page);
    return page && page->size() == 100;
  });
}
BENCHMARK(BM_GridSectionPage)->UseManualTime()->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_GridSectionIDs(benchmark::State& state) {
  db::Repo& repo = Library::Get().Repo();
  const Context ctx = Context::Background();
  timed(state, [&] {
    auto ids = repo.GetGridQueryMediaIDsInSortOrderRange(ctx, {}, mayFrom(), juneFrom());
    benchmark::DoNotOptimize(ids);
    return ids && ids->size() > 8000;
  });
}
BENCHMARK(BM_GridSectionIDs)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_GridMediaPage(benchmark::State& state) {
  db::Repo& repo = Library::Get().Repo();
  const Context ctx = Context::Background();
  timed(
      state,
      [&] {
        auto page = repo.GetGridQueryMediaPage(ctx, {}, kRows / 2, 100);
        benchmark::DoNotOptimize(page);
        return page && page->size() == 100;
      },
      oneRowWrite(repo));
}
BENCHMARK(BM_GridMediaPage)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_GridIDsInVisualRange(benchmark::State& state) {
  db::Repo& repo = Library::Get().Repo();
  const Context ctx = Context::Background();
  timed(state, [&] {
    auto ids = repo.GetGridMediaIDsInVisualRange(ctx, {}, "month", kRows / 2, kRows / 2 + 100);
    benchmark::DoNotOptimize(ids);
    return ids && !ids->empty();
  });
}
BENCHMARK(BM_GridIDsInVisualRange)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_GridVisualIndex(benchmark::State& state) {
  db::Repo& repo = Library::Get().Repo();
  const Context ctx = Context::Background();
  timed(state, [&] {
    auto at = repo.GetGridMediaVisualIndex(ctx, {}, "month", kRows / 2 + 5);
    benchmark::DoNotOptimize(at);
    return at && at->Found;
  });
}
BENCHMARK(BM_GridVisualIndex)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_GridEntriesPage(benchmark::State& state) {
  db::Repo& repo = Library::Get().Repo();
  const Context ctx = Context::Background();
  const std::string grouping = groupingOf(state.range(0));
  timed(
      state,
      [&] {
        auto page = repo.GetGridEntriesPage(ctx, {}, grouping, kRows / 2, 100);
        benchmark::DoNotOptimize(page);
        return page && page->size() == 100;
      },
      oneRowWrite(repo));
}
BENCHMARK(BM_GridEntriesPage)->Arg(2)->Arg(0)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// --- The answers against the plain statements over each grid's source ---

// One statement per answer, assembled around a grid's source: the grid's answers by definition.
struct SourceStatements {
  db::Db& db;
  const Clock& clock;

  db::GridSource source(const db::GridContext& grid, db::StaticSQL columns) const {
    auto src = db::gridSourceQueryColumns(grid, columns, clock);
    if (!src) std::abort();
    return *src;
  }
  static std::vector<db::Arg> with(const db::GridSource& src, std::initializer_list<int64_t> own) {
    std::vector<db::Arg> args = src.Args;
    for (int64_t v : own) args.push_back(db::Arg::Integer(v));
    return args;
  }
  std::string positioned(const db::GridContext& grid, const std::string& grouping, const db::GridSource& src,
                         std::string_view columns) const {
    const std::string b = db::gridBucketExpr(grid, grouping, "ts");
    const std::string_view o = db::gridMediaOrder(grid);
    const std::string h = "CASE WHEN prev_bucket IS NULL OR prev_bucket <> bucket THEN 1 ELSE 0 END";
    return fmt::format(
        "WITH source AS ({}), ranked AS (SELECT {}, ROW_NUMBER() OVER (ORDER BY {}) - 1 AS media_row, {} AS bucket, "
        "LAG({}) OVER (ORDER BY {}) AS prev_bucket FROM source), positioned AS (SELECT *, {} AS has_header, SUM({}) "
        "OVER (ORDER BY media_row ROWS UNBOUNDED PRECEDING) AS header_count FROM ranked) ",
        src.SQL, columns, o, b, b, o, h, h);
  }

  std::vector<db::GridStructureRow> Structure(const db::GridContext& grid, const std::string& grouping) const {
    const db::GridSource src = source(grid, "m.id, m.ts, m.sort_order");
    const std::string sql = fmt::format(
        "WITH source AS ({}), bucket_counts AS (SELECT {} AS bucket, MAX(sort_order) AS anchor_key, ts AS "
        "anchor_ts, COUNT(*) AS media_count FROM source GROUP BY bucket), bucket_positions AS (SELECT anchor_ts, COALESCE(SUM(media_count) OVER (ORDER "
        "BY bucket DESC ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0) + ROW_NUMBER() OVER (ORDER BY bucket "
        "DESC) - 1 AS visual_index, SUM(media_count) OVER () + COUNT(*) OVER () AS total_count FROM bucket_counts) "
        "SELECT visual_index, anchor_ts, total_count FROM bucket_positions ORDER BY visual_index",
        src.SQL, db::gridBucketExpr(grid, grouping, "ts"));
    auto rows = db.QueryArgs(Context::Background(), sql, src.Args);
    if (!rows) std::abort();
    std::vector<db::GridStructureRow> out;
    while (rows->Next()) {
      db::GridStructureRow r;
      std::optional<std::string> anchor;
      if (rows->Scan(r.Index, anchor, r.TotalCount)) std::abort();
      if (anchor) r.Timestamp = db::parseSQLiteTime(*anchor).value();
      out.push_back(r);
    }
    return out;
  }

  std::vector<int64_t> MediaPage(const db::GridContext& grid, int64_t offset, int64_t limit) const {
    const db::GridSource src = source(
        grid, "m.id, m.ts, m.type, m.state, m.liked, m.hidden, m.meta_data, m.owner_id, m.sort_order, m.local_size");
    const std::string sql = fmt::format("WITH source AS ({}) SELECT id FROM source ORDER BY {} LIMIT ? OFFSET ?",
                                        src.SQL, db::gridMediaOrder(grid));
    return ids(sql, with(src, {limit, offset}));
  }

  std::vector<int64_t> IDsInVisualRange(const db::GridContext& grid, const std::string& grouping, int64_t start,
                                        int64_t end) const {
    const db::GridSource src = source(grid, "m.id, m.ts, m.sort_order, m.local_size");
    const std::string sql =
        positioned(grid, grouping, src, "id, ts, sort_order, local_size") +
        "SELECT id FROM positioned WHERE media_row + header_count >= ? AND media_row + header_count < ? "
        "ORDER BY media_row + header_count";
    return ids(sql, with(src, {start, end}));
  }

  // (visual index, header, medium id or 0, time text) of each entry.
  std::vector<std::tuple<int64_t, bool, int64_t, std::optional<std::string>>> Entries(const db::GridContext& grid,
                                                                                      const std::string& grouping,
                                                                                      int64_t offset,
                                                                                      int64_t count) const {
    const db::GridSource src = source(grid, "m.id, m.ts, m.sort_order, m.local_size");
    const std::string sql =
        positioned(grid, grouping, src, "id, ts, sort_order, local_size") +
        "SELECT visual_index, entry_type, anchor_ts, media_id FROM (SELECT media_row + header_count - 1 AS "
        "visual_index, 'header' AS entry_type, ts AS anchor_ts, NULL AS media_id FROM positioned WHERE has_header = 1 "
        "UNION ALL SELECT media_row + header_count AS visual_index, 'media' AS entry_type, ts AS anchor_ts, id AS "
        "media_id FROM positioned) WHERE visual_index >= ? AND visual_index < ? ORDER BY visual_index";
    auto rows = db.QueryArgs(Context::Background(), sql, with(src, {offset, offset + count}));
    if (!rows) std::abort();
    std::vector<std::tuple<int64_t, bool, int64_t, std::optional<std::string>>> out;
    while (rows->Next()) {
      int64_t index = 0;
      std::string type;
      std::optional<std::string> ts;
      std::optional<int64_t> id;
      if (rows->Scan(index, type, ts, id)) std::abort();
      out.emplace_back(index, type == "header", id.value_or(0), ts);
    }
    return out;
  }

  std::optional<int64_t> VisualIndex(const db::GridContext& grid, const std::string& grouping, int64_t id) const {
    const db::GridSource src = source(grid, "m.id, m.ts, m.sort_order, m.local_size");
    const std::string sql = positioned(grid, grouping, src, "id, ts, sort_order, local_size") +
                            "SELECT media_row + header_count FROM positioned WHERE id = ? LIMIT 1";
    const auto found = ids(sql, with(src, {id}));
    if (found.empty()) return std::nullopt;
    return found.front();
  }

  std::vector<int64_t> ids(const std::string& sql, const std::vector<db::Arg>& args) const {
    auto rows = db.QueryArgs(Context::Background(), sql, args);
    if (!rows) std::abort();
    std::vector<int64_t> out;
    while (rows->Next()) {
      int64_t id = 0;
      if (rows->Scan(id)) std::abort();
      out.push_back(id);
    }
    return out;
  }
};

// Compares every answer; the number of answers compared, or the first difference.
Result<int64_t> compareWithSourceStatements(db::Repo& repo, const SourceStatements& plain) {
  const Context ctx = Context::Background();
  int64_t checked = 0;
  auto differs = [](std::string what) { return Fail(Error("differs from the statement over the source: " + what)); };
  for (const db::GridContext& grid : {db::GridContext{"", 0}, db::GridContext{"", kAlbum}}) {
    const std::string name = grid.CollectionID ? "album" : "timeline";
    for (const std::string& grouping : {std::string("day"), std::string("week"), std::string("month")}) {
      auto got = repo.GetGridStructure(ctx, grid, grouping);
      const auto want = plain.Structure(grid, grouping);
      if (!got || got->size() != want.size()) return differs(name + " structure by " + grouping);
      for (size_t i = 0; i < want.size(); i++) {
        const db::GridStructureRow &g = (*got)[i], &w = want[i];
        if (g.Index != w.Index || !(g.Timestamp == w.Timestamp) || g.TotalCount != w.TotalCount) {
          return differs(fmt::format("{} structure by {}, section {}", name, grouping, i));
        }
      }
      checked++;
      const int64_t total = want.empty() ? 0 : want.front().TotalCount;
      if (grid.CollectionID) continue;
      for (int64_t start : {int64_t(0), total / 3, total / 2, total - 150}) {
        auto gotIDs = repo.GetGridMediaIDsInVisualRange(ctx, grid, grouping, start, start + 300);
        if (!gotIDs || *gotIDs != plain.IDsInVisualRange(grid, grouping, start, start + 300)) {
          return differs(fmt::format("{} ids from {} by {}", name, start, grouping));
        }
        auto entries = repo.GetGridEntriesPage(ctx, grid, grouping, start, 300);
        const auto wantEntries = plain.Entries(grid, grouping, start, 300);
        if (!entries || entries->size() != wantEntries.size()) {
          return differs(fmt::format("{} entries from {} by {}", name, start, grouping));
        }
        for (size_t i = 0; i < wantEntries.size(); i++) {
          const auto& [index, header, id, ts] = wantEntries[i];
          const db::GridEntryRow& e = (*entries)[i];
          const Time t = ts ? db::parseSQLiteTime(*ts).value() : Time();
          if (e.Index != index || e.IsHeader != header || (!header && e.Medium->ID != id) || !(e.Timestamp == t)) {
            return differs(fmt::format("{} entry {} by {}", name, index, grouping));
          }
        }
        checked += 2;
      }
      for (int64_t id : {int64_t(7), kSmallRows / 2 + 1, kSmallRows / 2 + 3, kSmallRows - 1, kSmallRows / 2 + 500}) {
        auto at = repo.GetGridMediaVisualIndex(ctx, grid, grouping, id);
        const auto want = plain.VisualIndex(grid, grouping, id);
        if (!at || at->Found != want.has_value() || (want && at->Index != *want)) {
          return differs(fmt::format("{} visual index of {} by {}", name, id, grouping));
        }
        checked++;
      }
    }
    if (grid.CollectionID) continue;
    for (int64_t offset : {int64_t(0), kSmallRows / 3, kSmallRows / 2, kSmallRows - 500}) {
      auto got = repo.GetGridQueryMediaPage(ctx, grid, offset, 400);
      if (!got) return differs("media page");
      std::vector<int64_t> ids;
      for (const db::Medium& m : *got) ids.push_back(m.ID);
      if (ids != plain.MediaPage(grid, offset, 400)) return differs(fmt::format("media page at {}", offset));
      checked++;
    }
  }
  return checked;
}

void BM_GridMatchesSourceStatements(benchmark::State& state) {
  Library& lib = Library::Small();
  db::Repo& repo = lib.Repo();
  const SystemClock clock;
  const SourceStatements plain{lib.Db(), clock};
  const Context ctx = Context::Background();
  // Writes of every kind between the comparisons, so that sections kept from the call before are
  // brought up to date.
  const std::vector<std::function<Error()>> writes = {
      [&] {
        return repo.SetMediaHiddenBulk(ctx, {kSmallRows / 2 + 7, 11, 12}, true);
      },
      [&] {
        return repo.SetMediaStateBulk(ctx, {kSmallRows / 2 + 20, kSmallRows / 3 + 10}, db::MediaState::Trashed);
      },
      [&] { return repo.RemoveMediaFromCollection(ctx, kAlbum, kSmallRows / 2 + 30); },
      [&] { return repo.AddMediaToCollection(ctx, kAlbum, kSmallRows / 2 + 31); },
      [&] {
        // Into another day and month, its key with it.
        const Time t = Time::Unix(1420070400 + (kSmallRows / 4) * 300 + 17);
        auto r = lib.Db().ExecContext(ctx, "UPDATE media SET ts = ?, sort_order = ? WHERE id = ?",
                                      db::FormatSQLiteTime(t.UTC()), CalculateOrder(t, kSmallRows / 2 + 40),
                                      kSmallRows / 2 + 40);
        return r ? Error() : r.error();
      },
      [&] { return repo.DeleteMedia(ctx, kSmallRows / 2 + 50); },
  };
  int64_t checked = 0;
  for (auto _ : state) {
    for (size_t i = 0; i <= writes.size(); i++) {
      if (i > 0) {
        if (Error err = writes[i - 1]()) return state.SkipWithError(err.Text().c_str());
      }
      auto n = compareWithSourceStatements(repo, plain);
      if (!n) return state.SkipWithError(n.error().Text().c_str());
      checked += *n;
    }
  }
  state.counters["answers_compared"] = double(checked);
}
BENCHMARK(BM_GridMatchesSourceStatements)->Iterations(1)->Unit(benchmark::kMillisecond);

// A value of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
  }
  return 0;
}

void resetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

constexpr int kReaders = 4;
constexpr const char* kFullRead = "SELECT * FROM media";

// Runs `read` on kReaders threads at once; the seconds until the last one ends.
double readTogether(const std::function<int64_t()>& read) {
  std::vector<std::thread> threads;
  std::vector<int64_t> rows(kReaders);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReaders; i++) threads.emplace_back([&, i] { rows[i] = read(); });
  for (std::thread& t : threads) t.join();
  const double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int64_t n : rows) {
    if (n != kRows) std::abort();
  }
  return d;
}

void BM_FullRead(benchmark::State& state) {
  static temp_dir_testing::TempDir dir("grid_bench_read");
  static const std::string path = Library::MadeApart(dir.Path().string(), kRows);
  double library = 0, bare = 0, peak = 0, delta = 0;
  bool bareFirst = false;
  auto timeBare = [&] {
    bare += readTogether([&] {
      sqlite3* c = nullptr;
      if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::abort();
      }
      sqlite3_exec(c, "PRAGMA journal_mode = WAL; PRAGMA synchronous = 1;", nullptr, nullptr, nullptr);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(c, kFullRead, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
      int64_t n = 0;
      while (sqlite3_step(stmt) == SQLITE_ROW) n++;
      sqlite3_finalize(stmt);
      sqlite3_close(c);
      return n;
    });
  };
  for (auto _ : state) {
    if (bareFirst) timeBare();
    auto opened = db::OpenDatabaseConnection(Context::Background(), path, slog::Logger());
    if (!opened) return state.SkipWithError(opened.error().Text().c_str());
    malloc_trim(0);  // what earlier iterations freed goes back first
    const double before = statusMiB("VmRSS");
    resetPeakRss();
    const double d = readTogether([&] {
      auto rows = opened->QueryContext(Context::Background(), kFullRead);
      if (!rows) std::abort();
      int64_t n = 0;
      while (rows->Next()) n++;
      return n;
    });
    peak = std::max(peak, statusMiB("VmHWM"));
    delta = std::max(delta, statusMiB("VmHWM") - before);
    if (opened->GetSQLDb().OpenConnections() < kReaders) std::abort();
    (void)opened->Close();
    library += d;
    state.SetIterationTime(d);
    if (!bareFirst) timeBare();
    bareFirst = !bareFirst;
  }
  state.counters["vs_default"] = library / bare;
  state.counters["peak_mib"] = peak;
  state.counters["delta_mib"] = delta;
}
BENCHMARK(BM_FullRead)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
