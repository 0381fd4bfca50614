// The viewer's actions, edits and requests over a grid of a real library: which actions are
// offered, which delegate operation each runs with which id, closing after a deletion, leaving a
// medium that no longer belongs to the view, the edits' commits, and the share and album requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "utils/gate_testing.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/viewer_viewmodel.h"
#include "viewmodels/viewer_viewmodel_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using viewer_viewmodel_testing::Access;
using viewer_viewmodel_testing::ViewerLibraryTest;
using wait_testing::StateWaiter;

// Drives the viewer of a grid built over a test library. The delegate records its calls as text,
// an operation name followed by its arguments, and the tests compare those lines with the state
// and the rendered output.
class ViewerActionsTest : public ViewerLibraryTest {
 protected:
  viewerViewModel& Viewer() { return Access::Viewer(*grid_); }
  // The calls made since the last ClearCalls, without the reads of a render or a page.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const std::string& c : delegate_->Calls()) {
      for (const char* read : {"GetItem", "GetMetaData", "GetViewerLabels", "GetViewerPageSource", "GetMediaUrl",
                               "AutomaticBackup", "PrefetchViewerMedia", "MediaItemHasCollections", "RequestCache"}) {
        // A call is dropped when it is a listed name alone or that name followed by a space. The
        // space keeps longer names apart: "GetItem 5" is skipped, while a call named "GetItems 5"
        // would stay. The goto leaves the inner loop and passes over the push_back.
        if (c.rfind(std::string(read) + " ", 0) == 0 || c == read) goto skip;
      }
      out.push_back(c);
    skip:;
    }
    return out;
  }
  // Moves medium id to the trash in the library and loads the grid's structure again, as the
  // core's report would have the grid do.
  void TrashInLibrary(int64_t id) {
    MustExec("UPDATE media SET state = 2 WHERE id = ?", id);
    ASSERT_OK(grid_->Initialize(Context::Background()));
  }
};

