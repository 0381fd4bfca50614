/*
 * Runs the viewer that shows one medium of a grid among its neighbouring pages. Its state is
 * guarded by the grid's lock; the slow loading for an open or a navigation runs with that lock
 * released, so each such operation carries a token and stores its result only if no newer one has
 * begun. An open publishes the current page first and its surroundings in a second task. A change
 * tells the grid's observers and then ViewerViewModel, which renders the shared state under the
 * grid's lock. Positions are either visual, counting section headers, or media indexes, which
 * leave them out.
 */
#include "viewmodels/viewer_viewmodel.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_set>
#include <utility>

#include "db/repo.h"
#include "utils/scope_exit.h"
#include "utils/text.h"
#include "viewmodels/grid_viewmodel.h"

namespace orvanta::viewmodels {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

int64_t millisSince(SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Asks the delegate to prepare each medium's large picture, in order, each once; stops once ctx
// is cancelled.
void prefetchViewerMediaWithContext(const Context& ctx, GridDelegate* delegate, const std::vector<int64_t>& ids) {
  if (ctx.Done() || !delegate) return;
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids) {
    if (ctx.Done()) return;
    if (id == 0 || !seen.insert(id).second) continue;
    delegate->PrefetchViewerMedia(id);
  }
}

// The pages before and after the current one in a window for a direction.
std::pair<int64_t, int64_t> windowSides(int direction) {
  // Moving loads 2 + 1 + 8 = 11 pages, eight of them ahead; a direction of 0 loads 4 + 1 + 4 = 9.
  // viewerPrefetchIDsFromPageItems walks the same distances, so a change here needs one there, or
  // the prefetch stops short of the window or looks for pages it lacks.
  if (direction > 0) return {2, 8};
  if (direction < 0) return {8, 2};
  return {4, 4};
}

}  // namespace

std::vector<ViewerSearchLabel> labelsToProto(const std::vector<ViewerLabelData>& labels) {
  std::vector<ViewerSearchLabel> out;
  out.reserve(labels.size());
  for (const ViewerLabelData& l : labels) {
    ViewerSearchLabel& p = out.emplace_back();
    p.set_id(l.ID);
    p.set_type(l.Type);
    p.set_value(l.Value);
  }
  return out;
}

// Without a delegate the page is a placeholder that keeps the caller's mediaType and counts as
// loading. With one, the type comes from the page source and the argument is ignored.
viewerPageItem buildViewerPageItem(GridDelegate* delegate, int64_t id, int64_t mediaIndex, bool blurHidden,
                                   int64_t mediaType) {
  viewerPageItem out;
  out.id = id;
  ViewerPageItem& page = out.page;
  page.set_mediaindex(mediaIndex);
  page.set_mediaid(id);
  if (!delegate) {
    page.set_mediatype(mediaType);
    page.set_loading(true);
    return out;
  }
  const ViewerPageSource source = delegate->GetViewerPageSource(id);
  const ViewerItemInfo item = delegate->GetItem(id);
  page.set_mediaurl(delegate->GetMediaUrl(id));
  page.set_mediatype(source.MediaType);
  page.set_loading(source.Loading);
  page.set_medialocator(source.MediaLocator);
  page.set_duration(source.Duration);
  page.set_isliked(item.Liked);
  page.set_istrashed(item.State == db::MediaState::Trashed);
  page.set_ishidden(item.Hidden);
  page.set_mediaownedbyuser(item.OwnedByMe);
  page.set_blur(blurHidden && item.Hidden);
  return out;
}

// Returns the current page's id, then those of the pages ahead, then those behind. With m = 10 and
// direction 1 that is 10, 11 to 18, then 9 and 8; an index that has no page, such as one past the
// end, is skipped.
std::vector<int64_t> viewerPrefetchIDsFromPageItems(const std::vector<viewerPageItem>& pages, int64_t m,
                                                    int direction) {
  std::map<int64_t, int64_t> byIndex;  // media index -> medium; the later page wins
  for (const viewerPageItem& p : pages) byIndex[p.page.mediaindex()] = p.page.mediaid();
  std::vector<int64_t> out;
  auto take = [&](int64_t index) {
    auto it = byIndex.find(index);
    if (it != byIndex.end() && it->second != 0) out.push_back(it->second);
  };
  auto run = [&](int64_t step, int64_t n) {
    for (int64_t k = 1; k <= n; ++k) take(m + step * k);
  };
  take(m);
  if (direction > 0) {
    run(+1, 8);
    run(-1, 2);
  } else if (direction < 0) {
    run(-1, 8);
    run(+1, 2);
  } else {
    run(+1, 4);
    run(-1, 4);
  }
  return out;
}

