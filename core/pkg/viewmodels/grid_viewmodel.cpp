/*
 * Runs the timeline grid: it loads the structure of a query or album (total and section headers),
 * keeps a cache of entries, and renders both into a snapshot. Routes, searches and filters all
 * lead to setContext, which queries without the lock, installs the result under it, publishes, and
 * then asks for the first screenful. Initialize and setGrouping reload the structure of the
 * current context instead. Methods ending in Locked need the holder's lock, and sequence numbers
 * let an overtaken load recognise that it is outdated.
 */
#include "viewmodels/grid_viewmodel.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "db/repo.h"
#include "i18n/translations.h"
#include "utils/id_list.h"
#include "utils/text.h"
#include "viewmodels/app_view_model.h"

namespace orvanta::viewmodels {

namespace {

constexpr std::string_view kHiddenQuery = "builtin:query_hidden";
constexpr std::string_view kLargestQuery = "builtin:largest";
// The comparison is strict: a successful query of exactly 200 ms still logs at debug level.
constexpr std::chrono::milliseconds kSlowGridQuery{200};

// The first rune of s that is not white space, upper-cased; none when there is none.
std::optional<char32_t> firstNonSpaceRune(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return std::nullopt;
  return DecodeRune(s, 0).rune;
}

// The ISO 8601 week of a civil date: (ISO year, week 1..53).
std::pair<int64_t, int> isoWeek(const Civil& c) {
  // A week belongs to the year that holds its Thursday, so the work is done on that day. For
  // Friday 2021-01-01, mondayBased is 4 and the Thursday is 2020-12-31; that lies 365 days after
  // 2020-01-01, and 365 / 7 + 1 gives week 53 of 2020.
  const int64_t days = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  const int mondayBased = (c.weekday + 6) % 7;  // Monday 0 .. Sunday 6
  const int64_t thursday = days - mondayBased + 3;
  const int64_t isoYear = CivilFromDays(thursday).year;
  const int64_t firstDay = DaysFromCivil(isoYear, 1, 1);
  return {isoYear, static_cast<int>((thursday - firstDay) / 7 + 1)};
}

}  // namespace

InViewItemIcon statusToInViewItemIcon(db::MediaState state) {
  switch (state) {
    case db::MediaState::NotQueued:
      return IGNORED;
    case db::MediaState::Processing:
      return PROCESSING;
    case db::MediaState::Uploading:
      return UPLOADING;
    case db::MediaState::Confirming:
      return INDEXING;
    default:
      // Relies on the numeric order of the states: those without a case of their own count as
      // uploaded if they lie above Unset, so a state added there shows as UPLOADED.
      return state <= db::MediaState::Unset ? NOT_UPLOADED : UPLOADED;
  }
}

// Has a value only while an upload is under way; its three icons must stay the same as those of
// statusToInViewItemIcon.
std::optional<InViewItemIcon> transientUploadStateForMediaState(db::MediaState state) {
  switch (state) {
    case db::MediaState::Processing:
      return PROCESSING;
    case db::MediaState::Uploading:
      return UPLOADING;
    case db::MediaState::Confirming:
      return INDEXING;
    default:
      return std::nullopt;
  }
}

std::string formatDuration(double seconds) {
  int64_t total = 0;
  if (std::isfinite(seconds) && seconds > 0) {
    // Rounding comes before the split, so 59.6 becomes 60 and prints "01:00", not "00:60". Minutes
    // are not carried into hours: 3725 prints "62:05". NaN, infinite and negative input keeps 0,
    // and the cap avoids converting a double that does not fit int64_t, which is undefined.
    const double rounded = std::round(seconds);
    constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
    total = rounded < kMax ? static_cast<int64_t>(rounded) : static_cast<int64_t>(kMax);
  }
  return fmt::format("{:02d}:{:02d}", total / 60, total % 60);
}

std::string initialsFromName(std::string_view first, std::string_view last) {
  std::string out;
  for (std::string_view name : {first, last}) {
    // Upper-casing happens here, as firstNonSpaceRune returns the rune unchanged. A blank name
    // adds nothing: "ada" with " " gives "A".
    if (auto r = firstNonSpaceRune(name)) AppendRune(out, static_cast<char32_t>(g_unichar_toupper(*r)));
  }
  return out;
}

// Unknown or empty text falls back to month, so a missing setting still gives a usable grouping.
// The texts must match gridGroupingText, which writes what is read back here.
GridGrouping gridGroupingFromText(std::string_view text) {
  if (text == "day") return GRID_GROUPING_DAY;
  if (text == "week") return GRID_GROUPING_WEEK;
  return GRID_GROUPING_MONTH;
}

std::string gridGroupingText(GridGrouping grouping) {
  switch (grouping) {
    case GRID_GROUPING_WEEK:
      return "week";
    case GRID_GROUPING_DAY:
      return "day";
    default:
      return "month";
  }
}

// Works in local time, so the same instant can fall under different headers in different zones.
// The week label takes the ISO year: 2021-01-01 is labelled with week 53 and 2020.
std::string formatHeaderLabelForGrouping(const i18n::Translations& translations, GridGrouping grouping, const Time& t) {
  const Time local = t.Local();
  const Civil c = local.ToCivil();
  switch (grouping) {
    case GRID_GROUPING_WEEK: {
      auto [year, week] = isoWeek(c);
      return fmt::format("{} {}, {}", translations.GetTranslation("calendar_week_short"), week, year);
    }
    case GRID_GROUPING_DAY:
      return fmt::format("{}, {}", translations.FormatWeekday(c.weekday), translations.FormatDate(local));
    default:
      return fmt::format("{} {}", translations.FormatMonth(c.month), c.year);
  }
}

// The names match exactly, including case. "mainGrid" gives the empty query, and any other text
// passes through as a query, so built-in query names and free searches work as filters too.
db::GridContext legacyFilterToGridContext(std::string_view filter) {
  db::GridContext out;
  if (filter == "liked") {
    out.Query = "builtin:query_liked";
  } else if (filter == "hidden") {
    out.Query = kHiddenQuery;
  } else if (filter == "trashed") {
    out.Query = "builtin:query_trashed";
  } else if (filter == "on_this_day") {
    out.Query = "builtin:query_on_this_day";
  } else if (filter != "mainGrid") {
    out.Query = std::string(filter);
  }
  return out;
}

// Times run() and logs one record for it: error if it failed, warning if it was slow, otherwise
// debug. The result goes back to the caller unchanged in each case. Attributes keep a fixed order:
// the common ones, the caller's extra ones, those run() learned from its answer, and the error
// last.
template <class T>
Result<T> measureGridQuery(const slog::Logger& logger, std::string_view name, std::string_view query,
                           int64_t collectionID, std::string_view grouping, std::span<const slog::Attr> extra,
                           const std::function<measuredGridQuery<T>()>& run) {
  const auto start = std::chrono::steady_clock::now();
  measuredGridQuery<T> answer = run();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);