// Covers the branches of availableActionsLocked by putting each combination of owner, state, album
// and permission straight into the viewer's state, with no need for a library that produces it.
TEST_F(ViewerActionsTest, ActionsOfferedFollowOwnerStateAndAlbum) {
  using enum db::MediaState;
  Build(3);
  ASSERT_TRUE(OpenAndSettle(ids_[1]));
  using A = ViewerAction;
  // The lists in want are in the order the code adds them. An own uploaded medium gets like,
  // trash, hide and share first, then the two album actions; the same medium in state Trashed has
  // the final deletion in the place of hiding.
  const struct {
    const char* name;
    ViewerItemInfo info;
    int64_t album;
    bool canModify, automaticBackup;
    std::vector<A> want;
  } cases[] = {
      {"own uploaded in a changeable album",
       {.State = Uploaded, .OwnedByMe = true},
       7,
       true,
       false,
       {VIEWER_ACTION_TOGGLE_LIKE, VIEWER_ACTION_TOGGLE_TRASH, VIEWER_ACTION_TOGGLE_HIDE, VIEWER_ACTION_SHARE,
        VIEWER_ACTION_REMOVE_FROM_COLLECTION, VIEWER_ACTION_CHANGE_COLLECTION_COVER}},
      {"own not queued outside an album",
       {.State = NotQueued, .OwnedByMe = true},
       0,
       true,
       false,
       {VIEWER_ACTION_TOGGLE_LIKE, VIEWER_ACTION_TOGGLE_TRASH, VIEWER_ACTION_TOGGLE_HIDE, VIEWER_ACTION_BACKUP_ITEM}},
      {"own uploading",
       {.State = Uploading, .OwnedByMe = true},
       0,
       true,
       false,
       {VIEWER_ACTION_TOGGLE_LIKE, VIEWER_ACTION_TOGGLE_TRASH, VIEWER_ACTION_TOGGLE_HIDE}},
      {"own queued with automatic backup",
       {.State = Queued, .OwnedByMe = true},
       0,
       true,
       true,
       {VIEWER_ACTION_TOGGLE_LIKE, VIEWER_ACTION_TOGGLE_TRASH, VIEWER_ACTION_TOGGLE_HIDE, VIEWER_ACTION_SHARE}},
      {"own trashed",
       {.State = Trashed, .OwnedByMe = true},
       0,
       true,
       false,
       {VIEWER_ACTION_TOGGLE_LIKE, VIEWER_ACTION_TOGGLE_TRASH, VIEWER_ACTION_DELETE_FOREVER, VIEWER_ACTION_SHARE}},
      {"own in an album that may not change",
       {.State = Uploaded, .OwnedByMe = true},
       7,
       false,
       false,
       {VIEWER_ACTION_TOGGLE_LIKE, VIEWER_ACTION_TOGGLE_TRASH, VIEWER_ACTION_TOGGLE_HIDE, VIEWER_ACTION_SHARE}},
      {"another user's in an album that may not change", {.State = Uploaded}, 7, false, false, {VIEWER_ACTION_SHARE}},
      {"another user's in a changeable album",
       {.State = Uploaded},
       7,
       true,
       false,
       {VIEWER_ACTION_SHARE, VIEWER_ACTION_REMOVE_FROM_COLLECTION, VIEWER_ACTION_CHANGE_COLLECTION_COVER}},
      {"another user's outside an album", {.State = Uploaded}, 0, true, false, {VIEWER_ACTION_SHARE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block gives the lock back before Render is called, and sets every field the
      // choice depends on, so that no case inherits a value from the one before.
      auto lock = Access::Lock(*grid_);
      viewerState& st = Access::State(*grid_);
      st.itemInfo = c.info;
      st.collectionID = c.album;
      st.canModifyCol = c.canModify;
      st.automaticBackup = c.automaticBackup;
    }
    // Compares order as well as content, so a change in the order of the push_back calls fails
    // here.
    EXPECT_THAT(viewer_->Render()->availableactions(), ElementsAreArray(c.want));
  }
}

// Runs each action directly and checks the delegate operation it leads to. The toggles appear
// twice, once for each direction, because the operation is chosen from the flags in the state.
TEST_F(ViewerActionsTest, EachActionRunsItsOperationOnTheShownMedium) {
  using enum db::MediaState;
  Build(3);
  const int64_t id = ids_[1];
  ASSERT_TRUE(OpenAndSettle(id));
  // An empty want means that no operation may run: the album actions with album 0, and the value
  // 42, which falls to the default branch of the switch.
  const struct {
    ViewerAction action;
    ViewerItemInfo info;
    int64_t album;
    std::vector<std::string> want;
  } cases[] = {
      {VIEWER_ACTION_TOGGLE_LIKE, {.State = Uploaded, .OwnedByMe = true}, 0, {fmt::format("LikeItems {}", id)}},
      {VIEWER_ACTION_TOGGLE_LIKE,
       {.Liked = true, .State = Uploaded, .OwnedByMe = true},
       0,
       {fmt::format("UnLikeItems {}", id)}},
      {VIEWER_ACTION_TOGGLE_TRASH, {.State = Uploaded, .OwnedByMe = true}, 0, {fmt::format("TrashItems {}", id)}},
      {VIEWER_ACTION_TOGGLE_TRASH, {.State = Trashed, .OwnedByMe = true}, 0, {fmt::format("UnTrashItems {}", id)}},
      {VIEWER_ACTION_TOGGLE_HIDE, {.State = Uploaded, .OwnedByMe = true}, 0, {fmt::format("HideItems {}", id)}},
      {VIEWER_ACTION_TOGGLE_HIDE,
       {.Hidden = true, .State = Uploaded, .OwnedByMe = true},
       0,
       {fmt::format("UnHideItems {}", id)}},
      {VIEWER_ACTION_CHANGE_COLLECTION_COVER, {.State = Uploaded}, 7, {fmt::format("SetCollectionCover 7 {}", id)}},
      {VIEWER_ACTION_CHANGE_COLLECTION_COVER, {.State = Uploaded}, 0, {}},
      {VIEWER_ACTION_REMOVE_FROM_COLLECTION, {.State = Uploaded}, 0, {}},
      {static_cast<ViewerAction>(42), {.State = Uploaded}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} liked={} hidden={} state={} album={}", static_cast<int>(c.action), c.info.Liked,
                             c.info.Hidden, std::to_underlying(c.info.State), c.album));
    {
      auto lock = Access::Lock(*grid_);
      Access::State(*grid_).itemInfo = c.info;
      Access::State(*grid_).collectionID = c.album;
    }
    // Forgets the calls of opening and of the case before, so that the comparison below sees this
    // action alone.
    delegate_->ClearCalls();
    Viewer().performActionWithContext(Context::Background(), c.action);
    EXPECT_EQ(Actions(), c.want);
    // The shown flags wait for the core's report.
    const viewerState after = StateCopy();
    // A toggle does not change the state itself. With Liked false, LikeItems is called and Liked
    // is still false afterwards; only a later report would change it.
    EXPECT_EQ(after.itemInfo.Liked, c.info.Liked);
    EXPECT_EQ(after.itemInfo.Hidden, c.info.Hidden);
    EXPECT_EQ(after.itemInfo.State, c.info.State);
  }

  // Closed, nothing runs.
  Viewer().close();
  // Closing may make calls of its own, so they are cleared before the check that a closed viewer
  // returns early.
  delegate_->ClearCalls();
  Viewer().performActionWithContext(Context::Background(), VIEWER_ACTION_TOGGLE_LIKE);
  EXPECT_THAT(Actions(), IsEmpty());
}

