// The grid's paging: positions, pages checked against the repository's own entry pages, aligned
// loads of the visible window, eviction, thumbnails, stale loads, items and range reloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/repo.h"
#include "utils/gate_testing.h"
#include "utils/order.h"
#include "utils/slog.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/grid_viewmodel_testing.h"
#include "viewmodels/view_model_testing.h"

namespace orvanta::viewmodels {
namespace {

using grid_viewmodel_testing::GridLibraryTest;
using grid_viewmodel_testing::HoldingLogWriter;
using grid_viewmodel_testing::RecordingGridDelegate;
using grid_viewmodel_testing::SeedMedium;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using view_model_testing::StateRecorder;

using namespace std::chrono_literals;

// A grid of 10 entries: header 0, media 1-3, header 4, media 5-6, header 7, media 8-9.
std::vector<gridSectionAnchor> SmallAnchors() {
  // Each mediaOffset counts the media before that section, which is the header's index less the
  // number of earlier headers: 7 - 2 = 5 for the third. The expectations of the position tests
  // below are worked out from these three rows, so a change here changes them all.
  return {{.index = 0, .mediaOffset = 0, .label = "a", .ts = Time::Unix(3000)},
          {.index = 4, .mediaOffset = 3, .label = "b", .ts = Time::Unix(2000)},
          {.index = 7, .mediaOffset = 5, .label = "c", .ts = Time::Unix(1000)}};
}

// IDs rise while times fall by a second each, which gives the newest-first order of a page. The
// times start at 5000, well above the anchors' 1000 to 3000, so a test can tell a medium's own
// time from its header's.
std::vector<db::Medium> MediaWithIDs(int64_t first, int64_t n) {
  std::vector<db::Medium> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(db::Medium{.ID = first + i, .Ts = Time::Unix(5000 - i)});
  return out;
}

// "index:h" for a header, "index:id" for a medium.
std::vector<std::string> Describe(const std::vector<db::GridEntryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // A row that is neither a header nor carries a medium prints as -1 instead of dereferencing an
    // empty value, so such a row shows up as a readable mismatch.
    out.push_back(r.IsHeader ? fmt::format("{}:h", r.Index)
                             : fmt::format("{}:{}", r.Index, r.Medium ? r.Medium->ID : -1));
  }
  return out;
}

// Visual ranges are half-open and count headers; media ranges do not. For 2..6 the indexes are 2,
// 3, 4 and 5: one medium lies before them, and header 4 is left out, so the offset is 1 and the
// count 3. The same rule is checked for ranges that are empty, reversed or past the end.
TEST(GridPositionsTest, VisualRangesToMediaRanges) {
  const auto anchors = SmallAnchors();
  const struct {
    int64_t start, end, offset, count;
  } cases[] = {
      {0, 10, 0, 7}, {1, 4, 0, 3},  {4, 5, 3, 0},   {5, 8, 3, 2}, {2, 6, 1, 3},
      {0, 1, 0, 0},  {9, 10, 6, 1}, {10, 12, 7, 2}, {3, 3, 2, 0}, {6, 2, 4, 0},
  };
  // A range without media still gets a meaningful offset: 4..5 is a header alone and yields 3, the
  // media before it. The reversed 6..2 yields 4 with count 0, since two headers precede index 6.
  // Nothing is clamped to the total, which the function is not given: 10..12 yields offset 7 and
  // count 2.
  for (const auto& c : cases) {
    const gridMediaRange r = mediaRangeForVisualRange(anchors, c.start, c.end);
    EXPECT_EQ(r.offset, c.offset) << c.start << ".." << c.end;
    EXPECT_EQ(r.count, c.count) << c.start << ".." << c.end;
  }
  // The comparison is strict: the header at index 4 does not count as before 4, but does count
  // before 5.
  EXPECT_EQ(countAnchorsBeforeVisualIndex(anchors, 0), 0);
  EXPECT_EQ(countAnchorsBeforeVisualIndex(anchors, 4), 1);
  EXPECT_EQ(countAnchorsBeforeVisualIndex(anchors, 5), 2);
  EXPECT_EQ(countAnchorsBeforeVisualIndex(anchors, 100), 3);
  EXPECT_EQ(countAnchorsBeforeVisualIndex({}, 5), 0);
}

// The media passed in are those from mediaOffset on, and they are dealt out in order to the
// indexes that are not headers. In 3..9 the four media 100 to 103 go to 3, 5, 6 and 8, with the
// headers at 4 and 7 taken from the anchors.
TEST(GridPositionsTest, RowsFromMediaInterleaveTheHeaders) {
  const auto anchors = SmallAnchors();
  const struct {
    int64_t start, end, mediaOffset, media;
    std::vector<std::string> rows;
  } cases[] = {
      {0, 10, 0, 7, {"0:h", "1:100", "2:101", "3:102", "4:h", "5:103", "6:104", "7:h", "8:105", "9:106"}},
      {2, 6, 1, 3, {"2:100", "3:101", "4:h", "5:102"}},
      {4, 5, 3, 0, {"4:h"}},
      {3, 9, 2, 4, {"3:100", "4:h", "5:101", "6:102", "7:h", "8:103"}},
      // Fewer media than the range asks for (the library shrank): the rows there are.
      {0, 10, 0, 2, {"0:h", "1:100", "2:101", "4:h", "7:h"}},
  };
  // In the last case two media fill indexes 1 and 2. Index 3 then has no row at all, while the
  // headers at 4 and 7 keep their places, so a short read leaves gaps and does not shift later
  // rows.
  for (const auto& c : cases) {
    auto rows = buildGridEntryRows(anchors, MediaWithIDs(100, c.media), c.mediaOffset, c.start, c.end);
    EXPECT_THAT(Describe(rows), ElementsAreArray(c.rows)) << c.start << ".." << c.end;
  }
  // The range 4..6 is header 4 followed by the first medium of its section, hence media offset 3
  // and a single medium.
  auto rows = buildGridEntryRows(anchors, MediaWithIDs(100, 1), 3, 4, 6);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Timestamp, Time::Unix(2000));  // a header carries its anchor's time
  EXPECT_EQ(rows[1].Timestamp, Time::Unix(5000));  // a medium its capture time
}

