// The timeline grid: one long, sectioned, paged list of media behind a host's photo timeline and
// album pages, rendered as `GridViewSnapshot` and driven by `GridViewEvent`s.
//
// Visual indexes. The grid is one list numbered from 0. Its media are grouped into sections by
// capture time (month, week or day, newest first; "builtin:largest" is one section); every
// section starts with a header entry of its own, followed by its media. For the section at
// position i whose header has visual index x, i headers and x - i media come before it.
// totalCount counts media plus one per section.
//
// What it shows is a grid context {Query, CollectionID} (db/grid.h): an album when CollectionID
// > 0, else the timeline (empty query), a "builtin:" view or a search. Routes, filters and
// searches pick the context:
//   "/album/<id>"          that album when id parses as a decimal above 0; otherwise nothing
//   "/maingrid"            the last top-level context (timeline, filter or search) again
//   "/maingrid/<filter>"   "liked", "hidden", "trashed", "on_this_day" their built-in views,
//                          "mainGrid" the timeline, any other text used as the query itself
//   SearchRequested(q)     q becomes the top-level query; shown at once unless an album is shown
// A context switch is latest-wins: every switch raises a token, even one that then changes
// nothing, and only the switch whose token is still current (and whose context is not cancelled)
// installs its structure. Setting the shown context again changes nothing while the grid has data
// and reloads an empty grid. A switch empties the loaded entries and the selection, clears the
// scrollbar state and asks the host to scroll to the top (pendingScrollSeq + 1, never lowered).
//
// Sections are loaded with the structure (Repo::GetGridStructure); their header labels are made
// in the device's time zone: month "<month name> <year>", week "<calendar_week_short> <ISO week>,
// <ISO year>", day "<weekday name>, <dd.mm.yyyy>". A render formats each loaded header anew from
// its time with the current grouping. The grouping is stored in the setting `gridGrouping`; a
// failed store abandons the change silently. Column counts are clamped to 1..6 and stored; a
// failed store is logged and the count is used anyway.
//
// The fast-scroll bar is shown from 20 entries when the grid has a section. A fraction f (clamped
// to 0..1) points at the entry f * (total - 1), rounded half away from zero, and at the label of
// its section; an index before the first header belongs to the first section. A preview only
// shows it; a commit also asks the host to scroll there (a new pendingScrollSeq each time).
//
// Paging. The host reports the visual range it shows (inViewChanged, SetInView); the grid keeps
// the entries from 20 before its start to 20 after its end loaded, fetching what is missing in
// pages aligned to 50 entries (gaps widened to multiples of 50, capped at the total; touching
// ones merged) and dropping entries more than 200 away from the range, except selected media.
// Time-ordered views fetch the media of each section by its range of sort keys (the bucket's
// local midnights as keys; weeks start on Monday; media without a capture time, the last section,
// by the keys below the oldest timed section); searches, "builtin:largest",
// "builtin:query_on_this_day" and albums with a query fetch by offset. A load cancels the one before it and installs
// only while it is the latest, its context is live and the structure is the one it loaded against (else it starts
// again). A failed page is logged and stays missing for the next report; a cancelled one ends the load silently. After
// every load that installs, missing thumbnails are asked for (GetMediaUrl under the lock, RequestCache after it, at
// most every 30 seconds per medium) and the after-first-load callback may run. A range reload
// (reloadRangePreservingItems) loads the structure and the window again, rewrites the items it keeps in place, follows
// the medium that was at the visible start (moving the range and asking the host to scroll there) and always notifies;
// the selection stays.
//
// Every repository query of the grid is logged once by its name with its duration, the trimmed
// query, the album id and the grouping: ERROR "grid query failed" with `err`, DEBUG "grid query
// finished", or WARN "grid query finished slowly" when it took longer than 200 ms. The grid's
// logger carries `component`="grid_viewmodel".
//
// Locking: one lock, the holder's, guards every field. Repository queries, delegate calls and
// observer callbacks run without it, except: rendering formats header labels (the translations'
// own lock), and making items for newly loaded media asks the delegate's GetMediaUrl, the
// repository's FindUser and decodes video metadata, all under it; rendering the offered actions
// asks the delegate's AutomaticBackup and the repository's FindMediaById under it too (while
// something is selected); those must not call back into the grid. Observers run after it is
// released, on the thread that made the change, and may call back into the grid.
//
// Thread safety: every public operation may be called from any thread; operations run on the
// caller's thread and block it for their queries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/grid.h"
#include "db/models.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/executor.h"
#include "utils/slog.h"
#include "utils/time.h"
#include "viewmodels/create_album_view_model.h"
#include "viewmodels/grid_delegate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewer_viewmodel.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::db {
class Repo;
}
namespace orvanta::i18n {
class Translations;
}