  slog::Level level = slog::LevelDebug;
  std::string_view msg = "grid query finished";
  if (!answer.result) {
    level = slog::LevelError;
    msg = "grid query failed";
  } else if (elapsed > kSlowGridQuery) {
    level = slog::LevelWarn;
    msg = "grid query finished slowly";
  }
  if (!logger.Enabled(level)) return std::move(answer.result);
  std::vector<slog::Attr> attrs;
  attrs.reserve(6 + extra.size() + answer.attrs.size());
  attrs.push_back(slog::String("name", name));
  attrs.push_back(slog::Duration("duration", elapsed));
  attrs.push_back(slog::String("query", TrimSpace(query)));
  attrs.push_back(slog::Int64("collection_id", collectionID));
  attrs.push_back(slog::String("grouping", grouping));
  attrs.insert(attrs.end(), extra.begin(), extra.end());
  attrs.insert(attrs.end(), answer.attrs.begin(), answer.attrs.end());
  if (!answer.result) attrs.push_back(slog::Err(answer.result.error()));
  logger.LogAttrs(level, msg, attrs);
  return std::move(answer.result);
}

// The template's body is visible only in this source file, so each result type used elsewhere
// needs an instantiation here, or linking fails.
template Result<std::vector<db::Medium>> measureGridQuery(
    const slog::Logger&, std::string_view, std::string_view, int64_t, std::string_view, std::span<const slog::Attr>,
    const std::function<measuredGridQuery<std::vector<db::Medium>>()>&);
