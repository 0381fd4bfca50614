// The timeline grid on a library of 1,000,000 media (one every 5 minutes over 9.5 years, stored in
// UTC; 300 bytes of metadata each; 88% uploaded, 4% queued, 4% trashed, 2% hidden, 2% from
// received shares; every 500th without a capture time, below all others). Each operation runs
// through the repository; every iteration's time is kept and the run reports p50, p99 and max
// in milliseconds (the first call, which warms the page cache, is not counted):
//   BM_GridStructureAfterWrite/<grouping>  GetGridStructure of the main timeline, each call right
//                                          after a one-row write (a medium hidden or shown again)
//   BM_GridStructureAlbum                  GetGridStructure by month of an album of 100k media
//   BM_GridSectionPage                     GetGridQueryMediaPageInSortOrderRange of 100 media of
//                                          one month of the main timeline
//   BM_GridSectionIDs                      GetGridQueryMediaIDsInSortOrderRange of that month
//   BM_GridMediaPage                       GetGridQueryMediaPage of 100 media in the middle
//   BM_GridIDsInVisualRange, BM_GridVisualIndex, BM_GridEntriesPage  the positioned answers of the
//                                          main timeline by month, in the middle of the grid
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_library.h"
#include "db/database.h"
#include "db/repo.h"
#include "utils/order.h"

namespace {

using namespace orvanta;

constexpr int64_t kRows = 1'000'000;
constexpr int64_t kAlbum = 1;

class Library {
 public:
  static Library& Get() {
    static Library lib;
    return lib;
  }
  db::Repo& Repo() { return *lib_.Repo(); }

 private:
  Library() = default;
  static void seed(db::Db& db) {
    bench::SeedTimeline(db, kRows);
    bench::MustSeed(db.ExecContext(Context::Background(), R"(
      INSERT INTO collection (id, name, updated_at) VALUES (1, 'album', '2024-01-01 00:00:00+00:00');
      INSERT INTO collection_media (media_id, collection_id, updated_at)
      SELECT id, 1, '2024-01-01 00:00:00+00:00' FROM media WHERE id % 10 = 0;
      ANALYZE;
    )"));
  }

  bench::BenchLibrary lib_{"grid_bench", seed, "Europe/Berlin"};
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
  timed(state, [&] {
    auto s = repo.GetGridStructure(ctx, {"", kAlbum}, "month");
    benchmark::DoNotOptimize(s);
    return s && !s->empty();
  });
}
BENCHMARK(BM_GridStructureAlbum)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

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
  timed(state, [&] {
    auto page = repo.GetGridQueryMediaPage(ctx, {}, kRows / 2, 100);
    benchmark::DoNotOptimize(page);
    return page && page->size() == 100;
  });
}
BENCHMARK(BM_GridMediaPage)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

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
  timed(state, [&] {
    auto page = repo.GetGridEntriesPage(ctx, {}, "month", kRows / 2, 100);
    benchmark::DoNotOptimize(page);
    return page && page->size() == 100;
  });
}
BENCHMARK(BM_GridEntriesPage)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
