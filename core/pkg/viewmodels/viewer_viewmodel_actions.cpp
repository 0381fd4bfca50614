/*
 * Carries out what the user does to the medium shown in the viewer: actions, edits of its details,
 * share and album requests, and leaving it once it is gone. All of it works on state_ under the
 * grid's lock. Calls that change the library follow one path: copy the id and the delegate under
 * the lock, release it, call the delegate, then lock again and touch state_ only if the same
 * medium is still open, since the viewer may have moved on or closed meanwhile. Share and album
 * requests are only marks in state_ that wait for a later answer.
 */
#include "viewmodels/viewer_viewmodel.h"

#include <fmt/format.h>

#include "viewmodels/grid_viewmodel.h"

namespace orvanta::viewmodels {

// ---- Actions ----

void viewerViewModel::performActionWithContext(const Context& ctx, ViewerAction action) {
  // Handled before the context check and without a delegate, because sharing only marks the state.
  // requestShare takes the lock itself, so this stays ahead of the lock below.
  if (action == VIEWER_ACTION_SHARE) {
    requestShare();
    return;
  }
  if (ctx.Done()) return;
  Lock lock(*grid_.vm_);
  if (!state_.open) return;
  const int64_t id = state_.currentID;
  const int64_t album = state_.collectionID;
  const std::shared_ptr<GridDelegate> delegate = grid_.delegate_;
  lock.unlock();
  if (!delegate) return;
  // The flags as shown right now; the answer of the action is not looked at.
  auto flags = [&] {
    // Copies the flags under a short lock of its own, which is gone again before the delegate is
    // called.
    Lock read(*grid_.vm_);
    return state_.itemInfo;
  };
  const std::vector<int64_t> ids{id};

  switch (action) {
    case VIEWER_ACTION_TOGGLE_LIKE:
      (void)(flags().Liked ? delegate->UnLikeItems(ids) : delegate->LikeItems(ids));
      break;
    case VIEWER_ACTION_TOGGLE_TRASH:
      (void)(flags().State == db::MediaState::Trashed ? delegate->UnTrashItems(ids) : delegate->TrashItems(ids));
      break;
    case VIEWER_ACTION_TOGGLE_HIDE:
      (void)(flags().Hidden ? delegate->UnHideItems(ids) : delegate->HideItems(ids));
      break;
    case VIEWER_ACTION_DELETE_FOREVER: {
      // An Error counts as true when it holds a failure, so a refused deletion leaves the viewer
      // open.
      if (delegate->DeleteItem(id) || ctx.Done()) break;
      lock.lock();
      if (!state_.open || state_.currentID != id) break;
      closeLocked();
      notify(lock);
      break;
    }
    case VIEWER_ACTION_BACKUP_ITEM:
      delegate->BackupItem(id);
      lock.lock();
      if (!state_.open || state_.currentID != id) break;
      // Set here without waiting for a report. For an own medium, Queued is neither below Queued
      // nor above Unset, so availableActionsLocked stops offering the backup and offers sharing
      // only with automatic backup.
      state_.itemInfo.State = db::MediaState::Queued;
      notify(lock);
      break;
    case VIEWER_ACTION_REMOVE_FROM_COLLECTION:
      if (album == 0 || delegate->RemoveFromCollection(album, id) || ctx.Done()) break;
      // Refused only once the grid is closed, when there is nothing left to move.
      (void)grid_.executor_.Go("viewer-remove", [this](const Context&) { removeCurrentItem(); });
      break;
    case VIEWER_ACTION_CHANGE_COLLECTION_COVER:
      if (album != 0) (void)delegate->SetCollectionCover(album, id);
      break;
    case VIEWER_ACTION_UNBLUR:
      grid_.updateBlurHidden(false);
      break;
    default:
      break;
  }
}

// The caller holds the lock and notifies afterwards. Replacing the whole state also drops a
// pending share and a pending album request.
void viewerViewModel::closeLocked() {
  cancelNavigationLocked();
  ++navigationSeq_;
  state_ = viewerState{};
}

// ---- Edits ----

void viewerViewModel::editCurrent(const Context& ctx, const std::function<Error(GridDelegate&, int64_t)>& store,
                                  bool labels) {
  if (ctx.Done()) return;
  Lock lock(*grid_.vm_);
  if (!state_.open) return;
  const int64_t id = state_.currentID;
  const std::shared_ptr<GridDelegate> delegate = grid_.delegate_;
  lock.unlock();
  // A failed store ends here, before anything is read again, so the details on screen stay as they
  // were.
  if (!delegate || store(*delegate, id)) return;
  std::optional<ViewerMetaData> metaData = delegate->GetMetaData(id);
  if (ctx.Done()) return;
  lock.lock();
  if (!state_.open || state_.currentID != id) return;
  state_.metaData = std::move(metaData);
  if (labels) state_.labels = labelsToProto(delegate->GetViewerLabels(id));
  notify(lock);
}

void viewerViewModel::updateDescriptionWithContext(const Context& ctx, const std::string& description) {
  editCurrent(
      ctx, [&](GridDelegate& d, int64_t id) { return d.UpdateDescription(id, description); }, false);
}

void viewerViewModel::updateTimestampWithContext(const Context& ctx, int64_t seconds) {
  editCurrent(
      ctx, [&](GridDelegate& d, int64_t id) { return d.UpdateTimestamp(id, seconds); }, true);
}

void viewerViewModel::updateGPSWithContext(const Context& ctx, const ViewerGPSUpdate& update) {
  editCurrent(
      ctx,
      [&](GridDelegate& d, int64_t id) {
        // The remove flag wins over coordinates set in the same update.
        return update.remove() ? d.RemoveGPS(id) : d.UpdateGPS(id, update.latitude(), update.longitude());
      },
      true);
}

// ---- Share and album requests ----

void viewerViewModel::requestShare() {
  Lock lock(*grid_.vm_);
  if (state_.open && state_.currentID != 0) state_.pendingShare = 1;
  notify(lock);
}

void viewerViewModel::dismissShare() {
  Lock lock(*grid_.vm_);
  state_.pendingShare = 0;
  notify(lock);
}

void viewerViewModel::requestAddToAlbum() {
  Lock lock(*grid_.vm_);
  if (state_.open) state_.pendingAddToAlbum = state_.currentID;
}

std::pair<bool, Error> viewerViewModel::handleAddToAlbumResponse(const Context& ctx, int64_t albumID) {
  Lock lock(*grid_.vm_);
  if (state_.pendingAddToAlbum == 0) return {false, Error()};
  // Cleared before the exits below, so a request is answered once even if that answer is a
  // cancellation or an error. The true in the result tells the caller that the answer belonged to
  // the viewer.
  const int64_t pending = std::exchange(state_.pendingAddToAlbum, 0);
  const std::shared_ptr<GridDelegate> delegate = grid_.delegate_;
  lock.unlock();
  if (ctx.Done()) return {true, ctx.Err()};
  if (albumID <= 0) return {true, Error()};  // the chooser was cancelled
  if (!delegate) return {true, Error("cannot add viewer media without a grid delegate")};
  if (Error err = delegate->AddToCollectionBulk(albumID, {pending})) {
    return {true, Wrap(err, fmt::format("add viewer media to album {}", albumID))};
  }
  return {true, Error()};
}

// ---- Leaving the view ----

void viewerViewModel::removeCurrentItem() {
  Lock lock(*grid_.vm_);
  if (!state_.open) return;
  if (state_.nextID != 0) {
    // Alone in its section (a header right before and right after it): its header goes too.
    const bool headerBefore = state_.prevID == 0 || state_.prevVisual < state_.currentVisual - 1;
    const bool headerAfter = state_.currentVisual + 1 < state_.nextVisual;
    // Positions count headers as well as media. With the previous at 1, this one at 3 and the next
    // at 5, both 1 < 2 and 4 < 5 hold, so the next lands on 5 - 2 = 3. With 1, 2 and 3 neither
    // holds and it lands on 2.
    state_.nextVisual -= headerBefore && headerAfter ? 2 : 1;
  }
  const int64_t nextID = state_.nextID;
  const int64_t nextVisual = state_.nextVisual;
  const int64_t prevID = state_.prevID;
  const int64_t prevVisual = state_.prevVisual;
  lock.unlock();

  if (nextID != 0) {
    navigate(nextID);
    // The step took the removed medium as the previous one; look the previous one up again.
    const GridViewModel::adjacentViewerIDs adjacent = grid_.loadAdjacentViewerIDs(Context::Background(), nextVisual);
    lock.lock();
    if (!state_.open || state_.currentID != nextID) return;
    state_.currentVisual = nextVisual;
    state_.prevID = adjacent.prevID;
    state_.prevVisual = adjacent.prevVisual;
    notify(lock);
    return;
  }
  if (prevID != 0) {
    navigate(prevID);
    lock.lock();
    // Taking out a later medium does not shift the ones before it, so the previous one keeps its
    // position.
    if (state_.open && state_.currentID == prevID) state_.currentVisual = prevVisual;
    return;
  }
  lock.lock();
  closeLocked();
  notify(lock);
}

std::vector<ViewerAction> viewerViewModel::availableActionsLocked() const {
  const ViewerItemInfo& info = state_.itemInfo;
  const bool albumActions = state_.collectionID != 0 && state_.canModifyCol;
  std::vector<ViewerAction> out;
  if (!info.OwnedByMe) {
    // Removing another account's medium or making it the cover only means something in an album
    // that may be changed.
    out.push_back(VIEWER_ACTION_SHARE);
    if (albumActions) {
      out.push_back(VIEWER_ACTION_REMOVE_FROM_COLLECTION);
      out.push_back(VIEWER_ACTION_CHANGE_COLLECTION_COVER);
    }
    return out;
  }
  out.push_back(VIEWER_ACTION_TOGGLE_LIKE);
  out.push_back(VIEWER_ACTION_TOGGLE_TRASH);
  out.push_back(info.State == db::MediaState::Trashed ? VIEWER_ACTION_DELETE_FOREVER : VIEWER_ACTION_TOGGLE_HIDE);
  if (state_.automaticBackup || info.State > db::MediaState::Unset) {
    out.push_back(VIEWER_ACTION_SHARE);
  } else if (info.State < db::MediaState::Queued) {
    out.push_back(VIEWER_ACTION_BACKUP_ITEM);
  }
  if (albumActions) {
    out.push_back(VIEWER_ACTION_REMOVE_FROM_COLLECTION);
    out.push_back(VIEWER_ACTION_CHANGE_COLLECTION_COVER);
  }
  return out;
}

}  // namespace orvanta::viewmodels
