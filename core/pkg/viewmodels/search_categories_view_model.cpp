/*
 * Backs two screens, the list of search categories and the samples of one category, each with a
 * model that keeps its fields under the lock of its holder vm_ and renders them into a protobuf
 * state. Loads and edits copy what they need under the lock, call the delegate with the lock
 * released, then take it again to store the result and publish. Much can change during that call,
 * so indexer results are matched by run number and sample loads by category id before they touch
 * what is shown.
 */
#include "viewmodels/search_categories_view_model.h"

#include <mutex>
#include <utility>

#include "utils/slog.h"

namespace orvanta::viewmodels {
namespace {

constexpr std::string_view kSeparator = "|||";

void setSample(SearchSampleItem* item, const SearchSampleData& s) {
  item->set_id(s.ID);
  item->set_name(s.Name);
  item->set_item_count(s.ItemCount);
  item->set_thumb_file(s.ThumbFile);
  item->set_media_id(s.MediaID);
  item->set_query(s.Query);
}

// Publishes the change made under lock: from here the holder's notifyChange releases the lock.
template <class VM>
void publish(std::unique_lock<VM>& lock) {
  // release() gives up ownership without unlocking, so the unique_lock's destructor does not
  // unlock a second time after notifyChange has done so. The caller must hold the lock on entry
  // and must not touch guarded fields afterwards.
  VM* vm = lock.release();
  vm->notifyChange();
}

}  // namespace

// ---- Categories -------------------------------------------------------------------------------

SearchCategoriesViewModel::SearchCategoriesViewModel(std::shared_ptr<AppViewModel> app)
    : app_(std::move(app)), vm_(newViewModel([this] { return render(); })) {}

std::shared_ptr<SearchCategoriesViewModel> NewSearchCategoriesViewModel(std::shared_ptr<AppViewModel> app) {
  return std::make_shared<SearchCategoriesViewModel>(std::move(app));
}

// Takes no lock itself: it reads the guarded fields and so counts on the holder calling it with
// the lock held. A new message is built on each call, so later field changes do not reach states
// already handed out.
SearchCategoriesViewModel::State SearchCategoriesViewModel::render() const {
  auto state = std::make_shared<SearchCategoriesState>();
  state->set_is_loading(isLoading_);
  state->set_is_indexer_running(isIndexerRunning_);
  state->set_indexer_finished(indexerFinished_);
  state->set_indexer_total(indexerTotal_);
  state->set_indexer_message(indexerMessage_);
  for (const SearchCategoryData& c : categories_) {
    SearchCategoryItem* item = state->add_categories();
    item->set_id(c.ID);
    item->set_name(c.Name);
    for (const SearchSampleData& s : c.Samples) setSample(item->add_samples(), s);
  }
  state->set_error_message(errorMessage_);
  return state;
}

void SearchCategoriesViewModel::HandleEventWithContext(const Context& ctx, const SearchCategoriesEvent& event) {
  switch (event.payload_case()) {
    case SearchCategoriesEvent::kRefresh:
      if (event.refresh()) {
        bool empty;
        {
          // Only the emptiness test needs the lock; the inner scope drops it because
          // loadWithContextForce takes the same lock.
          std::lock_guard lock(*vm_);
          empty = categories_.empty();
        }
        loadWithContextForce(ctx, empty, true);
      }
      return;
    case SearchCategoriesEvent::kTriggerIndexer:
      if (event.trigger_indexer()) triggerIndexer(ctx);
      return;
    case SearchCategoriesEvent::kCancelIndexer:
      if (event.cancel_indexer()) stopIndexer();
      return;
    case SearchCategoriesEvent::kNavigateToCategory: {
      const SearchCategoryRequest& req = event.navigate_to_category();
      std::string param = req.category_id();
      if (!req.category_name().empty()) {
        param += kSeparator;
        param += req.category_name();
      }
      navigateTo("/searchcategory", param);
      return;
    }
    case SearchCategoriesEvent::kNavigateToGrid:
      navigateTo("/maingrid", event.navigate_to_grid());
      return;
    case SearchCategoriesEvent::PAYLOAD_NOT_SET:
      return;
  }
}

void SearchCategoriesViewModel::navigateTo(std::string_view route, std::string_view param) {
  if (app_) app_->NavigateTo(route, param, false);
}

void SearchCategoriesViewModel::PreloadInBackground() {
  auto err = executor_.Go("search categories preload",
                          [this](const Context& ctx) { loadWithContextForce(ctx, false, false); });
  if (err) slog::Default().Warn("search categories task not started", slog::String("task", "preload"), slog::Err(err));
}

void SearchCategoriesViewModel::SyncNavigationRoute(AppRoute route, std::string_view) {
  if (route == APP_ROUTE_SEARCH_CATEGORIES) loadWithContextForce(Context::Background(), true, false);
}

void SearchCategoriesViewModel::InvalidateCache() {
  std::lock_guard lock(*vm_);
  categoriesLoaded_ = false;
}

// Claims the load under the lock through loadInProgress_, calls the delegate unlocked, then stores
// the outcome under the lock. Once claimed, each way out has to clear loadInProgress_, or later
// loads would stop at that check for good. force skips only the test for current categories, not
// the one for a running load.
void SearchCategoriesViewModel::loadWithContextForce(const Context& ctx, bool showLoading, bool force) {
  if (contextCanceled(ctx)) return;
  std::shared_ptr<SearchCategoriesDelegate> d;
  {
    std::unique_lock lock(*vm_);
    if (categoriesLoaded_ && !force) return;
    if (loadInProgress_) {
      // The running load turns the indicator off when it ends.
      if (showLoading && !isLoading_) {
        isLoading_ = true;
        errorMessage_.clear();
        publish(lock);
      }
      return;
    }
    loadInProgress_ = true;
    // Copied while claiming, so this load keeps its delegate alive and goes on using it even if
    // SetDelegate replaces it meanwhile.
    d = delegate_.Get();
    if (showLoading) {
      isLoading_ = true;
      errorMessage_.clear();
      publish(lock);
    }
  }
  if (!d) {
    ChangeScope change(*vm_);
    loadInProgress_ = false;
    isLoading_ = false;
    if (showLoading) categories_.clear();
    return;
  }
  Result<std::vector<SearchCategoryData>> loaded = [&] {
    try {
      return d->LoadSearchCategories();
    } catch (...) {
      std::lock_guard lock(*vm_);
      loadInProgress_ = false;  // a later load can still start
      isLoading_ = false;
      throw;
    }
  }();
  if (contextCanceled(ctx)) {
    std::lock_guard lock(*vm_);
    loadInProgress_ = false;
    isLoading_ = false;
    return;
  }
  // One change scope covers flags and data, so observers see the indicator go off together with
  // the new list or the error. After a failure categoriesLoaded_ keeps its value: if it was false,
  // the next route sync or preload tries again.
  ChangeScope change(*vm_);
  loadInProgress_ = false;
  isLoading_ = false;
  if (!loaded) {
    errorMessage_ = loaded.error().Text();
    return;
  }
  categories_ = std::move(*loaded);
  categoriesLoaded_ = true;
  errorMessage_.clear();
}

void SearchCategoriesViewModel::triggerIndexer(const Context& ctx) {
  if (contextCanceled(ctx)) return;
  const auto d = delegate_.Get();
  // Derived before the lock is taken and, when unused, destroyed after it is released.
  auto run = std::make_shared<DerivedContext>(deriveCancelableContext(ctx, executor_.Ctx()));
  uint64_t number;
  {
    std::unique_lock lock(*vm_);
    if (isIndexerRunning_ || !d) return;
    // Numbers start at 1 and grow with each run. If run 1 is stopped and run 2 started, a late
    // report from run 1 finds number 2 in cancelIndexer_ and is dropped.
    number = ++runCount_;
    isIndexerRunning_ = true;
    indexerFinished_ = 0;
    indexerTotal_ = 0;
    indexerMessage_.clear();
    // Stored and published before the task goes to the executor, so a stop can already find the
    // run and its first progress report cannot come ahead of the running state.
    cancelIndexer_ = indexerRun{number, run};
    publish(lock);
  }
  // The task holds its own references to the derived context and the delegate, so neither a stop
  // that drops cancelIndexer_ nor a SetDelegate call can destroy them while RunIndexer works.
  auto err = executor_.Go("search indexer run", [this, number, run, d](const Context&) {
    Error runErr = d->RunIndexer(run->Ctx(), [this, number](const IndexerProgress& p) {
      std::unique_lock lock(*vm_);
      if (!cancelIndexer_ || cancelIndexer_->number != number) return;  // a stopped run's late report
      indexerFinished_ = p.Finished;
      indexerTotal_ = p.Total;
      indexerMessage_ = p.Message;
      publish(lock);
    });
    finishIndexer(number, runErr, *run);
  });
  if (!err) return;
  slog::Default().Warn("search categories task not started", slog::String("task", "indexer"), slog::Err(err));
  std::shared_ptr<DerivedContext> mine;
  std::unique_lock lock(*vm_);
  // The start was already published, so a refused task must be rolled back. A stop, and even a
  // newer trigger, may have come in since the lock was released; then the state is no longer this
  // run's to reset.
  if (!cancelIndexer_ || cancelIndexer_->number != number) return;
  mine = std::move(cancelIndexer_->ctx);
  cancelIndexer_.reset();
  isIndexerRunning_ = false;
  publish(lock);
}

// Whichever comes first, this or a stop, clears cancelIndexer_, so an end that comes after a stop
// finds it empty or holding another number. The progress counters stay as last reported: a run
// that ends at 3 of 10 still shows 3/10 while idle.
void SearchCategoriesViewModel::finishIndexer(uint64_t number, const Error& err, const DerivedContext& run) {
  const bool cancelled = contextCanceled(run.Ctx());
  {
    std::shared_ptr<DerivedContext> mine;  // released after the lock
    std::unique_lock lock(*vm_);
    // A run that is no longer the current one was stopped: the stop already cleared the state,
    // which may by now belong to a newer run.
    if (!cancelIndexer_ || cancelIndexer_->number != number) return;
    mine = std::move(cancelIndexer_->ctx);
    cancelIndexer_.reset();
    isIndexerRunning_ = false;
    if (err && !cancelled) errorMessage_ = err.Text();
    publish(lock);
  }
  // The core marks the categories as not current when a run ends, so this fetches the new samples.
  if (!cancelled) loadWithContextForce(run.Ctx(), false, false);
}

void SearchCategoriesViewModel::stopIndexer() {
  std::optional<indexerRun> run;
  {
    ChangeScope change(*vm_);
    // Moving from an optional leaves it engaged, and number is merely copied by the move. Without
    // the reset() a late report of the stopped run would still match and bring its progress back.
    run = std::move(cancelIndexer_);
    cancelIndexer_.reset();
    isIndexerRunning_ = false;
    indexerMessage_.clear();
    indexerFinished_ = 0;
    indexerTotal_ = 0;
  }
  if (run && run->ctx) run->ctx->Cancel();
}

// ---- Category detail --------------------------------------------------------------------------

SearchCategoryDetailViewModel::SearchCategoryDetailViewModel(std::shared_ptr<AppViewModel> app)
    : app_(std::move(app)), vm_(newViewModel([this] { return render(); })) {}

std::shared_ptr<SearchCategoryDetailViewModel> NewSearchCategoryDetailViewModel(std::shared_ptr<AppViewModel> app) {
  return std::make_shared<SearchCategoryDetailViewModel>(std::move(app));
}

SearchCategoryDetailViewModel::State SearchCategoryDetailViewModel::render() const {
  auto state = std::make_shared<SearchCategoryDetailState>();
  state->set_is_loading(isLoading_);
  state->set_category_id(categoryID_);
  state->set_category_name(categoryName_);
  for (const SearchSampleData& s : samples_) setSample(state->add_samples(), s);
  for (const int64_t id : selectedIDs_) state->add_selected_ids(id);
  state->set_error_message(errorMessage_);
  return state;
}

void SearchCategoryDetailViewModel::HandleEventWithContext(const Context& ctx, const SearchCategoryDetailEvent& event) {
  switch (event.payload_case()) {
    case SearchCategoryDetailEvent::kToggleSelection: {
      ChangeScope change(*vm_);
      const int64_t id = event.toggle_selection();
      // erase returns how many ids it removed: 1 means the id was selected and is now off, 0 means
      // it was not and gets inserted.
      if (selectedIDs_.erase(id) == 0) selectedIDs_.insert(id);
      return;
    }
    case SearchCategoryDetailEvent::kUnselectAll:
      if (event.unselect_all()) {
        ChangeScope change(*vm_);
        selectedIDs_.clear();
      }
      return;
    case SearchCategoryDetailEvent::kMergePersons:
      if (event.merge_persons()) mergePersons();
      return;
    case SearchCategoryDetailEvent::kNavigateBack:
      if (event.navigate_back() && app_) app_->NavigateTo("/searchcategories", "", false);
      return;
    case SearchCategoryDetailEvent::kNavigateToGrid:
      if (app_) app_->NavigateTo("/maingrid", event.navigate_to_grid(), false);
      return;
    case SearchCategoryDetailEvent::kUpdateSample:
      renameSample(event.update_sample().sample_id(), event.update_sample().new_name());
      return;
    case SearchCategoryDetailEvent::kLoadCategory:
      loadSamplesWithContext(ctx, event.load_category().category_id(), event.load_category().category_name());
      return;
    case SearchCategoryDetailEvent::PAYLOAD_NOT_SET:
      return;
  }
}

void SearchCategoryDetailViewModel::SyncNavigationRoute(AppRoute route, std::string_view param) {
  if (route != APP_ROUTE_SEARCH_CATEGORY_DETAIL) return;
  std::string_view id = param, name;
  // With "person|||A|||B" find gives 6, so id is the first six characters and name starts at 6 + 3
  // = 9, which leaves "A|||B". Without a separator name stays empty.
  if (const std::size_t at = param.find(kSeparator); at != std::string_view::npos) {
    id = param.substr(0, at);
    name = param.substr(at + kSeparator.size());
  }
  loadSamplesWithContext(Context::Background(), std::string(id), std::string(name));
}

void SearchCategoryDetailViewModel::InvalidateCache() {
  std::map<std::string, std::vector<SearchSampleData>> old;  // freed after the lock is released
  std::lock_guard lock(*vm_);
  old.swap(samplesCache_);
}

// Switches the screen to the category at once, then fills it from the cache or the delegate. A
// cache hit is served inside the first change scope and publishes one state; a miss publishes one
// with the indicator and, unless ctx ends, another after the delegate returns.
void SearchCategoryDetailViewModel::loadSamplesWithContext(const Context& ctx, const std::string& id,
                                                           const std::string& name) {
  if (contextCanceled(ctx)) return;
  std::shared_ptr<SearchCategoryDetailDelegate> d;
  {
    ChangeScope change(*vm_);
    categoryID_ = id;
    categoryName_ = name;
    selectedIDs_.clear();
    errorMessage_.clear();
    if (const auto it = samplesCache_.find(id); it != samplesCache_.end()) {
      isLoading_ = false;
      samples_ = it->second;
      return;
    }
    isLoading_ = true;  // the samples shown so far stay until the load ends
    d = delegate_.Get();
  }
  if (!d) {
    ChangeScope change(*vm_);
    isLoading_ = false;
    samples_.clear();
    return;
  }
  Result<std::vector<SearchSampleData>> loaded = d->LoadSearchSamples(id);
  if (contextCanceled(ctx)) return;
  ChangeScope change(*vm_);
  // Copied rather than moved, because the same vector may be moved into samples_ below.
  if (loaded) samplesCache_.insert_or_assign(id, *loaded);
  // A load that another category's load overtook fills the cache only: its samples would
  // otherwise show under the other category.
  if (categoryID_ != id) return;
  isLoading_ = false;
  if (!loaded) {
    errorMessage_ = loaded.error().Text();
    return;
  }
  samples_ = std::move(*loaded);
  errorMessage_.clear();
}

// Takes the selection and the category as one snapshot under the lock, so the merge and the reload
// after it use values that belong together. The selection is emptied before the delegate is
// called, so a failed merge leaves nothing selected.
void SearchCategoryDetailViewModel::mergePersons() {
  std::vector<int64_t> ids;
  std::string id, name;
  std::shared_ptr<SearchCategoryDetailDelegate> d;
  {
    std::unique_lock lock(*vm_);
    if (selectedIDs_.empty()) return;
    ids.assign(selectedIDs_.begin(), selectedIDs_.end());
    id = categoryID_;
    name = categoryName_;
    d = delegate_.Get();
    isLoading_ = true;
    selectedIDs_.clear();
    errorMessage_.clear();
    publish(lock);
  }
  if (!d) {
    ChangeScope change(*vm_);
    isLoading_ = false;
    return;
  }
  if (Error err = d->MergePersons(ids)) {
    ChangeScope change(*vm_);
    isLoading_ = false;
    errorMessage_ = err.Text();
    return;
  }
  loadSamplesWithContext(Context::Background(), id, name);
}

void SearchCategoryDetailViewModel::renameSample(int64_t sampleID, const std::string& newName) {
  std::string id, name;
  std::shared_ptr<SearchCategoryDetailDelegate> d;
  {
    ChangeScope change(*vm_);  // publishes the unchanged state
    d = delegate_.Get();
    id = categoryID_;
    name = categoryName_;
  }
  if (!d) return;
  if (Error err = d->RenameSearchSample(sampleID, newName)) {
    ChangeScope change(*vm_);
    errorMessage_ = err.Text();
    return;
  }
  // This looks in samplesCache_ like any other load, so the new name shows only if the cache was
  // emptied before RenameSearchSample returned.
  loadSamplesWithContext(Context::Background(), id, name);
}

}  // namespace orvanta::viewmodels
