// The search overview: the categories of search suggestions with their samples, the manual
// indexer run, and the detail screen of one category; rendered as `SearchCategoriesState` and
// `SearchCategoryDetailState`.
//
// Categories (SearchCategoriesViewModel)
// - Loads are kept to one at a time: a load asked for while another runs only turns the loading
//   indicator on (when it is wanted and not shown yet); the running load turns it off. The
//   categories stay current until InvalidateCache; then the next route sync (with the indicator),
//   preload (without it), refresh (forced; the indicator only while no categories are held) or
//   finished indexer run (without it) loads them again. A load whose context ends while the
//   delegate works publishes nothing but clears its flags. A failed load keeps the categories
//   shown and publishes the error's text.
// - An indexer run starts only when none is under way and a delegate is set; its context is
//   derived from the event's and also ends when the model is closed. Progress is published as it
//   arrives. A stop clears the progress and cancels the run; each run's completion and progress
//   touch the state only while it is still the current run, so a stopped run that ends late
//   leaves a newer run alone. A finished run that was not cancelled shows its error (if any) and
//   reloads the categories when they are not current.
// - Events: "refresh", "trigger_indexer" and "cancel_indexer" act only when true;
//   "navigate_to_category" goes to "/searchcategory" with the parameter id, or id + "|||" + name
//   when the name is not empty; "navigate_to_grid" goes to "/maingrid" with the text. Navigation
//   never resets the back stack.
// - The run and the preload run on an executor the model owns; Close (and the destructor)
//   cancels and joins them, after which nothing starts.
//
// Category detail (SearchCategoryDetailViewModel)
// - Samples are cached per category id until InvalidateCache; a cached category is shown at once
//   without the delegate. Every category load and every merge empties the selection. A load whose
//   context ends while the delegate works publishes nothing.
// - The route parameter splits at the first "|||" into id and name (the name keeps any later
//   separator); without a separator it is the id alone.
// - Merge and rename reload the category from the delegate on success (the core has emptied the
//   cache) and show the error's text on failure; rename leaves the loading flag alone.
// - Work runs on the caller's thread.
//
// Both: InvalidateCache publishes nothing; delegate calls never run with the model's lock held.
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"
#include "utils/executor.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/delegate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

// One sample entry of a category: a label or a person.
struct SearchSampleData {
  int64_t ID = 0;
  std::string Name;
  int32_t ItemCount = 0;
  std::string ThumbFile;  // address of its thumbnail (a person's face image)
  int64_t MediaID = 0;    // local id of the thumbnail's medium
  std::string Query;      // the grid query that shows its media
};

// A category with its samples; the core uses the ids "person", "location", "text", "things", "years".
struct SearchCategoryData {
  std::string ID;
  std::string Name;
  std::vector<SearchSampleData> Samples;
};

struct IndexerProgress {
  int32_t Finished = 0;
  int32_t Total = 0;
  std::string Message;
};

using IndexerProgressFunc = std::function<void(const IndexerProgress&)>;

// Implemented by the core; called without the model's lock.
class SearchCategoriesDelegate {
 public:
  virtual ~SearchCategoriesDelegate() = default;
  // The categories with their samples, in display order.
  virtual Result<std::vector<SearchCategoryData>> LoadSearchCategories() = 0;
  // Runs the search indexer until done or ctx ends, reporting progress from its own threads
  // whenever a value changes; returns when the run has ended.
  virtual Error RunIndexer(const Context& ctx, IndexerProgressFunc progress) = 0;
};

// Implemented by the core; called without the model's lock.
class SearchCategoryDetailDelegate {
 public:
  virtual ~SearchCategoryDetailDelegate() = default;
  virtual Result<std::vector<SearchSampleData>> LoadSearchSamples(const std::string& categoryID) = 0;
  // On success the core has emptied the caches of both models.
  virtual Error MergePersons(const std::vector<int64_t>& ids) = 0;
  virtual Error RenameSearchSample(int64_t id, const std::string& name) = 0;
};

class SearchCategoriesViewModel {
 public:
  using State = std::shared_ptr<const SearchCategoriesState>;

