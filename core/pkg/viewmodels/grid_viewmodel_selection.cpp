// The grid's selection and actions: choosing media by range, id or section, the actions offered
// for the selection, carrying them out through the delegate, the album chooser and share sheet
// requests, and opening an item or the viewer.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/repo.h"
#include "utils/text.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/grid_viewmodel.h"

namespace orvanta::viewmodels {

namespace {

constexpr std::string_view kTrashedQuery = "builtin:query_trashed";
constexpr std::string_view kLikedQuery = "builtin:query_liked";
constexpr std::string_view kHiddenQuery = "builtin:query_hidden";
constexpr std::string_view kUnsortedQuery = "builtin:unsorted";

// A context that ends with ctx and with the grid's own (so that Close stops the work).
struct linkedContext {
  Context ctx;
  CancelFunc cancel;
  CancelHook hook;
};
// Cancelling ctx reaches the result because it is derived from it. Cancelling owner reaches it
// through the hook, since a context has just one parent.
linkedContext linkContexts(const Context& ctx, const Context& owner) {
  auto [linked, cancel] = WithCancel(ctx);
  // The hook holds its own copy of cancel, so moving cancel into the result below does not empty
  // it.
  CancelHook hook = owner.OnCancel([cancel] { cancel(); });
  return {std::move(linked), std::move(cancel), std::move(hook)};
}

}  // namespace

// True means that the event was one of these kinds, not that it had an effect. False leaves it for
// the caller to handle.
bool GridViewModel::handleSelectionEventWithContext(const Context& ctx, const GridViewEvent& event) {
  switch (event.payload_case()) {
    case GridViewEvent::kToggleSelection:
      toggleSelection(event.toggleselection().start(), event.toggleselection().end());
      return true;
    case GridViewEvent::kPerformAction:
      performAction(event.performaction());
      return true;
    case GridViewEvent::kClearSelection:
      clearSelection();
      return true;
    case GridViewEvent::kOpenItem:
      openItem(event.openitem());
      return true;
    case GridViewEvent::kSelectSection:
      selectSection(event.selectsection());
      return true;
    case GridViewEvent::kAddToAlbumResponse: {
      // Read here because the task may run after the event is gone. For the same reason the task
      // captures ctx and the id by value.
      const int64_t albumID = event.addtoalbumresponse();
      // A closed grid starts nothing: the response is dropped with it.
      (void)executor_.Go("grid add album", [this, ctx, albumID](const Context& own) {
        linkedContext linked = linkContexts(ctx, own);
        handleAddToAlbumResponse(linked.ctx, albumID);
        // Ends the derived context as soon as the response is handled, without waiting for ctx or
        // the grid to end.
        linked.cancel();
      });
      return true;
    }
    default:
      return false;
  }
}

// ---- Selection ----

const InViewItem* GridViewModel::cachedItemLocked(int64_t mediaID) const {
  // The id map answers at once when it exists, and a miss there is final. Without it, this const
  // method scans the cache and does not build the map.
  if (cacheByMediaID_) {
    auto it = cacheByMediaID_->find(mediaID);
    return it == cacheByMediaID_->end() ? nullptr : it->second.get();
  }
  for (const auto& [index, entry] : cache_) {
    // A cache entry may carry no media, hence the null check before the id is read.
    if (entry.media && entry.media->id() == mediaID) return entry.media.get();
  }
  return nullptr;
}

// An id is selected when its key is present; the stored value is not consulted. Sorting gives
// callers ascending ids whatever the order of selection.
std::vector<int64_t> GridViewModel::selectedIDsLocked() const {
  std::vector<int64_t> ids;
  ids.reserve(selectedItems_.size());
  for (const auto& [id, selected] : selectedItems_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<int64_t> GridViewModel::SelectedIDs() {
  Lock lock(*vm_);
  return selectedIDsLocked();
}

// Both ends are inclusive visual indexes. Every loaded item in the range flips on its own: if 4 is
// selected and 5 is not, toggling 4 to 5 leaves only 5 selected. Indexes that are not in the cache
// are passed over, and a start beyond the end toggles nothing.
void GridViewModel::toggleSelection(int64_t start, int64_t end) {
  Lock lock(*vm_);
  for (auto it = cache_.lower_bound(start); it != cache_.end() && it->first <= end; ++it) {
    InViewItem* item = it->second.media.get();
    if (!item) continue;
    const bool selected = !selectedItems_.contains(item->id());
    if (selected) {
      selectedItems_[item->id()] = true;
    } else {
      selectedItems_.erase(item->id());
    }
    // The item carries a copy of its selection state for display, so it must change together with
    // selectedItems_.
    item->set_selected(selected);
  }
  notifyLocked(lock);
}

void GridViewModel::toggleSelectionByID(int64_t mediaID) {
  Lock lock(*vm_);
  auto& lookup = lookupLocked();
  auto it = lookup.find(mediaID);
  // An item that is not loaded cannot be toggled this way, and nothing is published.
  if (it == lookup.end()) return;
  const bool selected = !selectedItems_.contains(mediaID);
  if (selected) {
    selectedItems_[mediaID] = true;
  } else {
    selectedItems_.erase(mediaID);
  }
  it->second->set_selected(selected);
  notifyLocked(lock);
}

// Works in three steps: copy the grid's state under the lock, fetch the section's ids without it,
// then lock again to merge them. This lets a section be selected even when only part of it is
// loaded.
void GridViewModel::selectSection(int64_t visualIndex) {
  Lock lock(*vm_);
  const std::string groupingText = gridGroupingText(grouping_);
  const db::GridContext grid = gridContext_;
  const std::optional<gridSectionRange> range = sectionRange(sectionAnchors_, totalCount_, visualIndex);
  // Looked up under the same lock as the range, so both describe the same section.
  const std::optional<size_t> position = sectionAnchorPosition(sectionAnchors_, totalCount_, visualIndex);
  // Chooses between two ways to name the section to the database: by sort order bounds where the
  // query supports it, otherwise by visual indexes.
  const bool bySection = position && supportsSectionBoundedGridQuery(grid.Query, grid.CollectionID, sectionAnchors_);
  std::pair<int64_t, int64_t> sortRange;
  int64_t sectionMediaOffset = 0;
  if (bySection) {
    // The section of media without a capture time has no bucket of its own: it keys below the
    // oldest timed section, as its pages are loaded.
    sortRange = gridSectionSortOrderRange(sectionAnchors_, *position, groupingText);
    sectionMediaOffset = sectionAnchors_[*position].mediaOffset;
  }
  // The query must not hold up other users of the grid, so from here on only the local copies are
  // used.
  lock.unlock();
  if (!range) return;

  auto ids = bySection ? getCollectionGridMediaIDsInSection(grid, groupingText, sortRange.first, sortRange.second,
                                                            sectionMediaOffset)
                       : getGridMediaIDsInVisualRange(grid, groupingText, range->first, range->end);
  if (!ids || ids->empty()) return;  // a failure is logged by the measured query

  lock.lock();
  std::vector<int64_t> added;
  for (int64_t id : *ids) {
    // emplace reports false for an id that is already selected. Selecting a section therefore only
    // adds: a second time nothing is new, and the method returns without notifying.
    if (selectedItems_.emplace(id, true).second) added.push_back(id);
  }
  if (added.empty()) return;
  auto& lookup = lookupLocked();
  for (int64_t id : added) {
    // Media of the section that are not loaded have no item to mark and are selected by id alone.
    if (auto it = lookup.find(id); it != lookup.end()) it->second->set_selected(true);
  }
  notifyLocked(lock);
}

Result<std::vector<int64_t>> GridViewModel::getCollectionGridMediaIDsInSection(const db::GridContext& grid,
                                                                               const std::string& groupingText,
                                                                               int64_t from, int64_t to,
                                                                               int64_t sectionMediaOffset) {
  using IDs = std::vector<int64_t>;
  // The media offset goes into the measurement's attributes only. The bounds from and to alone
  // decide which ids are returned.
  const slog::Attr extra[] = {slog::Int64("section_media_offset", sectionMediaOffset)};
  return measureGridQuery<IDs>(logger_, "GetGridMediaIDsBySection", grid.Query, grid.CollectionID, groupingText, extra,
                               [&]() -> measuredGridQuery<IDs> {
                                 auto ids =
                                     repo_->GetGridQueryMediaIDsInSortOrderRange(Context::Background(), grid, from, to);
                                 std::vector<slog::Attr> attrs;
                                 // The count has to be taken before ids is moved into the result.
                                 // A failed query has no count to report.
                                 if (ids) attrs.push_back(slog::Int64("ids", static_cast<int64_t>(ids->size())));
                                 return {std::move(ids), std::move(attrs)};
                               });
}

// Takes a half-open range of visual indexes, in the same numbering as sectionRange, where headers
// take up positions too. The grouping is passed along because it decides where those headers fall.
Result<std::vector<int64_t>> GridViewModel::getGridMediaIDsInVisualRange(const db::GridContext& grid,
                                                                         const std::string& groupingText, int64_t start,
                                                                         int64_t endExclusive) {
  using IDs = std::vector<int64_t>;
  const slog::Attr extra[] = {slog::Int64("start", start), slog::Int64("end_exclusive", endExclusive)};
  return measureGridQuery<IDs>(logger_, "GetGridMediaIDsInVisualRange", grid.Query, grid.CollectionID, groupingText,
                               extra, [&]() -> measuredGridQuery<IDs> {
                                 auto ids = repo_->GetGridMediaIDsInVisualRange(Context::Background(), grid,
                                                                                groupingText, start, endExclusive);
                                 std::vector<slog::Attr> attrs;
                                 if (ids) attrs.push_back(slog::Int64("ids", static_cast<int64_t>(ids->size())));
                                 return {std::move(ids), std::move(attrs)};
                               });
}

// Clears the ids and the flags on the loaded items together, so the two cannot disagree. The
// caller holds the lock and does the notifying.
void GridViewModel::clearSelectionLocked() {
  selectedItems_.clear();
  for (auto& [id, item] : lookupLocked()) item->set_selected(false);
}

void GridViewModel::clearSelection() {
  Lock lock(*vm_);
  clearSelectionLocked();
  notifyLocked(lock);
}

// ---- Opening ----

void GridViewModel::openItem(int64_t mediaID) {
  bool selecting = false;
  std::shared_ptr<GridDelegate> delegate;
  {
    // The block ends before anything is called: toggleSelectionByID takes the lock itself, and the
    // delegate runs without it. The copied pointer keeps the delegate alive during the call.
    Lock lock(*vm_);
    selecting = !selectedItems_.empty();
    delegate = delegate_;
  }
  if (selecting) {
    toggleSelectionByID(mediaID);  // a tap in selection mode
  } else if (delegate) {
    delegate->OpenItem(mediaID);
  }
}

void GridViewModel::OpenViewerAndNavigateAtMedia(int64_t mediaID) {
  // A closed grid opens nothing.
  (void)executor_.Go("grid viewer",
                     [this, mediaID](const Context& own) { openViewerAndNavigateWithContext(own, mediaID, true); });
}

// Opens the viewer on the media first and navigates afterwards, so the screen finds the viewer
// already pointed at it.
void GridViewModel::openViewerAndNavigateWithContext(const Context& ctx, int64_t mediaID, bool scroll) {
  if (ctx.Done()) return;
  openEmbeddedViewerWithContext(ctx, mediaID, scroll);
  std::shared_ptr<AppViewModel> app;
  {
    Lock lock(*vm_);
    app = appVM_;
  }
  // Opening may take time, so the context is checked again; a grid closed meanwhile does not
  // navigate.
  if (app && !ctx.Done()) app->NavigateTo("/viewer_screen", std::to_string(mediaID), false);
}

void GridViewModel::openEmbeddedViewerWithContext(const Context& ctx, int64_t mediaID, bool scroll) {
  viewer_.openWithContextAndScroll(ctx, mediaID, scroll);
}

// ---- Offered actions ----

std::vector<AvailableActions> GridViewModel::availableActionsLocked() const {
  // The actions are carried out through the delegate, so without one nothing is offered.
  if (!delegate_) return {};
  // The trash view compares the query as it is, untrimmed.
  if (gridContext_.Query == kTrashedQuery) return {UN_TRASH, DELETE_FOREVER};

  const bool album = gridContext_.CollectionID > 0;
  // Media that are not loaded pass every test.
  bool allOwned = true, allLiked = true, allHidden = true;
  // One loaded item that fails a test settles it for the whole selection.
  for (const auto& [id, selected] : selectedItems_) {
    const InViewItem* item = cachedItemLocked(id);
    if (!item) continue;
    allOwned = allOwned && item->ownedbyuser();
    allLiked = allLiked && item->liked();
    allHidden = allHidden && item->hidden();
  }
  // Ownership restricts actions only inside an album; elsewhere the media count as the user's own.
  allOwned = !album || allOwned;
  // In the liked view, and likewise in the hidden view below, membership itself answers the
  // question, whatever the loaded items say.
  allLiked = gridContext_.Query == kLikedQuery || allLiked;
  allHidden = gridContext_.Query == kHiddenQuery || allHidden;

  // The order of the pushes is the order of the result. Two media outside an album, one of them
  // liked and neither hidden, give TRASH, SHARE, LIKE, ADD_TO_ALBUM and HIDE, with UPLOAD after
  // SHARE when it applies.
  std::vector<AvailableActions> out;
  if (allOwned) out.push_back(TRASH);
  out.push_back(SHARE);
  if (shouldShowUploadActionLocked()) out.push_back(UPLOAD);
  // A mixed selection is offered LIKE, since UN_LIKE needs every tested item to be liked. The hide
  // pair below follows the same pattern.
  if (allLiked) {
    out.push_back(UN_LIKE);
  } else if (allOwned) {
    out.push_back(LIKE);
  }
  // An album that the user cannot modify falls to the other branch and offers ADD_TO_ALBUM, like a
  // view that is no album.
  if (album && collectionCanModify_) {
    if (selectedItems_.size() == 1) out.push_back(SET_AS_COVER);
    // From an album the user did not receive, any media can be removed; from a received one, only
    // a selection of the user's own.
    if (allOwned || !collectionReceived_) out.push_back(REMOVE_FROM_ALBUM);
  } else {
    out.push_back(ADD_TO_ALBUM);
  }
  if (allHidden) {
    out.push_back(UN_HIDE);
  } else if (allOwned) {
    out.push_back(HIDE);
  }
  return out;
}

bool GridViewModel::shouldShowUploadActionLocked() const {
  // Nothing selected offers no upload: the delegate need not be asked.
  if (!delegate_ || selectedItems_.empty() || delegate_->AutomaticBackup()) return false;
  // A single item that is not uploaded is enough to offer the action, and the search ends at the
  // first one found.
  return std::ranges::any_of(selectedItems_,
                             [this](const auto& entry) { return selectedItemIsNotUploadedLocked(entry.first); });
}

// The loaded item's icon answers without a database read. Only media outside the cache are looked
// up in the repository, and an id that is not found there counts as nothing to upload.
bool GridViewModel::selectedItemIsNotUploadedLocked(int64_t mediaID) const {
  if (const InViewItem* item = cachedItemLocked(mediaID)) {
    return item->icon() == NOT_UPLOADED || item->icon() == IGNORED;
  }
  const std::optional<db::Medium> m = repo_->FindMediaById(Context::Background(), mediaID);
  if (!m) return false;
  switch (m->State) {
    case db::MediaState::NotQueued:
      return true;
    case db::MediaState::Processing:
    case db::MediaState::Uploading:
    case db::MediaState::Confirming:
      return false;
    default:
      // Of the states not named above, those up to and including Unset in the enum's order count
      // as not uploaded. Reordering the enum would change this result.
      return m->State <= db::MediaState::Unset;
  }
}

// ---- Carrying actions out ----

bool GridViewModel::actionChangesCurrentFilterMembershipLocked(AvailableActions action) const {
  // Trimmed here, so a query with surrounding spaces still matches, unlike in
  // availableActionsLocked.
  const std::string_view query = TrimSpace(gridContext_.Query);
  switch (action) {
    // These make media leave or enter the view whatever the query is, so the grid must be loaded
    // again.
    case TRASH:
    case UN_TRASH:
    case DELETE_FOREVER:
      return true;
    case LIKE:
    case UN_LIKE:
      return query == kLikedQuery;
    case HIDE:
    case UN_HIDE:
      // Hiding can change what any view shows except the trash, where the loaded items are updated
      // in place.
      return query != kTrashedQuery;
    default:
      return false;
  }
}

// Brings the loaded items in line with the action without a reload. Only liking and hiding alter
// fields kept on an item; the other actions change nothing here.
void GridViewModel::applyActionToCachedItemsLocked(const std::vector<int64_t>& ids, AvailableActions action) {
  auto& lookup = lookupLocked();
  for (int64_t id : ids) {
    auto it = lookup.find(id);
    if (it == lookup.end()) continue;
    InViewItem& item = *it->second;
    switch (action) {
      case LIKE:
        item.set_liked(true);
        break;
      case UN_LIKE:
        item.set_liked(false);
        break;
      case HIDE:
        item.set_hidden(true);
        // Newly hidden media are blurred only if the grid is set to blur them, while unhiding
        // always removes the blur.
        item.set_blur(blurHidden_);
        break;
      case UN_HIDE:
        item.set_hidden(false);
        item.set_blur(false);
        break;
      default:
        break;
    }
  }
}

// Copies all it needs under the lock, then runs the delegate call without it and locks again to
// update the grid. Sharing and adding to an album only raise a request and keep the selection,
// because the host must answer first.
void GridViewModel::performAction(AvailableActions action) {
  Lock lock(*vm_);
  const std::vector<int64_t> ids = selectedIDsLocked();
  const std::shared_ptr<GridDelegate> delegate = delegate_;
  const visualRange range = visibleRange_;
  const int64_t albumID = gridContext_.CollectionID;
  const bool canModify = albumID > 0 ? collectionCanModify_ : true;
  lock.unlock();
  // The action arrives in an event and may be a number outside the enum, which is dropped here.
  if (!delegate || !AvailableActions_IsValid(action)) return;

  // The lambdas capture locals by reference. That holds because the operation runs inside this
  // call and is never stored.
  std::function<Error()> operation;
  switch (action) {
    case TRASH:
      operation = [&] { return delegate->TrashItems(ids); };
      break;
    case UN_TRASH:
      operation = [&] { return delegate->UnTrashItems(ids); };
      break;
    case LIKE:
      operation = [&] { return delegate->LikeItems(ids); };
      break;
    case UN_LIKE:
      operation = [&] { return delegate->UnLikeItems(ids); };
      break;
    case HIDE:
      operation = [&] { return delegate->HideItems(ids); };
      break;
    case UN_HIDE:
      operation = [&] { return delegate->UnHideItems(ids); };
      break;
    case ADD_TO_ALBUM:
      requestAddToAlbum(ids);
      return;
    case SHARE:
      requestShare(ids);
      return;
    case UPLOAD:
      operation = [&] { return delegate->AddToBackup(ids); };
      break;
    case REMOVE_FROM_ALBUM:
      // When the condition fails, operation stays empty and the delegate is not called.
      if (albumID > 0 && canModify) operation = [&] { return delegate->RemoveFromCollectionBulk(albumID, ids); };
      break;
    case SET_AS_COVER:
      // A cover is one item, so ids.front() is read only when exactly one is selected.
      if (albumID > 0 && ids.size() == 1 && canModify) {
        operation = [&] { return delegate->SetCollectionCover(albumID, ids.front()); };
      }
      break;
    case DELETE_FOREVER:
      operation = [&]() -> Error {
        for (int64_t id : ids) {
          // Stops at the first failure. With ids 3, 5 and 9 and a failure at 5, 3 is already
          // deleted and 9 is not tried.
          if (Error err = delegate->DeleteItem(id)) return err;
        }
        return {};
      };
      break;
    default:
      return;
  }
  // With nothing selected there is neither a call nor a reload or notification.
  if (ids.empty()) return;
  if (operation) {
    if (Error err = operation()) {
      logger_.Error("error performing action", slog::String("action", AvailableActions_Name(action)), slog::Err(err));
    }
  }

  lock.lock();
  // Decides between loading the range again, when media may enter or leave the view, and patching
  // the loaded items in place, when the view keeps the same media.
  if (actionChangesCurrentFilterMembershipLocked(action)) {
    clearSelectionLocked();
    lock.unlock();
    reloadRangePreservingItemsWithContext(Context::Background(), range.start, range.end);
    return;
  }
  applyActionToCachedItemsLocked(ids, action);
  clearSelectionLocked();
  notifyLocked(lock);
}

// ---- Album chooser and share sheet ----

void GridViewModel::requestShare(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  Lock lock(*vm_);
  // Only the number of items is kept in the request; the ids remain in the selection.
  pendingShare_ = static_cast<int64_t>(ids.size());
  notifyLocked(lock);
}

void GridViewModel::requestAddToAlbum(const std::vector<int64_t>& ids) {
  // An empty request must not be stored, because a count of 0 means that no chooser is pending.
  if (ids.empty()) return;
  Lock lock(*vm_);
  pendingAddToAlbum_ = static_cast<int64_t>(ids.size());
  notifyLocked(lock);
}

// Closes the request and leaves the selection as it was.
void GridViewModel::DismissPendingShare() {
  Lock lock(*vm_);
  pendingShare_ = 0;
  notifyLocked(lock);
}

void GridViewModel::handleAddToAlbumResponse(const Context& ctx, int64_t albumID) {
  if (ctx.Done()) return;
  Lock lock(*vm_);
  // Without a pending request the response is ignored, so a second answer to the same chooser adds
  // nothing.
  if (pendingAddToAlbum_ == 0) return;
  // Ids and delegate are taken while the lock is still held. The later lock.lock() relies on
  // notifyLocked having released it.
  const std::vector<int64_t> ids = selectedIDsLocked();
  const std::shared_ptr<GridDelegate> delegate = delegate_;
  pendingAddToAlbum_ = 0;
  notifyLocked(lock);  // the chooser closes

  // An album id of 0 or less closes the chooser without adding anything, and the selection stays.
  if (albumID <= 0 || !delegate || ids.empty() || ctx.Done()) return;
  if (Error err = delegate->AddToCollectionBulk(albumID, ids)) {
    logger_.Error("error adding to album", slog::Int64("album", albumID), slog::Err(err));
    return;  // the selection stays for another try
  }
  // The media are already added at this point; a cancelled context only skips the update of the
  // grid.
  if (ctx.Done()) return;

  lock.lock();
  if (TrimSpace(gridContext_.Query) == kUnsortedQuery) {
    // The added media belong to an album now and leave this view.
    clearSelectionLocked();
    // Read before unlocking, so the reload covers what is visible now and not what was visible
    // when the chooser opened.
    const visualRange range = visibleRange_;
    lock.unlock();
    reloadRangePreservingItemsWithContext(Context::Background(), range.start, range.end);
    return;
  }
  clearSelectionLocked();
  notifyLocked(lock);
}

Error GridViewModel::handlePendingAddToAlbumResponse(const Context& ctx, int64_t albumID) {
  // The embedded viewer answers when it has a pending request of its own.
  auto [handled, err] = viewer_.handleAddToAlbumResponse(ctx, albumID);
  // A response goes to one receiver only: once the viewer has taken it, the grid's own request
  // stays untouched. For the grid's request a failed add is logged and not returned.
  if (handled) return err;
  handleAddToAlbumResponse(ctx, albumID);
  return {};
}

}  // namespace orvanta::viewmodels
