/*
 * Keeps the search field's state behind the lock of vm_ and turns events, routes and finished
 * suggestion jobs into changes of it. The usual path is to cancel or arm the debouncer, change the
 * fields under the lock, publish, and then call the delegate with the lock free. Filters are
 * fetched before the lock is taken for the same reason. Selections by index and by type meet in
 * searchFor, which takes over the caller's lock.
 */
#include "viewmodels/search_bar_view_model.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/slog.h"
#include "utils/text.h"
#include "viewmodels/app_view_model.h"

namespace orvanta::viewmodels {
namespace {

// A decimal integer with an optional sign, the whole text.
std::optional<int64_t> parseIndex(std::string_view s) {
  // from_chars reads a minus but no plus, so one plus is removed first: "+1" gives 1, "++1" is
  // refused below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow sets ec; leftover text leaves end short, so "1.5", where parsing stops at the dot, is
  // refused too.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void addFilters(google::protobuf::RepeatedPtrField<SearchBarFilter>* out, const std::vector<SearchBarItemData>& items,
                int32_t firstID) {
  int32_t id = firstID;
  for (const SearchBarItemData& item : items) {
    SearchBarFilter* f = out->Add();
    f->set_id(id++);
    f->set_type(item.Type);
    f->set_description(item.Description);
  }
}

}  // namespace

// vm_ is declared after the fields that render reads, so they exist before the callback is handed
// over.
SearchBarViewModel::SearchBarViewModel(SteadyClock::duration debounce)
    : vm_(newViewModel([this] { return render(); })), debouncer_(debounce) {}

std::shared_ptr<SearchBarViewModel> NewSearchBarViewModel(SteadyClock::duration debounce) {
  return std::make_shared<SearchBarViewModel>(debounce);
}

// Takes no lock itself, so the caller must hold that of vm_. A new message is built each time,
// which leaves states handed out earlier unchanged.
SearchBarViewModel::State SearchBarViewModel::render() const {
  auto state = std::make_shared<SearchBarState>();
  state->set_focused(focused_);
  state->set_description(description_);
  state->set_type(filterType_);
  addFilters(state->mutable_filteritems(), filterItems_, 0);
  // Suggestion ids go on where the filters end, matching handleSelect: with 3 filters the first
  // suggestion gets id 3.
  addFilters(state->mutable_autocompleteitems(), autocompleteItems_, static_cast<int32_t>(filterItems_.size()));
  return state;
}

// Calls into the delegate, so call it before locking vm_. Without a delegate the result is empty,
// and callers that store it drop their filters.
std::vector<SearchBarItemData> SearchBarViewModel::filters() const {
  const auto d = delegate_.Get();
  return d ? d->GetSearchFilter() : std::vector<SearchBarItemData>{};
}

void SearchBarViewModel::SetDelegate(std::shared_ptr<SearchBarDelegate> delegate) {
  std::vector<SearchBarItemData> items;
  if (delegate) items = delegate->GetSearchFilter();
  std::lock_guard lock(*vm_);
  delegate_.Set(std::move(delegate));
  if (filterItems_.empty()) filterItems_ = std::move(items);
}

void SearchBarViewModel::HandleEventWithContext(const Context& ctx, const SearchBarEvent& event) {
  switch (event.payload_case()) {
    case SearchBarEvent::kTextTyped:
      handleTyped(ctx, event.texttyped());
      break;
    case SearchBarEvent::kFilterSelected:
      handleSelect(event.filterselected());
      break;
    case SearchBarEvent::kButtonPressed: {
      const std::string& button = event.buttonpressed().button();
      if (button == "clear") {
        handleClear();
      } else if (button == "focus") {
        handleFocus();
      } else if (button == "submit") {
        handleSubmit();
      } else if (const std::optional<int64_t> index = parseIndex(button)) {
        handleSelect(*index);
      }
      break;
    }
    case SearchBarEvent::PAYLOAD_NOT_SET:
      break;
  }
}

void SearchBarViewModel::handleTyped(const Context& ctx, const std::string& text) {
  ChangeScope change(*vm_);
  focused_ = true;
  description_ = text;
  filterType_.clear();
  const auto d = delegate_.Get();
  if (text.size() >= 3) {
    // The job outlives this call, so ctx and text are copied. The raw this holds because
    // debouncer_ is destroyed, and its job joined, before the other members.
    debouncer_.Debounce([this, eventCtx = ctx, text](const Context& runCtx) { suggest(eventCtx, runCtx, text); });
    return;  // publishes at the end of the scope
  }
  debouncer_.Cancel();
  autocompleteItems_.clear();
  change.Notify();
  if (d) d->SearchRequested(text);
}

// Runs on the debouncer's thread. The derived context ends with either parent, and it is checked
// again after the delegate call because the answer may come late.
void SearchBarViewModel::suggest(const Context& eventCtx, const Context& runCtx, const std::string& text) {
  const DerivedContext job = deriveCancelableContext(eventCtx, runCtx);
  const Context& ctx = job.Ctx();
  if (ctx.Done()) return;
  {
    ChangeScope change(*vm_);  // the state as it is
  }
  const auto d = delegate_.Get();
  std::vector<SearchBarItemData> items;
  if (d) items = d->GetSearchAutocomplete(ctx, text);
  if (ctx.Done()) return;
  slog::Default().Debug("Received autocomplete update", slog::Int("autocompletes", static_cast<int>(items.size())));
  {
    ChangeScope change(*vm_);
    autocompleteItems_ = std::move(items);
  }
  if (d && !ctx.Done()) d->SearchRequested(text);
}

// One lock spans the range check and the copy of the item. With 3 filters and 2 suggestions, index
// 4 is autocompleteItems_[1] and 5 is dropped, though the pending job is cancelled even then.
void SearchBarViewModel::handleSelect(int64_t index) {
  debouncer_.Cancel();
  std::unique_lock lock(*vm_);
  const auto n = static_cast<int64_t>(filterItems_.size());
  const auto m = static_cast<int64_t>(autocompleteItems_.size());
  if (index < 0 || index >= n + m) return;
  searchFor(std::move(lock), index < n ? filterItems_[index] : autocompleteItems_[index - n]);
}

// item is a copy because its Query is read after the lock is given up, when another thread may
// already have replaced the lists.
void SearchBarViewModel::searchFor(std::unique_lock<viewModel<State>> lock, SearchBarItemData item) {
  focused_ = false;
  description_ = item.Description;
  filterType_ = item.Type;
  // Detaches the guard without unlocking, so the fields stay protected until notifyChange
  // publishes them.
  lock.release();
  vm_->notifyChange();
  if (const auto d = delegate_.Get()) d->SearchRequested(item.Query);
}

bool SearchBarViewModel::SelectFilterByType(std::string_view type) {
  debouncer_.Cancel();
  std::vector<SearchBarItemData> items = filters();
  std::unique_lock lock(*vm_);
  filterItems_ = std::move(items);
  const SearchBarItemData* found = nullptr;
  for (const SearchBarItemData& f : filterItems_) {
    if (f.Type == type) {
      found = &f;
      break;
    }
  }
  if (!found) return false;
  // found points into filterItems_, which stays valid because the lock is still held while the
  // item is copied.
  searchFor(std::move(lock), *found);
  return true;
}

void SearchBarViewModel::handleFocus() {
  std::vector<SearchBarItemData> items = filters();
  ChangeScope change(*vm_);
  focused_ = true;
  filterItems_ = std::move(items);
}

// Cancelling first keeps a pending job from searching for the same text again. A chosen item
// already ran its query when it was selected, so a set type ends the call.
void SearchBarViewModel::handleSubmit() {
  debouncer_.Cancel();
  std::string type, text;
  {
    ChangeScope change(*vm_);
    focused_ = false;
    type = filterType_;
    text = description_;
  }
  if (!type.empty()) return;
  if (const auto d = delegate_.Get()) d->SearchRequested(std::string(TrimSpace(text)));
}

// The filters stay, and the empty search is sent even if the field was already empty.
void SearchBarViewModel::handleClear() {
  debouncer_.Cancel();
  {
    ChangeScope change(*vm_);
    focused_ = false;
    description_.clear();
    filterType_.clear();
    autocompleteItems_.clear();
  }
  if (const auto d = delegate_.Get()) d->SearchRequested("");
}

void SearchBarViewModel::SyncNavigationRoute(std::string_view route) {
  const Route r{std::string(route)};
  if (r.Name() != "/maingrid") return;
  if (!r.HasParam()) {
    handleClear();
    return;
  }
  SelectFilterByType(r.Param());
}

}  // namespace orvanta::viewmodels
