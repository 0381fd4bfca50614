// The grid's media reports over a real library with a loaded visible range: patch or reload per
// report and view, upload states, coalesced renders and reloads, pull to refresh, the blur switch
// and the cancellation of pending work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/repo.h"
#include "utils/slog.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/grid_viewmodel_testing.h"
#include "viewmodels/view_model_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels {
namespace {

using grid_viewmodel_testing::GridLibraryTest;
using grid_viewmodel_testing::HoldingLogWriter;
using grid_viewmodel_testing::RecordingGridDelegate;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using view_model_testing::StateRecorder;
using wait_testing::StateWaiter;

// A grid delegate that also wants to hear when the blur switch changed.
class BlurRecordingDelegate final : public RecordingGridDelegate, public blurHiddenChangedDelegate {
 public:
  void BlurHiddenChanged() override { add("BlurHiddenChanged"); }
};

// The rendered item of a medium; none when it is not loaded.
std::optional<InViewItem> FindItem(const GridViewSnapshot& s, int64_t id) {
  for (const auto& e : s.entries()) {
    if (e.has_media() && e.media().id() == id) return e.media();
  }
  return std::nullopt;
}

// Four media of June 2024 (one month section): plain and liked (the timeline), hidden and
// trashed.
class GridUpdatesTest : public GridLibraryTest {
 protected:
  void SetUp() override {
    plain = Seed({.ts = "2024-06-07 10:00:00+00:00"});
    liked = Seed({.ts = "2024-06-06 10:00:00+00:00", .liked = true});
    hidden = Seed({.ts = "2024-06-05 10:00:00+00:00", .hidden = true});
    trashed = Seed({.ts = "2024-06-04 10:00:00+00:00", .state = 2});
  }

  // A grid with the delegate showing route ("" the timeline), its first screen loaded, and a
  // recorder registered after that load.
  std::shared_ptr<GridViewModel> Shown(const std::string& route = "") {
    rec.reset();
    auto grid = shown = NewGrid();
    grid->SetDelegate(delegate);
    if (!route.empty()) grid->SyncNavigationRoute(route);
    EXPECT_OK(grid->Initialize(ctx));
    grid->SetInView(0, 5);
    rec = std::make_unique<StateRecorder<GridViewSnapshot>>(*grid);
    grid->SetHandler([this](const GridViewModel::State&) {
      std::lock_guard lock(renderMu);
      renderThreads.push_back(std::this_thread::get_id());
    });
    return grid;
  }

  InViewItem Item(GridViewModel& grid, int64_t id) {
    auto item = FindItem(*grid.Render(), id);
    EXPECT_TRUE(item) << "medium " << id << " is not loaded";
    return item.value_or(InViewItem{});
  }
  size_t Reloads() { return QueryLines("GetGridStructure"); }
  // How many of media show their thumbnail in a state.
  static size_t ThumbnailsIn(const GridViewSnapshot& s, const std::vector<int64_t>& media) {
    size_t n = 0;
    for (int64_t id : media) {
      auto item = FindItem(s, id);
      if (item && !item->loading()) ++n;
    }
    return n;
  }
  // Until a render (waiter registered after rec) shows the thumbnails of all of media, at most
  // the wait limit.
  bool RenderedThumbnails(StateWaiter<GridViewSnapshot>& waiter, const std::vector<int64_t>& media) {
    return waiter.WaitFor([&](const GridViewSnapshot&) {
      return rec->Count() > 0 && ThumbnailsIn(*rec->Last(), media) == media.size();
    }) != nullptr;
  }
  // Thumbnail reports render on the grid's own thread, and only after a change that the render
  // before did not show: each render shows more of media's thumbnails than the one before.
  void ExpectEachRenderShowsMoreThumbnails(const std::vector<int64_t>& media) {
    std::vector<size_t> shown;
    for (size_t i = 0; i < rec->Count(); ++i) shown.push_back(ThumbnailsIn(*rec->State(i), media));
    for (size_t i = 1; i < shown.size(); ++i) {
      EXPECT_GT(shown[i], shown[i - 1]) << "render " << i << " of " << ::testing::PrintToString(shown);
    }
    std::lock_guard lock(renderMu);
    for (std::thread::id t : renderThreads) EXPECT_NE(t, std::this_thread::get_id());
  }