namespace orvanta::viewmodels {
namespace viewer_viewmodel_testing {
struct Access;
}

class AppViewModel;

// One section of the grid as its structure was loaded.
struct gridSectionAnchor {
  int64_t index = 0;        // visual index of the section's header
  int64_t mediaOffset = 0;  // number of media before the section
  std::string label;        // the header label made when the structure was loaded
  Time ts;                  // the section's anchor time (zero for media without a capture time)
};

// A transient upload state reported by the core for one medium.
struct gridUploadState {
  InViewItemIcon icon = UPLOADED;
  int32_t uploadProgress = -1;  // percent; -1 = none
};

// The icon of a media state: -6 IGNORED, -4 PROCESSING, -3 UPLOADING, -2 INDEXING, any other
// state <= 0 NOT_UPLOADED, >= 1 UPLOADED.
InViewItemIcon statusToInViewItemIcon(db::MediaState state);
// -4 PROCESSING, -3 UPLOADING, -2 INDEXING; none for every other state.
std::optional<InViewItemIcon> transientUploadStateForMediaState(db::MediaState state);

// "mm:ss" of a length in seconds rounded to the nearest whole second (halves away from zero)
// first: 59.6 gives "01:00", 125.4 "02:05", 3725 "62:05". Negative and non-finite lengths give
// "00:00".
std::string formatDuration(double seconds);

// The first character that is not white space of each trimmed name, upper-cased (Unicode), first
// name first; empty when neither has one. Invalid UTF-8 counts as U+FFFD.
std::string initialsFromName(std::string_view first, std::string_view last);

// "day" -> DAY, "week" -> WEEK, any other text MONTH; and back (WEEK "week", DAY "day", any other
// value "month").
GridGrouping gridGroupingFromText(std::string_view text);
std::string gridGroupingText(GridGrouping grouping);

// A section header's label in the device's time zone (see the top of this file); a grouping
// other than WEEK and DAY is MONTH.
std::string formatHeaderLabelForGrouping(const i18n::Translations& translations, GridGrouping grouping, const Time& t);

// The query of a host filter: "liked", "hidden", "trashed", "on_this_day" their built-in views,
// "mainGrid" and the empty text the timeline (empty query), any other text itself; album 0.
db::GridContext legacyFilterToGridContext(std::string_view filter);

// Section lookups over anchors ascending by index, in a grid of total entries. The position of
// the section holding visual index i (clamped to 0..total - 1; an index before the first header
// belongs to the first section); none without anchors or when total <= 0.
std::optional<size_t> sectionAnchorPosition(std::span<const gridSectionAnchor> anchors, int64_t total, int64_t i);
// The visual range [first, end) of that section: its header up to the next header (or total);
// none when the section is not found or the range is empty.
struct gridSectionRange {
  int64_t first = 0;
  int64_t end = 0;
};
std::optional<gridSectionRange> sectionRange(std::span<const gridSectionAnchor> anchors, int64_t total, int64_t i);

// The number of anchors whose header lies before visual index v.
int64_t countAnchorsBeforeVisualIndex(std::span<const gridSectionAnchor> anchors, int64_t v);

// The media positions of the visual range [start, end): offset = max(0, start - headers before
// start), count = max(0, (end - headers before end) - offset).
struct gridMediaRange {
  int64_t offset = 0;
  int64_t count = 0;
};
gridMediaRange mediaRangeForVisualRange(std::span<const gridSectionAnchor> anchors, int64_t start, int64_t end);

// The entries of [start, end) from the media at positions mediaOffset.. (in the grid's order):
// a header row (its anchor's time) for every anchor in the range and a media row (its capture
// time, zero when none) for every medium whose visual index falls in it, ascending by index.
std::vector<db::GridEntryRow> buildGridEntryRows(std::span<const gridSectionAnchor> anchors,
                                                 std::vector<db::Medium> media, int64_t mediaOffset, int64_t start,
                                                 int64_t end);

// Whether the media of query can be fetched per section by sort-key range: never without
// anchors; for an album only without a query; else for the timeline and the time-ordered
// built-in views ("builtin:videos", "builtin:unsorted", "builtin:uploaded", "builtin:all_local",
// "builtin:query_liked", "builtin:not_uploaded", "builtin:query_hidden", "builtin:query_photos",
// "builtin:motion_photos", "builtin:query_trashed"), the query trimmed.
bool supportsSectionBoundedGridQuery(std::string_view query, int64_t collectionID,
                                     std::span<const gridSectionAnchor> anchors);

// The part of one section that a media range covers: positions mediaOffset .. + limit.
struct gridMediaSectionPage {
  gridSectionAnchor anchor;
  size_t section = 0;       // the anchor's position
  int64_t mediaOffset = 0;  // absolute media position
  int64_t limit = 0;
};
// The media range [from, to) of a grid of totalMedia media split at its sections; the empty
// pieces left out.
std::vector<gridMediaSectionPage> gridMediaSectionPagesForMediaRange(std::span<const gridSectionAnchor> anchors,
                                                                     int64_t totalMedia, int64_t from, int64_t to);

// The bucket of t in the device's zone as [start, end): "day" local midnight to the next, "week"
// the Monday on or before its date (a Sunday goes back six days) to the Monday after, any other
// text the first of its month to the first of the next. And the same as media sort keys
// (CalculateOrder of both ends with a zero id), so that [from, to) holds exactly the keys of
// media captured within the bucket.
std::pair<Time, Time> gridGroupingTimeRange(std::string_view grouping, const Time& t);
std::pair<int64_t, int64_t> gridGroupingSortOrderRange(std::string_view grouping, const Time& t);

// The sort keys [from, to) of the section at position i of anchors: those of its bucket; for the
// section of media without a capture time (its anchor time is zero; it comes last) every key
// below the oldest timed section's bucket, or every key when there is no timed section.
std::pair<int64_t, int64_t> gridSectionSortOrderRange(std::span<const gridSectionAnchor> anchors, size_t i,
                                                      std::string_view grouping);

// A visual range to load, [start, endExclusive).
struct missingCacheRange {
  int64_t start = 0;
  int64_t endExclusive = 0;
};

// What a measured grid query answers: its result and the attributes it adds to its log line.
template <class T>
struct measuredGridQuery {
  Result<T> result;
  std::vector<slog::Attr> attrs;  // owning their texts
};

// Runs query and logs one line (see the top of this file) with the attributes `name`,
// `duration`, `query` (trimmed), `collection_id`, `grouping`, then extra, then the query's own,
// then `err` on failure; the result comes back unchanged. T is a list of db::Medium, of ids or
// of db::GridStructureRow.
template <class T>
Result<T> measureGridQuery(const slog::Logger& logger, std::string_view name, std::string_view query,
                           int64_t collectionID, std::string_view grouping, std::span<const slog::Attr> extra,
                           const std::function<measuredGridQuery<T>()>& run);

class GridViewModel : public PendingAddToAlbum {
 public:
  using State = std::shared_ptr<const GridViewSnapshot>;
  using Holder = viewModel<State>;