template Result<std::vector<int64_t>> measureGridQuery(const slog::Logger&, std::string_view, std::string_view, int64_t,
                                                       std::string_view, std::span<const slog::Attr>,
                                                       const std::function<measuredGridQuery<std::vector<int64_t>>()>&);
template Result<std::vector<db::GridStructureRow>> measureGridQuery(
    const slog::Logger&, std::string_view, std::string_view, int64_t, std::string_view, std::span<const slog::Attr>,
    const std::function<measuredGridQuery<std::vector<db::GridStructureRow>>()>&);

// ---- Construction and wiring ----

GridViewModel::GridViewModel(std::shared_ptr<db::Repo> repo, std::shared_ptr<i18n::Translations> translations,
                             std::optional<slog::Logger> logger, std::shared_ptr<const Clock> clock)
    : repo_(std::move(repo)),
      translations_(std::move(translations)),
      logger_(logger.value_or(slog::Default()).With(slog::String("component", "grid_viewmodel"))),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {
  // Both settings are read before the holder exists, so its first render already has the stored
  // column count and grouping.
  const Context ctx = Context::Background();
  columnCount_ = repo_->GetGridColumnCount(ctx);
  grouping_ = gridGroupingFromText(repo_->GetGridGrouping(ctx));
  vm_ = std::make_unique<Holder>([this] { return render(); });
}

std::shared_ptr<GridViewModel> NewGridViewModel(std::shared_ptr<db::Repo> repo,
                                                std::shared_ptr<i18n::Translations> translations,
                                                std::optional<slog::Logger> logger,
                                                std::shared_ptr<const Clock> clock) {
  return std::make_shared<GridViewModel>(std::move(repo), std::move(translations), std::move(logger), std::move(clock));
}

// Expects the lock held. release() gives it up without unlocking, so notifyChange starts with the
// holder still locked and takes over unlocking it. The lock object is then rebuilt unowned: a
// caller must lock it again, as setGrouping does, before touching guarded fields.
void GridViewModel::notifyLocked(Lock& lock) {
  Holder* holder = lock.release();
  holder->notifyChange();
  lock = Lock(*holder, std::defer_lock);
}

int64_t GridViewModel::SetHandler(std::function<void(const State&)> callback) {
  const int64_t id = vm_->SetHandler(std::move(callback));
  if (id == 0) return id;
  db::GridContext current;
  {
    Lock lock(*vm_);
    // The first registered handler triggers the first load; later ones find the context loaded.
    // The load runs after the block because setContext takes the lock itself.
    if (contextLoaded_) return id;
    current = gridContext_;
  }
  setContext(Context::Background(), current.Query, current.CollectionID);
  return id;
}

void GridViewModel::SetDelegate(std::shared_ptr<GridDelegate> delegate) {
  db::GridContext shown;
  {
    Lock lock(*vm_);
    delegate_ = delegate;
    shown = gridContext_;
  }
  const CollectionPermissions perms = loadCollectionPermissions(shown.CollectionID, delegate.get());
  Lock lock(*vm_);
  // The context may have changed while the delegate answered. Permissions of an album no longer
  // shown are dropped, and nothing is published.
  if (gridContext_.Query != shown.Query || gridContext_.CollectionID != shown.CollectionID) return;
  collectionCanModify_ = perms.CanModify;
  collectionReceived_ = perms.IsReceivedShare;
  notifyLocked(lock);
}

void GridViewModel::SetAfterInitialGridLoad(std::function<void()> callback) {
  Lock lock(*vm_);
  afterInitialGridLoad_ = std::move(callback);
}

void GridViewModel::SetAppViewModel(std::shared_ptr<AppViewModel> app) {
  Lock lock(*vm_);
  appVM_ = std::move(app);
}

void GridViewModel::SetViewerViewModel(std::shared_ptr<ViewerViewModel> viewer) {
  Lock lock(*vm_);
  viewerVM_ = std::move(viewer);
}

bool GridViewModel::BlurHidden() {
  Lock lock(*vm_);
  return blurHidden_;
}

// Id 0 means no album, where changes are allowed. For an album without a delegate nobody can vouch
// for the rights, so modifying is refused.
CollectionPermissions GridViewModel::loadCollectionPermissions(int64_t collectionID, GridDelegate* delegate) const {
  if (collectionID == 0) return {.CanModify = true, .IsReceivedShare = false};
  if (!delegate) return {.CanModify = false, .IsReceivedShare = false};
  return delegate->GetCollectionPermissions(collectionID);
}