  std::shared_ptr<BlurRecordingDelegate> delegate = std::make_shared<BlurRecordingDelegate>();
  std::mutex renderMu;
  std::vector<std::thread::id> renderThreads;  // of every render of shown
  std::shared_ptr<GridViewModel> shown;
  std::unique_ptr<StateRecorder<GridViewSnapshot>> rec;  // on shown; ends first
  int64_t plain = 0, liked = 0, hidden = 0, trashed = 0;
};

TEST_F(GridUpdatesTest, UploadProgressIsAClampedPercentShownOnlyWhenItChanges) {
  auto grid = Shown();
  const struct {
    int64_t uploaded, total;
    int32_t progress;  // shown afterwards
    bool renders;
  } cases[] = {
      {50, 200, 25, true},   {50, 200, 25, false},  // the same percent again
      {51, 200, 25, false},  {250, 200, 100, true},  // more than the total
      {-5, 200, 0, true},    {10, 0, 0, false},      // no total: ignored
      {10, -1, 0, false},    {199, 200, 99, true},   // whole percent, cut off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.uploaded, c.total));
    const size_t before = rec->Count();
    grid->MediaUploadProgressUpdated(plain, c.uploaded, c.total);
    EXPECT_EQ(rec->Count(), before + (c.renders ? 1 : 0));
    const InViewItem item = Item(*grid, plain);
    EXPECT_EQ(item.icon(), UPLOADING);
    EXPECT_EQ(item.uploadprogress(), c.progress);
  }
  EXPECT_EQ(Reloads(), 1u) << "progress never reloads";
  EXPECT_TRUE(rec->Unchanged());
}

TEST_F(GridUpdatesTest, TransientStatesPatchWhileOtherStatesForgetTheUploadStateAndReload) {
  auto grid = Shown();
  const int64_t none = -2;  // no progress report before the step
  const struct {
    int64_t id;
    int64_t progressBefore;  // percent of 100 bytes, or none
    int64_t state;
    InViewItemIcon icon;
    int32_t progress;
    bool reloads;
  } steps[] = {
      {plain, 40, -3, UPLOADING, 40, false},  // uploading keeps the reported progress
      {plain, none, -2, INDEXING, -1, false},
      {plain, none, -3, UPLOADING, -1, false},  // indexing stored none
      {plain, none, 1, UPLOADED, -1, true},     // done: the library's state, reloaded
      {liked, none, -3, UPLOADING, 0, false},   // a first upload state shows 0
      {liked, none, -4, PROCESSING, -1, false},
      {liked, none, -5, NOT_UPLOADED, -1, true},  // queued again
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("medium {} state {}", s.id, s.state));
    if (s.progressBefore != none) grid->MediaUploadProgressUpdated(s.id, s.progressBefore, 100);
    MustExec("UPDATE media SET state = ? WHERE id = ?", s.state, s.id);
    const size_t reloads = Reloads();
    const size_t renders = rec->Count();
    grid->MediaStateUpdated(s.id, db::MediaState(s.state));
    EXPECT_EQ(Reloads(), reloads + (s.reloads ? 1 : 0));
    EXPECT_EQ(rec->Count(), renders + 1);
    const InViewItem item = Item(*grid, s.id);
    EXPECT_EQ(item.icon(), s.icon);
    EXPECT_EQ(item.uploadprogress(), s.progress);
    EXPECT_FALSE(item.trashed());
  }
  // The forgotten upload states stay forgotten when the items are made anew.
  grid->ReloadGrid();
  EXPECT_EQ(Item(*grid, plain).icon(), UPLOADED);
  EXPECT_EQ(Item(*grid, liked).icon(), NOT_UPLOADED);
  EXPECT_EQ(Item(*grid, liked).uploadprogress(), -1);
  EXPECT_TRUE(rec->Unchanged());
}