  // repo and translations must not be null; logger absent means the process logger, clock
  // absent the system clock (it times thumbnail requests). Reads the stored column count and
  // grouping; loads nothing until the first observer registers or Initialize runs.
  GridViewModel(std::shared_ptr<db::Repo> repo, std::shared_ptr<i18n::Translations> translations,
                std::optional<slog::Logger> logger, std::shared_ptr<const Clock> clock = nullptr);
  GridViewModel(const GridViewModel&) = delete;
  GridViewModel& operator=(const GridViewModel&) = delete;

  // Registers an observer (0 and nothing registered for a null one). Registering calls nothing;
  // when no context was loaded yet, the current context is loaded before this returns (its
  // notification reaches the new observer).
  int64_t SetHandler(std::function<void(const State&)> callback);
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }

  // Stores the delegate, then asks it for the shown album's permissions (outside the lock) and
  // publishes them while the same context is still shown. Without a delegate there are no
  // thumbnails and an album reads as not modifiable.
  void SetDelegate(std::shared_ptr<GridDelegate> delegate);
  // A callback run once, after the first load that finishes while no navigation to another
  // route is pending (SetAppViewModel); for an empty grid when its structure is installed.
  void SetAfterInitialGridLoad(std::function<void()> callback);
  void SetAppViewModel(std::shared_ptr<AppViewModel> app);
  void SetViewerViewModel(std::shared_ptr<ViewerViewModel> viewer);