// Reading by section works only where the grid's order is that of the capture time. The query is
// trimmed before it is judged, as the padded cases show. An album qualifies only without a query:
// even the liked view, accepted on its own, is refused together with collection 4.
TEST(GridPositionsTest, SectionQueriesForTimeOrderedViewsOnly) {
  const auto anchors = SmallAnchors();
  const struct {
    std::string query;
    int64_t collection;
    bool bySection;
  } cases[] = {
      {"", 0, true},
      {"  ", 0, true},
      {"builtin:videos", 0, true},
      {"builtin:unsorted", 0, true},
      {"builtin:uploaded", 0, true},
      {"builtin:all_local", 0, true},
      {" builtin:query_liked ", 0, true},
      {"builtin:not_uploaded", 0, true},
      {"builtin:query_hidden", 0, true},
      {"builtin:query_photos", 0, true},
      {"builtin:motion_photos", 0, true},
      {"builtin:query_trashed", 0, true},
      {"builtin:largest", 0, false},
      {"builtin:query_on_this_day", 0, false},
      {"builtin:collection:3", 0, false},
      {"builtin:person:2", 0, false},
      {"beach", 0, false},
      {"", 4, true},
      {"builtin:query_liked", 4, false},
      {"beach", 4, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supportsSectionBoundedGridQuery(c.query, c.collection, anchors), c.bySection)
        << "[" << c.query << "] " << c.collection;
  }
  // Without anchors there are no sections to bound a query by, so even the plain timeline is
  // refused.
  EXPECT_FALSE(supportsSectionBoundedGridQuery("", 0, {}));
}

// A section ends where the next one's mediaOffset begins, and the last one ends at the total, here
// 7. Media 1..4 therefore become two from the first section and one from the second. The offsets
// in the pieces count from the start of the whole grid, not from the start of the section.
TEST(GridPositionsTest, MediaRangesSplitAtSections) {
  const auto anchors = SmallAnchors();  // sections of media 0-2, 3-4, 5-6
  const struct {
    int64_t from, to;
    std::vector<std::tuple<int64_t, int64_t, int64_t>> pieces;  // anchor index, media offset, limit
  } cases[] = {
      {0, 7, {{0, 0, 3}, {4, 3, 2}, {7, 5, 2}}},
      {1, 4, {{0, 1, 2}, {4, 3, 1}}},
      {3, 5, {{4, 3, 2}}},
      {6, 20, {{7, 6, 1}}},
      {4, 4, {}},
      {5, 2, {}},
      {7, 9, {}},
  };
  // The end is cut to the total, so 6..20 gives the one medium left. Empty and reversed ranges,
  // and those starting at or past the total, give no pieces.
  for (const auto& c : cases) {
    std::vector<std::tuple<int64_t, int64_t, int64_t>> got;
    for (const auto& p : gridMediaSectionPagesForMediaRange(anchors, 7, c.from, c.to)) {
      got.emplace_back(p.anchor.index, p.mediaOffset, p.limit);
    }
    EXPECT_THAT(got, ElementsAreArray(c.pieces)) << c.from << ".." << c.to;
  }
  EXPECT_THAT(gridMediaSectionPagesForMediaRange({}, 7, 0, 7), IsEmpty());
}

// Buckets run from one local midnight to another and exclude their end. The inputs are in UTC, so
// those late in the evening fall on the next local day: 23:30 on January 31 is 00:30 on February 1
// in Berlin and belongs to the February bucket.
TEST(GridPositionsTest, BucketsAsTimeAndSortKeyRanges) {
  // In Europe/Berlin.
  auto local = [](int y, int mo, int d) { return Time::DateLocal(y, mo, d, 0, 0, 0, 0); };
  const struct {
    std::string grouping;
    Time t;
    Time from, to;
  } cases[] = {
      // A section anchored on a Sunday covers the Monday six days before up to the next Monday.
      {"week", Time::Date(2024, 4, 28, 12, 0, 0, 0, 0), local(2024, 4, 22), local(2024, 4, 29)},
      {"week", Time::Date(2024, 4, 22, 0, 30, 0, 0, 0), local(2024, 4, 22), local(2024, 4, 29)},
      {"week", Time::Date(2024, 12, 29, 23, 30, 0, 0, 0), local(2024, 12, 30), local(2025, 1, 6)},  // Monday in Berlin
      {"week", Time::Date(2024, 3, 31, 12, 0, 0, 0, 0), local(2024, 3, 25), local(2024, 4, 1)},     // across DST
      {"day", Time::Date(2024, 3, 31, 12, 0, 0, 0, 0), local(2024, 3, 31), local(2024, 4, 1)},
      {"day", Time::Date(2024, 3, 31, 22, 30, 0, 0, 0), local(2024, 4, 1), local(2024, 4, 2)},
      {"month", Time::Date(2024, 12, 15, 12, 0, 0, 0, 0), local(2024, 12, 1), local(2025, 1, 1)},
      {"month", Time::Date(2024, 1, 31, 23, 30, 0, 0, 0), local(2024, 2, 1), local(2024, 3, 1)},
      {"", Time::Date(2024, 2, 10, 12, 0, 0, 0, 0), local(2024, 2, 1), local(2024, 3, 1)},
  };
  // The case with an empty grouping expects the whole of February, the same kind of bucket as
  // "month".
  for (const auto& c : cases) {
    auto [from, to] = gridGroupingTimeRange(c.grouping, c.t);
    EXPECT_EQ(from, c.from) << c.grouping << " " << c.t.RFC3339() << " from " << from.RFC3339();
    EXPECT_EQ(to, c.to) << c.grouping << " " << c.t.RFC3339() << " to " << to.RFC3339();
    // The sort keys must describe the same bucket as the times, because the two ranges are
    // compared with bounds built from the same local midnights, each with 0 as the second
    // argument.
    auto [fromKey, toKey] = gridGroupingSortOrderRange(c.grouping, c.t);
    EXPECT_EQ(fromKey, CalculateOrder(c.from, 0));
    EXPECT_EQ(toKey, CalculateOrder(c.to, 0));
    // A key for the same time with a large second argument must still fall inside: at or above the
    // lower key and below the upper one. Otherwise a medium could be left out of its own section.
    EXPECT_LE(fromKey, CalculateOrder(c.t, (int64_t{1} << 30) - 1));
    EXPECT_GT(toKey, CalculateOrder(c.t, (int64_t{1} << 30) - 1));
  }
}

