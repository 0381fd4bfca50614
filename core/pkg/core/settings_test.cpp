/*
 * Drives the settings object of a core over a seeded library and checks what reaches the database,
 * the log, the fake service and the running tasks. Where a switch should stop work, the test first
 * parks a task at a gate, makes the switch and then opens the gate to see whether the task's
 * context was cancelled. Writes that go straight to the repository bypass the object's caches,
 * which is how a test tells a cached answer from a stored one. SQL triggers make chosen writes
 * fail. Table cases share one library and one core, so whatever a case leaves behind is still
 * there for the next.
 */
#include "core/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/settings_core_testing.h"
#include "db/repo.h"
#include "utils/executor.h"

namespace orvanta::core {
namespace {

using settings_core_testing::SettingsCoreTest;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Used both to find recorded requests and to inject a refusal, so it has to match the path the
// client really calls.
constexpr const char* kFeatureSettings = "/api/v1/account/feature-settings";

class SettingsTest : public SettingsCoreTest {
 protected:
  // Asks the core at each use; the cache tests rely on getting the same object, with its cached
  // values, every time.
  Settings& settings() { return *core->Settings(); }
  std::shared_ptr<db::Repo> repo() { return lib->repo; }
  // The bodies of the feature-settings requests so far, parsed.
  std::vector<nlohmann::json> SentBodies() {
    // Holds the requests since the last ClearRequests, in the order they are listed by the fake. A
    // body that is not JSON makes parse throw, which fails the test.
    std::vector<nlohmann::json> out;
    for (const auto& r : lib->fake.RequestsTo("PUT", kFeatureSettings)) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::vector<std::string> DirtyKeys() {
    std::vector<std::string> keys;
    auto dirty = repo()->GetDirtySettings(lib->ctx);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
    // result. After a failed read the list is empty.
    EXPECT_OK(dirty);
    for (const db::Setting& s : dirty.value_or(std::vector<db::Setting>{})) keys.push_back(s.Key);
    // Sorted so that expectations do not depend on the order of the rows.
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

// ---- Backup mode ----

TEST_F(SettingsTest, TheModeStartsManualAndSwitchingItMovesTheWaitingMedia) {
  EXPECT_EQ(settings().GetBackupMode(), "manual");
  // The state -6 waits under "manual" and -5 under "all"; the medium in state 1 is the control
  // that neither switch may move.
  const int64_t photo = Seed(0, -6), video = Seed(1, -6), uploaded = Seed(0, 1);
  // The sync has to be running before the switch, or there would be nothing for a stop to cancel.
  HoldSync();

  settings().SetBackupMode("all");
  EXPECT_EQ(State(photo), -5);
  EXPECT_EQ(State(video), -5);
  EXPECT_EQ(State(uploaded), 1);
  EXPECT_EQ(settings().GetBackupMode(), "all");
  EXPECT_TRUE(grid->WaitFor(1));
  // The release also ends the first run before HoldSync below replaces the gate with a fresh one.
  EXPECT_FALSE(ReleaseSync()) << "switching to all leaves the sync running";

  HoldSync();
  settings().SetBackupMode("manual");
  EXPECT_EQ(State(photo), -6);
  EXPECT_EQ(State(video), -6);
  EXPECT_EQ(State(uploaded), 1);
  // The grid's count runs through the whole test, so the second reload is awaited as 2.
  EXPECT_TRUE(grid->WaitFor(2));
  EXPECT_TRUE(ReleaseSync()) << "switching to manual stops the sync";
  // One line for two switches: going to "all" must not log it.
  EXPECT_THAT(LinesWith("stopping sync tasks"), SizeIs(1));
}

TEST_F(SettingsTest, AnUnknownModeIsABrokenInvariantAndChangesNothing) {
  const int64_t photo = Seed(0, -6);
  try {
    // Differs from a valid mode by its capital letter alone, so this also pins the comparison as
    // case-sensitive.
    settings().SetBackupMode("All");
    // FAIL returns from the test, so the checks after the handler run only when the exception
    // came.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid backup mode");
  }
  // Neither the cache nor the row may have taken the refused mode.
  EXPECT_EQ(settings().GetBackupMode(), "manual");
  EXPECT_EQ(State(photo), -6);
}

TEST_F(SettingsTest, TheModeIsCachedOnWriteOnlyAndForgottenByReset) {
  // A read does not cache: the stored value shows through until the first write.
  ASSERT_OK(repo()->SetSetting(lib->ctx, "backupMode", "all"));
  EXPECT_EQ(settings().GetBackupMode(), "all");
  ASSERT_OK(repo()->SetSetting(lib->ctx, "backupMode", "manual"));
  EXPECT_EQ(settings().GetBackupMode(), "manual");

  settings().SetBackupMode("all");
  // Now the cache says "all" and the row "manual", so the next read shows which of them answered.
  ASSERT_OK(repo()->SetSetting(lib->ctx, "backupMode", "manual"));
  EXPECT_EQ(settings().GetBackupMode(), "all") << "the written mode is cached";
  settings().Reset();
  EXPECT_EQ(settings().GetBackupMode(), "manual");
}

TEST_F(SettingsTest, AFailedModeWriteIsLoggedAndTheModeIsStillCachedAndTheGridReloaded) {
  const int64_t photo = Seed(0, -6);
  // The trigger aborts the write of this one key, and its text travels in the repository's error
  // to the log line checked below.
  MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'backupMode' "
      "BEGIN SELECT RAISE(ABORT, 'mode refused'); END");
  settings().SetBackupMode("all");
  EXPECT_THAT(LinesWith("failed to toggle backup mode in database"),
              ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr("mode refused"))));
  EXPECT_EQ(State(photo), -6) << "mode and media change together or not at all";
  // Comes from the cache, since the write was refused.
  EXPECT_EQ(settings().GetBackupMode(), "all");
  EXPECT_TRUE(grid->WaitFor(1));
}

// ---- Photo and video backup ----

TEST_F(SettingsTest, PhotoBackupOffDeletesOnlyPhotosNotYetUploadedAndStopsTheSync) {
  // Type 0 is a photo, 1 a video and 2 a motion photo. Only the two type 0 rows not yet uploaded
  // may go; the motion photo stays even though it is in the same state as a deleted one.
  const int64_t waiting = Seed(0, -6), queued = Seed(0, -5), uploaded = Seed(0, 1);
  const int64_t video = Seed(1, -5), live = Seed(2, -5);
  HoldSync();

  settings().EnableCamera(false);
  EXPECT_EQ(State(waiting), std::nullopt);
  EXPECT_EQ(State(queued), std::nullopt);
  EXPECT_EQ(State(uploaded), 1);
  EXPECT_EQ(State(video), -5);
  EXPECT_EQ(State(live), -5);
  EXPECT_FALSE(settings().IsCameraEnabled());
  // The second half of the pair is the dirty mark: this switch is stored but not marked for the
  // service.
  EXPECT_EQ(Row("backupCamera"), std::make_pair(std::string("false"), false));
  EXPECT_TRUE(ReleaseSync());
  EXPECT_TRUE(grid->WaitFor(1));
  // The count is 2 for the photos in states -6 and -5.
  EXPECT_THAT(LinesWith("deleted not imported photos due to disabled setting"), ElementsAre(HasSubstr("cnt=2")));

  // On again: the next scan starts over; nothing else is deleted.
  ASSERT_OK(repo()->SetSetting(lib->ctx, "localMediaCursor", "2024-12-24T18:30:00Z"));
  // The cursor was given a value just before, so that the reset has something to empty; the row
  // remains with an empty value.
  settings().EnableCamera(true);
  EXPECT_TRUE(settings().IsCameraEnabled());
  EXPECT_EQ(Row("backupCamera"), std::make_pair(std::string("true"), false));
  EXPECT_EQ(Row("localMediaCursor"), std::make_pair(std::string(""), false));
  EXPECT_EQ(State(video), -5);
  EXPECT_TRUE(grid->WaitFor(2));
}

// Crosses the stored value with the requested one. The cache still holds the previous case's
// choice: in "off again" it is on while the row is off, and the video survives, which shows that
// the row decides and not the cache.
TEST_F(SettingsTest, EnableVideoBranchesOnTheStoredValue) {
  struct Case {
    const char* name;
    bool stored, enabled;
    bool videoDeleted, cursorReset, syncStopped;
    const char* logged;
  };
  const Case cases[] = {
      {"on again", true, true, false, true, false, "enable video already has this value"},
      {"off again", false, false, false, true, false, "enable video already has this value"},
      {"switched off", true, false, true, false, true, "deleted not imported video due to disabled setting"},
      {"switched on", false, true, false, true, false, "resetting local media cursor due to re-enabled setting"},
  };
  // Kept outside the loop because the grid counts on across the cases.
  int reloads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(repo()->SetSettingBool(lib->ctx, "backupVideos", c.stored));
    ASSERT_OK(repo()->SetSetting(lib->ctx, "localMediaCursor", "cursor"));
    const int64_t video = Seed(1, -5), photo = Seed(0, -5);
    HoldSync();
    // Cleared after the setup, so the count of log lines belongs to this case.
    lib->log.writer->Clear();

    settings().EnableVideo(c.enabled);
    EXPECT_EQ(State(video).has_value(), !c.videoDeleted);
    EXPECT_EQ(State(photo), -5);
    EXPECT_EQ(Row("backupVideos")->first, c.enabled ? "true" : "false");
    // Only "switched off" keeps the cursor; both unchanged cases empty it just as "switched on"
    // does.
    EXPECT_EQ(Row("localMediaCursor")->first, c.cursorReset ? "" : "cursor");
    EXPECT_EQ(settings().IsVideoEnabled(), c.enabled);
    EXPECT_EQ(ReleaseSync(), c.syncStopped);
    EXPECT_THAT(LinesWith(c.logged), SizeIs(1));
    EXPECT_TRUE(grid->WaitFor(++reloads));
  }
  // The log holds the last case alone by now, so this says that "switched on" did not take the
  // unchanged branch.
  EXPECT_THAT(LinesWith("enable video already has this value"), IsEmpty());
}

TEST_F(SettingsTest, PhotoAndVideoFlagsAreCachedOnFirstReadUntilReset) {
  // The library writes both as "true" when it is created.
  EXPECT_TRUE(settings().IsCameraEnabled());
  EXPECT_TRUE(settings().IsVideoEnabled());
  ASSERT_OK(repo()->SetSetting(lib->ctx, "backupCamera", "false"));
  // Written in capitals on purpose: once the cache is gone it must read as off.
  ASSERT_OK(repo()->SetSetting(lib->ctx, "backupVideos", "TRUE"));
  EXPECT_TRUE(settings().IsCameraEnabled());
  EXPECT_TRUE(settings().IsVideoEnabled());

  settings().Reset();
  EXPECT_FALSE(settings().IsCameraEnabled());
  EXPECT_FALSE(settings().IsVideoEnabled()) << "only exactly \"true\" is on";
  // Two calls before the reset and one after it; a call answered from the cache logs as well.
  EXPECT_THAT(LinesWith("called IsVideoEnabled"), SizeIs(3));
}

// ---- Other switches ----

TEST_F(SettingsTest, CellularBackupOffStopsUploadsOnlyWhereUploadingIsNoLongerAllowed) {
  struct Case {
    const char* name;
    bool stored, enabled;
    const char* connection;
    bool sameValue, uploadsStopped;
  };
  const Case cases[] = {
      {"off again on cellular", false, false, "cellular", true, true},
      {"switched off on cellular", true, false, "cellular", false, true},
      {"switched off on wifi", true, false, "wifi", false, false},
      {"switched on on cellular", false, true, "cellular", false, false},
      {"on again offline", true, true, "offline", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(repo()->SetSettingBool(lib->ctx, "backupCellular", c.stored));
    platform->Switch(c.connection);
    // The task below captures this gate and the flag by reference, so the wait at the end of the
    // loop body must come before they go out of scope.
    gate_testing::Gate uploading;
    std::atomic<bool> cancelled = false;
    ReentrantGuard& uploads = core_testing::CoreAccess::SetUploadTask(*core, [&](const Context& ctx) {
      (void)uploading.Wait();
      cancelled = ctx.Done();
    });
    uploads.Go(Context::Background());
    // The upload must have reached the gate before the switch, or a missing stop and a late start
    // would look alike.
    ASSERT_TRUE(uploading.WaitArrived(1));
    lib->log.writer->Clear();

    settings().SetBackupCellular(c.enabled);
    EXPECT_EQ(settings().IsBackupCellularEnabled(), c.enabled);
    EXPECT_EQ(LinesWith("called SetBackupCellular with same value").size(), c.sameValue ? 1u : 0u);
    uploading.Open();
    // The flag is written after the gate opens, so it is final only once the run has ended.
    uploads.Wait();
    EXPECT_EQ(cancelled.load(), c.uploadsStopped);
  }
}

TEST_F(SettingsTest, ShowingTheMapMarksItForTheServiceAndStartsASync) {
  std::atomic<int> syncs = 0;
  // Replaces the real sync by a counter, so the mark stays set and can be checked.
  core_testing::CoreAccess::SetSyncTask(*core, [&](const Context&) { ++syncs; });

  settings().SetShowMap(true);
  EXPECT_TRUE(settings().IsShowMapEnabled());
  EXPECT_EQ(Row("showMap"), std::make_pair(std::string("true"), true));
  core->WaitForSync();
  EXPECT_EQ(syncs.load(), 1);

  // A refused write is reported and nothing else happens.
  MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'showMap' "
      "BEGIN SELECT RAISE(ABORT, 'map refused'); END");
  // Collecting is switched on before the refused write, so that the error handed to the runtime
  // can be read back.
  core_testing::CoreAccess::CollectInternalErrors(*core, true);
  settings().SetShowMap(false);
  EXPECT_THAT(LinesWith("failed to set show map"), ElementsAre(HasSubstr("map refused")));
  ASSERT_THAT(core->GetInternalErrors(), SizeIs(1));
  EXPECT_THAT(core->GetInternalErrors()[0].Text(), HasSubstr("map refused"));
  // Value and mark are those of the first, successful switch.
  EXPECT_EQ(Row("showMap"), std::make_pair(std::string("true"), true));
  core->WaitForSync();
  // Still 1: the refused write returned before starting a sync.
  EXPECT_EQ(syncs.load(), 1);
}

TEST_F(SettingsTest, TheUploadSettingsShowTheStoredChoices) {
  // A new library has photos and videos on, the rest off and the mode manual.
  EXPECT_EQ(settings().GetUploadSettings().String(),
            "UploadSettings{BackupMode: manual, Cellular: false, Videos: true, Camera: true, ShowMap: false}");

  settings().SetBackupMode("all");
  settings().SetBackupCellular(true);
  settings().EnableVideo(false);
  // Goes through the repository so that no sync starts; it shows up because the map flag is not
  // cached.
  ASSERT_OK(repo()->SetSettingBool(lib->ctx, "showMap", true));
  const UploadSettings got = settings().GetUploadSettings();
  EXPECT_EQ(got,
            (UploadSettings{.BackupMode = "all", .Cellular = true, .Videos = false, .Camera = true, .ShowMap = true}));
  EXPECT_EQ(got.String(),
            "UploadSettings{BackupMode: all, Cellular: true, Videos: false, Camera: true, ShowMap: true}");
}

TEST_F(SettingsTest, PlainValuesReadAsStoredAndMissingOnesAsEmptyOrOff) {
  EXPECT_EQ(settings().GetExportPath(), "");
  EXPECT_FALSE(settings().IsSyncOnboardingDone());
  EXPECT_FALSE(settings().GetFacesLastClustered());

  ASSERT_OK(settings().SetExportPath("/home/ada/Export"));
  settings().SetSyncOnboardingDone(true);
  ASSERT_OK(settings().SetFacesLastClustered(true));
  // The same text reads back as a string but is off as a flag, since only "true" counts.
  ASSERT_OK(settings().SetSettingString("custom", "yes"));
  EXPECT_EQ(settings().GetExportPath(), "/home/ada/Export");
  EXPECT_TRUE(settings().IsSyncOnboardingDone());
  EXPECT_TRUE(settings().GetFacesLastClustered());
  EXPECT_EQ(settings().GetSettingString("custom"), "yes");
  EXPECT_FALSE(settings().GetSettingBool("custom"));
  ASSERT_OK(settings().SetSettingBool("custom", true));
  EXPECT_TRUE(settings().GetSettingBool("custom"));
}

// ---- Settings sync ----

TEST_F(SettingsTest, ASyncSendsOnlyTheServiceKeysAndClearsEveryMarkItRead) {
  // Covers a request with an empty map, a marked key the service does not take and a value that is
  // neither "true" nor "false".
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> dirty;
    const char* sent;
  };
  const Case cases[] = {
      {"nothing dirty", {}, R"({"featureFlags": {}})"},
      {"map and a local flag",
       {{"showMap", "true"}, {"feature_debug_logs", "true"}},
       R"({"featureFlags": {"showGpsMap": true}})"},
      {"face features",
       {{"feature_face_sync", "true"}, {"feature_face_recognition", "false"}, {"showMap", "yes"}},
       R"({"featureFlags": {"faceSync": true, "faceRecognition": false, "showGpsMap": false}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (const auto& [key, value] : c.dirty) {
      ASSERT_OK(repo()->SetSetting(lib->ctx, key, value));
      keys.push_back(key);
    }
    ASSERT_OK(repo()->SetSettingsDirty(lib->ctx, keys, true));
    // Leaves only this case's request for SentBodies.
    lib->fake.ClearRequests();

    ASSERT_OK(settings().syncSettings(lib->ctx));
    EXPECT_THAT(SentBodies(), ElementsAre(nlohmann::json::parse(c.sent)));
    // In the second case this includes feature_debug_logs, which was never sent.
    EXPECT_THAT(DirtyKeys(), IsEmpty());
  }
  // Read from the fake's account after the last case. The map flag was true after the second case
  // and is false now, because "yes" is not "true".
  const auto flags = lib->fake.WithState(
      [&](fake::FakeState& s) { return s.accounts.FindById(lib->account.account.id)->featureFlags; });
  EXPECT_EQ(flags.at("faceSync"), true);
  EXPECT_EQ(flags.at("showGpsMap"), false);
}