  explicit SearchCategoriesViewModel(std::shared_ptr<AppViewModel> app);
  ~SearchCategoriesViewModel() { Close(); }
  SearchCategoriesViewModel(const SearchCategoriesViewModel&) = delete;
  SearchCategoriesViewModel& operator=(const SearchCategoriesViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  void SetDelegate(std::shared_ptr<SearchCategoriesDelegate> delegate) { delegate_.Set(std::move(delegate)); }
  // Cancels and joins the indexer run and the preload; idempotent, also from several threads at
  // once. Must not be called from a delegate call or a callback of this model.
  void Close() { executor_.Close(); }

  // Dispatches on the payload (see the top of this file); no payload: nothing. Runs on the
  // caller's thread except the indexer run.
  void HandleEventWithContext(const Context& ctx, const SearchCategoriesEvent& event);
  void HandleEvent(const SearchCategoriesEvent& event) { HandleEventWithContext(Context::Background(), event); }
  // Loads the categories in the background, without the indicator, when they are not current.
  void PreloadInBackground();
  // For APP_ROUTE_SEARCH_CATEGORIES only: loads the categories with the indicator when they are
  // not current.
  void SyncNavigationRoute(AppRoute route, std::string_view param);
  // Marks the categories as not current; publishes nothing.
  void InvalidateCache();
  // Stops a running indexer run, as the "cancel_indexer" event does.
  void CancelPendingWork() { stopIndexer(); }

 private:
  // The cancellation of the current indexer run, with the number that ties completions to it.
  struct indexerRun {
    uint64_t number = 0;
    std::shared_ptr<DerivedContext> ctx;
  };

  State render() const;
  void loadWithContextForce(const Context& ctx, bool showLoading, bool force);
  void triggerIndexer(const Context& ctx);
  // On the run's thread when RunIndexer has returned.
  void finishIndexer(uint64_t number, const Error& err, const DerivedContext& run);
  void stopIndexer();
  void navigateTo(std::string_view route, std::string_view param);

  const std::shared_ptr<AppViewModel> app_;
  delegateSlot<SearchCategoriesDelegate> delegate_;

  // Guarded by the holder's lock.
  bool isLoading_ = false;
  bool isIndexerRunning_ = false;
  bool loadInProgress_ = false;
  int32_t indexerFinished_ = 0, indexerTotal_ = 0;
  std::string indexerMessage_;
  std::vector<SearchCategoryData> categories_;
  bool categoriesLoaded_ = false;
  std::string errorMessage_;
  std::optional<indexerRun> cancelIndexer_;
  uint64_t runCount_ = 0;

  std::unique_ptr<viewModel<State>> vm_;
  // Last: its threads are joined before the fields they reach are destroyed.
  Executor executor_;
};

std::shared_ptr<SearchCategoriesViewModel> NewSearchCategoriesViewModel(std::shared_ptr<AppViewModel> app);

class SearchCategoryDetailViewModel {
 public:
  using State = std::shared_ptr<const SearchCategoryDetailState>;

  explicit SearchCategoryDetailViewModel(std::shared_ptr<AppViewModel> app);
  SearchCategoryDetailViewModel(const SearchCategoryDetailViewModel&) = delete;
  SearchCategoryDetailViewModel& operator=(const SearchCategoryDetailViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  void SetDelegate(std::shared_ptr<SearchCategoryDetailDelegate> delegate) { delegate_.Set(std::move(delegate)); }

  // "toggle_selection", "unselect_all" (true only), "merge_persons" (true only), "navigate_back"
  // (true only, to "/searchcategories"), "navigate_to_grid", "update_sample" (rename),
  // "load_category" (under ctx); no payload: nothing.
  void HandleEventWithContext(const Context& ctx, const SearchCategoryDetailEvent& event);
  void HandleEvent(const SearchCategoryDetailEvent& event) { HandleEventWithContext(Context::Background(), event); }
  // For APP_ROUTE_SEARCH_CATEGORY_DETAIL only: loads the category that param names.
  void SyncNavigationRoute(AppRoute route, std::string_view param);
  // Empties the per-category sample cache; publishes nothing.
  void InvalidateCache();

 private:
  State render() const;
  void loadSamplesWithContext(const Context& ctx, const std::string& id, const std::string& name);
  void mergePersons();
  void renameSample(int64_t id, const std::string& name);

  const std::shared_ptr<AppViewModel> app_;
  delegateSlot<SearchCategoryDetailDelegate> delegate_;

  // Guarded by the holder's lock.
  bool isLoading_ = false;
  std::string categoryID_, categoryName_;
  std::vector<SearchSampleData> samples_;
  std::map<std::string, std::vector<SearchSampleData>> samplesCache_;
  std::set<int64_t> selectedIDs_;
  std::string errorMessage_;

  std::unique_ptr<viewModel<State>> vm_;
};

std::shared_ptr<SearchCategoryDetailViewModel> NewSearchCategoryDetailViewModel(std::shared_ptr<AppViewModel> app);

}  // namespace orvanta::viewmodels