// A default Time() stands for no capture time and has no month to compute a range from. Such a
// section instead takes each key below the lower bound of the section before it, so its range
// meets that of April without a gap or an overlap.
TEST(GridPositionsTest, TheSectionOfMediaWithoutACaptureTimeTakesTheKeysBelowTheTimedOnes) {
  const Time may = Time::Date(2024, 5, 20, 12, 0, 0, 0, 0);
  const Time april = Time::Date(2024, 4, 20, 12, 0, 0, 0, 0);
  const std::vector<gridSectionAnchor> anchors = {{.index = 0, .mediaOffset = 0, .ts = may},
                                                  {.index = 5, .mediaOffset = 4, .ts = april},
                                                  {.index = 9, .mediaOffset = 7, .ts = Time()}};
  // This key is the border between the two lower sections: the included start of April and the
  // excluded end of the untimed range.
  const int64_t aprilFrom = CalculateOrder(Time::DateLocal(2024, 4, 1, 0, 0, 0, 0), 0);
  const struct {
    size_t section;
    int64_t from, to;
  } cases[] = {
      {0, CalculateOrder(Time::DateLocal(2024, 5, 1, 0, 0, 0, 0), 0),
       CalculateOrder(Time::DateLocal(2024, 6, 1, 0, 0, 0, 0), 0)},
      {1, aprilFrom, CalculateOrder(Time::DateLocal(2024, 5, 1, 0, 0, 0, 0), 0)},
      {2, std::numeric_limits<int64_t>::min(), aprilFrom},
  };
  for (const auto& c : cases) {
    auto [from, to] = gridSectionSortOrderRange(anchors, c.section, "month");
    EXPECT_EQ(from, c.from) << c.section;
    EXPECT_EQ(to, c.to) << c.section;
  }
  // Only media without a capture time: every key.
  const std::vector<gridSectionAnchor> untimed = {{.index = 0, .mediaOffset = 0, .ts = Time()}};
  // With no earlier section to end at, the upper bound stays open as well. The grouping makes no
  // difference to this range, as there is no time to group by.
  auto [from, to] = gridSectionSortOrderRange(untimed, 0, "week");
  EXPECT_EQ(from, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(to, std::numeric_limits<int64_t>::max());
}

// ---- Pages against the repository's own ----

// A library of every kind: weeks whose newest medium is on a Sunday, months across years,
// videos, liked, hidden, trashed and queued media, sizes, media without a capture time, an own
// album with hidden and shared media, a received album, and date labels of "today" (May 1).
class GridPagesTest : public GridLibraryTest {
 protected:
  // The data is mixed on purpose so that each context of the comparison below finds at least one
  // entry; that test asserts a total above 0 for each of them. Removing a variation here can make
  // a context empty and fail it.
  void SetUp() override {
    AddUser(77, "anna", "berg");
    // Sixty media two hours apart reach back 118 hours from Sunday noon, to Tuesday 14:00. The
    // whole series stays within one Monday-based week while covering several days.
    SeedSeries(60, "2024-04-28 12:00:00+00:00", 7200);  // Tuesday to Sunday of one week
    SeedSeries(20, "2024-04-14 20:00:00+00:00", 3 * 3600);
    std::vector<int64_t> varied;
    // Steps of nine days over 45 media run from January 1, 2023 to February 1, 2024, so month and
    // week sections cross a year's end. The moduli differ so that the traits combine in many ways;
    // where two states compete, as at k = 0, state 2 wins over -5.
    for (int k = 0; k < 45; ++k) {
      const Time t = Time::Date(2023, 1, 1, 6 + k % 17, 0, 0, 0, 0).AddSeconds(int64_t{k} * 9 * 86400);
      // The first 19 characters of the RFC 3339 text are the date and time without the zone.
      // Replacing the T at position 10 with a space and adding +00:00 gives the text form used for
      // the other seeds.
      varied.push_back(Seed({.ts = t.UTC().RFC3339().substr(0, 19).replace(10, 1, " ") + "+00:00",
                             .type = k % 3,
                             .state = k % 11 == 0 ? 2 : (k % 13 == 0 ? -5 : 1),
                             .hidden = k % 7 == 0,
                             .liked = k % 4 == 0,
                             .size = k % 5 == 0 ? std::nullopt : std::optional<int64_t>(1000 + k * 37),
                             .fileName = k % 2 == 0 ? "IMG_" + std::to_string(k) + ".jpg" : "other.jpg"}));
    }
    // These three have no capture time and form the undated section at the end of the list.
    for (int k = 0; k < 3; ++k) varied.push_back(Seed({.ts = std::nullopt, .size = 10 + k}));
    own = NewAlbum("own");
    // Every third medium goes in: positions 0, 3 and so on to 45. Position 45 is the first of the
    // three without a capture time, so the album covers that case too.
    for (size_t i = 0; i < varied.size(); i += 3) AddToAlbum(own, varied[i]);
    const int64_t shared = Seed({.ts = "2023-07-07 07:07:07+00:00", .fromShare = true, .owner = 77});
    AddToAlbum(own, shared);
    received = NewAlbum("received", true, 77, 0);
    for (int k = 0; k < 3; ++k) {
      AddToAlbum(received,
                 Seed({.ts = "2022-0" + std::to_string(k + 1) + "-05 10:00:00+00:00", .fromShare = true, .owner = 77}));
    }
    const int64_t label = Scalar<int64_t>(
        "INSERT INTO search_label (language, label_type, text, autocomplete_order) VALUES (0, 0, '01.05.2019', 0) "
        "RETURNING id");
    // Positions 1 and 4 are neither hidden, trashed nor queued by the moduli above, so the
    // labelled media are ordinary ones when the on-this-day view looks for them.
    for (size_t i : {1u, 4u}) {
      MustExec("INSERT INTO search_label_media (media_id, label_id, state) VALUES (?, ?, 0)", varied[i], label);
    }
  }

  int64_t own = 0, received = 0;
};

// The grid computes a page from anchors and a media query, while the repository has its own query
// for entry pages. Comparing both over many ranges, groupings and contexts checks the position
// arithmetic and the choice of query together, without a hand-written expectation.
TEST_F(GridPagesTest, PagesHoldWhatTheRepositorysEntryPagesHold) {
  const struct {
    std::string query;
    int64_t collection;
    std::string fetch;  // the measured query that reads the media
  } contexts[] = {
      {"", 0, "GetGridMediaPageBySection"},
      {"builtin:query_liked", 0, "GetGridMediaPageBySection"},
      {"builtin:query_hidden", 0, "GetGridMediaPageBySection"},
      {"builtin:query_trashed", 0, "GetGridMediaPageBySection"},
      {"builtin:videos", 0, "GetGridMediaPageBySection"},
      {"builtin:unsorted", 0, "GetGridMediaPageBySection"},
      {"builtin:not_uploaded", 0, "GetGridMediaPageBySection"},
      {"builtin:largest", 0, "GetGridMediaPage"},
      {"builtin:query_on_this_day", 0, "GetGridMediaPage"},
      {"IMG", 0, "GetGridMediaPage"},
      {"", own, "GetGridMediaPageBySection"},
      {"", received, "GetGridMediaPageBySection"},
      {"other", own, "GetGridMediaPage"},
  };
  auto grid = NewGrid();
  for (const std::string grouping : {"month", "week", "day"}) {
    for (const auto& c : contexts) {
      const db::GridContext gc{.Query = c.query, .CollectionID = c.collection};
      auto structure = repo->GetGridStructure(ctx, gc, grouping);
      ASSERT_OK(structure);
      const int64_t total = structure->empty() ? 0 : structure->front().TotalCount;
      ASSERT_GT(total, 0) << c.query << " " << c.collection;
      std::vector<gridSectionAnchor> anchors;
      // The structure has one row per header in visual order, so i is the number of headers before
      // row i. Taking it from the row's index leaves the media before that section, which is the
      // mediaOffset.
      for (size_t i = 0; i < structure->size(); ++i) {
        const auto& row = (*structure)[i];
        anchors.push_back(
            {.index = row.Index, .mediaOffset = row.Index - static_cast<int64_t>(i), .ts = row.Timestamp});
      }
      // The count is taken before the ranges run, because the log keeps the lines of earlier
      // contexts and groupings. Only growth shows that this context used the expected query.
      const size_t fetchesBefore = QueryLines(c.fetch);
      // The fixed ranges are the whole grid, its first entry, and one that starts on the last
      // entry and asks for five, four more than there are.
      std::vector<std::pair<int64_t, int64_t>> ranges = {{0, total}, {0, 1}, {total - 1, 5}};
      // A step of 11 makes the ranges start on headers as well as at various places inside
      // sections. Width 3 often stays within one section, while 50 tends to span several.
      for (int64_t s = 0; s < total; s += 11) {
        for (int64_t w : {3, 17, 50}) ranges.emplace_back(s, w);
      }
      for (auto [start, count] : ranges) {
        auto mine = grid->getGridEntriesPage(ctx, c.query, c.collection, grouping, total, anchors, start, count);
        ASSERT_OK(mine);
        auto theirs = repo->GetGridEntriesPage(ctx, gc, grouping, start, count);
        ASSERT_OK(theirs);
        ASSERT_THAT(Describe(*mine), ElementsAreArray(Describe(*theirs)))
            << "[" << c.query << "] " << c.collection << " " << grouping << " " << start << "+" << count;
      }
      // Equal rows alone would not reveal which query was taken, as both could give the same
      // answer. This check ties each context to its own one.
      EXPECT_GT(QueryLines(c.fetch), fetchesBefore) << c.query << " " << c.collection << " " << grouping;
    }
  }
  // An error in a query would be logged, so none may have failed along the way in any of the
  // combinations.
  EXPECT_THAT(LogLinesWith("grid query failed"), IsEmpty());
}

// A header row is built from its anchor alone. The range here is exactly the second header, so its
// media count is 0 and the page must come back without touching the database.
TEST_F(GridPagesTest, ARangeOfHeadersAloneNeedsNoMediaQuery) {
  auto grid = NewGrid();
  auto structure = repo->GetGridStructure(ctx, {}, "month");
  ASSERT_OK(structure);
  ASSERT_GE(structure->size(), 2u);
  std::vector<gridSectionAnchor> anchors;
  for (size_t i = 0; i < structure->size(); ++i) {
    const auto& row = (*structure)[i];
    anchors.push_back({.index = row.Index, .mediaOffset = row.Index - static_cast<int64_t>(i), .ts = row.Timestamp});
  }
  const int64_t total = structure->front().TotalCount;
  const int64_t header = anchors[1].index;
  auto rows = grid->getGridEntriesPage(ctx, "", 0, "month", total, anchors, header, 1);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].IsHeader);
  EXPECT_EQ((*rows)[0].Index, header);
  EXPECT_EQ((*rows)[0].Timestamp, anchors[1].ts);
  EXPECT_EQ(QueryLines("GetGridMediaPageBySection") + QueryLines("GetGridMediaPage"), 0u);
  // Past the end there is nothing, and nothing is asked either.
  auto none = grid->getGridEntriesPage(ctx, "", 0, "month", total, anchors, total, 10);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(QueryLines("GetGridMediaPageBySection") + QueryLines("GetGridMediaPage"), 0u);
}