// Must be called without the lock, since it takes it twice and calls the app model and the
// callback in between and after. With another navigation pending, the callback stays stored for a
// later load.
void GridViewModel::runAfterInitialGridLoad() {
  std::string route;
  std::shared_ptr<AppViewModel> app;
  {
    Lock lock(*vm_);
    if (!afterInitialGridLoad_) return;
    route = navigationRoute_;
    app = appVM_;
  }
  // Another screen is on its way: a later load runs the callback.
  if (app && app->HasPendingNavigationOtherThan(route)) return;
  std::function<void()> callback;
  {
    Lock lock(*vm_);
    // Taking the callback out under the lock makes it run at most once: if two loads get this far,
    // the second finds it empty.
    callback = std::exchange(afterInitialGridLoad_, nullptr);
  }
  if (callback) callback();
}

// ---- Context and structure ----

void GridViewModel::SyncNavigationRoute(std::string_view route) {
  {
    Lock lock(*vm_);
    navigationRoute_ = std::string(route);
  }
  const Route r{std::string(route)};
  const std::string name = r.Name();
  const std::string param = r.Param();
  if (name == "/album") {
    if (param.empty()) return;
    auto id = ParseInt64(param);
    // A parameter that is no number, or is zero or negative, leaves the grid as it is; 0 in
    // particular would mean no album.
    if (id && *id > 0) setContext(Context::Background(), "", *id);
  } else if (name == "/maingrid") {
    if (param.empty()) {
      db::GridContext root;
      {
        Lock lock(*vm_);
        // Returning to the plain grid restores the last context without an album, including a
        // search made while an album was open.
        root = rootGridContext_;
      }
      setContext(Context::Background(), root.Query, root.CollectionID);
    } else {
      const db::GridContext c = legacyFilterToGridContext(param);
      setContext(Context::Background(), c.Query, 0);
    }
  }
}

void GridViewModel::SearchRequested(std::string_view query) {
  bool albumShown;
  {
    Lock lock(*vm_);
    // With an album open the query is only remembered, and SyncNavigationRoute applies it on the
    // way back to the grid. Otherwise it is loaded at once.
    rootGridContext_.Query = std::string(query);
    albumShown = gridContext_.CollectionID != 0;
  }
  if (!albumShown) setContext(Context::Background(), std::string(query), 0);
}

void GridViewModel::setFilter(const Context& ctx, std::string_view filter) {
  const db::GridContext c = legacyFilterToGridContext(filter);
  setContext(ctx, c.Query, 0);
}

bool GridViewModel::isLatestContextLoad(const Context& ctx, int64_t seq) {
  if (ctx.Done()) return false;
  Lock lock(*vm_);
  return seq == contextLoadSeq_;
}