// ---- Navigation tokens ----

viewerViewModel::navigation viewerViewModel::beginNavigationLocked(const Context& ctx) {
  // One navigation is current at a time. The older one is cancelled and also outdated by the new
  // token, because its work may already be past its last cancellation check. A copy of cancel
  // stays in navigationCancel_ so that the next navigation can stop this one.
  cancelNavigationLocked();
  ++navigationSeq_;
  auto [child, cancel] = WithCancel(ctx);
  navigationCancel_ = cancel;
  return {.ctx = std::move(child), .cancel = std::move(cancel), .token = navigationSeq_};
}

void viewerViewModel::cancelNavigationLocked() {
  if (navigationCancel_) (*navigationCancel_)();
  navigationCancel_.reset();
}

void viewerViewModel::finishNavigation(const CancelFunc& cancel, int64_t token) {
  cancel();
  Lock lock(*grid_.vm_);
  // A newer navigation may have stored its own cancel by now; clearing it here would leave that
  // one impossible to cancel. This takes the grid lock, so the caller must not hold it.
  if (token == navigationSeq_) navigationCancel_.reset();
}

void viewerViewModel::notify(Lock& lock) {
  // notifyLocked has to release the grid lock, since notifyViewerChanged takes it again. After
  // this call state_ is no longer guarded.
  grid_.notifyLocked(lock);
  grid_.notifyViewerChanged();
}

// ---- Opening ----

void viewerViewModel::openWithContextAndScroll(const Context& ctx, int64_t id, bool scroll) {
  // First stage of an open: publishes the medium as a single page without waiting for its
  // neighbours, then hands the same navigation to finishOpenWindow.
  const SteadyTime started = std::chrono::steady_clock::now();
  if (ctx.Done()) return;
  std::optional<navigation> nav;
  bool handedOn = false;  // the second stage finishes the navigation
  // Declared before the lock, so it is destroyed after it: finishNavigation takes the grid lock
  // and must run once this one is gone. It does nothing on a return before nav is set.
  OnExit finish([&] {
    if (nav && !handedOn) finishNavigation(nav->cancel, nav->token);
  });

  Lock lock(*grid_.vm_);
  nav = beginNavigationLocked(ctx);
  std::optional<int64_t> visual = grid_.findVisualIndexOfMediaLocked(id);
  const db::GridContext shown = grid_.gridContext_;
  const std::string groupingText = gridGroupingText(grid_.grouping_);
  const bool canModify = shown.CollectionID == 0 || grid_.collectionCanModify_;
  const bool blurHidden = grid_.blurHidden_;
  const std::shared_ptr<GridDelegate> delegate = grid_.delegate_;
  lock.unlock();
  if (!delegate || nav->ctx.Done()) return;

  if (!visual) {
    auto found = grid_.repo_->GetGridMediaVisualIndex(nav->ctx, shown, groupingText, id);
    if (!found || !found->Found) return;
    visual = found->Index;
  }
  lock.lock();
  const int64_t mediaIndex = grid_.visualToMediaIndexLocked(*visual);
  lock.unlock();

  const ViewerItemInfo item = delegate->GetItem(id);
  std::optional<ViewerMetaData> metaData = delegate->GetMetaData(id);
  const std::vector<ViewerLabelData> labels = delegate->GetViewerLabels(id);
  const bool automaticBackup = delegate->AutomaticBackup();
  viewerPageItem page = buildViewerPageItem(delegate.get(), id, mediaIndex, blurHidden, 0);

  lock.lock();
  // Checked in the same hold of the lock as the writes, so no newer navigation can begin between
  // the check and the update. The context covers a cancelled caller, the token a navigation or
  // same-item request that came later.
  if (nav->ctx.Done() || nav->token != navigationSeq_) return;
  state_.open = true;
  state_.collectionID = shown.CollectionID;
  state_.currentID = id;
  state_.currentVisual = *visual;
  state_.prevID = state_.prevVisual = state_.nextID = state_.nextVisual = 0;
  state_.itemInfo = item;
  state_.metaData = std::move(metaData);
  state_.labels = labelsToProto(labels);
  state_.canModifyCol = canModify;
  state_.automaticBackup = automaticBackup;
  state_.pageItems.clear();
  state_.pageItems.push_back(std::move(page));
  if (scroll) {
    grid_.pendingScrollIndex_ = *visual;
    grid_.pendingScrollAnchor_ = PENDING_SCROLL_ANCHOR_CENTER;
    ++grid_.pendingScrollSeq_;
  }
  notify(lock);
  grid_.logger_.Info("viewer open: current item ready", slog::Int64("id", id),
                     slog::Int64("elapsedMs", millisSince(started)));

  const navigation second = *nav;
  const int64_t v = *visual;
  Error err = grid_.goViewerTask("viewer window", nav->ctx,
                                 [this, second, delegate, id, v, mediaIndex, started](const Context& windowCtx) {
                                   finishOpenWindow({.ctx = windowCtx, .cancel = second.cancel, .token = second.token},
                                                    delegate, id, v, mediaIndex, started);
                                 });
  // If the task could not be started nobody else would finish the navigation, so this function
  // keeps that duty.
  handedOn = !err;
}

