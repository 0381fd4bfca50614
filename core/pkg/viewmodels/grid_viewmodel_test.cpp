// The timeline grid over a real library: what it shows, its sections and their labels, contexts
// picked by events, routes and searches, latest-wins loads, columns, grouping and rendering.
#include "viewmodels/grid_viewmodel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "i18n/translations.h"
#include "utils/gate_testing.h"
#include "utils/slog_testing.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/grid_viewmodel_testing.h"
#include "viewmodels/search_bar_view_model.h"
#include "viewmodels/view_model_testing.h"

namespace orvanta::viewmodels {
namespace {

using grid_viewmodel_testing::GridLibraryTest;
using grid_viewmodel_testing::RecordingGridDelegate;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using view_model_testing::StateRecorder;

// ---- Texts and mappings ----

TEST(GridFormatTest, DurationRoundsTheLengthBeforeSplittingIt) {
  // The seconds are rounded first: 59.6 becomes 60 and then 01:00, where splitting first would
  // give 00:60. Halves round up, so 0.5 is 00:01. Minutes are not carried into hours: 3725 is 62
  // minutes and 5 seconds. Negative, NaN and infinite lengths give 00:00.
  const struct {
    double seconds;
    std::string text;
  } cases[] = {
      {59.6, "01:00"}, {119.7, "02:00"},        {125.4, "02:05"}, {3725, "62:05"},
      {0.4, "00:00"},  {0.5, "00:01"},          {59.4, "00:59"},  {0, "00:00"},
      {-3, "00:00"},   {std::nan(""), "00:00"}, {6000, "100:00"}, {std::numeric_limits<double>::infinity(), "00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
}

TEST(GridFormatTest, MediaStatesGiveIconsAndTransientStates) {
  // States -4 to -2 are steps of a running upload and are reported as transient as well, with the
  // same value as their icon. Numbers outside the known range still get an icon: -7 counts as not
  // uploaded and 3 as uploaded.
  const struct {
    int64_t state;
    InViewItemIcon icon;
    std::optional<InViewItemIcon> transient;
  } cases[] = {
      {-6, IGNORED, std::nullopt},     {-5, NOT_UPLOADED, std::nullopt}, {-4, PROCESSING, PROCESSING},
      {-3, UPLOADING, UPLOADING},      {-2, INDEXING, INDEXING},         {-1, NOT_UPLOADED, std::nullopt},
      {0, NOT_UPLOADED, std::nullopt}, {1, UPLOADED, std::nullopt},      {2, UPLOADED, std::nullopt},
      {3, UPLOADED, std::nullopt},     {-7, NOT_UPLOADED, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusToInViewItemIcon(db::MediaState(c.state)), c.icon) << c.state;
    EXPECT_EQ(transientUploadStateForMediaState(db::MediaState(c.state)), c.transient) << c.state;
  }
}

TEST(GridFormatTest, InitialsTakeTheFirstLetterOfEachTrimmedName) {
  // Works on characters and not on bytes: a two-byte letter such as é is taken whole and put in
  // upper case. A byte that is not valid UTF-8 becomes the replacement character, and a name of
  // blanks adds nothing.
  const struct {
    std::string first, last, initials;
  } cases[] = {
      {"anna", "berg", "AB"}, {"  anna ", "\tberg", "AB"}, {"", " émile", "É"},  {"ödön", "", "Ö"}, {" ", "\n", ""},
      {"", "", ""},           {"\xff", "x", "\uFFFDX"},    {"łucja", "ǆ", "ŁǄ"},
  };
  for (const auto& c : cases) EXPECT_EQ(initialsFromName(c.first, c.last), c.initials) << c.first << "|" << c.last;
}

TEST(GridFormatTest, GroupingTextsMapToTheEnumerationAndBack) {
  // The text must match exactly. "Week" and " day" fall back to month, so an unreadable stored
  // setting still gives a usable grouping, and going back yields "month" and not the original
  // text.
  const struct {
    std::string text;
    GridGrouping grouping;
    std::string back;
  } cases[] = {
      {"day", GRID_GROUPING_DAY, "day"},       {"week", GRID_GROUPING_WEEK, "week"},
      {"month", GRID_GROUPING_MONTH, "month"}, {"Week", GRID_GROUPING_MONTH, "month"},
      {"", GRID_GROUPING_MONTH, "month"},      {" day", GRID_GROUPING_MONTH, "month"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gridGroupingFromText(c.text), c.grouping) << c.text;
    EXPECT_EQ(gridGroupingText(gridGroupingFromText(c.text)), c.back) << c.text;
  }
  // A number outside the enumeration is written as month too, so such a value cannot put an
  // unknown text into the settings.
  EXPECT_EQ(gridGroupingText(static_cast<GridGrouping>(7)), "month");
}

TEST(GridFormatTest, HeaderLabelsAreMadeInTheDevicesZone) {
  // The process runs in Europe/Berlin: 2024-03-31 23:30 UTC is already April 1 there.
  auto en = i18n::NewTranslations();
  auto de = i18n::NewTranslations();
  de->SetLocale("de");
  // The last argument is the offset from UTC in seconds. This date is in December 2024, yet its
  // ISO week belongs to 2025, so the month and week labels show different years.
  const Time dec30 = Time::Date(2024, 12, 30, 10, 0, 0, 0, 0);  // a Monday of ISO week 1 of 2025
  const Time jan3 = Time::Date(2021, 1, 3, 12, 0, 0, 0, 0);     // a Sunday of ISO week 53 of 2020
  // Summer time began that morning, so Berlin is two hours ahead: 23:30 UTC is 01:30 on April 1,
  // which changes both the day and the month of the label.
  const Time lateMarch = Time::Date(2024, 3, 31, 23, 30, 0, 0, 0);
  // 06:00 at nine hours ahead is 21:00 UTC on March 31, or 23:00 in Berlin. The label must follow
  // the device's zone and not the offset the time carries.
  const Time shownInTokyo = Time::Date(2024, 4, 1, 6, 0, 0, 0, 9 * 3600);  // March 31 in Berlin
  const struct {
    // A plain pointer into en or de, both of which outlive the table.
    const i18n::Translations* tr;
    GridGrouping grouping;
    Time t;
    std::string label;
  } cases[] = {
      {en.get(), GRID_GROUPING_MONTH, dec30, "December 2024"},
      {en.get(), GRID_GROUPING_WEEK, dec30, "CW 1, 2025"},
      {en.get(), GRID_GROUPING_DAY, dec30, "Monday, 30.12.2024"},
      {en.get(), GRID_GROUPING_WEEK, jan3, "CW 53, 2020"},
      {en.get(), GRID_GROUPING_MONTH, lateMarch, "April 2024"},
      {en.get(), GRID_GROUPING_DAY, lateMarch, "Monday, 01.04.2024"},
      {en.get(), GRID_GROUPING_DAY, shownInTokyo, "Sunday, 31.03.2024"},
      {en.get(), static_cast<GridGrouping>(9), dec30, "December 2024"},
      {de.get(), GRID_GROUPING_MONTH, dec30, "Dezember 2024"},
      {de.get(), GRID_GROUPING_WEEK, dec30, "KW 1, 2025"},
      {de.get(), GRID_GROUPING_DAY, dec30, "Montag, 30.12.2024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatHeaderLabelForGrouping(*c.tr, c.grouping, c.t), c.label) << c.t.RFC3339() << " " << c.grouping;
  }
}

TEST(GridFormatTest, HostFiltersMapToQueries) {
  // Names are matched exactly, so "Liked" with a capital stays an ordinary search text, just like
  // "beach". Both "mainGrid" and the empty filter give the empty query, the plain timeline.
  const struct {
    std::string filter, query;
  } cases[] = {
      {"liked", "builtin:query_liked"},
      {"hidden", "builtin:query_hidden"},
      {"trashed", "builtin:query_trashed"},
      {"on_this_day", "builtin:query_on_this_day"},
      {"mainGrid", ""},
      {"", ""},
      {"beach", "beach"},
      {"Liked", "Liked"},
  };
  for (const auto& c : cases) {
    const db::GridContext ctx = legacyFilterToGridContext(c.filter);
    EXPECT_EQ(ctx.Query, c.query) << c.filter;
    EXPECT_EQ(ctx.CollectionID, 0) << c.filter;
  }
}

TEST(GridMeasureTest, LogsOneLineByOutcomeWithTheQuerysAttributes) {
  // Opened at debug level because a successful query is logged there; at a higher level the first
  // line checked below would be missing.
  slog_testing::Capture cap(slog::LevelDebug);
  // Attributes known before the query runs. In the line they come after the common ones and before
  // those the query itself returns, as in media_offset=5 rows=2.
  const slog::Attr extra[] = {slog::Int64("media_offset", 5)};
  using Ids = std::vector<int64_t>;

  // The query text is padded on purpose: the log shows it trimmed, as query=beach.
  auto ok = measureGridQuery<Ids>(cap.logger, "GetGridMediaPage", "  beach \t", 3, "week", extra, [] {
    return measuredGridQuery<Ids>{Ids{1, 2}, {slog::Int64("rows", 2)}};
  });
  ASSERT_OK(ok);
  EXPECT_THAT(*ok, ElementsAre(1, 2));
  // On failure the error takes the place of the result's attributes in the log line and is also
  // returned to the caller unchanged.
  auto failed = measureGridQuery<Ids>(cap.logger, "GetGridStructure", "", 0, "month", {}, [] {
    return measuredGridQuery<Ids>{Fail(Error("no such table: media")), {}};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no such table: media");

  auto lines = cap.Tails();
  ASSERT_THAT(lines, SizeIs(2));
  // The line is checked in two pieces, since the duration between them differs from run to run.
  EXPECT_THAT(lines[0], HasSubstr("level=DEBUG msg=\"grid query finished\" name=GetGridMediaPage duration="));
  EXPECT_THAT(lines[0], HasSubstr(" query=beach collection_id=3 grouping=week media_offset=5 rows=2\n"));
  EXPECT_THAT(lines[1], HasSubstr("level=ERROR msg=\"grid query failed\" name=GetGridStructure duration="));
  EXPECT_THAT(lines[1], HasSubstr(" query=\"\" collection_id=0 grouping=month err=\"no such table: media\"\n"));

  // Below the threshold nothing is written, and the result still comes back.
  slog_testing::Capture quiet(slog::LevelWarn);
  // The callback must run and its result must be returned even though its log line is dropped at
  // this level.
  auto r = measureGridQuery<Ids>(quiet.logger, "GetGridMediaPage", "", 0, "month", {}, [] {
    return measuredGridQuery<Ids>{Ids{7}, {}};
  });
  ASSERT_OK(r);
  EXPECT_THAT(*r, ElementsAre(7));
  EXPECT_THAT(quiet.Lines(), IsEmpty());
}

// ---- The grid over a library ----

// Media over two months, four weeks and four days (Berlin time), besides media the timeline
// leaves out (hidden, trashed) and an album of two.
class GridViewModelTest : public GridLibraryTest {
 protected:
  // On the timeline by month this gives six entries: December's header 0, monday 1, sunday 2,
  // video 3, November's header 4 and liked 5. Many numbers in the tests below rest on this layout,
  // so a medium added here shifts them.
  void SetUp() override {
    monday = Seed({.ts = "2024-12-30 10:00:00+00:00"});
    sunday = Seed({.ts = "2024-12-29 10:00:00+00:00"});
    video = Seed({.ts = "2024-12-02 10:00:00+00:00", .type = 1, .videoSeconds = 3725});
    liked = Seed({.ts = "2024-11-15 10:00:00+00:00", .liked = true});
    hidden = Seed({.ts = "2024-11-14 10:00:00+00:00", .hidden = true});
    trashed = Seed({.ts = "2024-10-01 10:00:00+00:00", .state = 2});
    album = NewAlbum("trip");
    AddToAlbum(album, sunday);
    // The album also holds the hidden medium, so its content differs from what the timeline shows.
    AddToAlbum(album, hidden);
    otherAlbum = NewAlbum("home");
    AddToAlbum(otherAlbum, liked);
  }

  // Sets query and album independently, so a test can build a context with both, which the routes
  // do not do.
  static GridViewEvent SetContextEvent(const std::string& query, int64_t collection) {
    GridViewEvent e;
    e.mutable_setcontext()->set_query(query);
    e.mutable_setcontext()->set_collectionid(collection);
    return e;
  }
  static GridViewEvent ColumnsEvent(int32_t n) {
    GridViewEvent e;
    e.set_setcolumncount(n);
    return e;
  }
  static GridViewEvent GroupingEvent(GridGrouping g) {
    GridViewEvent e;
    e.set_setgrouping(g);
    return e;
  }
  // The fraction runs over the entries from first to last: with 8 entries, 2/7 points at entry 2.
  // A preview changes the label and does not ask the host to scroll.
  static GridViewEvent PreviewEvent(double f) {
    GridViewEvent e;
    e.set_scrollbarpreviewfraction(f);
    return e;
  }
  // Maps the fraction like a preview and also raises pendingscrollseq, which asks the host to
  // scroll.
  static GridViewEvent CommitEvent(double f) {
    GridViewEvent e;
    e.set_scrollbarcommitfraction(f);
    return e;
  }

  // Filled by SetUp before each test body; IDs of rows in that test's own library.
  int64_t monday = 0, sunday = 0, video = 0, liked = 0, hidden = 0, trashed = 0, album = 0, otherAlbum = 0;
};

TEST_F(GridViewModelTest, NothingLoadsBeforeTheFirstObserverThenItsContextLoads) {
  auto grid = NewGrid();
  // Building the grid runs no query; the first observer starts the load.
  EXPECT_EQ(QueryLines("GetGridStructure"), 0u);
  auto before = grid->Render();
  EXPECT_EQ(before->totalcount(), 0);
  EXPECT_EQ(before->columncount(), 3);

  StateRecorder<GridViewSnapshot> first(*grid);
  // The load runs inside the registration, so when the recorder has been built both snapshots have
  // arrived and no waiting is needed.
  ASSERT_EQ(first.ID(), 101);
  ASSERT_EQ(first.Count(), 2u);  // the structure, then the first screen
  // The structure alone is published first: the host can size the grid while the entries are still
  // missing.
  EXPECT_EQ(first.State(0)->entries_size(), 0);
  const auto s = first.Last();
  EXPECT_EQ(s->entries_size(), 6);
  // December: header + 3 media; November: header + 1 medium.
  EXPECT_EQ(s->totalcount(), 6);
  EXPECT_EQ(s->grouping(), GRID_GROUPING_MONTH);
  EXPECT_TRUE(s->context().query().empty());
  EXPECT_EQ(s->context().collectionid(), 0);
  // The initial load already counts as a request to scroll to the top, so later tests start from 1
  // and not from 0.
  EXPECT_EQ(s->pendingscrollseq(), 1);
  EXPECT_EQ(s->pendingscrollindex(), 0);
  EXPECT_EQ(s->scrollbarpreviewlabel(), "December 2024");
  EXPECT_FALSE(s->showscrollbar());  // 6 entries
  EXPECT_EQ(QueryLines("GetGridStructure"), 1u);
  EXPECT_THAT(LogLinesWith("name=GetGridStructure"),
              ElementsAre(HasSubstr("component=grid_viewmodel name=GetGridStructure")));
  // count includes the headers, and there is one anchor for each section: 2 headers and 4 media
  // give count=6 anchors=2.
  EXPECT_THAT(LogLinesWith("name=GetGridStructure")[0], HasSubstr("count=6 anchors=2"));

  // A second observer loads nothing and hears nothing until the next change.
  StateRecorder<GridViewSnapshot> second(*grid);
  EXPECT_EQ(second.ID(), 102);
  EXPECT_EQ(second.Count(), 0u);
  EXPECT_EQ(QueryLines("GetGridStructure"), 1u);
  grid->HandleEvent(ColumnsEvent(5));
  // Each observer is told of the change once; for the first it comes on top of the two snapshots
  // from loading.
  EXPECT_EQ(second.Count(), 1u);
  EXPECT_EQ(first.Count(), 3u);
  // Without a handler there is nothing to register, and 0 is returned where real observers got 101
  // and 102.
  EXPECT_EQ(grid->SetHandler(nullptr), 0);
}

TEST_F(GridViewModelTest, AnEmptyLibraryHasNothingToShowAndRunsTheCallbackAtOnce) {
  // The album links go first, so that at no point does a link refer to a medium that is gone.
  MustExec("DELETE FROM collection_media; DELETE FROM media");
  auto grid = NewGrid();
  int calls = 0;
  // Set before the observer, whose registration loads the grid at once; set later, the callback
  // would miss that load.
  grid->SetAfterInitialGridLoad([&] { ++calls; });
  StateRecorder<GridViewSnapshot> rec(*grid);
  // One snapshot and not two: with no entries there is no first screen to load after the
  // structure.
  ASSERT_EQ(rec.Count(), 1u);
  const auto s = rec.Last();
  EXPECT_EQ(s->totalcount(), 0);
  EXPECT_THAT(s->entries(), IsEmpty());
  EXPECT_FALSE(s->showscrollbar());
  EXPECT_EQ(s->scrollbarpreviewlabel(), "");
  EXPECT_EQ(calls, 1);

  // Loading the same empty context again reloads it, and the callback stays spent.
  grid->HandleEvent(SetContextEvent("", 0));
  // The shortcut for a context that is already shown applies when it has data. An empty grid is
  // loaded again, so that media added meanwhile can appear.
  EXPECT_EQ(QueryLines("GetGridStructure"), 2u);
  EXPECT_EQ(rec.Count(), 2u);
  EXPECT_EQ(calls, 1);
}

TEST_F(GridViewModelTest, SettingTheShownContextAgainChangesNothingWhileItHasData) {
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  const size_t loaded = rec.Count();
  // Same query, same album and entries present: the event ends without a query or a notification.
  grid->HandleEvent(SetContextEvent("", 0));
  grid->HandleEvent(SetContextEvent("", 0));
  EXPECT_EQ(rec.Count(), loaded);
  EXPECT_EQ(QueryLines("GetGridStructure"), 1u);
  // The same text with blanks is another context.
  grid->HandleEvent(SetContextEvent(" ", 0));
  // Contexts are compared as given, without trimming. The blank query finds the same six entries
  // but counts as a switch and is reported back unchanged.
  EXPECT_GT(rec.Count(), loaded);
  EXPECT_EQ(rec.Last()->context().query(), " ");
  EXPECT_EQ(rec.Last()->totalcount(), 6);
}

TEST_F(GridViewModelTest, OfTwoQuickSwitchesOnlyTheLaterIsInstalledWhicheverFinishesFirst) {
  auto grid = NewGrid();
  auto delegate = std::make_shared<RecordingGridDelegate>();
  gate_testing::Gate release;
  // Holds back the switch to the first album inside its permission question, which comes before
  // its structure query. Questions for the other album pass straight through.
  delegate->OnPermissions([&](int64_t id) {
    if (id == album) {
      EXPECT_TRUE(release.Wait());
    }
  });
  grid->SetDelegate(delegate);
  StateRecorder<GridViewSnapshot> rec(*grid);  // loads the timeline
  const size_t loaded = rec.Count();

  std::thread slow([&] { grid->HandleEvent(SetContextEvent("", album)); });
  // Waits until the slow switch is held at the gate. Without this the second switch could start
  // first and the test would show nothing about the order.
  ASSERT_TRUE(release.WaitArrived(1));
  grid->HandleEvent(SetContextEvent("", otherAlbum));
  // The gate has to open before the join, or the thread would wait for it and the join for the
  // thread.
  release.Open();
  slow.join();

  // The later's structure and first screen, nothing of the earlier.
  EXPECT_EQ(rec.Count(), loaded + 2);
  for (size_t i = loaded; i < rec.Count(); ++i) EXPECT_EQ(rec.State(i)->context().collectionid(), otherAlbum);
  EXPECT_EQ(grid->Render()->context().collectionid(), otherAlbum);
  EXPECT_EQ(grid->Render()->totalcount(), 2);  // November: header + the liked medium
  // The slower switch never queried its structure.
  EXPECT_EQ(QueryLines("GetGridStructure"), 2u);
}

TEST_F(GridViewModelTest, ASwitchThatChangesNothingStillVoidsAnOlderOne) {
  auto grid = NewGrid();
  auto delegate = std::make_shared<RecordingGridDelegate>();
  gate_testing::Gate release;
  delegate->OnPermissions([&](int64_t id) {
    if (id == album) {
      // Same arrangement as in the test before: the older switch is held until the newer event has
      // been handled.
      EXPECT_TRUE(release.Wait());
    }
  });
  grid->SetDelegate(delegate);
  StateRecorder<GridViewSnapshot> rec(*grid);
  const size_t loaded = rec.Count();

  std::thread slow([&] { grid->HandleEvent(SetContextEvent("", album)); });
  ASSERT_TRUE(release.WaitArrived(1));
  // Although it loads nothing, this event counts as the newest request. If it did not, the album
  // would appear after the gate opens, against the user's last choice.
  grid->HandleEvent(SetContextEvent("", 0));  // the shown timeline: nothing to do
  release.Open();
  slow.join();

  EXPECT_EQ(rec.Count(), loaded);
  EXPECT_EQ(grid->Render()->context().collectionid(), 0);
  // The one query is the initial load; the voided switch stopped before asking for its structure.
  EXPECT_EQ(QueryLines("GetGridStructure"), 1u);
}

TEST_F(GridViewModelTest, RoutesPickTheContext) {
  // An album ID must parse as a whole number above zero, and a leading plus is accepted; 0, -3,
  // abc or no ID leave the grid alone, as do routes of other screens. Behind /maingrid/ the last
  // part is a filter name, and one that is not known, like beach, becomes a search text.
  const struct {
    std::string route;
    bool changes;
    std::string query;
    int64_t collection;
  } cases[] = {
      {"/album/0", false, "", 0},
      {"/album/abc", false, "", 0},
      {"/album/-3", false, "", 0},
      {"/album/", false, "", 0},
      {"/album", false, "", 0},
      {"/settings/1", false, "", 0},
      {"/album/" + std::to_string(album), true, "", album},
      {"/album/+" + std::to_string(album), true, "", album},
      {"/maingrid/liked", true, "builtin:query_liked", 0},
      {"/maingrid/hidden", true, "builtin:query_hidden", 0},
      {"/maingrid/trashed", true, "builtin:query_trashed", 0},
      {"/maingrid/on_this_day", true, "builtin:query_on_this_day", 0},
      {"/maingrid/beach", true, "beach", 0},
  };
  for (const auto& c : cases) {
    // A new grid for each route, so each case starts from the timeline and not from the result of
    // the one before.
    auto grid = NewGrid();
    StateRecorder<GridViewSnapshot> rec(*grid);  // the timeline
    const size_t loaded = rec.Count();
    // Read after the grid's own load, since the log collects the queries of all grids made in this
    // test.
    const size_t queries = QueryLines("GetGridStructure");
    grid->SyncNavigationRoute(c.route);
    EXPECT_EQ(rec.Count() > loaded, c.changes) << c.route;
    EXPECT_EQ(QueryLines("GetGridStructure"), queries + (c.changes ? 1 : 0)) << c.route;
    const auto s = grid->Render();
    EXPECT_EQ(s->context().query(), c.query) << c.route;
    EXPECT_EQ(s->context().collectionid(), c.collection) << c.route;
  }
}

TEST_F(GridViewModelTest, TheMainGridRouteRestoresTheLastTopLevelContext) {
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  grid->SyncNavigationRoute("/maingrid/liked");
  // An album is not a top-level context, so it does not replace the liked view as the one to come
  // back to.
  grid->SyncNavigationRoute("/album/" + std::to_string(album));
  ASSERT_EQ(grid->Render()->context().collectionid(), album);
  // The route without a filter name restores the remembered context. The one with mainGrid below
  // names the plain timeline explicitly and so overrides it.
  grid->SyncNavigationRoute("/maingrid");
  EXPECT_EQ(grid->Render()->context().query(), "builtin:query_liked");
  EXPECT_EQ(grid->Render()->context().collectionid(), 0);
  grid->SyncNavigationRoute("/maingrid/mainGrid");
  EXPECT_EQ(grid->Render()->context().query(), "");
  EXPECT_EQ(grid->Render()->totalcount(), 6);
}

// The search bar hands a search to the core, which hands it to the grid.
class searchToGrid final : public SearchBarDelegate {
 public:
  explicit searchToGrid(std::shared_ptr<GridViewModel> grid) : grid_(std::move(grid)) {}
  // Empty answers are enough here: the tests use the bar to submit a search, not for suggestions.
  std::vector<SearchBarItemData> GetSearchAutocomplete(const Context&, const std::string&) override { return {}; }
  std::vector<SearchBarItemData> GetSearchFilter() override { return {}; }
  // The bar does not know the grid; this call is the link between the two view models.
  void SearchRequested(const std::string& query) override { grid_->SearchRequested(query); }

 private:
  // Shared ownership, so the grid stays alive for as long as the bar holds this delegate.
  std::shared_ptr<GridViewModel> grid_;
};

TEST_F(GridViewModelTest, ASearchWhileAnAlbumIsShownWaitsForTheMainGrid) {
  auto grid = NewGrid();
  auto bar = NewSearchBarViewModel();
  bar->SetDelegate(std::make_shared<searchToGrid>(grid));
  StateRecorder<GridViewSnapshot> rec(*grid);
  // The text has to be typed first: the submit event names just the button, and the bar searches
  // for the text it holds by then.
  auto search = [&](const std::string& text) {
    SearchBarEvent typed;
    typed.set_texttyped(text);
    bar->HandleEvent(typed);
    SearchBarEvent submit;
    submit.mutable_buttonpressed()->set_button("submit");
    bar->HandleEvent(submit);
  };

  grid->SyncNavigationRoute("/album/" + std::to_string(album));
  const size_t shown = rec.Count();
  // The album stays on screen and nothing is published; the search is kept for the next visit to
  // the main grid.
  search("IMG");
  EXPECT_EQ(rec.Count(), shown);
  EXPECT_EQ(grid->Render()->context().collectionid(), album);

  grid->SyncNavigationRoute("/maingrid");
  // The waiting search takes precedence over the top-level context that the route would otherwise
  // restore, here the plain timeline.
  EXPECT_EQ(grid->Render()->context().query(), "IMG");
  EXPECT_EQ(grid->Render()->context().collectionid(), 0);

  // Without an album the search is shown at once.
  search("f.jpg");
  EXPECT_EQ(grid->Render()->context().query(), "f.jpg");
  // The trashed medium adds its header and itself to the six entries, 6 + 2 = 8. The hidden medium
  // stays out, or November would bring a ninth.
  EXPECT_EQ(grid->Render()->totalcount(), 8);  // a search finds trashed media too: October joins
  bar->Close();
}

TEST_F(GridViewModelTest, ASwitchClearsTheScrollbarAndAsksTheHostToScrollToTheTop) {
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  grid->HandleEvent(CommitEvent(1.0));
  // The same target twice on purpose: the sequence still goes up, from 1 after loading to 3, so
  // the host can tell a repeated request from one it has already carried out.
  grid->HandleEvent(CommitEvent(1.0));
  ASSERT_EQ(rec.Last()->pendingscrollseq(), 3);
  // Fraction 1.0 is the last of six entries, index 5, which lies in November.
  ASSERT_EQ(rec.Last()->pendingscrollindex(), 5);
  ASSERT_EQ(rec.Last()->scrollbarpreviewlabel(), "November 2024");

  grid->SyncNavigationRoute("/maingrid/liked");
  const auto s = rec.Last();
  EXPECT_EQ(s->context().query(), "builtin:query_liked");
  // The switch asks for a scroll of its own, so the sequence continues from 3 and does not start
  // again.
  EXPECT_EQ(s->pendingscrollseq(), 4);
  EXPECT_EQ(s->pendingscrollindex(), 0);
  EXPECT_EQ(s->pendingscrollanchor(), PENDING_SCROLL_ANCHOR_TOP);
  EXPECT_EQ(s->scrollbarpreviewindex(), 0);
  EXPECT_EQ(s->scrollbarpreviewlabel(), "November 2024");  // the liked view's only section
  EXPECT_EQ(s->visiblerange().start(), 0);
  EXPECT_EQ(s->visiblerange().end(), 0);
  // November's header and the one liked medium.
  EXPECT_EQ(s->totalcount(), 2);
}

TEST_F(GridViewModelTest, HiddenMediaAreBlurredOutsideTheHiddenView) {
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  EXPECT_TRUE(grid->BlurHidden());
  grid->SyncNavigationRoute("/maingrid/hidden");
  // In the hidden view the user has asked for hidden media, so they are shown without blur.
  EXPECT_FALSE(grid->BlurHidden());
  EXPECT_EQ(grid->Render()->totalcount(), 2);
  // From a view into an album the flag is made anew; from album to album it is kept.
  grid->SyncNavigationRoute("/album/" + std::to_string(album));
  // The album holds a hidden medium, so leaving the hidden view has to switch the blur on again.
  EXPECT_TRUE(grid->BlurHidden());
  // The blanks are ignored when the flag is made, although they make this a different context when
  // contexts are compared.
  grid->HandleEvent(SetContextEvent(" builtin:query_hidden ", 0));
  EXPECT_FALSE(grid->BlurHidden());
  grid->SyncNavigationRoute("/maingrid/mainGrid");
  EXPECT_TRUE(grid->BlurHidden());
  // A context may carry a query and an album: its flag is made from the query.
  grid->HandleEvent(SetContextEvent("builtin:query_hidden", album));
  // This step prepares the next one: the context has an album and yet no blur, so a move to
  // another album can show whether the flag is kept or recomputed.
  EXPECT_FALSE(grid->BlurHidden());
  grid->SyncNavigationRoute("/album/" + std::to_string(otherAlbum));
  EXPECT_FALSE(grid->BlurHidden());
}

TEST_F(GridViewModelTest, ColumnCountsAreClampedAndStored) {
  // Counts are limited to the range from 1 to 6: 0 and -5 become 1, while 7 and 9 become 6. The
  // last case must end at 6, because the checks after the loop rely on that count.
  const struct { int32_t asked, used; } cases[] = {{0, 1}, {9, 6}, {-5, 1}, {4, 4}, {6, 6}, {1, 1}, {7, 6}};
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  for (const auto& c : cases) {
    grid->HandleEvent(ColumnsEvent(c.asked));
    EXPECT_EQ(grid->Render()->columncount(), c.used) << c.asked;
    // The limited count is stored and not the one asked for, so a later start reads a valid
    // number.
    EXPECT_EQ(StoredSetting("gridColumnCount"), std::to_string(c.used)) << c.asked;
  }
  // A count equal to the shown one publishes nothing.
  const size_t n = rec.Count();
  grid->HandleEvent(ColumnsEvent(6));
  // 12 is limited to 6 before it is compared with the shown count, so it is no change either.
  grid->HandleEvent(ColumnsEvent(12));
  EXPECT_EQ(rec.Count(), n);
  // A new grid starts with the stored count.
  EXPECT_EQ(NewGrid()->Render()->columncount(), 6);
}

TEST_F(GridViewModelTest, AColumnCountThatCannotBeStoredIsLoggedAndUsed) {
  auto grid = NewGrid();
  FailSettingWrites("gridColumnCount");
  // A failed write does not hold back the change: the count takes effect for this grid, the error
  // is logged, and the stored value stays as it was.
  grid->HandleEvent(ColumnsEvent(9));
  EXPECT_EQ(grid->Render()->columncount(), 6);
  EXPECT_THAT(LogLinesWith("failed to persist grid column count"),
              ElementsAre(HasSubstr("level=ERROR msg=\"failed to persist grid column count\" component=grid_viewmodel "
                                    "count=6 err=")));
  EXPECT_EQ(StoredSetting("gridColumnCount"), "3");
}

TEST_F(GridViewModelTest, GroupingReloadsTheSectionsAndIsStored) {
  const struct {
    GridGrouping grouping;
    std::string stored;
    // Headers plus media. The four timeline media fall into four weeks and four days but two
    // months, hence 4 + 4 = 8 and 2 + 4 = 6.
    int64_t total;
    std::string firstLabel;
  } cases[] = {
      {GRID_GROUPING_WEEK, "week", 8, "CW 1, 2025"},
      {GRID_GROUPING_DAY, "day", 8, "Monday, 30.12.2024"},
      {GRID_GROUPING_MONTH, "month", 6, "December 2024"},
      {static_cast<GridGrouping>(5), "month", 6, "December 2024"},
  };
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  for (const auto& c : cases) {
    // Read before each change, so that the comparison below holds for that one change.
    const int64_t seq = grid->Render()->pendingscrollseq();
    grid->HandleEvent(GroupingEvent(c.grouping));
    const auto s = grid->Render();
    EXPECT_EQ(StoredSetting("gridGrouping"), c.stored) << c.stored;
    // An unknown number is reported back as it came, although the sections and the stored text are
    // those of month.
    EXPECT_EQ(s->grouping(), c.grouping) << c.stored;
    EXPECT_EQ(s->totalcount(), c.total) << c.stored;
    EXPECT_EQ(s->pendingscrollseq(), seq) << "a grouping change sends no scroll request";
    // Previewing fraction 0 selects entry 0, so the label is that of the first section under the
    // new grouping.
    grid->HandleEvent(PreviewEvent(0));
    EXPECT_EQ(grid->Render()->scrollbarpreviewlabel(), c.firstLabel) << c.stored;
  }
  // Week sections: the Monday of week 1 of 2025, the Sunday before it, then two weeks earlier.
  grid->HandleEvent(GroupingEvent(GRID_GROUPING_WEEK));
  const std::string labels[] = {"CW 1, 2025", "CW 52, 2024", "CW 49, 2024", "CW 46, 2024"};
  for (int i = 0; i < 4; ++i) {
    // With 8 entries the last index is 7, so i * 2 / 7 hits the header at i * 2. Behind the labels
    // are December 30, December 29, December 2 and November 15.
    grid->HandleEvent(PreviewEvent(i * 2 / 7.0));  // headers at 0, 2, 4, 6 of 8
    EXPECT_EQ(grid->Render()->scrollbarpreviewlabel(), labels[i]) << i;
  }
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(GridViewModelTest, AGroupingThatCannotBeStoredChangesNothing) {
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  // Unlike the column count, a grouping is stored before it is used, and the change is given up
  // when that fails. The shown sections then still match the stored setting.
  FailSettingWrites("gridGrouping");
  const size_t loaded = rec.Count();
  grid->HandleEvent(GroupingEvent(GRID_GROUPING_DAY));
  EXPECT_EQ(rec.Count(), loaded);
  EXPECT_EQ(grid->Render()->grouping(), GRID_GROUPING_MONTH);
  EXPECT_EQ(QueryLines("GetGridStructure"), 1u);
}

TEST_F(GridViewModelTest, AFailedStructureQueryIsLoggedAndLeavesTheGridAsItWas) {
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  const size_t loaded = rec.Count();
  // The part after builtin:collection: is no number, so the query is rejected before a structure
  // exists.
  grid->HandleEvent(SetContextEvent("builtin:collection:x", 0));
  EXPECT_EQ(rec.Count(), loaded);
  // The new context is installed together with its structure. As none arrived, the grid still
  // shows the timeline and reports that as its context.
  EXPECT_EQ(grid->Render()->context().query(), "");
  EXPECT_THAT(LogLinesWith("grid query failed"), ElementsAre(HasSubstr("name=GetGridStructure")));
  EXPECT_THAT(LogLinesWith("grid query failed")[0],
              HasSubstr("query=builtin:collection:x collection_id=0 grouping=month err=\"invalid query: "));
}

TEST_F(GridViewModelTest, InitializeReloadsTheStructureWithoutAScrollRequest) {
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  // Seeded after the first load, so the grid does not know of it until its structure is loaded
  // again.
  Seed({.ts = "2023-06-01 10:00:00+00:00"});
  // Moves the scroll target and the preview to the end, so that the reset to 0 checked below is a
  // visible change.
  grid->HandleEvent(CommitEvent(1.0));
  const int64_t seq = grid->Render()->pendingscrollseq();

  ASSERT_OK(grid->Initialize(Context::Background()));
  const auto s = rec.Last();
  EXPECT_EQ(s->totalcount(), 8);  // June 2023 joined
  // The index returns to 0 but the sequence stays, so the host sees no new request and does not
  // scroll.
  EXPECT_EQ(s->pendingscrollseq(), seq);
  EXPECT_EQ(s->pendingscrollindex(), 0);
  EXPECT_EQ(s->scrollbarpreviewindex(), 0);
  EXPECT_EQ(s->scrollbarpreviewlabel(), "December 2024");

  // A failing load returns its error and changes nothing.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before it is used, so the load fails at once and the error can be told by its kind.
  cancel();
  const size_t n = rec.Count();
  Error err = grid->Initialize(ctx);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_EQ(rec.Count(), n);
}

TEST_F(GridViewModelTest, TheCallbackWaitsWhileTheAppIsOnItsWayToAnotherScreen) {
  MustExec("DELETE FROM collection_media; DELETE FROM media");
  auto app = NewAppViewModel("/maingrid");
  // Leaves a navigation pending in the app view model; the app has not yet reported that it
  // reached the settings.
  app->NavigateTo("/settings", "", false);
  auto grid = NewGrid();
  grid->SetAppViewModel(app);
  int calls = 0;
  grid->SetAfterInitialGridLoad([&] { ++calls; });
  // The grid has no observer here; the route alone starts the load. The load finishes, but the
  // callback is held back while the navigation is pending.
  grid->SyncNavigationRoute("/maingrid");
  EXPECT_EQ(calls, 0);

  // The host reports the route it has reached, which settles the pending navigation.
  AppEvent arrived;
  arrived.set_navigationroute("/settings");
  app->HandleEvent(arrived);
  grid->SyncNavigationRoute("/maingrid");  // the empty grid loads again
  // The callback that was held back was kept and not dropped, so the next finished load runs it.
  EXPECT_EQ(calls, 1);
  grid->SyncNavigationRoute("/maingrid");
  // A third load, again of an empty grid, does not run it: once run, the callback is spent.
  EXPECT_EQ(calls, 1);
}

TEST_F(GridViewModelTest, SetDelegateAsksForTheShownAlbumsPermissions) {
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  const size_t loaded = rec.Count();
  auto delegate = std::make_shared<RecordingGridDelegate>();
  grid->SetDelegate(delegate);
  EXPECT_THAT(delegate->CallsOf("GetCollectionPermissions"), IsEmpty());  // the timeline needs none
  // Setting the delegate publishes a snapshot even without a permission question, since the
  // actions offered depend on having one.
  EXPECT_EQ(rec.Count(), loaded + 1);

  grid->SyncNavigationRoute("/album/" + std::to_string(album));
  EXPECT_THAT(delegate->CallsOf("GetCollectionPermissions"),
              ElementsAre("GetCollectionPermissions " + std::to_string(album)));
  auto replacement = std::make_shared<RecordingGridDelegate>();
  grid->SetDelegate(replacement);
  // The old delegate's answer is not carried over: the new one is asked at once for the album on
  // screen.
  EXPECT_THAT(replacement->Calls(), ElementsAre("GetCollectionPermissions " + std::to_string(album)));
  EXPECT_EQ(delegate->CallsOf("GetCollectionPermissions").size(), 1u);
}

TEST_F(GridViewModelTest, RendersNeverChangeAndShowSizesOnlyForTheLargestView) {
  // The query must match exactly here: a blank on either side switches the sizes off, although
  // blanks are ignored for the blur flag.
  const struct {
    std::string query;
    bool showSize;
  } cases[] = {
      {"builtin:largest", true},      {" builtin:largest", false}, {"builtin:largest ", false}, {"", false},
      {"builtin:query_liked", false},
  };
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  for (const auto& c : cases) {
    grid->HandleEvent(SetContextEvent(c.query, 0));
    EXPECT_EQ(rec.Last()->showsize(), c.showSize) << "[" << c.query << "]";
    grid->HandleEvent(PreviewEvent(0.7));
    // The count depends on the number of snapshots so far and stays between 1 and 6, which varies
    // the states that are compared at the end.
    grid->HandleEvent(ColumnsEvent(static_cast<int32_t>(rec.Count() % 6) + 1));
  }
  grid->HandleEvent(GroupingEvent(GRID_GROUPING_DAY));
  ASSERT_OK(grid->Initialize(Context::Background()));
  // A lower bound and not an exact number, because a column count equal to the shown one publishes
  // nothing.
  EXPECT_GE(rec.Count(), 13u);
  // Published snapshots are shared with observers, so each later change has to build a new one and
  // leave those already handed out as they were.
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(GridViewModelTest, AnEventWithoutPayloadChangesNothing) {
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  const size_t loaded = rec.Count();
  // An event built without setting a field carries no request, and the grid drops it without a
  // notification.
  grid->HandleEvent(GridViewEvent());
  EXPECT_EQ(rec.Count(), loaded);
}

}  // namespace
}  // namespace orvanta::viewmodels
