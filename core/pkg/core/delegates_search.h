// The core's delegates of the search bar, the search overview and the category detail: they turn
// the view models' calls into the search area's operations (core/search_area/search_area.h) and
// its records (core/types.h) into the view models' records, field by field and in list order.
//
// Each holds a reference to the search area and the core's hooks it is given; the core attaches
// them to its view models when it is built and outlives them. They keep no state and take no
// lock: any operation from any thread, on the caller's thread. Loads, merges and renames run
// under the background context.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/task_observer.h"
#include "core/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "viewmodels/search_bar_view_model.h"
#include "viewmodels/search_categories_view_model.h"

namespace orvanta::core {

class SearchArea;

// The conversions; a sample's count is cut to 32 bits as a two's-complement cast cuts it.
viewmodels::SearchBarItemData toSearchBarItemData(const Filter& filter);
viewmodels::SearchSampleData toSearchSampleData(const SearchSample& sample);
viewmodels::SearchCategoryData toSearchCategoryData(const SearchCategory& category);

// The search bar's delegate. GetSearchFilter and GetSearchAutocomplete (timedAutocomplete under
// the caller's context) convert the area's lists. SearchRequested hands the query to the core's
// grid view model, except "builtin:query_hidden", and does nothing without a grid (the desktop
// has none).
class searchBarDelegate final : public viewmodels::SearchBarDelegate {
 public:
  explicit searchBarDelegate(SearchArea& search) : search_(search) {}

  std::vector<viewmodels::SearchBarItemData> GetSearchAutocomplete(const Context& ctx,
                                                                   const std::string& text) override;
  std::vector<viewmodels::SearchBarItemData> GetSearchFilter() override;
  void SearchRequested(const std::string& query) override;

 private:
  SearchArea& search_;
};

// The search overview's delegate. LoadSearchCategories converts the area's categories (its error
// comes back with no list) and queues, deferred and not awaited, one "thumb_square" cache
// request per media id above 0 among the samples (preloadPreviewThumbnails). RunIndexer runs the
// debug task "Run Search Indexer" under ctx, its progress to `progress` through a new
// indexerObserver; the task's error unchanged.
class searchCategoriesDelegate final : public viewmodels::SearchCategoriesDelegate {
 public:
  // The core's queueCacheRequest (id, representation, deferred).
  using requestCacheFunc = std::function<void(int64_t id, const std::string& rep, bool deferred)>;
  // The maintenance area's RunTaskCtx: the debug task of that name.
  using runTaskFunc = std::function<Error(const Context& ctx, const std::string& name, AsyncTaskObserver& observer)>;

  searchCategoriesDelegate(SearchArea& search, requestCacheFunc requestCache, runTaskFunc runTask)
      : search_(search), requestCache_(std::move(requestCache)), runTask_(std::move(runTask)) {}

  Result<std::vector<viewmodels::SearchCategoryData>> LoadSearchCategories() override;
  Error RunIndexer(const Context& ctx, viewmodels::IndexerProgressFunc progress) override;

 private:
  void preloadPreviewThumbnails(const std::vector<viewmodels::SearchCategoryData>& categories);

  SearchArea& search_;
  const requestCacheFunc requestCache_;
  const runTaskFunc runTask_;
};

// The category detail's delegate: LoadSearchSamples converts the area's samples of the category
// (its error with no list); MergePersons and RenameSearchSample are the area's applyPersonMerge
// and applyPersonRename, their errors unchanged.
class searchCategoryDetailDelegate final : public viewmodels::SearchCategoryDetailDelegate {
 public:
  explicit searchCategoryDetailDelegate(SearchArea& search) : search_(search) {}

  Result<std::vector<viewmodels::SearchSampleData>> LoadSearchSamples(const std::string& categoryID) override;
  Error MergePersons(const std::vector<int64_t>& ids) override;
  Error RenameSearchSample(int64_t id, const std::string& name) override;

 private:
  SearchArea& search_;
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