void viewerViewModel::finishOpenWindow(const navigation& nav, std::shared_ptr<GridDelegate> delegate, int64_t id,
                                       int64_t visual, int64_t mediaIndex, SteadyTime started) {
  OnExit finish([&] { finishNavigation(nav.cancel, nav.token); });
  if (nav.ctx.Done()) return;
  const SteadyTime windowStarted = std::chrono::steady_clock::now();
  const GridViewModel::adjacentViewerIDs adjacent = grid_.loadAdjacentViewerIDs(nav.ctx, visual);
  std::vector<viewerPageItem> pages = grid_.loadViewerPageItems(nav.ctx, delegate.get(), visual, 0);
  prefetchViewerMediaWithContext(nav.ctx, delegate.get(), viewerPrefetchIDsFromPageItems(pages, mediaIndex, 0));
  if (nav.ctx.Done()) return;

  Lock lock(*grid_.vm_);
  // The viewer may have been closed or moved to another medium while the window was loading; the
  // result is then dropped.
  if (nav.ctx.Done() || nav.token != navigationSeq_ || !state_.open || state_.currentID != id) return;
  state_.prevID = adjacent.prevID;
  state_.prevVisual = adjacent.prevVisual;
  state_.nextID = adjacent.nextID;
  state_.nextVisual = adjacent.nextVisual;
  const auto loaded = static_cast<int64_t>(pages.size());
  // An empty load keeps the single page from the first stage; without it renderLocked would fall
  // back to a bare loading page.
  if (!pages.empty()) state_.pageItems = std::move(pages);
  notify(lock);
  grid_.logger_.Info("viewer open: window loaded", slog::Int64("id", id), slog::Int64("pageItems", loaded),
                     slog::Int64("windowMs", millisSince(windowStarted)), slog::Int64("totalMs", millisSince(started)));
}

// ---- Navigating and closing ----

