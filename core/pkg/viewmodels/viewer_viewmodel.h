// The full-screen viewer over the timeline grid: one medium at a time with its details, labels
// and offered actions, paging to its neighbours in the grid's order, a small window of loaded
// pages around it for swiping, and prefetching of the large pictures around it.
//
// Its state lives inside the grid (`viewerViewModel`, embedded in GridViewModel) and is guarded
// by the grid's lock; it reads the grid's context, structure and loaded entries and changes
// nothing of the grid except its scroll request (when an open asks for it, and on every
// navigation). A host sees it inside every grid render and through `ViewerViewModel`, an
// observable holder of `ViewerState` whose render reads the same embedded state. All media data
// comes through the grid's delegate; without one the viewer opens and navigates nowhere.
//
// Indexes. The grid numbers entries with visual indexes, a section header taking one (see
// grid_viewmodel.h); the viewer also numbers media only (media index 0 = the grid's first
// medium). The media index of visual index v is v minus the headers before v; the visual index
// of media index m is m plus the sections whose first medium is at or before m.
//
// Opening (openWithContextAndScroll) commits in two stages. First, on the caller's thread, the
// current medium alone: one page, no known neighbours (its visual index from the grid's loaded
// entries, else one repository query; a medium the grid does not hold ends the open silently);
// when asked, the grid is told to scroll it to the center. It logs INFO "viewer open: current
// item ready" (`id`, `elapsedMs`). Then, on the grid's executor, its neighbours and a window of
// up to 9 pages (4 before, 4 after), prefetched in the order current, ahead 1..4, back 1..4, and
// committed only while the viewer is still open on that medium; an empty window keeps the single
// page. It logs INFO "viewer open: window loaded" (`id`, `pageItems`, `windowMs`, `totalMs`).
//
// Navigating (navigateWithContext) to the known next (previous) medium is a step forward
// (backward): the old current medium becomes the neighbour on the side it came from, the other
// neighbour is looked up, and the window holds 2 pages behind and 8 ahead (8 behind, 2 ahead).
// Another medium is found among the pages or the grid's loaded entries (direction by the sign of
// the distance); one found in neither is not navigated to. Neighbours are looked up among at most
// 10 entries on each side, headers skipped. The window's pages are prefetched (current, the 8
// ahead, the 2 behind; mirrored backward) before the commit; an empty window is stored and
// renders a loading page of the current medium. A navigation to the current medium only abandons
// the running open or navigation.
//
// Latest wins: every open, navigation, close and navigation to the current medium raises a token
// and cancels the child context of the running one; a result is committed only while its
// context is live and its token current, and dropped silently otherwise.
//
// Locking: the `ViewerViewModel` holder's lock is taken before the grid's, never the other way.
// Every change ends with the grid's notification (its lock released), then the viewer view
// model's. Delegate calls and queries run without the grid's lock, except GetItem in
// refreshItemIfNeededLocked and MediaItemHasCollections in shouldRemoveCurrentItemLocked: those
// must not call back into the grid.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/models.h"
#include "utils/context.h"
#include "utils/error.h"
#include "viewmodels/grid_delegate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

class GridViewModel;
namespace viewer_viewmodel_testing {
struct Access;
}

// One loaded page of the window: the medium and the page as it is rendered (patched in place by
// the media hooks; renders send copies).
struct viewerPageItem {
  int64_t id = 0;
  ViewerPageItem page;
};

// What the viewer shows; all zero (closed) until an open commits, and again after closing.
struct viewerState {
  bool open = false;
  int64_t collectionID = 0;  // album shown by the grid when the viewer opened; 0 outside one
  int64_t currentID = 0;
  int64_t currentVisual = 0;
  int64_t prevID = 0;  // closest medium before the current one; 0 when none or not known yet
  int64_t prevVisual = 0;
  int64_t nextID = 0;  // closest medium after it; 0 when none or not known yet
  int64_t nextVisual = 0;
  ViewerItemInfo itemInfo;
  std::optional<ViewerMetaData> metaData;
  std::vector<ViewerSearchLabel> labels;
  bool canModifyCol = false;  // true outside an album, else the grid's right at opening
  bool automaticBackup = false;
  std::vector<viewerPageItem> pageItems;  // ascending by media index
  int64_t pendingShare = 0;               // 1 while a share of the current medium waits
  int64_t pendingAddToAlbum = 0;          // the medium waiting for the album chooser; 0 none
};

// Each label as a new message, in order.
std::vector<ViewerSearchLabel> labelsToProto(const std::vector<ViewerLabelData>& labels);

