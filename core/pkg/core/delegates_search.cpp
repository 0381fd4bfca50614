/*
 * Carries calls from the search view models to the one search area that the three delegates share,
 * and carries its answers back through the converters at the top. A load checks the area's result
 * first and converts afterwards, so a caller receives either the converted list or the error.
 * Loading the overview also sends thumbnail requests to the cache hook, and an indexer run passes
 * task progress through an observer that lives as long as the call. attachSearchDelegates builds
 * the delegates on the core's search area and gives the overview its two hooks.
 */
#include "core/delegates_search.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cache_requests/cache_area.h"
#include "core/core.h"
#include "core/maintenance/maintenance_area.h"
#include "core/search_area/search_area.h"

namespace orvanta::core {
namespace {

// The hidden media's filter: never shown in the grid through the search bar.
constexpr char kHiddenQuery[] = "builtin:query_hidden";

std::vector<viewmodels::SearchBarItemData> toSearchBarItems(const FilterList& filters) {
  std::vector<viewmodels::SearchBarItemData> out;
  out.reserve(filters.Items.size());
  for (const Filter& f : filters.Items) out.push_back(toSearchBarItemData(f));
  return out;
}

}  // namespace

// ---- Conversions ----

viewmodels::SearchBarItemData toSearchBarItemData(const Filter& filter) {
  return {.Type = filter.Type, .Description = filter.Description, .Query = filter.Query};
}

viewmodels::SearchSampleData toSearchSampleData(const SearchSample& sample) {
  // Designated initializers must follow the order in which the record declares its fields. The
  // count needs its explicit cast because braces reject an implicit narrowing from 64 to 32 bits:
  // 4294967301 (2^32 + 5) arrives as 5.
  return {.ID = sample.Id,
          .Name = sample.Name,
          .ItemCount = static_cast<int32_t>(sample.ItemCount),
          .ThumbFile = sample.ThumbFile,
          .MediaID = sample.MediaId,
          .Query = sample.Query};
}

viewmodels::SearchCategoryData toSearchCategoryData(const SearchCategory& category) {
  viewmodels::SearchCategoryData out{.ID = category.Id, .Name = category.Name, .Samples = {}};
  out.Samples.reserve(category.SearchSamples.Items.size());
  for (const SearchSample& s : category.SearchSamples.Items) out.Samples.push_back(toSearchSampleData(s));
  return out;
}

// ---- The search bar ----

std::vector<viewmodels::SearchBarItemData> searchBarDelegate::GetSearchAutocomplete(const Context& ctx,
                                                                                    const std::string& text) {
  return toSearchBarItems(search_.timedAutocomplete(text, ctx));
}

std::vector<viewmodels::SearchBarItemData> searchBarDelegate::GetSearchFilter() {
  return toSearchBarItems(search_.GetSearchFilter());
}

void searchBarDelegate::SearchRequested(const std::string& query) {
  // The comparison is exact: an empty query or one with a trailing space goes on to the grid.
  // GetSearchFilter doesn't apply this check, so the hidden entry stays in the filter list.
  if (query == kHiddenQuery) return;
  // Both pointers are read again on each call, so a grid set after the delegate was built is used
  // from the next query on.
  if (!search_.rt.viewModels || !search_.rt.gridViewModel) return;
  search_.rt.gridViewModel->SearchRequested(query);
}

// ---- The search overview ----

Result<std::vector<viewmodels::SearchCategoryData>> searchCategoriesDelegate::LoadSearchCategories() {
  auto categories = search_.loadSearchCategories(Context::Background());
  // Returning here also means that a failed load queues no thumbnails.
  if (!categories) return Fail(categories.error());
  std::vector<viewmodels::SearchCategoryData> out;
  out.reserve(categories->Items.size());
  for (const SearchCategory& c : categories->Items) out.push_back(toSearchCategoryData(c));
  preloadPreviewThumbnails(out);
  return out;
}

void searchCategoriesDelegate::preloadPreviewThumbnails(const std::vector<viewmodels::SearchCategoryData>& categories) {
  // The request is only queued: the worker serves the deferred requests while it has nothing else.
  std::set<int64_t> requested;
  // The set spans all categories of this call: media ids 0, 7, 7 and 9 give requests for 7 and 9.
  // Testing for ids of 0 or less first keeps them out of the set. A later load starts with an
  // empty set and asks again.
  for (const auto& c : categories) {
    for (const auto& s : c.Samples) {
      if (s.MediaID <= 0 || !requested.insert(s.MediaID).second) continue;
      requestCache_(s.MediaID, "thumb_square", true);
    }
  }
}

Error searchCategoriesDelegate::RunIndexer(const Context& ctx, viewmodels::IndexerProgressFunc progress) {
  // The observer is a local that the task takes by reference, so the hook must be done with it
  // when it returns.
  indexerObserver observer(std::move(progress));
  return runTask_(ctx, "Run Search Indexer", observer);
}

// ---- The category detail ----

Result<std::vector<viewmodels::SearchSampleData>> searchCategoryDetailDelegate::LoadSearchSamples(
    const std::string& categoryID) {
  auto samples = search_.loadSearchSamples(Context::Background(), categoryID);
  if (!samples) return Fail(samples.error());
  std::vector<viewmodels::SearchSampleData> out;
  out.reserve(samples->Items.size());
  for (const SearchSample& s : samples->Items) out.push_back(toSearchSampleData(s));
  return out;
}

Error searchCategoryDetailDelegate::MergePersons(const std::vector<int64_t>& ids) {
  return search_.applyPersonMerge(Context::Background(), ids);
}

Error searchCategoryDetailDelegate::RenameSearchSample(int64_t id, const std::string& name) {
  return search_.applyPersonRename(Context::Background(), id, name);
}

// ---- Indexer progress ----

void indexerObserver::SetTotal(int64_t value) {
  total = static_cast<int32_t>(value);
  report();
}

void indexerObserver::SetFinished(int64_t value) {
  finished = static_cast<int32_t>(value);
  report();
}

void indexerObserver::SetMessage(const std::string& value) {
  message = value;
  report();
}

void indexerObserver::report() {
  // Calling an empty std::function would throw, so a run without a progress callback is skipped
  // here.
  if (onProgress) onProgress(viewmodels::IndexerProgress{.Finished = finished, .Total = total, .Message = message});
}

// ---- Attaching ----

void OrvantaCore::attachSearchDelegates() {
  ViewModels* vms = rt_->viewModels.get();
  if (!vms) return;
  if (vms->SearchBarViewModel) {
    // The search bar asks for its filters as soon as it is attached, so search_ must be ready by
    // now.
    vms->SearchBarViewModel->SetDelegate(std::make_shared<searchBarDelegate>(*search_));
  }
  if (vms->SearchCategoriesViewModel) {
    // The hooks capture the core itself and look up cacheArea_ and maintenance_ when called, so
    // both must exist by the first load or indexer run.
    vms->SearchCategoriesViewModel->SetDelegate(std::make_shared<searchCategoriesDelegate>(
        *search_,
        [this](int64_t id, const std::string& rep, bool deferred) { cacheArea_->queueCacheRequest(id, rep, deferred); },
        [this](const Context& ctx, const std::string& name, AsyncTaskObserver& observer) {
          return maintenance_->RunTaskCtx(ctx, name, observer);
        }));
  }
  if (vms->SearchCategoryDetailViewModel) {
    vms->SearchCategoryDetailViewModel->SetDelegate(std::make_shared<searchCategoryDetailDelegate>(*search_));
  }
}

}  // namespace orvanta::core