void viewerViewModel::navigateWithContext(const Context& ctx, int64_t id) {
  if (ctx.Done()) return;
  std::optional<navigation> nav;
  OnExit finish([&] {
    if (nav) finishNavigation(nav->cancel, nav->token);
  });

  Lock lock(*grid_.vm_);
  if (!state_.open) return;
  // Asking for the item already shown withdraws a navigation on its way elsewhere. The new number
  // also rejects work that has passed its last cancellation check.
  if (id == state_.currentID) {
    cancelNavigationLocked();
    ++navigationSeq_;
    return;
  }
  nav = beginNavigationLocked(ctx);

  int64_t target = 0;
  int direction = 0;
  bool findPrev = true;
  bool findNext = true;
  int64_t prevID = 0, prevVisual = 0, nextID = 0, nextVisual = 0;
  // A step to a known neighbour needs no search, and the medium being left becomes the neighbour
  // on the other side. With medium 7 at visual 12 and next medium 9 at visual 14 (a header between
  // them), moving to 9 gives target 14, direction 1 and previous 7 at 12.
  if (id != 0 && id == state_.nextID) {
    target = state_.nextVisual;
    direction = +1;
    prevID = state_.currentID;
    prevVisual = state_.currentVisual;
    findPrev = false;
  } else if (id != 0 && id == state_.prevID) {
    target = state_.prevVisual;
    direction = -1;
    nextID = state_.currentID;
    nextVisual = state_.currentVisual;
    findNext = false;
  } else {
    // A jump: its direction is judged from the two visual positions. An unknown id ends the
    // navigation with the viewer unchanged.
    const std::optional<int64_t> found = findVisualIndexOfMediaLocked(id);
    if (!found) return;
    target = *found;
    direction = target > state_.currentVisual ? +1 : (target < state_.currentVisual ? -1 : 0);
  }
  const std::shared_ptr<GridDelegate> delegate = grid_.delegate_;
  const int64_t mediaIndex = grid_.visualToMediaIndexLocked(target);
  lock.unlock();
  if (!delegate || nav->ctx.Done()) return;

  const ViewerItemInfo item = delegate->GetItem(id);
  std::optional<ViewerMetaData> metaData = delegate->GetMetaData(id);
  const std::vector<ViewerLabelData> labels = delegate->GetViewerLabels(id);
  const GridViewModel::adjacentViewerIDs adjacent = grid_.loadAdjacentViewerIDs(nav->ctx, target);
  if (findPrev) {
    prevID = adjacent.prevID;
    prevVisual = adjacent.prevVisual;
  }
  if (findNext) {
    nextID = adjacent.nextID;
    nextVisual = adjacent.nextVisual;
  }
  std::vector<viewerPageItem> pages = grid_.loadViewerPageItems(nav->ctx, delegate.get(), target, direction);
  prefetchViewerMediaWithContext(nav->ctx, delegate.get(),
                                 viewerPrefetchIDsFromPageItems(pages, mediaIndex, direction));
  if (nav->ctx.Done()) return;

  lock.lock();
  if (!state_.open || nav->ctx.Done() || nav->token != navigationSeq_) return;
  state_.currentID = id;
  state_.currentVisual = target;
  state_.prevID = prevID;
  state_.prevVisual = prevVisual;
  state_.nextID = nextID;
  state_.nextVisual = nextVisual;
  state_.itemInfo = item;
  state_.metaData = std::move(metaData);
  state_.labels = labelsToProto(labels);
  // Replaced even when the load gave nothing, unlike in finishOpenWindow: the old pages were
  // loaded around another medium, and renderLocked then shows a loading page for the new one.
  state_.pageItems = std::move(pages);
  grid_.pendingScrollIndex_ = target;
  grid_.pendingScrollAnchor_ = PENDING_SCROLL_ANCHOR_CENTER;
  ++grid_.pendingScrollSeq_;
  notify(lock);
}

void viewerViewModel::close() {
  Lock lock(*grid_.vm_);
  const bool wasOpen = state_.open;
  closeLocked();
  if (wasOpen) notify(lock);
}

// ---- Lookups ----

std::optional<int64_t> viewerViewModel::findVisualIndexOfMediaLocked(int64_t id) const {
  for (const viewerPageItem& p : state_.pageItems) {
    // The viewer's own pages come first: their media index is turned into a visual one, which
    // works for media that the grid's lookup does not hold.
    if (p.id == id) return grid_.mediaToVisualIndexLocked(p.page.mediaindex());
  }
  return grid_.findVisualIndexOfMediaLocked(id);
}

std::optional<ViewerPageItem> viewerViewModel::pageItemByMediaIndexLocked(int64_t m) const {
  for (const viewerPageItem& p : state_.pageItems) {
    if (p.page.mediaindex() == m) return p.page;
  }
  return std::nullopt;
}

