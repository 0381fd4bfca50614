// The timeline grid view model against the repository calls it is built on, each pair timed
// alternately in the same run, on libraries seeded as in db_grid_bench.cpp (one medium every 5
// minutes, stored in UTC, a third of them videos; 88% uploaded, 4% queued, 4% trashed, 2%
// hidden, 2% from received shares; every 500th without a capture time, below all others), each
// with an encoded metadata record of about 300 bytes (a video's length read for its label):
//   BM_GridFirstPaint              100,000 media: a new grid's first observer registration, which
//                                  loads the timeline's structure and its first screen of items and
//                                  renders it, against GetGridStructure plus GetGridEntriesPage of
//                                  the first 50 entries
//   BM_GridScrollLoad/<position>   1,000,000 media, month sections: SetInView reports 50 entries
//                                  apart from the start, the middle or the end of the grid, each
//                                  loading one new page of 50 entries, against the section queries
//                                  (GetGridQueryMediaPageInSortOrderRange per section piece) for the
//                                  same media
// Counters: p50_ms, p99_ms and max_ms of the grid's operation, base_p50_ms and base_p99_ms of the
// repository's, and ratio_p50 / ratio_p99 (grid over repository).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/metadata.h"
#include "bench_library.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "viewmodels/grid_viewmodel.h"

namespace {

using namespace orvanta;
using viewmodels::gridSectionAnchor;
using viewmodels::GridViewModel;

class Library {
 public:
  static Library& Get(int64_t rows) {
    static std::map<int64_t, std::unique_ptr<Library>> libs;
    auto& lib = libs[rows];
    if (!lib) lib.reset(new Library(rows));
    return *lib;
  }
  const std::shared_ptr<db::Repo>& Repo() { return lib_.Repo(); }

 private:
  explicit Library(int64_t rows)
      : lib_("grid_vm_bench", [rows](db::Db& db) { seed(db, rows); }, "Europe/Berlin") {}
  static void seed(db::Db& db, int64_t rows) {
    api::MediaMetaData md;
    md.MediaType = api::MediaType::Video;
    md.Name = "IMG_0001.MP4";
    md.Width = 1920;
    md.Height = 1080;
    md.VideoMetaData = api::VideoMetaData{.DurationInSeconds = 12.5f, .Fps = 30, .Bitrate = 8'000'000};
    md.Description = std::string(240, 'd');
    auto metaData = db::EncodeMetaData(md);
    if (!metaData) std::abort();
    bench::SeedTimeline(db, rows, *metaData);
    bench::MustSeed(db.ExecContext(Context::Background(), "ANALYZE"));
  }

  bench::BenchLibrary lib_;
};

// Milliseconds of one call.
double timeMs(const std::function<bool()>& call, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double at(std::vector<double> ms, double q) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))];
}

void report(benchmark::State& state, const std::vector<double>& grid, const std::vector<double>& base) {
  state.counters["p50_ms"] = at(grid, 0.5);
  state.counters["p99_ms"] = at(grid, 0.99);
  state.counters["max_ms"] = at(grid, 1.0);
  state.counters["base_p50_ms"] = at(base, 0.5);
  state.counters["base_p99_ms"] = at(base, 0.99);
  state.counters["ratio_p50"] = at(grid, 0.5) / at(base, 0.5);
  state.counters["ratio_p99"] = at(grid, 0.99) / at(base, 0.99);
}

std::shared_ptr<i18n::Translations> translations() {
  static auto tr = i18n::NewTranslations();
  return tr;
}

