// The core's delegates of the search bar, the search overview and the category detail: they turn
// the view models' calls into core operations and the core's records (core/types.h) into the
// view models' records, field by field and in list order.
//
// Each holds only a reference to the core, which attaches them to its view models when it is
// built and outlives them. They keep no state and take no lock: any operation from any thread,
// on the caller's thread. Loads, merges and renames run under the background context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/task_observer.h"
#include "core/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "viewmodels/search_bar_view_model.h"
#include "viewmodels/search_categories_view_model.h"

namespace orvanta::core {

class CacheArea;
class OrvantaCore;

// The conversions; a sample's count is cut to 32 bits as a two's-complement cast cuts it.
viewmodels::SearchBarItemData toSearchBarItemData(const Filter& filter);
viewmodels::SearchSampleData toSearchSampleData(const SearchSample& sample);
viewmodels::SearchCategoryData toSearchCategoryData(const SearchCategory& category);

// The search bar's delegate. GetSearchFilter and GetSearchAutocomplete (under the caller's
// context) convert the core's lists. SearchRequested hands the query to the core's grid view
// model, except "builtin:query_hidden", and does nothing without a grid (the desktop has none).
class searchBarDelegate final : public viewmodels::SearchBarDelegate {
 public:
  explicit searchBarDelegate(OrvantaCore& core) : core_(core) {}

  std::vector<viewmodels::SearchBarItemData> GetSearchAutocomplete(const Context& ctx,
                                                                   const std::string& text) override;
  std::vector<viewmodels::SearchBarItemData> GetSearchFilter() override;
  void SearchRequested(const std::string& query) override;

 private:
  OrvantaCore& core_;
};

// The search overview's delegate. LoadSearchCategories converts the core's categories (its error
// comes back with no list) and queues, deferred and not awaited, one "thumb_square" cache
// request per media id above 0 among the samples (preloadPreviewThumbnails). RunIndexer runs the
// debug task "Run Search Indexer" under ctx, its progress to `progress` through a new
// indexerObserver; the task's error unchanged.
class searchCategoriesDelegate final : public viewmodels::SearchCategoriesDelegate {
 public:
  searchCategoriesDelegate(OrvantaCore& core, CacheArea& cache) : core_(core), cache_(cache) {}

  Result<std::vector<viewmodels::SearchCategoryData>> LoadSearchCategories() override;
  Error RunIndexer(const Context& ctx, viewmodels::IndexerProgressFunc progress) override;

 private:
  void preloadPreviewThumbnails(const std::vector<viewmodels::SearchCategoryData>& categories);

  OrvantaCore& core_;
  CacheArea& cache_;
};

// The category detail's delegate: LoadSearchSamples converts the core's samples of the category
// (its error with no list); MergePersons and RenameSearchSample are the core's applyPersonMerge and
// applyPersonRename, their errors unchanged.
class searchCategoryDetailDelegate final : public viewmodels::SearchCategoryDetailDelegate {
 public:
  explicit searchCategoryDetailDelegate(OrvantaCore& core) : core_(core) {}

  Result<std::vector<viewmodels::SearchSampleData>> LoadSearchSamples(const std::string& categoryID) override;
  Error MergePersons(const std::vector<int64_t>& ids) override;
  Error RenameSearchSample(int64_t id, const std::string& name) override;

 private:
  OrvantaCore& core_;
};

// One indexer run's progress: each call stores its value (numbers cut to 32 bits) and then hands
// the finished count, total and message after the store to onProgress; no throttling. Serves one
// run: its fields are not locked, and the task reports from one thread at a time.
class indexerObserver final : public AsyncTaskObserver {
 public:
  explicit indexerObserver(viewmodels::IndexerProgressFunc onProgress) : onProgress(std::move(onProgress)) {}

  void SetTotal(int64_t total) override;
  void SetFinished(int64_t finished) override;
  void SetMessage(const std::string& message) override;

 private:
  void report();

  viewmodels::IndexerProgressFunc onProgress;
  int32_t finished = 0;
  int32_t total = 0;
  std::string message;
};

}  // namespace orvanta::core