// ---- Media hooks ----

bool viewerViewModel::mediaChangedLocked(int64_t id, const ViewerPageSource& source) {
  if (!state_.open) return false;
  bool changed = false;
  for (viewerPageItem& p : state_.pageItems) {
    if (p.id != id) continue;
    p.page.set_mediatype(source.MediaType);
    p.page.set_loading(source.Loading);
    p.page.set_medialocator(source.MediaLocator);
    changed = true;
  }
  return changed;
}

// The like is kept twice, in itemInfo and in the page. shouldRemoveCurrentItemLocked decides by
// the first and renderLocked shows the second, so both must change together; the hidden and
// trashed hooks below follow the same pattern.
void viewerViewModel::mediaLikeChangedLocked(int64_t id, bool liked) {
  if (state_.open && state_.currentID == id) state_.itemInfo.Liked = liked;
  for (viewerPageItem& p : state_.pageItems) {
    if (p.id == id) p.page.set_isliked(liked);
  }
}

void viewerViewModel::mediaHiddenChangedLocked(int64_t id, bool hidden) {
  if (state_.open && state_.currentID == id) state_.itemInfo.Hidden = hidden;
  for (viewerPageItem& p : state_.pageItems) {
    if (p.id != id) continue;
    p.page.set_ishidden(hidden);
    p.page.set_blur(hidden && grid_.blurHidden_);
  }
}

void viewerViewModel::mediaStateChangedLocked(int64_t id, db::MediaState state) {
  if (state_.open && state_.currentID == id) state_.itemInfo.State = state;
  for (viewerPageItem& p : state_.pageItems) {
    if (p.id == id) p.page.set_istrashed(state == db::MediaState::Trashed);
  }
}

void viewerViewModel::updateBlurPageItems(bool blur) {
  for (viewerPageItem& p : state_.pageItems) p.page.set_blur(blur && p.page.ishidden());
}

bool viewerViewModel::refreshItemIfNeededLocked(int64_t id) {
  if (!state_.open || state_.currentID != id || !grid_.delegate_) return false;
  state_.itemInfo = grid_.delegate_->GetItem(id);
  return true;
}

// Tells whether the current medium no longer belongs to what the grid shows. While blurHidden_ is
// set, a hidden one goes whatever the query is. A built-in query keeps media as long as they match
// it: in builtin:query_liked a medium that was just unliked gives true. Elsewhere a trashed or
// hidden medium goes.
bool viewerViewModel::shouldRemoveCurrentItemLocked(int64_t id) const {
  if (!state_.open || state_.currentID != id) return false;
  const ViewerItemInfo& info = state_.itemInfo;
  if (grid_.blurHidden_ && info.Hidden) return true;
  const std::string_view query = TrimSpace(grid_.gridContext_.Query);
  if (query == "builtin:unsorted") return grid_.delegate_ && grid_.delegate_->MediaItemHasCollections(id);
  if (query == "builtin:query_liked") return !info.Liked;
  if (query == "builtin:query_hidden") return !info.Hidden;
  if (query == "builtin:query_trashed") return info.State != db::MediaState::Trashed;
  return info.State == db::MediaState::Trashed || info.Hidden;
}

// ---- Rendering ----

