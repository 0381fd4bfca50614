/*
 * Drives the album dialog's model through its events and answers, with a recording delegate and a
 * recording grid in place of the core. A real app model receives the navigation, and a
 * StateRecorder on the model collects what is published. States are compared as one line of phase,
 * id and message, so an assertion on one of them also checks the other two.
 */
#include "viewmodels/create_album_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "viewmodels/view_model_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using view_model_testing::StateRecorder;

// Records each call together with the phase the model had published by then.
class recordingCreateAlbumDelegate final : public CreateAlbumDelegate {
 public:
  void CreateNormalRequested(const std::string& name) override { add("normal [" + name + "]"); }
  void CreateSharedRequested(const std::string& name) override { add("shared [" + name + "]"); }

  std::vector<std::string> calls;
  // Optional: when set, each recorded call also notes what it returns at that moment, which is how
  // the tests prove that CREATING was published before the delegate was called.
  std::function<std::string()> seen;

 private:
  void add(std::string line) { calls.push_back(line + (seen ? " after " + seen() : "")); }
};

class recordingGrid final : public PendingAddToAlbum {
 public:
  // Answers each call with whatever err holds at the time; the default Error counts as success, so
  // a test switches to failure by assigning err between calls. A cancelled context would show up
  // in the recorded text.
  Error handlePendingAddToAlbumResponse(const Context& ctx, int64_t albumID) override {
    calls.push_back(std::to_string(albumID) + (ctx.Done() ? " cancelled" : ""));
    return err;
  }
  std::vector<std::string> calls;
  Error err;
};

CreateAlbumEvent event(const std::string& type, const std::string& name = "") {
  CreateAlbumEvent e;
  e.set_event_type(type);
  e.set_album_name(name);
  return e;
}

std::string describe(const CreateAlbumViewModel::State& s) {
  return CreateAlbumPhase_Name(s->phase()) + " " + std::to_string(s->collection_id()) +
         (s->error_message().empty() ? "" : " " + s->error_message());
}

class CreateAlbumViewModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<CreateAlbumViewModel> newModel(std::shared_ptr<PendingAddToAlbum> grid) {
    auto vm = NewCreateAlbumViewModel(app, std::move(grid));
    vm->SetDelegate(delegate);
    return vm;
  }
  // The suffix makes a plain comparison strict: "/album/17" matches only if the navigation also
  // leaves the back stack alone.
  std::string pendingRoute() {
    const auto s = app->Render();
    return s->has_pendingnavigation() ? s->pendingnavigation().route() +
                                            (s->pendingnavigation().reset_back_stack() ? " reset" : "")
                                      : "none";
  }

  std::shared_ptr<AppViewModel> app = NewAppViewModel("/maingrid");
  std::shared_ptr<recordingCreateAlbumDelegate> delegate = std::make_shared<recordingCreateAlbumDelegate>();
};

TEST_F(CreateAlbumViewModelTest, PlainCreationPublishesCreatingThenNavigates) {
  auto vm = newModel(nullptr);
  StateRecorder<CreateAlbumState> rec(*vm);
  delegate->seen = [&] { return describe(rec.Last()); };
  vm->SetError("old");
  vm->HandleEvent(event("create_normal", "  Trip "));
  EXPECT_THAT(delegate->calls, ElementsAre("normal [  Trip ] after CREATE_ALBUM_PHASE_CREATING 0"));
  EXPECT_EQ(pendingRoute(), "none");
  vm->SetCreated(17, false);
  EXPECT_EQ(describe(rec.Last()), "CREATE_ALBUM_PHASE_SUCCESS 17");
  EXPECT_EQ(pendingRoute(), "/album/17");
  // One state each for SetError, the create event and SetCreated; a second publication within any
  // of these steps would raise the count.
  EXPECT_EQ(rec.Count(), 3u);
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(CreateAlbumViewModelTest, SharedCreationIsReadyWithoutNavigation) {
  auto vm = newModel(nullptr);
  StateRecorder<CreateAlbumState> rec(*vm);
  delegate->seen = [&] { return describe(rec.Last()); };
  vm->HandleEvent(event("create_shared", "S"));
  EXPECT_THAT(delegate->calls, ElementsAre("shared [S] after CREATE_ALBUM_PHASE_CREATING 0"));
  vm->SetCreated(5, true);
  EXPECT_EQ(describe(rec.Last()), "CREATE_ALBUM_PHASE_SHARED_READY 5");
  EXPECT_EQ(pendingRoute(), "none");
}

TEST_F(CreateAlbumViewModelTest, EventsByType) {
  auto vm = newModel(nullptr);
  StateRecorder<CreateAlbumState> rec(*vm);
  vm->SetCreated(3, true);
  vm->SetError("boom");
  EXPECT_EQ(describe(rec.Last()), "CREATE_ALBUM_PHASE_ERROR 3 boom");

  // Unknown types change and publish nothing.
  for (const char* type : {"delete", "", "RESET", "create"}) vm->HandleEvent(event(type, "x"));
  // The two states are those of SetCreated and SetError above; four ignored events later the count
  // must still be 2.
  EXPECT_EQ(rec.Count(), 2u);
  EXPECT_EQ(describe(vm->Render()), "CREATE_ALBUM_PHASE_ERROR 3 boom");
  EXPECT_THAT(delegate->calls, IsEmpty());

  vm->HandleEvent(event("reset"));
  // The id falls from 3 to 0 and "boom" disappears, so reset clears all that an earlier creation
  // left behind.
  EXPECT_EQ(describe(rec.Last()), "CREATE_ALBUM_PHASE_IDLE 0");

  // Without a delegate a create stays in CREATING.
  auto bare = NewCreateAlbumViewModel(app, nullptr);
  bare->HandleEvent(event("create_normal", "n"));
  EXPECT_EQ(describe(bare->Render()), "CREATE_ALBUM_PHASE_CREATING 0");
}

TEST_F(CreateAlbumViewModelTest, TheGridCompletesItsPendingAddFirst) {
  auto grid = std::make_shared<recordingGrid>();
  auto vm = newModel(grid);
  StateRecorder<CreateAlbumState> rec(*vm);
  vm->HandleEvent(event("create_normal", "n"));
  vm->SetCreated(8, false);
  EXPECT_THAT(grid->calls, ElementsAre("8"));
  EXPECT_EQ(describe(rec.Last()), "CREATE_ALBUM_PHASE_SUCCESS 8");
  EXPECT_EQ(pendingRoute(), "/album/8");

  // A failing completion ends in ERROR with its text and keeps the id (0 after a create event);
  // nothing navigates.
  grid->err = Error("add viewer media to album 9: offline");
  vm->SetCreated(9, true);
  // The 8 comes from the first creation: the grid fails before 9 is stored, so the older id stays
  // beside the error.
  EXPECT_EQ(describe(rec.Last()), "CREATE_ALBUM_PHASE_ERROR 8 add viewer media to album 9: offline");
  vm->HandleEvent(event("create_normal", "n"));
  vm->SetCreated(10, false);
  EXPECT_THAT(grid->calls, ElementsAre("8", "9", "10"));
  // Here the create event had already set the id to 0, and the failure for 10 leaves it so.
  EXPECT_EQ(describe(rec.Last()), "CREATE_ALBUM_PHASE_ERROR 0 add viewer media to album 9: offline");
  // Still the route of the first, successful creation, as neither failed answer reached the
  // navigation.
  EXPECT_EQ(pendingRoute(), "/album/8");
}

}  // namespace
}  // namespace orvanta::viewmodels
