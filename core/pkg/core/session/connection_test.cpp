/*
 * Checks how a core reacts to connection reports and to logout, with its sync and upload bodies
 * swapped through CoreAccess so that a test sees which tasks ran, in what order and whether they
 * were cancelled. Two inputs are kept apart: the type handed to SetConnectionType, and the
 * platform's own answer, set with Switch. A test makes its reports, then reads the recorded runs,
 * the view models and the log lines. Recorded runs are read after CloseCore, which ends the tasks
 * that a report started.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api.h"
#include "core/settings.h"
#include "core/settings_core_testing.h"
#include "db/repo.h"
#include "utils/executor.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/sync_view_model.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using settings_core_testing::SettingsCoreTest;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class ConnectionTest : public SettingsCoreTest {
 protected:
  // Sync and upload task bodies that record their runs in order; the upload run opens uploaded.
  void RecordTasks() {
    // Both bodies capture this and write into the fixture, so they must have ended before the
    // fixture goes.
    CoreAccess::SetSyncTask(*core, [this](const Context&) { record("sync"); });
    CoreAccess::SetUploadTask(*core, [this](const Context&) {
      record("upload");
      uploaded.Open();
    });
  }
  // Hands out a copy taken under the lock, so a matcher never walks the vector while a task
  // appends to it.
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Ends the core, and with it every task a connection change started.
  void CloseCore() {
    ASSERT_OK(core->Close());
    // core is empty from here on: SettingsScreen() and SyncScreen() have to be read before this
    // call.
    core.reset();
  }
  viewmodels::SettingsViewModel& SettingsScreen() { return *core->GetViewModels()->SettingsViewModel; }
  viewmodels::SyncViewModel& SyncScreen() { return *core->GetViewModels()->SyncViewModel; }

  // Opened after "upload" has been recorded, so once Wait() returns the run is already in runs_.
  gate_testing::Gate uploaded;

 private:
  void record(std::string run) {
    std::lock_guard lock(mu_);
    runs_.push_back(std::move(run));
  }
  std::mutex mu_;
  std::vector<std::string> runs_;
};

class SignedOutConnectionTest : public ConnectionTest {
 protected:
  // Set in the constructor because gtest runs it before SetUp().
  SignedOutConnectionTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

// ---- Connection changes ----

TEST_F(ConnectionTest, WifiWithAMediumWaitingStartsOneSyncPassThenTheUploadLoop) {
  Seed(0, -5);
  RecordTasks();
  EXPECT_TRUE(core->WouldUpload());

  core->SetConnectionType("wifi");
  // Without this wait CloseCore() could end the connection task before the upload had its turn,
  // and the two expected runs would depend on timing.
  ASSERT_TRUE(uploaded.Wait());
  core->SetConnectionType("wifi");
  CloseCore();

  EXPECT_THAT(Runs(), ElementsAre("sync", "upload"));
  // Two reports of "wifi" give one start and one ignored line: the second equals the last type.
  EXPECT_THAT(LinesWith("connection became available, starting uploads"), SizeIs(1));
  EXPECT_THAT(LinesWith("ignoring set connection type because it is not a change"),
              ElementsAre(HasSubstr("connection=wifi")));
}

TEST_F(ConnectionTest, OfflineThenCellularWithNothingWaitingStartsNothingButTellsBothScreens) {
  RecordTasks();
  EXPECT_FALSE(core->WouldUpload());
  core->SetConnectionType("offline");
  core->SetConnectionType("cellular");

  EXPECT_EQ(SettingsScreen().Render()->connection_type(), "cellular");
  SyncScreen().SetPhaseAndProgress("finished", 1);
  // The hint shows that the sync screen heard of "cellular" too, although the platform still
  // answers "wifi".
  EXPECT_THAT(SyncScreen().Render()->message(), HasSubstr("enable cellular backup"));
  EXPECT_EQ(core->GetConnectionType(), "wifi") << "the platform's answer, not the last type reported";
  CloseCore();
  EXPECT_THAT(Runs(), IsEmpty());
  EXPECT_THAT(LinesWith("connection became available"), IsEmpty());
}

TEST_F(SignedOutConnectionTest, WithoutAnAccountOnlyTheScreensHearOfIt) {
  // Same medium and same report as in the first test; the account is the difference, so the empty
  // run list is due to it.
  Seed(0, -5);
  RecordTasks();
  core->SetConnectionType("wifi");
  EXPECT_EQ(SettingsScreen().Render()->connection_type(), "wifi");
  EXPECT_FALSE(core->WouldUpload());
  CloseCore();
  EXPECT_THAT(Runs(), IsEmpty());
}

TEST_F(ConnectionTest, AnUnknownTypeThrowsAndLeavesTheLastType) {
  core->SetConnectionType("wifi");
  // Matching is exact: "Wifi" differs from a valid type in one capital letter and is refused like
  // the empty string.
  for (const std::string type : {"ethernet", "Wifi", ""}) {
    SCOPED_TRACE(type);
    try {
      core->SetConnectionType(type);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "invalid connection type: " + type);
    }
    EXPECT_EQ(CoreAccess::LastConnectionType(*core), "wifi");
  }
  // Four calls leave one line, that of the valid report: a refused type throws before it is
  // logged.
  EXPECT_THAT(LinesWith("msg=SetConnectionType"), SizeIs(1));
}

TEST_F(ConnectionTest, RunningTasksThatMayNoLongerRunAreCancelledByThePlatformsAnswer) {
  struct Case {
    const char* name;
    const char* prior;     // reported before the tasks start
    const char* platform;  // what the platform answers then
    const char* reported;
    // Follow from platform, not from reported: the last case reports "offline" while the platform
    // answers "wifi", and nothing is cancelled.
    bool syncCancelled, uploadCancelled;
  };
  const Case cases[] = {
      {"platform offline", "wifi", "offline", "cellular", true, true},
      {"platform on cellular without cellular backup", "cellular", "cellular", "offline", false, true},
      {"platform on wifi", "wifi", "wifi", "offline", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform->Switch("wifi");
    // prior has to differ from reported, or the report under test would be ignored as no change.
    // In the second case prior repeats the first case's report, so this call is itself ignored and
    // the last type stays "cellular".
    core->SetConnectionType(c.prior);
    HoldSync();
    gate_testing::Gate uploading;
    std::atomic<bool> uploadCancelled = false;
    // The body refers to the gate and the flag of this round, so uploads.Wait() below must return
    // before they go out of scope.
    ReentrantGuard& uploads = CoreAccess::SetUploadTask(*core, [&](const Context& ctx) {
      (void)uploading.Wait();
      // Read after the gate opens, hence after the report: the value tells whether that report
      // cancelled the run.
      uploadCancelled = ctx.Done();
    });
    uploads.Go(Context::Background());
    // From here the upload is known to be running and parked at the gate.
    ASSERT_TRUE(uploading.WaitArrived(1));
    // Drops the lines of the preparation, so the counts below belong to this case's report alone.
    lib->log.writer->Clear();

    // The platform switches first because the report makes the core ask it; the other way round
    // the core would still be told "wifi".
    platform->Switch(c.platform);
    core->SetConnectionType(c.reported);
    uploading.Open();
    uploads.Wait();
    EXPECT_EQ(ReleaseSync(), c.syncCancelled);
    EXPECT_EQ(uploadCancelled.load(), c.uploadCancelled);
    EXPECT_EQ(LinesWith("should no longer sync, cancelling").size(), c.syncCancelled ? 1u : 0u);
    EXPECT_EQ(LinesWith("should no longer upload, cancelling").size(), c.uploadCancelled ? 1u : 0u);
  }
}

TEST_F(ConnectionTest, OverlappingReportsStartAtMostOneConnectionTaskPerRealChange) {
  Seed(0, -5);
  RecordTasks();
  constexpr int kThreads = 10, kCalls = 20;
  {
    // The executor has its own block so that it is gone before CloseCore() resets the core its
    // reporters call.
    Executor threads;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_OK(threads.Go("reporter", [this, t](const Context&) {
        // Even threads begin with "offline" and odd ones with "wifi", so both types are reported
        // at once; each thread makes 10 calls of either type.
        for (int i = 0; i < kCalls; ++i) core->SetConnectionType((t + i) % 2 == 0 ? "offline" : "wifi");
      }));
    }
  }
  CloseCore();

  // Every report that was not ignored changed the type: they alternate, starting from "offline".
  const size_t calls = kThreads * kCalls / 2;
  const size_t wifiChanges =
      calls - LinesWith("msg=\"ignoring set connection type because it is not a change\" connection=wifi").size();
  const size_t offlineChanges =
      calls - LinesWith("msg=\"ignoring set connection type because it is not a change\" connection=offline").size();
  // As the first change can only be to "wifi", the sequence wifi, offline, wifi counts 2 against
  // 1, and one more "offline" makes it 2 against 2.
  EXPECT_GE(wifiChanges, offlineChanges);
  EXPECT_LE(wifiChanges, offlineChanges + 1);
  // The recorded upload leaves the seeded medium waiting, so each change to "wifi" finds work and
  // logs one start.
  EXPECT_EQ(LinesWith("connection became available, starting uploads").size(), wifiChanges);
}

TEST_F(ConnectionTest, WouldUploadNeedsAnAllowedConnectionAndReadableCountsWithAMediumWaiting) {
  EXPECT_FALSE(core->WouldUpload()) << "nothing waiting";
  Seed(0, 1);
  Seed(0, -5);
  EXPECT_TRUE(core->WouldUpload());
  // No report is made here: WouldUpload() asks the platform itself.
  platform->Switch("cellular");
  EXPECT_FALSE(core->WouldUpload());
  ASSERT_OK(lib->repo->SetSettingBool(lib->ctx, "backupCellular", true));
  EXPECT_TRUE(core->WouldUpload());
  // With the table renamed the count query fails, and WouldUpload() answers false instead of
  // passing the error on.
  MustExec("ALTER TABLE media RENAME TO media_away");
  EXPECT_FALSE(core->WouldUpload()) << "the counts do not read";
  MustExec("ALTER TABLE media_away RENAME TO media");
}

// ---- Logout ----

TEST_F(SignedOutConnectionTest, LogoutWithoutAnAccountShowsTheLoginScreenAndReturnsNoError) {
  // Gives logout something to undo: the flag has to read false afterwards even though no account
  // was signed in.
  ASSERT_OK(SettingsScreen().ToggleSetting("syncOnboardingDone", true, ""));
  ASSERT_OK(core->Logout());
  EXPECT_FALSE(SettingsScreen().Render()->sync_onboarding_done());
  const auto app = core->GetViewModels()->AppViewModel->Render();
  EXPECT_EQ(app->pendingnavigation().route(), "/login");
  EXPECT_TRUE(app->pendingnavigation().reset_back_stack());
  EXPECT_THAT(lib->fake.RequestsTo("POST", "/api/v1/account/logout"), IsEmpty());
  EXPECT_THAT(LinesWith("called Logout"), SizeIs(1));
}

TEST_F(ConnectionTest, LogoutWaitsForARunningUploadBeforeTheLibraryIsCleared) {
  // Differs from the "manual" expected at the end, which shows that the setting was reset.
  core->Settings()->SetBackupMode("all");
  const int64_t waiting = Seed(0, -5);
  // An upload whose answer the fake holds back; once it has its answer it stores a row, as an
  // upload stores its confirmed record, whatever happened to its context meanwhile.
  lib->fake.Inject("GET", "/api/v1/account", fake::Injection::Delay(std::chrono::milliseconds(500)).Times(1));
  auto client = CoreAccess::ApiClient(*core);
  gate_testing::Gate started;
  std::atomic<bool> stored = false;
  // The body ignores its own context and asks with a background one, so a cancellation by Logout()
  // cannot cut it short; only waiting for it helps.
  ReentrantGuard& uploads = CoreAccess::SetUploadTask(*core, [&](const Context&) {
    started.Open();
    (void)client->AccountInfo(Context::Background());
    db::Medium m;
    m.LocalReference = "/media/confirmed";
    m.State = db::MediaState::Uploaded;
    stored = db::media_testing::InsertMedium(*lib->di->Db.Get(), Context::Background(), m) > 0;
  });
  uploads.Go(Context::Background());
  ASSERT_TRUE(started.Wait());
  // The request has reached the fake and is held for 500 ms, so Logout() starts while the upload
  // is in the middle of it.
  ASSERT_TRUE(lib->fake.WaitForRequests("GET", "/api/v1/account", 1));

  ASSERT_OK(core->Logout());
  EXPECT_FALSE(uploads.IsRunning()) << "Logout returned while the upload still ran";
  // Proves that the row was written; otherwise the zero count below could mean that there was
  // nothing to wipe.
  EXPECT_TRUE(stored.load());
  EXPECT_EQ(State(waiting), std::nullopt);
  // Starts at -1 so that a count that was never read cannot pass for an empty table.
  int64_t rows = -1;
  ASSERT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT count(*) FROM media").Scan(rows));
  EXPECT_EQ(rows, 0) << "the upload's row outlived the wipe";
  EXPECT_THAT(lib->fake.RequestsTo("POST", "/api/v1/account/logout"), SizeIs(1));
  EXPECT_FALSE(core->IsLoggedIn());
  EXPECT_EQ(core->Settings()->GetBackupMode(), "manual") << "the settings answer from the restored library";
}

}  // namespace
}  // namespace orvanta::core
