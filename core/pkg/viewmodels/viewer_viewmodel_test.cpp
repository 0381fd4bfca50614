// The full-screen viewer over a grid of a real library: opening in two stages, stepping and
// jumping through the grid with its window of pages and prefetch order, latest-wins navigation,
// rendering, and the media hooks that the grid's reports call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/gate_testing.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/grid_viewmodel_testing.h"
#include "viewmodels/viewer_viewmodel.h"
#include "viewmodels/viewer_viewmodel_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels {

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using viewer_viewmodel_testing::Access;
using viewer_viewmodel_testing::PageIndexes;
using viewer_viewmodel_testing::PageMedia;
using viewer_viewmodel_testing::ViewerLibraryTest;
using wait_testing::StateWaiter;

// Adds nothing to the shared fixture, whose TearDown closes the grid. Tests that call Close
// themselves to join the second stage therefore close it twice, so Close has to accept a second
// call.
class ViewerTest : public ViewerLibraryTest {};

// Opening at index 1 gives pages 0 to 8: the window starts four before the medium, is cut at 0,
// and still holds nine pages.
TEST_F(ViewerTest, OpeningShowsTheCurrentMediumThenLoadsItsWindowAndPrefetches) {
  Build(20);
  // Registered before the open, so that the grid's own notification about the viewer is counted
  // and the wait further down cannot miss it.
  StateWaiter<GridViewSnapshot> gridWaiter(*grid_);
  auto s = OpenAndWait(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(PageMedia(*s), Ids(0, 8));
  EXPECT_THAT(PageIndexes(*s), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8));
  // The current medium comes first, then the four after it, then those before it, so 1, 2, 3, 4,
  // 5, 0 although the window reaches 8. No further wait is needed, because the second stage
  // prefetches before it commits the window.
  EXPECT_EQ(delegate_->Prefetched(), (std::vector<int64_t>{ids_[1], ids_[2], ids_[3], ids_[4], ids_[5], ids_[0]}));
  EXPECT_EQ(s->currentpageindex(), 1);
  EXPECT_EQ(s->currentpage().medialocator(), fmt::format("/large/{}", ids_[1]));
  EXPECT_EQ(s->previouspage().mediaid(), ids_[0]);
  EXPECT_EQ(s->nextpage().mediaid(), ids_[2]);
  EXPECT_TRUE(s->hasprevious());
  EXPECT_TRUE(s->hasnext());
  EXPECT_EQ(s->metadata().name(), fmt::format("m{}", ids_[1]));
  ASSERT_EQ(s->labels_size(), 1);
  EXPECT_EQ(s->labels(0).id(), ids_[1]);
  EXPECT_THAT(s->availableactions(), ElementsAre(VIEWER_ACTION_TOGGLE_LIKE, VIEWER_ACTION_TOGGLE_TRASH,
                                                 VIEWER_ACTION_TOGGLE_HIDE, VIEWER_ACTION_SHARE));
  // The grid's render carries the same viewer; an open without scrolling asks the grid for none.
  auto g = gridWaiter.WaitFor([](const GridViewSnapshot& g) { return g.viewer().pageitems_size() == 9; });
  ASSERT_TRUE(g);
  EXPECT_EQ(g->viewer().currentpage().mediaid(), ids_[1]);
  EXPECT_EQ(g->pendingscrollanchor(), PENDING_SCROLL_ANCHOR_TOP);
  grid_->Close();  // the second stage logs after its notification
  EXPECT_EQ(LogLinesWith("viewer open: current item ready").size(), 1u);
  EXPECT_THAT(LogLinesWith("viewer open: window loaded"), ElementsAre(HasSubstr("pageItems=9")));
  EXPECT_EQ(viewer_->CurrentID(), ids_[1]);
}

