/*
 * Runs the sync pass end to end against a fake server and checks its three uses: the sync task,
 * the grid remote sync and the first sync of onboarding. The server can delay or fail a chosen
 * request, which lets a test stop the pass at a known step. The host wraps the library's platform
 * and adds a name, a switchable connection and media pages by cursor. The tests then compare which
 * requests were sent, what was logged, what the views showed over time and what the database
 * holds. Build clears the log and the request list, so injections and checks belong after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "db/media_testing.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "platform/forwarding_testing.h"
#include "platform/platform.h"
#include "platform/protobuf/platform.pb.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/executor.h"
#include "utils/gate_testing.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/sync_view_model.h"
#include "viewmodels/view_model_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using viewmodels::view_model_testing::StateRecorder;

// Shorter than the 30 second delays injected below, so a wait with this limit succeeds only if
// cancelling really cuts the delayed request short.
constexpr auto kLimit = std::chrono::seconds(20);

// The real desktop platform under a name the test picks, with a connection type it switches and,
// as an Android host, media pages by cursor.
class testHost final : public platform::forwarding_testing::ForwardingPlatform,
                       public platform::AndroidMediaPlatform {
 public:
  // The host implements the Android media interface whatever its name is, and not the iOS one.
  // Under the name "iOS" the cast in getLocalMediaPage therefore fails.
  testHost(std::string name, std::shared_ptr<platform::Platform> inner)
      : ForwardingPlatform(std::move(inner)), name_(std::move(name)) {}

  // The name chooses the branch in getLocalMediaPage: "android" and "iOS" ask for pages, another
  // name such as "desktop" has no listing.
  Result<std::string> Name() override { return name_; }
  // Locked because the core may ask from one of its own threads while the test switches.
  std::string GetConnectionType() override {
    std::lock_guard lock(mu_);
    return connection_;
  }
  void Switch(std::string connection) {
    std::lock_guard lock(mu_);
    connection_ = std::move(connection);
  }
  Result<std::string> GetMediaBuckets() override { return std::string(); }
  // The page stored for cursor; an unknown cursor is an empty page; with garbage, bytes that are
  // no message. More than kMaxPages requests are refused, so that an import that would not end
  // fails instead.
  Result<std::vector<uint8_t>> LocalMediaItems(const std::string& cursor) override {
    std::lock_guard lock(mu_);
    cursors.push_back(cursor);
    // The request is recorded before the check, so 20 requests are served and the 21st is the
    // first to be refused.
    if (cursors.size() > kMaxPages) return Fail(Error("too many pages asked for"));
    if (garbage) return std::vector<uint8_t>{0xff, 0xff, 0xff};
    // An unknown cursor makes the map insert a default page. Its count is 0, which the import
    // takes as the end.
    const std::string bytes = pages[cursor].SerializeAsString();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

  static constexpr size_t kMaxPages = 20;
  // Filled by a test before it starts the sync. The tests read cursors without the lock, after
  // StartFirstSync has returned.
  std::map<std::string, ::platform::LocalMediaItems> pages;
  std::vector<std::string> cursors;
  bool garbage = false;

 private:
  const std::string name_;
  std::mutex mu_;
  std::string connection_ = "wifi";
};

// As a test may seed rows first, the core is built by Build and not in SetUp.
class SyncPassTest : public fake::LoggedInLibraryTest {
 protected:
  // The core is closed before the library it works on goes away.
  void TearDown() override {
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    fake::LoggedInLibraryTest::TearDown();
  }
  // The default name has no media listing, so the first sync imports nothing unless a test asks
  // for another host.
  void Build(const std::string& name = "desktop") {
    host = std::make_shared<testHost>(name, lib->platform);
    auto made = NewOrvantaCoreWithComponents(host, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
    // Lines and requests from building the core are dropped, which lets the tests expect exact
    // counts.
    lib->log.writer->Clear();
    lib->fake.ClearRequests();
  }
  std::vector<std::string> LinesWith(std::string_view text) { return lib->log.LinesWith(text); }
  // A medium waiting for upload that failed `errors` times.
  int64_t SeedQueued(int errors = 0) {
    // The running number keeps the seeded media of one test apart.
    return db::media_testing::InsertMedium(*lib->di->Db.Get(), lib->ctx,
                                           db::media_testing::QueuedMedium(++seeded, errors));
  }
  int64_t ErrorCount(int64_t id) {
    // Starts at -1, a value no expected count has, so a failed read shows up in the caller's
    // comparison too.
    int64_t count = -1;
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT error_count FROM media WHERE id = ?", id).Scan(count));
    return count;
  }
  int64_t MediaRows() {
    int64_t n = -1;
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT COUNT(*) FROM media").Scan(n));
    return n;
  }
  // Number of requests recorded since the last clear.
  size_t Sent(std::string_view method, std::string_view path) { return lib->fake.RequestsTo(method, path).size(); }
  viewmodels::SyncViewModel& Sync() { return *core->GetViewModels()->SyncViewModel; }
  viewmodels::OnboardingViewModel& Onboarding() { return *core->GetViewModels()->OnboardingViewModel; }

  std::shared_ptr<testHost> host;
  std::shared_ptr<OrvantaCore> core;
  int seeded = 0;
};

// ---- The sync task ----

TEST_F(SyncPassTest, AStartWhileTheSyncRunsOnlyLogsAndACancelDuringTheAccountRefreshSendsNoSettings) {
  Build();
  // Holds the pass at its first request for 30 seconds, which leaves time for the second start and
  // the stop.
  lib->fake.Inject("GET", "/api/v1/account", fake::Injection::Delay(std::chrono::seconds(30)));
  StateRecorder<dto::SyncStateSnapshot> states(Sync());

  core->StartSync();
  // Once the request has arrived, the task is surely running, and the start below meets it.
  ASSERT_TRUE(lib->fake.WaitForRequests("GET", "/api/v1/account", 1));
  lib->log.writer->Clear();
  core->StartSync();
  // The one matcher also rules out further lines: the second start logs its call and nothing more.
  EXPECT_THAT(lib->log.Lines(), ElementsAre(HasSubstr("msg=\"called StartSync\"")));

  core->StopSync();
  // Waits with a limit, so a cancel that did not get through fails the test instead of holding it
  // for the full delay.
  ASSERT_TRUE(CoreAccess::WaitForSyncTask(*core, kLimit));
  EXPECT_EQ(Sent("GET", "/api/v1/account"), 1u) << "the second start ran no pass";
  // Settings are the next step after the account, so zero requests show that the pass ended at the
  // check between them.
  EXPECT_EQ(Sent("PUT", "/api/v1/account/feature-settings"), 0u);
  EXPECT_EQ(Sent("GET", "/api/v1/sync/media"), 0u);
  EXPECT_THAT(LinesWith("Failed to fetch current account info"), IsEmpty()) << "a cancellation gets no WARN";
  // The account's cancellation and the reset's, each reported as it is: no step of the pass after
  // the check ran into it.
  ASSERT_THAT(LinesWith("level=ERROR"), ElementsAre(HasSubstr("msg=\"GET http://127.0.0.1"),
                                                    HasSubstr("level=ERROR msg=\"context canceled\"")));
  EXPECT_THAT(LinesWith("level=ERROR")[0], HasSubstr("/api/v1/account: context canceled"));
  ASSERT_NE(states.Last(), nullptr);
  // The cancellation is logged but must not appear as an error in the view.
  EXPECT_EQ(states.Last()->last_error(), "");
  EXPECT_THAT(states.Last()->message(), Not(HasSubstr("sync.remote")));
}

TEST_F(SyncPassTest, OfflineTheTasksSkipThePassAndShowTheMediaWaiting) {
  // A pointer to the body lets both tasks go through the same checks, called directly on the
  // test's thread.
  struct taskCase {
    const char* name;
    void (SyncArea::*body)(const Context&);
    std::string line;  // the whole end of the line: the grid's has no attribute
  };
  const taskCase cases[] = {
      {"sync", &SyncArea::syncTaskBody, "msg=\"skipping remote sync, abort\" ShouldSyncRemote=false"},
      {"grid", &SyncArea::gridRemoteSyncTaskBody, "msg=\"skipping grid remote sync, offline\""},
  };
  SeedQueued();
  SeedQueued();
  Build();
  host->Switch("offline");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the view claim a running sync, so that the cleared flag below proves the skipped task
    // refreshed it. Repeated for each case because the refresh removes it.
    Sync().SetPhaseAndProgress("remote", 0);
    lib->log.writer->Clear();
    (CoreAccess::Sync(*core).*c.body)(lib->ctx);
    EXPECT_THAT(LinesWith("skipping"), ElementsAre(AllOf(HasSubstr("level=INFO"), ::testing::EndsWith(c.line + "\n"))));
    // Offline is decided from the connection type alone, before a request is tried.
    EXPECT_THAT(lib->fake.Requests(), IsEmpty());
    // Two media wait, yet the grid task starts no uploads, because a skipped pass returns false.
    EXPECT_THAT(LinesWith("StartUploads"), IsEmpty());
    const auto state = Sync().Render();
    EXPECT_FALSE(state->remotesyncinprogress());
    EXPECT_THAT(state->message(), HasSubstr("2"));
  }
}

TEST_F(SyncPassTest, EachFailingStepIsLoggedAtItsLevelShownAsTheLastErrorAndThePassGoesOn) {
  // One failing step: the request to break, the log line expected for it, and the request that
  // must still follow.
  struct stepCase {
    const char* method;
    const char* path;
    std::string line;
    // The request that shows the pass went on after the failure (none: the last remote step).
    std::optional<std::pair<const char*, const char*>> next;
  };
  const stepCase cases[] = {
      {"GET", "/api/v1/account", "level=WARN msg=\"Failed to fetch current account info\"",
       std::pair{"PUT", "/api/v1/account/feature-settings"}},
      {"PUT", "/api/v1/account/feature-settings", "level=ERROR msg=\"Failed to sync settings\"",
       std::pair{"GET", "/api/v1/sync/search-label"}},
      {"GET", "/api/v1/sync/search-label", "level=ERROR msg=\"Failed to sync changes to remote storage\"",
       std::pair{"GET", "/api/v1/sync/media/anonymous-uploads"}},
      {"GET", "/api/v1/sync/media/anonymous-uploads", "level=ERROR msg=repairAnonymousUploads",
       std::pair{"GET", "/api/v1/sync/media"}},
      {"GET", "/api/v1/sync/media", "level=ERROR msg=syncRemoteItems", std::nullopt},
  };
  Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Injections are removed between rounds, so exactly one step fails in each.
    lib->fake.ClearInjections();
    lib->fake.ClearRequests();
    lib->fake.Inject(c.method, c.path, fake::Injection::Answer(500, R"({"message":"injected"})"));
    Sync().SetLastError(Error());
    lib->log.writer->Clear();

    CoreAccess::Sync(*core).syncTaskBody(lib->ctx);

    EXPECT_THAT(LinesWith(c.line), ElementsAre(HasSubstr("err=")));
    // The view carries the text of the failure, in which the injected status 500 appears.
    EXPECT_THAT(Sync().Render()->last_error(), HasSubstr("500"));
    if (c.next) {
      // Exactly one request: the pass reached the following step and ran it once.
      EXPECT_EQ(Sent(c.next->first, c.next->second), 1u) << c.next->second;
    }
    // The upload reset follows the pass in each round, whichever step failed.
    EXPECT_THAT(LinesWith("msg=\"resetting failed uploads\""), ::testing::SizeIs(1));
  }
}

TEST_F(SyncPassTest, ThePassResetsUploadErrorsAndEndsWithTheStatusViewsRefreshed) {
  const int64_t a = SeedQueued(3);
  const int64_t b = SeedQueued(1);
  Build();
  StateRecorder<dto::SyncStateSnapshot> states(Sync());

  CoreAccess::Sync(*core).syncTaskBody(lib->ctx);

  EXPECT_EQ(ErrorCount(a), 0);
  EXPECT_EQ(ErrorCount(b), 0);
  EXPECT_THAT(LinesWith("level=ERROR"), IsEmpty());
  bool remote = false;
  // The phase "remote" is gone once the body returns, so it has to be looked for among the states
  // recorded on the way.
  for (size_t i = 0; i < states.Count(); ++i) remote = remote || states.State(i)->remotesyncinprogress();
  EXPECT_TRUE(remote) << "phase \"remote\" while the pass ran";
  ASSERT_NE(states.Last(), nullptr);
  EXPECT_FALSE(states.Last()->remotesyncinprogress());
  // Both seeded media still wait after the pass: the reset clears their error counts and does not
  // take them off the queue.
  EXPECT_THAT(states.Last()->message(), HasSubstr("2"));
  EXPECT_EQ(Sent("GET", "/api/v1/account"), 1u);
  EXPECT_EQ(Sent("PUT", "/api/v1/account/feature-settings"), 1u);
  EXPECT_EQ(Sent("GET", "/api/v1/sync/media"), 1u);
}

TEST_F(SyncPassTest, APassCancelledDuringThePullStillRunsTheRestOfTheTaskWithoutShowingTheCancellation) {
  SeedQueued(2);
  Build();
  // Holds the pass at the pull, the last step that sends a request in the order tested above.
  lib->fake.Inject("GET", "/api/v1/sync/media", fake::Injection::Delay(std::chrono::seconds(30)));
  const CoreContext ctx = NewCoreContext();
  Executor canceller;
  // The cancel has to come from another thread, since StartSyncBlocking keeps this one until the
  // pass ends.
  ASSERT_OK(canceller.Go("cancel at the pull", [&](const Context&) {
    EXPECT_TRUE(lib->fake.WaitForRequests("GET", "/api/v1/sync/media", 1));
    ctx.Cancel();
  }));
  StateRecorder<dto::SyncStateSnapshot> states(Sync());

  core->StartSyncBlocking(ctx);
  canceller.Close();

  // The named line is left out for a cancellation.
  EXPECT_THAT(LinesWith("syncRemoteItems"), IsEmpty());
  EXPECT_THAT(LinesWith("timeIndexing"), IsEmpty());
  // The reset ran with the cancelled context: its cancellation is only an ERROR line of its own.
  EXPECT_THAT(LinesWith("msg=\"resetting failed uploads\""), ::testing::SizeIs(1));
  // The same rule applies to the reset, which still ran and failed on the cancelled context.
  EXPECT_THAT(LinesWith("failed to reset upload error counts"), IsEmpty());
  EXPECT_THAT(LinesWith("level=ERROR msg=\"context canceled\""), Not(IsEmpty()));
  ASSERT_NE(states.Last(), nullptr);
  // Not the cancellation: the line tells why the failed medium failed.
  EXPECT_EQ(states.Last()->last_error(), "Error during sync: upload failed");
  EXPECT_FALSE(states.Last()->remotesyncinprogress()) << "the views were refreshed";
  // The one seeded medium is counted again, so the refresh at the end of the task ran in spite of
  // the cancel.
  EXPECT_THAT(states.Last()->message(), HasSubstr("1"));
}

// ---- The grid remote sync ----

TEST_F(SyncPassTest, TheGridSyncStartsUploadsWhenAnythingWaitsAndReloadsTheGridOnAnotherThread) {
  Build();
  auto reloads = std::make_shared<core_testing::GridReloads>();
  ASSERT_OK(core->RegisterGridObserver(reloads));
  gate_testing::Gate uploaded;
  // The replaced upload task only opens the gate, so waiting at the gate later proves that uploads
  // were started.
  CoreAccess::SetUploadTask(*core, [&uploaded](const Context&) { uploaded.Open(); });

  CoreAccess::Sync(*core).gridRemoteSyncTaskBody(lib->ctx);
  reloads->WaitFor(1);
  auto threads = reloads->Threads();
  ASSERT_EQ(threads.size(), 1u);
  // The body itself ran on this thread, so a different id shows that the reload was handed to
  // another one.
  EXPECT_NE(threads[0], std::this_thread::get_id());
  // With an empty queue WouldUpload refuses, although the pass ran.
  EXPECT_THAT(LinesWith("called StartUploads"), IsEmpty()) << "nothing waits";
  EXPECT_THAT(LinesWith("msg=\"resetting failed uploads after grid remote sync\""), ::testing::SizeIs(1));

  // Now one medium waits, and the same call has to start uploads.
  SeedQueued();
  CoreAccess::Sync(*core).gridRemoteSyncTaskBody(lib->ctx);
  reloads->WaitFor(2);
  // The list keeps the first reload, so the second one is at index 1.
  threads = reloads->Threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[1], std::this_thread::get_id());
  EXPECT_TRUE(uploaded.Wait());
  EXPECT_THAT(LinesWith("called StartUploads"), ::testing::SizeIs(1));
}

// ---- The first sync ----

// The stage's count labels in the order they changed.
std::vector<std::string> countLabels(const StateRecorder<::OnboardingState>& rec, const std::string& id) {
  // A label is repeated in each state recorded while it stands, so neighbouring repeats are folded
  // into one. A label that came back after another would be listed again.
  std::vector<std::string> out;
  for (size_t i = 0; i < rec.Count(); ++i) {
    for (const auto& s : rec.State(i)->stages()) {
      if (s.id() != id || s.count_label().empty()) continue;
      if (out.empty() || out.back() != s.count_label()) out.push_back(s.count_label());
    }
  }
  return out;
}

::OnboardingStageStatus statusOf(const ::OnboardingState& state, const std::string& id) {
  for (const auto& s : state.stages()) {
    if (s.id() == id) return s.status();
  }
  // Marks the test as failed without leaving it. The value returned after that only satisfies the
  // signature.
  ADD_FAILURE() << "no stage " << id;
  return ::INITIAL_SYNC_STAGE_STATUS_PENDING;
}

TEST_F(SyncPassTest, TheFirstSyncOnTheDesktopRunsThePassWithItsStagesAndStoresThatOnboardingIsDone) {
  Build();
  auto& app = *core->GetViewModels()->AppViewModel;
  StateRecorder<::AppState> wake(app);
  StateRecorder<::OnboardingState> stages(Onboarding());
  // An error from before the first sync, which must be cleared although no step fails.
  Sync().SetLastError(Error("an older failure"));

  core->StartFirstSync(NewCoreContext());

  EXPECT_THAT(LinesWith("msg=\"called StartFirstSync\""), ::testing::SizeIs(1));
  ASSERT_NE(stages.Last(), nullptr);
  EXPECT_EQ(statusOf(*stages.Last(), "labels"), ::INITIAL_SYNC_STAGE_STATUS_DONE);
  EXPECT_EQ(statusOf(*stages.Last(), "media"), ::INITIAL_SYNC_STAGE_STATUS_DONE);
  EXPECT_EQ(Sync().Render()->last_error(), "");
  EXPECT_EQ(Sent("GET", "/api/v1/sync/media"), 1u);
  EXPECT_EQ(lib->repo->GetSetting(lib->ctx, "syncOnboardingDone"), "true");
  // The lock goes on before the first step and off after the last, so at least two states are
  // recorded, the first with it held and the last without.
  ASSERT_GE(wake.Count(), 2u);
  EXPECT_TRUE(wake.State(0)->wakelockactive());
  EXPECT_FALSE(wake.Last()->wakelockactive());
  // The host named "desktop" has no media listing, and this shows that the import ends there
  // without a warning.
  EXPECT_THAT(LinesWith("level=WARN"), IsEmpty());
}

TEST_F(SyncPassTest, AFirstSyncWhoseStoreFailsOnlyWarns) {
  Build();
  // Two triggers are needed to refuse the value whether it arrives as a new row or as a change to
  // an existing one. Other settings are stored as usual.
  Exec("CREATE TRIGGER refuse_onboarding_insert BEFORE INSERT ON settings WHEN NEW.key = 'syncOnboardingDone' "
       "BEGIN SELECT RAISE(ABORT, 'onboarding refused'); END");
  Exec("CREATE TRIGGER refuse_onboarding_update BEFORE UPDATE ON settings WHEN NEW.key = 'syncOnboardingDone' "
       "BEGIN SELECT RAISE(ABORT, 'onboarding refused'); END");

  core->StartFirstSync(NewCoreContext());

  EXPECT_THAT(LinesWith("initial sync: SetSetting OnboardingDone failed"),
              ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr("onboarding refused"))));
  // The failed store is a warning only: it does not go through onSyncError, so neither an ERROR
  // line nor a last error appears.
  EXPECT_THAT(LinesWith("level=ERROR"), IsEmpty());
  EXPECT_EQ(Sync().Render()->last_error(), "");
}

// A page of n photos of one folder, named from `first` on.
::platform::LocalMediaItems photoPage(int first, int n, const std::string& next) {
  ::platform::LocalMediaItems page;
  // The import stops at a page whose count is 0, so the count must be set along with the items.
  page.set_count(n);
  page.set_next_cursor(next);
  // Numbering from first keeps pages apart: photoPage(0, 250) ends at 249 and photoPage(250, 2)
  // holds 250 and 251.
  for (int i = first; i < first + n; ++i) {
    auto* item = page.add_items();
    item->set_uri("content://media/" + std::to_string(i));
    item->set_name("IMG_" + std::to_string(i) + ".jpg");
    item->set_timestamp("2024-05-01T10:00:00Z");
    item->add_collections("Camera");
  }
  return page;
}

TEST_F(SyncPassTest, AnAndroidHostsPagesAreRegisteredWithTheImportCountShownPerHundred) {
  Build("android");
  // The chain is "" to "second" to "third". No page is stored for "third", so it comes back empty
  // and ends the import after 250 + 2 = 252 items.
  host->pages[""] = photoPage(0, 250, "second");
  host->pages["second"] = photoPage(250, 2, "third");
  StateRecorder<::OnboardingState> stages(Onboarding());

  core->StartFirstSync(NewCoreContext());

  EXPECT_THAT(host->cursors, ElementsAre("", "second", "third"));
  // Per page after its items 1, 101, 201, ...; then the total.
  EXPECT_THAT(countLabels(stages, "import"), ElementsAre("1 🔍", "101 🔍", "201 🔍", "251 🔍", "252 🔍"));
  EXPECT_EQ(statusOf(*stages.Last(), "import"), ::INITIAL_SYNC_STAGE_STATUS_DONE);
  EXPECT_EQ(MediaRows(), 252);
  EXPECT_THAT(LinesWith("AddLocalMediaItemWithFileName failed"), IsEmpty());
}

TEST_F(SyncPassTest, TheHostsPagesAreRegisteredEvenWhenTheFirstSyncWasCancelled) {
  Build("android");
  host->pages[""] = photoPage(0, 3, "end");
  const CoreContext ctx = NewCoreContext();
  // Cancelled before the start, so the pass returns at its first check, after the account fetch.
  ctx.Cancel();

  core->StartFirstSync(ctx);

  EXPECT_EQ(Sent("PUT", "/api/v1/account/feature-settings"), 0u);
  // The three items are still stored, because each is registered with a context of its own.
  EXPECT_EQ(MediaRows(), 3);
}

TEST_F(SyncPassTest, AHostWhoseNextCursorRepeatsEndsTheImportWithAWarningNamingIt) {
  Build("android");
  host->pages[""] = photoPage(0, 3, "second");
  // This page names itself as the next one, which without the cursor check would be asked for
  // again and again.
  host->pages["second"] = photoPage(3, 2, "second");
  StateRecorder<::OnboardingState> stages(Onboarding());

  core->StartFirstSync(NewCoreContext());

  // The repeat is noticed before a third request goes out.
  EXPECT_THAT(host->cursors, ElementsAre("", "second"));
  EXPECT_THAT(LinesWith("initial sync: GetLocalMediaPage failed"),
              ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr("listing repeated its cursor \\\"second\\\""))));
  // Items of both pages are kept, 3 + 2 = 5: the warning ends the import but undoes nothing.
  EXPECT_EQ(MediaRows(), 5);
  ASSERT_NE(stages.Last(), nullptr);
  EXPECT_EQ(statusOf(*stages.Last(), "import"), ::INITIAL_SYNC_STAGE_STATUS_DONE);
  EXPECT_EQ(lib->repo->GetSetting(lib->ctx, "syncOnboardingDone"), "true");
}

// Holds the check shared by the two ways a page can be unreadable. In both the import gives one
// warning, its stage is still marked done and the onboarding setting is still stored.
class UnreadablePageTest : public SyncPassTest {
 protected:
  void CheckTheImportEndsWithAWarning(const std::string& name, bool garbage, const std::string& err) {
    Build(name);
    // Set after Build, which creates the host, and before the sync asks for pages.
    host->garbage = garbage;
    StateRecorder<::OnboardingState> stages(Onboarding());

    core->StartFirstSync(NewCoreContext());

    EXPECT_THAT(LinesWith("initial sync: GetLocalMediaPage failed"),
                ElementsAre(AllOf(HasSubstr("level=WARN"), HasSubstr(err))));
    ASSERT_NE(stages.Last(), nullptr);
    EXPECT_EQ(statusOf(*stages.Last(), "import"), ::INITIAL_SYNC_STAGE_STATUS_DONE);
    EXPECT_EQ(lib->repo->GetSetting(lib->ctx, "syncOnboardingDone"), "true");
  }
};

// testHost offers pages through the Android interface only, so under the name "iOS" the cast gives
// null and the preset error is what comes back.
TEST_F(UnreadablePageTest, AHostWithoutTheMediaInterfaceOfItsName) {
  CheckTheImportEndsWithAWarning("iOS", false, "platform offers no local media items");
}

// Here the host does answer, but with bytes the message parser rejects, so the error comes from
// the parse step.
TEST_F(UnreadablePageTest, APageThatDoesNotDecode) {
  CheckTheImportEndsWithAWarning("android", true, "cannot parse LocalMediaItems");
}

}  // namespace
}  // namespace orvanta::core
