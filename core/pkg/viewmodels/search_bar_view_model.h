// The search field above the timeline grid: typed text with debounced suggestions, the fixed
// filters offered on focus, and the filter or suggestion chosen; rendered as `SearchBarState`.
//
// Typing focuses the field, shows the text and clears the chosen type. Text of three or more
// bytes hands a suggestion job to the debouncer (the suggestions shown so far stay); shorter text
// cancels the debouncer, empties the suggestions and searches for the text at once (also when it
// is empty). The job runs once the pause has passed, under a context that ends with the typing
// event's context or when the debouncer cancels its run (a newer keystroke, a selection, submit,
// clear or CancelPending): it publishes once, asks for suggestions, and, unless its context has
// ended meanwhile, shows them and then searches for its text.
//
// Indexes (filterSelected, or a button that reads as a decimal integer with an optional sign) run
// over the filters, then the suggestions; the rendered ids are those indexes. Buttons "clear",
// "focus" and "submit"; any other text is ignored. Submit clears the focus and, unless a filter
// or suggestion is chosen, searches for the text trimmed of white space (the field keeps it).
// SyncNavigationRoute follows the grid's route "/maingrid": without a parameter it clears, with
// one it selects the filter of that type (SelectFilterByType: the filters are fetched anew; none
// of that type publishes nothing).
//
// Locking: the delegate is called without the lock. Events run on the caller's thread, the job on
// the debouncer's thread; the debouncer belongs to the model and is joined by Close and when the
// model is destroyed.
// The typed text is never logged. Thread safety: every operation from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/context.h"
#include "utils/debounce.h"
#include "viewmodels/delegate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

// The pause after the last keystroke before suggestions are asked for.
inline constexpr std::chrono::milliseconds SearchBarDebounce{300};

struct SearchBarItemData {
  std::string Type;         // the filter's kind; matched against the grid route's parameter
  std::string Description;  // shown
  std::string Query;        // the grid query it stands for; not shown
};

// Implemented by the core.
class SearchBarDelegate {
 public:
  virtual ~SearchBarDelegate() = default;
  // Suggestions for text; stops early when ctx ends.
  virtual std::vector<SearchBarItemData> GetSearchAutocomplete(const Context& ctx, const std::string& text) = 0;
  // The fixed filters, in display order.
  virtual std::vector<SearchBarItemData> GetSearchFilter() = 0;
  // Runs query on the timeline grid; an empty text means no search.
  virtual void SearchRequested(const std::string& query) = 0;
};

class SearchBarViewModel {
 public:
  using State = std::shared_ptr<const SearchBarState>;

  // debounce is the pause before suggestions are asked for (SearchBarDebounce in the core).
  explicit SearchBarViewModel(SteadyClock::duration debounce = SearchBarDebounce);
  SearchBarViewModel(const SearchBarViewModel&) = delete;
  SearchBarViewModel& operator=(const SearchBarViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  // Asks a present delegate for the filters, then stores it and takes them only while no filters
  // are held; publishes nothing.
  void SetDelegate(std::shared_ptr<SearchBarDelegate> delegate);

  // textTyped, filterSelected, buttonPressed; no payload: nothing. ctx bounds the suggestion job.
  void HandleEventWithContext(const Context& ctx, const SearchBarEvent& event);
  void HandleEvent(const SearchBarEvent& event) { HandleEventWithContext(Context::Background(), event); }
  // route is a navigation text such as "/maingrid/liked".
  void SyncNavigationRoute(std::string_view route);
  // Selects the first fixed filter of exactly this type and searches its query; false when there
  // is none (then nothing is published, but the filters were replaced).
  bool SelectFilterByType(std::string_view type);
  // Cancels the pending or running suggestion job.
  void CancelPending() { debouncer_.Cancel(); }
  // Cancels and joins the suggestion job; after it typing asks for no suggestions. Idempotent,
  // also from several threads at once. Must not be called from a delegate call.
  void Close() { debouncer_.Close(); }

 private:
  State render() const;
  void handleTyped(const Context& ctx, const std::string& text);
  void suggest(const Context& eventCtx, const Context& runCtx, const std::string& text);
  void handleSelect(int64_t index);
  // Under lock (the holder's): the bar loses its focus and shows item; then notifies and hands the
  // item's query to the delegate.
  void searchFor(std::unique_lock<viewModel<State>> lock, SearchBarItemData item);
  void handleFocus();
  void handleSubmit();
  void handleClear();
  std::vector<SearchBarItemData> filters() const;

  delegateSlot<SearchBarDelegate> delegate_;

  // Guarded by the holder's lock.
  bool focused_ = false;
  std::string description_;
  std::string filterType_;
  std::vector<SearchBarItemData> filterItems_;
  std::vector<SearchBarItemData> autocompleteItems_;

  std::unique_ptr<viewModel<State>> vm_;
  // Last: its jobs are cancelled and joined before the fields they reach are destroyed.
  Debouncer debouncer_;
};

std::shared_ptr<SearchBarViewModel> NewSearchBarViewModel(SteadyClock::duration debounce = SearchBarDebounce);

}  // namespace orvanta::viewmodels