TEST_F(ViewerTest, OpeningAMediumOutsideTheLoadedEntriesFindsItAndScrollsTheGridToIt) {
  Build(100);
  StateWaiter<GridViewSnapshot> gridWaiter(*grid_);
  Access::Viewer(*grid_).openWithContextAndScroll(Context::Background(), ids_[98], true);
  // The first stage already shows the medium but knows no neighbours, so the condition also asks
  // for a previous page. Without that the page list below could be read before the window is
  // there.
  auto g = gridWaiter.WaitFor([&](const GridViewSnapshot& g) {
    return g.viewer().currentpage().mediaid() == ids_[98] && g.viewer().hasprevious();
  });
  ASSERT_TRUE(g);
  int64_t visual;
  {
    auto lock = Access::Lock(*grid_);
    visual = Access::State(*grid_).currentVisual;
  }
  // The scroll target is a visual index, which counts section headers as well as media. The
  // expected value is therefore read from the viewer's state instead of being written as 98.
  EXPECT_EQ(g->pendingscrollindex(), visual);
  EXPECT_EQ(g->pendingscrollanchor(), PENDING_SCROLL_ANCHOR_CENTER);
  // Four pages before 98 and only one after it, since 99 is the last medium; the window is cut at
  // the end and not filled up from the front.
  EXPECT_EQ(PageMedia(g->viewer()), Ids(94, 99));
  EXPECT_EQ(g->viewer().nextpage().mediaid(), ids_[99]);

  // A medium the grid does not hold opens nothing and keeps what is shown.
  Access::Viewer(*grid_).openWithContext(Context::Background(), 999999);
  EXPECT_EQ(viewer_->CurrentID(), ids_[98]);
}

