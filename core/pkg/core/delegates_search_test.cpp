/*
 * Checks the search delegates at three levels: the converters and the progress observer alone,
 * delegates built by hand over a test core's search area, and the ones the core attaches to its
 * own view models. The fixture fills a library with photos, labels, persons and faces, then
 * compares what a delegate returns with the records or with the area's own answer. Cache requests
 * and task runs are observed through the core's log lines, so those checks depend on the wording
 * of the log. A last fixture signs the library out to see the errors come through.
 */
#include "core/delegates_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/search_area/search_area.h"
#include "core/search_core_testing.h"
#include "utils/error_testing.h"
#include "viewmodels/search_categories_view_model.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// The quotes make an empty message visible: a total of 50 with nothing else set reads "0 of 50
// ''".
std::string shown(const viewmodels::IndexerProgress& p) {
  return fmt::format("{} of {} '{}'", p.Finished, p.Total, p.Message);
}

TEST(SearchConversionTest, RecordsAreCopiedFieldByFieldAndCountsCutTo32Bits) {
  // The cast keeps the low 32 bits. 2^31 has just bit 31 set, which is the sign bit of an int32_t,
  // so it becomes the minimum; 2^32 + 5 loses bit 32 and leaves 5; -1 is all ones in both widths
  // and stays -1.
  const struct {
    int64_t count;
    int32_t want;
  } cases[] = {
      {7, 7},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
      {int64_t(1) << 31, std::numeric_limits<int32_t>::min()},
      {(int64_t(1) << 32) + 5, 5},
      {-1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const SearchSample s{.Id = 4, .Name = "dog", .ItemCount = c.count, .ThumbFile = "/t", .MediaId = 9,
                         .Query = "builtin:labelid:4"};
    const viewmodels::SearchSampleData got = toSearchSampleData(s);
    EXPECT_EQ(got.ItemCount, c.want);
    // The remaining five fields must come through unchanged, so they are compared as one tuple
    // against the source.
    EXPECT_EQ(std::tie(got.ID, got.Name, got.ThumbFile, got.MediaID, got.Query),
              std::tie(s.Id, s.Name, s.ThumbFile, s.MediaId, s.Query));
  }

  SearchCategory category{.Id = "things", .Name = "Things", .SearchSamples = {}};
  category.SearchSamples.Items = {{.Id = 1, .Name = "a"}, {.Id = 2, .Name = "b"}};
  const viewmodels::SearchCategoryData got = toSearchCategoryData(category);
  EXPECT_EQ(got.ID, "things");
  EXPECT_EQ(got.Name, "Things");
  ASSERT_THAT(got.Samples, SizeIs(2));
  // Checking the second sample shows that the list order is kept.
  EXPECT_EQ(got.Samples[1].Name, "b");
}

TEST(IndexerObserverTest, EveryCallReportsTheValuesAfterIt) {
  std::vector<std::string> reports;
  indexerObserver observer([&](const viewmodels::IndexerProgress& p) { reports.push_back(shown(p)); });
  // Three setters give three reports, and each report repeats what was stored earlier: the message
  // arrives with 10 of 50 still in place.
  observer.SetTotal(50);
  observer.SetFinished(10);
  observer.SetMessage("Indexing");
  EXPECT_THAT(reports, ElementsAre("0 of 50 ''", "10 of 50 ''", "10 of 50 'Indexing'"));
}

// The grid of a host that has one: the queries it received.
class recordingGrid final : public GridViewModel {
 public:
  // The overrides from here to OpenViewerAndNavigateAtMedia ignore their calls, so the recorder
  // holds nothing but search queries.
  void ReloadCollectionGrid(int64_t) override {}
  void MediaChanged(int64_t) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaStateUpdated(int64_t, db::MediaState) override {}
  void MediaUploadProgressUpdated(int64_t, int64_t, int64_t) override {}
  void ReloadGrid() override {}
  void ScheduleReloadGrid() override {}
  void SyncNavigationRoute(std::string_view) override {}
  void OpenViewerAndNavigateAtMedia(int64_t) override {}
  void SearchRequested(const std::string& query) override {
    std::lock_guard lock(mu);
    queries.push_back(query);
  }
  std::mutex mu;
  std::vector<std::string> queries;
};

class SearchDelegatesTest : public search_core_testing::SearchCoreTest {
 protected:
  // The overview's delegate over the search area, its hooks the core's cache requests and debug
  // tasks, as the core attaches it.
  searchCategoriesDelegate Categories() {
    // The delegate is built directly in the caller's variable. Its hooks capture the fixture, so
    // it must not outlive the test.
    return searchCategoriesDelegate(
        Search(),
        [this](int64_t id, const std::string& rep, bool deferred) {
          CoreAccess::Cache(*core).queueCacheRequest(id, rep, deferred);
        },
        [this](const Context& ctx, const std::string& name, AsyncTaskObserver& observer) {
          return core->RunTaskCtx(ctx, name, observer);
        });
  }
  // The thumbnail requests logged so far: "id rep deferred".
  std::vector<std::string> Requests() {
    // Compiled once and reused by later calls. A log line containing "id=5 rep=thumb_square
    // deferred=true" becomes "5 thumb_square true"; a line that doesn't match is left out of the
    // result.
    static const std::regex re(R"(id=(\d+) rep=(\w+) deferred=(true|false))");
    std::vector<std::string> out;
    for (const std::string& l : LinesWith("called RequestCache")) {
      std::smatch m;
      if (std::regex_search(l, m, re)) out.push_back(fmt::format("{} {} {}", m[1].str(), m[2].str(), m[3].str()));
    }
    return out;
  }
};

TEST_F(SearchDelegatesTest, TheSearchBarShowsTheCoresFiltersAndSuggestions) {
  const int64_t m = Photo();
  Label(1, 1, "paris", {m});
  searchBarDelegate bar(Search());

  auto filters = bar.GetSearchFilter();
  ASSERT_THAT(filters, SizeIs(11));
  EXPECT_EQ(filters[0].Type, "on_this_day");
  // The hidden entry is still among the filters; the refusal happens in SearchRequested.
  EXPECT_EQ(filters[7].Query, "builtin:query_hidden");

  EXPECT_THAT(bar.GetSearchAutocomplete(lib->ctx, "   "), IsEmpty()) << "no suggestions: an empty list";
  auto suggestions = bar.GetSearchAutocomplete(lib->ctx, "par");
  // The area's direct answer to the same text serves as the expected value, so the test doesn't
  // fix the suggestion's wording.
  auto want = Search().timedAutocomplete("par", lib->ctx);
  ASSERT_THAT(suggestions, SizeIs(want.Size()));
  // Two empty lists would pass the size comparison, and the checks below read element 0.
  ASSERT_THAT(suggestions, Not(IsEmpty()));
  EXPECT_EQ(suggestions[0].Type, "location");
  EXPECT_EQ(suggestions[0].Description, want.Items[0].Description);
  EXPECT_EQ(suggestions[0].Query, want.Items[0].Query);
}

TEST_F(SearchDelegatesTest, QueriesReachOnlyAGridAndNeverTheHiddenOne) {
  searchBarDelegate bar(Search());
  bar.SearchRequested("builtin:query_liked");  // the desktop has no grid: nothing happens

  auto grid = std::make_shared<recordingGrid>();
  CoreAccess::SetGridViewModel(*core, grid);
  // Of the four queries one is dropped. The empty string and the hidden query with a trailing
  // space get through because the match is exact.
  for (const char* q : {"builtin:query_liked", "builtin:query_hidden", "", "builtin:query_hidden "}) {
    bar.SearchRequested(q);
  }
  EXPECT_THAT(grid->queries, ElementsAre("builtin:query_liked", "", "builtin:query_hidden "));
  // Takes the grid away again before the fixture is torn down.
  CoreAccess::SetGridViewModel(*core, nullptr);
}

TEST_F(SearchDelegatesTest, LoadingTheCategoriesAsksOnceForEachSampleMediumsThumbnail) {
  FaceRecognition(true);
  const int64_t m = Photo();
  // The same photo becomes the sample of both "location" and "things", so its id turns up twice
  // among the samples but may be requested once.
  Label(1, 1, "paris", {m});
  Label(3, 1, "dog", {m});
  const int64_t anna = Person("Anna");
  Face(1, m, anna);
  Thumbnail(anna, 1);
  searchCategoriesDelegate categories = Categories();
  // Requests logged up to here are not this load's; the slice at the end starts after them.
  const size_t before = Requests().size();

  auto got = categories.LoadSearchCategories();
  ASSERT_OK(got);
  std::vector<std::string> ids;
  for (const auto& c : *got) ids.push_back(c.ID);
  EXPECT_THAT(ids, ElementsAre("person", "location", "things"));
  ASSERT_THAT((*got)[0].Samples, SizeIs(1));
  EXPECT_EQ((*got)[0].Samples[0].MediaID, 0) << "a person's sample names no medium";
  EXPECT_EQ((*got)[1].Samples[0].MediaID, m);
  EXPECT_EQ((*got)[2].Samples[0].MediaID, m);

  auto requests = Requests();
  EXPECT_THAT(std::vector(requests.begin() + long(before), requests.end()),
              ElementsAre(fmt::format("{} thumb_square true", m)));
}

TEST_F(SearchDelegatesTest, TheDetailLoadsRenamesAndMergesThroughTheCore) {
  const int64_t m = Photo();
  Label(1, 1, "paris", {m});
  const int64_t anna = Person("Anna"), ben = Person("Ben");
  // Both persons have their face on the same photo. After the merge the remaining person counts 1
  // item, the photo, although two faces belong to it.
  Face(1, m, anna);
  Face(2, m, ben);
  searchCategoryDetailDelegate detail(Search());

  auto places = detail.LoadSearchSamples("location");
  ASSERT_OK(places);
  ASSERT_THAT(*places, SizeIs(1));
  EXPECT_EQ((*places)[0].Name, "Paris");
  EXPECT_EQ((*places)[0].ItemCount, 1);

  ASSERT_OK(detail.RenameSearchSample(ben, "Benedikt"));
  ASSERT_OK(detail.MergePersons({anna, ben}));
  auto persons = detail.LoadSearchSamples("person");
  ASSERT_OK(persons);
  ASSERT_THAT(*persons, SizeIs(1));
  EXPECT_EQ((*persons)[0].ItemCount, 1);

  // An unknown id shows that the area's error text reaches the caller unchanged.
  EXPECT_EQ(detail.MergePersons({987654}).Text(), "cluster with ID 987654 not found");
}

TEST_F(SearchDelegatesTest, TheIndexerRunIsTheSearchIndexerTaskWithItsProgress) {
  searchCategoriesDelegate categories = Categories();
  std::vector<std::string> reports;
  ASSERT_OK(categories.RunIndexer(lib->ctx, [&](const viewmodels::IndexerProgress& p) { reports.push_back(shown(p)); }));
  // Checked before the cancelled run below, so that the log holds just the first run.
  EXPECT_THAT(LinesWith("called RunTask"), ElementsAre(::testing::HasSubstr("taskName=\"Run Search Indexer\"")));
  ASSERT_THAT(reports, SizeIs(::testing::Ge(4u)));
  // The first report comes from a setter that leaves everything at zero and empty, the second from
  // the first message. Later reports are bounded by number alone.
  EXPECT_THAT(std::vector(reports.begin(), reports.begin() + 2),
              ElementsAre("0 of 0 ''", "0 of 0 'Synchronizing with server'"));

  // The context is cancelled before the run starts. The null callback becomes an empty function,
  // which the observer accepts.
  auto [ctx, cancel] = WithCancel(lib->ctx);
  cancel();
  EXPECT_TRUE(Is(categories.RunIndexer(ctx, nullptr), ErrorKind::Cancelled)) << "the task's error unchanged";
}

TEST_F(SearchDelegatesTest, TheCoreAttachesTheDelegatesToItsViewModels) {
  // Must come first: it counts the calls made while the core was being set up, before the test
  // does anything itself.
  EXPECT_THAT(LinesWith("called GetSearchFilter"), SizeIs(1)) << "the search bar asks once, when attached";
  FaceRecognition(false);
  const int64_t m = Photo();
  Label(3, 1, "dog", {m});
  auto vms = core->GetViewModels();
  // Navigating to the overview makes its view model load through the attached delegate, so the
  // rendered state and the log both show the result.
  vms->SearchCategoriesViewModel->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORIES, "");
  auto state = vms->SearchCategoriesViewModel->Render();
  ASSERT_EQ(state->categories_size(), 1);
  EXPECT_EQ(state->categories(0).id(), "things");
  // Looks for this request among whatever else has been logged, unlike the exact comparison in the
  // test that builds its own delegate.
  EXPECT_THAT(Requests(), Contains(fmt::format("{} thumb_square true", m))) << "the overview's sample thumbnails";
  vms->SearchCategoryDetailViewModel->SyncNavigationRoute(APP_ROUTE_SEARCH_CATEGORY_DETAIL, "things");
  EXPECT_THAT(DetailNames(), ElementsAre("Dog"));
}

