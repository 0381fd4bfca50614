// The grid's selection and actions over a real library with a recording delegate: which media a
// range, a tap or a section selects, the actions offered per view, which delegate operation an
// action calls with which ids, patching against reloading, and the album chooser's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "viewmodels/app_view_model.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/grid_viewmodel_testing.h"
#include "viewmodels/view_model_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels {
namespace {

using grid_viewmodel_testing::ActionEvent;
using grid_viewmodel_testing::AlbumChosenEvent;
using grid_viewmodel_testing::ContextEvent;
using grid_viewmodel_testing::GridLibraryTest;
using grid_viewmodel_testing::ItemOf;
using grid_viewmodel_testing::OfferedActions;
using grid_viewmodel_testing::RecordingGridDelegate;
using grid_viewmodel_testing::SelectedItems;
using grid_viewmodel_testing::SelectLoaded;
using grid_viewmodel_testing::ToggleEvent;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAreArray;
using view_model_testing::StateRecorder;
using wait_testing::StateWaiter;

// The payload is a media ID, not a position in the grid, unlike the toggle and section events,
// which carry entry indexes.
GridViewEvent Open(int64_t id) {
  GridViewEvent e;
  e.set_openitem(id);
  return e;
}
// The index is that of an entry inside the wanted section, its header included, not the number of
// the section: with March at entries 0 to 300, both 0 and 5 pick March.
GridViewEvent SelectSection(int64_t index) {
  GridViewEvent e;
  e.set_selectsection(index);
  return e;
}
GridViewEvent Clear() {
  GridViewEvent e;
  e.set_clearselection(true);
  return e;
}

class GridSelectionTest : public GridLibraryTest {
 protected:
  // A grid with the recording delegate showing the context, its first screen (0..49) loaded.
  std::shared_ptr<GridViewModel> Shown(const std::string& query = "", int64_t album = 0) {
    // The delegate is set before the context event, so that loading an album can ask it for
    // permissions. The grid comes back already loaded, so a recorder attached afterwards counts
    // from zero and sees just what the test does next.
    auto grid = NewGrid();
    grid->SetDelegate(delegate);
    grid->HandleEvent(ContextEvent(query, album));
    return grid;
  }
  // Structure loads so far: one per context load and one per range reload.
  size_t StructureLoads() { return QueryLines("GetGridStructure"); }