// ---- Visible-range loads over 1,000 entries ----

// Ten months of 99 media each: headers at 0, 100, ..., 900.
class GridPagingTest : public GridLibraryTest {
 protected:
  // Each series reaches back 98 hours from noon on the 28th, to the 24th, and so stays in its
  // month. With its header a month takes exactly 100 entries, which lets the tests read positions
  // off an index: 170 is the 70th medium of the second month.
  void SetUp() override {
    for (int m = 10; m >= 1; --m) SeedSeries(99, fmt::format("2024-{:02d}-28 12:00:00+00:00", m), 3600);
  }

  // The visual indexes the render holds.
  static std::vector<int64_t> Indexes(const GridViewSnapshot& s) {
    std::vector<int64_t> out;
    for (const auto& e : s.entries()) out.push_back(e.index());
    return out;
  }
  // Half-open, so Span(0, 50) matches a load described as 0..49.
  static std::vector<int64_t> Span(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t i = from; i < to; ++i) out.push_back(i);
    return out;
  }
  // The two names are added up because the query depends on the context; a test that counts page
  // loads need not know which one ran.
  size_t PageQueries() { return QueryLines("GetGridMediaPageBySection") + QueryLines("GetGridMediaPage"); }
  // The id of the medium at a visual index of the timeline, by month.
  int64_t MediumAt(int64_t index) {
    // The answer comes from the repository and not from the grid, so it can serve as the
    // expectation for what the grid shows. An index that holds a header yields no id and gives -1.
    auto ids = repo->GetGridMediaIDsInVisualRange(ctx, {}, "month", index, index + 1);
    EXPECT_OK(ids);
    return ids && ids->size() == 1 ? ids->front() : -1;
  }
  // Both ends are inclusive, unlike the half-open ranges of the position functions: InView(0, 29)
  // reports thirty visible entries.
  static GridViewEvent InView(int64_t start, int64_t end) {
    GridViewEvent e;
    e.mutable_inviewchanged()->set_start(start);
    e.mutable_inviewchanged()->set_end(end);
    return e;
  }
};