TEST_F(ViewerTest, StepsLoadTheirWindowAndPrefetchInTheirDirection) {
  Build(100);
  // Both ends are included and the sign of step chooses the comparison, so range(9, 8, -1) gives
  // the media at 9 and 8, in that order.
  auto range = [&](int64_t from, int64_t to, int64_t step) {
    std::vector<int64_t> out;
    for (int64_t k = from; step > 0 ? k <= to : k >= to; k += step) out.push_back(ids_[k]);
    return out;
  };
  auto concat = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A step's window reaches eight ahead and two behind in the direction of travel. Forward onto 10
  // gives 8 to 18, backward onto 10 gives 2 to 12, and forward onto 98 would give 96 to 106 but
  // ends at 99. The prefetch list holds the target, everything ahead of it, then the two behind,
  // nearest first.
  const struct {
    const char* name;
    int64_t openAt, target;
    int64_t first, last;
    std::vector<int64_t> prefetch;
  } cases[] = {
      {"forward onto 10", 9, 10, 8, 18, concat(range(10, 18, 1), range(9, 8, -1))},
      {"backward onto 10", 11, 10, 2, 12, concat(range(10, 2, -1), range(11, 12, 1))},
      {"forward onto 98", 97, 98, 96, 99, concat(range(98, 99, 1), range(97, 96, -1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens one medium away from its target, so the viewer has to work out the direction
    // from the current medium; navigate is not told it.
    ASSERT_TRUE(OpenAndWait(c.openAt));
    // Drops the prefetches made by the open. They have all been made by now, because the window
    // that OpenAndWait waits for is committed after them.
    delegate_->ClearCalls();
    Access::Viewer(*grid_).navigate(ids_[c.target]);
    // Rendered without a wait: navigate has committed the new window and made its prefetches by
    // the time it returns.
    auto s = viewer_->Render();
    EXPECT_EQ(s->currentpage().mediaid(), ids_[c.target]);
    EXPECT_EQ(PageMedia(*s), Ids(c.first, c.last));
    EXPECT_EQ(delegate_->Prefetched(), c.prefetch);
    EXPECT_EQ(s->previouspage().mediaid(), ids_[c.target - 1]);
    EXPECT_TRUE(s->hasprevious());
    EXPECT_EQ(s->hasnext(), c.target < 99);
  }
}

// After a step from 5 to 6 the previous medium is 5 and the next is 7; after a jump from 5 to 2
// the neighbours are 1 and 3.
TEST_F(ViewerTest, StepsKeepTheOldCurrentMediumAsTheNeighbourItCameFrom) {
  Build(20);
  ASSERT_TRUE(OpenAndWait(5));
  Access::Viewer(*grid_).navigate(ids_[6]);
  // The state is copied under the grid's lock and checked after the lock is released, so the
  // expectations read one consistent moment and the lock is free again for the next navigation.
  viewerState forward;
  {
    auto lock = Access::Lock(*grid_);
    forward = Access::State(*grid_);
  }
  EXPECT_EQ(forward.prevID, ids_[5]);
  EXPECT_EQ(forward.nextID, ids_[7]);

  // Back again, then a jump to a medium among the pages: both neighbours looked up.
  Access::Viewer(*grid_).navigate(ids_[5]);
  Access::Viewer(*grid_).navigate(ids_[2]);
  viewerState jumped;
  {
    auto lock = Access::Lock(*grid_);
    jumped = Access::State(*grid_);
  }
  EXPECT_EQ(jumped.currentID, ids_[2]);
  EXPECT_EQ(jumped.prevID, ids_[1]);
  EXPECT_EQ(jumped.nextID, ids_[3]);
  // The neighbours' visual indexes are the grid's: the medium's own plus its sections' headers.
  {
    // The lookup walks the grid's entries and expects its caller to hold the grid's lock, as the
    // Locked suffix says.
    auto lock = Access::Lock(*grid_);
    EXPECT_EQ(Access::Viewer(*grid_).findVisualIndexOfMediaLocked(ids_[1]), jumped.prevVisual);
    EXPECT_EQ(Access::Viewer(*grid_).findVisualIndexOfMediaLocked(ids_[3]), jumped.nextVisual);
  }

  // A medium neither among the pages nor loaded by the grid is not navigated to.
  Access::Viewer(*grid_).navigate(999999);
  EXPECT_EQ(viewer_->CurrentID(), ids_[2]);
}

TEST_F(ViewerTest, TheFirstMediumHasNoPreviousAndTheLastNoNext) {
  Build(20);
  auto first = OpenAndWait(0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->hasprevious());
  // The page message has to be absent altogether, not merely empty, so presence is checked as well
  // as the flag.
  EXPECT_FALSE(first->has_previouspage());
  EXPECT_TRUE(first->hasnext());
  EXPECT_EQ(PageMedia(*first), Ids(0, 8));  // the window reaches further ahead

  auto last = OpenAndWait(19);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->hasnext());
  EXPECT_FALSE(last->has_nextpage());
  EXPECT_TRUE(last->hasprevious());
  // At the end the window keeps its four pages before the current one and is simply shorter: 15 to
  // 19 is five pages, not nine.
  EXPECT_EQ(PageMedia(*last), Ids(15, 19));
}

TEST_F(ViewerTest, RenderPlacesTheCurrentPageInItsWindow) {
  Build(20);
  auto s = OpenAndWait(8);
  ASSERT_TRUE(s);
  EXPECT_THAT(PageIndexes(*s), ElementsAre(4, 5, 6, 7, 8, 9, 10, 11, 12));
  // This is the position within the rendered pages, not the media index: the window starts at 4,
  // so medium 8 is at 8 - 4 = 4. The neighbours' mediaindex values below count over the whole
  // grid.
  EXPECT_EQ(s->currentpageindex(), 4);
  EXPECT_EQ(s->previouspage().mediaindex(), 7);
  EXPECT_EQ(s->nextpage().mediaindex(), 9);

  // A window without the current medium renders a loading page of it alone.
  {
    auto lock = Access::Lock(*grid_);
    Access::State(*grid_).pageItems.clear();
    // Set so that the check at the end means something: the state holds a pending share of 1, yet
    // the loading page must be rendered with 0, without actions, metadata or labels.
    Access::State(*grid_).pendingShare = 1;
  }
  auto empty = viewer_->Render();
  EXPECT_EQ(empty->currentpage().mediaid(), ids_[8]);
  EXPECT_TRUE(empty->currentpage().loading());
  ASSERT_EQ(empty->pageitems_size(), 1);
  EXPECT_EQ(empty->pageitems(0).mediaid(), ids_[8]);
  EXPECT_THAT(empty->availableactions(), IsEmpty());
  EXPECT_FALSE(empty->has_metadata());
  EXPECT_THAT(empty->labels(), IsEmpty());
  EXPECT_FALSE(empty->hasprevious());
  EXPECT_EQ(empty->pendingshare(), 0);
}

// Navigating to the medium already shown still counts as the latest navigation, so the window that
// the open was loading is dropped when it arrives and the single page of the first stage stays.
TEST_F(ViewerTest, ANavigationToTheCurrentMediumAbandonsTheOpensWindow) {
  Build(20);
  gate_testing::Gate hold;
  // The delegate keeps a plain pointer to the gate, so the gate has to outlive every prefetch; the
  // Close below joins the thread that uses it before the gate goes out of scope.
  delegate_->HoldPrefetch(&hold);
  StateWaiter<ViewerState> w(*viewer_);
  Access::Viewer(*grid_).openWithContext(Context::Background(), ids_[5]);
  ASSERT_TRUE(w.WaitFor([&](const ViewerState& s) { return s.currentpage().mediaid() == ids_[5]; }));
  // Makes sure the second stage has passed its loading and stands at the gate, before its commit.
  // Navigating earlier would test a different interleaving.
  ASSERT_TRUE(hold.WaitArrived(1));  // the second stage is prefetching
  Access::Viewer(*grid_).navigate(ids_[5]);
  // Opened before Close, because Close joins a thread that is still waiting at this gate.
  hold.Open();
  grid_->Close();  // joins the second stage

  auto s = viewer_->Render();
  EXPECT_THAT(PageMedia(*s), ElementsAre(ids_[5]));
  EXPECT_FALSE(s->hasnext());
  EXPECT_FALSE(s->hasprevious());
}

TEST_F(ViewerTest, ClosingZeroesTheStateAndEventsDriveTheViewer) {
  Build(20);
  StateWaiter<ViewerState> w(*viewer_);
  ViewerEvent open;
  open.set_openitem(ids_[3]);
  viewer_->HandleEvent(open);
  // Waiting for a next page as well means the second stage has committed, so the navigation that
  // follows starts from a loaded window.
  ASSERT_TRUE(w.WaitFor([&](const ViewerState& s) { return s.currentpage().mediaid() == ids_[3] && s.hasnext(); }));

  ViewerEvent next;
  next.set_navigatetoitem(ids_[4]);
  viewer_->HandleEvent(next);
  ASSERT_TRUE(w.WaitFor([&](const ViewerState& s) { return s.currentpage().mediaid() == ids_[4]; }));

  {
    auto lock = Access::Lock(*grid_);
    // Both requests are put into the state by hand, to show that closing clears what is still
    // pending and not only the pages.
    Access::State(*grid_).pendingShare = 1;
    Access::State(*grid_).pendingAddToAlbum = ids_[4];
  }
  EXPECT_TRUE(viewer_->HasPendingShare());
  const uint64_t before = w.Notifications();
  ViewerEvent close;
  close.set_close(true);
  viewer_->HandleEvent(close);
  // The close notifies observers before HandleEvent returns, so the count is compared without a
  // wait.
  EXPECT_GT(w.Notifications(), before);
  auto s = viewer_->Render();
  // A protobuf message of zero bytes has no field set, which checks every field of the closed
  // state at once, including ones added later.
  EXPECT_EQ(s->ByteSizeLong(), 0u);
  EXPECT_EQ(viewer_->CurrentID(), 0);
  EXPECT_FALSE(viewer_->HasPendingShare());
  {
    auto lock = Access::Lock(*grid_);
    EXPECT_EQ(Access::State(*grid_).pendingAddToAlbum, 0);
  }

  // The grid's own viewer events reach the same viewer.
  GridViewEvent gridOpen;
  gridOpen.set_openviewer(ids_[7]);
  grid_->HandleEvent(gridOpen);
  ASSERT_TRUE(w.WaitFor([&](const ViewerState& s) { return s.currentpage().mediaid() == ids_[7]; }));
  GridViewEvent gridClose;
  gridClose.set_closeviewer(true);
  grid_->HandleEvent(gridClose);
  EXPECT_EQ(viewer_->CurrentID(), 0);
}

TEST_F(ViewerTest, WithoutADelegateNothingOpens) {
  // Set up by hand because Build would set the delegate. The handler is registered as Build does,
  // so the missing delegate is the only difference.
  ids_ = SeedSeries(5, "2024-06-28 12:00:00", 3600);
  grid_ = NewGrid();
  grid_->SetHandler([](const GridViewModel::State&) {});
  viewer_ = NewViewerViewModel(grid_);
  Access::Viewer(*grid_).openWithContext(Context::Background(), ids_[0]);
  EXPECT_EQ(viewer_->CurrentID(), 0);
  EXPECT_THAT(LogLinesWith("viewer open"), IsEmpty());
}

TEST_F(ViewerTest, HooksPatchTheCurrentMediumAndEveryPageOfIt) {
  Build(20);
  ASSERT_TRUE(OpenAndWait(4));
  const int64_t id = ids_[4];
  // Held through the direct hook calls, which expect the grid's lock. It is a unique_lock so that
  // it can be released around Render at the end.
  auto lock = Access::Lock(*grid_);
  viewerViewModel& v = Access::Viewer(*grid_);
  viewerState& st = Access::State(*grid_);
  // A second page of the same medium (a window may hold one twice while the grid reloads).
  st.pageItems.push_back(st.pageItems[4]);
  // Collects the pages anew at each call, since the pointers refer into pageItems and would dangle
  // if that vector grew.
  auto pagesOf = [&] {
    std::vector<const ViewerPageItem*> out;
    for (const auto& p : st.pageItems) {
      if (p.id == id) out.push_back(&p.page);
    }
    return out;
  };

  v.mediaLikeChangedLocked(id, true);
  EXPECT_TRUE(st.itemInfo.Liked);
  for (const auto* p : pagesOf()) EXPECT_TRUE(p->isliked());

  v.mediaHiddenChangedLocked(id, true);
  EXPECT_TRUE(st.itemInfo.Hidden);
  for (const auto* p : pagesOf()) {
    EXPECT_TRUE(p->ishidden());
    EXPECT_TRUE(p->blur());
  }
  v.updateBlurPageItems(false);
  for (const auto* p : pagesOf()) EXPECT_FALSE(p->blur());

  v.mediaStateChangedLocked(id, db::MediaState::Trashed);
  EXPECT_EQ(st.itemInfo.State, db::MediaState::Trashed);
  for (const auto* p : pagesOf()) EXPECT_TRUE(p->istrashed());

  // Returns true when a page shows the medium; the unknown id further down gives false.
  EXPECT_TRUE(v.mediaChangedLocked(id, {.MediaType = 1, .Loading = true, .MediaLocator = "http://x/v.m3u8"}));
  for (const auto* p : pagesOf()) {
    EXPECT_EQ(p->mediatype(), 1);
    EXPECT_TRUE(p->loading());
    EXPECT_EQ(p->medialocator(), "http://x/v.m3u8");
    EXPECT_EQ(p->mediaurl(), "");  // kept
  }
  EXPECT_EQ(pagesOf().size(), 2u);

  // Reports of a neighbour patch its page only.
  const int64_t other = ids_[5];
  v.mediaLikeChangedLocked(other, true);
  EXPECT_TRUE(st.pageItems[5].page.isliked());
  EXPECT_TRUE(st.itemInfo.Liked);
  EXPECT_FALSE(v.mediaChangedLocked(999999, {}));

  // The current medium's flags are read again only when it is the one reported.
  delegate_->SetItem(id, {.Liked = false, .Hidden = false, .State = db::MediaState::Uploaded, .OwnedByMe = true});
  EXPECT_FALSE(v.refreshItemIfNeededLocked(other));
  EXPECT_TRUE(v.refreshItemIfNeededLocked(id));
  EXPECT_FALSE(st.itemInfo.Liked);
  EXPECT_EQ(st.itemInfo.State, db::MediaState::Uploaded);

  // A rendered state keeps its pages when the hooks patch them later.
  v.mediaLikeChangedLocked(id, false);
  lock.unlock();
  auto before = viewer_->Render();
  lock.lock();
  v.mediaLikeChangedLocked(id, true);
  lock.unlock();
  EXPECT_FALSE(before->currentpage().isliked());
  EXPECT_TRUE(viewer_->Render()->currentpage().isliked());
}

TEST_F(ViewerTest, TheGridsMediaReportsReachTheOpenViewer) {
  Build(20);
  ASSERT_TRUE(OpenAndWait(4));
  StateWaiter<ViewerState> w(*viewer_);

  // Set before the report, so that a fresh read of the medium's flags agrees with the like being
  // reported.
  delegate_->SetItem(ids_[4], {.Liked = true, .State = db::MediaState::Uploaded, .OwnedByMe = true});
  grid_->MediaLikeChanged(ids_[4], true);
  auto s = viewer_->Render();
  EXPECT_TRUE(s->currentpage().isliked());
  EXPECT_EQ(w.Notifications(), 1u);
  {
    auto lock = Access::Lock(*grid_);
    EXPECT_TRUE(Access::State(*grid_).itemInfo.Liked);
  }

  // MediaChanged carries nothing but the id, so the new locator can reach the page only by asking
  // the delegate again. Medium 5 is at position 5 because the window opened on 4 starts at 0, and
  // it is also the next page.
  delegate_->SetLocator(ids_[5], "/cache/1920le/5.webp");
  grid_->MediaChanged(ids_[5]);
  s = viewer_->Render();
  EXPECT_EQ(s->pageitems(5).medialocator(), "/cache/1920le/5.webp");
  EXPECT_EQ(s->nextpage().medialocator(), "/cache/1920le/5.webp");
  EXPECT_EQ(w.Notifications(), 2u);

  // Unblurring reaches every page.
  grid_->MediaHideChanged(ids_[6], true);
  s = viewer_->Render();
  EXPECT_TRUE(s->pageitems(6).blur());
  grid_->updateBlurHidden(false);
  EXPECT_FALSE(viewer_->Render()->pageitems(6).blur());
}

// Hidden media leave every view here but the hidden one, whether or not blurring is on; trashed
// media leave all but the trash view. A medium also leaves the liked view when unliked, the
// unsorted view when in an album, and the hidden or trash view once it no longer has that state. A
// queued medium stays in the plain view.
TEST_F(ViewerTest, TheCurrentMediumLeavesAViewItNoLongerBelongsTo) {
  Build(20);
  ASSERT_TRUE(OpenAndWait(4));
  const int64_t id = ids_[4];
  const struct {
    const char* query;
    bool blurHidden;
    ViewerItemInfo info;
    bool inAlbum;
    bool remove;
  } cases[] = {
      {"builtin:query_liked", true, {.Liked = false, .State = db::MediaState::Uploaded}, false, true},
      {"builtin:query_liked", true, {.Liked = true, .State = db::MediaState::Uploaded}, false, false},
      {"", true, {.Hidden = true, .State = db::MediaState::Uploaded}, false, true},
      {"builtin:query_liked", true, {.Liked = true, .Hidden = true, .State = db::MediaState::Uploaded}, false, true},
      {"builtin:query_hidden", false, {.Hidden = true, .State = db::MediaState::Uploaded}, false, false},
      {"builtin:query_hidden", false, {.Hidden = false, .State = db::MediaState::Uploaded}, false, true},
      {" builtin:unsorted ", true, {.Liked = true, .State = db::MediaState::Uploaded}, false, false},
      {"builtin:unsorted", true, {.Liked = true, .State = db::MediaState::Uploaded}, true, true},
      {"builtin:query_trashed", true, {.State = db::MediaState::Trashed}, false, false},
      {"builtin:query_trashed", true, {.State = db::MediaState::Uploaded}, false, true},
      {"", true, {.State = db::MediaState::Trashed}, false, true},
      {"", false, {.Hidden = true, .State = db::MediaState::Uploaded}, false, true},
      {"", true, {.State = db::MediaState::Queued}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} blur={} liked={} hidden={} state={} album={}", c.query, c.blurHidden, c.info.Liked,
                             c.info.Hidden, std::to_underlying(c.info.State), c.inAlbum));
    delegate_->SetInAlbum(id, c.inAlbum);
    auto lock = Access::Lock(*grid_);
    Access::SetQuery(*grid_, c.query);
    Access::SetBlurHidden(*grid_, c.blurHidden);
    // Written straight into the state, so each row is judged by its own flags and not by what the
    // delegate would answer; only album membership comes from the delegate.
    Access::State(*grid_).itemInfo = c.info;
    EXPECT_EQ(Access::Viewer(*grid_).shouldRemoveCurrentItemLocked(id), c.remove);
    // Medium 5 is a neighbour, not the current one, so the answer is false even in rows where the
    // current medium has to leave.
    EXPECT_FALSE(Access::Viewer(*grid_).shouldRemoveCurrentItemLocked(ids_[5]));
  }
}

