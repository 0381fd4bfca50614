/*
 * Checks the title casing on its own, then the search categories and samples against a library
 * filled by the fixture. Some tests go through the core's host operations, others call the search
 * area directly to get at the same loads without guard and entry line. The cache tests load the
 * two search view models, cause a media event and compare how often each model loaded again. The
 * last fixture runs the host operations without an account.
 */
#include "core/search_area/search_categories.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "core/core_testing.h"
#include "core/search_area/search_area.h"
#include "core/search_core_testing.h"
#include "core/settings.h"
#include "utils/error_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Turns success into an empty Error, so that a call that wrongly succeeds fails the text
// comparison instead of reading an error that is not there.
template <class T>
Error errorOf(const orvanta::Result<T>& r) {
  return r ? Error() : r.error();
}

TEST(TitleCaseTest, UpperCasesTheFirstLetterOfEveryWord) {
  // The bad byte is written in octal because such an escape ends after three digits; a hexadecimal
  // one would swallow the "ab" that follows.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"new york", "New York"},
      {"stop", "Stop"},
      {"", ""},
      {"  two  blanks", "  Two  Blanks"},
      {"mIXED cASE", "MIXED CASE"},  // the rest stays as it is
      {"o'neil x-ray (a.b)", "O'Neil X-Ray (A.B)"},
      {"foo_bar 1st 2nd", "Foo_bar 1st 2nd"},  // underscore and digits belong to the word
      {"münchen-süd", "München-Süd"},          // letters outside ASCII belong to the word
      {"élan\u00a0vital", "Élan\u00a0Vital"},  // a blank outside ASCII separates
      {"ǆungla", "ǅungla"},                    // the title case, not the upper case
      {"北京 tokyo", "北京 Tokyo"},
      {"\377ab cd", "\377ab Cd"},  // a byte that is not UTF-8 is kept, inside its word
  };
  for (const auto& c : cases) EXPECT_EQ(titleCase(c.in), c.want) << c.in;
}

// English: location "new york" (2 media), "paris" (language 0), "wien" (German); text "stop"
// (English), "halt" (German); things "dog" (English, 3 media), "hund" (German); date labels
// 2019, 2021, 2020 and "04.07.2019"; a hidden medium that counts nowhere.
class SearchCategoriesTest : public search_core_testing::SearchCoreTest {
 protected:
  void SetUp() override {
    SearchCoreTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    m1 = Photo();
    m2 = Photo();
    m3 = Photo();
    hidden = Photo(true);
    // Linked to three media but expected to count 2, as one of them is hidden.
    Label(1, 1, "new york", {m1, m2, hidden});
    Label(1, 2, "wien", {m1});
    // Language 0 belongs to no single language, so "paris" shows up in English and in German.
    Label(1, 0, "paris", {m3});
    Label(2, 1, "stop", {m1});
    Label(2, 2, "halt", {m2});
    Label(3, 1, "dog", {m1, m2, m3});
    Label(3, 2, "hund", {m1});
    // The years go in out of order, so a list in insertion order would fail the tests that want
    // the newest first.
    Label(0, 0, "2019", {m1});
    Label(0, 0, "2021", {m2});
    Label(0, 0, "2020", {m3});
    // A date label that is not four digits; it must never appear among the years.
    Label(0, 0, "04.07.2019", {m1});
  }

  // Each category as "id (caption): name, name".
  static std::vector<std::string> Shown(const SearchCategoryList& list) {
    std::vector<std::string> out;
    for (const SearchCategory& c : list.Items) {
      std::vector<std::string> names;
      for (const SearchSample& s : c.SearchSamples.Items) names.push_back(s.Name);
      // A category without samples still gives its id and caption, with nothing after the colon.
      out.push_back(fmt::format("{} ({}): {}", c.Id, c.Name, fmt::join(names, ", ")));
    }
    return out;
  }
  static std::vector<std::string> Names(const SearchSampleList& list) {
    std::vector<std::string> out;
    for (const SearchSample& s : list.Items) out.push_back(s.Name);
    return out;
  }

  int64_t m1 = 0, m2 = 0, m3 = 0, hidden = 0;
};