  // Stops the grid's background work (delayed notifications and reloads, the viewer's second
  // stage, add-to-album responses) and waits for it; nothing starts afterwards. The destructor
  // does the same.
  void Close() { executor_.Close(); }

  // Whether hidden media are shown blurred: true except in the hidden view (kept while moving
  // from one album to another).
  bool BlurHidden();

  // route is a navigation text such as "/album/7" or "/maingrid/liked" (see the top of this file).
  void SyncNavigationRoute(std::string_view route);
  void SearchRequested(std::string_view query);

  // Loads the structure of the shown context again and empties the loaded entries; the error of
  // the structure query, which changes nothing. Sends no scroll request.
  Error Initialize(const Context& ctx);

  // One host event, handled on the caller's thread under ctx (HandleEvent: a background
  // context). Handled payloads: inViewChanged (absent: 0..0), setFilter, setColumnCount,
  // setGrouping, scrollbarPreviewFraction, scrollbarCommitFraction, setContext (absent: the
  // timeline), refresh (pull to refresh, whatever its value), the selection events (see
  // Selection and actions; addToAlbumResponse on a thread of the grid's own), dismissShare
  // (DismissPendingShare), and the viewer's: closeViewer on the caller's thread, and openViewer
  // (openViewerAndNavigateWithContext without scrolling), navigateViewer, viewerPerformAction,
  // updateViewerTimestamp and updateViewerGPS on the grid's executor under a child of ctx
  // (viewer_viewmodel.h); an event without payload, or with one of the others, changes nothing.
  void HandleEventWithContext(const Context& ctx, const GridViewEvent& event);
  void HandleEvent(const GridViewEvent& event) { HandleEventWithContext(Context::Background(), event); }

  // The host shows visual indexes start..end (inclusive): loads the window around them, evicts,
  // asks for thumbnails and notifies when something changed (see Paging at the top of this file).
  // Blocks for the queries; ctx (SetInView: a background context) ends it silently.
  void SetInViewWithContext(const Context& ctx, int64_t start, int64_t end);
  void SetInView(int64_t start, int64_t end) { SetInViewWithContext(Context::Background(), start, end); }

  // ---- Selection and actions (grid_viewmodel_selection.cpp) ----
  //
  // The selection is a set of media ids: it survives paging, grouping changes and reloads (selected
  // media are never evicted), and every loaded item's `selected` mirrors it. A context switch,
  // clearSelection, every action carried out (also a failed one) and a completed add to album
  // empty it. Events: toggleSelection (absent: 0..0) flips every loaded medium of the visual range
  // (headers and entries not loaded are skipped) and notifies even when nothing changed;
  // selectSection adds every medium of the section holding the visual index (never removes one);
  // clearSelection; openItem toggles the medium while something is selected, else asks the
  // delegate to open it; performAction (see availableActionsLocked and performAction below);
  // addToAlbumResponse runs on a thread of the grid's own (Close stops it).

  // The selected media ids, ascending; the share sheet shares these.
  std::vector<int64_t> SelectedIDs();
  // Opens the viewer at the medium and, when an app view model is set, navigates to
  // "/viewer_screen/<id>"; on a thread of the grid's own, returning at once (after Close nothing).
  void OpenViewerAndNavigateAtMedia(int64_t mediaID);
  // The host closed the share sheet: no share is pending any more; notifies.
  void DismissPendingShare();
  // The create-album dialog made album albumID for the add-to-album that is pending: the viewer's
  // pending request answers it first (its error comes back); else the grid adds the selection to
  // it as an album chosen in the chooser would (on the caller's thread). Nothing pending, nothing
  // done; never an error from the grid itself.
  Error handlePendingAddToAlbumResponse(const Context& ctx, int64_t albumID) override;