// Unlike the toggles, a backup changes the shown state itself. NotQueued is below Queued, which
// offers the backup; after the action the state equals Queued and that offer is gone.
TEST_F(ViewerActionsTest, BackupShowsTheMediumQueuedAtOnce) {
  Build(3);
  const int64_t id = ids_[1];
  delegate_->SetItem(id, {.State = db::MediaState::NotQueued, .OwnedByMe = true});
  ASSERT_TRUE(OpenAndSettle(id));
  EXPECT_THAT(viewer_->Render()->availableactions(), ElementsAre(VIEWER_ACTION_TOGGLE_LIKE, VIEWER_ACTION_TOGGLE_TRASH,
                                                                 VIEWER_ACTION_TOGGLE_HIDE, VIEWER_ACTION_BACKUP_ITEM));
  delegate_->ClearCalls();
  ViewerEvent backup;
  backup.set_performaction(VIEWER_ACTION_BACKUP_ITEM);
  // Created before the event is sent, so that a notification arriving early is not missed.
  StateWaiter<ViewerState> w(*viewer_);
  viewer_->HandleEvent(backup);
  // Three actions are left of four: the backup is no longer offered, and sharing is not offered
  // either, since Queued is not above Unset and automatic backup is off.
  auto s = w.WaitFor([](const ViewerState& s) { return s.availableactions_size() == 3; });
  ASSERT_TRUE(s);
  EXPECT_THAT(s->availableactions(),
              ElementsAre(VIEWER_ACTION_TOGGLE_LIKE, VIEWER_ACTION_TOGGLE_TRASH, VIEWER_ACTION_TOGGLE_HIDE));
  EXPECT_EQ(StateCopy().itemInfo.State, db::MediaState::Queued);
  EXPECT_THAT(Actions(), ElementsAre(fmt::format("BackupItem {}", id)));
}

// A deletion is tried twice on the same medium, first refused and then accepted, to show that only
// the result of DeleteItem decides whether the viewer closes.
TEST_F(ViewerActionsTest, DeletingForeverClosesTheViewerOnlyWhenItSucceeds) {
  Build(3);
  const int64_t id = ids_[1];
  delegate_->SetItem(id, {.State = db::MediaState::Trashed, .OwnedByMe = true});
  ASSERT_TRUE(OpenAndSettle(id));
  // Both requests are left pending on purpose: the refused deletion must keep the share, and the
  // accepted one must clear both along with the rest of the state.
  Viewer().requestShare();
  Viewer().requestAddToAlbum();

  delegate_->Fail("DeleteItem", Error("refused"));
  Viewer().performActionWithContext(Context::Background(), VIEWER_ACTION_DELETE_FOREVER);
  EXPECT_EQ(viewer_->CurrentID(), id);
  EXPECT_TRUE(viewer_->HasPendingShare());

  // An empty Error takes the failure back, so the next call succeeds.
  delegate_->Fail("DeleteItem", Error());
  StateWaiter<ViewerState> w(*viewer_);
  Viewer().performActionWithContext(Context::Background(), VIEWER_ACTION_DELETE_FOREVER);
  // Closing through closeLocked does not notify by itself; the action does it once, after the
  // whole state has been replaced.
  EXPECT_EQ(w.Notifications(), 1u);
  EXPECT_EQ(viewer_->CurrentID(), 0);
  // A protobuf message with no field set serializes to zero bytes, so this checks every field of
  // the closed view at once.
  EXPECT_EQ(viewer_->Render()->ByteSizeLong(), 0u);
  const viewerState closed = StateCopy();
  EXPECT_EQ(closed.pendingShare, 0);
  EXPECT_EQ(closed.pendingAddToAlbum, 0);
  EXPECT_THAT(delegate_->CallsOf("DeleteItem"),
              ElementsAre(fmt::format("DeleteItem {}", id), fmt::format("DeleteItem {}", id)));
}