TEST_F(SearchCategoriesTest, TheOverviewShowsTheLabelCategoriesOfTheLanguageWithTheirCaptions) {
  // Names stay in lower case here except for "text", the one title-cased category of the overview.
  // "Stop" and "Halt" appear under both locales because texts are taken from every language, while
  // "dog" and "hund" swap places.
  const struct {
    const char* locale;
    std::vector<std::string> want;
  } cases[] = {
      {"en",
       {"location (Places): new york, paris", "text (Text): Stop, Halt", "things (Things): dog",
        "years (Time travel): 2021, 2020, 2019"}},
      {"de",
       {"location (Orte): wien, paris", "text (Text): Stop, Halt", "things (Dinge): hund",
        "years (Zeitreise): 2021, 2020, 2019"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    Translations().SetLocale(c.locale);
    auto got = core->GetSearchCategories(NewCoreContext());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_THAT(Shown(*got), ElementsAreArray(c.want));
  }
  EXPECT_THAT(LinesWith("called GetSearchCategories"), Not(IsEmpty()));
}

TEST_F(SearchCategoriesTest, ALabelSampleCarriesItsCountSampleMediumAndQuery) {
  auto got = Search().loadSearchCategories(lib->ctx);
  ASSERT_TRUE(got) << got.error().Text();
  // Index 0 is "location", as the person category is not there by default, and "new york" leads it
  // with 2 media against 1 for "paris".
  const SearchSample& newYork = got->Get(0)->SearchSamples.Items.at(0);
  ASSERT_EQ(newYork.Name, "new york");
  EXPECT_EQ(newYork.ItemCount, 2) << "the hidden medium does not count";
  // Either visible medium will do; the hidden one must not be picked as the sample.
  EXPECT_THAT(newYork.MediaId, ::testing::AnyOf(m1, m2));
  EXPECT_EQ(newYork.ThumbFile, "");
  EXPECT_EQ(newYork.Query, fmt::format("builtin:labelid:{}", newYork.Id));

  auto years = Search().loadSearchSamples(lib->ctx, "years");
  ASSERT_TRUE(years) << years.error().Text();
  ASSERT_EQ(years->Size(), 3);
  // The newest year, 2021, hangs on m2 alone, which fixes both the medium and the count of 1.
  EXPECT_EQ(years->Get(0)->MediaId, m2);
  EXPECT_EQ(years->Get(0)->ItemCount, 1);
  // One past the last of three samples: the list answers null instead of failing.
  EXPECT_EQ(years->Get(3), nullptr);
}

TEST_F(SearchCategoriesTest, TheDetailTitleCasesEveryLabelCategoryButTheYears) {
  // "person" is empty because the fixture creates none, while "trips" and the empty id are
  // unknown. All three must succeed with an empty list.
  const struct {
    const char* id;
    std::vector<std::string> want;
  } cases[] = {
      {"location", {"New York", "Paris"}},
      {"text", {"Stop", "Halt"}},
      {"things", {"Dog"}},
      {"years", {"2021", "2020", "2019"}},
      {"person", {}},
      {"trips", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = core->GetSearchSamples(NewCoreContext(), c.id);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_THAT(Names(*got), ElementsAreArray(c.want));
  }
}

TEST_F(SearchCategoriesTest, ThePersonCategoryComesFirstOnlyWithFaceRecognition) {
  FaceRecognition(false);
  auto off = Search().loadSearchCategories(lib->ctx);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(off->Get(0)->Id, "location");

  FaceRecognition(true);
  auto on = Search().loadSearchCategories(lib->ctx);
  ASSERT_TRUE(on) << on.error().Text();
  // The four label categories plus the person category.
  ASSERT_EQ(on->Size(), 5);
  EXPECT_EQ(on->Get(0)->Id, "person");
  EXPECT_EQ(on->Get(0)->Name, "People");
  EXPECT_EQ(on->Get(0)->SearchSamples.Size(), 0) << "no person yet, the category is there all the same";
}

TEST_F(SearchCategoriesTest, TheOverviewShowsTwentyFiveSamplesOfACategoryAndTheDetailAllOfThem) {
  for (int i = 0; i < 30; i++) {
    // Language 0 makes the 30 labels visible in English. With "dog" that gives 31 things, while
    // "hund" is German and stays out.
    Label(3, 0, fmt::format("thing {}", i), {m3});
    // Each face gets a person of its own on the visible m3, so all 30 persons have a count of 1
    // and none is dropped as empty.
    Face(1000 + i, m3, Person(fmt::format("person {}", i)));
  }
  FaceRecognition(true);
  auto overview = Search().loadSearchCategories(lib->ctx);
  ASSERT_TRUE(overview) << overview.error().Text();
  ASSERT_EQ(overview->Get(0)->Id, "person");
  EXPECT_EQ(overview->Get(0)->SearchSamples.Size(), 25);
  // With persons at 0, "location" and "text" come next, which puts "things" at 3.
  ASSERT_EQ(overview->Get(3)->Id, "things");
  EXPECT_EQ(overview->Get(3)->SearchSamples.Size(), 25);
  // Both numbers lie above the overview's 25 and below the detail's 200, so only the overview
  // cuts.
  for (const auto& [id, want] : {std::pair{"person", 30}, std::pair{"things", 31}}) {
    auto detail = Search().loadSearchSamples(lib->ctx, id);
    ASSERT_TRUE(detail) << detail.error().Text();
    EXPECT_EQ(detail->Size(), want) << id;
  }
}

TEST_F(SearchCategoriesTest, ALibraryWithoutFourDigitDatesHasNoYears) {
  // GLOB matches the whole text, so "04.07.2019" survives: a date label is still there, yet the
  // years category must go.
  const char* years = "SELECT id FROM search_label WHERE text GLOB '[0-9][0-9][0-9][0-9]'";
  // The links go first because the subquery finds them through the labels, which the next
  // statement deletes.
  ASSERT_OK(
      Library().ExecContext(lib->ctx, fmt::format("DELETE FROM search_label_media WHERE label_id IN ({})", years)));
  ASSERT_OK(Library().ExecContext(lib->ctx, fmt::format("DELETE FROM search_label WHERE id IN ({})", years)));
  auto got = Search().loadSearchCategories(lib->ctx);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(Shown(*got), ElementsAre(HasSubstr("location"), HasSubstr("text"), HasSubstr("things")));
}

TEST_F(SearchCategoriesTest, PersonsComeMostMediaFirstWithTheirFaceAddress) {
  // Each person stands for one case: Anna has visible and hidden media, Ben only a hidden one,
  // Carl no thumbnail and Dora is hidden herself. Only Anna and Carl may come back.
  const int64_t anna = Person("Anna"), ben = Person("Ben"), carl = Person("Carl"), dora = Person("Dora");
  Face(101, m1, anna);
  Face(102, m2, anna);
  Face(103, hidden, anna);
  Face(104, hidden, ben);  // on no visible medium
  Face(105, m3, carl);     // no thumbnail face
  Face(106, m1, dora);
  Thumbnail(anna, 102);
  ASSERT_OK(lib->repo->SetHideCluster(lib->ctx, dora, true, false));
  FaceRecognition(true);

  auto got = Search().loadSearchSamples(lib->ctx, "person");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Size(), 2);
  const SearchSample& a = *got->Get(0);
  EXPECT_EQ(a.Id, anna);
  EXPECT_EQ(a.Name, "Anna");
  // Three faces on three media, of which the hidden one does not count.
  EXPECT_EQ(a.ItemCount, 2);
  EXPECT_EQ(a.ThumbFile, core->GetFaceUrl(102));
  EXPECT_EQ(a.MediaId, 0);
  EXPECT_EQ(a.Query, fmt::format("builtin:person:{}", anna));
  const SearchSample& c = *got->Get(1);
  EXPECT_EQ(c.Name, "Carl");
  EXPECT_EQ(c.ItemCount, 1);
  EXPECT_EQ(c.ThumbFile, "");

  // The overview applies the same filters as the detail, only with a smaller limit.
  auto overview = Search().loadSearchCategories(lib->ctx);
  ASSERT_TRUE(overview) << overview.error().Text();
  EXPECT_THAT(Names(overview->Get(0)->SearchSamples), ElementsAre("Anna", "Carl"));
}

TEST_F(SearchCategoriesTest, AFailingReadAnswersItsWrappedErrorAndNoList) {
  // The calls are kept as functions of the core, so that each runs only after its row has broken
  // the library.
  auto overview = [](OrvantaCore& c) { return errorOf(c.GetSearchCategories(NewCoreContext())); };
  auto detail = [](const char* id) {
    return [id](OrvantaCore& c) { return errorOf(c.GetSearchSamples(NewCoreContext(), id)); };
  };
  // In order: each step breaks the library further.
  const struct {
    const char* name;
    const char* breaks;  // null: as the step before
    bool faces;
    std::function<Error(OrvantaCore&)> call;
    const char* want;
  } cases[] = {
      {"overview persons", "DROP TABLE clusters", true, overview,
       "couldn't get search samples for person category: couldn't get clusters failed to get all clusters: "},
      {"detail persons", nullptr, true, detail("person"), "couldn't get clusters failed to get all clusters: "},
      {"overview labels", "DROP TABLE search_label_media", false, overview, "couldn't get search category samples: "},
      {"detail labels", nullptr, false, detail("things"), "couldn't get label samples for type 3: "},
      {"detail texts", nullptr, false, detail("text"), "couldn't get label samples for type 2: "},
      {"detail years", nullptr, false, detail("years"), "couldn't get year search labels: "},
  };
  // Faces are switched off once the clusters table is gone; otherwise the overview would stop at
  // the persons and never reach the label read that its second row is about.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.breaks) {
      ASSERT_OK(Library().ExecContext(lib->ctx, c.breaks));
    }
    FaceRecognition(c.faces);
    // Only the start is compared, since the database's own text follows.
    EXPECT_THAT(c.call(*core).Text(), ::testing::StartsWith(c.want));
  }
}