  // ---- Media reports, reloads and pull to refresh (grid_viewmodel_updates.cpp) ----
  //
  // The core's reports about single media patch the loaded items (and the viewer's pages) in
  // place where nothing can move, and reload the visible range where the view's membership or
  // order can change:
  //   MediaChanged               a thumbnail is ready: the item's address; renders coalesced to
  //                              one per 16 ms (scheduleMediaNotify)
  //   MediaLikeChanged           patches; reloads instead in "builtin:query_liked"
  //   MediaHideChanged           reloads; patches only in "builtin:query_trashed"
  //   MediaStateUpdated          -4, -3, -2 (transient) patch the icon and progress: uploading
  //                              keeps the stored progress (0 when none), the others show -1;
  //                              every other state forgets the upload state and reloads
  //   MediaUploadProgressUpdated min(max(uploaded, 0), total) * 100 / total percent, uploading;
  //                              ignored when total <= 0
  // A report about a medium that is not loaded patches nothing: it keeps the upload state and
  // tells the viewer (a state that is not transient still reloads). MediaChanged asks the
  // delegate's GetMediaUrl (and GetViewerPageSource while the viewer is open) without the lock.
  //
  // ScheduleReloadGrid reloads the visible range 750 ms later, once for any number of calls in
  // between; ReloadGrid reloads at once, voids a scheduled reload and ends a pull to refresh (its
  // render carries that); ReloadCollectionGrid does so only for the album shown. SetRefreshing
  // sets the pull-to-refresh flag, notifying only a change. Reloads run on the caller's thread,
  // except the delayed one and the coalesced render, which run on the grid's executor.
  //
  // CancelPendingWork (a host released the grid) cancels the running visible-range load, whose
  // result is then dropped, and voids the delayed render and reload: their waits are cancelled,
  // and as each checks under the lock before it acts that its wait was not cancelled (a delayed
  // reload also that gridReloadSeq is still the one it kept), nothing they would do happens. The
  // grid stays usable: later reports schedule anew. Close also ends the waits.
  //
  // Reports never call back into the core's observer hub, which calls them; observers notified by
  // a report run on the reporting thread, so they must not register with the hub there either.
  void MediaChanged(int64_t id);
  void MediaLikeChanged(int64_t id, bool liked);
  void MediaHideChanged(int64_t id, bool hidden);
  void MediaStateUpdated(int64_t id, db::MediaState state);
  void MediaUploadProgressUpdated(int64_t id, int64_t uploaded, int64_t total);
  void ScheduleReloadGrid();
  void ReloadGrid();
  void ReloadCollectionGrid(int64_t albumID);
  void SetRefreshing(bool refreshing);
  void CancelPendingWork();
  // The viewer's unblur: stores the flag and re-blurs items and pages when it changed, notifies,
  // then tells a delegate that offers blurHiddenChangedDelegate. The same value does nothing.
  void updateBlurHidden(bool blur);
  // Reloads the visible range in place (reloadRangePreservingItemsWithContext).
  void refreshVisibleRangeWithContext(const Context& ctx);

  // ---- For the grid's own reloads and its viewer ----

  // Loads the structure and the window around start..end again in place (see Paging); a failed
  // query leaves the grid as it was.
  void reloadRangePreservingItemsWithContext(const Context& ctx, int64_t start, int64_t end);
  void reloadRangePreservingItems(int64_t start, int64_t end) {
    reloadRangePreservingItemsWithContext(Context::Background(), start, end);
  }

  // The entries of visual indexes start .. min(start + count, total) - 1 of a grid with this
  // structure, ascending; nothing when that is empty. A range without media needs no query. The
  // media query's error comes back unchanged.
  Result<std::vector<db::GridEntryRow>> getGridEntriesPage(const Context& ctx, const std::string& query,
                                                           int64_t collectionID, const std::string& groupingText,
                                                           int64_t total, std::span<const gridSectionAnchor> anchors,
                                                           int64_t start, int64_t count);
  // The media at positions mediaOffset .. + mediaLimit - 1 of the grid's order, per section
  // ("GetGridMediaPageBySection") or by offset ("GetGridMediaPage"), one measured query.
  Result<std::vector<db::Medium>> getGridMediaPageForMediaRange(const Context& ctx, const std::string& query,
                                                                int64_t collectionID, const std::string& groupingText,
                                                                int64_t visualOffset,
                                                                std::span<const gridSectionAnchor> anchors,
                                                                int64_t visualLimit, int64_t mediaOffset,
                                                                int64_t mediaLimit, int64_t totalMedia);

 private:
  struct visualRange {
    int64_t start = 0;
    int64_t end = 0;  // inclusive
  };
  // One loaded entry: a header (its section's anchor time) or a medium's item.
  struct cachedGridEntry {
    std::shared_ptr<InViewItem> media;
    std::optional<Time> headerTs;
  };
  struct gridStructure {
    int64_t total = 0;
    std::vector<gridSectionAnchor> anchors;
  };
  using Lock = std::unique_lock<Holder>;

