/*
 * Drives the core's public calls against a library with a fake server and compares what comes back
 * with what the calls leave behind. The fixtures choose the starting point in their constructors:
 * signed out, or with no core built yet, so that a test can store settings or swap the platform
 * first. Tests then write settings or rows through the repository and SQL, call the core, and read
 * the outcome from return values, table counts, captured log lines, rendered view models or the
 * requests and crash events the fake server kept. Since construction itself logs and refreshes the
 * settings screen, some tests clear or count those traces.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/service.h"
#include "api/api.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/desktop_core_testing.h"
#include "db/database.h"
#include "db/repo.h"
#include "di/di.h"
#include "i18n/translations.h"
#include "platform/desktop_platform.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/sync_view_model.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

class FacadeTest : public desktop_core_testing::DesktopCoreTest {
 protected:
  std::vector<std::string> LinesWith(std::string_view text) { return lib->log.LinesWith(text); }
  // The table name is pasted into the SQL text, so pass only literals. n starts at -1, which keeps
  // a failed query from being mistaken for an empty table; EXPECT_OK reports the failure and lets
  // the test go on.
  int64_t Count(const std::string& table) {
    int64_t n = -1;
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT COUNT(*) FROM " + table).Scan(n)) << table;
    return n;
  }
  // Every switch of the settings screen by its id.
  std::map<std::string, bool> Switches(const viewmodels::SettingsViewModel::State& s) {
    // The three groups share one map, so an id present in two of them would keep the value of the
    // later group. Reading an id that no group holds with [] gives false.
    std::map<std::string, bool> out;
    // The list holds addresses of fields inside s, so no group is copied; the pointers are good
    // only while s lives.
    for (const auto* list : {&s->backup_settings(), &s->media_settings(), &s->privacy_settings()}) {
      for (const auto& t : *list) out[t.id()] = t.value();
    }
    return out;
  }
  std::vector<int> Counts(const viewmodels::SettingsViewModel::State& s) {
    std::vector<int> out;
    for (const auto& c : s->media_counts()) out.push_back(c.count());
    return out;
  }
};

class SignedOutFacadeTest : public FacadeTest {
 protected:
  // The body runs after the base constructor, so the option can only count in a later step such as
  // SetUp. Setting it inside a test would come after the library was made.
  SignedOutFacadeTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(SignedOutFacadeTest, AnEmptyLibraryAnswersWithTheDefaults) {
  lib->log.writer->Clear();  // construction asked for the account too
  EXPECT_EQ(core->GetEnvironment(), "PROD");
  EXPECT_EQ(core->GetLanguage(), "");
  EXPECT_FALSE(core->IsLoggedIn());
  EXPECT_EQ(core->GetUserId(), "");
  EXPECT_FALSE(core->StorageInfo());
  // requiredLoggedIn returns its refusal as an Error, and the same text turns up below in the log
  // line of AccountInfo.
  EXPECT_EQ(CoreAccess::Runtime(*core).requiredLoggedIn().Text(), "requires logged in account");
  EXPECT_FALSE(core->AccountInfo());
  // AccountInfo returns an empty optional without a reason, so the reason is looked for in the
  // log. ElementsAre with one matcher demands exactly one line, which is why the log was cleared
  // first.
  EXPECT_THAT(LinesWith("msg=accountInfo"), ElementsAre(HasSubstr("err=\"requires logged in account\"")));
  EXPECT_OK(CoreAccess::Runtime(*core).requireOnline()) << "the desktop platform reports wifi";
  EXPECT_EQ(core->GetRegisterLink(), lib->fake.BaseUrl() + "/register");
  EXPECT_EQ(core->GetForgotPasswordLink(), lib->fake.BaseUrl() + "/recovery");
  EXPECT_TRUE(core->TracingEnabled());
  EXPECT_FALSE(core->VersionInfo().Version.empty());
}

TEST_F(SignedOutFacadeTest, LanguageAndEnvironmentAreStoredAndRefusedAsTheAccountServiceSays) {
  EXPECT_OK(core->SetLanguage("de-AT"));
  EXPECT_EQ(core->GetLanguage(), "de-AT");
  // A refused locale must leave the stored one alone: the language reads de-AT both before and
  // after this call.
  EXPECT_EQ(core->SetLanguage("fr-FR").Text(), "locale fr-FR not supported");
  EXPECT_EQ(core->GetLanguage(), "de-AT");
  EXPECT_OK(core->SetEnvironment("TEST"));
  EXPECT_EQ(core->GetEnvironment(), "TEST");
  // Changing the environment also moves the live API client to another base URL, so from here
  // until the override the client no longer points at the fake server.
  EXPECT_NE(CoreAccess::ApiClient(*core)->GetBaseUrl(), lib->fake.BaseUrl());
  EXPECT_THAT(LinesWith("setting environment to TEST"), SizeIs(1));
  EXPECT_THAT(core->SetEnvironment("MOON").Text(), HasSubstr("invalid environment"));

  // The override changes only the client's address. The environment read afterwards is still TEST,
  // the value stored before.
  core->OverrideApiEndpoint(lib->fake.BaseUrl());
  EXPECT_EQ(CoreAccess::ApiClient(*core)->GetBaseUrl(), lib->fake.BaseUrl());
  EXPECT_EQ(core->GetEnvironment(), "TEST") << "the override stores nothing";
}

// The screens speak the language stored for them from the start; the core's own translations
// (search labels, place names) keep the system's locale.
class ChosenLanguageFacadeTest : public FacadeTest {
 protected:
  // The core reads the stored language while it is built, so the setting has to be in the database
  // first and the test builds the core itself.
  ChosenLanguageFacadeTest() { buildCore = false; }
};

TEST_F(ChosenLanguageFacadeTest, TheScreensStartInTheStoredLanguage) {
  ASSERT_OK(lib->repo->SetSetting(lib->ctx, "language", "de-AT"));
  auto made = NewDesktopCoreWithComponents(lib->platform, *lib->di);
  ASSERT_TRUE(made) << made.error().Text();
  // Hands the new core to the fixture's member, which is empty until now because buildCore is off.
  core = *made;
  // Kept for the last check: SetLanguage may change the screens' language but not the locale of
  // the core's own translations.
  const std::string system = CoreAccess::Runtime(*core).translations->GetLocale();
  ASSERT_NE(CoreAccess::Runtime(*core).translations->GetLanguage(), "de") << "the test needs another system language";
  auto sync = core->GetViewModels()->SyncViewModel;
  // The error is set once and rendered twice. The second rendering comes out in English after
  // SetLanguage, so the sentence around "boom" must not be frozen when the error is set.
  sync->SetLastError(Error("boom"));
  EXPECT_EQ(sync->Render()->last_error(), "Fehler bei der Synchronisierung: boom");

  ASSERT_OK(core->SetLanguage("en-US"));
  EXPECT_EQ(sync->Render()->last_error(), "Error during sync: boom");
  EXPECT_EQ(CoreAccess::Runtime(*core).translations->GetLocale(), system);
}

// One quota and its expected figures. The fraction runs from 0 to 1 although the field it is
// compared with is called StorageUsedPercent.
struct StorageCase {
  int64_t used, available;
  double fraction;
  std::string usedText, availableText;
};

class StorageTest : public FacadeTest, public ::testing::WithParamInterface<StorageCase> {};

TEST_P(StorageTest, TheUsedFractionIsAlwaysFinite) {
  const StorageCase& c = GetParam();
  // Settings are stored as text, so the byte counts go in as decimal strings and StorageInfo has
  // to parse them back.
  ASSERT_OK(lib->repo->SetSetting(lib->ctx, "remoteStorageUsed", std::to_string(c.used)));
  ASSERT_OK(lib->repo->SetSetting(lib->ctx, "remoteStorageAvailable", std::to_string(c.available)));
  auto info = core->StorageInfo();
  ASSERT_TRUE(info);
  // Checked apart from the exact value because a plain floating-point division by a quota of 0
  // gives NaN for 0/0 and infinity for 5/0.
  EXPECT_TRUE(std::isfinite(info->StorageUsedPercent));
  EXPECT_DOUBLE_EQ(info->StorageUsedPercent, c.fraction);
  EXPECT_EQ(info->StorageUsedBytes, c.used);
  EXPECT_EQ(info->StorageAvailableBytes, c.available);
  EXPECT_EQ(info->StorageUsedHuman, c.usedText);
  EXPECT_EQ(info->StorageAvailableHuman, c.availableText);
}

// The first case shows that available means the whole quota and not the rest: 512 / 2048 is 0.25,
// while 512 / (512 + 2048) would be 0.2. The other two have a quota of 0: nothing used counts as
// 0, and 5 bytes used count as full, 1.
INSTANTIATE_TEST_SUITE_P(Quotas, StorageTest,
                         ::testing::Values(StorageCase{512, 2048, 0.25, "512 B", "2 kB"},
                                           StorageCase{0, 0, 0, "0 B", "0 B"}, StorageCase{5, 0, 1, "5 B", "0 B"}));

struct ResetCase {
  std::string environment;  // empty: unset
  bool allowed;
};

class ResetTest : public FacadeTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTest, OnlyTheLocalEnvironmentResetsAndOthersSendNothing) {
  const ResetCase& c = GetParam();
  if (!c.environment.empty()) {
    // Written straight to the repository, so the test controls the stored text without the
    // validation that SetEnvironment applies.
    ASSERT_OK(lib->repo->SetSetting(lib->ctx, "environment", c.environment));
  }
  // This folder is the witness for the local part of the reset: its row is gone after an allowed
  // reset and still there after a refused one.
  ASSERT_OK(lib->repo->AddSyncDirectory(lib->ctx, "/photos", true));
  Error err = core->ResetAccount(NewCoreContext());
  // The call is logged in both outcomes, also when it is refused. The spelling in the search text
  // must match the log message exactly.
  EXPECT_THAT(LinesWith("called resteAccount"), SizeIs(1));
  const size_t resets = lib->fake.RequestsTo("PUT", "/api/v1/account/reset").size();
  if (c.allowed) {
    EXPECT_OK(err);
    EXPECT_EQ(resets, 1u);
    EXPECT_EQ(Count("sync_folder"), 0);
  } else {
    EXPECT_EQ(err.Text(), "this call is for local testing only");
    // The local half is refused on its own as well, not just through ResetAccount. The counts
    // below therefore cover both calls: no request sent and the folder kept.
    EXPECT_EQ(core->ResetAccountLocally(lib->ctx).Text(), "this call is for local testing only");
    EXPECT_EQ(resets, 0u);
    EXPECT_EQ(Count("sync_folder"), 1);
  }
}

// An unset environment is refused just like PROD. LOCALNONDOCKER begins with LOCAL and is still
// refused, so the name has to match as a whole.
INSTANTIATE_TEST_SUITE_P(Environments, ResetTest,
                         ::testing::Values(ResetCase{"", false}, ResetCase{"LOCALNONDOCKER", false},
                                           ResetCase{"PROD", false}, ResetCase{"LOCAL", true}));

TEST_F(SignedOutFacadeTest, TheStateListHasTheSettingsTheStateRowsAndTheFolders) {
  // Removes whatever settings construction stored, so that exactly the three rows added next come
  // first and the fixed indexes below hold.
  Exec("DELETE FROM settings");
  for (const auto& [k, v] : {std::pair{"alpha", "1"}, std::pair{"mainKey", "c2VjcmV0"}, std::pair{"zeta", "2"}}) {
    ASSERT_OK(lib->repo->SetSetting(lib->ctx, k, v));
  }
  ASSERT_OK(lib->repo->AddSyncDirectory(lib->ctx, "/photos", true));
  ASSERT_OK(lib->repo->AddSyncDirectory(lib->ctx, "/videos", false));
  auto settings = lib->repo->GetAllSettings(lib->ctx);
  ASSERT_OK(settings);
  ASSERT_THAT(*settings, SizeIs(3));

  const std::vector<KeyValue> rows = core->CoreStateListe();
  // Three settings, nine state rows, one "dir: sync" row and two folders make 15 rows, with
  // indexes 0 to 14.
  ASSERT_THAT(rows, SizeIs(3 + 9 + 1 + 2));
  for (size_t i = 0; i < 3; i++) {
    // The expected order is taken from the repository's own answer, so the list must keep that
    // order whatever it is.
    EXPECT_EQ(rows[i].Key, (*settings)[i].Key);
    // The value of mainKey must never appear in the list; its row stays, with a fixed word in
    // place of the value.
    if (rows[i].Key == "mainKey") {
      EXPECT_EQ(rows[i].Value, "redacted");
    } else {
      EXPECT_EQ(rows[i].Value, (*settings)[i].Value);
    }
  }
  std::vector<std::string> keys;
  for (size_t i = 3; i < rows.size(); i++) keys.push_back(rows[i].Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"connectionType", "env", "cacheDir", "dataDir", "platformName",
                                            "platformVersion", "deviceID", "workerCount", "utcOffsetMinutes",
                                            "dir: sync", "dir: /photos", "dir: /videos"}));
  // Indexes count from the start of the list, so the state rows begin at 3: connectionType is 3,
  // env 4, platformName 7, and the directory rows are 12 to 14.
  EXPECT_EQ(rows[3].Value, "wifi");
  EXPECT_EQ(rows[4].Value, "PROD");
  EXPECT_EQ(rows[7].Value, "desktop");
  EXPECT_EQ(rows[12].Value, "true");
  // The folder rows carry the flag given to AddSyncDirectory: true for /photos and false for
  // /videos.
  EXPECT_EQ(rows[13].Value, "true");
  EXPECT_EQ(rows[14].Value, "false");

  const KeyValueList wrapped = core->CoreState();
  ASSERT_EQ(wrapped.Size(), 15);
  EXPECT_EQ(wrapped.GetKey(14), "dir: /videos");
}

// The desktop platform reporting no connection.
class offlinePlatform final : public platform::DesktopPlatform {
 public:
  offlinePlatform(std::string dataDir, const slog::Logger& log)
      : DesktopPlatform("test-device", std::move(dataDir), log, false) {}
  // The single difference from the desktop platform. Both requireOnline and the settings screen
  // are expected to follow this answer.
  std::string GetConnectionType() override { return "offline"; }
};

class OfflineFacadeTest : public FacadeTest {
 protected:
  // The platform is handed over when a core is built, so this fixture leaves the building to the
  // test.
  OfflineFacadeTest() { buildCore = false; }
};

TEST_F(OfflineFacadeTest, AnOfflinePlatformFailsTheOnlineTestAndTheScreensShowIt) {
  // The platform is new but works on the library's data directory, logger and components, so the
  // core sees the same database as the fixture.
  auto made = NewOrvantaCoreWithComponents(std::make_shared<offlinePlatform>(lib->DataDirectory(), lib->log.logger),
                                           *lib->di);
  ASSERT_TRUE(made) << made.error().Text();
  auto offline = *made;
  EXPECT_EQ(CoreAccess::Runtime(*offline).requireOnline().Text(),
            "connection is offline, requires interent connection");
  EXPECT_EQ(offline->GetViewModels()->SettingsViewModel->Render()->connection_type(), "offline");
  // This core stays in a local variable and is never given to the fixture, so the test closes it
  // here.
  EXPECT_OK(offline->Close());
}

TEST_F(FacadeTest, RemovingByLocalReferenceDeletesThatMediumOnly) {
  Exec("INSERT INTO media (local_reference, type, state, file_name) VALUES ('/p/a.jpg', 0, -5, 'a.jpg')");
  // An unknown reference is no error and deletes nothing, which the count of 1 confirms before the
  // real reference is tried.
  EXPECT_OK(core->RemoveLocalMediaByReference(NewCoreContext(), "/p/unknown.jpg"));
  EXPECT_EQ(Count("media"), 1);
  EXPECT_OK(core->RemoveLocalMediaByReference(NewCoreContext(), "/p/a.jpg"));
  EXPECT_EQ(Count("media"), 0);
}

TEST_F(FacadeTest, LogsAreWrittenAtTheirLevelReadBackAndCleared) {
  // Levels are numbers in steps of four: -4 is debug, 0 info, 4 warn and 8 error. A crash is
  // logged eight above error, at 16, which prints as ERROR+8.
  core->InsertLog(4, "careful");
  core->RecordCrash("it broke");
  EXPECT_THAT(LinesWith("careful"), ElementsAre(HasSubstr("level=WARN")));
  EXPECT_THAT(LinesWith("it broke"), ElementsAre(HasSubstr("level=ERROR+8")));

  // The test's logger writes no file of the core's own: no file gives no lines.
  auto none = core->GetLogs(-4);
  ASSERT_OK(none);
  EXPECT_EQ(none->Size(), 0);
  EXPECT_OK(core->ClearLogs()) << "a missing file is no error";

  const std::string file = lib->DataDirectory() + "/cache/log.txt";
  // An ofstream creates no directories and fails silently, so a missing cache directory is caught
  // here and not as an empty log further down.
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(file).parent_path()));
  // The stream is a temporary and is closed at the end of this statement, so both lines are on
  // disk before GetLogs opens the file.
  std::ofstream(file) << "time=2024-05-01T10:00:00.000+02:00 level=INFO msg=first\n"
                      << "time=2024-05-01T10:00:01.000+02:00 level=WARN msg=second\n";
  // The argument is the lowest level wanted: with 4 the INFO line, level 0, is dropped and only
  // the WARN line remains.
  auto logs = core->GetLogs(4);
  ASSERT_OK(logs);
  ASSERT_EQ(logs->Size(), 1);
  EXPECT_EQ(logs->Items[0].Msg, "second");
  EXPECT_EQ(logs->Items[0].Level, 4);
  EXPECT_OK(core->ClearLogs());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(FacadeTest, ACrashEntryPointRecordsAnEventAndReturns) {
  // Getting past this call is part of the test, since an exception leaving it would fail the test.
  // Its event must also be the first of the two.
  core->FailingMethod();
  ASSERT_OK(core->ReportCrash("host crashed", "host stack"));
  // The lambda returns the events by value, so the checks below work on a copy outside WithState.
  auto events = lib->fake.WithState([](fake::FakeState& s) { return s.crashes.events; });
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_THAT(events[0], HasSubstr("FailingMethod"));
  EXPECT_THAT(events[1], HasSubstr("host crashed"));
}

TEST_F(FacadeTest, TheServerCheckReportsTheVersionOrOffline) {
  auto online = core->ServerInfo(NewCoreContext());
  EXPECT_TRUE(online.Online);
  EXPECT_EQ(online.Url, lib->fake.BaseUrl());
  EXPECT_FALSE(online.Version.empty());
  EXPECT_THAT(online.Version, Not(StartsWith("offline")));

  // Stopping comes last because nothing starts the server again and later requests in this test
  // are meant to fail.
  lib->fake.Stop();
  auto offline = core->ServerInfo(NewCoreContext());
  EXPECT_FALSE(offline.Online);
  EXPECT_THAT(offline.Version, StartsWith("offline ("));
  EXPECT_THAT(offline.Version, ::testing::EndsWith(")"));
  // "offline ()" has 10 characters, so anything longer proves that a reason stands between the
  // brackets.
  EXPECT_GT(offline.Version.size(), std::string("offline ()").size());
}

// Records what reaches it through the hub.
class recordingObserver final : public DesktopSyncObserver, public GridObserver {
 public:
  // One override serves both observer interfaces. The core writes this name into the log when it
  // registers an observer, and the test looks for it there.
  std::string Identifier() const override { return "recorder"; }
  void MediaAdded(const MediaItem&) override {}
  void MediaDone(const MediaItem&) override {}
  void MediaFailed(const MediaItem&, const std::string&) override {}
  void MediaProcessing(const MediaItem&) override {}
  // The only callback that keeps anything; the rest have empty bodies because the test sends
  // removals alone.
  void MediaRemoved(int64_t id) override { removed.push_back(id); }
  void MediaUploading(const MediaItem&) override {}
  void MediaHideChanged(int64_t, bool) override {}
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaStateUpdated(int64_t, db::MediaState) override {}
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override {}
  std::vector<int64_t> removed;
};

TEST_F(FacadeTest, ObserversRegisteredThroughTheCoreReachTheHub) {
  // Two separate objects, one for each registration, so that a removal reaching one list cannot
  // hide that the other registration failed.
  auto desktop = std::make_shared<recordingObserver>();
  auto grid = std::make_shared<recordingObserver>();
  EXPECT_OK(core->RegisterDesktopSyncObserver(desktop));
  EXPECT_OK(core->RegisterGridObserver(grid));
  EXPECT_THAT(LinesWith("called RegisterDesktopSyncObserver"), ElementsAre(HasSubstr("identifier=recorder")));
  EXPECT_THAT(LinesWith("called RegisterGridObserver"), ElementsAre(HasSubstr("identifier=recorder")));
  CoreAccess::Observer(*core)->MediaRemoved(7);
  EXPECT_THAT(desktop->removed, ElementsAre(7));
  EXPECT_THAT(grid->removed, ElementsAre(7));

  EXPECT_OK(core->UnregisterDesktopSyncObserver(desktop));
  EXPECT_OK(core->UnregisterGridObserver(grid));
  // Sent after both have unregistered: the lists must still hold just 7, so an 8 in either would
  // mean the hub kept that observer.
  CoreAccess::Observer(*core)->MediaRemoved(8);
  EXPECT_THAT(desktop->removed, ElementsAre(7));
  EXPECT_THAT(grid->removed, ElementsAre(7));
}

TEST_F(SignedOutFacadeTest, TheSettingsScreenWithoutAnAccountShowsTheLibraryAndTheStoredSwitches) {
  Exec("INSERT INTO media (local_reference, type, state) VALUES ('/p/a.jpg', 0, -5), ('/p/b.mp4', 1, -5)");
  ASSERT_OK(lib->repo->SetSetting(lib->ctx, "backupCellular", "true"));
  ASSERT_OK(lib->repo->SetSetting(lib->ctx, "backupVideos", "TRUE"));
  ASSERT_OK(lib->repo->SetSetting(lib->ctx, "showMap", "true"));
  // The settings and rows above were written behind the core's back, after construction had filled
  // the screen, so the view model shows them only after this refresh.
  core->RefreshSettingsViewModel();
  auto s = core->GetViewModels()->SettingsViewModel->Render();
  EXPECT_EQ(s->email(), "");
  EXPECT_EQ(s->name(), "");
  EXPECT_EQ(s->account_id(), "");
  EXPECT_EQ(s->support_token(), "");
  // Both inserted rows count, the one of type 0 and the one of type 1.
  EXPECT_EQ(s->pending_uploads(), 2);
  EXPECT_EQ(s->connection_type(), "wifi");
  EXPECT_FALSE(s->automatic_backup()) << "backupMode unset is manual";
  auto on = Switches(s);
  EXPECT_TRUE(on["backupCellular"]);
  EXPECT_FALSE(on["backupVideos"]) << "only exactly \"true\" is on";
  EXPECT_TRUE(on["showMap"]);
  EXPECT_THAT(LinesWith("RefreshSettingsViewModel completed"), SizeIs(2)) << "construction refreshed it too";
}

TEST_F(FacadeTest, TheSettingsScreenWithAnAccountShowsItsFigures) {
  // Any reading of the screen before the refresh below would still show the state from
  // construction, where backupMode was not yet "all".
  ASSERT_OK(lib->repo->SetSetting(lib->ctx, "backupMode", "all"));
  core->RefreshSettingsViewModel();
  auto s = core->GetViewModels()->SettingsViewModel->Render();
  // Expected values come from the fake account itself, so the test holds no copies of them. The
  // numeric id is compared as decimal text.
  const auto& a = lib->account.account;
  EXPECT_EQ(s->email(), a.email);
  EXPECT_EQ(s->name(), a.firstName + " " + a.lastName);
  EXPECT_EQ(s->account_id(), std::to_string(a.id));
  EXPECT_EQ(s->support_token(), a.supportToken);
  EXPECT_TRUE(s->automatic_backup());
  EXPECT_EQ(core->GetUserId(), std::to_string(a.id));
  auto info = core->AccountInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Email, a.email);
}

}  // namespace
}  // namespace orvanta::core