// Liking a medium, caching its picture or reloading the grid leaves the search views' caches;
// adding, removing, hiding or changing the state of a medium empties both.
TEST_F(SearchCategoriesTest, MediaEventsEmptyTheSearchCachesThatTheyChange) {
  core->Settings()->EnableCamera(true);
  core->Settings()->SetBackupMode("all");
  auto hub = CoreAccess::Observer(*core);
  // Hiding, trashing and deleting each use a different medium, so no row depends on a medium that
  // an earlier one took away. The rows run in order on one core.
  const struct {
    const char* name;
    std::function<void()> act;
    const char* reason;  // null: the caches stay
  } cases[] = {
      {"like", [&] { EXPECT_OK(core->LikeItem(m1)); }, nullptr},
      {"picture cached", [&] { hub->ItemCached(m1, "/cache/m1"); }, nullptr},
      {"grid reload", [&] { hub->ReloadGrid(); }, nullptr},
      {"hide", [&] { EXPECT_OK(core->HideItem(m1)); }, "media hidden changed"},
      {"trash", [&] { EXPECT_OK(core->TrashItem(m2)); }, "media state updated"},
      {"delete", [&] { EXPECT_OK(core->DeleteItem(m3)); }, "media removed"},
      {"add", [&] { EXPECT_OK(core->AddLocalMediaItem(lib->ctx, "/photos/new.jpg", "", 0, "")); }, "media added"},
  };
  LoadViews("things");
  ASSERT_EQ(categories->loads, 1);
  ASSERT_EQ(detail->loads, 1);
  // A reload without an event before it must be served from the cache; otherwise the load counts
  // below would prove nothing.
  Reload();
  ASSERT_EQ(categories->loads, 1) << "a current cache asks nothing";
  ASSERT_EQ(detail->loads, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters and the list of reasons grow over all rows, so each row compares with what was
    // there before its own event.
    const int before = categories->loads, detailBefore = detail->loads;
    const size_t reasons = Invalidations().size();
    c.act();
    Reload();
    const int loaded = c.reason ? 1 : 0;
    EXPECT_EQ(categories->loads, before + loaded);
    EXPECT_EQ(detail->loads, detailBefore + loaded);
    std::vector<std::string> got = Invalidations();
    // Drops the reasons of earlier rows. What is left must be exactly one entry, so an event that
    // invalidates twice fails too.
    got.erase(got.begin(), got.begin() + std::ptrdiff_t(reasons));
    if (c.reason) {
      EXPECT_THAT(got, ElementsAre(c.reason));
    } else {
      EXPECT_THAT(got, IsEmpty());
    }
  }
}