void GridViewModel::setContext(const Context& ctx, const std::string& query, int64_t collectionID) {
  if (ctx.Done()) return;
  Lock lock(*vm_);
  // Each call takes a new number, and only the newest may install its result. If a search is
  // loading as number 4 when an album is opened as 5, the search sees 5 at its next check and
  // returns without touching the grid.
  const int64_t token = ++contextLoadSeq_;
  const bool hasData = totalCount_ > 0 || !sectionAnchors_.empty() || !cache_.empty();
  int64_t visible = visibleRange_.end - visibleRange_.start + 1;
  // An empty visible range gives no screen size to go by, so six rows are assumed: 18 entries with
  // 3 columns.
  if (visible <= 0) visible = int64_t{columnCount_} * 6;
  visible = std::max<int64_t>(visible, 1);
  // Going from album to album keeps the user's blur choice. Any other change sets it anew: blurred
  // everywhere except in the view of hidden media.
  const bool blur = gridContext_.CollectionID > 0 && collectionID > 0 ? blurHidden_ : TrimSpace(query) != kHiddenQuery;
  // The number is already taken here, so asking for the context on display still stops a slower
  // load of another one. A loaded but empty context is queried again.
  if (contextLoaded_ && hasData && gridContext_.Query == query && gridContext_.CollectionID == collectionID) return;
  const std::shared_ptr<GridDelegate> delegate = delegate_;
  lock.unlock();

  const CollectionPermissions perms = loadCollectionPermissions(collectionID, delegate.get());
  if (!isLatestContextLoad(ctx, token)) return;
  const std::string groupingText = repo_->GetGridGrouping(ctx);
  auto structure = loadGridStructure(ctx, query, collectionID, groupingText);
  // A failed query ends here too, leaving the previous context and its entries on display.
  if (!structure || !isLatestContextLoad(ctx, token)) return;

  lock.lock();
  // Checked again under the lock, as a newer request can slip in after the last check. From here
  // to notifyLocked the lock is held, so context, anchors and total change together.
  if (ctx.Done() || token != contextLoadSeq_) return;
  cancelInViewLoadLocked();
  gridContext_ = db::GridContext{.Query = query, .CollectionID = collectionID};
  blurHidden_ = blur;
  collectionCanModify_ = perms.CanModify;
  collectionReceived_ = perms.IsReceivedShare;
  // Albums are left out, so the root stays the place to return to when the album is closed.
  if (collectionID == 0) rootGridContext_ = gridContext_;
  grouping_ = gridGroupingFromText(groupingText);
  totalCount_ = structure->total;
  sectionAnchors_ = std::move(structure->anchors);
  ++structureSeq_;
  contextLoaded_ = true;
  resetCacheLocked();
  visibleRange_ = {};
  selectedItems_.clear();
  resetScrollbarStateLocked();
  syncScrollbarToVisibleStartLocked(0);
  pendingScrollIndex_ = 0;
  // The index is 0 for each new context; the raised number is what marks this as a new scroll
  // request.
  ++pendingScrollSeq_;
  const int64_t total = totalCount_;
  notifyLocked(lock);

  if (total == 0) {
    runAfterInitialGridLoad();
  } else {
    // The first range is as long as the one visible before, cut to the grid: with 18 visible and a
    // total of 10 it is 0 to 9.
    SetInViewWithContext(ctx, 0, std::min(visible - 1, total - 1));
  }
}

Result<GridViewModel::gridStructure> GridViewModel::loadGridStructure(const Context& ctx, const std::string& query,
                                                                      int64_t collectionID,
                                                                      const std::string& groupingText) {
  auto rows = getGridStructure(ctx, query, collectionID, groupingText);
  if (!rows) return Fail(rows.error());
  const GridGrouping grouping = gridGroupingFromText(groupingText);
  gridStructure out;
  out.total = rows->empty() ? 0 : rows->front().TotalCount;
  out.anchors.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    const db::GridStructureRow& row = (*rows)[i];
    // The index counts entries with the section headers among them, so taking off the i headers
    // before this one gives the number of media before it. Headers at 0, 11 and 15 have offsets 0,
    // 10 and 13.
    out.anchors.push_back({.index = row.Index,
                           .mediaOffset = row.Index - static_cast<int64_t>(i),
                           .label = formatHeaderLabelForGrouping(*translations_, grouping, row.Timestamp),
                           .ts = row.Timestamp});
  }
  return out;
}

Result<std::vector<db::GridStructureRow>> GridViewModel::getGridStructure(const Context& ctx, const std::string& query,
                                                                          int64_t collectionID,
                                                                          const std::string& groupingText) {
  using Rows = std::vector<db::GridStructureRow>;
  return measureGridQuery<Rows>(
      logger_, "GetGridStructure", query, collectionID, groupingText, {}, [&]() -> measuredGridQuery<Rows> {
        auto rows =
            repo_->GetGridStructure(ctx, db::GridContext{.Query = query, .CollectionID = collectionID}, groupingText);
        std::vector<slog::Attr> attrs;
        if (rows) {
          attrs.push_back(slog::Int64("count", rows->empty() ? 0 : rows->front().TotalCount));
          attrs.push_back(slog::Int64("anchors", static_cast<int64_t>(rows->size())));
        }
        return {std::move(rows), std::move(attrs)};
      });
}

