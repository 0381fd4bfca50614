/*
 * Runs the app, widget and grid delegates against a real core over a logged-in test library. A
 * test typically seeds rows or cached files, calls a delegate and reads back the rows, the view
 * model state or the calls a recorder noted. Cache requests and calls into the core are proven
 * through the log: a test takes a mark, acts, and looks at the lines logged after it. The last two
 * tests close the loop, putting a real grid and viewer over the delegate so that an edit travels
 * to the core and returns as a hub report.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cache/access_cache.h"
#include "cache/key.h"
#include "core/albums/albums_area.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/delegates_grid.h"
#include "core/media_core_testing.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "i18n/translations.h"
#include "platform/tools_testing.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "utils/temp_dir_testing.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/receive_share_view_model.h"
#include "viewmodels/search_bar_view_model.h"
#include "viewmodels/view_model_testing.h"
#include "viewmodels/viewer_viewmodel.h"
#include "viewmodels/wait_testing.h"
#include "viewmodels/widget_view_model.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using media_core_testing::MediaCoreTest;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// One cache request as the core logs it: id, host name, deferred.
using Req = core_testing::CacheRequest;

// Media types as the rows store them and as the viewer's page source reports them. Unscoped, so
// the names convert to the integer that Seed takes. A type outside this list is written as a plain
// number, such as 5 in the page source test.
enum Type : int64_t { kPhoto = 0, kVideo = 1, kMotionPhoto = 2 };

// Index 5 lies beyond a size of 1 and still answers 7, so a caller has to bound its loop by Size;
// Get gives no sign that the index is past the end.
TEST(SingleIDListTest, HoldsExactlyOneIdWhateverTheIndex) {
  const singleIDList ids(7);
  EXPECT_EQ(ids.Size(), 1);
  EXPECT_EQ(ids.Get(0), 7);
  EXPECT_EQ(ids.Get(5), 7);
}

// What the host's grid and the search bar are told, in order.
struct Calls {
  // Guards list in both add and take, so calls may be recorded on one thread while the test reads
  // on another.
  std::mutex mu;
  std::vector<std::string> list;
  void add(std::string s) {
    std::lock_guard lock(mu);
    list.push_back(std::move(s));
  }
  // Drains the record: the exchange hands out the list and leaves an empty one behind, under the
  // lock. A table test can therefore compare one case's calls without those of the case before.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(list, {});
  }
};

// Notes the two navigation calls and ignores every report about media, so a reload or a like never
// shows up in an expected list. Sharing one Calls with the search bar makes the order between the
// two visible.
class recordingGrid final : public GridViewModel {
 public:
  explicit recordingGrid(Calls& c) : c_(c) {}
  void ReloadCollectionGrid(int64_t) override {}
  void MediaChanged(int64_t) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaStateUpdated(int64_t, db::MediaState) override {}
  void MediaUploadProgressUpdated(int64_t, int64_t, int64_t) override {}
  void ReloadGrid() override {}
  void ScheduleReloadGrid() override {}
  // The view is copied into a string first because a string and a string_view can't be joined with
  // a plus sign.
  void SyncNavigationRoute(std::string_view route) override { c_.add("grid " + std::string(route)); }
  void OpenViewerAndNavigateAtMedia(int64_t id) override { c_.add("viewer " + std::to_string(id)); }

 private:
  Calls& c_;
};

// A search bar's filters of the types the widget routes name; searches are recorded.
class recordingSearchBar final : public viewmodels::SearchBarDelegate {
 public:
  explicit recordingSearchBar(Calls& c) : c_(c) {}
  std::vector<viewmodels::SearchBarItemData> GetSearchAutocomplete(const Context&, const std::string&) override {
    return {};
  }
  // Gives the search bar what it needs to turn a route back into a query: with these two entries
  // "/maingrid/liked" leads to a search for "builtin:query_liked", while plain "/maingrid" matches
  // neither and searches for the empty query.
  std::vector<viewmodels::SearchBarItemData> GetSearchFilter() override {
    return {{"liked", "Liked", "builtin:query_liked"}, {"on_this_day", "On this day", "builtin:query_on_this_day"}};
  }
  void SearchRequested(const std::string& query) override { c_.add("search " + query); }

 private:
  Calls& c_;
};

// A grid delegate over the core's parts, as a host with a grid attaches one.
std::shared_ptr<gridDelegate> newGridDelegate(OrvantaCore& core) {
  // Shared ownership because the grid view model takes its delegate as a shared pointer. The
  // delegate itself holds plain references into the core, so the core must outlive every copy of
  // the pointer.
  return std::make_shared<gridDelegate>(core, CoreAccess::Runtime(core), CoreAccess::Settings(core),
                                        CoreAccess::Albums(core), CoreAccess::Cache(core), CoreAccess::MediaFiles(core));
}

// A core over the logged-in library, offline so that no sync pass touches the rows a test reads,
// with own and received media and cached pictures.
class GridDelegatesTest : public MediaCoreTest {
 protected:
  // Renders one real 64x48 picture for the whole suite, since starting ffmpeg for each test would
  // be slow. The tests share it and must leave it in place; they use it as the local file of
  // seeded photos.
  static void SetUpTestSuite() {
    media_ = new temp_dir_testing::TempDir("delegates_grid_media");
    platform::tools_testing::MustRun("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48",
                                                "-frames:v", "1", media_->Join("photo.jpg")});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    MediaCoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // lines below would go on to dereference a core that may never have been built.
    if (HasFatalFailure()) return;
    platform->offline = true;
    // These delegates are instances of the test's own, beside those the core attached to its view
    // models. That works because they keep no state; both sets act on the same areas.
    grid = std::make_unique<gridDelegate>(*core, CoreAccess::Runtime(*core), CoreAccess::Settings(*core),
                                          CoreAccess::Albums(*core), CoreAccess::Cache(*core),
                                          CoreAccess::MediaFiles(*core));
    widget = std::make_unique<widgetDelegate>(CoreAccess::Runtime(*core), CoreAccess::Cache(*core));
    app = std::make_unique<appDelegate>(CoreAccess::Runtime(*core), CoreAccess::Session(*core));
    albums = &CoreAccess::Albums(*core);
  }
  void TearDown() override {
    // The delegates hold references into the core, so they and the borrowed albums pointer are let
    // go before the base class takes its own parts down.
    albums = nullptr;
    app.reset();
    widget.reset();
    grid.reset();
    MediaCoreTest::TearDown();
  }

  // A medium of another account, received through a share.
  int64_t Foreign(int64_t owner) {
    // The second id is derived from the owner, so owner 77 gives 977: two foreign media never
    // share one, and they stay clear of the small numbers used for own media.
    const int64_t id = Seed(kPhoto, std::nullopt, 900 + owner);
    Exec("PRAGMA foreign_keys = OFF");
    Exec(fmt::format("UPDATE media SET from_share = 1, owner_id = {} WHERE id = {}", owner, id));
    Exec("PRAGMA foreign_keys = ON");
    return id;
  }
  // Puts a file in the file cache under key; its path.
  std::string Cache(const cache::Key& key) {
    // The path comes from the same file cache the delegates look in, so a file written here is
    // found under the same key. Its content is no picture, which is enough because the lookups
    // under test answer a path.
    std::string path = lib->accessCache->Files()->keyToPath(key);
    // An output stream creates the file but not its directories; without this the write would fail
    // silently and the lookup would find nothing.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the path is returned.
    std::ofstream(path) << "cached";
    return path;
  }
  // A mark is the number of log lines so far, which is also the index of the next one. With 120
  // lines logged the mark is 120, and a search from it starts at the first new line. Take it after
  // seeding, or the setup's own lines count too.
  size_t Mark() { return lib->log.Lines().size(); }
  // The cache requests logged since the mark.
  std::vector<Req> RequestsSince(size_t from) { return core_testing::CacheRequestsIn(lib->log.Lines(), from); }
  // The log lines since the mark that contain text.
  std::vector<std::string> LinesSince(size_t from, std::string_view text) {
    std::vector<std::string> out;
    // Works on a copy of the log, so lines written by other threads during the loop can't disturb
    // it.
    std::vector<std::string> lines = lib->log.Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) out.push_back(lines[i]);
    }
    return out;
  }

  static temp_dir_testing::TempDir* media_;
  std::unique_ptr<gridDelegate> grid;
  std::unique_ptr<widgetDelegate> widget;
  std::unique_ptr<appDelegate> app;
  // Borrowed from the core for calls that go past the delegate, such as creating an album; never
  // deleted here.
  AlbumsArea* albums = nullptr;
};

temp_dir_testing::TempDir* GridDelegatesTest::media_ = nullptr;

// ---- App ----

TEST_F(GridDelegatesTest, NetworkChangesReachTheCoreThroughTheAppScreen) {
  auto vms = core->GetViewModels();
  ASSERT_TRUE(vms && vms->AppViewModel);
  // The cases share one core and depend on their order. The values 7 and -1 are no known
  // connectivity, so each expects what the case before it left: 7 keeps "wifi", -1 keeps
  // "cellular".
  const std::vector<std::pair<int, std::string>> cases = {
      {WIFI, "wifi"}, {7, "wifi"}, {CELLULAR, "cellular"}, {-1, "cellular"}, {OFFLINE, "offline"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    ::AppEvent e;
    e.set_networkchanged(static_cast<NetworkConnectivity>(value));
    // Goes through the core's own app view model instead of the fixture's delegate, which also
    // proves that the core attached one.
    vms->AppViewModel->HandleEvent(e);
    EXPECT_EQ(CoreAccess::LastConnectionType(*core), want);
  }
}

TEST_F(GridDelegatesTest, OpenShareHandsTheLinkToTheReceiveShareScreenOnATaskOfItsOwn) {
  auto vms = core->GetViewModels();
  ASSERT_TRUE(vms && vms->ReceiveShareViewModel);
  app->OpenShare("https://example.test/s/abc#pw");
  // OpenShare returns before its task has run, so rendering without this wait could still show the
  // state from before the link was handed over.
  ASSERT_TRUE(CoreAccess::WaitForAsyncCalls(*core, gate_testing::kWaitLimit));
  // The screen got the link and loaded it through the core's share delegate: the address is no
  // share the service knows, so the load ends in an error.
  auto state = vms->ReceiveShareViewModel->Render();
  EXPECT_EQ(state->phase(), RECEIVE_SHARE_PHASE_ERROR);
  // The part after the "#" must survive as well: the screen holds the link exactly as it was
  // given.
  EXPECT_EQ(state->shareurl(), "https://example.test/s/abc#pw");

  // Closed but not destroyed, so the references in the delegate still hold for the late call. The
  // count below covers the whole log: exactly one line means the first call logged no such error.
  ASSERT_OK(core->Close());
  app->OpenShare("https://example.test/s/late");
  EXPECT_THAT(lib->log.LinesWith("could not open share"), SizeIs(1));
}

TEST_F(GridDelegatesTest, AWidgetTapOpensTheGridRouteOfItsQueryAndTheViewer) {
  Calls calls;
  auto vms = core->GetViewModels();
  ASSERT_TRUE(vms && vms->SearchBarViewModel);
  // The recorder is attached before the first call, so the empty list below shows that without a
  // grid the search bar is not told either.
  vms->SearchBarViewModel->SetDelegate(std::make_shared<recordingSearchBar>(calls));

  // Without a grid (the desktop) nothing happens.
  app->OpenWidgetMedia("builtin:query_liked", 5);
  EXPECT_THAT(calls.take(), IsEmpty());

  CoreAccess::SetGridViewModel(*core, std::make_shared<recordingGrid>(calls));
  struct Case {
    std::string query;
    int64_t id;
    std::vector<std::string> calls;
  };
  // Expected calls in order: search bar, grid, viewer. The first query is trimmed to
  // "builtin:query_liked", becomes "/maingrid/liked", and the search bar then searches for the
  // trimmed query. "builtin:query_hidden" has no route of its own and falls back to "/maingrid"
  // with an empty search. The ids 0 and -3 stop everything, even with a query that is known.
  const std::vector<Case> cases = {
      {"  builtin:query_liked\t", 5, {"search builtin:query_liked", "grid /maingrid/liked", "viewer 5"}},
      {"builtin:query_on_this_day",
       6,
       {"search builtin:query_on_this_day", "grid /maingrid/on_this_day", "viewer 6"}},
      {"builtin:query_hidden", 7, {"search ", "grid /maingrid", "viewer 7"}},
      {"", 8, {"search ", "grid /maingrid", "viewer 8"}},
      {"builtin:query_liked", 0, {}},
      {"builtin:query_liked", -3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.id));
    app->OpenWidgetMedia(c.query, c.id);
    EXPECT_EQ(calls.take(), c.calls);
  }
}

// ---- Widget ----

TEST_F(GridDelegatesTest, WidgetPicturesComeFromTheFileCacheWithoutRequests) {
  const int64_t cached = Seed(kPhoto, std::nullopt, 1);
  const int64_t bare = Seed(kPhoto, std::nullopt, 2);
  const std::string large = Cache(cache::NewPhotoRepKey("1920le", cached));
  Cache(cache::NewPhotoRepKey("150sq", bare));  // the wrong size for the widget
  const size_t mark = Mark();
  EXPECT_EQ(widget->GetMediaURL(cached), large);
  EXPECT_EQ(widget->GetMediaURL(bare), "");
  // No row has the id 424242; here and in the tests below it stands for an unknown medium. The
  // lookup answers an empty path for it, just as for a medium without the right picture.
  EXPECT_EQ(widget->GetMediaURL(424242), "");
  EXPECT_THAT(RequestsSince(mark), IsEmpty());
  EXPECT_TRUE(widget->IsLoggedIn());
}

TEST_F(GridDelegatesTest, TheWidgetScreenShowsCachedPicturesOfTheLibrary) {
  auto vms = core->GetViewModels();
  ASSERT_TRUE(vms && vms->WidgetViewModel);
  ::WidgetEvent refresh;
  refresh.set_refreshquery("");
  refresh.set_item_count(3);

  // On the library without media the delegate returns an empty list and no error, and the screen
  // turns that into "no_media". The event is handled before this call returns, so the state can be
  // rendered right away.
  ASSERT_OK(vms->WidgetViewModel->HandleEventWithContext(lib->ctx, refresh));
  EXPECT_EQ(vms->WidgetViewModel->Render()->error_message(), "no_media");

  const int64_t m = Seed(kPhoto, std::nullopt, 1);
  Cache(cache::NewPhotoRepKey("1920le", m));
  ASSERT_OK(vms->WidgetViewModel->HandleEventWithContext(lib->ctx, refresh));
  auto state = vms->WidgetViewModel->Render();
  EXPECT_EQ(state->error_message(), "");
  ASSERT_EQ(state->items_size(), 1);
  EXPECT_EQ(state->items(0).media_id(), m);
}

TEST_F(GridDelegatesTest, RandomWidgetMediaCarryDateAndCachedPictureAndAskForTheRest) {
  // The long date is written in the language of the translations, so the locale has to be fixed
  // before the label can be compared with English text.
  lib->di->Translations.Get()->SetLocale("en");
  const int64_t cached = Seed(kPhoto, std::nullopt, 1);
  const int64_t missing = Seed(kMotionPhoto, std::nullopt, 2);
  Seed(kVideo, std::nullopt, 3);  // never a widget picture
  // Both pictures get the same capture time and like. The candidates come in random order, and
  // equal values let the loop below check one label for either of them.
  Exec(fmt::format("UPDATE media SET ts = '2024-01-13 10:00:00+00:00', liked = 1 WHERE id IN ({}, {})", cached,
                   missing));
  const std::string large = Cache(cache::NewPhotoRepKey("1920le", cached));

  const size_t mark = Mark();
  auto got = widget->LoadRandomMedia(lib->ctx, "  builtin:query_liked ", 10);
  ASSERT_OK(got);
  ASSERT_THAT(*got, SizeIs(2));
  for (const auto& item : *got) {
    SCOPED_TRACE(item.ID);
    EXPECT_EQ(item.Label, "January 13, 2024");
    // The expected path is chosen by id and not by position, again because the order is random.
    // The medium without the picture stays in the list with an empty path, and its request is the
    // one checked after the loop.
    EXPECT_EQ(item.ImageURL, item.ID == cached ? large : "");
  }
  EXPECT_THAT(RequestsSince(mark), ElementsAre(Req{missing, "large", false}));

  // Nothing asked for, or nothing found: no list and no error.
  auto none = widget->LoadRandomMedia(lib->ctx, "", 0);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
  auto empty = widget->LoadRandomMedia(lib->ctx, "builtin:query_hidden", 5);
  ASSERT_OK(empty);
  EXPECT_THAT(*empty, IsEmpty());

  // The repository's failure comes back unchanged.
  auto [cancelled, cancel] = WithCancel(lib->ctx);
  cancel();
  auto failed = widget->LoadRandomMedia(cancelled, "", 5);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrorKind::Cancelled)) << failed.error().Text();
}

// ---- Grid: backup ----

TEST_F(GridDelegatesTest, AddToBackupQueuesInOrderUnlessEverythingIsBackedUp) {
  const int64_t a = Seed(kPhoto, std::nullopt, std::nullopt);
  const int64_t b = Seed(kPhoto, std::nullopt, std::nullopt);
  // The value -6 is the stored form of NotQueued. Both rows start from it, so a change to Queued
  // can only come from the calls below.
  Exec("UPDATE media SET state = -6, remote_id = NULL");
  auto states = [&] { return std::vector<db::MediaState>{Row(a).State, Row(b).State}; };

  // "manual" (nothing stored): the first failure ends the queueing and starts no upload.
  EXPECT_FALSE(grid->AutomaticBackup());
  size_t mark = Mark();
  // The unknown id sits between two good ones on purpose. The first is queued, the second fails
  // and ends the run, the third is never reached. What was queued before the failure stays queued;
  // nothing is rolled back.
  Error err = grid->AddToBackup({a, 424242, b});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("could not find media with id: 424242"));
  EXPECT_EQ(states(), (std::vector<db::MediaState>{db::MediaState::Queued, db::MediaState::NotQueued}));
  EXPECT_THAT(LinesSince(mark, "called StartUploads"), IsEmpty());

  EXPECT_OK(grid->AddToBackup({b}));
  EXPECT_EQ(states(), (std::vector<db::MediaState>{db::MediaState::Queued, db::MediaState::Queued}));
  // Still counted from the mark before the failed call, so this one line belongs to the second
  // call alone.
  EXPECT_THAT(LinesSince(mark, "called StartUploads"), SizeIs(1));

  // "all": nothing is queued and nothing fails.
  ASSERT_OK(Repo()->SetBackupMode(lib->ctx, "all"));
  EXPECT_TRUE(grid->AutomaticBackup());
  // The first medium was queued above. It has to go back to NotQueued, or its state after the next
  // call would prove nothing.
  Exec(fmt::format("UPDATE media SET state = -6 WHERE id = {}", a));
  mark = Mark();
  // The same list failed in manual mode. That it now succeeds, unknown id included, shows the ids
  // are not even looked up.
  EXPECT_OK(grid->AddToBackup({a, 424242}));
  EXPECT_EQ(Row(a).State, db::MediaState::NotQueued);
  EXPECT_THAT(LinesSince(mark, "called AddToBackupBulk"), IsEmpty());
  EXPECT_THAT(LinesSince(mark, "called StartUploads"), IsEmpty());
}

TEST_F(GridDelegatesTest, BackupItemStartsTheGridSyncOnlyAfterQueueing) {
  const int64_t a = Seed(kPhoto, std::nullopt, std::nullopt);
  Exec("UPDATE media SET state = -6, remote_id = NULL");
  size_t mark = Mark();
  grid->BackupItem(424242);
  // Exactly one line must match and carry both the level and the cause. BackupItem returns
  // nothing, so the log is the one place where its failure can be seen.
  EXPECT_THAT(LinesSince(mark, "failed to add item to backup"),
              ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr("could not find media with id: 424242"))));
  EXPECT_THAT(LinesSince(mark, "called StartGridRemoteSync"), IsEmpty());

  mark = Mark();
  grid->BackupItem(a);
  EXPECT_EQ(Row(a).State, db::MediaState::Queued);
  EXPECT_THAT(LinesSince(mark, "called StartGridRemoteSync"), SizeIs(1));
  EXPECT_THAT(LinesSince(mark, "failed to add item to backup"), IsEmpty());
}

// ---- Grid: media actions and album edits ----

TEST_F(GridDelegatesTest, MediaActionsChangeTheLibraryAsTheCoreDoes) {
  const int64_t m = Seed(kPhoto, std::nullopt, 10);
  struct Case {
    std::string name;
    std::function<Error()> act;
    std::function<void(const db::Medium&)> check;
  };
  // One medium goes through all cases in this order, and each change is undone by the case after
  // it: like then unlike, trash then untrash. Removing the position needs the one set just before.
  // Deletion comes last, because it leaves the row in the state Deleted, from which the other
  // cases don't start.
  const std::vector<Case> cases = {
      {"like", [&] { return grid->LikeItems({m}); }, [](const db::Medium& r) { EXPECT_EQ(r.Liked, 1); }},
      {"unlike", [&] { return grid->UnLikeItems({m}); }, [](const db::Medium& r) { EXPECT_EQ(r.Liked, 0); }},
      {"hide", [&] { return grid->HideItems({m}); }, [](const db::Medium& r) { EXPECT_EQ(r.Hidden, 1); }},
      {"unhide", [&] { return grid->UnHideItems({m}); }, [](const db::Medium& r) { EXPECT_EQ(r.Hidden, 0); }},
      {"trash", [&] { return grid->TrashItems({m}); },
       [](const db::Medium& r) { EXPECT_EQ(r.State, db::MediaState::Trashed); }},
      {"untrash", [&] { return grid->UnTrashItems({m}); },
       [](const db::Medium& r) { EXPECT_EQ(r.State, db::MediaState::Uploaded); }},
      {"description", [&] { return grid->UpdateDescription(m, "  at the lake "); },
       [](const db::Medium& r) {
         // Two checks in one: the read succeeded, and it gave a record. A failed ASSERT leaves
         // just this lambda, so the remaining cases still run.
         auto md = r.GetMetaData();
         ASSERT_TRUE(md && *md);
         EXPECT_EQ((*md)->Description, "at the lake");
       }},
      {"gps", [&] { return grid->UpdateGPS(m, 48.5, 16.25); },
       [](const db::Medium& r) {
         auto md = r.GetMetaData();
         ASSERT_TRUE(md && *md && (*md)->GpsCoords);
         EXPECT_EQ((*md)->GpsCoords->Latitude, 48.5);
         EXPECT_EQ((*md)->GpsCoords->Longitude, 16.25);
       }},
      {"remove gps", [&] { return grid->RemoveGPS(m); },
       [](const db::Medium& r) {
         auto md = r.GetMetaData();
         ASSERT_TRUE(md && *md);
         EXPECT_FALSE((*md)->GpsCoords);
       }},
      {"timestamp", [&] { return grid->UpdateTimestamp(m, 1700000000); },
       [](const db::Medium& r) {
         ASSERT_TRUE(r.Ts);
         EXPECT_EQ(r.Ts->Unix(), 1700000000);
       }},
      {"delete", [&] { return grid->DeleteItem(m); },
       [](const db::Medium& r) { EXPECT_EQ(r.State, db::MediaState::Deleted); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_OK(c.act());
    // The row is read anew after each action, so the check sees what was stored and not what the
    // delegate holds.
    c.check(Row(m));
  }

  // The core's refusal comes back unchanged.
  Error tooLong = grid->UpdateDescription(m, std::string(2001, 'x'));
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong.Text(), "description exceeds maximum length");
}

TEST_F(GridDelegatesTest, AlbumEditsChangeTheMembershipsAndCover) {
  const int64_t a = Seed(kPhoto, std::nullopt, 11);
  const int64_t b = Seed(kPhoto, std::nullopt, 12);
  const int64_t c = Seed(kPhoto, std::nullopt, 13);
  auto album = albums->CreateCollection("Trip");
  ASSERT_OK(album);
  const int64_t id = album->Id;
  // Reads the member count afresh on each call. A lambda that returns a value can't use ASSERT, so
  // a failed read is reported and answered with -1, which no expected count equals.
  auto members = [&] {
    auto got = albums->GetCollection(id);
    EXPECT_OK(got);
    return got ? got->ItemCount : -1;
  };

  EXPECT_FALSE(grid->MediaItemHasCollections(a));
  ASSERT_OK(grid->AddToCollectionBulk(id, {a, b, c}));
  EXPECT_EQ(members(), 3);
  EXPECT_TRUE(grid->MediaItemHasCollections(b));
  // Nobody has chosen a cover yet: the first medium added to the empty album became it.
  EXPECT_EQ(Repo()->GetCollectionById(lib->ctx, id)->CoverMediaID, a);

  ASSERT_OK(grid->SetCollectionCover(id, c));
  EXPECT_EQ(Repo()->GetCollectionById(lib->ctx, id)->CoverMediaID, c);

  ASSERT_OK(grid->RemoveFromCollection(id, a));
  EXPECT_EQ(members(), 2);
  EXPECT_FALSE(grid->MediaItemHasCollections(a));
  ASSERT_OK(grid->RemoveFromCollectionBulk(id, {b, c}));
  EXPECT_EQ(members(), 0);

  // The album operations' refusals come back unchanged.
  Error notMember = grid->SetCollectionCover(id, a);
  ASSERT_TRUE(notMember);
  EXPECT_EQ(notMember.Text(), "item is not part of the collection: " + std::to_string(id));
  // CreateCollection makes an album of one's own, so the row is rewritten to look like a received
  // one without write permission.
  Exec(fmt::format("UPDATE collection SET received_share = 1, permission = 0 WHERE id = {}", id));
  Error readOnly = grid->AddToCollectionBulk(id, {a});
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(readOnly.Text(), "cannot add media to read-only collection: " + std::to_string(id));
}

TEST_F(GridDelegatesTest, OnlyAReceivedAlbumWithPermissionZeroIsReadOnly) {
  struct Case {
    std::string name;
    bool received;
    // Kept as text that goes straight into the statement, so that a case can store NULL as well as
    // a number.
    std::string permission;  // SQL value
    viewmodels::CollectionPermissions want;
  };
  // The expected pair is CanModify, then IsReceivedShare. A stored 0 blocks changes, while NULL on
  // a received album does not: a missing permission counts as writable. An unknown album, checked
  // after the loop, gives false for both and so differs from an own album.
  const std::vector<Case> cases = {
      {"own", false, "NULL", {true, false}},
      {"received read-only", true, "0", {false, true}},
      {"received writable", true, "1", {true, true}},
      {"received without permission", true, "NULL", {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto album = albums->CreateCollection(c.name);
    ASSERT_OK(album);
    Exec(fmt::format("UPDATE collection SET received_share = {}, permission = {} WHERE id = {}", c.received ? 1 : 0,
                     c.permission, album->Id));
    const auto got = grid->GetCollectionPermissions(album->Id);
    EXPECT_EQ(got.CanModify, c.want.CanModify);
    EXPECT_EQ(got.IsReceivedShare, c.want.IsReceivedShare);
  }
  const auto unknown = grid->GetCollectionPermissions(424242);
  EXPECT_FALSE(unknown.CanModify);
  EXPECT_FALSE(unknown.IsReceivedShare);
}

// ---- Grid: the viewer's lookups ----

TEST_F(GridDelegatesTest, ItemInfoNamesTheOwnerOfAnotherAccountsMedium) {
  const int64_t own = Seed(kPhoto, std::nullopt, 20);
  Exec(fmt::format("UPDATE media SET liked = 1, hidden = 1, state = 2 WHERE id = {}", own));
  // The blanks are deliberate. " Ann", a blank and "Lee  " join to " Ann Lee  " and are trimmed to
  // "Ann Lee"; an empty first name leaves " Solo", trimmed to "Solo". Owner 79 gets no row, which
  // is the case of a name that can't be found.
  Exec("INSERT INTO user (remote_id, first_name, last_name) VALUES (77, ' Ann', 'Lee  '), (78, '', 'Solo')");
  const int64_t known = Foreign(77);
  const int64_t lastOnly = Foreign(78);
  const int64_t unknown = Foreign(79);

  const auto mine = grid->GetItem(own);
  EXPECT_TRUE(mine.Liked);
  EXPECT_TRUE(mine.Hidden);
  EXPECT_EQ(mine.State, db::MediaState::Trashed);
  EXPECT_TRUE(mine.OwnedByMe);
  EXPECT_EQ(mine.UploadedByName, "");

  struct Case {
    int64_t id;
    std::string name;
  };
  for (const Case& c : {Case{known, "Ann Lee"}, Case{lastOnly, "Solo"}, Case{unknown, ""}}) {
    SCOPED_TRACE(c.id);
    const auto got = grid->GetItem(c.id);
    EXPECT_FALSE(got.OwnedByMe);
    EXPECT_EQ(got.State, db::MediaState::Uploaded);
    EXPECT_EQ(got.UploadedByName, c.name);
  }

  const auto none = grid->GetItem(424242);
  EXPECT_FALSE(none.Liked || none.Hidden || none.OwnedByMe);
  // An unknown medium must not look like an uploaded one: its state stays Unset, where the foreign
  // media above report Uploaded.
  EXPECT_EQ(none.State, db::MediaState::Unset);
  EXPECT_EQ(none.UploadedByName, "");
}

TEST_F(GridDelegatesTest, MetaDataAndLabelsForTheViewer) {
  const int64_t m = Seed(kPhoto, std::nullopt, 21);
  ASSERT_OK(grid->UpdateGPS(m, 48.5, 16.25));
  ASSERT_OK(grid->UpdateTimestamp(m, 1700000000));
  ASSERT_OK(grid->UpdateDescription(m, "lake"));

  auto md = grid->GetMetaData(m);
  ASSERT_TRUE(md);
  EXPECT_EQ(md->name(), "photo.jpg");
  EXPECT_EQ(md->description(), "lake");
  // The record passes on the item's own text. Second 1700000000 is 2023-11-14 22:13:20 in UTC; the
  // next check matches just that part and leaves the rest of the format open.
  EXPECT_EQ(md->timestamp(), core->GetItem(m)->Timestamp);
  EXPECT_THAT(md->timestamp(), HasSubstr("2023-11-14T22:13:20"));
  EXPECT_TRUE(md->hasgps());
  EXPECT_EQ(md->gpslatitude(), 48.5);
  EXPECT_EQ(md->gpslongitude(), 16.25);
  EXPECT_EQ(md->gpscoordinates(), (GPSCoordinates{.Lat = 48.5, .Long = 16.25}.FormattedString()));

  ASSERT_OK(grid->RemoveGPS(m));
  md = grid->GetMetaData(m);
  ASSERT_TRUE(md);
  EXPECT_FALSE(md->hasgps());
  EXPECT_EQ(md->gpscoordinates(), "");

  // An unknown medium: an empty record, never none.
  auto unknown = grid->GetMetaData(424242);
  ASSERT_TRUE(unknown);
  // A message that serialises to zero bytes has no field set, so this one check covers all fields,
  // including those added later.
  EXPECT_EQ(unknown->ByteSizeLong(), 0u);

  ASSERT_OK(lib->repo->InsertSearchLabelsForMedium(
      lib->ctx, m,
      {db::MediumLabel{.Language = i18n::kLanguageAny, .LabelType = 1, .Text = "Vienna", .Visible = true}}));
  const auto labels = grid->GetViewerLabels(m);
  ASSERT_THAT(labels, SizeIs(1));
  EXPECT_GT(labels[0].ID, 0);
  EXPECT_EQ(labels[0].Type, 1);
  EXPECT_EQ(labels[0].Value, "Vienna");
  EXPECT_THAT(grid->GetViewerLabels(424242), IsEmpty());
  // Makes the next read fail for a medium that had a label a moment ago, so the empty answer comes
  // from the failure. It has to be the last step, as no label can be read afterwards.
  Exec("DROP TABLE search_label_media");
  EXPECT_THAT(grid->GetViewerLabels(m), IsEmpty()) << "a failed read gives no labels";
}

TEST_F(GridDelegatesTest, PageSourcesPreferTheLocalFileThenTheCacheAndRequestNothing) {
  const std::string photoPath = media_->Join("photo.jpg");
  const int64_t local = Seed(kPhoto, photoPath, std::nullopt);
  const int64_t cached = Seed(kMotionPhoto, std::nullopt, 30);
  const std::string large = Cache(cache::NewPhotoRepKey("1920le", cached));
  const int64_t uncached = Seed(kPhoto, std::nullopt, 31);
  const int64_t videoNoAddress = Seed(kVideo, std::nullopt, std::nullopt);
  const int64_t other = Seed(5, std::nullopt, 32);

  struct Case {
    std::string name;
    int64_t id;
    viewmodels::ViewerPageSource want;
  };
  // The expected values are type, loading, locator and duration. The photo with neither a local
  // file nor a cached picture is loading; the video has no service id and the platform is offline,
  // so its address is empty and it is loading too. Type 5 has no locator either but is not
  // loading, since nothing will arrive for it.
  const std::vector<Case> cases = {
      {"local photo", local, {kPhoto, false, photoPath, ""}},
      {"cached motion photo", cached, {kMotionPhoto, false, large, ""}},
      {"uncached photo", uncached, {kPhoto, true, "", ""}},
      {"video without address", videoNoAddress, {kVideo, true, "", ""}},
      {"other type", other, {5, false, "", ""}},
      {"unknown", 424242, {0, true, "", ""}},
  };
  const size_t mark = Mark();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = grid->GetViewerPageSource(c.id);
    EXPECT_EQ(got.MediaType, c.want.MediaType);
    EXPECT_EQ(got.Loading, c.want.Loading);
    EXPECT_EQ(got.MediaLocator, c.want.MediaLocator);
    EXPECT_EQ(got.Duration, c.want.Duration);
  }
  EXPECT_THAT(RequestsSince(mark), IsEmpty());

  // A video with a service id plays from the loopback media service while online.
  platform->offline = false;
  const int64_t video = Seed(kVideo, std::nullopt, 33);
  const auto playable = grid->GetViewerPageSource(video);
  EXPECT_FALSE(playable.Loading);
  // The address is asked for a second time here and must be the same, so it may not change from
  // one call to the next.
  EXPECT_EQ(playable.MediaLocator, core->GetVideoUrl(video));
  EXPECT_THAT(playable.MediaLocator, Not(IsEmpty()));
}

// ---- Grid: pictures and cache requests ----

TEST_F(GridDelegatesTest, ThumbnailsAreReadFromTheCacheAndRequestedOnDemand) {
  const int64_t cached = Seed(kPhoto, std::nullopt, 40);
  const int64_t bare = Seed(kPhoto, std::nullopt, 41);
  const std::string square = Cache(cache::NewPhotoRepKey("150sq", cached));
  Cache(cache::NewPhotoRepKey("1920le", bare));  // the wrong size for the grid
  const size_t mark = Mark();
  EXPECT_EQ(grid->GetMediaUrl(cached), square);
  EXPECT_EQ(grid->GetMediaUrl(bare), "");
  EXPECT_THAT(RequestsSince(mark), IsEmpty());

  grid->RequestCache(bare);
  // The request uses the host's name "thumb_square" for the picture that the cache files under
  // "150sq", just as "large" goes with "1920le".
  EXPECT_THAT(RequestsSince(mark), ElementsAre(Req{bare, "thumb_square", false}));
}

TEST_F(GridDelegatesTest, PrefetchAsksForTheLargePictureOfPhotosNotAtHand) {
  const int64_t uncached = Seed(kPhoto, std::nullopt, 50);
  const int64_t cached = Seed(kMotionPhoto, std::nullopt, 51);
  Cache(cache::NewPhotoRepKey("1920le", cached));
  const int64_t local = Seed(kPhoto, media_->Join("photo.jpg"), std::nullopt);
  const int64_t video = Seed(kVideo, std::nullopt, 52);
  const int64_t stale = Seed(kPhoto, media_->Join("gone.jpg"), 53);

  const size_t mark = Mark();
  // Of the six ids two lead to a request: the uncached photo and the one whose local file is
  // missing. The cached picture, the local photo, the video and the unknown id lead to none.
  // Requests are expected in the order of this list. The last id is typed because all elements of
  // the list must have one type.
  for (int64_t id : {uncached, cached, local, video, stale, int64_t{424242}}) grid->PrefetchViewerMedia(id);
  EXPECT_THAT(RequestsSince(mark), ElementsAre(Req{uncached, "large", false}, Req{stale, "large", false}));
  EXPECT_FALSE(Row(stale).LocalReference) << "the stale reference is cleared first";
  EXPECT_EQ(Row(local).LocalReference, media_->Join("photo.jpg"));
}


// ---- The host's grid behind the hub's adapters ----

TEST_F(GridDelegatesTest, TheRealGridFollowsTheReportsTheHubSendsThroughItsAdapters) {
  const int64_t a = Seed(kPhoto, std::nullopt, 51);
  const int64_t b = Seed(kPhoto, std::nullopt, 52);
  const int64_t c = Seed(kPhoto, std::nullopt, 53);
  // Built over the core's own repository, so the grid reads the very rows that the delegate
  // changes.
  auto vm = viewmodels::NewGridViewModel(Repo(), i18n::NewTranslations(), lib->log.logger);
  auto delegate = newGridDelegate(*core);
  vm->SetDelegate(delegate);
  const std::shared_ptr<GridViewModel> adapter = GridViewModelOf(vm);
  ASSERT_TRUE(adapter);
  EXPECT_FALSE(GridViewModelOf(nullptr));
  // Filed as the core files them for a host with a grid.
  auto hub = CoreAccess::Observer(*core);
  hub->RegisterGridObserver(std::make_shared<gridMediaChangedObserver>(adapter, nullptr));
  hub->RegisterCollectionObserver(std::make_shared<gridCollectionChangedObserver>(adapter));
  CoreAccess::SetGridViewModel(*core, adapter);

  viewmodels::view_model_testing::StateRecorder<GridViewSnapshot> rec(*vm);  // loads the timeline
  vm->SetInView(0, 5);
  // Renders anew on each call and looks for the medium among the entries in view. An empty answer
  // means it is not shown, which is how the test sees a medium leave the timeline. The state is
  // kept in a variable so that the entries stay valid during the loop.
  auto item = [&](int64_t id) -> std::optional<InViewItem> {
    const auto state = vm->Render();
    for (const auto& e : state->entries()) {
      if (e.has_media() && e.media().id() == id) return e.media();
    }
    return std::nullopt;
  };
  ASSERT_TRUE(item(a) && item(b) && item(c));
  // Each full load of the timeline logs one such query, so the count tells a patch from a reload:
  // unchanged after a like, one more after a hide. The blank at the end keeps longer query names
  // out.
  auto structureQueries = [&] { return lib->log.LinesWith("name=GetGridStructure ").size(); };
  const size_t loads = structureQueries();

  // A like patches the item; a hide takes it out of the timeline with a reload.
  ASSERT_OK(delegate->LikeItems({a}));
  // Checked without waiting: the hub's report has reached the grid by the time LikeItems returns.
  EXPECT_TRUE(item(a)->liked());
  EXPECT_EQ(structureQueries(), loads);
  ASSERT_OK(delegate->HideItems({b}));
  EXPECT_FALSE(item(b));
  EXPECT_EQ(structureQueries(), loads + 1);

  // Upload steps and progress patch; the upload's end reloads.
  hub->Uploading(c);
  EXPECT_EQ(item(c)->icon(), UPLOADING);
  EXPECT_EQ(item(c)->uploadprogress(), 0);
  // Sent 30 of 60 bytes or units, shown as a percentage: 30 * 100 / 60 = 50.
  hub->UploadProgress(c, 30, 60);
  EXPECT_EQ(item(c)->uploadprogress(), 50);
  hub->Uploaded(c);
  EXPECT_EQ(item(c)->icon(), UPLOADED);
  // The value -1 means that no upload is running, as distinct from the 0 shown above when one has
  // just begun.
  EXPECT_EQ(item(c)->uploadprogress(), -1);
  EXPECT_EQ(structureQueries(), loads + 2);

  // A thumbnail put in the cache reaches the grid, rendered by its coalescing notifier.
  viewmodels::wait_testing::StateWaiter<GridViewSnapshot> waiter(*vm);
  // Taken before the report. The render comes later from another thread of control, and a count
  // read after the report might already include it, leaving the wait below with nothing to see.
  const size_t renders = rec.Count();
  const std::string square = Cache(cache::NewPhotoRepKey("150sq", a));
  hub->ItemCached(a, square);
  ASSERT_TRUE(waiter.WaitFor([&](const GridViewSnapshot&) { return rec.Count() > renders; }));
  EXPECT_EQ(item(a)->thumbnailurl(), square);

  // An album shown through the adapter reloads when media are added to it.
  auto album = albums->CreateCollection("Trip");
  ASSERT_OK(album);
  // The new album is empty, so a total of 0 proves that the grid left the timeline. The medium
  // found after the next call can then only have come from a reload of the album.
  adapter->SyncNavigationRoute("/album/" + std::to_string(album->Id));
  EXPECT_EQ(vm->Render()->totalcount(), 0);
  ASSERT_OK(delegate->AddToCollectionBulk(album->Id, {a}));
  EXPECT_TRUE(item(a));
  EXPECT_TRUE(adapter->BlurHidden());
  EXPECT_TRUE(rec.Unchanged());
}

// The viewer acts through the core's delegate: the rows change, and the hub's reports come back
// through the grid to the viewer, which leaves a medium that no longer belongs to the timeline.
TEST_F(GridDelegatesTest, ViewerActionsChangeTheRowsAndTheReportsMoveTheViewer) {
  for (int64_t remote : {61, 62, 63}) Seed(kPhoto, std::nullopt, remote);
  auto vm = viewmodels::NewGridViewModel(Repo(), i18n::NewTranslations(), lib->log.logger);
  vm->SetDelegate(newGridDelegate(*core));
  const std::shared_ptr<GridViewModel> adapter = GridViewModelOf(vm);
  CoreAccess::Observer(*core)->RegisterGridObserver(std::make_shared<gridMediaChangedObserver>(adapter, nullptr));
  CoreAccess::SetGridViewModel(*core, adapter);
  vm->SetHandler([](const viewmodels::GridViewModel::State&) {});
  std::vector<int64_t> media;
  const auto shown = vm->Render();
  for (const auto& e : shown->entries()) {
    // Entries without a medium are skipped. The ids are collected in display order, so neighbours
    // in this list are neighbours in the viewer, whichever order the timeline uses.
    if (e.has_media()) media.push_back(e.media().id());
  }
  ASSERT_THAT(media, SizeIs(3));
  auto viewer = viewmodels::NewViewerViewModel(vm);
  viewmodels::wait_testing::StateWaiter<ViewerState> waiter(*viewer);
  auto send = [&](const std::function<void(ViewerEvent&)>& fill) {
    ViewerEvent e;
    fill(e);
    viewer->HandleEvent(e);
  };

  // The middle one of three is opened because it has a neighbour on both sides; the steps below
  // use up first the one after it, then the one before.
  send([&](ViewerEvent& e) { e.set_openitem(media[1]); });
  ASSERT_TRUE(waiter.WaitFor([&](const ViewerState& s) { return s.hasprevious() && s.hasnext(); }));

  // A like is stored and comes back as the shown flag.
  send([](ViewerEvent& e) { e.set_performaction(VIEWER_ACTION_TOGGLE_LIKE); });
  ASSERT_TRUE(waiter.WaitFor([&](const ViewerState& s) { return s.currentpage().isliked(); }));
  EXPECT_EQ(Row(media[1]).Liked, 1);

  // Hidden, it leaves the timeline: the viewer moves on to the next medium.
  send([](ViewerEvent& e) { e.set_performaction(VIEWER_ACTION_TOGGLE_HIDE); });
  // The viewer works asynchronously, so each step waits for the state it leads to before the row
  // is read or the next event sent. Sent too early, the trash action below would hit the medium
  // just hidden.
  ASSERT_TRUE(waiter.WaitFor([&](const ViewerState& s) { return s.currentpage().mediaid() == media[2]; }));
  EXPECT_EQ(Row(media[1]).Hidden, 1);

  // The last one trashed: back to the first, whose capture time is then edited.
  send([](ViewerEvent& e) { e.set_performaction(VIEWER_ACTION_TOGGLE_TRASH); });
  // The current medium was the last, so there is no next one to move to, and the middle one is
  // already hidden. That leaves the first.
  ASSERT_TRUE(waiter.WaitFor([&](const ViewerState& s) { return s.currentpage().mediaid() == media[0]; }));
  EXPECT_EQ(Row(media[2]).State, db::MediaState::Trashed);
  send([](ViewerEvent& e) { e.set_updatetimestamp(1700000000); });
  ASSERT_TRUE(waiter.WaitFor([](const ViewerState& s) { return !s.metadata().timestamp().empty(); }));
  // A missing capture time falls back to a default value, so the comparison fails cleanly instead
  // of reading an empty optional.
  EXPECT_EQ(Row(media[0]).Ts.value_or(Time()).Unix(), 1700000000);
  vm->Close();
}

}  // namespace
}  // namespace orvanta::core