// requestShare notifies in either case but marks the state only while a medium is open, so the
// first part waits for a notification and then checks that no share is pending.
TEST_F(ViewerActionsTest, ShareWaitsForTheShareSheetOnlyWhileOpen) {
  Build(3);
  StateWaiter<ViewerState> viewerWaiter(*viewer_);
  StateWaiter<GridViewSnapshot> gridWaiter(*grid_);
  ViewerEvent share;
  share.set_performaction(VIEWER_ACTION_SHARE);
  viewer_->HandleEvent(share);
  // The state does not change here, so the wait looks at the number of notifications instead of
  // the state it is given.
  ASSERT_TRUE(viewerWaiter.WaitFor([&](const ViewerState&) { return viewerWaiter.Notifications() >= 1; }));
  EXPECT_GE(gridWaiter.Notifications(), 1u) << "both observers are told, also when nothing changed";
  EXPECT_FALSE(viewer_->HasPendingShare());

  ASSERT_TRUE(OpenAndSettle(ids_[1]));
  viewer_->HandleEvent(share);
  auto s = viewerWaiter.WaitFor([](const ViewerState& s) { return s.pendingshare() == 1; });
  ASSERT_TRUE(s);
  EXPECT_TRUE(viewer_->HasPendingShare());
  // Navigating keeps the request; dismissing clears it.
  Viewer().navigate(ids_[2]);
  // navigate replaces what is shown but leaves pendingShare alone, unlike closing, which resets
  // it.
  EXPECT_TRUE(viewer_->HasPendingShare());
  ViewerEvent dismiss;
  dismiss.set_dismissshare(true);
  viewer_->HandleEvent(dismiss);
  EXPECT_FALSE(viewer_->HasPendingShare());
  EXPECT_EQ(viewer_->Render()->pendingshare(), 0);
}

// Follows one request through its possible ends: nothing pending, cancelled by the chooser, added,
// cancelled by the context, and failed. In each of the last four the request is used up.
TEST_F(ViewerActionsTest, AlbumResponsesAnswerOnlyAPendingRequest) {
  Build(3);
  const int64_t id = ids_[1];
  auto [handled, err] = Viewer().handleAddToAlbumResponse(Context::Background(), 9);
  EXPECT_FALSE(handled) << "nothing pending: the grid's own";
  EXPECT_FALSE(err);

  // No error is reported for a request on a closed viewer. The answer that follows is simply not
  // the viewer's, which the false on the next line shows.
  Viewer().requestAddToAlbum();  // closed: nothing kept
  EXPECT_FALSE(Viewer().handleAddToAlbumResponse(Context::Background(), 9).first);

  ASSERT_TRUE(OpenAndSettle(id));
  ViewerEvent request;
  // Setting the field to false still selects this event, so the handler has to look at the value
  // and not only at which event arrived.
  request.set_requestaddtoalbum(false);
  viewer_->HandleEvent(request);
  EXPECT_EQ(StateCopy().pendingAddToAlbum, 0) << "only a true request counts";
  request.set_requestaddtoalbum(true);
  viewer_->HandleEvent(request);
  EXPECT_EQ(StateCopy().pendingAddToAlbum, id);

  delegate_->ClearCalls();
  std::tie(handled, err) = Viewer().handleAddToAlbumResponse(Context::Background(), 0);
  EXPECT_TRUE(handled) << "the chooser was cancelled";
  EXPECT_FALSE(err);
  // The cancelled answer took the pending id, so a second answer with a real album has nothing to
  // act on and makes no call.
  EXPECT_FALSE(Viewer().handleAddToAlbumResponse(Context::Background(), 9).first) << "cleared by the first";
  EXPECT_THAT(Actions(), IsEmpty());

  Viewer().requestAddToAlbum();
  std::tie(handled, err) = Viewer().handleAddToAlbumResponse(Context::Background(), 9);
  EXPECT_TRUE(handled);
  EXPECT_FALSE(err);
  EXPECT_THAT(Actions(), ElementsAre(fmt::format("AddToCollectionBulk 9 {}", id)));

  Viewer().requestAddToAlbum();
  // The context is cancelled before the answer comes. The result is still true, since a request
  // was pending, and the error is the context's own.
  auto [cancelCtx, cancel] = WithCancel(Context::Background());
  cancel();
  std::tie(handled, err) = Viewer().handleAddToAlbumResponse(cancelCtx, 9);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();

  // A failure comes back wrapped; by event it is logged.
  delegate_->Fail("AddToCollectionBulk", Error("album gone"));
  Viewer().requestAddToAlbum();
  std::tie(handled, err) = Viewer().handleAddToAlbumResponse(Context::Background(), 9);
  EXPECT_TRUE(handled);
  EXPECT_EQ(err.Text(), "add viewer media to album 9: album gone");
  Viewer().requestAddToAlbum();
  ViewerEvent response;
  // Sent as an event, the answer has no caller to return an error to, so the failure can be seen
  // only in the log.
  response.set_addtoalbumresponse(11);
  viewer_->HandleEvent(response);
  ASSERT_TRUE(delegate_->WaitFor(fmt::format("AddToCollectionBulk 11 {}", id)));
  // Seeing the call is not enough, because the log line is written after it returns. Closing the
  // grid waits for that task, so the log can be read without a race.
  grid_->Close();  // joins the response's task
  EXPECT_THAT(LogLinesWith("failed to add viewer media to album"),
              ElementsAre(HasSubstr("error=\"add viewer media to album 11: album gone\"")));
  EXPECT_EQ(StateCopy().pendingAddToAlbum, 0);
}

