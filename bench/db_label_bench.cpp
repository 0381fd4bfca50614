// Library database: a page of 1000 search-label upserts in one transaction, as the indexing
// stores what its indexers found. New terms insert rows; known terms take the merge path. A
// migrated file database in WAL mode, as the library runs.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/migrate.h"
#include "db/queries_label.h"

namespace {

using namespace orvanta;
using namespace orvanta::db;

constexpr int kPage = 1000;

class Library {
 public:
  Library() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "db_label_bench.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    db_.emplace(OpenDatabaseConnection(Context(), DefaultDatabase(dir_), slog::Logger()).value());
    if (Error err = Migrate(*db_)) error_ = err.Text();
  }
  ~Library() {
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  Db& db() { return *db_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::optional<Db> db_;
  std::string error_;
};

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
  if (!lib.error().empty()) return state.SkipWithError(lib.error().c_str());
  int64_t first = 0;
  for (auto _ : state) {
    if (Error err = upsertPage(lib.db(), first)) return state.SkipWithError(err.Text().c_str());
    first += kPage;
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_LabelUpsertPageNewTerms)->Unit(benchmark::kMillisecond);

void BM_LabelUpsertPageKnownTerms(benchmark::State& state) {
  Library lib;
  if (!lib.error().empty()) return state.SkipWithError(lib.error().c_str());
  if (Error err = upsertPage(lib.db(), 0)) return state.SkipWithError(err.Text().c_str());
  for (auto _ : state) {
    if (Error err = upsertPage(lib.db(), 0)) return state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_LabelUpsertPageKnownTerms)->Unit(benchmark::kMillisecond);

}  // namespace