// Follows one event through to what the view shows: "Dog" is on m1, m2 and m3, so hiding m1 takes
// its count from 3 to 2 after the reload.
TEST_F(SearchCategoriesTest, HidingAMediumShowsItsCountsAnewInTheDetail) {
  LoadViews("things");
  EXPECT_THAT(DetailNames(), ElementsAre("Dog"));
  // Renders anew on each call, so the second count does not come from an old render.
  auto count = [&] { return core->GetViewModels()->SearchCategoryDetailViewModel->Render()->samples(0).item_count(); };
  EXPECT_EQ(count(), 3);
  ASSERT_OK(core->HideItem(m1));
  Reload();
  EXPECT_EQ(count(), 2);
}

class LoggedOutSearchCategoriesTest : public search_core_testing::SearchCoreTest {
 protected:
  // GoogleTest runs the constructor before SetUp, so the option is set before the fixture is
  // built.
  LoggedOutSearchCategoriesTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(LoggedOutSearchCategoriesTest, NothingIsReadWithoutAnAccount) {
  auto overview = core->GetSearchCategories(NewCoreContext());
  ASSERT_FALSE(overview);
  EXPECT_EQ(overview.error().Text(), "requires logged in account");
  // "location" is a known category, so the error comes from the login check and not from the id.
  auto detail = core->GetSearchSamples(NewCoreContext(), "location");
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().Text(), "requires logged in account");
  // Exactly one line with this message per refused call, and it must be a warning.
  EXPECT_THAT(LinesWith("msg=getSearchCategories"), ElementsAre(HasSubstr("level=WARN")));
  EXPECT_THAT(LinesWith("msg=getSearchSamples"), ElementsAre(HasSubstr("level=WARN")));
}

}  // namespace
}  // namespace orvanta::core