ViewerState viewerViewModel::renderLocked() const {
  ViewerState s;
  if (!state_.open) return s;
  int current = -1;
  s.mutable_pageitems()->Reserve(static_cast<int>(state_.pageItems.size()));
  for (size_t i = 0; i < state_.pageItems.size(); ++i) {
    *s.add_pageitems() = state_.pageItems[i].page;
    if (state_.pageItems[i].id == state_.currentID) current = static_cast<int>(i);
  }
  // The loaded pages do not include the current medium, so the pages copied above are dropped and
  // one loading page stands in. currentpageindex keeps its default 0, which is that page.
  if (current < 0) {
    s.Clear();
    ViewerPageItem* page = s.mutable_currentpage();
    page->set_mediaid(state_.currentID);
    page->set_loading(true);
    *s.add_pageitems() = *page;
    return s;
  }
  const ViewerPageItem& page = state_.pageItems[static_cast<size_t>(current)].page;
  *s.mutable_currentpage() = page;
  // Neighbouring pages are found by media index, so a section header between two media does not
  // matter. hasprevious and hasnext come from the separate adjacency search and do not depend on
  // the window.
  if (auto prev = pageItemByMediaIndexLocked(page.mediaindex() - 1)) *s.mutable_previouspage() = std::move(*prev);
  if (auto next = pageItemByMediaIndexLocked(page.mediaindex() + 1)) *s.mutable_nextpage() = std::move(*next);
  s.set_hasprevious(state_.prevID != 0);
  s.set_hasnext(state_.nextID != 0);
  if (state_.metaData) *s.mutable_metadata() = *state_.metaData;
  for (ViewerAction a : availableActionsLocked()) s.add_availableactions(a);
  for (const ViewerSearchLabel& l : state_.labels) *s.add_labels() = l;
  s.set_uploadedbyname(state_.itemInfo.UploadedByName);
  s.set_pendingshare(state_.pendingShare);
  s.set_currentpageindex(current);
  return s;
}

// ---- The grid's side ----

std::optional<int64_t> GridViewModel::findVisualIndexOfMediaLocked(int64_t id) {
  auto& lookup = lookupLocked();
  auto it = lookup.find(id);
  if (it == lookup.end()) return std::nullopt;
  return it->second->index();
}

int64_t GridViewModel::visualToMediaIndexLocked(int64_t v) const {
  // Subtracts the headers above v. With headers at visual 0 and 4, visual 5 gives 5 - 2 = 3, the
  // fourth medium. For a header itself the result is the first medium below it: 4 - 1 = 3.
  return v - static_cast<int64_t>(std::ranges::count_if(sectionAnchors_, [v](const auto& a) { return a.index < v; }));
}

int64_t GridViewModel::mediaToVisualIndexLocked(int64_t m) const {
  // The inverse: adds the headers above medium m. With the same headers, whose media offsets are 0
  // and 3, medium 3 gives 3 + 2 = 5 and medium 2 gives 2 + 1 = 3.
  return m + static_cast<int64_t>(
                 std::ranges::count_if(sectionAnchors_, [m](const auto& a) { return a.mediaOffset <= m; }));
}

void GridViewModel::notifyViewerChanged() {
  std::shared_ptr<ViewerViewModel> viewer;
  {
    // The lock covers just the copy of the pointer. emitCurrentState renders, which takes the grid
    // lock again, and the shared pointer keeps the viewer alive during the call.
    Lock lock(*vm_);
    viewer = viewerVM_.lock();
  }
  if (viewer) viewer->emitCurrentState();
}

// The embedded viewer's side of the grid's media reports.
bool GridViewModel::viewerOpenLocked() const { return viewer_.isOpenLocked(); }
bool GridViewModel::viewerMediaChangedLocked(int64_t id, const ViewerPageSource& source) {
  return viewer_.mediaChangedLocked(id, source);
}
void GridViewModel::viewerMediaLikeChangedLocked(int64_t id, bool liked) { viewer_.mediaLikeChangedLocked(id, liked); }
void GridViewModel::viewerMediaHiddenChangedLocked(int64_t id, bool hidden) {
  viewer_.mediaHiddenChangedLocked(id, hidden);
}
void GridViewModel::viewerMediaStateChangedLocked(int64_t id, db::MediaState state) {
  viewer_.mediaStateChangedLocked(id, state);
}
bool GridViewModel::viewerRefreshItemIfNeededLocked(int64_t id) { return viewer_.refreshItemIfNeededLocked(id); }
bool GridViewModel::viewerShouldRemoveCurrentItemLocked(int64_t id) {
  return viewer_.shouldRemoveCurrentItemLocked(id);
}
void GridViewModel::viewerUpdateBlurPageItemsLocked(bool blur) { viewer_.updateBlurPageItems(blur); }
void GridViewModel::viewerNotifyChanged() { notifyViewerChanged(); }
void GridViewModel::viewerRemoveCurrentItem() { viewer_.removeCurrentItem(); }