  // Shared by the grids a test creates with Shown(), so their calls add up in one list; tests that
  // compare calls exactly clear it first. GoogleTest builds a new fixture for each test, so
  // neither calls nor prepared failures carry over.
  std::shared_ptr<RecordingGridDelegate> delegate = std::make_shared<RecordingGridDelegate>();
};

// ---- Selecting ----

TEST_F(GridSelectionTest, ARangeToggleFlipsTheLoadedMediaAndSkipsHeaders) {
  // March: header 0, media 1..10; February: header 11, media 12..14.
  const auto march = SeedSeries(10, "2024-03-20 12:00:00+00:00", 3600);
  // Both series run backwards from their start time, newest first, so series element n sits n + 1
  // entries after its header: march[9] is entry 10 and february[0] is entry 12.
  const auto february = SeedSeries(3, "2024-02-20 12:00:00+00:00", 3600);
  auto grid = Shown();
  StateRecorder<GridViewSnapshot> rec(*grid);

  // Both ends of the range belong to it. Entry 10 is march[9], 11 is February's header and 12 is
  // february[0], so three entries give two selected media.
  grid->HandleEvent(ToggleEvent(10, 12));
  ASSERT_EQ(rec.Count(), 1u);
  auto s = rec.Last();
  EXPECT_THAT(SelectedItems(*s), ElementsAre(march[9], february[0]));
  EXPECT_EQ(s->selectedcount(), 2);
  EXPECT_TRUE(s->isselectionmode());
  EXPECT_THAT(grid->SelectedIDs(), ElementsAre(march[9], february[0]));

  // Toggling again deselects; a header alone, entries that are not loaded and an absent range
  // (0..0, a header) change nothing but still notify.
  grid->HandleEvent(ToggleEvent(12, 13));
  // Each medium in a range flips by itself: entry 12 (february[0]) was selected and leaves, entry
  // 13 (february[1]) was not and joins. The range does not get one common state.
  EXPECT_THAT(grid->SelectedIDs(), ElementsAre(march[9], february[1]));
  // Calling the mutable accessor is enough to make the toggle message present; its start and end
  // keep the protobuf default of 0.
  GridViewEvent absent;
  absent.mutable_toggleselection();
  // The third range runs backwards, 9 to 3. It is taken as empty and not swapped, or media 3 to 9
  // would be selected.
  for (const GridViewEvent& e : {ToggleEvent(11, 11), ToggleEvent(500, 600), ToggleEvent(9, 3), absent}) {
    const size_t before = rec.Count();
    grid->HandleEvent(e);
    EXPECT_EQ(rec.Count(), before + 1);
    EXPECT_THAT(grid->SelectedIDs(), ElementsAre(march[9], february[1]));
  }
  EXPECT_THAT(SelectedItems(*rec.Last()), ElementsAre(march[9], february[1]));

  grid->HandleEvent(Clear());
  EXPECT_THAT(grid->SelectedIDs(), IsEmpty());
  EXPECT_THAT(SelectedItems(*rec.Last()), IsEmpty());
  // Selection mode follows from the selection: it ends as soon as the last medium has left,
  // without an event of its own.
  EXPECT_FALSE(rec.Last()->isselectionmode());
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(GridSelectionTest, ATapOpensTheMediumUnlessSomethingIsSelected) {
  const auto ids = SeedSeries(3, "2024-03-20 12:00:00+00:00", 3600);
  auto grid = Shown();
  // With an empty selection the tap goes to the delegate and leaves the grid's selection alone.
  grid->HandleEvent(Open(ids[0]));
  EXPECT_THAT(delegate->CallsOf("OpenItem"), ElementsAre(fmt::format("OpenItem {}", ids[0])));

  // The selection is made before the recorder is attached, so the count of 2 below comes from the
  // two taps alone.
  SelectLoaded(*grid, {ids[0]});
  StateRecorder<GridViewSnapshot> rec(*grid);
  // The order matters. The selection goes from {0} to {0, 1} to {1} and is not empty in between;
  // were ids[0] tapped first, it would empty the selection and the next tap would open ids[1]
  // instead of selecting it.
  grid->HandleEvent(Open(ids[1]));  // joins the selection
  grid->HandleEvent(Open(ids[0]));  // leaves it
  EXPECT_THAT(grid->SelectedIDs(), ElementsAre(ids[1]));
  EXPECT_THAT(SelectedItems(*rec.Last()), ElementsAre(ids[1]));
  EXPECT_EQ(rec.Count(), 2u);
  // A medium that is not loaded is not toggled.
  grid->HandleEvent(Open(424242));
  EXPECT_THAT(grid->SelectedIDs(), ElementsAre(ids[1]));
  EXPECT_EQ(rec.Count(), 2u);
  // Still the one call from the start: while something is selected, even a tap on an unknown
  // medium is not passed on as an open.
  EXPECT_THAT(delegate->CallsOf("OpenItem"), SizeIs(1));

  // Without a delegate a tap with nothing selected does nothing.
  auto bare = NewGrid();
  // This grid has no observer, so the test loads it by hand: Initialize brings the structure and
  // SetInView the entries, a header and three media at 0 to 3. The medium is therefore loaded, and
  // the missing delegate is what makes the tap do nothing.
  ASSERT_OK(bare->Initialize(ctx));
  bare->SetInView(0, 3);
  bare->HandleEvent(Open(ids[0]));
  EXPECT_THAT(bare->SelectedIDs(), IsEmpty());
}

TEST_F(GridSelectionTest, ASectionOfATimeOrderedViewIsSelectedByItsDateRange) {
  // March: header 0 and 300 media (only 0..49 are loaded); February: header 301, media 302..304;
  // media without a capture time last: header 305, media 306..307.
  const auto march = SeedSeries(300, "2024-03-31 12:00:00+00:00", 60);
  // The 300 March media lie a minute apart, which spans five hours of March 31, so they stay in
  // one month and February's header lands at entry 301.
  const auto february = SeedSeries(3, "2024-02-20 12:00:00+00:00", 3600);
  const int64_t untimed1 = Seed({.ts = std::nullopt});
  const int64_t untimed2 = Seed({.ts = std::nullopt});
  auto grid = Shown();
  StateRecorder<GridViewSnapshot> rec(*grid);

  // Entry 5 is a medium in the middle of the loaded part. The IDs are fetched from the library for
  // the whole section, so the 251 March media that are not loaded are selected as well.
  grid->HandleEvent(SelectSection(5));
  EXPECT_THAT(grid->SelectedIDs(), ElementsAreArray(march));
  EXPECT_EQ(rec.Last()->selectedcount(), 300);
  // The first screen holds entries 0 to 49, and entry 0 is the header, which leaves 49 media.
  EXPECT_THAT(SelectedItems(*rec.Last()), SizeIs(49));  // every loaded one shows it
  EXPECT_THAT(LogLinesWith("name=GetGridMediaIDsBySection "),
              ElementsAre(AllOf(HasSubstr("section_media_offset=0"), HasSubstr("ids=300"))));

  // Selecting a section again only ever adds: nothing new, no notification.
  const size_t n = rec.Count();
  // Entry 0 is March's header, which belongs to its own section. All 300 media are in the
  // selection already, so the set does not grow.
  grid->HandleEvent(SelectSection(0));
  EXPECT_EQ(rec.Count(), n);

  // February covers entries 301 to 304, none of which is loaded, so the section is found from the
  // structure and not from loaded entries.
  grid->HandleEvent(SelectSection(303));
  // The last entry is 307. An index beyond it is taken for the end of the grid, which here picks
  // the two media without a capture time.
  grid->HandleEvent(SelectSection(900));  // past the end: the last section
  std::vector<int64_t> want = march;
  want.insert(want.end(), february.begin(), february.end());
  want.push_back(untimed1);
  want.push_back(untimed2);
  // The comparison is ordered: March, February, then the two media without a time.
  EXPECT_THAT(grid->SelectedIDs(), ElementsAreArray(want));
  // A time-ordered view takes its IDs from the section query alone; the query by visual range
  // serves the search in the next test.
  EXPECT_THAT(LogLinesWith("name=GetGridMediaIDsInVisualRange "), IsEmpty());
}

TEST_F(GridSelectionTest, ASectionOfASearchIsSelectedByItsVisualRange) {
  // A braced list assigned to auto gives an initializer_list. Its array lives as long as the
  // variable here, and the two Seed calls run from left to right, so beach_1.jpg gets its ID
  // first.
  const auto marchBeach = {Seed({.ts = "2024-03-10 10:00:00+00:00", .fileName = "beach_1.jpg"}),
                           Seed({.ts = "2024-03-09 10:00:00+00:00", .fileName = "beach_2.jpg"})};
  Seed({.ts = "2024-03-08 10:00:00+00:00", .fileName = "city.jpg"});
  const int64_t febBeach = Seed({.ts = "2024-02-10 10:00:00+00:00", .fileName = "beach_3.jpg"});
  Seed({.ts = "2024-02-09 10:00:00+00:00", .fileName = "forest.jpg"});
  auto grid = Shown("beach");
  // The matches are laid out as header 0, media 1 and 2, header 3, medium 4. The city and forest
  // photos share those months but take no entry.
  ASSERT_EQ(grid->Render()->totalcount(), 5);  // two sections

  // Entry 4 lies in the section from 3 up to, but not including, 5. That range counts the header,
  // which yields no ID, so two entries give one medium.
  grid->HandleEvent(SelectSection(4));
  EXPECT_THAT(grid->SelectedIDs(), ElementsAre(febBeach));
  grid->HandleEvent(SelectSection(0));
  std::vector<int64_t> want(marchBeach);
  want.push_back(febBeach);
  // Compared without regard to order, because February was selected before March while the
  // expected list names March first.
  EXPECT_THAT(grid->SelectedIDs(), UnorderedElementsAreArray(want));
  EXPECT_THAT(LogLinesWith("name=GetGridMediaIDsInVisualRange "),
              ElementsAre(AllOf(HasSubstr("start=3"), HasSubstr("end_exclusive=5"), HasSubstr("ids=1")),
                          AllOf(HasSubstr("start=0"), HasSubstr("end_exclusive=3"), HasSubstr("ids=2"))));
  EXPECT_THAT(LogLinesWith("name=GetGridMediaIDsBySection "), IsEmpty());
}

TEST_F(GridSelectionTest, TheSelectionOutlivesPagingAndReloads) {
  const auto ids = SeedSeries(400, "2024-03-31 12:00:00+00:00", 60);
  auto grid = Shown();
  // With 400 media and one header the entries run from 0 to 400; the two selected media are
  // entries 1 and 3, well outside the range shown next.
  SelectLoaded(*grid, {ids[0], ids[2]});
  grid->SetInView(350, 380);  // far enough to evict the first screen, but not the selected media
  grid->reloadRangePreservingItems(350, 380);
  grid->SetInView(0, 10);
  const auto s = grid->Render();
  // The selection is kept by media ID and not in the loaded entries, so media that are loaded
  // again show up selected without a new event.
  EXPECT_THAT(SelectedItems(*s), ElementsAre(ids[0], ids[2]));
  EXPECT_EQ(s->selectedcount(), 2);
}

// ---- Offered actions ----

TEST_F(GridSelectionTest, TheActionsOfferedDependOnTheViewAndTheSelection) {
  AddUser(77, "Ola", "Nordmann");
  const int64_t own = Seed({.ts = "2024-03-10 10:00:00+00:00"});
  const int64_t own2 = Seed({.ts = "2024-03-09 10:00:00+00:00"});
  const int64_t queued = Seed({.ts = "2024-03-08 10:00:00+00:00", .state = -5});
  const int64_t liked = Seed({.ts = "2024-03-07 10:00:00+00:00", .liked = true});
  const int64_t hidden = Seed({.ts = "2024-03-06 10:00:00+00:00", .hidden = true});
  const int64_t trashed = Seed({.ts = "2024-03-05 10:00:00+00:00", .state = 2});
  // Queued, hidden and liked at once, so that the received albums have a reason to offer UPLOAD,
  // UN_LIKE and UN_HIDE, and what is absent from their lists is due to the album's permissions.
  const int64_t foreign = Seed(
      {.ts = "2024-03-04 10:00:00+00:00", .state = -5, .hidden = true, .liked = true, .fromShare = true, .owner = 77});
  const int64_t mine = NewAlbum("mine");
  const int64_t sharedRW = NewAlbum("shared rw", true, 77, 1);
  const int64_t sharedRO = NewAlbum("shared ro", true, 77, 0);
  for (int64_t m : {own, own2}) AddToAlbum(mine, m);
  for (int64_t a : {sharedRW, sharedRO}) AddToAlbum(a, foreign);
  // The grid learns what an album allows from the delegate's answer, so each album needs an entry
  // here besides its row in the library.
  delegate->SetPermissions(mine, {.CanModify = true, .IsReceivedShare = false});
  delegate->SetPermissions(sharedRW, {.CanModify = true, .IsReceivedShare = true});
  delegate->SetPermissions(sharedRO, {.CanModify = false, .IsReceivedShare = true});

  struct Case {
    std::string name, query;
    int64_t album;
    std::vector<int64_t> selected;
    bool automaticBackup;
    // Compared in order, so this list also fixes the sequence in which the actions are offered.
    std::vector<AvailableActions> actions;
  };
  // UN_LIKE and UN_HIDE need every selected medium to be liked or hidden. An empty selection
  // passes that test, hence both in the first case, while one liked medium of two gives LIKE.
  // UPLOAD needs a medium waiting for upload and automatic backup switched off. SET_AS_COVER needs
  // exactly one selected medium and an album that may be modified. The trash replaces the whole
  // list with its own two actions.
  const std::vector<Case> cases = {
      {"nothing selected", "", 0, {}, false, {TRASH, SHARE, UN_LIKE, ADD_TO_ALBUM, UN_HIDE}},
      {"own photo", "", 0, {own}, false, {TRASH, SHARE, LIKE, ADD_TO_ALBUM, HIDE}},
      {"not uploaded", "", 0, {own, queued}, false, {TRASH, SHARE, UPLOAD, LIKE, ADD_TO_ALBUM, HIDE}},
      {"automatic backup", "", 0, {queued}, true, {TRASH, SHARE, LIKE, ADD_TO_ALBUM, HIDE}},
      {"one liked of two", "", 0, {own, liked}, false, {TRASH, SHARE, LIKE, ADD_TO_ALBUM, HIDE}},
      {"liked view", "builtin:query_liked", 0, {liked}, false, {TRASH, SHARE, UN_LIKE, ADD_TO_ALBUM, HIDE}},
      {"hidden view", "builtin:query_hidden", 0, {hidden}, false, {TRASH, SHARE, LIKE, ADD_TO_ALBUM, UN_HIDE}},
      {"trash", "builtin:query_trashed", 0, {trashed}, false, {UN_TRASH, DELETE_FOREVER}},
      {"trash, nothing selected", "builtin:query_trashed", 0, {}, false, {UN_TRASH, DELETE_FOREVER}},
      {"own album, one", "", mine, {own}, false, {TRASH, SHARE, LIKE, SET_AS_COVER, REMOVE_FROM_ALBUM, HIDE}},
      {"own album, two", "", mine, {own, own2}, false, {TRASH, SHARE, LIKE, REMOVE_FROM_ALBUM, HIDE}},
      {"received, may modify", "", sharedRW, {foreign}, false, {SHARE, UPLOAD, UN_LIKE, SET_AS_COVER, UN_HIDE}},
      {"received, read only", "", sharedRO, {foreign}, false, {SHARE, UPLOAD, UN_LIKE, ADD_TO_ALBUM, UN_HIDE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case because the delegate is shared: the one case with automatic backup
    // would otherwise suppress UPLOAD in the received albums further down.
    delegate->SetAutomaticBackup(c.automaticBackup);
    auto grid = Shown(c.query, c.album);
    SelectLoaded(*grid, c.selected);
    EXPECT_THAT(OfferedActions(*grid->Render()), ElementsAreArray(c.actions));
  }

  // Without a delegate nothing is offered.
  auto bare = NewGrid();
  ASSERT_OK(bare->Initialize(ctx));
  bare->SetInView(0, 10);
  // Media are selected here, so the empty list comes from the missing delegate and not from an
  // empty selection.
  bare->HandleEvent(ToggleEvent(0, 10));
  EXPECT_THAT(OfferedActions(*bare->Render()), IsEmpty());
}

TEST_F(GridSelectionTest, SelectedMediaThatAreNotLoadedPassEveryTestButAreAskedForUploads) {
  // One section of 200 liked media, the oldest not queued for backup and far from the first screen.
  const auto ids = SeedSeries(200, "2024-03-31 12:00:00+00:00", 60);
  MustExec("UPDATE media SET liked = 1");
  // The oldest medium is entry 200, while the first screen ends at 49. It is made to differ from
  // all the others in two ways: it is not liked, and its state is -6.
  MustExec("UPDATE media SET state = -6, liked = 0 WHERE id = ?", ids.back());
  auto grid = Shown();
  grid->HandleEvent(SelectSection(0));
  // UN_LIKE is offered although the oldest medium is not liked, since a selected medium that is
  // not loaded counts as passing. UPLOAD is offered because of that same medium, so its state must
  // have been read from the library.
  EXPECT_THAT(OfferedActions(*grid->Render()), ElementsAre(TRASH, SHARE, UPLOAD, UN_LIKE, ADD_TO_ALBUM, HIDE));

  // Queued, processing and uploaded media are no reason to offer it.
  for (int64_t state : {-5, -4, -3, -2, 1}) {
    MustExec("UPDATE media SET state = ? WHERE id = ?", state, ids.back());
    // No event is sent between the update and the render, so Render has to look the state up again
    // each time. Of these five states -5 alone brings UPLOAD, as -6 did above.
    EXPECT_EQ(std::ranges::count(OfferedActions(*grid->Render()), UPLOAD), state == -5 ? 1 : 0) << state;
  }
}

// ---- Carrying actions out ----

TEST_F(GridSelectionTest, ActionsCallTheDelegateThenPatchOrReload) {
  const int64_t a = Seed({.ts = "2024-03-10 10:00:00+00:00"});
  const int64_t b = Seed({.ts = "2024-03-09 10:00:00+00:00", .state = 2});  // in the trash
  const int64_t c = Seed({.ts = "2024-03-08 10:00:00+00:00", .liked = true});
  const int64_t album = NewAlbum("mine");
  const int64_t readOnly = NewAlbum("ro", true, std::nullopt, 0);
  // Both albums hold the same two media, so the cases for them differ in the permissions set below
  // and not in their content.
  for (int64_t al : {album, readOnly}) {
    AddToAlbum(al, a);
    AddToAlbum(al, c);
  }
  delegate->SetPermissions(album, {.CanModify = true, .IsReceivedShare = false});
  delegate->SetPermissions(readOnly, {.CanModify = false, .IsReceivedShare = true});

  struct Case {
    std::string name, query;
    int64_t album;
    std::vector<int64_t> selected;
    AvailableActions action;
    // The exact calls expected, with their IDs; an empty list means that the grid refuses the
    // action by itself.
    std::vector<std::string> calls;
    bool reloads;
    // Null where no change to an item is expected, for instance because the view is reloaded; the
    // loop tests for that before calling it.
    std::function<void(const InViewItem&)> patched;  // checked on the first selected item
  };
  // The inner lambda copies the wanted value, because it is stored in the case table and runs long
  // after the outer call has returned.
  auto liked = [](bool want) { return [want](const InViewItem& i) { EXPECT_EQ(i.liked(), want); }; };
  // A reload is expected where the action takes the media out of the view shown: unliking drops a
  // medium from the liked view but just changes its mark on the timeline, and hiding drops it from
  // the timeline while the trash goes on showing it, blurred. The padded trash query must behave
  // like the plain one. Refused actions, such as a cover of two media, make no call and yet clear
  // the selection.
  const std::vector<Case> cases = {
      {"like on the timeline", "", 0, {a}, LIKE, {fmt::format("LikeItems {}", a)}, false, liked(true)},
      {"unlike on the timeline", "", 0, {c}, UN_LIKE, {fmt::format("UnLikeItems {}", c)}, false, liked(false)},
      {"unlike in the liked view",
       "builtin:query_liked",
       0,
       {c},
       UN_LIKE,
       {fmt::format("UnLikeItems {}", c)},
       true,
       nullptr},
      {"trash", "", 0, {a}, TRASH, {fmt::format("TrashItems {}", a)}, true, nullptr},
      {"restore", "builtin:query_trashed", 0, {b}, UN_TRASH, {fmt::format("UnTrashItems {}", b)}, true, nullptr},
      {"hide on the timeline", "", 0, {a}, HIDE, {fmt::format("HideItems {}", a)}, true, nullptr},
      {"hide in the trash",
       "builtin:query_trashed",
       0,
       {b},
       HIDE,
       {fmt::format("HideItems {}", b)},
       false,
       [](const InViewItem& i) {
         EXPECT_TRUE(i.hidden());
         EXPECT_TRUE(i.blur());
       }},
      {"unhide in the trash",
       " builtin:query_trashed ",
       0,
       {b},
       UN_HIDE,
       {fmt::format("UnHideItems {}", b)},
       false,
       [](const InViewItem& i) {
         EXPECT_FALSE(i.hidden());
         EXPECT_FALSE(i.blur());
       }},
      {"upload", "", 0, {a}, UPLOAD, {fmt::format("AddToBackup {}", a)}, false, nullptr},
      {"remove from the album",
       "",
       album,
       {a, c},
       REMOVE_FROM_ALBUM,
       {fmt::format("RemoveFromCollectionBulk {} {},{}", album, a, c)},
       false,
       nullptr},
      {"remove from an album that may not change", "", readOnly, {a}, REMOVE_FROM_ALBUM, {}, false, nullptr},
      {"cover", "", album, {c}, SET_AS_COVER, {fmt::format("SetCollectionCover {} {}", album, c)}, false, nullptr},
      {"cover of two", "", album, {a, c}, SET_AS_COVER, {}, false, nullptr},
      {"cover outside an album", "", 0, {a}, SET_AS_COVER, {}, false, nullptr},
      {"cover of an album that may not change", "", readOnly, {a}, SET_AS_COVER, {}, false, nullptr},
  };
  // Permission questions are left out on purpose, since loading an album asks them too. DeleteItem
  // is listed although no case expects it, so that a stray deletion would fail the comparison.
  const std::vector<std::string> operations = {
      "LikeItems",   "UnLikeItems", "TrashItems", "UnTrashItems",       "HideItems",
      "UnHideItems", "AddToBackup", "DeleteItem", "SetCollectionCover", "RemoveFromCollectionBulk",
  };
  auto operationCalls = [&] {
    std::vector<std::string> out;
    for (const std::string& op : operations) {
      for (std::string& c : delegate->CallsOf(op)) out.push_back(std::move(c));
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto grid = Shown(c.query, c.album);
    SelectLoaded(*grid, c.selected);
    // Forgets the calls of earlier cases, which went to the same delegate. It has to come before
    // the action and after the grid is set up.
    delegate->ClearCalls();
    StateRecorder<GridViewSnapshot> rec(*grid);
    const size_t loads = StructureLoads();

    grid->HandleEvent(ActionEvent(c.action));
    EXPECT_EQ(operationCalls(), c.calls);
    EXPECT_EQ(StructureLoads(), loads + (c.reloads ? 1 : 0));
    // One action gives one notification, whether it patched, reloaded or was refused; the reload
    // and the cleared selection arrive in the same snapshot.
    ASSERT_EQ(rec.Count(), 1u);
    const auto s = rec.Last();
    EXPECT_EQ(s->selectedcount(), 0);
    EXPECT_THAT(SelectedItems(*s), IsEmpty());
    if (c.patched) {
      // Taken from the recorded snapshot and not from a fresh render, so the patch must be part of
      // the very state that was published.
      const InViewItem* item = ItemOf(*s, c.selected.front());
      ASSERT_NE(item, nullptr);
      c.patched(*item);
    }
    EXPECT_TRUE(rec.Unchanged());
  }
}

TEST_F(GridSelectionTest, DeletingForeverStopsAtTheFirstFailureAndStillReloads) {
  const auto ids = SeedSeries(3, "2024-03-20 12:00:00+00:00", 3600);
  MustExec("UPDATE media SET state = 2");
  // The failure is tied to the full text of the call, operation and ID, so the other two deletions
  // are not affected.
  delegate->FailCall(fmt::format("DeleteItem {}", ids[1]));
  auto grid = Shown("builtin:query_trashed");
  SelectLoaded(*grid, {ids[0], ids[1], ids[2]});
  const size_t loads = StructureLoads();

  grid->HandleEvent(ActionEvent(DELETE_FOREVER));
  // ids[0] is deleted, ids[1] fails, and ids[2] is not tried. The failing call is recorded too,
  // which is why two are listed.
  EXPECT_THAT(delegate->CallsOf("DeleteItem"),
              ElementsAre(fmt::format("DeleteItem {}", ids[0]), fmt::format("DeleteItem {}", ids[1])));
  EXPECT_THAT(LogLinesWith("error performing action"),
              ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr("action=DELETE_FOREVER"),
                                HasSubstr(fmt::format("failed: DeleteItem {}", ids[1])))));
  // The reload is needed in spite of the error, because ids[0] was already handled before the loop
  // stopped.
  EXPECT_EQ(StructureLoads(), loads + 1);
  EXPECT_THAT(grid->SelectedIDs(), IsEmpty());

  // A failed patching action is logged alike and the items are patched all the same.
  delegate->FailCall(fmt::format("LikeItems {}", ids[0]));
  // Brings the three media out of the trash, so that the timeline shows them and ids[0] can be
  // selected there.
  MustExec("UPDATE media SET state = 1");
  auto timeline = Shown();
  SelectLoaded(*timeline, {ids[0]});
  timeline->HandleEvent(ActionEvent(LIKE));
  EXPECT_THAT(LogLinesWith("action=LIKE"), SizeIs(1));
  // The mark is set on the loaded item without regard to the delegate's result; nothing rolls it
  // back.
  EXPECT_TRUE(ItemOf(*timeline->Render(), ids[0])->liked());
}

TEST_F(GridSelectionTest, NothingSelectedOrAnUnknownActionChangesNothing) {
  const auto ids = SeedSeries(2, "2024-03-20 12:00:00+00:00", 3600);
  auto grid = Shown();
  StateRecorder<GridViewSnapshot> rec(*grid);
  delegate->ClearCalls();
  // An empty selection ends each of these before the kind of action matters, so neither share nor
  // the album chooser becomes pending.
  for (AvailableActions action : {TRASH, LIKE, DELETE_FOREVER, ADD_TO_ALBUM, SHARE})
    grid->HandleEvent(ActionEvent(action));
  EXPECT_EQ(rec.Count(), 0u);
  EXPECT_THAT(delegate->Calls(), IsEmpty());

  SelectLoaded(*grid, {ids[0]});
  const size_t n = rec.Count();
  // A protobuf enum field can carry a number without a name. Such an action leaves the selection
  // in place, whereas a known action that is refused clears it.
  grid->HandleEvent(ActionEvent(static_cast<AvailableActions>(42)));
  EXPECT_EQ(rec.Count(), n);
  EXPECT_THAT(grid->SelectedIDs(), ElementsAre(ids[0]));
}

// ---- Album chooser and share sheet ----

TEST_F(GridSelectionTest, ShareAndAddToAlbumAskTheHostAndKeepTheSelection) {
  const auto ids = SeedSeries(3, "2024-03-20 12:00:00+00:00", 3600);
  auto grid = Shown();
  SelectLoaded(*grid, {ids[0], ids[2]});
  grid->HandleEvent(ActionEvent(SHARE));
  grid->HandleEvent(ActionEvent(ADD_TO_ALBUM));
  auto s = grid->Render();
  // The pending fields hold the number of selected media, not a flag. The host reacts to a value
  // above zero, and the two requests can be pending side by side.
  EXPECT_EQ(s->pendingshare(), 2);
  EXPECT_EQ(s->pendingaddtoalbum(), 2);
  EXPECT_THAT(grid->SelectedIDs(), ElementsAre(ids[0], ids[2]));
  grid->DismissPendingShare();
  EXPECT_EQ(grid->Render()->pendingshare(), 0);
  // Dismissing the share sheet resets its own field alone; the album chooser still waits for its
  // answer.
  EXPECT_EQ(grid->Render()->pendingaddtoalbum(), 2);
}

TEST_F(GridSelectionTest, TheAlbumChoosersAnswerAddsTheSelectionOnAThreadOfItsOwn) {
  const auto ids = SeedSeries(3, "2024-03-20 12:00:00+00:00", 3600);
  auto grid = Shown();
  // Answers are handled on another thread, so the test waits for a snapshot that meets a condition
  // instead of reading the state straight after the event.
  StateWaiter<GridViewSnapshot> waiter(*grid);

  // Cancelled (0): the chooser closes, the selection stays.
  SelectLoaded(*grid, {ids[0], ids[1]});
  grid->HandleEvent(ActionEvent(ADD_TO_ALBUM));
  grid->HandleEvent(AlbumChosenEvent(0));
  ASSERT_TRUE(waiter.WaitFor([](const GridViewSnapshot& s) { return s.pendingaddtoalbum() == 0; }));
  EXPECT_THAT(grid->SelectedIDs(), ElementsAre(ids[0], ids[1]));

  // Chosen: the selection goes to the album and is cleared.
  grid->HandleEvent(ActionEvent(ADD_TO_ALBUM));
  // The ID 7 need not exist in the library: the grid hands it to the delegate, which records the
  // call.
  grid->HandleEvent(AlbumChosenEvent(7));
  ASSERT_TRUE(waiter.WaitFor([](const GridViewSnapshot& s) { return s.selectedcount() == 0; }));
  EXPECT_THAT(SelectedItems(*grid->Render()), IsEmpty());

  // A failed add keeps the selection for another try.
  SelectLoaded(*grid, {ids[2]});
  delegate->FailCall(fmt::format("AddToCollectionBulk 8 {}", ids[2]));
  grid->HandleEvent(ActionEvent(ADD_TO_ALBUM));
  grid->HandleEvent(AlbumChosenEvent(8));
  // A failed add leaves selectedcount at 1, so the condition used above would not come true. The
  // test waits for the delegate call instead and then for the thread to end.
  ASSERT_TRUE(delegate->WaitFor(fmt::format("AddToCollectionBulk 8 {}", ids[2])));
  grid->Close();  // joins the answer's thread
  EXPECT_THAT(grid->SelectedIDs(), ElementsAre(ids[2]));
  // The chooser counts as answered even when the add fails; trying again means sending
  // ADD_TO_ALBUM once more.
  EXPECT_EQ(grid->Render()->pendingaddtoalbum(), 0);
  // Two calls for three answers: the cancelled one did not reach the delegate.
  EXPECT_THAT(delegate->CallsOf("AddToCollectionBulk"),
              ElementsAre(fmt::format("AddToCollectionBulk 7 {},{}", ids[0], ids[1]),
                          fmt::format("AddToCollectionBulk 8 {}", ids[2])));

  // A closed grid starts no answer.
  grid->HandleEvent(ActionEvent(ADD_TO_ALBUM));
  grid->HandleEvent(AlbumChosenEvent(7));
  // Raising the request still works after Close, with the one medium left selected, but no thread
  // takes up the answer, so the count stays at 1. No wait is needed, as nothing runs that could
  // change it.
  EXPECT_EQ(grid->Render()->pendingaddtoalbum(), 1);
}

TEST_F(GridSelectionTest, AddingFromTheUnsortedViewReloadsTheRange) {
  const auto ids = SeedSeries(2, "2024-03-20 12:00:00+00:00", 3600);
  auto grid = Shown("builtin:unsorted");
  SelectLoaded(*grid, {ids[0]});
  grid->HandleEvent(ActionEvent(ADD_TO_ALBUM));
  const size_t loads = StructureLoads();
  // The create-album dialog's completion runs on the caller's thread.
  EXPECT_OK(grid->handlePendingAddToAlbumResponse(ctx, 3));
  // The call is already recorded when the method returns, so unlike an answer sent as an event it
  // needs no waiter.
  EXPECT_THAT(delegate->CallsOf("AddToCollectionBulk"), ElementsAre(fmt::format("AddToCollectionBulk 3 {}", ids[0])));
  // A medium put into an album no longer belongs in the unsorted view, so the range is loaded
  // again.
  EXPECT_EQ(StructureLoads(), loads + 1);
  EXPECT_THAT(grid->SelectedIDs(), IsEmpty());
  // Nothing pending: no call, no error.
  EXPECT_OK(grid->handlePendingAddToAlbumResponse(ctx, 3));
  // The first answer used up the pending request, which makes a repeated answer harmless: it
  // returns without error and adds nothing a second time.
  EXPECT_THAT(delegate->CallsOf("AddToCollectionBulk"), SizeIs(1));
}

// ---- The viewer ----

TEST_F(GridSelectionTest, OpeningTheViewerNavigatesToItsScreen) {
  const auto ids = SeedSeries(2, "2024-03-20 12:00:00+00:00", 3600);
  auto grid = Shown();
  auto app = NewAppViewModel("/maingrid");
  grid->SetAppViewModel(app);
  // Attached before the viewer is opened, so the navigation cannot slip past it.
  StateWaiter<AppState> waiter(*app);
  grid->OpenViewerAndNavigateAtMedia(ids[1]);
  auto s = waiter.WaitFor([](const AppState& s) { return s.has_pendingnavigation(); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pendingnavigation().route(), fmt::format("/viewer_screen/{}", ids[1]));
  // The back stack is kept, so going back from the viewer leads to the grid again.
  EXPECT_FALSE(s->pendingnavigation().reset_back_stack());

  // A closed grid opens nothing.
  grid->Close();
  grid->OpenViewerAndNavigateAtMedia(ids[0]);
  // The app view model still holds the first navigation; the request for ids[0] did not replace
  // it.
  EXPECT_EQ(app->Render()->pendingnavigation().route(), fmt::format("/viewer_screen/{}", ids[1]));
}

}  // namespace
}  // namespace orvanta::viewmodels