// The wanted window is the visible range with 20 entries either side, widened to multiples of 50.
// Only what is not loaded yet is read, and entries too far from the new range are dropped. Each
// step builds on the entries left by the one before, so their order matters.
TEST_F(GridPagingTest, TheWindowLoadsInAlignedPagesAndFarEntriesAreDropped) {
  auto grid = NewGrid();
  ASSERT_OK(grid->Initialize(ctx));  // the structure alone
  StateRecorder<GridViewSnapshot> rec(*grid);
  ASSERT_EQ(grid->Render()->totalcount(), 1000);

  // The wanted end is 29 + 20 = 49, the last index of the first block of 50, so a single page is
  // enough. One entry more would double the load.
  grid->HandleEvent(InView(0, 29));
  EXPECT_EQ(PageQueries(), 1u);
  EXPECT_THAT(Indexes(*rec.Last()), ElementsAreArray(Span(0, 50)));

  // Wanted 80..160, widened to 50..199: one page.
  grid->HandleEvent(InView(100, 140));
  // The page 50..199 crosses the header at 100 and takes media from two sections, yet it counts as
  // one query.
  EXPECT_EQ(PageQueries(), 2u);
  EXPECT_THAT(Indexes(*rec.Last()), ElementsAreArray(Span(0, 200)));
  EXPECT_EQ(rec.Last()->visiblerange().start(), 100);
  EXPECT_EQ(rec.Last()->visiblerange().end(), 140);

  // Far away: 550..649 loads, everything below 400 goes.
  grid->HandleEvent(InView(600, 629));
  EXPECT_EQ(PageQueries(), 3u);
  EXPECT_THAT(Indexes(*rec.Last()), ElementsAreArray(Span(550, 650)));

  // A window already loaded asks nothing; it notifies only when the scrollbar moved.
  const size_t n = rec.Count();
  // The wanted window 560..640 lies inside 550..649, so no page is needed. The one notification
  // comes from the new scrollbar position, and repeating the same report adds none.
  grid->HandleEvent(InView(580, 620));
  EXPECT_EQ(PageQueries(), 3u);
  EXPECT_EQ(rec.Count(), n + 1);
  EXPECT_EQ(rec.Last()->scrollbarpreviewindex(), 580);
  grid->HandleEvent(InView(580, 620));
  EXPECT_EQ(rec.Count(), n + 1);

  // Near the end the window stops at the total.
  grid->HandleEvent(InView(990, 999));
  EXPECT_THAT(Indexes(*grid->Render()), ElementsAreArray(Span(950, 1000)));

  // Every entry matches the repository's answer for its index.
  auto theirs = repo->GetGridEntriesPage(ctx, {}, "month", 950, 50);
  ASSERT_OK(theirs);
  const auto s = grid->Render();
  for (int i = 0; i < 50; ++i) {
    const auto& e = s->entries(i);
    const auto& r = (*theirs)[i];
    EXPECT_EQ(e.index(), r.Index);
    EXPECT_EQ(e.has_header(), r.IsHeader) << r.Index;
    if (!r.IsHeader) {
      EXPECT_EQ(e.media().id(), r.Medium->ID) << r.Index;
      EXPECT_EQ(e.media().index(), r.Index);
    }
  }
  EXPECT_TRUE(rec.Unchanged());
}

// The query count shows that the middle is not read again: one page for the first report and one
// for each gap beside it, three in all. A single read over 150..449 would give the same indexes
// but only two queries.
TEST_F(GridPagingTest, EntriesAlreadyLoadedInsideAWidenedPageStayAsTheyAre) {
  auto grid = NewGrid();
  ASSERT_OK(grid->Initialize(ctx));
  StateRecorder<GridViewSnapshot> rec(*grid);
  grid->SetInView(300, 310);  // 250..349
  ASSERT_THAT(Indexes(*rec.Last()), ElementsAreArray(Span(250, 350)));
  // 200..399 wanted 180..420: two gaps, 150..249 and 350..449.
  grid->SetInView(200, 400);
  EXPECT_EQ(PageQueries(), 3u);
  EXPECT_THAT(Indexes(*rec.Last()), ElementsAreArray(Span(150, 450)));
  EXPECT_TRUE(rec.Unchanged());
}

// Unlike in most tests of this fixture, Initialize is not called first, so the first load brings
// the entries 0..49 along with the structure. The callback must be set before that load to be run
// by it, and it runs once: a later report leaves the count at 1.
TEST_F(GridPagingTest, TheFirstScreenLoadsWithTheContextAndRunsTheCallback) {
  auto grid = NewGrid();
  int calls = 0;
  grid->SetAfterInitialGridLoad([&] { ++calls; });
  StateRecorder<GridViewSnapshot> rec(*grid);
  const auto s = grid->Render();
  EXPECT_EQ(s->totalcount(), 1000);
  EXPECT_THAT(Indexes(*s), ElementsAreArray(Span(0, 50)));
  EXPECT_EQ(s->entries(0).header().label(), "October 2024");
  EXPECT_EQ(s->entries(1).media().id(), MediumAt(1));
  EXPECT_EQ(calls, 1);
  grid->SetInView(0, 20);
  EXPECT_EQ(calls, 1);

  // A grouping change loads the same place of the new structure.
  grid->SetInView(400, 420);
  GridViewEvent week;
  week.set_setgrouping(GRID_GROUPING_WEEK);
  grid->HandleEvent(week);
  const auto w = grid->Render();
  EXPECT_EQ(w->grouping(), GRID_GROUPING_WEEK);
  EXPECT_EQ(w->visiblerange().start(), 400);
  EXPECT_FALSE(w->entries().empty());
  EXPECT_LE(w->entries(0).index(), 380);
  EXPECT_GE(w->entries(w->entries_size() - 1).index(), 440);
}