TEST_F(SearchDelegatesTest, TheOverviewsIndexerButtonRunsTheTaskAndShowsItsProgress) {
  auto vm = core->GetViewModels()->SearchCategoriesViewModel;
  // Created before the event is sent, so it is already watching when the run begins.
  viewmodels::wait_testing::StateWaiter<SearchCategoriesState> waiter(*vm);
  SearchCategoriesEvent e;
  e.set_trigger_indexer(true);
  vm->HandleEvent(e);
  // The run ends with its second sync pass, whose message stays shown.
  auto done = waiter.WaitFor([](const SearchCategoriesState& s) {
    // Both conditions are needed: the first sync pass shows the same message while the run is
    // still going, and the running flag is also false before the run starts.
    return !s.is_indexer_running() && s.indexer_message() == "Synchronizing with server";
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error_message(), "");
  EXPECT_THAT(LinesWith("called RunTask"), ElementsAre(::testing::HasSubstr("taskName=\"Run Search Indexer\"")));
}

class SignedOutSearchDelegatesTest : public SearchDelegatesTest {
 protected:
  // googletest constructs the fixture before calling SetUp, so the login option is already in
  // place by then.
  SignedOutSearchDelegatesTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(SignedOutSearchDelegatesTest, LoadsFailWithTheCoresErrorAndNoList) {
  searchCategoriesDelegate categories = Categories();
  searchCategoryDetailDelegate detail(Search());
  auto overview = categories.LoadSearchCategories();
  // The result converts to false on failure, so the error may be read and there is no list to look
  // at.
  ASSERT_FALSE(overview);
  EXPECT_EQ(overview.error().Text(), "requires logged in account");
  auto samples = detail.LoadSearchSamples("things");
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().Text(), "requires logged in account");
}

}  // namespace
}  // namespace orvanta::core