void BM_GridFirstPaint(benchmark::State& state) {
  const auto& repo = Library::Get(100'000).Repo();
  const Context ctx = Context::Background();
  std::vector<double> grid, base;
  auto paint = [&] {
    auto vm = viewmodels::NewGridViewModel(repo, translations(), slog::Logger());
    bool painted = false;
    bool ok = false;
    const double ms = timeMs(
        [&] {
          vm->SetHandler([&](const GridViewModel::State& s) { painted = painted || s->entries_size() > 1; });
          return painted;
        },
        ok);
    return ok ? ms : -1.0;
  };
  auto baseline = [&] {
    bool ok = false;
    const double ms = timeMs(
        [&] {
          auto s = repo->GetGridStructure(ctx, {}, "month");
          auto page = repo->GetGridEntriesPage(ctx, {}, "month", 0, 50);
          benchmark::DoNotOptimize(page);
          return s && !s->empty() && page && page->size() == 50;
        },
        ok);
    return ok ? ms : -1.0;
  };
  if (paint() < 0 || baseline() < 0) {  // warms the page cache
    state.SkipWithError("first paint failed");
    return;
  }
  for (auto _ : state) {
    const double g = paint();
    const double b = baseline();
    if (g < 0 || b < 0) {
      state.SkipWithError("first paint failed");
      return;
    }
    grid.push_back(g);
    base.push_back(b);
    state.SetIterationTime(g / 1000);
  }
  report(state, grid, base);
}
BENCHMARK(BM_GridFirstPaint)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

// The repository's section queries for the media of visual range [start, end).
bool sectionQueries(db::Repo& repo, const std::vector<gridSectionAnchor>& anchors, int64_t total, int64_t start,
                    int64_t end) {
  const auto media = viewmodels::mediaRangeForVisualRange(anchors, start, end);
  const int64_t totalMedia = total - static_cast<int64_t>(anchors.size());
  size_t rows = 0;
  for (const auto& piece :
       viewmodels::gridMediaSectionPagesForMediaRange(anchors, totalMedia, media.offset, media.offset + media.count)) {
    auto [from, to] = viewmodels::gridSectionSortOrderRange(anchors, piece.section, "month");
    auto part = repo.GetGridQueryMediaPageInSortOrderRange(Context::Background(), {}, from, to,
                                                           piece.mediaOffset - piece.anchor.mediaOffset, piece.limit);
    if (!part) return false;
    rows += part->size();
    benchmark::DoNotOptimize(part);
  }
  return static_cast<int64_t>(rows) == media.count;
}

void BM_GridScrollLoad(benchmark::State& state) {
  const auto& repo = Library::Get(1'000'000).Repo();
  const Context ctx = Context::Background();
  auto structure = repo->GetGridStructure(ctx, {}, "month");
  if (!structure || structure->empty()) {
    state.SkipWithError("no structure");
    return;
  }
  std::vector<gridSectionAnchor> anchors;
  for (size_t i = 0; i < structure->size(); ++i) {
    const auto& row = (*structure)[i];
    anchors.push_back({.index = row.Index, .mediaOffset = row.Index - static_cast<int64_t>(i), .ts = row.Timestamp});
  }
  const int64_t total = structure->front().TotalCount;
  constexpr int64_t kStep = 50;
  const int64_t steps = state.max_iterations + 1;
  // Aligned to the pages, so that every report after the first loads exactly one page.
  int64_t first = 0;
  switch (state.range(0)) {
    case 0:
      first = 100;
      break;
    case 1:
      first = total / 2 / kStep * kStep;
      break;
    default:
      first = (total - (steps + 2) * kStep) / kStep * kStep;
      break;
  }

  auto vm = viewmodels::NewGridViewModel(repo, translations(), slog::Logger());
  if (vm->Initialize(ctx)) {
    state.SkipWithError("initialize failed");
    return;
  }
  vm->SetHandler([](const GridViewModel::State&) {});
  vm->SetInView(first, first + 29);
  int64_t at = first;
  std::vector<double> grid, base;
  for (auto _ : state) {
    at += kStep;
    bool ok = false;
    const double g = timeMs(
        [&] {
          vm->SetInView(at, at + 29);
          return true;
        },
        ok);
    const double b = timeMs([&] { return sectionQueries(*repo, anchors, total, at, at + kStep); }, ok);
    if (!ok) {
      state.SkipWithError("section query failed");
      return;
    }
    grid.push_back(g);
    base.push_back(b);
    state.SetIterationTime(g / 1000);
  }
  const auto s = vm->Render();
  if (s->entries_size() == 0 || s->entries(s->entries_size() - 1).index() < at + kStep - 1) {
    state.SkipWithError("the grid did not load the scrolled window");
    return;
  }
  report(state, grid, base);
}
BENCHMARK(BM_GridScrollLoad)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