  State render() const;
  // Releases the lock with a notification; lock stays usable for locking again.
  void notifyLocked(Lock& lock);

  void setFilter(const Context& ctx, std::string_view filter);
  void setContext(const Context& ctx, const std::string& query, int64_t collectionID);
  bool isLatestContextLoad(const Context& ctx, int64_t seq);
  void setGrouping(const Context& ctx, GridGrouping grouping);
  void setColumnCount(int32_t n);
  CollectionPermissions loadCollectionPermissions(int64_t collectionID, GridDelegate* delegate) const;
  void runAfterInitialGridLoad();
  Result<gridStructure> loadGridStructure(const Context& ctx, const std::string& query, int64_t collectionID,
                                          const std::string& groupingText);
  Result<std::vector<db::GridStructureRow>> getGridStructure(const Context& ctx, const std::string& query,
                                                             int64_t collectionID, const std::string& groupingText);

  // With the lock held.
  void resetCacheLocked();
  void cancelInViewLoadLocked();
  std::vector<missingCacheRange> missingCacheRangesLocked(int64_t total, int64_t start, int64_t end) const;
  bool cacheGridRowsLocked(std::vector<db::GridEntryRow>& rows, std::optional<int64_t> accountID);
  // Stores entry at index (none: removes it), keeping the lookup by media id in step.
  void putCacheEntryLocked(int64_t index, std::optional<cachedGridEntry> entry);
  std::unordered_map<int64_t, std::shared_ptr<InViewItem>>& lookupLocked();
  void evict(int64_t start, int64_t end);
  // The media to request thumbnails for, and whether an item's thumbnail became ready.
  std::pair<std::vector<int64_t>, bool> thumbRequestsForRangeLocked(int64_t from, int64_t to, GridDelegate* delegate);
  std::shared_ptr<InViewItem> toInViewItem(int64_t index, std::optional<int64_t> accountID, const db::Medium& m);
  void populateInViewItem(InViewItem& item, int64_t index, bool selected, std::optional<int64_t> accountID,
                          const db::Medium& m);
  // Every field but the thumbnail address and loading flag.
  void fillInViewItemLocked(InViewItem& item, int64_t index, bool selected, std::optional<int64_t> accountID,
                            const db::Medium& m);
  std::string ownerInitialsForMedia(std::optional<int64_t> accountID, const db::Medium& m);
  void applyTransientUploadStateLocked(InViewItem& item) const;
  // The setting `accountId`; none when it does not read.
  std::optional<int64_t> accountID(const Context& ctx) const;
  bool shouldShowScrollbarLocked() const;
  const gridSectionAnchor* sectionAnchorForIndexLocked(int64_t i) const;
  std::pair<int64_t, std::string> resolveScrollbarTargetLocked(double fraction) const;
  void syncScrollbarToVisibleStartLocked(int64_t start);
  void resetScrollbarStateLocked();

  void setScrollbarPreview(double fraction);
  void commitScrollbarFraction(double fraction);

  // ---- Selection and actions (grid_viewmodel_selection.cpp) ----

  // The selection events; false for any other payload.
  bool handleSelectionEventWithContext(const Context& ctx, const GridViewEvent& event);
  void toggleSelection(int64_t start, int64_t end);
  void toggleSelectionByID(int64_t mediaID);
  void selectSection(int64_t visualIndex);
  void clearSelection();
  void openItem(int64_t mediaID);
  // Opens the embedded viewer at the medium (scroll: the grid scrolls there too), then navigates
  // to "/viewer_screen/<id>" when an app view model is set and ctx is live.
  void openViewerAndNavigateWithContext(const Context& ctx, int64_t mediaID, bool scroll);
  // The embedded viewer's own opening; the one place where the grid hands an opening to it.
  void openEmbeddedViewerWithContext(const Context& ctx, int64_t mediaID, bool scroll);
  // Runs the action's delegate operation on the selected media, then reloads the visible range
  // when the action changes what the view shows, else patches the loaded items; the selection is
  // emptied either way. Nothing without a delegate or with nothing selected.
  void performAction(AvailableActions action);
  // Non-empty ids: pendingShare / pendingAddToAlbum = their number, notify.
  void requestShare(const std::vector<int64_t>& ids);
  void requestAddToAlbum(const std::vector<int64_t>& ids);
  // The album chooser answered (albumID <= 0: cancelled); see handlePendingAddToAlbumResponse.
  void handleAddToAlbumResponse(const Context& ctx, int64_t albumID);
  Result<std::vector<int64_t>> getCollectionGridMediaIDsInSection(const db::GridContext& grid,
                                                                  const std::string& groupingText, int64_t from,
                                                                  int64_t to, int64_t sectionMediaOffset);
  Result<std::vector<int64_t>> getGridMediaIDsInVisualRange(const db::GridContext& grid,
                                                            const std::string& groupingText, int64_t start,
                                                            int64_t endExclusive);