TEST_F(GridUpdatesTest, ReportsAboutAMediumNotLoadedKeepOnlyItsUploadState) {
  auto grid = Shown();
  const int64_t later = Seed({.ts = "2024-06-08 10:00:00+00:00", .state = -5});
  const size_t reloads = Reloads();
  grid->MediaStateUpdated(later, db::MediaState::Uploading);
  grid->MediaUploadProgressUpdated(later, 30, 60);
  EXPECT_EQ(rec->Count(), 0u);
  EXPECT_EQ(Reloads(), reloads);
  EXPECT_FALSE(FindItem(*grid->Render(), later));

  // Once loaded, its item shows the kept state.
  grid->ReloadGrid();
  const InViewItem item = Item(*grid, later);
  EXPECT_EQ(item.icon(), UPLOADING);
  EXPECT_EQ(item.uploadprogress(), 50);
}

TEST_F(GridUpdatesTest, LikesReloadOnlyTheLikedViewAndHidesEveryViewButTheTrash) {
  const struct {
    std::string route;
    bool hide;  // else like
    int64_t* id;
    bool value;
    bool reloads;
  } cases[] = {
      {"", false, &plain, true, false},
      {"/maingrid/hidden", false, &hidden, true, false},
      {"/maingrid/liked", false, &liked, false, true},
      {"", true, &plain, true, true},
      {"/maingrid/liked", true, &liked, true, true},
      {"/maingrid/trashed", true, &trashed, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.route, c.hide ? "hide" : "like", c.value));
    const int64_t id = *c.id;
    auto grid = Shown(c.route);
    MustExec(c.hide ? "UPDATE media SET hidden = ? WHERE id = ?" : "UPDATE media SET liked = ? WHERE id = ?",
             c.value, id);
    const size_t reloads = Reloads();
    if (c.hide) {
      grid->MediaHideChanged(id, c.value);
    } else {
      grid->MediaLikeChanged(id, c.value);
    }
    EXPECT_EQ(Reloads(), reloads + (c.reloads ? 1 : 0));
    EXPECT_EQ(rec->Count(), 1u);
    const std::optional<InViewItem> item = FindItem(*grid->Render(), id);
    if (c.reloads && (c.route == "/maingrid/liked" || c.hide)) {
      // It left the view (unliked in the liked view, hidden elsewhere).
      EXPECT_FALSE(item);
      continue;
    }
    ASSERT_TRUE(item);
    EXPECT_EQ(c.hide ? item->hidden() : item->liked(), c.value);
    if (c.hide) {
      EXPECT_TRUE(item->blur()) << "hidden media are blurred in the trash";
    }
    EXPECT_TRUE(rec->Unchanged());
  }
}

TEST_F(GridUpdatesTest, ThumbnailArrivalsInABurstRenderOnceAndForgetTheirRequests) {
  std::vector<int64_t> ids = SeedSeries(10, "2024-06-20 10:00:00+00:00", 60);  // indexes 1..10
  auto grid = Shown();
  ASSERT_EQ(delegate->CallsOf("RequestCache").size(), 5u);

  // A report that changes nothing schedules nothing, but the next look asks for that thumbnail
  // again at once.
  delegate->ClearCalls();
  grid->MediaChanged(ids[0]);
  EXPECT_THAT(delegate->Calls(), ElementsAre(fmt::format("GetMediaUrl {}", ids[0])));
  grid->SetInView(0, 5);
  EXPECT_THAT(delegate->CallsOf("RequestCache"), ElementsAre(fmt::format("RequestCache {}", ids[0])));

  StateWaiter<GridViewSnapshot> waiter(*grid);
  for (int64_t id : ids) delegate->SetMediaUrl(id, fmt::format("/cache/150sq/{}", id));
  for (int64_t id : ids) grid->MediaChanged(id);
  ASSERT_TRUE(RenderedThumbnails(waiter, ids));
  EXPECT_EQ(FindItem(*rec->Last(), ids[3])->thumbnailurl(), fmt::format("/cache/150sq/{}", ids[3]));

  // One more arrival after the burst's render.
  delegate->SetMediaUrl(plain, "/cache/150sq/plain");
  grid->MediaChanged(plain);
  ids.push_back(plain);
  ASSERT_TRUE(RenderedThumbnails(waiter, ids));
  // Usually the burst renders once and the late arrival once more ([10, 11]); a test thread held
  // up for longer than the window may split the burst, but no render ever repeats the one
  // before it, as a render per report would.
  ExpectEachRenderShowsMoreThumbnails(ids);
  EXPECT_TRUE(rec->Unchanged());
}

