/*
 * Drives App's events from the outside: a test changes a view model, the core or the library, and
 * then reads what the fixture's shell recorded. Start runs the start-up hook, and before it the
 * shell gets nothing, so tests set up earlier state first and clear the record when only later
 * events matter. Most tests run against a signed-in library; SignedOutEventTest switches the login
 * off. The events are compared by name and JSON value, where a null value and no value are
 * different things. The UploadRecordTest cases need no App and check the upload record's
 * conversion alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "core/core_testing.h"
#include "db/database.h"
#include "db/repo.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_json.h"
#include "desktop/app_testing.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "utils/executor.h"
#include "utils/wait_group.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/sync_view_model.h"
#include "viewmodels/upload_view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::desktop {
namespace {

using app_testing::AppTest;
using app_testing::Event;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

class EventTest : public AppTest {
 protected:
  // Asks the core each time, so a test can still change the view models after App has been closed.
  std::shared_ptr<core::ViewModels> vms() { return core->GetViewModels(); }
};

class SignedOutEventTest : public EventTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp, where a fixture builds what depends
  // on its options.
  SignedOutEventTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

// Runs the same five changes twice, before and after Start. The second pass sets the same values
// again, so a setter has to notify its handler even when the value stays as it was.
TEST_F(EventTest, EachViewModelChangeIsSentOnlyOnceTheShellIsReady) {
  struct Case {
    std::string event;
    std::function<void()> change;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"upload_viewmodel_changed", [&] { vms()->UploadViewModel->SetTotalItems(3); },
       [](const Json& v) {
         EXPECT_EQ(v["total_items"], 3);
         EXPECT_EQ(v["items"], Json::array());
       }},
      {"sync_viewmodel_changed", [&] { vms()->SyncViewModel->SetLastError(Error("disk full")); },
       [](const Json& v) { EXPECT_EQ(v["last_error"], "Error during sync: disk full"); }},
      {"login_viewmodel_changed", [&] { vms()->LoginViewModel->SetEnvironment("TEST"); },
       [](const Json& v) { EXPECT_EQ(v["currentEnvironment"], 1); }},
      {"initial_sync_viewmodel_changed", [&] { vms()->OnboardingViewModel->SetStageInProgress("media"); },
       [](const Json& v) {
         bool found = false;
         // The stage is found by its id, so the check does not depend on its place in the list;
         // status 1 is what SetStageInProgress gives it.
         for (const Json& s : v["stages"]) found |= s["id"] == "media" && s["status"] == 1;
         EXPECT_TRUE(found) << v.dump();
       }},
      {"app_navigation", [&] { vms()->AppViewModel->NavigateTo("/maingrid", "", false); },
       [](const Json& v) { EXPECT_EQ(v, "/maingrid"); }},
  };
  for (const Case& c : cases) c.change();
  // All five handlers have fired by now, but shell() was still null, and the events were dropped
  // rather than queued for Start.
  EXPECT_THAT(shell->Events(), IsEmpty()) << "nothing before the start-up hook";

  Start();
  for (const Case& c : cases) {
    shell->Clear();
    c.change();
    auto events = shell->Events();
    // One change must give exactly one event, so a handler that also set off another view model's
    // event would fail here. The assertion also guards the index below.
    ASSERT_THAT(events, SizeIs(1)) << c.event;
    EXPECT_EQ(events[0].name, c.event);
    ASSERT_TRUE(events[0].value) << c.event;
    c.check(*events[0].value);
  }
}

TEST_F(EventTest, AnUploadRunsEndSendsTheStoredStorageAndCountsOnce) {
  // The two figures are stored as text in the settings, and the event has to carry them as
  // numbers: "2048" becomes 2048, and "2 kB" in its readable form.
  ASSERT_OK(core->SetSetting("remoteStorageUsed", "2048"));
  ASSERT_OK(core->SetSetting("remoteStorageAvailable", "8192"));
  Start();
  // Collects the values of one event in the order sent; an event without a value is left out.
  const auto named = [&](const std::string& name) {
    std::vector<Json> out;
    for (const Event& e : shell->Events()) {
      if (e.name == name && e.value) out.push_back(*e.value);
    }
    return out;
  };
  auto upload = vms()->UploadViewModel;
  upload->SetRunning(true);
  upload->SetTotalItems(1);
  upload->AddItem(1, 0, -5, "a.jpg", "/p/a.jpg", 10);
  // State 1 is the uploaded state, so the only item is done while the run itself is not marked
  // finished. That alone must not send the storage figures.
  upload->SetItemState(1, 1);
  EXPECT_THAT(named("storage_state_changed"), IsEmpty()) << "not while the run goes on";
  upload->SetRunning(false);
  // The first SetFinished turns Finished from false to true and sends both events. The second
  // renders true again, which uploadRunFinished_ already holds, so it adds none.
  upload->SetFinished();
  upload->SetFinished();  // still finished: not again
  const auto storage = named("storage_state_changed");
  ASSERT_THAT(storage, SizeIs(1));
  EXPECT_EQ(storage[0]["StorageUsedBytes"], 2048);
  EXPECT_EQ(storage[0]["StorageUsedHuman"], "2 kB");
  ASSERT_THAT(named("media_info_changed"), SizeIs(1));
  // The item was added to the view model only, not to the library, so the stored counts know of
  // nothing left to upload.
  EXPECT_EQ(named("media_info_changed")[0]["NotUploaded"], 0);

  // Starting a new run clears the finished mark, so the next SetFinished is a fresh step from
  // false to true and the count goes from one to two.
  upload->SetTotalItems(2);
  upload->SetFinished();
  EXPECT_THAT(named("storage_state_changed"), SizeIs(2)) << "each run's end";
}

TEST_F(EventTest, TheAppRouteIsThePendingNavigationsEvenWhenEmptyElseTheInitialRoute) {
  Start();
  auto app = vms()->AppViewModel;
  app->NavigateTo("/login", "", true);
  // The route is empty but the navigation is pending, so App must not fall back to the initial
  // route "/onboarding" here.
  app->NavigateTo("", "", false);  // a pending navigation without a route: nothing
  app->HandleEvent([] {
    ::AppEvent e;
    // An event with an empty navigation route tells the view model that the navigation is done,
    // which takes the pending one away.
    e.set_navigationroute("");
    return e;
  }());  // done: no pending navigation, the initial route counts
  // Three changes give two events: "/login" becomes session_invalidated with null, the empty
  // pending route sends nothing, and the cleared one lets "/onboarding" through.
  EXPECT_THAT(shell->Events(),
              ElementsAre(Event{"session_invalidated", Json(nullptr)}, Event{"app_navigation", Json("/onboarding")}));
}

TEST_F(SignedOutEventTest, AnInitialLoginRouteSendsSessionInvalidated) {
  // Set to something other than PROD before Start, so that finding PROD afterwards proves the
  // start-up hook put it there.
  vms()->LoginViewModel->SetEnvironment("TEST");
  Start();
  EXPECT_EQ(shell->MinimumSize(), std::make_pair(660, 700));
  EXPECT_EQ(vms()->LoginViewModel->Render()->currentenvironment(), ::ENVIRONMENT_PROD) << "the start-up hook";
  // Drops what Start itself sent, as the hook's change of environment also reaches the page.
  shell->Clear();
  // The wake lock is only a means to change the app state. No navigation is pending, so the
  // initial route is used, which is "/login" when signed out.
  vms()->AppViewModel->SetWakeLockActive(true);
  EXPECT_THAT(shell->Events(), ElementsAre(Event{"session_invalidated", Json(nullptr)}));
}

// Leaves behind what an earlier session could have left: a known folder, a medium with three
// errors, an offline connection and the TEST environment. Building an App must then put each of
// them right.
TEST_F(SignedOutEventTest, NewAppPreparesThePlatformAndTheCore) {
  auto folder = core->AddSyncDirectory(lib->ctx, "/home/u/Pictures");
  ASSERT_TRUE(folder);
  ASSERT_OK(core->UpdateSyncDirectoryLastScan(lib->ctx, folder->ID, Time::Unix(1700000000, 0)));
  // Written straight into the table, as a queued medium (state -5) whose error count is already 3.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(
      lib->ctx,
      "INSERT INTO media (id, local_reference, type, state, file_name, error_count, error_message) "
      "VALUES (3, '/p/a.jpg', 0, -5, 'a.jpg', 3, 'broken')"));
  core->SetConnectionType("offline");
  ASSERT_OK(core->SetEnvironment("TEST"));

  // A second App over the same platform and core, so that NewApp runs now that the rows and
  // settings above exist.
  auto second = NewApp(lib->platform, core);
  ASSERT_TRUE(second) << second.error().Text();
  // The platform must be told the folder's stored ID, path and last scan time, not just the path.
  EXPECT_THAT(lib->platform->Directories(),
              ElementsAre(platform::SyncDirectory{folder->ID, "/home/u/Pictures", Time::Unix(1700000000, 0)}));
  EXPECT_EQ(vms()->SettingsViewModel->Render()->connection_type(), "wifi");
  EXPECT_EQ(core->GetEnvironment(), "PROD");
  // Starts at -1, so the 0 expected below can only come from the row that was read.
  int64_t errors = -1;
  ASSERT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT error_count FROM media WHERE id = 3").Scan(errors));
  EXPECT_EQ(errors, 0);
}

TEST_F(EventTest, TheCoresCallbacksAndTaskProgressSendTheirEvents) {
  Start();
  // App and the observer send the same event names. The numbers differ (4 and 1 against 5 and 2)
  // so that the list below shows which of them sent what.
  auto observer = app->newTaskObserver();
  app->SetTotal(4);
  app->SetFinished(1);
  app->SetMessage("Downloading");
  observer->SetTotal(5);
  observer->SetFinished(2);
  observer->SetMessage("finished");
  app->SessionInvalidated();
  app->IsOnline();
  app->MediaInfoChanged(core::MediaInfo{.Photos = 1, .Videos = 2, .LivePhotos = 3, .NotUploaded = 4});
  // Only two fields are set; the event must still carry all five, with the others as 0 or an empty
  // text.
  app->StorageInfoChanged(core::StorageInfo{.StorageUsedPercent = 0.5, .StorageUsedHuman = "1 GB"});
  EXPECT_THAT(
      shell->Events(),
      ElementsAre(
          Event{"set_total", Json(4)}, Event{"set_finished", Json(1)}, Event{"set_message", Json("Downloading")},
          Event{"set_total", Json(5)}, Event{"set_finished", Json(2)}, Event{"set_message", Json("finished")},
          Event{"session_invalidated", std::nullopt}, Event{"online_changed", Json(true)},
          Event{"media_info_changed", Json({{"Photos", 1}, {"Videos", 2}, {"LivePhotos", 3}, {"NotUploaded", 4}})},
          Event{"storage_state_changed", Json({{"StorageUsedPercent", 0.5},
                                               {"StorageAvailableBytes", 0},
                                               {"StorageUsedBytes", 0},
                                               {"StorageAvailableHuman", ""},
                                               {"StorageUsedHuman", "1 GB"}})}));
  // A number without a JSON form sends nothing.
  shell->Clear();
  // The codec refuses NaN, so StorageInfoChanged stops before emit and the only trace is the log
  // line looked for below.
  app->StorageInfoChanged({.StorageUsedPercent = std::numeric_limits<double>::quiet_NaN()});
  EXPECT_THAT(shell->Events(), IsEmpty());
  bool logged = false;
  for (const std::string& l : lib->log.Lines()) logged |= l.find("cannot send storage info") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The sync status line and its last error are sent again whenever what they show changes: a
// failed medium left out, and the language chosen in the window.
TEST_F(EventTest, TheStatusLineFollowsAnIgnoredFailureAndTheChosenLanguage) {
  // The medium is queued and then given an upload error, which makes it count as failed on the
  // status line.
  auto row = lib->repo->InsertNotImported(lib->ctx, "/p/refused.jpg", "refused.jpg", Time::Unix(1500000000), 0,
                                          db::MediaState::Queued, "", {}, false, false);
  ASSERT_TRUE(row) << row.error().Text();
  ASSERT_OK(lib->repo->IncrementUploadError(lib->ctx, row->ID, "refused"));
  Start();
  // No sync runs in this test, so the status line is worked out from the library by a direct call.
  core::core_testing::CoreAccess::Sync(*core).updateSyncViewModelFromState();
  vms()->SyncViewModel->SetLastError(Error("boom"));
  const auto lastLine = [&] {
    auto sent = shell->EventsNamed("sync_viewmodel_changed");
    if (sent.empty() || !sent.back().value) return std::pair<std::string, std::string>("<none>", "<none>");
    return std::pair(sent.back().value->value("message", ""), sent.back().value->value("last_error", ""));
  };
  ASSERT_EQ(lastLine(), (std::pair<std::string, std::string>("1 item failed to back up", "Error during sync: boom")));

  struct Step {
    std::string method;
    Json args;
    std::pair<std::string, std::string> line;
  };
  // The steps build on each other. The failure is ignored last, so that both language changes
  // still have a message to translate. Ignoring it empties the message but keeps "boom", which is
  // not the error stored for that medium.
  const std::vector<Step> steps = {
      {"SetLanguage", {"de-DE"}, {"1 Medium konnte nicht gesichert werden", "Fehler bei der Synchronisierung: boom"}},
      {"SetLanguage", {"en-US"}, {"1 item failed to back up", "Error during sync: boom"}},
      {"IgnoreUploadItem", {row->ID}, {"", "Error during sync: boom"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method + " " + step.args.dump());
    // Without this, lastLine could find the event of the step before, and a step that sent nothing
    // would go unnoticed.
    shell->Clear();
    auto answer = Call(*app, step.method, step.args);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(lastLine(), step.line);
  }
  EXPECT_EQ(core->GetLanguage(), "en-US");
}

// The error line tells why the failed media on the status line failed, from what the library
// stored (as after a restart), and the failure of a medium left out goes from it at once.
TEST_F(EventTest, TheErrorLineTellsTheStoredFailureAndGoesWithTheIgnoredMedium) {
  // The IDs are kept in insertion order: ids[0] is a.jpg and ids[1] is b.jpg. Each medium stores
  // its own error text, so the error line shows which one it was taken from.
  std::vector<int64_t> ids;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    auto row = lib->repo->InsertNotImported(lib->ctx, std::string("/p/") + name, name, Time::Unix(1500000000), 0,
                                            db::MediaState::Queued, "", {}, false, false);
    ASSERT_TRUE(row) << row.error().Text();
    ASSERT_OK(lib->repo->IncrementUploadError(lib->ctx, row->ID, std::string("refused ") + name));
    ids.push_back(row->ID);
  }
  Start();
  core::core_testing::CoreAccess::Sync(*core).updateSyncViewModelFromState();
  // Message, last error, icon.
  using Line = std::tuple<std::string, std::string, int>;
  const auto lastLine = [&] {
    auto sent = shell->EventsNamed("sync_viewmodel_changed");
    if (sent.empty() || !sent.back().value) return Line{"<none>", "<none>", -1};
    return Line{sent.back().value->value("message", ""), sent.back().value->value("last_error", ""),
                sent.back().value->value("icon", 0)};
  };
  // Both media failed and no error was set in this session, so the text can only come from the
  // library: the one stored last, for b.jpg.
  EXPECT_EQ(lastLine(), (Line{"2 items failed to back up", "Error during sync: refused b.jpg", 4}))
      << "the newest failure's reason, with the failed mark";
  // This session's run met the failure of a.jpg last.
  vms()->SyncViewModel->SetLastError(Error("refused a.jpg"));

  // Ignoring a.jpg takes its text off the error line although it was the last error set, and
  // b.jpg's stored one takes its place. Ignoring b.jpg too leaves no failure, so both texts are
  // empty and the icon goes from 4 to 0.
  const std::vector<std::pair<int64_t, Line>> steps = {
      {ids[0], {"1 item failed to back up", "Error during sync: refused b.jpg", 4}},
      {ids[1], {"", "", 0}},
  };
  for (const auto& [id, line] : steps) {
    SCOPED_TRACE(id);
    shell->Clear();
    // The braces make a list with one element, as a bound method takes its arguments by position
    // even when there is only one.
    auto answer = Call(*app, "IgnoreUploadItem", {id});
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(lastLine(), line);
  }
}

TEST_F(EventTest, AForcedLogoutTellsTheFrontEnd) {
  Start();
  core->SessionInvalidated();
  // Runs the handling of the lost session on the test's own thread, so its events are already
  // recorded when the next line reads them.
  core::core_testing::CoreAccess::Session(*core).handleSessionInvalidation();
  auto events = shell->EventsNamed("session_invalidated");
  // The app screen's move to "/login" sends one null value, the core's hook none.
  EXPECT_THAT(events,
              ElementsAre(Event{"session_invalidated", Json(nullptr)}, Event{"session_invalidated", std::nullopt}));
  EXPECT_FALSE(core->IsLoggedIn());
}

// Four threads add ten items each. Every one of the 40 changes must give its own event, and no two
// may be in the shell's Emit at once.
TEST_F(EventTest, ConcurrentUploadChangesAreRenderedAndSentOneAfterTheOther) {
  Start();
  constexpr int kThreads = 4, kItems = 10;
  {
    Executor workers;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_OK(workers.Go("uploader", [&, t](const Context&) {
        for (int i = 0; i < kItems; ++i) {
          // Gives each thread its own range of IDs: thread 0 adds 1 to 10 and thread 3 adds 31 to
          // 40, so no item replaces another.
          int64_t id = t * kItems + i + 1;
          vms()->UploadViewModel->AddItem(id, 0, -5, "a.jpg", "/p/a.jpg", 100);
        }
      }));
    }
    // Waits for the four workers, so that all their events are recorded before they are counted.
    workers.Close();
  }
  auto events = shell->EventsNamed("upload_viewmodel_changed");
  ASSERT_THAT(events, SizeIs(kThreads * kItems));
  // sendMu_ is only held shared while sending and would let emits overlap; it is uploadHandlerMu,
  // held from render to emit, that keeps the upload events apart.
  EXPECT_EQ(shell->MaxConcurrentEmits(), 1);
  // Each handler renders the view model anew, so the last one sent shows every item.
  EXPECT_THAT((*events.back().value)["items"], SizeIs(kThreads * kItems));
}

TEST_F(EventTest, TheFirstSyncRunsOnItsOwnThreadAndShowsItsProgress) {
  Start();
  // Goes through the binding table as the page does, with an empty list because the method takes
  // no arguments. The answer is null and does not wait for the sync, whose end shows only in the
  // events.
  auto answer = Call(*app, "StartFirstSync", Json::array());
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, nullptr);
  // App changes: the wake lock on (the initial route), the last stage done ("/maingrid"), the
  // wake lock off once the run has ended (the pending "/maingrid" again).
  ASSERT_TRUE(shell->WaitFor("app_navigation", 3, std::chrono::seconds(60)));
  EXPECT_THAT(shell->EventsNamed("app_navigation"),
              ElementsAre(Event{"app_navigation", Json("/onboarding")}, Event{"app_navigation", Json("/maingrid")},
                          Event{"app_navigation", Json("/maingrid")}));
  // The finished first sync is also stored as a setting, not only shown on the page.
  EXPECT_EQ(core->GetSetting("syncOnboardingDone"), "true");
  EXPECT_THAT(shell->EventsNamed("initial_sync_viewmodel_changed"), Not(IsEmpty())) << "its progress is shown";
}

TEST_F(EventTest, CloseDuringTheFirstSyncCancelsAndJoinsIt) {
  Start();
  app->StartFirstSync();
  ASSERT_OK(app->Close());
  // Counted after Close has returned. How much the sync sent before it was cancelled depends on
  // timing, so the test only asks that the number stays the same.
  const size_t sent = shell->Events().size();
  app->IsOnline();
  EXPECT_THAT(shell->Events(), SizeIs(sent)) << "nothing is sent once closed";
  // The read has to fail: the core is closed as the last step of App's Close.
  EXPECT_FALSE(core->GetSyncDirectories(lib->ctx)) << "the library is closed";
}

TEST(UploadRecordTest, TheUploadStateBecomesTheShellsRecord) {
  // No snapshot gives no record, which is not the same as the empty one below.
  EXPECT_FALSE(toUploadViewModel(nullptr));

  auto empty = std::make_shared<::UploadViewModelSnapshot>();
  empty->set_progress(50);
  empty->set_total_items(4);
  empty->set_finished_items(2);
  empty->set_pending_items(2);
  empty->set_running(true);
  // Compared as text and not as parsed JSON, so that the key names, their order and the empty list
  // are all fixed.
  auto text = api::json::Marshal(*toUploadViewModel(empty));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"items":[],"progress":50,"total_items":4,"finished_items":2,"pending_items":2,)"
                   R"("finished":false,"running":true})");

  auto one = std::make_shared<::UploadViewModelSnapshot>();
  ::UploadItem* item = one->add_items();
  item->set_id(9);
  item->set_type(1);
  // Shows the state's change of number inside a full record: FAILED must come out as -10 in the
  // text below.
  item->set_state(::UPLOAD_ITEM_STATE_FAILED);
  item->set_name("c.mp4");
  item->set_local_reference("/p/t.zip/c.mp4");
  item->set_size(2048);
  item->set_error_message("broken");
  item->set_finished_at(1700000000000);
  item->set_uploaded_bytes(1024);
  item->set_total_bytes(2048);
  item->set_progress(50);
  item->set_uploaded_bytes_human("1.0 kB");
  item->set_total_bytes_human("2.0 kB");
  ::UploadItem* merged = one->add_items();
  merged->set_id(10);
  // This item leaves most fields unset. They must still be written, as 0, false or an empty text,
  // so that the page finds the same keys in each item.
  merged->set_state(::UPLOAD_ITEM_STATE_DONE);
  merged->set_name("d.jpg");
  merged->set_progress(100);
  merged->set_already_uploaded(true);
  one->set_finished(true);
  text = api::json::Marshal(*toUploadViewModel(one));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"items":[{"id":9,"type":1,"state":-10,"name":"c.mp4","local_reference":"/p/t.zip/c.mp4",)"
            R"("size":2048,"error_message":"broken","finished_at":1700000000000,"uploaded_bytes":1024,)"
            R"("total_bytes":2048,"progress":50,"uploaded_bytes_human":"1.0 kB","total_bytes_human":"2.0 kB",)"
            R"("already_uploaded":false},{"id":10,"type":0,"state":1,"name":"d.jpg","local_reference":"",)"
            R"("size":0,"error_message":"","finished_at":0,"uploaded_bytes":0,"total_bytes":0,"progress":100,)"
            R"("uploaded_bytes_human":"","total_bytes_human":"","already_uploaded":true}],)"
            R"("progress":0,"total_items":0,"finished_items":0,"pending_items":0,"finished":true,"running":false})");
}

// The numbers are the page's (upload.js `itemState`); a number the shell does not know passes.
TEST(UploadRecordTest, EachItemStateReachesThePageAsItsNumber) {
  // Pairs each view-model state with the number the page expects. The last pair, 7, is no named
  // state, so it takes the default branch and must come out unchanged.
  const struct {
    ::UploadItemState state;
    int32_t page;
  } cases[] = {
      {::UPLOAD_ITEM_STATE_UNSPECIFIED, 0}, {::UPLOAD_ITEM_STATE_FAILED, -10},      {::UPLOAD_ITEM_STATE_PENDING, -5},
      {::UPLOAD_ITEM_STATE_PROCESSING, -4}, {::UPLOAD_ITEM_STATE_UPLOADING, -3},    {::UPLOAD_ITEM_STATE_INDEXING, -2},
      {::UPLOAD_ITEM_STATE_DONE, 1},        {static_cast<::UploadItemState>(7), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    auto snapshot = std::make_shared<::UploadViewModelSnapshot>();
    // The snapshot holds one item with nothing but its state set, so the record's only item shows
    // that conversion alone.
    snapshot->add_items()->set_state(c.state);
    std::optional<UploadViewModel> record = toUploadViewModel(snapshot);
    ASSERT_TRUE(record);
    ASSERT_THAT(record->Items, SizeIs(1));
    EXPECT_EQ(record->Items[0].State, c.page);
  }
}

TEST_F(EventTest, CloseRemovesTheHandlersAndClosesTheCore) {
  Start();
  ASSERT_OK(app->Close());
  // One change for each of the five handlers, then a plain event that needs no handler. The first
  // five find their handlers removed, and IsOnline is stopped by closed_.
  vms()->UploadViewModel->SetTotalItems(3);
  vms()->SyncViewModel->SetLastError(Error("disk full"));
  vms()->LoginViewModel->SetEnvironment("TEST");
  vms()->OnboardingViewModel->SetStageInProgress("media");
  vms()->AppViewModel->NavigateTo("/maingrid", "", false);
  app->IsOnline();
  // The record was not cleared after Start, so this also shows that a signed-in start and Close
  // itself send nothing.
  EXPECT_THAT(shell->Events(), IsEmpty());
  // An empty record alone could come from closed_ dropping the events; this shows that the
  // handlers were really taken off the view models.
  EXPECT_FALSE(vms()->UploadViewModel->HasHandlers());
  EXPECT_FALSE(vms()->AppViewModel->HasHandlers());
  EXPECT_FALSE(core->GetSyncDirectories(lib->ctx)) << "the library is closed";
  // The second call skips the work and answers the error kept from the first, here none, instead
  // of closing the core again.
  EXPECT_OK(app->Close()) << "once";
}

}  // namespace
}  // namespace orvanta::desktop