  // With the lock held.
  //
  // The actions offered for the selection (rendered whatever is selected): none without a
  // delegate; exactly UN_TRASH, DELETE_FOREVER when the query is "builtin:query_trashed" (as it
  // is, untrimmed); otherwise, in this order, TRASH when all are owned (always outside an album),
  // SHARE, UPLOAD when one is not on the service and backup is not automatic, UN_LIKE when all
  // are liked (or the query is "builtin:query_liked") else LIKE when all are owned, then in an
  // album that may be modified SET_AS_COVER for exactly one and REMOVE_FROM_ALBUM when all are
  // owned or the album was not received, elsewhere ADD_TO_ALBUM, and UN_HIDE when all are hidden
  // (or the query is "builtin:query_hidden") else HIDE when all are owned. Selected media that
  // are not loaded pass every test except the upload one, which reads them from the library.
  std::vector<AvailableActions> availableActionsLocked() const;
  // Asks the delegate's AutomaticBackup and may read the library (FindMediaById).
  bool shouldShowUploadActionLocked() const;
  bool selectedItemIsNotUploadedLocked(int64_t mediaID) const;
  bool actionChangesCurrentFilterMembershipLocked(AvailableActions action) const;
  void applyActionToCachedItemsLocked(const std::vector<int64_t>& ids, AvailableActions action);
  // The loaded item of a medium, or null.
  const InViewItem* cachedItemLocked(int64_t mediaID) const;
  std::vector<int64_t> selectedIDsLocked() const;
  // Empties the selection and clears every loaded item's `selected`.
  void clearSelectionLocked();

  const std::shared_ptr<db::Repo> repo_;
  const std::shared_ptr<i18n::Translations> translations_;
  const slog::Logger logger_;
  const std::shared_ptr<const Clock> clock_;

  // Guarded by the holder's lock.
  std::unordered_map<int64_t, bool> selectedItems_;
  std::map<int64_t, cachedGridEntry> cache_;  // by visual index
  // The items of cache_ by media id; rebuilt from cache_ when absent.
  std::optional<std::unordered_map<int64_t, std::shared_ptr<InViewItem>>> cacheByMediaID_;
  int32_t columnCount_ = 3;
  visualRange visibleRange_;
  db::GridContext gridContext_;
  db::GridContext rootGridContext_;
  std::string navigationRoute_;
  int64_t totalCount_ = 0;
  int64_t structureSeq_ = 0;
  GridGrouping grouping_ = GRID_GROUPING_MONTH;
  std::vector<gridSectionAnchor> sectionAnchors_;
  std::string scrollbarPreviewLabel_;
  int64_t scrollbarPreviewIndex_ = 0;
  int64_t pendingScrollIndex_ = 0;
  PendingScrollAnchor pendingScrollAnchor_ = PENDING_SCROLL_ANCHOR_TOP;
  int64_t pendingScrollSeq_ = 0;
  int64_t contextLoadSeq_ = 0;
  int64_t inViewLoadSeq_ = 0;
  std::optional<CancelFunc> inViewLoadCancel_;
  std::unordered_map<int64_t, Time> thumbRequests_;  // when a thumbnail was last asked for
  bool contextLoaded_ = false;
  bool isRefreshing_ = false;
  std::function<void()> afterInitialGridLoad_;
  std::unordered_map<int64_t, gridUploadState> uploadStates_;
  int64_t pendingAddToAlbum_ = 0;
  int64_t pendingShare_ = 0;
  bool blurHidden_ = true;
  bool collectionCanModify_ = true;
  bool collectionReceived_ = false;
  std::shared_ptr<AppViewModel> appVM_;
  std::shared_ptr<GridDelegate> delegate_;
  // Not owned: the viewer view model holds its grid.
  std::weak_ptr<ViewerViewModel> viewerVM_;