// One page of medium id at mediaIndex: its source, flags and thumbnail address from the delegate
// (three calls); without a delegate a loading page of the given media type.
viewerPageItem buildViewerPageItem(GridDelegate* delegate, int64_t id, int64_t mediaIndex, bool blurHidden,
                                   int64_t mediaType);

// The media to prefetch for a window around media index m: the page at m, then for direction > 0
// m+1..m+8 and m-1, m-2; for < 0 m-1..m-8 and m+1, m+2; for 0 m+1..m+4 and m-1..m-4. Indexes
// without a page and pages of medium 0 are skipped; of two pages at one index the later counts.
std::vector<int64_t> viewerPrefetchIDsFromPageItems(const std::vector<viewerPageItem>& pages, int64_t m, int direction);

// The viewer embedded in a grid. Operations without "Locked" take the grid's lock themselves and
// block for their queries and delegate calls; "Locked" ones run with it held.
class viewerViewModel {
 public:
  explicit viewerViewModel(GridViewModel& grid) : grid_(grid) {}
  viewerViewModel(const viewerViewModel&) = delete;
  viewerViewModel& operator=(const viewerViewModel&) = delete;

  void openWithContext(const Context& ctx, int64_t id) { openWithContextAndScroll(ctx, id, false); }
  // The first stage on this thread; the second on the grid's executor (see the top of this file).
  void openWithContextAndScroll(const Context& ctx, int64_t id, bool scroll);
  // Abandons the running open or navigation; when open, zeroes the state (pending requests
  // included) and notifies.
  void close();
  void navigateWithContext(const Context& ctx, int64_t id);
  void navigate(int64_t id) { navigateWithContext(Context::Background(), id); }

  // ---- Actions, edits and requests on the current medium ----
  // An action runs through the delegate while the viewer is open; the toggles read their flag
  // just before the call and ignore the answer (the flags follow the core's media reports):
  //   SHARE                    requestShare, before any other test
  //   TOGGLE_LIKE/TRASH/HIDE   the inverse of the flag (like, trash: Trashed, hide)
  //   DELETE_FOREVER           DeleteItem; on success the viewer closes (pending requests cleared)
  //   BACKUP_ITEM              BackupItem; the shown state becomes Queued at once
  //   REMOVE_FROM_COLLECTION   in an album: RemoveFromCollection; on success removeCurrentItem on
  //                            the grid's executor
  //   CHANGE_COLLECTION_COVER  in an album: SetCollectionCover
  //   UNBLUR                   the grid's blur switch off (never offered; acts whenever sent)
  // A failed action changes nothing and is not logged. Nothing without a delegate but SHARE.
  void performActionWithContext(const Context& ctx, ViewerAction action);
  // The edits store through the delegate, then read the details again (the time and position
  // edits also the labels, under the lock) and show them only while the viewer is still open on
  // the same medium. A failed edit changes nothing.
  void updateDescriptionWithContext(const Context& ctx, const std::string& description);
  void updateTimestampWithContext(const Context& ctx, int64_t seconds);
  // remove: RemoveGPS; else UpdateGPS with the coordinates.
  void updateGPSWithContext(const Context& ctx, const ViewerGPSUpdate& update);
  // pendingShare = 1 while open on a medium; notifies in every case.
  void requestShare();
  void dismissShare();
  // Keeps the current medium for the album chooser's answer; notifies nothing.
  void requestAddToAlbum();
  // The album chooser's answer: (false, none) without a pending request (the grid's own then);
  // else the request is cleared and (true, ...): ctx's error when cancelled, none for an album id
  // of 0 or below, "cannot add viewer media without a grid delegate", or "add viewer media to
  // album %d: %w" around AddToCollectionBulk's error.
  std::pair<bool, Error> handleAddToAlbumResponse(const Context& ctx, int64_t albumID);
  // The current medium left the shown view: moves to the next medium (its visual index lowered by
  // 2 when the current one was alone in its section, else by 1), else to the previous one, else
  // closes. After a move forward the previous medium is looked up again (the removed one is gone).
  void removeCurrentItem();

  // ---- With the grid's lock held ----

  ViewerState renderLocked() const;
  bool isOpenLocked() const { return state_.open; }
  int64_t currentIDLocked() const { return state_.currentID; }
  bool hasPendingShareLocked() const { return state_.pendingShare > 0; }
  // The actions offered for the current medium.
  std::vector<ViewerAction> availableActionsLocked() const;
  // The visual index of medium id: from its first page, else from the grid's loaded entries.
  std::optional<int64_t> findVisualIndexOfMediaLocked(int64_t id) const;

