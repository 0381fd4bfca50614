// The grid's media reports: patching loaded items in place or reloading the visible range, the
// coalesced render of thumbnail arrivals, the delayed and immediate reloads, pull to refresh, the
// blur switch and the cancellation of pending work.
#include <algorithm>
#include <chrono>
#include <utility>

#include "utils/text.h"
#include "viewmodels/grid_viewmodel.h"

namespace orvanta::viewmodels {

namespace {

constexpr std::string_view kLikedQuery = "builtin:query_liked";
constexpr std::string_view kTrashedQuery = "builtin:query_trashed";
// Thumbnail arrivals within this window share one render.
constexpr std::chrono::milliseconds kMediaNotifyDelay{16};
// Additions within this window share one reload.
constexpr std::chrono::milliseconds kGridReloadDelay{750};

// uploaded of total bytes in whole percent, uploaded clamped to 0..total; total > 0.
int32_t uploadPercent(int64_t uploaded, int64_t total) {
  const int64_t done = std::clamp<int64_t>(uploaded, 0, total);
  // The product is formed in 128 bits, because done * 100 can overflow int64_t for huge byte
  // counts. The division cuts off: 199 of 200 gives 99, so 100 appears only when every byte is up.
  return static_cast<int32_t>(static_cast<__int128>(done) * 100 / total);
}

}  // namespace

// ---- Helpers ----

InViewItem* GridViewModel::cachedMediaByIDLocked(int64_t id) {
  auto& lookup = lookupLocked();
  auto it = lookup.find(id);
  return it == lookup.end() ? nullptr : it->second.get();
}

// Delayed renders and reloads share one cancellable context, made on first need. CancelPendingWork
// drops it, so work scheduled after a cancellation gets a fresh one and isn't voided with the old.
// The caller holds the lock.
Context GridViewModel::pendingWorkContextLocked() {
  if (!pendingWork_) pendingWork_ = WithCancel(executor_.Ctx());
  return pendingWork_->first;
}

// Takes the lock held and returns with it released on every path. While a render is pending, a
// further report needs nothing here: its change is already in the cache, which the pending task
// renders when it wakes.
void GridViewModel::scheduleMediaNotify(Lock& lock) {
  if (mediaNotifyPending_) {
    lock.unlock();
    return;
  }
  mediaNotifyPending_ = true;
  const Context wait = pendingWorkContextLocked();
  lock.unlock();
  const Error err = executor_.Go("grid-notify", [this, wait](const Context&) {
    if (wait.WaitFor(kMediaNotifyDelay)) return;  // voided by CancelPendingWork or Close
    Lock lock(*vm_);
    // A cancellation can land between the end of the wait and taking the lock. Without this second
    // look, the voided task would clear a flag that may already belong to a newer task, and render
    // as well.
    if (wait.Done()) return;
    mediaNotifyPending_ = false;
    notifyLocked(lock);
  });
  if (err) {  // the grid is closed: nothing renders any more
    lock.lock();
    mediaNotifyPending_ = false;
    lock.unlock();
  }
}

// Called with the lock held. The callers set patched only when neither remove nor reload holds, so
// the early return skips no removal or reload.
void GridViewModel::finishMediaReport(Lock& lock, bool patched, bool needed, bool remove, bool reload) {
  if (patched) {
    notifyLocked(lock);
    viewerNotifyChanged();
    return;
  }
  lock.unlock();
  if (needed && !remove) viewerNotifyChanged();
  if (remove) {
    // Refused only once the grid is closed, when there is no viewer left to move.
    (void)executor_.Go("grid-viewer-remove", [this](const Context&) { viewerRemoveCurrentItem(); });
  }
  // Runs on the reporting thread, so the reload is not delayed. The lock must be free by now,
  // since refreshVisibleRangeWithContext takes it itself.
  if (reload) refreshVisibleRangeWithContext(Context::Background());
}

// ---- Media reports ----

void GridViewModel::MediaChanged(int64_t id) {
  std::shared_ptr<GridDelegate> delegate;
  {
    Lock lock(*vm_);
    delegate = delegate_;
  }
  if (!delegate) return;
  const std::string url = delegate->GetMediaUrl(id);

  Lock lock(*vm_);
  // Forgotten even when the report changes nothing, so that the next look at the range can ask for
  // the thumbnail again.
  thumbRequests_.erase(id);
  bool changed = false;
  if (InViewItem* item = cachedMediaByIDLocked(id);
      item && (item->thumbnailurl() != url || item->loading() != url.empty())) {
    item->set_thumbnailurl(url);
    item->set_loading(url.empty());
    changed = true;
  }
  if (viewerOpenLocked()) {
    lock.unlock();
    const ViewerPageSource source = delegate->GetViewerPageSource(id);
    lock.lock();
    // The viewer may have closed while the lock was released for the delegate call, so it is
    // checked again. The item pointer from above is not used past that release.
    if (viewerOpenLocked() && viewerMediaChangedLocked(id, source)) changed = true;
  }
  if (!changed) return;
  scheduleMediaNotify(lock);
  viewerNotifyChanged();
}

void GridViewModel::MediaLikeChanged(int64_t id, bool liked) {
  Lock lock(*vm_);
  InViewItem* item = cachedMediaByIDLocked(id);
  if (item) item->set_liked(liked);
  viewerMediaLikeChangedLocked(id, liked);
  const bool needed = viewerRefreshItemIfNeededLocked(id);
  const bool remove = viewerShouldRemoveCurrentItemLocked(id);
  // Liking changes what the liked view shows, nothing elsewhere.
  const bool inView = TrimSpace(gridContext_.Query) == kLikedQuery;
  // A like in the timeline patches the loaded item and renders; the same like in the liked view
  // passes patched as false and reloads instead.
  finishMediaReport(lock, (item || needed) && !inView && !remove, needed, remove, inView);
}

void GridViewModel::MediaHideChanged(int64_t id, bool hidden) {
  Lock lock(*vm_);
  InViewItem* item = cachedMediaByIDLocked(id);
  if (item) {
    item->set_hidden(hidden);
    item->set_blur(hidden && blurHidden_);
  }
  viewerMediaHiddenChangedLocked(id, hidden);
  const bool needed = viewerRefreshItemIfNeededLocked(id);
  const bool remove = viewerShouldRemoveCurrentItemLocked(id);
  // Hiding changes what every view but the trash shows.
  const bool reload = TrimSpace(gridContext_.Query) != kTrashedQuery;
  finishMediaReport(lock, (item || needed) && !reload && !remove, needed, remove, reload);
}

void GridViewModel::MediaStateUpdated(int64_t id, db::MediaState state) {
  const std::optional<InViewItemIcon> transient = transientUploadStateForMediaState(state);
  Lock lock(*vm_);
  int32_t progress = -1;
  if (transient) {
    if (*transient == UPLOADING) {
      // An upload keeps the percent reported before it: 40 stays 40. With no stored state it
      // starts at 0, and after a state that stored -1, such as indexing, it stays at -1, which
      // means no progress.
      auto stored = uploadStates_.find(id);
      const int32_t kept = stored == uploadStates_.end() ? 0 : stored->second.uploadProgress;
      if (kept >= 0) progress = kept;
    }
    // Stored even when the medium is not loaded, so that its item can show the upload state once
    // it is.
    uploadStates_[id] = gridUploadState{.icon = *transient, .uploadProgress = progress};
  } else {
    uploadStates_.erase(id);
  }
  InViewItem* item = cachedMediaByIDLocked(id);
  if (item) {
    item->set_trashed(state == db::MediaState::Trashed);
    item->set_icon(transient ? *transient : statusToInViewItemIcon(state));
    item->set_uploadprogress(progress);
  }
  viewerMediaStateChangedLocked(id, state);
  const bool needed = viewerRefreshItemIfNeededLocked(id);
  const bool remove = viewerShouldRemoveCurrentItemLocked(id);
  // A finished, failed, trashed or re-queued medium can change membership and order.
  finishMediaReport(lock, (item || needed) && transient && !remove, needed, remove, !transient);
}

void GridViewModel::MediaUploadProgressUpdated(int64_t id, int64_t uploaded, int64_t total) {
  if (total <= 0) return;
  const int32_t progress = uploadPercent(uploaded, total);
  Lock lock(*vm_);
  uploadStates_[id] = gridUploadState{.icon = UPLOADING, .uploadProgress = progress};
  InViewItem* item = cachedMediaByIDLocked(id);
  // Reports within the same percent don't render: 50 and then 51 of 200 bytes both give 25.
  if (!item || (item->icon() == UPLOADING && item->uploadprogress() == progress)) return;
  item->set_icon(UPLOADING);
  item->set_uploadprogress(progress);
  notifyLocked(lock);
}

void GridViewModel::updateBlurHidden(bool blur) {
  Lock lock(*vm_);
  if (blur == blurHidden_) return;
  blurHidden_ = blur;
  for (auto& [index, entry] : cache_) {
    if (entry.media) entry.media->set_blur(blur && entry.media->hidden());
  }
  viewerUpdateBlurPageItemsLocked(blur);
  const std::shared_ptr<GridDelegate> delegate = delegate_;
  notifyLocked(lock);
  viewerNotifyChanged();
  // The interface is optional: the cast gives null for a delegate without it, and for no delegate
  // at all.
  if (auto* told = dynamic_cast<blurHiddenChangedDelegate*>(delegate.get())) told->BlurHiddenChanged();
}

// ---- Reloads ----

void GridViewModel::refreshVisibleRangeWithContext(const Context& ctx) {
  visualRange range;
  {
    Lock lock(*vm_);
    range = visibleRange_;
  }
  reloadRangePreservingItemsWithContext(ctx, range.start, range.end);
}

// The first addition starts the window and later ones don't extend it, so a steady stream of
// additions can't put the reload off for ever.
void GridViewModel::ScheduleReloadGrid() {
  Lock lock(*vm_);
  if (gridReloadScheduled_) return;
  gridReloadScheduled_ = true;
  const int64_t seq = ++gridReloadSeq_;
  const Context wait = pendingWorkContextLocked();
  lock.unlock();
  const Error err = executor_.Go("grid-reload", [this, wait, seq](const Context&) {
    if (wait.WaitFor(kGridReloadDelay)) return;  // voided by CancelPendingWork or Close
    Lock lock(*vm_);
    // If scheduling took number 1, ReloadGrid moves the counter to 2 and a new scheduling to 3;
    // the first task then wakes with 1 and leaves the newer one's flag alone.
    if (wait.Done() || seq != gridReloadSeq_) return;  // ReloadGrid came first
    // Cleared before the reload starts, so an addition reported while it runs schedules another.
    gridReloadScheduled_ = false;
    isRefreshing_ = false;
    // Read after the wait, so scrolling in the meantime is taken into account.
    const visualRange range = visibleRange_;
    lock.unlock();
    reloadRangePreservingItemsWithContext(wait, range.start, range.end);
  });
  if (err) {  // the grid is closed: nothing reloads any more
    lock.lock();
    if (seq == gridReloadSeq_) gridReloadScheduled_ = false;
  }
}

void GridViewModel::ReloadGrid() {
  {
    Lock lock(*vm_);
    ++gridReloadSeq_;
    gridReloadScheduled_ = false;
    // No notification here; the reload's own render shows that refreshing has ended.
    isRefreshing_ = false;
  }
  refreshVisibleRangeWithContext(Context::Background());
}

void GridViewModel::ReloadCollectionGrid(int64_t albumID) {
  {
    Lock lock(*vm_);
    if (albumID != gridContext_.CollectionID) return;
  }
  ReloadGrid();
}

void GridViewModel::SetRefreshing(bool refreshing) {
  Lock lock(*vm_);
  if (refreshing == isRefreshing_) return;
  isRefreshing_ = refreshing;
  notifyLocked(lock);
}

void GridViewModel::refresh() {
  Lock lock(*vm_);
  const std::shared_ptr<GridDelegate> delegate = delegate_;
  if (!delegate) return;
  if (!isRefreshing_) {
    isRefreshing_ = true;
    notifyLocked(lock);
  } else {
    lock.unlock();
  }
  // Asked on every pull, even when a refresh is already showing.
  delegate->StartRemoteSync();
}

void GridViewModel::CancelPendingWork() {
  Lock lock(*vm_);
  cancelInViewLoadLocked();
  if (pendingWork_) {
    pendingWork_->second();
    pendingWork_.reset();
  }
  // The voided tasks return without touching these flags. Left set, they would make every later
  // report or scheduling believe that work is still pending.
  mediaNotifyPending_ = false;
  gridReloadScheduled_ = false;
  ++gridReloadSeq_;
}

}  // namespace orvanta::viewmodels