// The callback means that the first load is over, not that it found something. Whoever waits for
// it must hear of an empty grid too.
TEST_F(GridPagingTest, AnEmptyGridLoadsNothingAndStillRunsTheCallback) {
  MustExec("DELETE FROM media");
  auto grid = NewGrid();
  ASSERT_OK(grid->Initialize(ctx));
  int calls = 0;
  grid->SetAfterInitialGridLoad([&] { ++calls; });
  grid->SetInView(0, 10);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(PageQueries(), 0u);
  EXPECT_THAT(grid->Render()->entries(), IsEmpty());
}

// The writer blocks the thread that logs a line with the given text, which stops the first load
// after its read and before its install. The second load starts at index 50, media offset 49, so
// its line does not match and it passes freely.
TEST_F(GridPagingTest, OfTwoQuickReportsTheFirstsResultsAreDroppedEvenWhenItFinishesLast) {
  auto writer = std::make_shared<HoldingLogWriter>("media_offset=0 ");
  auto grid = NewGridViewModel(repo, translations,
                               slog::Logger(slog::NewTextHandler(writer, {slog::FixedLevel(slog::LevelDebug)})));
  ASSERT_OK(grid->Initialize(ctx));
  StateRecorder<GridViewSnapshot> rec(*grid);

  std::thread first([&] { grid->SetInView(0, 29); });  // held after reading 0..49
  // Waiting for the arrival fixes the order: the first load has read its page before the second
  // report begins. Without it the second could run first and the test would prove nothing.
  ASSERT_TRUE(writer->gate.WaitArrived(1));
  grid->SetInView(100, 140);  // reads 50..199 and installs
  // The gate has to open before the join, or the held thread would never end.
  writer->gate.Open();
  first.join();

  // The entries 0..49 would have been near enough to keep had they been installed, so their
  // absence shows that the late result was thrown away.
  EXPECT_THAT(Indexes(*grid->Render()), ElementsAreArray(Span(50, 200)));
  EXPECT_EQ(grid->Render()->visiblerange().start(), 100);
}

