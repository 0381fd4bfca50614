// The timeline grid's actions over the core's grid delegate and a real library: what an action
// changes in the library's rows and albums, and what the grid shows afterwards, in the timeline,
// liked, hidden, trash, unsorted and album views and in albums received through a share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/albums/albums_area.h"
#include "core/core_testing.h"
#include "core/delegates_grid.h"
#include "core/media_core_testing.h"
#include "db/repo.h"
#include "di/di.h"
#include "utils/error_testing.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/create_album_view_model.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/grid_viewmodel_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using media_core_testing::MediaCoreTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using viewmodels::grid_viewmodel_testing::ActionEvent;
using viewmodels::grid_viewmodel_testing::AlbumChosenEvent;
using viewmodels::grid_viewmodel_testing::ContextEvent;
using viewmodels::grid_viewmodel_testing::ItemOf;
using viewmodels::grid_viewmodel_testing::LoadedMedia;
using viewmodels::grid_viewmodel_testing::OfferedActions;
using viewmodels::grid_viewmodel_testing::SelectLoaded;
using viewmodels::wait_testing::StateWaiter;

// A core over the logged-in library, offline so that no sync pass touches the rows a test reads.
class GridActionsTest : public MediaCoreTest {
 protected:
  // Stops when the base setup failed fatally, because a failed ASSERT there only leaves the base
  // method and the core may not exist to be dereferenced.
  void SetUp() override {
    MediaCoreTest::SetUp();
    if (HasFatalFailure()) return;
    platform->offline = true;
    delegate = std::make_shared<gridDelegate>(*core, CoreAccess::Runtime(*core), CoreAccess::Settings(*core),
                                              CoreAccess::Albums(*core), CoreAccess::Cache(*core),
                                              CoreAccess::MediaFiles(*core));
    albums = &CoreAccess::Albums(*core);
  }
  // The delegate is built over parts of the core, so it and the borrowed pointer are dropped
  // before the base class takes the core down.
  void TearDown() override {
    albums = nullptr;
    delegate.reset();
    MediaCoreTest::TearDown();
  }

  // An uploaded photo of this account captured at ts, with the columns set as given.
  int64_t Photo(const std::string& ts, const std::string& set = "") {
    // Each photo gets the next number, 101 for the first, so no two photos of a test share one.
    const int64_t id = Seed(0, std::nullopt, ++remote_);
    // The capture second sits above the low 30 bits and the id fills them, so later photos have
    // higher keys and photos of the same second are ordered by id. The set text is raw SQL
    // appended after a comma: "liked = 1" yields ", liked = 1", while an empty text adds nothing.
    Exec(
        fmt::format("UPDATE media SET ts = '{}', sort_order = ((unixepoch('{}') + 2208988800) << 30) | id{} "
                    "WHERE id = {}",
                    ts, ts, set.empty() ? "" : ", " + set, id));
    return id;
  }
  // Fills the album through the delegate, the way the grid itself does, so the delegate's
  // permission checks apply. A failed creation marks the test as failed and returns 0 instead of
  // stopping it.
  int64_t Album(const std::string& name, const std::vector<int64_t>& media) {
    auto album = albums->CreateCollection(name);
    EXPECT_OK(album);
    if (!album) return 0;
    if (!media.empty()) {
      EXPECT_OK(delegate->AddToCollectionBulk(album->Id, media));
    }
    return album->Id;
  }
  // Asks the library anew on each call; a failed lookup gives -1, which no expected count can
  // match.
  int64_t Members(int64_t album) {
    auto got = albums->GetCollection(album);
    EXPECT_OK(got);
    return got ? got->ItemCount : -1;
  }
  // A grid over the core's delegate showing the context, its first screen loaded.
  std::shared_ptr<viewmodels::GridViewModel> Shown(const std::string& query, int64_t album = 0) {
    // The context event comes last, so the delegate is already set when the grid loads. Media have
    // to be seeded before this call to be part of that first load. An album of 0 leaves the choice
    // of view to the query.
    auto grid = viewmodels::NewGridViewModel(Repo(), lib->di->Translations.Get(), lib->log.logger);
    grid->SetDelegate(delegate);
    grid->HandleEvent(ContextEvent(query, album));
    return grid;
  }

  std::shared_ptr<gridDelegate> delegate;
  // Borrowed from the core, which owns it; valid between SetUp and TearDown.
  AlbumsArea* albums = nullptr;
  int64_t remote_ = 100;
};