TEST_F(SettingsTest, TheDirtyRowsAreLoggedWithSecretsRedacted) {
  // The stored key is fetched so that the log line can be searched for its real text.
  const std::string apiKey = repo()->GetApiKey(lib->ctx).value();
  ASSERT_OK(repo()->SetSettingBool(lib->ctx, "showMap", true));
  ASSERT_OK(repo()->SetSettingsDirty(lib->ctx, {"showMap", "apiKey"}, true));
  ASSERT_OK(settings().syncSettings(lib->ctx));
  const auto lines = LinesWith("Syncing settings");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], AllOf(HasSubstr("settings.showMap=true"), HasSubstr("settings.apiKey=redacted")));
  EXPECT_THAT(lines[0], Not(HasSubstr(apiKey)));
  // The secret row is not part of the request, yet its mark is cleared like the other.
  EXPECT_THAT(DirtyKeys(), IsEmpty());
}

TEST_F(SettingsTest, AFailedSyncReturnsItsStepAndKeepsEveryMark) {
  struct Case {
    const char* name;
    std::function<void()> breakIt, mendIt;
    const char* error;
    size_t requests;
  };
  // Breaks one step at a time: reading the rows, sending and clearing the marks. The request count
  // shows how far the sync came: 0 when the read failed, 1 when it got past it.
  const Case cases[] = {
      {"rows unreadable", [&] { MustExec("ALTER TABLE settings RENAME TO settings_away"); },
       [&] { MustExec("ALTER TABLE settings_away RENAME TO settings"); }, "failed to get dirty settings: ", 0},
      {"request refused",
       [&] { lib->fake.Inject("PUT", kFeatureSettings, fake::Injection::Answer(500, R"({"message": "boom"})")); },
       [&] { lib->fake.ClearInjections(); }, "failed to update settings: ", 1},
      {"marks kept by the library",
       [&] {
         MustExec(
             "CREATE TRIGGER refuse BEFORE UPDATE ON settings WHEN NEW.dirty = 0 "
             "BEGIN SELECT RAISE(ABORT, 'clean refused'); END");
       },
       [&] { MustExec("DROP TRIGGER refuse"); }, "failed to set settings clean: ", 1},
  };
  // Set up once for the three cases, so a case that lost a mark would also fail the ones after it.
  ASSERT_OK(repo()->SetSettingBool(lib->ctx, "showMap", true));
  ASSERT_OK(repo()->SetFeatureEnabled(lib->ctx, "face_sync", true));
  ASSERT_OK(repo()->SetSettingsDirty(lib->ctx, {"showMap", "feature_face_sync"}, true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lib->fake.ClearRequests();
    c.breakIt();
    Error err = settings().syncSettings(lib->ctx);
    // Mended before the checks, because DirtyKeys reads the very table the first case renames.
    c.mendIt();
    EXPECT_THAT(err.Text(), ::testing::StartsWith(c.error));
    EXPECT_EQ(lib->fake.RequestsTo("PUT", kFeatureSettings).size(), c.requests);
    EXPECT_THAT(DirtyKeys(), ElementsAre("feature_face_sync", "showMap"));
  }
}

TEST_F(SettingsTest, ARowSwitchedWhileTheRequestIsOnItsWayKeepsItsMarkForTheNextSync) {
  // The switch starts the sync task; here it does nothing, so only the test's syncs send.
  core_testing::CoreAccess::SetSyncTask(*core, [](const Context&) {});
  // Stores "true" and sets the mark, which makes it the value the first sync reads and sends.
  settings().SetShowMap(true);
  ASSERT_OK(repo()->SetFeatureEnabled(lib->ctx, "face_sync", true));
  ASSERT_OK(repo()->SetFeatureDirty(lib->ctx, "face_sync", true));

  // The fake answers only once the test lets go of its state: the switch lands between the
  // read of the dirty rows and their clearing.
  Error result;
  // Together with the result it is used by the task on the executor; both are declared before the
  // executor and so are destroyed after it.
  gate_testing::Gate done;
  Executor exec;
  lib->fake.WithState([&](fake::FakeState&) {
    ASSERT_OK(exec.Go("sync", [&](const Context&) {
      result = settings().syncSettings(lib->ctx);
      done.Open();
    }));
    // Once the request has arrived, the dirty rows have been read with showMap on, while the
    // answer is still held back.
    ASSERT_TRUE(lib->fake.WaitForRequests("PUT", kFeatureSettings, 1));
    // Changes the row to "false" and marks it again, so it no longer equals the value that was
    // read.
    settings().SetShowMap(false);
  });
  // Waits outside WithState: inside it the fake could not answer and the sync would never finish.
  ASSERT_TRUE(done.Wait());
  ASSERT_OK(result);
  // The face row was unchanged and lost its mark; only the switched row is left for the second
  // sync.
  EXPECT_THAT(DirtyKeys(), ElementsAre("showMap"));

  ASSERT_OK(settings().syncSettings(lib->ctx));
  EXPECT_THAT(SentBodies(),
              ElementsAre(nlohmann::json::parse(R"({"featureFlags": {"showGpsMap": true, "faceSync": true}})"),
                          nlohmann::json::parse(R"({"featureFlags": {"showGpsMap": false}})")));
  EXPECT_THAT(DirtyKeys(), IsEmpty());
}

// ---- The core's accessor and logouts ----

TEST_F(SettingsTest, AfterAForcedLogoutTheModeComesFromTheRestoredSettings) {
  settings().SetBackupMode("all");
  core->SessionInvalidated();
  // Runs the handler directly, so the checks do not depend on when the core would get to it.
  core_testing::CoreAccess::Session(*core).handleSessionInvalidation();
  ASSERT_FALSE(repo()->IsLoggedIn(lib->ctx));
  // A cache that survived the logout would still answer "all".
  EXPECT_EQ(settings().GetBackupMode(), "manual");
}

class SignedOutSettingsTest : public SettingsCoreTest {
 protected:
  // Set in the constructor, which gtest runs before SetUp, where the library is prepared.
  SignedOutSettingsTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(SignedOutSettingsTest, TheObjectComesEvenWithoutAnAccountAfterAnError) {
  auto s = core->Settings();
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(LinesWith("must not call Settings() when not logged in"),
              ElementsAre(AllOf(HasSubstr("level=ERROR"), HasSubstr("err=\"requires logged in account\""))));
  // The object is usable despite the logged error and reads the mode from the library.
  EXPECT_EQ(s->GetBackupMode(), "manual");
}

TEST_F(SettingsTest, TheObjectComesWithoutAnErrorWithAnAccount) {
  EXPECT_NE(core->Settings(), nullptr);
  // Counterpart of the signed-out test: the shorter text would match that error too.
  EXPECT_THAT(LinesWith("must not call Settings()"), IsEmpty());
}

}  // namespace
}  // namespace orvanta::core