  // Media hooks for the grid's media reports. mediaChangedLocked: while open, every page of id
  // takes the source's type, loading flag and locator; whether any page was of id. The others
  // patch the current medium's flags (when it is id) and every page of id.
  bool mediaChangedLocked(int64_t id, const ViewerPageSource& source);
  void mediaLikeChangedLocked(int64_t id, bool liked);
  void mediaHiddenChangedLocked(int64_t id, bool hidden);
  void mediaStateChangedLocked(int64_t id, db::MediaState state);
  // Every page's blur = blur and its hidden flag.
  void updateBlurPageItems(bool blur);
  // When open on id with a delegate: the current medium's flags read again (GetItem, under the
  // lock); whether it did.
  bool refreshItemIfNeededLocked(int64_t id);
  // Whether the current medium id no longer belongs to the shown view: hidden while hidden media
  // are blurred; else in "builtin:unsorted" once it is in an album (MediaItemHasCollections,
  // under the lock), in the liked view once unliked, in the hidden view once unhidden, in the
  // trash once restored, in any other view once trashed or hidden. False unless open on id.
  bool shouldRemoveCurrentItemLocked(int64_t id) const;

 private:
  friend struct viewer_viewmodel_testing::Access;
  struct navigation {
    Context ctx;
    CancelFunc cancel;
    int64_t token = 0;
  };
  using Lock = std::unique_lock<viewModel<std::shared_ptr<const GridViewSnapshot>>>;

  navigation beginNavigationLocked(const Context& ctx);
  void cancelNavigationLocked();
  void finishNavigation(const CancelFunc& cancel, int64_t token);
  void finishOpenWindow(const navigation& nav, std::shared_ptr<GridDelegate> delegate, int64_t id, int64_t visual,
                        int64_t mediaIndex, std::chrono::steady_clock::time_point started);
  // A copy of the first page at media index m.
  std::optional<ViewerPageItem> pageItemByMediaIndexLocked(int64_t m) const;
  // Releases the lock with the grid's notification, then the viewer view model's.
  void notify(Lock& lock);
  // Zeroes the state and raises the token (the viewer closes); with the lock held.
  void closeLocked();
  // One edit of the current medium: store runs through the delegate; labels: the commit also
  // reads the labels again.
  void editCurrent(const Context& ctx, const std::function<Error(GridDelegate&, int64_t id)>& store, bool labels);

  GridViewModel& grid_;
  // Guarded by the grid's lock.
  viewerState state_;
  int64_t navigationSeq_ = 0;  // only ever raised
  std::optional<CancelFunc> navigationCancel_;
};

// The viewer's public view model: an observable holder of `ViewerState` over the viewer embedded
// in its grid, and the entry for `ViewerEvent`s. Events marked "task" run on the grid's executor
// under the event's context and the call returns at once:
//   openItem (task: open), close, navigateToItem (task), dismissShare, requestAddToAlbum (only
//   true), and the actions, edits and album response (tasks; a failed album response is logged at
//   ERROR "failed to add viewer media to album" with `error`); an event without payload is
//   ignored.
// Thread safety: every operation may be called from any thread.
class ViewerViewModel {
 public:
  using State = std::shared_ptr<const ViewerState>;
  using Holder = viewModel<State>;

  // Use NewViewerViewModel.
  explicit ViewerViewModel(std::shared_ptr<GridViewModel> grid);
  ViewerViewModel(const ViewerViewModel&) = delete;
  ViewerViewModel& operator=(const ViewerViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  // The viewer's state (renders under the grid's lock).
  State Render() { return vm_->Render(); }

  void HandleEventWithContext(const Context& ctx, const ViewerEvent& event);
  void HandleEvent(const ViewerEvent& event) { HandleEventWithContext(Context::Background(), event); }

  // The current medium; 0 while closed.
  int64_t CurrentID();
  // Whether a share of the current medium waits for the host's share sheet.
  bool HasPendingShare();
  // Renders and tells every observer (the grid's notifications end with this).
  void emitCurrentState();

 private:
  State render();

  const std::shared_ptr<GridViewModel> grid_;
  std::unique_ptr<Holder> vm_;
};

// A viewer view model over grid, registered with it (SetViewerViewModel). grid must not be null.
std::shared_ptr<ViewerViewModel> NewViewerViewModel(std::shared_ptr<GridViewModel> grid);

}  // namespace orvanta::viewmodels