Error GridViewModel::goViewerTask(std::string name, const Context& ctx, std::function<void(const Context&)> fn) {
  return executor_.Go(std::move(name), [ctx, fn = std::move(fn)](const Context& stop) {
    // Not cancelled when fn returns: work that fn hands on (an open's second stage) runs under it.
    auto [child, cancel] = WithCancel(ctx);
    // child follows ctx by itself; the hook adds the executor's stop, so either of them cancels
    // fn's work.
    CancelHook closing = stop.OnCancel([cancel] { cancel(); });
    fn(child);
  });
}

std::vector<viewerPageItem> GridViewModel::loadViewerPageItems(const Context& ctx, GridDelegate* delegate, int64_t t,
                                                               int direction) {
  // Works on copies of the grid's data taken under the lock, so the query does not hold up the
  // grid and the count and anchors belong together.
  Lock lock(*vm_);
  const db::GridContext shown = gridContext_;
  const std::string groupingText = gridGroupingText(grouping_);
  const int64_t total = totalCount_;
  const std::vector<gridSectionAnchor> anchors = sectionAnchors_;
  lock.unlock();

  const int64_t totalMedia = total - static_cast<int64_t>(anchors.size());
  const int64_t m = t - countAnchorsBeforeVisualIndex(anchors, t);
  if (totalMedia <= 0 || m < 0 || m >= totalMedia) return {};
  const auto [before, after] = windowSides(direction);
  const int64_t start = std::max<int64_t>(0, m - before);
  // The window is cut at both ends and not shifted. With direction 0 and 100 media, m = 1 gives
  // start 0 and 9 pages (0 to 8), while m = 98 gives start 94 and 6 pages (94 to 99).
  const int64_t count = std::min(before + 1 + after, totalMedia - start);
  auto media = getGridMediaPageForMediaRange(ctx, shown.Query, shown.CollectionID, groupingText, t, anchors, 0, start,
                                             count, totalMedia);
  if (!media || media->empty()) return {};

  lock.lock();
  const bool blur = blurHidden_;
  lock.unlock();
  std::vector<viewerPageItem> pages;
  pages.reserve(media->size());
  for (size_t k = 0; k < media->size(); ++k) {
    const db::Medium& medium = (*media)[k];
    pages.push_back(buildViewerPageItem(delegate, medium.ID, start + static_cast<int64_t>(k), blur, medium.Type));
  }
  return pages;
}

GridViewModel::adjacentViewerIDs GridViewModel::loadAdjacentViewerIDs(const Context& ctx, int64_t v) {
  Lock lock(*vm_);
  const db::GridContext shown = gridContext_;
  const std::string groupingText = gridGroupingText(grouping_);
  const int64_t total = totalCount_;
  const std::vector<gridSectionAnchor> anchors = sectionAnchors_;
  lock.unlock();

  adjacentViewerIDs out;
  if (v >= 1) {
    // Up to ten rows before v are read and scanned from the nearest back, passing over headers: v
    // = 4 reads rows 0 to 3 and starts at 3. If the query fails or finds no medium, prevID stays
    // 0, which renderLocked reports as no previous.
    const int64_t start = std::max<int64_t>(0, v - 10);
    auto rows =
        getGridEntriesPage(ctx, shown.Query, shown.CollectionID, groupingText, total, anchors, start, v - start);
    if (rows) {
      for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        if (it->IsHeader || !it->Medium) continue;
        out.prevID = it->Medium->ID;
        out.prevVisual = it->Index;
        break;
      }
    }
  }
  if (v < total - 1) {
    // end is the last row to read, at most the grid's last: v = 95 of 100 rows gives end 99, so 4
    // rows from 96 on.
    const int64_t end = std::min(v + 10, total - 1);
    auto rows = getGridEntriesPage(ctx, shown.Query, shown.CollectionID, groupingText, total, anchors, v + 1, end - v);
    if (rows) {
      for (const db::GridEntryRow& row : *rows) {
        if (row.IsHeader || !row.Medium) continue;
        out.nextID = row.Medium->ID;
        out.nextVisual = row.Index;
        break;
      }
    }
  }
  return out;
}

// ---- ViewerViewModel ----