TEST(ViewerPrefetchTest, OrderFollowsTheDirectionSkippingGapsRepeatsAndEmptyPages) {
  auto pages = [](std::vector<std::pair<int64_t, int64_t>> indexAndID) {
    std::vector<viewerPageItem> out;
    for (auto [index, id] : indexAndID) {
      viewerPageItem p{.id = id};
      p.page.set_mediaindex(index);
      p.page.set_mediaid(id);
      out.push_back(p);
    }
    return out;
  };
  // Index 5 has a page without a medium, index 8 has no page, and index 7 appears twice, where the
  // later page (117) wins.
  const auto window = pages({{3, 103}, {4, 104}, {5, 0}, {6, 106}, {7, 107}, {9, 109}, {7, 117}});
  // Forward from 6: 7 and 9 ahead, then at most two indexes behind. Index 5 is empty but still
  // uses up one of them, so 4 is taken and 3 is not.
  EXPECT_THAT(viewerPrefetchIDsFromPageItems(window, 6, +1), ElementsAre(106, 117, 109, 104));
  // The mirror image: 4 and 3 lie ahead, and behind are 7 and the missing 8, so 109 at index 9 is
  // out of reach.
  EXPECT_THAT(viewerPrefetchIDsFromPageItems(window, 6, -1), ElementsAre(106, 104, 103, 117));
  // Without a direction the pages after the current one come first, then those before it, and here
  // the one at index 3 is reached too.
  EXPECT_THAT(viewerPrefetchIDsFromPageItems(window, 6, 0), ElementsAre(106, 117, 109, 104, 103));
  EXPECT_THAT(viewerPrefetchIDsFromPageItems({}, 0, 0), IsEmpty());
}

TEST(ViewerPageTest, WithoutADelegateAPageIsLoading) {
  // Id, index and media type come from the arguments, so a page can be placed and typed before
  // anything is known about its picture.
  const viewerPageItem p = buildViewerPageItem(nullptr, 7, 3, true, 1);
  EXPECT_EQ(p.id, 7);
  EXPECT_EQ(p.page.mediaid(), 7);
  EXPECT_EQ(p.page.mediaindex(), 3);
  EXPECT_EQ(p.page.mediatype(), 1);
  EXPECT_TRUE(p.page.loading());
  EXPECT_FALSE(p.page.blur());
}

}  // namespace
}  // namespace orvanta::viewmodels