// The delegate is taken away after the request was made. The answer still counts as handled, with
// an error, so the loss is reported and not passed on as someone else's answer.
TEST_F(ViewerActionsTest, WithoutADelegateTheAlbumResponseFails) {
  Build(3);
  ASSERT_TRUE(OpenAndSettle(ids_[0]));
  Viewer().requestAddToAlbum();
  grid_->SetDelegate(nullptr);
  auto [handled, err] = Viewer().handleAddToAlbumResponse(Context::Background(), 9);
  EXPECT_TRUE(handled);
  EXPECT_EQ(err.Text(), "cannot add viewer media without a grid delegate");
}

// Media by month: each its own section unless sharing a month.
struct RemovalCase {
  // Each case gives the capture times, the medium to remove and where the viewer must be
  // afterwards. Indexes point into months, so 0 is the newest medium.
  const char* name;
  std::vector<std::string> months;  // capture times, newest first
  int shown;                        // media index of the removed medium
  int64_t wantID;                   // media index moved to; -1: closed
  // The position in the grid with headers counted, which differs from the media index. It is not
  // compared when the viewer is expected to close.
  int64_t wantVisual;
  int64_t wantPrev;  // media index of the previous medium afterwards; -1: none
};

TEST_F(ViewerActionsTest, RemovingTheCurrentMediumMovesOnOrCloses) {
  // Checks the arithmetic of removeCurrentItem. In the first case the old positions are 1, 3 and 5
  // and the next medium moves by 2; in the second they are 1, 2 and 3 and it moves by 1.
  const RemovalCase cases[] = {
      // header 0, A 1, header 2, B 3, header 4, C 5: B goes with its header, C moves to 3.
      {"alone in its section", {"2024-06-10", "2024-05-10", "2024-04-10"}, 1, 2, 3, 0},
      // header 0, A 1, B 2, C 3: C moves to 2.
      {"with a neighbour in its section", {"2024-06-12", "2024-06-11", "2024-06-10"}, 1, 2, 2, 0},
      // header 0, A 1, B 2: no next, back to A.
      {"the last one", {"2024-06-12", "2024-06-11"}, 1, 0, 1, -1},
      {"the only one", {"2024-06-12"}, 0, -1, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one library, so the media of the case before have to go or they would add
    // sections and shift the positions.
    MustExec("DELETE FROM media");
    std::vector<int64_t> ids;
    for (const std::string& month : c.months) ids.push_back(Seed({.ts = month + " 12:00:00+00:00"}));
    BuildOver(ids);
    ASSERT_TRUE(OpenAndSettle(ids[c.shown]));
    // The grid must have its new structure before the viewer leaves the medium, because
    // removeCurrentItem looks up the neighbours at the position that is valid after the removal.
    // The viewer itself still holds the old positions.
    TrashInLibrary(ids[c.shown]);

    Viewer().removeCurrentItem();
    const viewerState after = StateCopy();
    if (c.wantID < 0) {
      EXPECT_FALSE(after.open);
      EXPECT_EQ(viewer_->Render()->ByteSizeLong(), 0u);
    } else {
      EXPECT_EQ(after.currentID, ids[c.wantID]);
      EXPECT_EQ(after.currentVisual, c.wantVisual);
      // Right after the step the removed medium is the previous one. The second lookup has to
      // replace it, here with A in the first two cases and with none in the third.
      EXPECT_EQ(after.prevID, c.wantPrev < 0 ? 0 : ids[c.wantPrev]) << "not the removed medium";
      EXPECT_EQ(viewer_->Render()->hasprevious(), c.wantPrev >= 0);
    }
    // Ends this case's grid before the next round changes the library and builds another.
    grid_->Close();
  }
}

// Reaches the removal from the outside: the grid is told of the new state and the viewer has to
// move on without any call to it.
TEST_F(ViewerActionsTest, AMediumThatLeavesTheViewIsRemovedThroughTheGridsReport) {
  Build(10);
  ASSERT_TRUE(OpenAndWait(4));
  StateWaiter<ViewerState> w(*viewer_);
  // The delegate's answer and the library row are both changed before the report, so whichever is
  // read while it is handled shows the medium as trashed.
  delegate_->SetItem(ids_[4], {.State = db::MediaState::Trashed, .OwnedByMe = true});
  MustExec("UPDATE media SET state = 2 WHERE id = ?", ids_[4]);
  grid_->MediaStateUpdated(ids_[4], db::MediaState::Trashed);  // it leaves the timeline
  auto s = w.WaitFor([&](const ViewerState& s) { return s.currentpage().mediaid() == ids_[5]; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->previouspage().mediaid(), ids_[3]) << "the window was loaded without the removed medium";
}

// Takes the album route end to end, with a refused removal first. The viewer may move on only
// after the delegate has accepted the removal.
TEST_F(ViewerActionsTest, RemovingFromTheShownAlbumMovesToTheNextMedium) {
  const std::vector<int64_t> ids = SeedSeries(4, "2024-06-28 12:00:00", 3600);
  const int64_t album = NewAlbum("Trip");
  for (int64_t id : ids) AddToAlbum(album, id);
  delegate_->SetPermissions(album, {.CanModify = true});
  BuildOver(ids);
  grid_->SyncNavigationRoute(fmt::format("/album/{}", album));
  ASSERT_TRUE(OpenAndSettle(ids[1]));
  // Checked first because with album 0 the action does nothing, and the test would then fail later
  // with no hint of the reason.
  ASSERT_EQ(StateCopy().collectionID, album);

  delegate_->Fail("RemoveFromCollection", Error("refused"));
  // Called directly, so the refusal is known on return: the action stops before it starts the task
  // that would leave the medium.
  Viewer().performActionWithContext(Context::Background(), VIEWER_ACTION_REMOVE_FROM_COLLECTION);
  EXPECT_EQ(viewer_->CurrentID(), ids[1]) << "a failed removal stays";

  delegate_->Fail("RemoveFromCollection", Error());
  StateWaiter<ViewerState> w(*viewer_);
  ViewerEvent remove;
  remove.set_performaction(VIEWER_ACTION_REMOVE_FROM_COLLECTION);
  viewer_->HandleEvent(remove);
  // The step to the next medium runs as a task of its own on the grid's executor, so it has to be
  // waited for.
  ASSERT_TRUE(w.WaitFor([&](const ViewerState& s) { return s.currentpage().mediaid() == ids[2]; }));
  // Both calls name the same medium, which confirms that the refused attempt did not move the
  // viewer.
  EXPECT_THAT(delegate_->CallsOf("RemoveFromCollection"),
              ElementsAre(fmt::format("RemoveFromCollection {} {}", album, ids[1]),
                          fmt::format("RemoveFromCollection {} {}", album, ids[1])));
}

// Covers editCurrent from three sides: a stored edit that is shown, a failed one that is not, and
// one whose medium is no longer on screen when it finishes.
TEST_F(ViewerActionsTest, EditsShowNewDetailsOnlyWhileTheSameMediumIsShown) {
  Build(5);
  const int64_t id = ids_[2];
  ASSERT_TRUE(OpenAndSettle(id));

  // The time: details and labels read again.
  Viewer().updateTimestampWithContext(Context::Background(), 1700000000);
  auto s = viewer_->Render();
  EXPECT_EQ(s->metadata().timestamp(), "t1700000000");
  ASSERT_EQ(s->labels_size(), 1);
  EXPECT_EQ(s->labels(0).value(), "t1700000000");

  // The description and the place.
  delegate_->ClearCalls();
  Viewer().updateDescriptionWithContext(Context::Background(), "at the lake");
  ViewerGPSUpdate place;
  place.set_latitude(47.5);
  place.set_longitude(9.25);
  Viewer().updateGPSWithContext(Context::Background(), place);
  // The coordinates set above are still in the message, so this also shows that the remove flag
  // wins over them.
  place.set_remove(true);
  Viewer().updateGPSWithContext(Context::Background(), place);
  EXPECT_THAT(Actions(), ElementsAre(fmt::format("UpdateDescription {} at the lake", id),
                                     fmt::format("UpdateGPS {} 47.5 9.25", id), fmt::format("RemoveGPS {}", id)));
  // Three edits each read the details again. Only the two place edits pass true for labels, which
  // gives 3 and 2.
  EXPECT_EQ(delegate_->CallsOf("GetMetaData").size(), 3u);
  EXPECT_EQ(delegate_->CallsOf("GetViewerLabels").size(), 2u) << "the place edits read the labels, the description not";

  // A failed edit changes nothing.
  delegate_->Fail("UpdateTimestamp", Error("disk full"));
  Viewer().updateTimestampWithContext(Context::Background(), 1800000000);
  // The refused store returned before the details were read, so the text of the first edit is
  // still shown.
  EXPECT_EQ(viewer_->Render()->metadata().timestamp(), "t1700000000");
  delegate_->Fail("UpdateTimestamp", Error());

  // An edit that finishes after the viewer moved on shows nothing.
  gate_testing::Gate hold;
  // Holds the store inside the delegate until the gate opens, which makes the order of the edit
  // and the navigation certain.
  delegate_->HoldTimestamp(&hold);
  ViewerEvent edit;
  edit.set_updatetimestamp(1900000000);
  viewer_->HandleEvent(edit);
  // By now the edit has taken the id of the old medium and released the lock, so the navigation
  // below can go ahead while the store is still held.
  ASSERT_TRUE(hold.WaitArrived(1));
  Viewer().navigate(ids_[3]);
  hold.Open();
  // Without this wait the checks below could run before the late edit had its chance to overwrite
  // the new medium's details.
  grid_->Close();  // joins the edit
  s = viewer_->Render();
  EXPECT_EQ(s->currentpage().mediaid(), ids_[3]);
  EXPECT_EQ(s->metadata().timestamp(), "");
  EXPECT_EQ(s->labels(0).value(), "thing");
  // The store itself still went to the medium that was shown when the edit began; only the update
  // of the view was dropped.
  EXPECT_THAT(delegate_->CallsOf("UpdateTimestamp"), Contains(fmt::format("UpdateTimestamp {} 1900000000", id)));
}

// The blur belongs to the grid, not to the medium: the action makes no change to the hidden flag,
// it turns the grid's setting off and the page is rendered without blur.
TEST_F(ViewerActionsTest, UnblurTurnsTheGridsBlurOffWhileOpen) {
  Build(3);
  const int64_t id = ids_[1];
  delegate_->SetItem(id, {.Hidden = true, .State = db::MediaState::Uploaded, .OwnedByMe = true});
  auto s = OpenAndSettle(id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->currentpage().blur());

  Viewer().performActionWithContext(Context::Background(), VIEWER_ACTION_UNBLUR);
  EXPECT_FALSE(grid_->BlurHidden());
  EXPECT_FALSE(viewer_->Render()->currentpage().blur());

  // Another view blurs again; a closed viewer's unblur does nothing.
  grid_->SyncNavigationRoute("/maingrid/liked");
  // The blur has to be on again here, or the last check could not tell an ignored action from one
  // that ran.
  ASSERT_TRUE(grid_->BlurHidden());
  Viewer().close();
  Viewer().performActionWithContext(Context::Background(), VIEWER_ACTION_UNBLUR);
  EXPECT_TRUE(grid_->BlurHidden());
}

// Sends the viewer's events through the grid, as a client that talks only to the grid would, and
// checks that each ends in the same delegate operation as a direct call.
TEST_F(ViewerActionsTest, TheGridsViewerEventsReachTheViewer) {
  Build(5);
  StateWaiter<ViewerState> w(*viewer_);
  auto gridEvent = [&](const std::function<void(GridViewEvent&)>& fill) {
    GridViewEvent e;
    fill(e);
    grid_->HandleEvent(e);
  };
  gridEvent([&](GridViewEvent& e) { e.set_openviewer(ids_[1]); });
  // Waiting for hasnext as well lets the neighbours load first, so that those reads do not fall
  // into the part that follows.
  ASSERT_TRUE(w.WaitFor([&](const ViewerState& s) { return s.currentpage().mediaid() == ids_[1] && s.hasnext(); }));
  EXPECT_EQ(grid_->Render()->pendingscrollanchor(), PENDING_SCROLL_ANCHOR_TOP) << "an open by event does not scroll";

  delegate_->ClearCalls();
  gridEvent([](GridViewEvent& e) { e.set_viewerperformaction(VIEWER_ACTION_TOGGLE_LIKE); });
  gridEvent([](GridViewEvent& e) { e.set_updateviewertimestamp(1700000000); });
  gridEvent([](GridViewEvent& e) {
    e.mutable_updateviewergps()->set_latitude(1.5);
    e.mutable_updateviewergps()->set_longitude(2.5);
  });
  // Each call is waited for by itself, so the test does not depend on the order in which the three
  // events are carried out.
  ASSERT_TRUE(delegate_->WaitFor(fmt::format("UpdateGPS {} 1.5 2.5", ids_[1])));
  ASSERT_TRUE(delegate_->WaitFor(fmt::format("LikeItems {}", ids_[1])));
  ASSERT_TRUE(delegate_->WaitFor(fmt::format("UpdateTimestamp {} 1700000000", ids_[1])));

  // The share sheet closed: the grid's pending share is dismissed.
  gridEvent([](GridViewEvent& e) {
    e.mutable_toggleselection()->set_start(1);
    e.mutable_toggleselection()->set_end(2);
  });
  gridEvent([](GridViewEvent& e) { e.set_performaction(SHARE); });
  // Makes sure that a share is pending, so that the zero after the dismissal means something.
  ASSERT_GT(grid_->Render()->pendingshare(), 0);
  gridEvent([](GridViewEvent& e) { e.set_dismissshare(true); });
  EXPECT_EQ(grid_->Render()->pendingshare(), 0);

  // A widget's opening scrolls the grid to the medium's center.
  grid_->OpenViewerAndNavigateAtMedia(ids_[3]);
  ASSERT_TRUE(w.WaitFor([&](const ViewerState& s) { return s.currentpage().mediaid() == ids_[3]; }));
  auto g = grid_->Render();
  EXPECT_EQ(g->pendingscrollanchor(), PENDING_SCROLL_ANCHOR_CENTER);
  // The scroll target is a position with headers counted, the same measure as currentVisual, and
  // not an index among the media.
  EXPECT_EQ(g->pendingscrollindex(), StateCopy().currentVisual);
}

// One answer can belong to the viewer or to the grid. The grid asks the viewer first and goes on
// to its own request only when handleAddToAlbumResponse returns false.
TEST_F(ViewerActionsTest, TheNewAlbumAnswersTheViewersRequestBeforeTheGrids) {
  Build(3);
  ASSERT_TRUE(OpenAndSettle(ids_[1]));
  Viewer().requestAddToAlbum();
  EXPECT_OK(grid_->handlePendingAddToAlbumResponse(Context::Background(), 5));
  EXPECT_THAT(delegate_->CallsOf("AddToCollectionBulk"), ElementsAre(fmt::format("AddToCollectionBulk 5 {}", ids_[1])));

  delegate_->Fail("AddToCollectionBulk", Error("album gone"));
  Viewer().requestAddToAlbum();
  // A failed answer from the viewer is returned as it is, already wrapped with the album's id, and
  // does not fall through to the grid's own request.
  EXPECT_EQ(grid_->handlePendingAddToAlbumResponse(Context::Background(), 6).Text(),
            "add viewer media to album 6: album gone");
  // Nothing pending in the viewer: the grid's own, which has nothing pending either.
  EXPECT_OK(grid_->handlePendingAddToAlbumResponse(Context::Background(), 7));
  // The two calls are those for albums 5 and 6. The failed one had used up its request, so album 7
  // led to no call.
  EXPECT_THAT(delegate_->CallsOf("AddToCollectionBulk"), SizeIs(2));
}

}  // namespace
}  // namespace orvanta::viewmodels