// Cancelling after the page was read is the hard case: the data is there, but it must not be
// installed, notified or reported as a finished first load. Initialize reads only the structure
// and so does not stop at the gate.
TEST_F(GridPagingTest, ACancelledLoadInstallsNothing) {
  auto writer = std::make_shared<HoldingLogWriter>("name=GetGridMediaPageBySection");
  auto grid = NewGridViewModel(repo, translations,
                               slog::Logger(slog::NewTextHandler(writer, {slog::FixedLevel(slog::LevelDebug)})));
  ASSERT_OK(grid->Initialize(ctx));
  StateRecorder<GridViewSnapshot> rec(*grid);
  auto [loadCtx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  grid->SetAfterInitialGridLoad([&] { ++calls; });

  std::thread load([&] { grid->SetInViewWithContext(loadCtx, 0, 29); });  // held after its page
  ASSERT_TRUE(writer->gate.WaitArrived(1));
  // The cancel must come before the gate opens, so that the load finds its context done as soon as
  // it goes on.
  cancel();
  writer->gate.Open();
  load.join();

  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_THAT(grid->Render()->entries(), IsEmpty());
  EXPECT_EQ(calls, 0);
  // A context that is already done loads nothing at all.
  grid->SetInViewWithContext(loadCtx, 0, 29);
  EXPECT_THAT(grid->Render()->entries(), IsEmpty());
}

// The two gaps are read separately, and a failure in one does not discard the other. The broken
// medium lies at index 170, inside the page 150..249.
TEST_F(GridPagingTest, AFailedPageStaysMissingWhileTheOthersAreLoaded) {
  auto grid = NewGrid();
  ASSERT_OK(grid->Initialize(ctx));
  StateRecorder<GridViewSnapshot> rec(*grid);
  grid->SetInView(300, 310);  // 250..349
  // A medium of 150..249 whose capture time no longer reads.
  const int64_t broken = MediumAt(170);
  // The original text is kept to restore it later. The id was looked up first, since its place in
  // the timeline depends on the capture time.
  const std::string ts = Scalar<std::string>("SELECT ts FROM media WHERE id = ?", broken);
  MustExec("UPDATE media SET ts = 'not a time' WHERE id = ?", broken);
  grid->SetInView(200, 400);  // pages 150..249 (fails) and 350..449
  EXPECT_THAT(Indexes(*rec.Last()), ElementsAreArray(Span(250, 450)));
  const auto failed = LogLinesWith("grid query failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], ::testing::HasSubstr("name=GetGridMediaPageBySection"));

  // The next report tries again.
  MustExec("UPDATE media SET ts = ? WHERE id = ?", ts, broken);
  // The range is the same as in the failed report, and still the missing page is read. What is
  // loaded decides whether to ask, not whether the range has changed.
  grid->SetInView(200, 400);
  EXPECT_THAT(Indexes(*rec.Last()), ElementsAreArray(Span(150, 450)));
}

// ---- Items and thumbnails ----

class GridItemsTest : public GridLibraryTest {
 protected:
  // The media are one day apart and newest first, all in June 2024, so the album shows one header
  // at index 0 and then video to mine at 1 to 7 in the order of their declaration. The tests below
  // rely on these positions.
  void SetUp() override {
    AddUser(77, "anna", "berg");
    AddUser(42, "me", "myself");
    // The account decides who owns a shared medium: the one of user 42 counts as the user's own,
    // while that of user 77 shows the owner's initials.
    ASSERT_OK(repo->SetSetting(ctx, "accountId", "42"));
    video = Seed({.ts = "2024-06-07 10:00:00+00:00", .type = 1, .size = 5000, .videoSeconds = 3725});
    plain = Seed({.ts = "2024-06-06 10:00:00+00:00", .liked = true});
    hidden = Seed({.ts = "2024-06-05 10:00:00+00:00", .hidden = true});
    queued = Seed({.ts = "2024-06-04 10:00:00+00:00", .state = -5});
    processing = Seed({.ts = "2024-06-03 10:00:00+00:00", .state = -4});
    foreign = Seed({.ts = "2024-06-02 10:00:00+00:00", .fromShare = true, .owner = 77});
    mine = Seed({.ts = "2024-06-01 10:00:00+00:00", .fromShare = true, .owner = 42});
    album = NewAlbum("trip");
    for (int64_t id : {video, plain, hidden, queued, processing, foreign, mine}) AddToAlbum(album, id);
    delegate->SetMediaUrl(plain, "/cache/150sq/plain");
  }

  // The rendered item of a medium; a failure when it is not loaded.
  static InViewItem Item(const GridViewSnapshot& s, int64_t id) {
    // The search goes by id over the loaded entries. On a miss the test is marked failed but goes
    // on with an empty item, so the caller needs no check of its own.
    for (const auto& e : s.entries()) {
      if (e.has_media() && e.media().id() == id) return e.media();
    }
    ADD_FAILURE() << "medium " << id << " is not loaded";
    return {};
  }

  std::shared_ptr<RecordingGridDelegate> delegate = std::make_shared<RecordingGridDelegate>();
  int64_t video = 0, plain = 0, hidden = 0, queued = 0, processing = 0, foreign = 0, mine = 0, album = 0;
};

// Seven media differ from a plain one in one trait or a few, so each row of the table shows what a
// single trait changes. The video's 3725 seconds become 62:05, minutes without an hour part, and
// loading holds exactly for the items without a thumbnail address.
TEST_F(GridItemsTest, AMediumBecomesAnItem) {
  auto grid = NewGrid();
  grid->SetDelegate(delegate);
  StateRecorder<GridViewSnapshot> rec(*grid);
  grid->SyncNavigationRoute("/album/" + std::to_string(album));
  const auto s = grid->Render();
  ASSERT_EQ(s->totalcount(), 8);
  ASSERT_EQ(s->entries_size(), 8);

  const struct {
    int64_t id;
    std::string label;
    InViewItemIcon icon;
    bool liked, hidden, blur, owned, loading;
    std::string initials, url;
    int64_t type, size;
  } cases[] = {
      {video, "62:05", UPLOADED, false, false, false, true, true, "", "", 1, 5000},
      {plain, "", UPLOADED, true, false, false, true, false, "", "/cache/150sq/plain", 0, 0},
      {hidden, "", UPLOADED, false, true, true, true, true, "", "", 0, 0},
      {queued, "", NOT_UPLOADED, false, false, false, true, true, "", "", 0, 0},
      {processing, "", PROCESSING, false, false, false, true, true, "", "", 0, 0},
      {foreign, "", UPLOADED, false, false, false, false, true, "AB", "", 0, 0},
      {mine, "", UPLOADED, false, false, false, true, true, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    const InViewItem item = Item(*s, c.id);
    EXPECT_EQ(item.label(), c.label) << c.id;
    EXPECT_EQ(item.icon(), c.icon) << c.id;
    EXPECT_EQ(item.liked(), c.liked) << c.id;
    EXPECT_EQ(item.hidden(), c.hidden) << c.id;
    EXPECT_EQ(item.blur(), c.blur) << c.id;
    EXPECT_EQ(item.ownedbyuser(), c.owned) << c.id;
    EXPECT_EQ(item.loading(), c.loading) << c.id;
    EXPECT_EQ(item.ownerinitials(), c.initials) << c.id;
    EXPECT_EQ(item.thumbnailurl(), c.url) << c.id;
    EXPECT_EQ(item.mediatype(), c.type) << c.id;
    EXPECT_EQ(item.sizebytes(), c.size) << c.id;
    EXPECT_EQ(item.uploadprogress(), -1) << c.id;
    EXPECT_FALSE(item.selected()) << c.id;
    EXPECT_FALSE(item.trashed()) << c.id;
  }
  for (const auto& e : s->entries()) {
    if (e.has_media()) {
      EXPECT_EQ(e.media().index(), e.index());
    }
  }
  // In the hidden view hidden media are not blurred.
  grid->SyncNavigationRoute("/maingrid/hidden");
  EXPECT_FALSE(Item(*grid->Render(), hidden).blur());
  // The trash marks its media.
  MustExec("UPDATE media SET state = 2 WHERE id = ?", plain);
  grid->SyncNavigationRoute("/maingrid/trashed");
  EXPECT_TRUE(Item(*grid->Render(), plain).trashed());
}

// Each medium has its own thirty seconds, counted from its last request. The clock is moved by
// hand, and plain is not asked for at all because its address is already known.
TEST_F(GridItemsTest, ThumbnailsAreAskedForInTheVisibleRangeAtMostEveryThirtySeconds) {
  auto grid = NewGrid();
  grid->SetDelegate(delegate);
  StateRecorder<GridViewSnapshot> rec(*grid);
  grid->SyncNavigationRoute("/album/" + std::to_string(album));  // the first screen: its header only
  EXPECT_THAT(delegate->CallsOf("RequestCache"), IsEmpty());
  auto request = [](int64_t id) { return "RequestCache " + std::to_string(id); };

  // The visible range alone: index 1 is the video.
  grid->SetInView(1, 1);
  EXPECT_THAT(delegate->CallsOf("RequestCache"), ElementsAre(request(video)));
  delegate->ClearCalls();
  clock->Advance(20s);
  // Twenty seconds after its request the video is left out, and the five others without an address
  // are asked for now, so their times run 20 seconds behind the video's.
  grid->SetInView(0, 7);
  EXPECT_THAT(delegate->CallsOf("RequestCache"),
              ElementsAre(request(hidden), request(queued), request(processing), request(foreign), request(mine)));
  // Thirty seconds after its request the video is asked for again, the others not yet.
  delegate->ClearCalls();
  clock->Advance(10s);
  grid->SetInView(0, 7);
  EXPECT_THAT(delegate->CallsOf("RequestCache"), ElementsAre(request(video)));
  delegate->ClearCalls();
  // At 49 seconds the others wait since 20 and the video since 30, so 29 and 19 seconds have
  // passed and nothing is due. One second later the others reach exactly thirty, which is enough,
  // while the video has waited only 20.
  clock->Advance(19s);
  grid->SetInView(0, 7);
  EXPECT_THAT(delegate->CallsOf("RequestCache"), IsEmpty());
  clock->Advance(1s);
  grid->SetInView(0, 7);
  EXPECT_THAT(delegate->CallsOf("RequestCache"),
              ElementsAre(request(hidden), request(queued), request(processing), request(foreign), request(mine)));

  // A thumbnail that became ready is shown without a request, and that alone notifies.
  delegate->ClearCalls();
  delegate->SetMediaUrl(video, "/cache/150sq/video");
  const size_t n = rec.Count();
  // The range is the same as before, so the single notification comes from the new address alone.
  // The second report finds nothing changed and stays silent.
  grid->SetInView(0, 7);
  EXPECT_EQ(rec.Count(), n + 1);
  EXPECT_EQ(Item(*rec.Last(), video).thumbnailurl(), "/cache/150sq/video");
  EXPECT_FALSE(Item(*rec.Last(), video).loading());
  EXPECT_THAT(delegate->CallsOf("RequestCache"), IsEmpty());
  grid->SetInView(0, 7);
  EXPECT_EQ(rec.Count(), n + 1);
  EXPECT_TRUE(rec.Unchanged());
}

// A reload builds the items anew from the database, but the address comes from the delegate. With
// none set, the old item's address is carried over; otherwise a visible thumbnail would vanish on
// each reload.
TEST_F(GridItemsTest, AReloadRewritesItemsAndKeepsTheirAddressesWithoutADelegate) {
  auto grid = NewGrid();
  grid->SetDelegate(delegate);
  StateRecorder<GridViewSnapshot> rec(*grid);
  grid->SyncNavigationRoute("/album/" + std::to_string(album));
  grid->SetInView(0, 7);
  ASSERT_EQ(Item(*grid->Render(), plain).thumbnailurl(), "/cache/150sq/plain");

  MustExec("UPDATE media SET liked = 0, hidden = 1 WHERE id = ?", plain);
  grid->SetDelegate(nullptr);
  grid->reloadRangePreservingItems(0, 7);
  const InViewItem item = Item(*rec.Last(), plain);
  EXPECT_FALSE(item.liked());
  EXPECT_TRUE(item.hidden());
  EXPECT_TRUE(item.blur());
  EXPECT_EQ(item.thumbnailurl(), "/cache/150sq/plain");
  EXPECT_FALSE(item.loading());
  // A medium the grid had not loaded gets no address without a delegate.
  const int64_t added = Seed({.ts = "2024-06-08 10:00:00+00:00"});
  AddToAlbum(album, added);
  grid->reloadRangePreservingItems(0, 8);
  EXPECT_EQ(Item(*rec.Last(), added).thumbnailurl(), "");
  EXPECT_TRUE(Item(*rec.Last(), added).loading());
  EXPECT_TRUE(rec.Unchanged());
}

// ---- Range reloads ----

TEST_F(GridPagingTest, AReloadFollowsTheMediumAtTheVisibleStartAndRewritesItems) {
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  grid->SetInView(40, 69);
  // Both ids are taken before the change, as the lookup answers from the current database and
  // would give other media afterwards.
  const int64_t top = MediumAt(40);
  const int64_t later = MediumAt(50);
  ASSERT_FALSE(grid->Render()->entries(50).media().liked());
  const int64_t seq = grid->Render()->pendingscrollseq();

  // A newer medium above the visible start, and a change the cache has not seen.
  Seed({.ts = "2024-10-29 12:00:00+00:00"});
  MustExec("UPDATE media SET liked = 1 WHERE id = ?", later);
  const size_t n = rec.Count();
  grid->reloadRangePreservingItems(40, 69);
  ASSERT_EQ(rec.Count(), n + 1);
  auto s = rec.Last();
  EXPECT_EQ(s->totalcount(), 1001);
  EXPECT_EQ(s->visiblerange().start(), 41);
  EXPECT_EQ(s->visiblerange().end(), 70);
  EXPECT_EQ(s->pendingscrollindex(), 41);
  EXPECT_EQ(s->pendingscrollanchor(), PENDING_SCROLL_ANCHOR_TOP);
  EXPECT_EQ(s->pendingscrollseq(), seq + 1);
  EXPECT_EQ(s->scrollbarpreviewindex(), 41);
  EXPECT_EQ(s->scrollbarpreviewlabel(), "October 2024");
  // The window around the old range, 20 either side.
  EXPECT_THAT(Indexes(*s), ElementsAreArray(Span(20, 90)));
  for (const auto& e : s->entries()) {
    if (e.index() == 41) {
      EXPECT_EQ(e.media().id(), top);
    }
    if (e.has_media() && e.media().id() == later) {
      EXPECT_EQ(e.index(), 51);
      EXPECT_EQ(e.media().index(), 51);
      EXPECT_TRUE(e.media().liked());
    }
  }

  // Nothing moved: no scroll request, but a notification all the same.
  grid->reloadRangePreservingItems(41, 70);
  ASSERT_EQ(rec.Count(), n + 2);
  EXPECT_EQ(rec.Last()->pendingscrollseq(), seq + 1);
  EXPECT_EQ(rec.Last()->visiblerange().start(), 41);
  // A header at the start has no medium to follow.
  grid->reloadRangePreservingItems(101, 120);
  EXPECT_EQ(rec.Last()->pendingscrollseq(), seq + 1);
  EXPECT_EQ(rec.Last()->visiblerange().start(), 101);
  // The reloaded window starts 20 before the range, at 81, so position 20 in the entries is index
  // 101.
  EXPECT_TRUE(rec.Last()->entries(20).has_header());  // index 101: October's 100 media end at 100
  // A range past the end is clamped to the last entry.
  grid->reloadRangePreservingItems(995, 1200);
  EXPECT_EQ(rec.Last()->visiblerange().end(), 1000);
  EXPECT_TRUE(rec.Unchanged());
}

// Two reloads fail in different ways, one through a context that is already done and one through a
// query that cannot run. Neither may notify or touch the 0..49 already loaded.
TEST_F(GridPagingTest, AFailedReloadLeavesTheGridAsItWas) {
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  const size_t n = rec.Count();
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  grid->reloadRangePreservingItemsWithContext(done, 0, 10);
  MustExec("DROP INDEX idx_media_timeline");
  MustExec("ALTER TABLE media_timeline_slot RENAME TO media_timeline_slot_gone");
  grid->reloadRangePreservingItems(0, 10);
  EXPECT_EQ(rec.Count(), n);
  EXPECT_THAT(Indexes(*grid->Render()), ElementsAreArray(Span(0, 50)));
  // The single line belongs to the second reload; the cancelled one is not logged as a failed
  // query.
  EXPECT_EQ(LogLinesWith("grid query failed").size(), 1u);
}

}  // namespace
}  // namespace orvanta::viewmodels
