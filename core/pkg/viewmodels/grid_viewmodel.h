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
// Every repository query of the grid is logged once by its name with its duration, the trimmed
// query, the album id and the grouping: ERROR "grid query failed" with `err`, DEBUG "grid query
// finished", or WARN "grid query finished slowly" when it took longer than 200 ms. The grid's
// logger carries `component`="grid_viewmodel".
//
// Locking: one lock, the holder's, guards every field. Repository queries, delegate calls and
// observer callbacks run without it, except that rendering formats header labels (the
// translations' own lock) under it. Observers run after it is released, on the thread that made
// the change, and may call back into the grid.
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
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"
#include "utils/time.h"
#include "viewmodels/grid_delegate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::db {
class Repo;
}
namespace orvanta::i18n {
class Translations;
}

namespace orvanta::viewmodels {

class AppViewModel;
// The viewer's public view model, told when the viewer state embedded in the grid changes.
class ViewerViewModel;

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
InViewItemIcon statusToInViewItemIcon(int64_t state);
// -4 PROCESSING, -3 UPLOADING, -2 INDEXING; none for every other state.
std::optional<InViewItemIcon> transientUploadStateForMediaState(int64_t state);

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

class GridViewModel {
 public:
  using State = std::shared_ptr<const GridViewSnapshot>;
  using Holder = viewModel<State>;

  // repo and translations must not be null; logger absent means the process logger. Reads the
  // stored column count and grouping; loads nothing until the first observer registers or
  // Initialize runs.
  GridViewModel(std::shared_ptr<db::Repo> repo, std::shared_ptr<i18n::Translations> translations,
                std::optional<slog::Logger> logger);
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
  // context). Handled payloads: setFilter, setColumnCount, setGrouping, scrollbarPreviewFraction,
  // scrollbarCommitFraction and setContext (absent: the timeline); an event without payload, or
  // with one of the others, changes nothing.
  void HandleEventWithContext(const Context& ctx, const GridViewEvent& event);
  void HandleEvent(const GridViewEvent& event) { HandleEventWithContext(Context::Background(), event); }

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
  bool shouldShowScrollbarLocked() const;
  const gridSectionAnchor* sectionAnchorForIndexLocked(int64_t i) const;
  std::pair<int64_t, std::string> resolveScrollbarTargetLocked(double fraction) const;
  void syncScrollbarToVisibleStartLocked(int64_t start);
  void resetScrollbarStateLocked();

  void setScrollbarPreview(double fraction);
  void commitScrollbarFraction(double fraction);

  const std::shared_ptr<db::Repo> repo_;
  const std::shared_ptr<i18n::Translations> translations_;
  const slog::Logger logger_;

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
  std::shared_ptr<ViewerViewModel> viewerVM_;

  std::unique_ptr<Holder> vm_;
};

std::shared_ptr<GridViewModel> NewGridViewModel(std::shared_ptr<db::Repo> repo,
                                                std::shared_ptr<i18n::Translations> translations,
                                                std::optional<slog::Logger> logger = std::nullopt);

}  // namespace orvanta::viewmodels