ViewerViewModel::ViewerViewModel(std::shared_ptr<GridViewModel> grid)
    : grid_(std::move(grid)), vm_(std::make_unique<Holder>([this] { return render(); })) {}

std::shared_ptr<ViewerViewModel> NewViewerViewModel(std::shared_ptr<GridViewModel> grid) {
  auto viewer = std::make_shared<ViewerViewModel>(grid);
  // The grid refers to the viewer weakly, so the two do not keep each other alive; the returned
  // pointer is what holds it.
  grid->SetViewerViewModel(viewer);
  return viewer;
}

ViewerViewModel::State ViewerViewModel::render() {
  // The data lives in the grid, so its lock is taken here, inside the viewer's own render; whoever
  // triggers a render must not already hold it.
  GridViewModel::Lock lock(*grid_->vm_);
  return std::make_shared<const ViewerState>(grid_->viewer_.renderLocked());
}

void ViewerViewModel::emitCurrentState() {
  vm_->lock();
  vm_->notifyChange();
}

int64_t ViewerViewModel::CurrentID() {
  GridViewModel::Lock lock(*grid_->vm_);
  return grid_->viewer_.currentIDLocked();
}

bool ViewerViewModel::HasPendingShare() {
  GridViewModel::Lock lock(*grid_->vm_);
  return grid_->viewer_.hasPendingShareLocked();
}

// Close, share dismissal and the album request run on the calling thread; the other known events
// become tasks, which may outlive the call, so the payload is copied out of event first.
void ViewerViewModel::HandleEventWithContext(const Context& ctx, const ViewerEvent& event) {
  GridViewModel* grid = grid_.get();
  switch (event.payload_case()) {
    case ViewerEvent::kOpenItem: {
      const int64_t id = event.openitem();
      (void)grid->goViewerTask("viewer open", ctx,
                               [grid, id](const Context& c) { grid->viewer_.openWithContext(c, id); });
      break;
    }
    case ViewerEvent::kClose:
      grid->viewer_.close();
      break;
    case ViewerEvent::kNavigateToItem: {
      const int64_t id = event.navigatetoitem();
      (void)grid->goViewerTask("viewer navigate", ctx,
                               [grid, id](const Context& c) { grid->viewer_.navigateWithContext(c, id); });
      break;
    }
    case ViewerEvent::kPerformAction: {
      const ViewerAction action = event.performaction();
      (void)grid->goViewerTask("viewer action", ctx,
                               [grid, action](const Context& c) { grid->viewer_.performActionWithContext(c, action); });
      break;
    }
    case ViewerEvent::kUpdateTimestamp: {
      const int64_t seconds = event.updatetimestamp();
      (void)grid->goViewerTask("viewer time", ctx, [grid, seconds](const Context& c) {
        grid->viewer_.updateTimestampWithContext(c, seconds);
      });
      break;
    }
    case ViewerEvent::kUpdateGPS: {
      const ViewerGPSUpdate update = event.updategps();
      (void)grid->goViewerTask("viewer place", ctx,
                               [grid, update](const Context& c) { grid->viewer_.updateGPSWithContext(c, update); });
      break;
    }
    case ViewerEvent::kDismissShare:
      grid->viewer_.dismissShare();
      break;
    case ViewerEvent::kUpdateDescription: {
      const std::string text = event.updatedescription();
      (void)grid->goViewerTask("viewer caption", ctx,
                               [grid, text](const Context& c) { grid->viewer_.updateDescriptionWithContext(c, text); });
      break;
    }
    case ViewerEvent::kRequestAddToAlbum:
      if (event.requestaddtoalbum()) grid->viewer_.requestAddToAlbum();
      break;
    case ViewerEvent::kAddToAlbumResponse: {
      const int64_t album = event.addtoalbumresponse();
      (void)grid->goViewerTask("viewer album", ctx, [grid, album](const Context& c) {
        auto [handled, err] = grid->viewer_.handleAddToAlbumResponse(c, album);
        if (err) grid->logger_.Error("failed to add viewer media to album", slog::String("error", err.Text()));
      });
      break;
    }
    default:
      break;
  }
}

}  // namespace orvanta::viewmodels