TEST_F(GridUpdatesTest, AdditionsShareOneDelayedReloadThatAnImmediateReloadVoids) {
  auto grid = Shown();
  StateWaiter<GridViewSnapshot> waiter(*grid);
  auto totalIs = [&](int64_t n) {
    return waiter.WaitFor([n](const GridViewSnapshot& s) { return s.totalcount() == n; });
  };
  const int64_t before = grid->Render()->totalcount();
  const size_t reloads = Reloads();

  // Three additions reported together: one reload, after the delay.
  for (int i = 0; i < 3; ++i) Seed({.ts = fmt::format("2024-06-1{} 10:00:00+00:00", i)});
  for (int i = 0; i < 3; ++i) grid->ScheduleReloadGrid();
  ASSERT_TRUE(totalIs(before + 3));
  EXPECT_EQ(Reloads(), reloads + 1);

  // An immediate reload in between reloads at once; the delayed one then does nothing, so the
  // next scheduling's reload is the only one after it.
  Seed({.ts = "2024-06-15 10:00:00+00:00"});
  grid->ScheduleReloadGrid();
  grid->ReloadGrid();
  EXPECT_EQ(grid->Render()->totalcount(), before + 4);
  EXPECT_EQ(Reloads(), reloads + 2);
  Seed({.ts = "2024-06-16 10:00:00+00:00"});
  grid->ScheduleReloadGrid();
  ASSERT_TRUE(totalIs(before + 5));
  EXPECT_EQ(Reloads(), reloads + 3);
  EXPECT_TRUE(rec->Unchanged());
}

TEST_F(GridUpdatesTest, AnAlbumReloadsOnlyWhenItIsShown) {
  const int64_t album = NewAlbum("trip");
  AddToAlbum(album, plain);
  auto grid = Shown("/album/" + std::to_string(album));
  AddToAlbum(album, liked);

  grid->ReloadCollectionGrid(album + 1);
  EXPECT_EQ(rec->Count(), 0u);
  EXPECT_EQ(grid->Render()->totalcount(), 2);

  grid->ReloadCollectionGrid(album);
  EXPECT_EQ(rec->Count(), 1u);
  EXPECT_EQ(grid->Render()->totalcount(), 3);
  EXPECT_TRUE(FindItem(*grid->Render(), liked));
}

TEST_F(GridUpdatesTest, PullToRefreshStartsTheRemoteSyncEachTimeAndEndsWithAReload) {
  GridViewEvent pull;
  pull.set_refresh(true);
  // Without a delegate there is nothing to refresh.
  auto bare = NewGrid();
  StateRecorder<GridViewSnapshot> bareRec(*bare);
  const size_t bareRenders = bareRec.Count();
  bare->HandleEvent(pull);
  EXPECT_EQ(bareRec.Count(), bareRenders);
  EXPECT_FALSE(bare->Render()->isrefreshing());

  auto grid = Shown();
  delegate->ClearCalls();
  grid->HandleEvent(pull);
  EXPECT_EQ(rec->Count(), 1u);
  EXPECT_TRUE(rec->Last()->isrefreshing());
  pull.set_refresh(false);  // whatever the value
  grid->HandleEvent(pull);
  EXPECT_EQ(rec->Count(), 1u) << "already refreshing";
  EXPECT_THAT(delegate->Calls(), ElementsAre("StartRemoteSync", "StartRemoteSync"));

  // The sync's reload report ends it, in the reload's render.
  grid->ReloadGrid();
  EXPECT_EQ(rec->Count(), 2u);
  EXPECT_FALSE(rec->Last()->isrefreshing());

  // From outside: only a change notifies.
  grid->SetRefreshing(false);
  EXPECT_EQ(rec->Count(), 2u);
  grid->SetRefreshing(true);
  EXPECT_EQ(rec->Count(), 3u);
  EXPECT_TRUE(rec->Last()->isrefreshing());
  EXPECT_TRUE(rec->Unchanged());
}

