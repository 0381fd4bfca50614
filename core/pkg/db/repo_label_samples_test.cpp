// Search category samples: the spreading of samples over candidate lists, and the repository's
// four operations over a seeded library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "db/label_samples.h"
#include "db/repo.h"
#include "db/repo_testing.h"

namespace orvanta::db {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A tile as "id:count:sample" (sample "-" when absent), so lists compare in one line.
std::string Tile(const GetSearchLabelSamplesRow& r) {
  return std::to_string(r.ID) + ":" + std::to_string(r.Count) + ":" +
         (r.SampleMediaID ? std::to_string(*r.SampleMediaID) : "-");
}
std::vector<std::string> Tiles(const std::vector<GetSearchLabelSamplesRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(Tile(r));
  return out;
}

// Exercises the picker alone on hand-built rows, without a database. Each label in a case becomes
// one run of rows, and want lists one tile per run.
TEST(DiversifiedSamplesTest, PicksFreshPhotosThenFreshOthersThenRepeats) {
  constexpr int64_t photo = 0, video = 1, live = 2;
  // Candidates of one label: (media id, type), in rank order.
  using C = std::vector<std::pair<int64_t, int64_t>>;
  struct Label {
    int64_t id;
    C candidates;
  };
  // Flattens labels into rows the way the queries deliver them: grouped by label, with the rank
  // starting again at 1. Count is fixed at 9, which is why every expected tile has 9 in the
  // middle.
  auto rows = [](const std::vector<Label>& labels) {
    std::vector<getSearchLabelSampleCandidateRow> out;
    for (const Label& l : labels) {
      int64_t rank = 1;
      for (auto [media, type] : l.candidates) {
        out.push_back({.ID = l.id, .Text = "t", .Count = 9, .SampleMediaID = media, .MediaType = type, .Rank = rank++});
      }
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<Label> labels;
    std::vector<std::string> want;
  };
  // In "all used: the first photo", labels 1 and 2 take 20 and 10, so label 3 has nothing fresh
  // and falls back to photo 10, although video 20 is ranked ahead of it. The last case shows that
  // runs, not ids, define tiles: label 1 appears twice, and its second run repeats 10.
  const Case cases[] = {
      {"no candidates", {}, {}},
      {"one medium for two labels", {{1, {{10, photo}}}, {2, {{10, photo}}}}, {"1:9:10", "2:9:10"}},
      {"shared best photo", {{1, {{10, photo}, {11, photo}}}, {2, {{10, photo}, {12, live}}}}, {"1:9:10", "2:9:12"}},
      {"fresh video before a repeated photo",
       {{1, {{10, photo}}}, {2, {{11, photo}}}, {3, {{10, photo}, {11, live}, {20, video}, {21, video}}}},
       {"1:9:10", "2:9:11", "3:9:20"}},
      {"all used: the first photo", {{1, {{20, video}}}, {2, {{10, photo}}}, {3, {{20, video}, {10, photo}}}},
       {"1:9:20", "2:9:10", "3:9:10"}},
      {"all used, videos only: the first video", {{1, {{20, video}}}, {2, {{21, video}}}, {3, {{21, video}, {20, video}}}},
       {"1:9:20", "2:9:21", "3:9:21"}},
      {"videos ranked first still lose to a fresh photo", {{1, {{20, video}, {10, photo}}}}, {"1:9:10"}},
      {"a label that comes back later is a new tile", {{1, {{10, photo}}}, {2, {{11, photo}}}, {1, {{10, photo}}}},
       {"1:9:10", "2:9:11", "1:9:10"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Tiles(selectDiversifiedSearchLabelSamples(rows(c.labels))), ElementsAreArray(c.want)) << c.name;
  }
  // A label whose candidate has no media id keeps its tile without a sample.
  auto none = selectDiversifiedSearchLabelSamples({{.ID = 4, .Text = "x", .Count = 2, .MediaType = 0, .Rank = 1}});
  // Stops the test here if the list is empty, before none[0] is read.
  ASSERT_THAT(none, SizeIs(1));
  EXPECT_EQ(none[0].Text, "x");
  EXPECT_FALSE(none[0].SampleMediaID);
}

// Label types reach the repository as arguments, so these numbers only have to agree between the
// labels inserted and the calls made.
constexpr int64_t kPlace = 1, kText = 2, kThing = 3, kDate = 0;

// The helpers insert rows straight into the tables with SQL, so each test controls the states,
// sort orders and relations that the table's filters and ranking look at.
class RepoLabelSamplesTest : public repo_testing::RepoFixture {
 protected:
  // The defaults describe a photo that passes the filters (state <= 1 and not hidden); a test sets
  // only the field it is about.
  struct M {
    int64_t type = 0;
    int64_t sortOrder = 0;
    int64_t state = 1;
    bool hidden = false;
  };
  int64_t AddMedium(M m) {
    return Scalar<int64_t>("INSERT INTO media (type, state, hidden, sort_order) VALUES (?, ?, ?, ?) RETURNING id", m.type,
                           m.state, m.hidden, m.sortOrder);
  }
  // The defaults pass the label filters, visible and state 0. autocomplete_order is 0 for every
  // label, so it cannot tell two labels apart.
  int64_t Label(int64_t type, const std::string& text, int64_t language = 1, bool visible = true, int64_t state = 0) {
    return Scalar<int64_t>(
        "INSERT INTO search_label (language, label_type, text, autocomplete_order, visible, state) "
        "VALUES (?, ?, ?, 0, ?, ?) RETURNING id",
        language, type, text, visible, state);
  }
  // Only relations with state 0 enter the table; any other value takes the medium out of both the
  // count and the samples.
  void Tag(int64_t media, int64_t label, int64_t state = 0) {
    MustExec("INSERT INTO search_label_media (media_id, label_id, state) VALUES (?, ?, ?)", media, label, state);
  }
  // n plain photos with sort orders from `order` upwards, each tagged with the label.
  std::vector<int64_t> Photos(int64_t label, int n, int64_t order = 1) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; i++) {
      // Later photos get higher sort orders, so the last id returned is the label's best
      // candidate. Photos(label, 30, 100) uses orders 100 to 129, and tests expect back(), the one
      // with 129.
      out.push_back(AddMedium({.sortOrder = order + i}));
      Tag(out.back(), label);
    }
    return out;
  }
  // A failed result is reported and turned into an empty list, so it is not dereferenced and the
  // caller's comparison still runs.
  template <class R>
  std::vector<std::string> Must(const Result<R>& r) {
    EXPECT_OK(r);
    return r ? Tiles(*r) : std::vector<std::string>{};
  }
  // Builds expected tiles with the same formatter as the actual ones, so both sides share one
  // format. The text is left empty because Tile does not print it.
  static std::string T(int64_t id, int64_t count, int64_t sample) { return Tile({id, "", count, sample}); }
};

// Checks the count against the row cap and the ranking within a label, first with separate media
// and then with a label that shares its photos.
TEST_F(RepoLabelSamplesTest, CountsEveryQualifyingMediumAndRanksPhotosFirst) {
  const int64_t many = Label(kThing, "dog");
  // 30 is more than the 8 rows kept per label, so a count taken after the cut would show up as 8.
  std::vector<int64_t> dogs = Photos(many, 30, 100);
  // Photos and live photos before videos, whatever the sort order; then the higher sort order.
  const int64_t ranked = Label(kThing, "cat");
  // Sort order 900 is far above the photos' 10 and 20, so the video would be the sample if type
  // were not compared first.
  const int64_t video = AddMedium({.type = 1, .sortOrder = 900});
  const int64_t older = AddMedium({.type = 0, .sortOrder = 10});
  const int64_t newer = AddMedium({.type = 2, .sortOrder = 20});
  for (int64_t m : {video, older, newer}) Tag(m, ranked);
  // Equal sort orders: the higher media id.
  const int64_t tie = Label(kThing, "tie");
  // The declarators are evaluated from left to right, so low is inserted before high and the tie
  // is decided by id alone.
  const int64_t low = AddMedium({.sortOrder = 5}), high = AddMedium({.sortOrder = 5});
  Tag(low, tie);
  Tag(high, tie);

  // Tiles come by falling count: 30, 3, 2.
  EXPECT_THAT(Must(repo->GetSearchLabelSamples(ctx, 1, kThing, 25)),
              ElementsAre(T(many, 30, dogs.back()), T(ranked, 3, newer), T(tie, 2, high)));
  // The limit cuts labels, not media: two tiles remain and their counts are unchanged.
  EXPECT_THAT(Must(repo->GetSearchLabelSamples(ctx, 1, kThing, 2)),
              ElementsAre(T(many, 30, dogs.back()), T(ranked, 3, newer)));
  // A type without labels is a success with an empty list, not an error.
  EXPECT_THAT(Must(repo->GetSearchLabelSamples(ctx, 1, kPlace, 25)), IsEmpty());

  // The label's photos picked by earlier tiles: its fresh video is shown.
  const int64_t after = Label(kThing, "zz");
  // "zz" ranks the dog photo (129), then newer (20), then the video. Both photos are taken by the
  // two tiles before it, so it shows the video. Its count of 3 equals that of "cat", which comes
  // first with the lower id.
  for (int64_t m : {dogs.back(), newer, video}) Tag(m, after);
  EXPECT_THAT(Must(repo->GetSearchLabelSamples(ctx, 1, kThing, 25)),
              ElementsAre(T(many, 30, dogs.back()), T(ranked, 3, newer), T(after, 3, video), T(tie, 2, high)));
}

// Puts one exclusion at a time on a label that also has two good media, then checks the label
// filters and the language rules.
TEST_F(RepoLabelSamplesTest, OnlyQualifyingRelationsCountOrSample) {
  const int64_t label = Label(kPlace, "Berlin");
  const int64_t good = AddMedium({.sortOrder = 1});
  // A negative state still passes state <= 1, so this medium counts, and its higher sort order
  // makes it the sample instead of good.
  const int64_t queued = AddMedium({.sortOrder = 2, .state = -5});
  Tag(good, label);
  Tag(queued, label);
  struct Excluded {
    std::string name;
    M medium;
    int64_t relation;
  };
  // Their sort orders, 50 to 53, are above those of the two good media, so any of them slipping
  // through would change the sample as well as the count.
  const Excluded excluded[] = {
      {"hidden", {.sortOrder = 50, .hidden = true}, 0},
      {"trashed", {.sortOrder = 51, .state = 2}, 0},
      {"deleted", {.sortOrder = 52, .state = 3}, 0},
      {"withdrawn relation", {.sortOrder = 53}, 1},
  };
  for (const Excluded& e : excluded) Tag(AddMedium(e.medium), label, e.relation);
  // This label and the next carry a good medium, so only their own visible flag or state can keep
  // them out.
  const int64_t invisible = Label(kPlace, "Wien", 1, false);
  const int64_t deleted = Label(kPlace, "Graz", 1, true, 1);
  Tag(good, invisible);
  Tag(good, deleted);
  const int64_t german = Label(kPlace, "Köln", 2);
  // Language 0 matches every requested language, so this label is expected in the results for both
  // 1 and 2.
  const int64_t anyLanguage = Label(kPlace, "Paris", 0);
  Tag(good, german);
  Tag(queued, anyLanguage);

  // "Paris" has queued as its only candidate, which "Berlin" has already used, so the repeat is
  // shown rather than a tile without a sample.
  EXPECT_THAT(Must(repo->GetSearchLabelSamples(ctx, 1, kPlace, 25)),
              ElementsAre(T(label, 2, queued), T(anyLanguage, 1, queued)));
  EXPECT_THAT(Must(repo->GetSearchLabelSamples(ctx, 2, kPlace, 25)),
              ElementsAre(T(german, 1, good), T(anyLanguage, 1, queued)));
  EXPECT_THAT(Must(repo->GetSearchLabelSamplesAllLanguages(ctx, kPlace, 25)),
              ElementsAre(T(label, 2, queued), T(german, 1, good), T(anyLanguage, 1, queued)));
  // Equal counts keep the lower id first: german before anyLanguage above.
}

// The day label and "123" have nine photos each, more than either year, so they would stand out if
// the query let them in. The years are labelled in languages 1 and 2 and both are expected.
TEST_F(RepoLabelSamplesTest, YearsByNumberInEveryLanguage) {
  const int64_t y2019 = Label(kDate, "2019", 1);
  const int64_t y2024 = Label(kDate, "2024", 2);
  const int64_t day = Label(kDate, "05.03.2024", 0);
  const int64_t y123 = Label(kDate, "123", 0);
  Photos(y2019, 5, 100);
  const auto in2024 = Photos(y2024, 1, 10);
  Photos(day, 9, 200);
  Photos(y123, 9, 300);
  // Photos inserts in rising sort order, so the highest media id is also the best ranked one.
  const auto latest2019 = Scalar<int64_t>("SELECT max(media_id) FROM search_label_media WHERE label_id = ?", y2019);
  // The order follows the year and not the count: 2024 with one photo precedes 2019 with five.
  EXPECT_THAT(Must(repo->GetYearSearchLabelSamples(ctx, kDate, 25)),
              ElementsAre(T(y2024, 1, in2024[0]), T(y2019, 5, latest2019)));
  // The limit applies to years only; the busier labels that are not years do not use up the single
  // place.
  EXPECT_THAT(Must(repo->GetYearSearchLabelSamples(ctx, kDate, 1)), ElementsAre(T(y2024, 1, in2024[0])));
  EXPECT_THAT(Must(repo->GetYearSearchLabelSamples(ctx, kThing, 25)), IsEmpty());
}

TEST_F(RepoLabelSamplesTest, AllCategoriesFromOneRebuild) {
  const int64_t place = Label(kPlace, "Berlin");
  const int64_t placeTwo = Label(kPlace, "Wien");
  const int64_t text = Label(kText, "STOP", 2);  // texts come in every language
  const int64_t thing = Label(kThing, "dog");
  const int64_t year = Label(kDate, "2024");
  const int64_t photo = AddMedium({.sortOrder = 10});
  const int64_t other = AddMedium({.sortOrder = 5});
  // One photo carries every label, so each category can show a sample only if it does not regard
  // the photo as used by another.
  for (int64_t l : {place, placeTwo, text, thing, year}) Tag(photo, l);
  // Raises the second place's count to 2, which puts it before the first. Its sample is still
  // photo, whose sort order 10 beats 5.
  Tag(other, placeTwo);

  const SearchCategorySamplesRequest req{
      .Language = 1, .Limit = 25, .LocationType = kPlace, .TextType = kText, .ThingsType = kThing, .YearType = kDate};
  auto all = repo->GetAllSearchCategorySamples(ctx, req);
  ASSERT_OK(all);
  // Each category spreads its own samples: the one photo shows in every category.
  EXPECT_THAT(Tiles(all->Location), ElementsAre(T(placeTwo, 2, photo), T(place, 1, photo)));
  EXPECT_THAT(Tiles(all->Text), ElementsAre(T(text, 1, photo)));
  EXPECT_THAT(Tiles(all->Things), ElementsAre(T(thing, 1, photo)));
  EXPECT_THAT(Tiles(all->Years), ElementsAre(T(year, 1, photo)));
  // Tile leaves the text out, so it is checked separately.
  EXPECT_EQ(all->Location[0].Text, "Wien");

  // ElementsAre with a single matcher requires exactly one such line. The same check on the
  // "created temporary table" line shows that four categories cost one rebuild.
  EXPECT_THAT(LogLinesWith("getting all search category samples"),
              ElementsAre(AllOf(HasSubstr("level=DEBUG"), HasSubstr("language=1"), HasSubstr("limit=25"))));
  EXPECT_THAT(LogLinesWith("created temporary table for all category samples"),
              ElementsAre(HasSubstr("duration=")));
  EXPECT_THAT(LogLinesWith("queried all category samples"), ElementsAre(HasSubstr("duration=")));

  // Categories without labels stay empty.
  auto empty = repo->GetAllSearchCategorySamples(ctx, {.Language = 1, .Limit = 25, .LocationType = 7,
                                                       .TextType = 8, .ThingsType = 9, .YearType = 10});
  // The types 7 to 10 have no labels, so the table is built without rows and the call still
  // succeeds.
  ASSERT_OK(empty);
  EXPECT_THAT(empty->Location, IsEmpty());
  EXPECT_THAT(empty->Text, IsEmpty());
  EXPECT_THAT(empty->Things, IsEmpty());
  EXPECT_THAT(empty->Years, IsEmpty());
}

// Runs two request shapes side by side on one repository; a table shared between them would give
// one thread the other's labels or none.
TEST_F(RepoLabelSamplesTest, CallsAtOnceReadTheirOwnTables) {
  // Two requests whose tables differ: each thread must see only the labels it built.
  const int64_t place = Label(kPlace, "Berlin");
  const int64_t thing = Label(kThing, "dog");
  const auto placePhotos = Photos(place, 3, 10);
  const auto thingPhotos = Photos(thing, 4, 100);
  // Types 20 to 25 have no labels, so each request fills one category and expects the other to be
  // empty.
  const SearchCategorySamplesRequest places{.Language = 1, .Limit = 5, .LocationType = kPlace, .TextType = 20,
                                            .ThingsType = 21, .YearType = 22};
  const SearchCategorySamplesRequest things{.Language = 1, .Limit = 5, .LocationType = 23, .TextType = 24,
                                            .ThingsType = kThing, .YearType = 25};
  // Counts mismatches instead of asserting inside the thread. Each thread writes to its own
  // counter, so the counters need no lock.
  auto run = [&](const SearchCategorySamplesRequest& req, std::vector<std::string> wantLocation,
                 std::vector<std::string> wantThings, int* failures) {
    // Repeating the call 40 times gives the two threads many chances to overlap in the middle of a
    // rebuild.
    for (int i = 0; i < 40; i++) {
      auto r = repo->GetAllSearchCategorySamples(ctx, req);
      if (!r || Tiles(r->Location) != wantLocation || Tiles(r->Things) != wantThings) ++*failures;
    }
  };
  // Declared outside the block because the threads hold pointers to them. The jthreads join when
  // the block ends, so both counters are final when they are compared.
  int failuresA = 0, failuresB = 0;
  {
    std::jthread a(run, places, std::vector<std::string>{T(place, 3, placePhotos.back())}, std::vector<std::string>{},
                   &failuresA);
    std::jthread b(run, things, std::vector<std::string>{}, std::vector<std::string>{T(thing, 4, thingPhotos.back())},
                   &failuresB);
  }
  EXPECT_EQ(failuresA, 0);
  EXPECT_EQ(failuresB, 0);
}

// Makes calls fail during the rebuild, then checks that writing and reading on the same repository
// still work.
TEST_F(RepoLabelSamplesTest, AFailureRollsBackAndReleasesTheLock) {
  const int64_t thing = Label(kThing, "dog");
  const auto photos = Photos(thing, 2);
  auto [cancelled, cancel] = WithCancel(ctx);
  // Cancelled before the calls, so the failure comes at their first database step and not at some
  // later point.
  cancel();
  // Each lambda runs at once and stores its error. A call that unexpectedly succeeds gives an
  // empty Error, which then fails the checks below.
  const std::pair<std::string, Error> failures[] = {
      {"one", [&] {
         auto r = repo->GetSearchLabelSamples(cancelled, 1, kThing, 5);
         return r ? Error() : r.error();
       }()},
      {"all", [&] {
         auto r = repo->GetAllSearchCategorySamples(cancelled, {.Language = 1, .Limit = 5});
         return r ? Error() : r.error();
       }()},
  };
  for (const auto& [name, err] : failures) {
    // The kind has to survive the wrapping, so that callers can still recognise a cancellation
    // behind the added text.
    EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << name << ": " << err.Text();
    // The prefix shows that the call stopped at the rebuild and did not reach the candidate query.
    EXPECT_THAT(err.Text(), ::testing::StartsWith("error creating temporary table for label samples: ")) << name;
  }
  // The lock is free again (a writer gets in) and the next call builds its table anew.
  ASSERT_OK(repo->SetSetting(ctx, "gridGrouping", "week"));
  EXPECT_THAT(Must(repo->GetSearchLabelSamples(ctx, 1, kThing, 5)), ElementsAre(T(thing, 2, photos.back())));
  EXPECT_THAT(Must(repo->GetSearchLabelSamplesAllLanguages(ctx, kThing, 5)), ElementsAre(T(thing, 2, photos.back())));
  // Both successful calls log this same message, one line each; the cancelled ones returned before
  // reaching it, so there are exactly two.
  EXPECT_THAT(LogLinesWith("queried search label samples"), SizeIs(2));
}

}  // namespace
}  // namespace orvanta::db