Error GridViewModel::Initialize(const Context& ctx) {
  // Reloads the structure for the context already set and, unlike setContext, reports a failure to
  // the caller. It requests no entries for the emptied cache.
  const std::string groupingText = repo_->GetGridGrouping(ctx);
  db::GridContext current;
  {
    Lock lock(*vm_);
    current = gridContext_;
  }
  auto structure = loadGridStructure(ctx, current.Query, current.CollectionID, groupingText);
  if (!structure) return structure.error();
  Lock lock(*vm_);
  cancelInViewLoadLocked();
  grouping_ = gridGroupingFromText(groupingText);
  totalCount_ = structure->total;
  sectionAnchors_ = std::move(structure->anchors);
  ++structureSeq_;
  contextLoaded_ = true;
  resetCacheLocked();
  resetScrollbarStateLocked();
  syncScrollbarToVisibleStartLocked(0);
  notifyLocked(lock);
  return {};
}

void GridViewModel::setGrouping(const Context& ctx, GridGrouping grouping) {
  if (ctx.Done()) return;
  const std::string text = gridGroupingText(grouping);
  // Stored first, because setContext reads the grouping from the repository; if storing fails, the
  // grid keeps its old grouping.
  if (Error err = repo_->SetSetting(ctx, "gridGrouping", text)) return;
  db::GridContext current;
  {
    Lock lock(*vm_);
    current = gridContext_;
  }
  auto structure = loadGridStructure(ctx, current.Query, current.CollectionID, text);
  if (!structure || ctx.Done()) return;

  Lock lock(*vm_);
  if (ctx.Done()) return;
  cancelInViewLoadLocked();
  grouping_ = grouping;
  totalCount_ = structure->total;
  sectionAnchors_ = std::move(structure->anchors);
  ++structureSeq_;
  resetCacheLocked();
  const visualRange remembered = visibleRange_;
  resetScrollbarStateLocked();
  const int64_t total = totalCount_;
  notifyLocked(lock);
  if (total == 0) return;

  lock.lock();
  int64_t start = remembered.start;
  const int64_t end = std::min(remembered.end, totalCount_ - 1);
  // The new structure can be shorter than the remembered range. With 40 to 60 and a total of 50,
  // the range becomes 40 to 49; with a total of 30, the end 29 lies before the start, so it
  // becomes 0 to 29.
  if (end < start) start = 0;
  syncScrollbarToVisibleStartLocked(start);
  lock.unlock();
  SetInViewWithContext(Context::Background(), start, end);
}

void GridViewModel::setColumnCount(int32_t n) {
  // Out-of-range counts are pulled in: 0 becomes 1 and 9 becomes 6. A failure to store the count
  // is only logged; the new layout still applies for this session.
  n = std::clamp(n, 1, 6);
  if (Error err = repo_->SetGridColumnCount(Context::Background(), n)) {
    logger_.Error("failed to persist grid column count", slog::Int("count", n), slog::Err(err));
  }
  Lock lock(*vm_);
  if (n == columnCount_) return;
  columnCount_ = n;
  notifyLocked(lock);
}

void GridViewModel::resetCacheLocked() {
  cache_.clear();
  cacheByMediaID_.emplace();
}

void GridViewModel::cancelInViewLoadLocked() {
  // The cancel function exists only while a load has set one, and is dropped after use so that it
  // is not called twice. The number moves on either way, which marks earlier loads as outdated.
  if (inViewLoadCancel_) (*inViewLoadCancel_)();
  inViewLoadCancel_.reset();
  ++inViewLoadSeq_;
}

// ---- Events ----

