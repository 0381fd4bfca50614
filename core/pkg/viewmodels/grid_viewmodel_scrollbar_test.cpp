// The grid's fast-scroll bar: when it shows, where a fraction points, which section holds an
// index, and the host's scroll requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/grid_viewmodel_testing.h"
#include "viewmodels/view_model_testing.h"

namespace orvanta::viewmodels {
namespace {

using grid_viewmodel_testing::GridLibraryTest;
using view_model_testing::StateRecorder;

// Builds anchors from header indexes given in ascending order. The media offset is the index less
// the headers before it, so 0, 31 and 90 get the offsets 0, 30 and 88.
std::vector<gridSectionAnchor> Anchors(std::initializer_list<int64_t> indexes) {
  std::vector<gridSectionAnchor> out;
  int64_t i = 0;
  for (int64_t index : indexes)
    out.push_back({.index = index, .mediaOffset = index - i++, .label = "s" + std::to_string(index)});
  return out;
}

TEST(GridSectionLookupTest, AnIndexBelongsToTheLastSectionStartingAtOrBeforeIt) {
  // With a total of 120 the sections are 0 to 31, 31 to 90 and 90 to 120. The cases probe both
  // sides of each boundary, then an index below the grid and one above it.
  const auto anchors = Anchors({0, 31, 90});
  const struct {
    int64_t index;
    std::optional<size_t> position;
    std::optional<int64_t> first, end;
  } cases[] = {
      {0, 0, 0, 31},    {30, 0, 0, 31},    {31, 1, 31, 90}, {89, 1, 31, 90},
      {90, 2, 90, 120}, {119, 2, 90, 120}, {-5, 0, 0, 31},  {500, 2, 90, 120},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sectionAnchorPosition(anchors, 120, c.index), c.position) << c.index;
    auto range = sectionRange(anchors, 120, c.index);
    // Stops the test before an empty range would be dereferenced.
    ASSERT_TRUE(range) << c.index;
    EXPECT_EQ(range->first, *c.first) << c.index;
    EXPECT_EQ(range->end, *c.end) << c.index;
  }
}

TEST(GridSectionLookupTest, EdgesOfTheStructure) {
  // An index before the first header belongs to the first section.
  const auto late = Anchors({2, 10});
  // Position 0 does not mean that the range holds the index: the section still starts at its
  // header, so index 1 maps to the range 2 to 10.
  EXPECT_EQ(sectionAnchorPosition(late, 20, 0), 0u);
  auto first = sectionRange(late, 20, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 2);
  EXPECT_EQ(first->end, 10);
  // Nothing to find without sections or entries.
  EXPECT_EQ(sectionAnchorPosition({}, 20, 3), std::nullopt);
  // Anchors alone are not enough. Without a positive total there is no valid index to clamp to.
  EXPECT_EQ(sectionAnchorPosition(late, 0, 3), std::nullopt);
  EXPECT_EQ(sectionAnchorPosition(late, -1, 3), std::nullopt);
  EXPECT_EQ(sectionRange({}, 20, 3), std::nullopt);
  // A section that would start past the end of the grid has no range.
  EXPECT_EQ(sectionRange(Anchors({6}), 5, 2), std::nullopt);
}

// The helpers wrap a fraction in an event, so the tests go through HandleEvent, as a host would,
// and not straight to the methods.
class GridScrollbarTest : public GridLibraryTest {
 protected:
  static GridViewEvent Preview(double f) {
    GridViewEvent e;
    e.set_scrollbarpreviewfraction(f);
    return e;
  }
  static GridViewEvent Commit(double f) {
    GridViewEvent e;
    e.set_scrollbarcommitfraction(f);
    return e;
  }
};

TEST_F(GridScrollbarTest, ShownFromTwentyEntriesWithASection) {
  // The header counts as an entry: 18 media make 19 entries and stay below the limit, 19 media
  // make 20 and reach it.
  const struct {
    int64_t media;
    bool shown;
  } cases[] = {{18, false}, {19, true}, {0, false}, {40, true}};
  for (const auto& c : cases) {
    // Clears what the previous case seeded, so the total depends on this case alone.
    MustExec("DELETE FROM media");
    if (c.media > 0) SeedSeries(c.media, "2024-05-20 12:00:00+00:00", 60);
    auto grid = NewGrid();
    StateRecorder<GridViewSnapshot> rec(*grid);
    ASSERT_GE(rec.Count(), 1u);
    // The extra entry is the single section header. An empty grid has no header either.
    EXPECT_EQ(rec.Last()->totalcount(), c.media == 0 ? 0 : c.media + 1) << c.media;
    EXPECT_EQ(rec.Last()->showscrollbar(), c.shown) << c.media;
  }
}

TEST_F(GridScrollbarTest, AFractionPointsAtAnEntryAndTheLabelOfItsSection) {
  // Three months: headers at 0, 31 and 90 of 120 entries.
  SeedSeries(30, "2024-03-28 12:00:00+00:00", 3600);
  // Each header shifts what follows: 30 media and a header fill 0 to 30, these 58 and a header
  // fill 31 to 89, and the last 29 with theirs fill 90 to 119.
  SeedSeries(58, "2024-02-27 12:00:00+00:00", 3600);
  SeedSeries(29, "2024-01-29 12:00:00+00:00", 3600);
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  ASSERT_EQ(rec.Last()->totalcount(), 120);
  // A fraction of k / 119 is scaled by 119 again and rounds back to k, which lets the cases hit
  // section edges exactly. Fractions outside 0 to 1 are clamped to the ends.
  const struct {
    double fraction;
    int64_t index;
    std::string label;
  } cases[] = {
      {-0.3, 0, "March 2024"},           {0.0, 0, "March 2024"},
      {30.0 / 119, 30, "March 2024"},    {31.0 / 119, 31, "February 2024"},
      {89.0 / 119, 89, "February 2024"}, {90.0 / 119, 90, "January 2024"},
      {0.5, 60, "February 2024"},        {1.0, 119, "January 2024"},
      {1.7, 119, "January 2024"},
  };
  for (const auto& c : cases) {
    const size_t n = rec.Count();
    grid->HandleEvent(Preview(c.fraction));
    // Each preview must publish exactly one new state.
    ASSERT_EQ(rec.Count(), n + 1) << c.fraction;
    EXPECT_EQ(rec.Last()->scrollbarpreviewindex(), c.index) << c.fraction;
    EXPECT_EQ(rec.Last()->scrollbarpreviewlabel(), c.label) << c.fraction;
    EXPECT_EQ(rec.Last()->pendingscrollseq(), 1) << "a preview asks for no scrolling";
  }
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(GridScrollbarTest, HalfOfOneHundredAndOneEntriesIsFifty) {
  // With the header this makes 101 entries, so fractions are scaled by 100 and 0.5 is exactly 50,
  // with no rounding involved.
  SeedSeries(100, "2024-05-20 12:00:00+00:00", 60);
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  ASSERT_EQ(rec.Last()->totalcount(), 101);
  grid->HandleEvent(Preview(0.5));
  EXPECT_EQ(rec.Last()->scrollbarpreviewindex(), 50);
  grid->HandleEvent(Preview(0.125));  // 12.5: halves round away from zero
  EXPECT_EQ(rec.Last()->scrollbarpreviewindex(), 13);
}

TEST_F(GridScrollbarTest, EveryCommitIsANewScrollRequest) {
  SeedSeries(40, "2024-05-20 12:00:00+00:00", 60);
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  // The loaded grid already stands at request 1, so the two commits below must become 2 and 3.
  ASSERT_EQ(rec.Last()->pendingscrollseq(), 1);
  const size_t loaded = rec.Count();
  grid->HandleEvent(Commit(0.5));
  grid->HandleEvent(Commit(0.5));
  ASSERT_EQ(rec.Count(), loaded + 2);
  for (size_t i : {0u, 1u}) {
    // Reads both recorded states and not just the last, since the commits differ in nothing but
    // their number.
    const auto s = rec.State(loaded + i);
    EXPECT_EQ(s->pendingscrollseq(), static_cast<int64_t>(i) + 2);
    // 40 media and a header make 41 entries, and half of the last index, 40, is 20.
    EXPECT_EQ(s->pendingscrollindex(), 20);
    EXPECT_EQ(s->pendingscrollanchor(), PENDING_SCROLL_ANCHOR_TOP);
    EXPECT_EQ(s->scrollbarpreviewindex(), 20);
    EXPECT_EQ(s->scrollbarpreviewlabel(), "May 2024");
  }
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(GridScrollbarTest, DraggingOnAnEmptyGridStoresTheTopAndStillNotifies) {
  MustExec("DELETE FROM media");
  auto grid = NewGrid();
  StateRecorder<GridViewSnapshot> rec(*grid);
  grid->HandleEvent(Preview(0.8));
  // One state came from attaching the recorder and one from the preview, which notifies even
  // though index and label stay at their empty values.
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.Last()->scrollbarpreviewindex(), 0);
  EXPECT_EQ(rec.Last()->scrollbarpreviewlabel(), "");
  grid->HandleEvent(Commit(0.8));
  ASSERT_EQ(rec.Count(), 3u);
  EXPECT_EQ(rec.Last()->pendingscrollindex(), 0);
  // A commit raises the request number even when there is nothing to scroll to.
  EXPECT_EQ(rec.Last()->pendingscrollseq(), 2);
}

}  // namespace
}  // namespace orvanta::viewmodels