  // ---- The embedded viewer (viewer_viewmodel.h) ----
  friend class viewerViewModel;
  friend class ViewerViewModel;
  friend struct viewer_viewmodel_testing::Access;
  // The closest media before and after visual index v (0, 0 for none on a side).
  struct adjacentViewerIDs {
    int64_t prevID = 0;
    int64_t prevVisual = 0;
    int64_t nextID = 0;
    int64_t nextVisual = 0;
  };
  // The viewer's window around visual index t for a direction (0 open, +1 forward, -1 backward);
  // empty when the query fails or t holds no medium.
  std::vector<viewerPageItem> loadViewerPageItems(const Context& ctx, GridDelegate* delegate, int64_t t, int direction);
  // Looked up among at most 10 entries on each side of v, headers skipped; a failed query counts
  // as no neighbour on that side.
  adjacentViewerIDs loadAdjacentViewerIDs(const Context& ctx, int64_t v);
  // The visual index of medium id among the loaded entries.
  std::optional<int64_t> findVisualIndexOfMediaLocked(int64_t id);
  int64_t visualToMediaIndexLocked(int64_t v) const;
  int64_t mediaToVisualIndexLocked(int64_t m) const;
  // The viewer view model's emitCurrentState, when one is registered; without the grid's lock.
  void notifyViewerChanged();
  // Runs fn on the executor under a child of ctx that Close also cancels.
  Error goViewerTask(std::string name, const Context& ctx, std::function<void(const Context&)> fn);
  // Guarded by the holder's lock.
  viewerViewModel viewer_{*this};

  // ---- Media reports, reloads and pull to refresh (grid_viewmodel_updates.cpp) ----
  // Pull to refresh (the event refresh): sets isRefreshing (notifying only a change) and always
  // starts the delegate's remote sync; nothing without a delegate.
  void refresh();
  // With the lock held; releases it. One render 16 ms later unless one is already pending.
  void scheduleMediaNotify(Lock& lock);
  // The loaded item of a medium; null when it is not loaded. With the lock held.
  InViewItem* cachedMediaByIDLocked(int64_t id);
  // The context that delayed work waits under: a child of the executor's, replaced by
  // CancelPendingWork. With the lock held.
  Context pendingWorkContextLocked();
  // After a like, hide or state report: notify and tell the viewer when the change is shown in
  // place (patched), else run what the viewer asked for and reload the visible range if needed.
  void finishMediaReport(Lock& lock, bool patched, bool needed, bool remove, bool reload);

  // The embedded viewer's side of the reports: its hooks (viewer_viewmodel.h). With the lock held
  // unless said otherwise.
  bool viewerOpenLocked() const;
  bool viewerMediaChangedLocked(int64_t id, const ViewerPageSource& source);  // mediaChangedLocked
  void viewerMediaLikeChangedLocked(int64_t id, bool liked);                  // mediaLikeChangedLocked
  void viewerMediaHiddenChangedLocked(int64_t id, bool hidden);               // mediaHiddenChangedLocked
  void viewerMediaStateChangedLocked(int64_t id, db::MediaState state);       // mediaStateChangedLocked
  bool viewerRefreshItemIfNeededLocked(int64_t id);                           // refreshItemIfNeededLocked
  bool viewerShouldRemoveCurrentItemLocked(int64_t id);                       // shouldRemoveCurrentItemLocked
  void viewerUpdateBlurPageItemsLocked(bool blur);                            // updateBlurPageItems
  void viewerRemoveCurrentItem();  // removeCurrentItem, on the grid's executor, without the lock
  void viewerNotifyChanged();      // notifyViewerChanged, without the lock

  bool gridReloadScheduled_ = false;
  int64_t gridReloadSeq_ = 0;  // a delayed reload runs only while it is the one it kept
  bool mediaNotifyPending_ = false;
  std::optional<std::pair<Context, CancelFunc>> pendingWork_;  // see pendingWorkContextLocked

  std::unique_ptr<Holder> vm_;
  // The grid's own threads; declared last so that they end before any field they use goes.
  Executor executor_;
};

std::shared_ptr<GridViewModel> NewGridViewModel(std::shared_ptr<db::Repo> repo,
                                                std::shared_ptr<i18n::Translations> translations,
                                                std::optional<slog::Logger> logger = std::nullopt,
                                                std::shared_ptr<const Clock> clock = nullptr);

}  // namespace orvanta::viewmodels