void GridViewModel::HandleEventWithContext(const Context& ctx, const GridViewEvent& event) {
  // Selection events are tried first, and those it handles never reach the switch. An event
  // without a known payload changes nothing.
  if (handleSelectionEventWithContext(ctx, event)) return;
  switch (event.payload_case()) {
    case GridViewEvent::kInViewChanged:
      SetInViewWithContext(ctx, event.inviewchanged().start(), event.inviewchanged().end());
      break;
    case GridViewEvent::kSetFilter:
      setFilter(ctx, event.setfilter());
      break;
    case GridViewEvent::kSetColumnCount:
      setColumnCount(event.setcolumncount());
      break;
    case GridViewEvent::kSetGrouping:
      setGrouping(ctx, event.setgrouping());
      break;
    case GridViewEvent::kScrollbarPreviewFraction:
      setScrollbarPreview(event.scrollbarpreviewfraction());
      break;
    case GridViewEvent::kScrollbarCommitFraction:
      commitScrollbarFraction(event.scrollbarcommitfraction());
      break;
    case GridViewEvent::kSetContext:
      setContext(ctx, event.setcontext().query(), event.setcontext().collectionid());
      break;
    case GridViewEvent::kRefresh:
      refresh();
      break;
    case GridViewEvent::kOpenViewer: {
      // The viewer tasks below capture copies of their values, because the event is a reference
      // and may be gone if a task outlives this call.
      const int64_t id = event.openviewer();
      (void)goViewerTask("viewer open", ctx,
                         [this, id](const Context& c) { openViewerAndNavigateWithContext(c, id, false); });
      break;
    }
    case GridViewEvent::kDismissShare:
      DismissPendingShare();
      break;
    case GridViewEvent::kCloseViewer:
      viewer_.close();
      break;
    case GridViewEvent::kNavigateViewer: {
      const int64_t id = event.navigateviewer();
      (void)goViewerTask("viewer navigate", ctx, [this, id](const Context& c) { viewer_.navigateWithContext(c, id); });
      break;
    }
    case GridViewEvent::kViewerPerformAction: {
      const ViewerAction action = event.viewerperformaction();
      (void)goViewerTask("viewer action", ctx,
                         [this, action](const Context& c) { viewer_.performActionWithContext(c, action); });
      break;
    }
    case GridViewEvent::kUpdateViewerTimestamp: {
      const int64_t seconds = event.updateviewertimestamp();
      (void)goViewerTask("viewer time", ctx,
                         [this, seconds](const Context& c) { viewer_.updateTimestampWithContext(c, seconds); });
      break;
    }
    case GridViewEvent::kUpdateViewerGPS: {
      const ViewerGPSUpdate update = event.updateviewergps();
      (void)goViewerTask("viewer place", ctx,
                         [this, update](const Context& c) { viewer_.updateGPSWithContext(c, update); });
      break;
    }
    default:
      break;
  }
}

// ---- Rendering ----

GridViewModel::State GridViewModel::render() const {
  // Runs under the holder's lock, as the Locked calls below require, so it must neither lock nor
  // block. Header labels are made from timestamps here, in the current grouping.
  auto s = std::make_shared<GridViewSnapshot>();
  s->mutable_entries()->Reserve(static_cast<int>(cache_.size()));
  for (const auto& [index, entry] : cache_) {
    GridEntry* e = s->add_entries();
    // The entries cover only what is cached, while totalcount covers the whole grid, so a reader
    // must go by the index and not by the position in the list. An entry with neither medium nor
    // header carries its index alone.
    e->set_index(index);
    if (entry.media) {
      *e->mutable_media() = *entry.media;
    } else if (entry.headerTs) {
      e->mutable_header()->set_label(formatHeaderLabelForGrouping(*translations_, grouping_, *entry.headerTs));
    }
  }
  s->mutable_visiblerange()->set_start(visibleRange_.start);
  s->mutable_visiblerange()->set_end(visibleRange_.end);
  s->set_columncount(columnCount_);
  s->set_totalcount(totalCount_);
  s->set_grouping(grouping_);
  for (AvailableActions action : availableActionsLocked()) s->add_availableactions(action);
  s->set_selectedcount(static_cast<int64_t>(selectedItems_.size()));
  s->set_isselectionmode(!selectedItems_.empty());
  s->set_showscrollbar(shouldShowScrollbarLocked());
  s->set_scrollbarpreviewlabel(scrollbarPreviewLabel_);
  s->set_scrollbarpreviewindex(scrollbarPreviewIndex_);
  s->set_pendingscrollindex(pendingScrollIndex_);
  s->set_pendingscrollanchor(pendingScrollAnchor_);
  s->set_pendingscrollseq(pendingScrollSeq_);
  s->set_isrefreshing(isRefreshing_);
  s->set_pendingaddtoalbum(pendingAddToAlbum_);
  s->set_pendingshare(pendingShare_);
  s->mutable_context()->set_query(gridContext_.Query);
  s->mutable_context()->set_collectionid(gridContext_.CollectionID);
  *s->mutable_viewer() = viewer_.renderLocked();
  s->set_showsize(gridContext_.Query == kLargestQuery);
  return s;
}

}  // namespace orvanta::viewmodels
