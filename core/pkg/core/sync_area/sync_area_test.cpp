/*
 * Drives a core built over a logged-in test library and checks its background tasks: sync,
 * uploads, the grid reload and the status views they refresh. The fixture puts the core on a
 * platform whose connection type a test can switch. A test seeds rows, calls Build, then acts
 * through the core's public calls or reaches the sync area through CoreAccess. Outcomes are read
 * from captured log lines, rendered view states and the database. Where a task has to be caught in
 * the middle of its run, its body is swapped for one that waits at a gate, so the interleaving
 * does not depend on timing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_testing.h"
#include "db/media_testing.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/sync_view_model.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using core_testing::ConnectionPlatform;

// SetUp does not build the core. A test calls Build itself, so rows seeded before that call are
// already in the library when the core starts.
class TasksTest : public fake::LoggedInLibraryTest {
 protected:
  void SetUp() override {
    fake::LoggedInLibraryTest::SetUp();
    // Without a library from the base SetUp the next line would dereference null.
    if (!lib) return;
    platform = std::make_shared<ConnectionPlatform>(lib->DataDirectory(), lib->log.logger);
  }
  // The core is closed and released before the base fixture is torn down, because it works on that
  // fixture's database and log. A test that has already closed the core gets a second Close here,
  // which must succeed as well.
  void TearDown() override {
    // Null when the test never called Build or when Build failed.
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    fake::LoggedInLibraryTest::TearDown();
  }
  void Build() {
    auto made = NewOrvantaCoreWithComponents(platform, *lib->di);
    // A failed assertion leaves only Build, not the calling test, so core stays null after a
    // failed build.
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
  }
  std::vector<std::string> LinesWith(std::string_view text) { return lib->log.LinesWith(text); }
  // A medium waiting for upload, failed `errors` times with a message.
  int64_t SeedQueued(int errors = 0) {
    // The counter goes up before use, so the media of one test are numbered 1, 2, 3 and do not
    // collide.
    return db::media_testing::InsertMedium(*lib->di->Db.Get(), lib->ctx,
                                           db::media_testing::QueuedMedium(++seeded, errors));
  }
  // Both accessors go through core and therefore need a successful Build first.
  viewmodels::SyncViewModel& Sync() { return *core->GetViewModels()->SyncViewModel; }
  viewmodels::SettingsViewModel& Settings() { return *core->GetViewModels()->SettingsViewModel; }

  std::shared_ptr<ConnectionPlatform> platform;
  std::shared_ptr<OrvantaCore> core;
  int seeded = 0;
};

// The login option is set in the constructor, which gtest runs before SetUp, so it is in place
// when the base SetUp runs.
class SignedOutTasksTest : public TasksTest {
 protected:
  SignedOutTasksTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(TasksTest, WithNoTaskRunningStopAndWaitOnlyLogAndStopSyncRefreshesTheViews) {
  SeedQueued();
  SeedQueued();
  Build();
  // No task is behind this phase. It makes the view claim a running remote sync, so the false flag
  // checked below can only come from a refresh.
  Sync().SetPhaseAndProgress("remote", 0);
  // Drops the lines logged while building, so the counts below belong to the three calls.
  lib->log.writer->Clear();

  core->StopSync();
  core->StopUploads();
  core->WaitForUploads();

  EXPECT_THAT(LinesWith("msg=\"called StopSync\""), ::testing::SizeIs(1));
  EXPECT_THAT(LinesWith("msg=\"called StopUploads\""), ::testing::SizeIs(1));
  EXPECT_THAT(LinesWith("msg=\"called WaitForUploads\""), ::testing::SizeIs(1));
  EXPECT_FALSE(Sync().Render()->remotesyncinprogress());
  EXPECT_THAT(Sync().Render()->message(), HasSubstr("2"));
  EXPECT_EQ(Settings().Render()->pending_uploads(), 2);
}

TEST_F(TasksTest, CloseStopsTheSyncAndRefreshesTheStatusViews) {
  SeedQueued();
  SeedQueued();
  Build();
  // Again a phase with no task behind it: Close has to reset it by way of StopSync.
  Sync().SetPhaseAndProgress("remote", 0);
  ASSERT_OK(core->Close());
  EXPECT_THAT(LinesWith("msg=\"called StopSync\""), ::testing::SizeIs(1));
  EXPECT_FALSE(Sync().Render()->remotesyncinprogress());
  EXPECT_THAT(Sync().Render()->message(), HasSubstr("2"));
}

TEST_F(TasksTest, ResettingUploadErrorCountsClearsEveryCountAndMessage) {
  // Counts of 3, 1 and 0 cover rows with something to clear and one that is already clear.
  const int64_t a = SeedQueued(3);
  const int64_t b = SeedQueued(1);
  const int64_t c = SeedQueued(0);
  Build();
  lib->log.writer->Clear();

  ASSERT_OK(core->ResetUploadErrorCounts());

  for (int64_t id : {a, b, c}) {
    // Starts at -1 so that a scan which wrote nothing could not pass for the expected 0.
    int64_t count = -1;
    std::optional<std::string> message;
    ASSERT_OK(lib->di->Db.Get()
                  ->QueryRowContext(lib->ctx, "SELECT error_count, error_message FROM media WHERE id = ?", id)
                  .Scan(count, message));
    EXPECT_EQ(count, 0) << id;
    EXPECT_FALSE(message.has_value()) << id;
  }
  EXPECT_THAT(LinesWith("ResetUploadErrorCounts"), ::testing::Not(IsEmpty()));
}

// One row of the table below. A backupCellular of nullopt means the row stores nothing, and line
// is text expected in the one line ShouldUpload logs.
struct ConnectionCase {
  std::string connection;
  std::optional<std::string> backupCellular;
  bool upload;
  bool syncRemote;
  std::string line;
};

TEST_F(TasksTest, UploadsAndRemoteSyncFollowTheConnectionType) {
  // Offline refuses both directions even with the setting at "true". On cellular the setting
  // decides uploads only, while remote sync is allowed in each cellular row. The value is matched
  // by case: "TRUE" does not enable the backup, "true" does.
  const ConnectionCase cases[] = {
      {"wifi", std::nullopt, true, true, "should upload returns true because wifi connection"},
      {"cellular", std::nullopt, false, true, "not backing up due to connection state\" connection=cellular"},
      {"offline", std::nullopt, false, false, "not backing up due to connection state\" connection=offline"},
      {"cellular", "false", false, true, "not backing up due to connection state\" connection=cellular"},
      {"cellular", "TRUE", false, true, "not backing up due to connection state\" connection=cellular"},
      {"cellular", "true", true, true,
       "should upload returns true because cellular connection and cellular backup enabled"},
      {"offline", "true", false, false, "not backing up due to connection state\" connection=offline"},
  };
  Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection + " " + c.backupCellular.value_or("unset"));
    platform->Switch(c.connection);
    // Rows without the setting come first: nothing stores it before them.
    if (c.backupCellular) {
      // The value stays in the library for the rows after it, so row order matters.
      ASSERT_OK(lib->repo->SetSetting(lib->ctx, "backupCellular", *c.backupCellular));
    }
    lib->log.writer->Clear();
    EXPECT_EQ(core->ShouldUpload(), c.upload);
    // A single matcher in ElementsAre also demands that ShouldUpload logs exactly one line.
    EXPECT_THAT(lib->log.Lines(), ElementsAre(HasSubstr(c.line)));
    EXPECT_EQ(CoreAccess::Sync(*core).shouldSyncRemote(), c.syncRemote);
  }
}

TEST_F(SignedOutTasksTest, NothingUploadsOrSyncsWithoutAnAccount) {
  Build();
  // Wifi is in the list because it would allow both directions with an account, so the refusal
  // there comes from the missing login alone.
  for (const char* connection : {"wifi", "cellular", "offline"}) {
    SCOPED_TRACE(connection);
    platform->Switch(connection);
    lib->log.writer->Clear();
    EXPECT_FALSE(core->ShouldUpload());
    EXPECT_THAT(lib->log.Lines(),
                ElementsAre(AllOf(HasSubstr("level=WARN"),
                                  HasSubstr("should upload returns false because not logged in"))));
    EXPECT_FALSE(CoreAccess::Sync(*core).shouldSyncRemote());
  }
}

TEST_F(TasksTest, TheSyncStateCountsTheMediaNotUploaded) {
  Build();
  EXPECT_EQ(CoreAccess::Sync(*core).backupStateFromLibrary().State, "completed");
  EXPECT_EQ(CoreAccess::Sync(*core).backupStateFromLibrary().Pending, 0);
  SeedQueued();
  SeedQueued();
  SeedQueued();
  EXPECT_EQ(CoreAccess::Sync(*core).backupStateFromLibrary().State, "waiting");
  EXPECT_EQ(CoreAccess::Sync(*core).backupStateFromLibrary().Pending, 3);
  // With the table gone the count query fails. The state then falls back to what an empty library
  // gives, "completed" with 0 pending, and the caller sees no error.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "DROP TABLE media"));
  EXPECT_EQ(CoreAccess::Sync(*core).backupStateFromLibrary().State, "completed");
  EXPECT_EQ(CoreAccess::Sync(*core).backupStateFromLibrary().Pending, 0);
}

TEST_F(TasksTest, AFreshCoreHubHoldsTheSyncState) {
  SeedQueued();
  SeedQueued();
  SeedQueued();
  Build();
  // No sync has run at this point, so the 3 comes from counting the library while the core was
  // built.
  const SyncState s = core->GetSyncState();
  EXPECT_EQ(s.State, "waiting");
  EXPECT_EQ(s.Pending, 3);
}

TEST_F(SignedOutTasksTest, TheStatusViewsShowTheCountsWithAndWithoutAStoredQuota) {
  SeedQueued();
  SeedQueued();
  Build();
  // Without an account there is no quota: the counts alone, the storage shown stays.
  Settings().SetStorage(100, 200);
  // The refresh has no quota to show and must leave the storage set above alone: 100 of 200 stays
  // at 50 percent.
  CoreAccess::Sync(*core).updateSyncViewModelFromState();
  auto plain = Settings().Render();
  EXPECT_EQ(plain->pending_uploads(), 2);
  EXPECT_EQ(plain->storage_usage_percent(), 50);
  EXPECT_THAT(Sync().Render()->message(), HasSubstr("2"));

  // Written straight to the settings, these values give the refresh an account with a quota: 250
  // used of 1000 shows as 25 percent.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"email", "a@example.org"},
           {"accountId", "7"},
           {"defaultCollectionId", "1"},
           {"defaultCollectionKey", "key"},
           {"remoteStorageUsed", "250"},
           {"remoteStorageAvailable", "1000"}}) {
    ASSERT_OK(lib->repo->SetSetting(lib->ctx, key, value));
  }
  SeedQueued();
  CoreAccess::Sync(*core).updateSyncViewModelFromState();
  auto withQuota = Settings().Render();
  EXPECT_EQ(withQuota->pending_uploads(), 3);
  EXPECT_EQ(withQuota->storage_usage_percent(), 25);
  EXPECT_THAT(Sync().Render()->message(), HasSubstr("3"));

  // Counts that cannot be read: finished with nothing pending (after a backup: completed).
  Sync().SetSyncPhase("upload");
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "DROP TABLE media"));
  CoreAccess::Sync(*core).updateSyncViewModelFromState();
  EXPECT_EQ(Sync().Render()->icon(), ::dto::SYNC_ICON_FINISHED);
}

TEST_F(TasksTest, ASecondStartWhileTheSyncRunsStartsNothingAndStopDoesNotWait) {
  Build();
  gate_testing::Gate release;
  std::atomic<int> runs = 0;
  std::atomic<bool> sawCancel = false;
  // The body borrows the locals by reference, so the test must not end before WaitForSync has
  // returned.
  CoreAccess::SetSyncTask(*core, [&](const Context& ctx) {
    ++runs;
    (void)release.Wait();
    // Read after the gate opens, and so after StopSync: it shows that stopping cancels the context
    // the body was given.
    sawCancel = ctx.Done();
  });

  core->StartSync();
  // Without waiting for the arrival, the second start and the stop could run before the body does.
  ASSERT_TRUE(release.WaitArrived(1));
  core->StartSync();
  core->StopSync();  // returns while the body still waits at the gate
  EXPECT_EQ(release.Arrived(), 1);
  // The gate must open before WaitForSync, or the wait would never end.
  release.Open();
  core->WaitForSync();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(sawCancel.load());
}

// The second round of the loop is the point: it runs only if the throwing first round left the
// task free to start again.
TEST_F(TasksTest, AnExceptionLeavingTheSyncBodyGoesToTheCrashHandlerAndTheTaskStartsAgain) {
  Build();
  std::atomic<int> runs = 0;
  CoreAccess::SetSyncTask(*core, [&](const Context&) {
    ++runs;
    throw std::runtime_error("sync body broke");
  });
  for (int i = 1; i <= 2; ++i) {
    core->StartSync();
    core->WaitForSync();
    EXPECT_EQ(runs.load(), i);
  }
  EXPECT_THAT(LinesWith("recovering from panic"), ::testing::SizeIs(2));
}

TEST_F(TasksTest, AGridReloadRunsOnACoreThreadAndNotAfterClose) {
  Build();
  auto grid = std::make_shared<core_testing::GridReloads>();
  ASSERT_OK(core->RegisterGridObserver(grid));

  core->TriggerGridReload();
  // The reload is asynchronous, so the thread list may be read only after the observer has been
  // called.
  ASSERT_TRUE(grid->WaitFor(1));
  {
    auto threads = grid->Threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
  }

  ASSERT_OK(core->Close());
  lib->log.writer->Clear();
  core->TriggerGridReload();
  EXPECT_THAT(LinesWith("could not start grid reload"), ::testing::SizeIs(1));
  // Still the one reload from before Close.
  EXPECT_EQ(grid->Threads().size(), 1u);
}

TEST_F(TasksTest, AFastStartDuringADefaultRunKeepsTheDefaultMode) {
  Build();
  gate_testing::Gate release;
  std::string modeAtEnd;
  // The returned guard tells whether the upload task is running.
  ReentrantGuard& uploads = CoreAccess::SetUploadTask(*core, [&](const Context&) {
    (void)release.Wait();
    // Read after the gate, when the fast start has already been refused. Had that call changed the
    // mode, this would be "fast".
    modeAtEnd = CoreAccess::Sync(*core).currentUploadMode();
  });

  core->StarUploads();
  // Makes sure the default run is under way, so that the fast start really meets a running task.
  ASSERT_TRUE(release.WaitArrived(1));
  lib->log.writer->Clear();
  core->StartFastUploads();
  EXPECT_THAT(LinesWith("ignoring StartFastUploads because uploads are already running"), ::testing::SizeIs(1));
  release.Open();
  core->WaitForUploads();
  EXPECT_FALSE(uploads.IsRunning());
  EXPECT_EQ(modeAtEnd, "default");

  // Idle again: the fast start sets its mode.
  core->StartFastUploads();
  core->WaitForUploads();
  EXPECT_EQ(CoreAccess::Sync(*core).currentUploadMode(), "fast");
}

TEST_F(TasksTest, ASyncErrorIsLoggedAndShownUnlessACancellation) {
  Build();
  lib->log.writer->Clear();
  CoreAccess::Sync(*core).onSyncError(Error("push failed"));
  EXPECT_THAT(LinesWith("level=ERROR"), ElementsAre(HasSubstr("msg=\"push failed\"")));
  EXPECT_THAT(Sync().Render()->last_error(), HasSubstr("push failed"));
  lib->log.writer->Clear();

  // The cancellation is recognised through its wrapping. It still gets an ERROR line, but the view
  // keeps "push failed" from the call before.
  CoreAccess::Sync(*core).onSyncError(Wrap(Cancelled(), "pull"));
  EXPECT_THAT(LinesWith("level=ERROR"), ElementsAre(HasSubstr("context canceled")));
  EXPECT_THAT(Sync().Render()->last_error(), HasSubstr("push failed"));
}

}  // namespace
}  // namespace orvanta::core