// Runs each action on two selected photos out of three and checks both sides: the rows in the
// library and the list in the grid. The third photo must stay untouched and visible.
TEST_F(GridActionsTest, ActionsChangeTheLibraryAndTheViewFollows) {
  struct Case {
    // The set text is the SQL that brings the photos into the state the view shows, and an empty
    // query means the timeline.
    std::string name, set, query;
    AvailableActions action;
    std::function<void(const db::Medium&)> row;
    // Whether the photos still match the view's query once the action has changed their rows.
    bool staysShown;
  };
  // Only the like on the timeline keeps its photos in view. The other actions change the very
  // column the view filters on, as when unliking sets liked to 0 in the liked view.
  const std::vector<Case> cases = {
      {"like on the timeline", "", "", LIKE, [](const db::Medium& m) { EXPECT_EQ(m.Liked, 1); }, true},
      {"unlike in the liked view", "liked = 1", "builtin:query_liked", UN_LIKE,
       [](const db::Medium& m) { EXPECT_EQ(m.Liked, 0); }, false},
      {"hide on the timeline", "", "", HIDE, [](const db::Medium& m) { EXPECT_EQ(m.Hidden, 1); }, false},
      {"unhide in the hidden view", "hidden = 1", "builtin:query_hidden", UN_HIDE,
       [](const db::Medium& m) { EXPECT_EQ(m.Hidden, 0); }, false},
      {"trash on the timeline", "", "", TRASH, [](const db::Medium& m) { EXPECT_EQ(m.State, db::MediaState::Trashed); },
       false},
      {"restore from the trash", "state = 2", "builtin:query_trashed", UN_TRASH,
       [](const db::Medium& m) { EXPECT_EQ(m.State, db::MediaState::Uploaded); }, false},
      {"delete forever", "state = 2", "builtin:query_trashed", DELETE_FOREVER,
       [](const db::Medium& m) { EXPECT_EQ(m.State, db::MediaState::Deleted); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The dates fall by a day each, which puts the three newest first, and all get the same
    // columns so that they start in the same view.
    const int64_t a = Photo("2024-03-10 10:00:00+00:00", c.set);
    const int64_t b = Photo("2024-03-09 10:00:00+00:00", c.set);
    const int64_t other = Photo("2024-03-08 10:00:00+00:00", c.set);
    auto grid = Shown(c.query);
    SelectLoaded(*grid, {a, b});
    grid->HandleEvent(ActionEvent(c.action));

    // Read straight after the event, with no waiter: the action has to be complete when
    // HandleEvent returns.
    for (int64_t id : {a, b}) c.row(Row(id));
    const auto s = grid->Render();
    EXPECT_EQ(s->selectedcount(), 0);
    // Guards the checks below, since an empty grid would also contain neither a nor b.
    EXPECT_THAT(LoadedMedia(*s), Contains(other));
    if (c.staysShown) {
      EXPECT_TRUE(ItemOf(*s, a)->liked());  // patched in place, without a reload
    } else {
      EXPECT_THAT(LoadedMedia(*s), Not(Contains(a)));
      EXPECT_THAT(LoadedMedia(*s), Not(Contains(b)));
    }
    Exec("UPDATE media SET state = 3");  // out of every view for the next case
  }
}

// Walks one grid type through an own album, a writable share and a read-only share. The expected
// lists use ElementsAre, so a missing, additional or reordered action fails the test.
TEST_F(GridActionsTest, AlbumActionsFollowTheAlbumsRights) {
  Exec("INSERT INTO user (remote_id, first_name, last_name) VALUES (77, 'Ola', 'Nordmann')");
  const int64_t own = Photo("2024-03-10 10:00:00+00:00");
  const int64_t own2 = Photo("2024-03-09 10:00:00+00:00");
  // Liked and hidden from the start, so the shares offer UN_LIKE and UN_HIDE where the own album
  // offers LIKE and HIDE.
  const int64_t foreign = Photo("2024-03-08 10:00:00+00:00", "liked = 1, hidden = 1, state = -6");
  // The albums are filled while they still belong to this account. Only afterwards do the updates
  // below turn two of them into shares, because the core refuses additions to a read-only album.
  const int64_t mine = Album("mine", {own, own2});
  const int64_t writable = Album("writable", {own, foreign});
  const int64_t readOnly = Album("read only", {own, foreign});
  // Only this medium changes hands; the other one in both shares stays this account's own.
  Exec(fmt::format("UPDATE media SET from_share = 1, owner_id = 77 WHERE id = {}", foreign));
  Exec(fmt::format("UPDATE collection SET received_share = 1, owner_id = 77, permission = 1 WHERE id = {}", writable));
  Exec(fmt::format("UPDATE collection SET received_share = 1, owner_id = 77, permission = 0 WHERE id = {}", readOnly));

  // Own album: the one selected medium becomes the cover; both leave the album.
  auto grid = Shown("", mine);
  SelectLoaded(*grid, {own2});
  EXPECT_THAT(OfferedActions(*grid->Render()), ElementsAre(TRASH, SHARE, LIKE, SET_AS_COVER, REMOVE_FROM_ALBUM, HIDE));
  grid->HandleEvent(ActionEvent(SET_AS_COVER));
  // The cover is checked in the repository's row, not in what the grid shows.
  EXPECT_EQ(Repo()->GetCollectionById(lib->ctx, mine)->CoverMediaID, own2);
  SelectLoaded(*grid, {own, own2});
  grid->HandleEvent(ActionEvent(REMOVE_FROM_ALBUM));
  EXPECT_EQ(Members(mine), 0);

  // Received with write permission: another account's medium may be made the cover, but is
  // neither trashed, liked, hidden nor removed from here.
  grid = Shown("", writable);
  SelectLoaded(*grid, {foreign});
  // Compared with the own album, TRASH and REMOVE_FROM_ALBUM are gone and UPLOAD has come in.
  EXPECT_THAT(OfferedActions(*grid->Render()), ElementsAre(SHARE, UPLOAD, UN_LIKE, SET_AS_COVER, UN_HIDE));
  grid->HandleEvent(ActionEvent(SET_AS_COVER));
  EXPECT_EQ(Repo()->GetCollectionById(lib->ctx, writable)->CoverMediaID, foreign);

  // Read only: it can only be added elsewhere; removing does nothing.
  grid = Shown("", readOnly);
  SelectLoaded(*grid, {foreign});
  EXPECT_THAT(OfferedActions(*grid->Render()), ElementsAre(SHARE, UPLOAD, UN_LIKE, ADD_TO_ALBUM, UN_HIDE));
  // Sent although it is not offered, to show that the action itself respects the permission. Both
  // members remain, yet the selection is cleared as after a completed action.
  grid->HandleEvent(ActionEvent(REMOVE_FROM_ALBUM));
  EXPECT_EQ(Members(readOnly), 2);
  EXPECT_EQ(grid->Render()->selectedcount(), 0);

  // With automatic backup nothing is offered for upload.
  ASSERT_OK(Repo()->SetBackupMode(lib->ctx, "all"));
  SelectLoaded(*grid, {foreign});
  // The same grid is used without showing it again, so the offer has to follow the backup mode as
  // it is now, not as it was when the album was loaded.
  EXPECT_THAT(OfferedActions(*grid->Render()), Not(Contains(UPLOAD)));
}

// Adding takes two events: ADD_TO_ALBUM marks the selection as pending, and the chosen album
// completes it on another thread. The results are therefore awaited before they are checked.
TEST_F(GridActionsTest, TheChosenAlbumGetsTheSelectionAndTheUnsortedViewLetsItGo) {
  const int64_t a = Photo("2024-03-10 10:00:00+00:00");
  const int64_t b = Photo("2024-03-09 10:00:00+00:00");
  const int64_t c = Photo("2024-03-08 10:00:00+00:00");
  const int64_t trip = Album("trip", {});

  auto timeline = Shown("");
  SelectLoaded(*timeline, {a});
  timeline->HandleEvent(ActionEvent(ADD_TO_ALBUM));
  // Created before the event that causes the change, so that an answer arriving quickly is not
  // missed.
  StateWaiter<GridViewSnapshot> waiter(*timeline);
  timeline->HandleEvent(AlbumChosenEvent(trip));
  ASSERT_TRUE(waiter.WaitFor([](const GridViewSnapshot& s) { return s.selectedcount() == 0; }));
  EXPECT_EQ(Members(trip), 1);
  // Album membership does not matter to the timeline, so the photo stays, unlike in the unsorted
  // view below.
  EXPECT_THAT(LoadedMedia(*timeline->Render()), Contains(a));

  auto unsorted = Shown("builtin:unsorted");
  // The first photo already went into the album above, which leaves two.
  ASSERT_THAT(LoadedMedia(*unsorted->Render()), ElementsAre(b, c));
  SelectLoaded(*unsorted, {b});
  unsorted->HandleEvent(ActionEvent(ADD_TO_ALBUM));
  StateWaiter<GridViewSnapshot> unsortedWaiter(*unsorted);
  unsorted->HandleEvent(AlbumChosenEvent(trip));
  // Waits for the list itself, as the photo has to leave the view and not just the selection.
  ASSERT_TRUE(unsortedWaiter.WaitFor([&](const GridViewSnapshot& s) { return LoadedMedia(s) == std::vector{c}; }));
  EXPECT_EQ(Members(trip), 2);
  EXPECT_EQ(unsorted->Render()->selectedcount(), 0);

  // The core refuses a read-only album: the selection stays for another try.
  Exec(fmt::format("UPDATE collection SET received_share = 1, permission = 0 WHERE id = {}", trip));
  SelectLoaded(*unsorted, {c});
  unsorted->HandleEvent(ActionEvent(ADD_TO_ALBUM));
  unsorted->HandleEvent(AlbumChosenEvent(trip));
  // A refused add keeps the selection, so an empty selection cannot signal the end here; the
  // pending count returning to 0 does.
  ASSERT_TRUE(unsortedWaiter.WaitFor([](const GridViewSnapshot& s) { return s.pendingaddtoalbum() == 0; }));
  unsorted->Close();  // the answer's thread has ended
  EXPECT_EQ(Members(trip), 2);
  EXPECT_EQ(unsorted->SelectedIDs(), std::vector{c});
}

// Here the dialog, not an AlbumChosenEvent, delivers the album. The checks follow SetCreated
// directly, so the add has to be done when it returns.
TEST_F(GridActionsTest, TheCreateAlbumDialogCompletesThePendingAddIntoItsNewAlbum) {
  const int64_t a = Photo("2024-03-10 10:00:00+00:00");
  const int64_t b = Photo("2024-03-09 10:00:00+00:00");
  auto grid = Shown("");
  auto app = viewmodels::NewAppViewModel("/maingrid");
  auto dialog = viewmodels::NewCreateAlbumViewModel(app, grid);
  SelectLoaded(*grid, {a, b});
  grid->HandleEvent(ActionEvent(ADD_TO_ALBUM));
  // The count covers the selected media, both photos in this case.
  ASSERT_EQ(grid->Render()->pendingaddtoalbum(), 2);

  auto album = albums->CreateCollection("new");
  ASSERT_OK(album);
  dialog->SetCreated(album->Id, false);
  EXPECT_EQ(Members(album->Id), 2);
  EXPECT_EQ(dialog->Render()->phase(), CREATE_ALBUM_PHASE_SUCCESS);
  const auto s = grid->Render();
  EXPECT_EQ(s->pendingaddtoalbum(), 0);
  EXPECT_EQ(s->selectedcount(), 0);

  // Nothing pending: a later album stays empty.
  auto other = albums->CreateCollection("other");
  ASSERT_OK(other);
  // The first call used up the pending add, so this one has no media to hand over.
  dialog->SetCreated(other->Id, false);
  EXPECT_EQ(Members(other->Id), 0);
}

// The tap has to travel from the app delegate through the core's registered grid to the app view
// model, where it appears as a pending navigation.
TEST_F(GridActionsTest, AWidgetTapOpensTheViewerScreenOfTheGrid) {
  const int64_t a = Photo("2024-03-10 10:00:00+00:00");
  auto vms = core->GetViewModels();
  ASSERT_TRUE(vms && vms->AppViewModel);
  auto grid = Shown("");
  // Both links are needed before the tap: the grid has to know the app view model that navigates,
  // and the core has to know the grid.
  grid->SetAppViewModel(vms->AppViewModel);
  CoreAccess::SetGridViewModel(*core, GridViewModelOf(grid));
  StateWaiter<AppState> waiter(*vms->AppViewModel);

  appDelegate(CoreAccess::Runtime(*core), CoreAccess::Session(*core)).OpenWidgetMedia("", a);
  // The route ends in the tapped medium's id, so an id of 5 gives /viewer_screen/5. The result is
  // empty if no such state arrives, hence the ASSERT before it is dereferenced.
  const auto s = waiter.WaitFor(
      [&](const AppState& s) { return s.pendingnavigation().route() == fmt::format("/viewer_screen/{}", a); });
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->pendingnavigation().reset_back_stack());
  // The core was given this grid too, so it is closed here, before TearDown releases the delegate
  // and the library.
  grid->Close();
}

}  // namespace
}  // namespace orvanta::core
