// Library database: a page of 1000 search-label upserts in one transaction, as the indexing
// stores what its indexers found. New terms insert rows; known terms take the merge path. A page
// of 2000 label-media relations pulled from the service, through the repository and as the same
// prepared insert run bare in one transaction. A migrated file database in WAL mode, as the
// library runs.
//
// BM_AllSearchCategorySamples: the samples of four categories on a library of 1,000,000 media,
// each with a year, a place and a thing label and every third with a text label (3.3M relations
// to 8,000 labels): the library's largest temporary table and the sort behind it (in memory up
// to the page cache's size, then in temporary files). peak_growth_mib is how far the process's
// peak resident size rose over what it held before the call.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/library_testing.h"
#include "db/queries_label.h"
#include "db/repo.h"

namespace {

using namespace orvanta;
using namespace orvanta::db;

constexpr int kPage = 1000;

// A copy of the migrated library in a folder of its own.
using Library = library_testing::LibraryCopy;

// One page of upserts of the terms `first` .. `first + kPage - 1`, committed at the end.
Error upsertPage(Db& db, int64_t first) {
  return Tx(db, [&](Db& tx) -> Error {
    InsertSearchLabelParams p{.Language = 1, .LabelType = 3, .Text = {}, .AutocompleteOrder = 0, .Visible = true};
    for (int64_t i = first; i < first + kPage; i++) {
      p.Text = fmt::format("term {}", i);
      p.AutocompleteOrder = i % 100;
      auto label = InsertSearchLabel(tx, Context(), p);
      if (!label) return label.error();
      benchmark::DoNotOptimize(label->ID);
    }
    return Error();
  });
}

void BM_LabelUpsertPageNewTerms(benchmark::State& state) {
  Library lib;
  int64_t first = 0;
  for (auto _ : state) {
    if (Error err = upsertPage(lib.Db(), first)) return state.SkipWithError(err.Text().c_str());
    first += kPage;
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_LabelUpsertPageNewTerms)->Unit(benchmark::kMillisecond);

void BM_LabelUpsertPageKnownTerms(benchmark::State& state) {
  Library lib;
  if (Error err = upsertPage(lib.Db(), 0)) return state.SkipWithError(err.Text().c_str());
  for (auto _ : state) {
    if (Error err = upsertPage(lib.Db(), 0)) return state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_LabelUpsertPageKnownTerms)->Unit(benchmark::kMillisecond);

constexpr int kRelationPage = 2000;

// kRelationPage media rows and one label; the label's id.
Result<int64_t> seedRelationTargets(Db& db) {
  auto media =
      db.ExecContext(Context(),
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                     "INSERT INTO media (sha1, file_name, type, state) SELECT randomblob(20), 'f', 0, 1 FROM n",
                     int64_t(kRelationPage));
  if (!media) return Fail(media.error());
  auto label = InsertSearchLabel(
      db, Context(), {.Language = 1, .LabelType = 3, .Text = "beach", .AutocompleteOrder = 1, .Visible = true});
  if (!label) return Fail(label.error());
  return label->ID;
}

std::vector<LabelMediumRelation> relationPage(int64_t labelId) {
  std::vector<LabelMediumRelation> page;
  page.reserve(kRelationPage);
  for (int64_t m = 1; m <= kRelationPage; m++) page.push_back({.LabelId = labelId, .MediaId = m});
  return page;
}

Error clearRelations(Db& db) {
  auto r = db.ExecContext(Context(), "DELETE FROM search_label_media");
  return r ? Error() : r.error();
}

void BM_RelationPageRepo(benchmark::State& state) {
  Library lib;
  auto label = seedRelationTargets(lib.Db());
  if (!label) return state.SkipWithError(label.error().Text().c_str());
  auto repo = NewRepo(lib.Db(), slog::Logger());
  const std::vector<LabelMediumRelation> page = relationPage(*label);
  for (auto _ : state) {
    state.PauseTiming();
    if (Error err = clearRelations(lib.Db())) return state.SkipWithError(err.Text().c_str());
    state.ResumeTiming();
    if (Error err = repo->InsertSearchLabelMediaBulk(Context(), page)) return state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRelationPage);
}
BENCHMARK(BM_RelationPageRepo)->Unit(benchmark::kMillisecond);

void BM_RelationPageBarePrepared(benchmark::State& state) {
  Library lib;
  auto label = seedRelationTargets(lib.Db());
  if (!label) return state.SkipWithError(label.error().Text().c_str());
  const std::vector<LabelMediumRelation> page = relationPage(*label);
  for (auto _ : state) {
    state.PauseTiming();
    if (Error err = clearRelations(lib.Db())) return state.SkipWithError(err.Text().c_str());
    state.ResumeTiming();
    Error err = Tx(lib.Db(), [&](Db& tx) -> Error {
      auto stmt = tx.PrepareContext(Context(),
                                    "INSERT INTO search_label_media (label_id, media_id) VALUES (?, ?)\n"
                                    "ON CONFLICT DO NOTHING");
      if (!stmt) return stmt.error();
      for (const LabelMediumRelation& r : page) {
        if (auto done = stmt->ExecContext(Context(), r.LabelId, r.MediaId); !done) return done.error();
      }
      return stmt->Close();
    });
    if (err) return state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRelationPage);
}
BENCHMARK(BM_RelationPageBarePrepared)->Unit(benchmark::kMillisecond);

// A value of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
  }
  return 0;
}

void BM_AllSearchCategorySamples(benchmark::State& state) {
  Library lib;
  auto seeded = lib.Db().ExecContext(Context(), R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
    INSERT INTO media (ts, file_name, type, state, sort_order)
    SELECT datetime(1420070400 + i * 300, 'unixepoch') || '+00:00', 'IMG_' || i || '.jpg', i % 3, 1,
           ((1420070400 + i * 300 + 2208988800) << 30) | i
    FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000)
    INSERT INTO search_label (language, label_type, text, autocomplete_order, visible)
    SELECT 0, CASE WHEN i <= 12 THEN 0 WHEN i <= 2000 THEN 1 WHEN i <= 7000 THEN 2 ELSE 3 END, 'label ' || i, i, 1
    FROM n;
    INSERT INTO search_label_media (media_id, label_id) SELECT id, 1 + id % 12 FROM media;
    INSERT INTO search_label_media (media_id, label_id) SELECT id, 13 + id % 1988 FROM media;
    INSERT INTO search_label_media (media_id, label_id) SELECT id, 7001 + id % 1000 FROM media;
    INSERT INTO search_label_media (media_id, label_id) SELECT id, 2001 + id % 5000 FROM media WHERE id % 3 = 0;
  )");
  if (!seeded) return state.SkipWithError(seeded.error().Text().c_str());
  auto repo = NewRepo(lib.Db(), slog::Logger());
  const SearchCategorySamplesRequest req{
      .Language = 1, .Limit = 20, .LocationType = 1, .TextType = 2, .ThingsType = 3, .YearType = 0};
  double growth = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const double before = statusMiB("VmRSS");
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    auto samples = repo->GetAllSearchCategorySamples(Context(), req);
    if (!samples || samples->Location.empty()) {
      return state.SkipWithError(samples ? "no samples" : samples.error().Text().c_str());
    }
    growth = std::max(growth, statusMiB("VmHWM") - before);
  }
  state.counters["peak_growth_mib"] = growth;
}
BENCHMARK(BM_AllSearchCategorySamples)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