TEST_F(GridUpdatesTest, TheBlurSwitchReblursHiddenItemsAndTellsTheDelegateOnlyOnAChange) {
  const int64_t album = NewAlbum("trip");  // an album shows its hidden media
  AddToAlbum(album, plain);
  AddToAlbum(album, hidden);
  auto grid = Shown("/album/" + std::to_string(album));
  ASSERT_TRUE(Item(*grid, hidden).blur());
  delegate->ClearCalls();

  grid->updateBlurHidden(true);
  EXPECT_EQ(rec->Count(), 0u);
  EXPECT_THAT(delegate->Calls(), IsEmpty());

  grid->updateBlurHidden(false);
  EXPECT_EQ(rec->Count(), 1u);
  EXPECT_FALSE(grid->BlurHidden());
  EXPECT_FALSE(Item(*grid, hidden).blur());
  EXPECT_FALSE(Item(*grid, plain).blur());
  EXPECT_THAT(delegate->Calls(), ElementsAre("BlurHiddenChanged"));

  // A hide report then blurs nothing.
  MustExec("UPDATE media SET hidden = 1 WHERE id = ?", plain);
  grid->MediaHideChanged(plain, true);
  EXPECT_TRUE(Item(*grid, plain).hidden());
  EXPECT_FALSE(Item(*grid, plain).blur());

  grid->updateBlurHidden(true);
  EXPECT_TRUE(Item(*grid, hidden).blur());
  EXPECT_THAT(delegate->CallsOf("BlurHiddenChanged"), ElementsAre("BlurHiddenChanged", "BlurHiddenChanged"));
  EXPECT_TRUE(rec->Unchanged());
}

TEST_F(GridUpdatesTest, CancellingDropsARunningLoadsResult) {
  auto writer = std::make_shared<HoldingLogWriter>("name=GetGridMediaPageBySection");
  auto grid = NewGridViewModel(repo, translations,
                               slog::Logger(slog::NewTextHandler(writer, {slog::FixedLevel(slog::LevelDebug)})));
  ASSERT_OK(grid->Initialize(ctx));
  StateRecorder<GridViewSnapshot> recorder(*grid);

  std::thread load([&] { grid->SetInView(0, 5); });  // held after its page query
  ASSERT_TRUE(writer->gate.WaitArrived(1));
  grid->CancelPendingWork();
  writer->gate.Open();
  load.join();
  EXPECT_EQ(recorder.Count(), 0u);
  EXPECT_THAT(grid->Render()->entries(), IsEmpty());

  // The grid goes on loading afterwards.
  grid->SetInView(0, 5);
  EXPECT_EQ(recorder.Count(), 1u);
  EXPECT_EQ(grid->Render()->entries_size(), 3);  // a header and two media
}

TEST_F(GridUpdatesTest, CancellingVoidsTheDelayedRenderAndReloadAndLeavesTheGridUsable) {
  auto grid = Shown();
  StateWaiter<GridViewSnapshot> waiter(*grid);
  const size_t reloads = Reloads();
  const int64_t before = grid->Render()->totalcount();

  // The voided render leaves the next report's render the only one: had it run as well, two
  // renders would show the same.
  delegate->SetMediaUrl(plain, "/cache/150sq/plain");
  delegate->SetMediaUrl(liked, "/cache/150sq/liked");
  grid->MediaChanged(plain);
  grid->CancelPendingWork();
  grid->MediaChanged(liked);
  ASSERT_TRUE(RenderedThumbnails(waiter, {plain, liked}));
  ExpectEachRenderShowsMoreThumbnails({plain, liked});

  // The voided reload leaves the next scheduling's reload the only one.
  const size_t renders = rec->Count();
  grid->ScheduleReloadGrid();
  grid->CancelPendingWork();
  Seed({.ts = "2024-06-15 10:00:00+00:00"});
  grid->ScheduleReloadGrid();
  ASSERT_TRUE(waiter.WaitFor([&](const GridViewSnapshot& s) { return s.totalcount() == before + 1; }));
  EXPECT_EQ(Reloads(), reloads + 1);
  EXPECT_EQ(rec->Count(), renders + 1);
  EXPECT_TRUE(rec->Unchanged());
}

}  // namespace
}  // namespace orvanta::viewmodels
