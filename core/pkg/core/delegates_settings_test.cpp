/*
 * Drives the delegates through a real core over a test library and a fake service, partly by
 * events sent to the view models and partly by direct calls, and checks stored settings, rendered
 * state, navigation and log lines. The fixtures build the core after the library and close it
 * before the library goes. Settings toggles are queued, and logins and environment changes run as
 * tasks, so a test drains or waits before it reads the result. Failed logins are produced by
 * answers injected at the key-derivation request, and database failures by SQL triggers that abort
 * a write.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/delegates_settings.h"
#include "core/folders/folders_area.h"
#include "core/settings.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "i18n/translations.h"
#include "platform/desktop_platform.h"
#include "platform/image_testing.h"
#include "platform/platform.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/login_view_model.h"
#include "viewmodels/onboarding_view_model.h"
#include "viewmodels/settings_view_model.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using fake::Injection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// A login asks this address before it derives the password's key, so an error injected here ends
// the attempt without the slow derivation.
constexpr std::string_view kKdfPath = "/api/v1/account/kdf";

// Expected messages are looked up by key, so the tests do not depend on the wording of a
// translation.
std::string translated(std::string_view key) { return i18n::Translations().GetTranslation(key); }

::LoginEvent typed(const std::string& field, const std::string& value) {
  ::LoginEvent e;
  e.mutable_textinput()->set_field(field);
  e.mutable_textinput()->set_value(value);
  return e;
}

::LoginEvent pressed(const std::string& button) {
  ::LoginEvent e;
  e.mutable_buttonpressed()->set_button(button);
  return e;
}

::ToggleEvent toggle(const std::string& id, bool value, const std::string& text = "") {
  ::ToggleEvent t;
  t.set_setting_id(id);
  t.set_setting_value(value);
  // Carries the value of a setting that is text, such as the notification time "08:30"; it stays
  // empty for plain switches.
  t.set_settings_string_value(text);
  return t;
}

// A core over the logged-in library with its screens and their delegates, as the shell has them.
class DelegatesTest : public fake::LoggedInLibraryTest {
 protected:
  void SetUp() override {
    fake::LoggedInLibraryTest::SetUp();
    // A fatal failure inside the base SetUp returns from that function only, so it has to be asked
    // for here before lib is used.
    if (HasFatalFailure() || !lib) return;
    auto made = NewDesktopCoreWithComponents(lib->platform, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
    vms = core->GetViewModels();
  }
  // The view models are released and the core is closed before the base class takes down the
  // library they work on. The core may be null here, because SetUp failed or because the test
  // closed it itself.
  void TearDown() override {
    vms.reset();
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    fake::LoggedInLibraryTest::TearDown();
  }

  std::shared_ptr<db::Repo> Repo() { return CoreAccess::Repo(*core); }
  // Gives nullopt for a key that is not stored, which compares unequal to any expected text.
  std::optional<std::string> Stored(const std::string& key) { return Repo()->GetSetting(lib->ctx, key); }
  std::vector<std::string> LinesWith(std::string_view text) { return lib->log.LinesWith(text); }
  // Waits for the login and environment tasks started so far. A login derives the password's key
  // (a million iterations), which is slow under the sanitizers on a busy machine.
  void WaitForTasks() { ASSERT_TRUE(CoreAccess::WaitForAsyncCalls(*core, std::chrono::seconds(120))); }
  // The settings screen's queued toggle calls made: its worker drains them before Close returns.
  void DrainSettingsToggles() { vms->SettingsViewModel->Close(); }
  // Counts the rows with a state below 1, which the folder test uses to see whether a scan took
  // place. The start value -1 can be no real count, so a failed query is not mistaken for an empty
  // table.
  int64_t WaitingMedia() {
    int64_t n = -1;
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, "SELECT COUNT(*) FROM media WHERE state < 1").Scan(n));
    return n;
  }

  std::shared_ptr<DesktopCore> core;
  std::shared_ptr<ViewModels> vms;
};

// ---- Settings ----

TEST_F(DelegatesTest, SettingsScreenTogglesAreStored) {
  // Stored as "true" first, so that the "false" expected for this key below has to come from the
  // toggle.
  ASSERT_OK(Repo()->SetSetting(lib->ctx, "backupVideos", "true"));
  auto& screen = *vms->SettingsViewModel;
  // Pairs an event with the key it must write and the exact text stored there. The two need not
  // look alike: switching "backupMode" on must store "all", not "true".
  struct storedCase {
    ::ToggleEvent event;
    std::string key;
    std::string want;
  };
  const std::vector<storedCase> cases = {
      {toggle("showMap", true), "showMap", "true"},
      {toggle("backupCamera", false), "backupCamera", "false"},
      {toggle("backupVideos", false), "backupVideos", "false"},
      {toggle("notification.backup", true), "notification.backup", "true"},
      {toggle("backupMode", true), "backupMode", "all"},
      {toggle("backupCellular", true), "backupCellular", "true"},
      {toggle("syncOnboardingDone", true), "syncOnboardingDone", "true"},
      {toggle("notification.onThisDay", false, "08:30"), "notification.onThisDay", "08:30"},
  };
  // HandleEvent may return before the delegate has stored the value, so the events are sent in one
  // loop and the results are read in another, after the drain.
  for (const storedCase& c : cases) EXPECT_OK(screen.HandleEvent(c.event)) << c.key;
  DrainSettingsToggles();
  for (const storedCase& c : cases) EXPECT_EQ(Stored(c.key), c.want) << c.key;
}

// Compares the whole settings table before and after, so that a write under any key would show,
// not just one under the id passed in. Two ids are near misses: "backupmode" differs from the real
// key "backupMode" in case alone, and "notification" is a mere prefix of handled names.
TEST_F(DelegatesTest, SettingChangedIgnoresOtherIds) {
  auto before = Repo()->GetAllSettings(lib->ctx);
  ASSERT_OK(before);
  // Called directly, so that the ids reach SettingChanged whatever the view model would do with
  // them.
  settingsDelegate delegate(CoreAccess::Runtime(*core), CoreAccess::Settings(*core), CoreAccess::Folders(*core),
                            CoreAccess::Session(*core));
  for (const char* id : {"colourScheme", "backupmode", "notification", ""}) delegate.SettingChanged(id, true);
  auto after = Repo()->GetAllSettings(lib->ctx);
  ASSERT_OK(after);
  // Keyed by name, so that the comparison does not depend on the order in which the rows are read.
  std::map<std::string, std::string> was, is;
  for (const db::Setting& s : *before) was[s.Key] = s.Value;
  for (const db::Setting& s : *after) is[s.Key] = s.Value;
  EXPECT_EQ(is, was);
}

// Follows the switch through storage and back: one core writes it, and a second one, built
// afterwards, must show it without any event. The assertion on the first line makes sure that the
// switch starts as off, so that a screen which is simply on by default cannot pass.
TEST_F(DelegatesTest, TheBackupNotificationSwitchSurvivesARebuiltCore) {
  ASSERT_FALSE(vms->SettingsViewModel->Render()->backupnotifications().value());
  ASSERT_OK(vms->SettingsViewModel->HandleEvent(toggle("notification.backup", true)));
  // The write is queued, so it has to be carried out before the first core is closed.
  DrainSettingsToggles();
  vms.reset();
  ASSERT_OK(core->Close());
  // Left null, so that TearDown does not close this core a second time.
  core.reset();

  // A fresh container over the same platform makes the new core read the switch from storage, not
  // from objects that the first core used.
  auto container = di::NewDiWithOptions(lib->ctx, lib->platform,
                                        {.Logger = lib->log.logger, .ServiceAddress = lib->fake.BaseUrl()});
  auto rebuilt = NewDesktopCoreWithComponents(lib->platform, *container);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Text();
  EXPECT_TRUE((*rebuilt)->GetViewModels()->SettingsViewModel->Render()->backupnotifications().value());
  EXPECT_OK((*rebuilt)->Close());
}

// ---- Sync folders ----

TEST_F(DelegatesTest, SwitchingASyncFolder) {
  core->Settings()->EnableCamera(true);
  const std::string dir = lib->home.Join("camera");
  std::filesystem::create_directories(dir);
  for (const char* name : {"a.jpg", "b.jpg"}) {
    // Real image files, since the scan has to find them as media; these two are the count of 2
    // expected after the folder is switched on.
    platform::image_testing::MarkedImage(64, 48).jpegsave((dir + "/" + name).c_str());
  }
  auto watched = core->AddSyncDirectory(lib->ctx, dir);
  ASSERT_OK(watched);
  // Reports the folder under the ID of its database row, as the scan depends on the platform's
  // list of watched directories.
  lib->platform->SetDirectories({platform::SyncDirectory{.ID = watched->ID, .Path = dir, .LastScan = std::nullopt}});
  // A folder row the platform does not watch: its scan fails.
  const std::string unwatched = lib->home.Join("un\"watched");
  // The quotation mark in the name checks the quoting in error texts: un"watched has to appear
  // there as un\"watched.
  ASSERT_OK(core->AddSyncDirectory(lib->ctx, unwatched));
  auto& screen = *vms->SettingsViewModel;
  // A failed lookup fails the test and counts as switched off, so the flag is not read from an
  // empty result.
  const auto enabled = [&](const std::string& path) {
    auto f = Repo()->GetSyncDirectoryByName(lib->ctx, path);
    EXPECT_OK(f);
    return f && f->Enabled;
  };
  // The log shows what the cache does: a line is written when the list is worked out and none when
  // it comes from the cache.
  const auto allowedBucketReads = [&] { return LinesWith("determined allowed buckets").size(); };

  // Switched off: stored, the allowed buckets read again next time, nothing scanned.
  (void)CoreAccess::Folders(*core).cachedAllowedBuckets();
  // Counted after the call above has filled the cache, so that a further line can only follow from
  // an invalidation.
  const size_t reads = allowedBucketReads();
  // An id that is a folder's path ends in FolderChanged, whose error HandleEvent returns. The work
  // is done by then, so no drain is needed here.
  ASSERT_OK(screen.HandleEvent(toggle(dir, false)));
  EXPECT_FALSE(enabled(dir));
  // Two images lie in the directory, so 0 shows that neither adding the folder nor switching it
  // off scanned it.
  EXPECT_EQ(WaitingMedia(), 0);
  (void)CoreAccess::Folders(*core).cachedAllowedBuckets();
  // One line more than before: the cached list was dropped by the toggle and had to be worked out
  // again.
  EXPECT_EQ(allowedBucketReads(), reads + 1);

  // Switched on: scanned at once.
  ASSERT_OK(screen.HandleEvent(toggle(dir, true)));
  EXPECT_TRUE(enabled(dir));
  EXPECT_EQ(WaitingMedia(), 2);

  // The scan's error comes back unchanged, with the flag stored.
  ASSERT_OK(Repo()->SetSyncDirectoryEnabled(lib->ctx, Repo()->GetSyncDirectoryByName(lib->ctx, unwatched)->ID, false));
  // The flag was just cleared through the repository, so the true value checked at the end must
  // come from this toggle.
  Error scan = screen.HandleEvent(toggle(unwatched, true));
  // A second rescan of the same folder gives the text to compare with; equality means that
  // FolderChanged put no prefix of its own before the error.
  EXPECT_EQ(scan.Text(), CoreAccess::Folders(*core).rescanFolder(lib->ctx, unwatched).Text());
  EXPECT_THAT(scan.Text(), ::testing::StartsWith("scan folder \"" + lib->home.Join("un\\\"watched") + "\": "));
  EXPECT_TRUE(enabled(unwatched));
}

// Covers the two failures that FolderChanged wraps itself. A failed lookup must not lead to a
// scan, and a refused write must leave the flag as it was.
TEST_F(DelegatesTest, FolderChangedErrorsNameTheFolder) {
  settingsDelegate delegate(CoreAccess::Runtime(*core), CoreAccess::Settings(*core), CoreAccess::Folders(*core),
                            CoreAccess::Session(*core));
  const std::string unknown = "/no/such \"folder\"";
  Error err = delegate.FolderChanged(unknown, true);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("get sync directory \"/no/such \\\"folder\\\"\": "));
  // Wrapping has to keep the kind of the cause, so that a caller can still tell an unknown folder
  // from another database failure.
  EXPECT_TRUE(Is(err, ErrorKind::NoRows)) << err.Text();
  EXPECT_THAT(LinesWith("scan folder"), IsEmpty());

  const std::string dir = lib->home.Join("refused");
  ASSERT_OK(core->AddSyncDirectory(lib->ctx, dir));
  // Aborts updates but not reads, so the lookup succeeds and the write after it fails, which is
  // the only way into the second error.
  Exec("CREATE TRIGGER refuse_switch BEFORE UPDATE ON sync_folder BEGIN SELECT RAISE(ABORT, 'switch refused'); END");
  err = delegate.FolderChanged(dir, false);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("set sync directory \"" + dir + "\" enabled=false: "));
  EXPECT_THAT(err.Text(), HasSubstr("switch refused"));
  EXPECT_TRUE(Repo()->GetSyncDirectoryByName(lib->ctx, dir)->Enabled);
}

// ---- Invitations ----

TEST_F(DelegatesTest, InvitationDataFromTheStoredSettings) {
  // A case names just what it stores and what differs from the defaults: the data is present, both
  // totals are 0, there are no invitees and no decode error is logged.
  struct inviteCase {
    std::string name;
    std::map<std::string, std::string> stored;
    bool absent = false;
    int64_t bonus = 0, total = 0;
    std::vector<std::string> invitees;  // "name|bytes|status|date"
    bool decodeError = false;
  };
  // The offsets are chosen so that a conversion to UTC would change both days: 23:30 at -05:00 is
  // 04:30 on 2 March, and 00:30 at +02:00 is 22:30 on 1 March. The second record has no first name
  // and must give an empty one.
  const std::string two = R"([{"firstName":"Ann","bytes":100,"status":"rewarded","date":"2024-03-01T23:30:00-05:00"},)"
                          R"({"bytes":5,"status":"pending","date":"2024-03-02T00:30:00+02:00"}])";
  // Some values sit on a border. A list stored as "null" counts as empty and logs no error. "12x"
  // and "1.5" give 0, not the leading 12 or 1. The faulty record stands between two good ones, so
  // that Ann is kept while Bo, who comes after the fault, is not.
  const std::vector<inviteCase> cases = {
      {.name = "nothing stored", .absent = true},
      {.name = "no address", .stored = {{"referralCode", "ABC"}}, .absent = true},
      {.name = "empty address", .stored = {{"referralCode", "ABC"}, {"referralShareUrl", ""}}, .absent = true},
      {.name = "empty code", .stored = {{"referralCode", ""}, {"referralShareUrl", "https://x/i/ABC"}}, .absent = true},
      {.name = "code and address only", .stored = {{"referralCode", "ABC"}, {"referralShareUrl", "https://x/i/ABC"}}},
      {.name = "bonus values",
       .stored = {{"referralCode", "ABC"},
                  {"referralShareUrl", "https://x/i/ABC"},
                  {"referralBonusBytes", "2048"},
                  {"referralTotalBonusBytes", "4096"},
                  {"referralRedemptions", "null"}},
       .bonus = 2048,
       .total = 4096},
      {.name = "bonus values that are no decimals",
       .stored = {{"referralCode", "ABC"},
                  {"referralShareUrl", "https://x/i/ABC"},
                  {"referralBonusBytes", "12x"},
                  {"referralTotalBonusBytes", "1.5"}}},
      {.name = "redemptions in the zone of their dates",
       .stored = {{"referralCode", "ABC"}, {"referralShareUrl", "https://x/i/ABC"}, {"referralRedemptions", two}},
       .invitees = {"Ann|100|rewarded|2024-03-01", "|5|pending|2024-03-02"}},
      {.name = "a record that does not decode keeps those before it",
       .stored = {{"referralCode", "ABC"},
                  {"referralShareUrl", "https://x/i/ABC"},
                  {"referralRedemptions",
                   R"([{"firstName":"Ann","bytes":1,"status":"pending","date":"2024-01-02T03:04:05Z"},{"bytes":"many"},)"
                   R"({"firstName":"Bo","bytes":2,"status":"pending","date":"2024-01-02T03:04:05Z"}])"}},
       .invitees = {"Ann|1|pending|2024-01-02"},
       .decodeError = true},
      {.name = "redemptions that are no JSON",
       .stored = {{"referralCode", "ABC"}, {"referralShareUrl", "https://x/i/ABC"}, {"referralRedemptions", "[{"}},
       .decodeError = true},
  };
  settingsDelegate delegate(CoreAccess::Runtime(*core), CoreAccess::Settings(*core), CoreAccess::Folders(*core),
                            CoreAccess::Session(*core));
  for (const inviteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so what an earlier case stored must go first, or a setting
    // left out on purpose would still be there.
    Exec("DELETE FROM settings WHERE key LIKE 'referral%'");
    for (const auto& [key, value] : c.stored) ASSERT_OK(Repo()->SetSetting(lib->ctx, key, value));
    // The log grows through the whole loop, so a case is judged by the lines it adds, not by the
    // total.
    const size_t errorsBefore = LinesWith("failed to decode referral redemptions").size();
    std::optional<viewmodels::InviteCodeData> got = delegate.GetInviteCode();
    EXPECT_EQ(LinesWith("failed to decode referral redemptions").size(), errorsBefore + (c.decodeError ? 1 : 0));
    if (c.absent) {
      EXPECT_FALSE(got);
      // There is no data to look into, so the checks below would have nothing to read.
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Code, "ABC");
    EXPECT_EQ(got->URL, "https://x/i/ABC");
    EXPECT_EQ(got->BonusBytes, c.bonus);
    EXPECT_EQ(got->TotalBonusBytes, c.total);
    // Joined into one text per invitee, so that a mismatch prints whole records, such as
    // "Ann|100|rewarded|2024-03-01".
    std::vector<std::string> invitees;
    for (const viewmodels::InviteeData& i : got->Invitees) {
      invitees.push_back(i.Name + "|" + std::to_string(i.BonusBytes) + "|" + i.Status + "|" + i.Date);
    }
    EXPECT_EQ(invitees, c.invitees);
  }
}

TEST_F(DelegatesTest, InviteQRCodeIsAJpegOrEmpty) {
  settingsDelegate delegate(CoreAccess::Runtime(*core), CoreAccess::Settings(*core), CoreAccess::Folders(*core),
                            CoreAccess::Session(*core));
  const std::string image = delegate.GetInviteQRCode("https://x/i/ABC");
  ASSERT_GT(image.size(), 2u);
  // FF D8 is the marker with which a JPEG file starts.
  EXPECT_EQ(image.substr(0, 2), "\xFF\xD8");
  EXPECT_THAT(LinesWith("failed to generate invite QR code"), IsEmpty());

  // Too long by the QR standard itself: the largest code holds 2,953 bytes, or 4,296 characters of
  // its alphanumeric set, and this address has more than 8,000. The failure therefore needs no
  // injected fault.
  EXPECT_EQ(delegate.GetInviteQRCode("https://x/i/" + std::string(8000, 'A')), "");
  EXPECT_THAT(LinesWith("failed to generate invite QR code"),
              ElementsAre(HasSubstr("could not generate QRCode")));
}

// ---- Logout ----

TEST_F(DelegatesTest, AFailedLogoutStillEndsOnTheLoginScreen) {
  // Makes the logout fail in the database when it deletes settings, while other statements go on
  // working.
  Exec("CREATE TRIGGER refuse_wipe BEFORE DELETE ON settings BEGIN SELECT RAISE(ABORT, 'wipe refused'); END");
  // Set up before the click, so that it watches the app's state from the start.
  viewmodels::wait_testing::StateWaiter<::AppState> app(*vms->AppViewModel);
  ::ClickedEvent logout;
  logout.set_id("logout");
  vms->SettingsViewModel->HandleClickedEvent(logout);
  // Required together with the route: the delegate writes this line just before it navigates, so a
  // "/login" route from earlier cannot end the wait too soon.
  auto finished = [&] { return !LinesWith("msg=\"logout finished\"").empty(); };
  ASSERT_TRUE(app.WaitFor([&](const ::AppState& s) {
    return finished() && s.pendingnavigation().route() == "/login";
  }));
  EXPECT_TRUE(vms->AppViewModel->Render()->pendingnavigation().reset_back_stack());
  EXPECT_THAT(LinesWith("msg=\"logout failed\""), ElementsAre(HasSubstr("wipe refused")));
}

// ---- Login ----

class LoginDelegateTest : public DelegatesTest {
 protected:
  // Belongs in the constructor, because GoogleTest runs it before SetUp, where the library is made
  // from these options.
  LoginDelegateTest() { options.login = fake::LoggedInLibrary::Login::None; }

  // Fills the form and presses "login" as the shell does.
  void Login(const std::string& email, const std::string& password, const std::string& code = "") {
    auto& screen = *vms->LoginViewModel;
    screen.HandleEvent(typed("email", email));
    screen.HandleEvent(typed("password", password));
    // Without a code the field is left alone, so that the delegate gets an empty code and treats
    // the login as a first attempt.
    if (!code.empty()) screen.HandleEvent(typed("2fa_code", code));
    screen.HandleEvent(pressed("login"));
  }
  std::shared_ptr<const ::LoginState> Screen() { return vms->LoginViewModel->Render(); }
  std::string Navigation() { return vms->AppViewModel->Render()->pendingnavigation().route(); }
  std::string SettingsEmail() { return vms->SettingsViewModel->Render()->email(); }
};

// Each failure must show in its own place on the screen and nowhere else: the second-factor step,
// the code field or the general message. The route and the settings screen's account must stay as
// they were.
TEST_F(LoginDelegateTest, FailedLoginsShowTheirOutcomeOnly) {
  struct failCase {
    std::string name;
    Injection answer;
    std::string code;
    bool show2FA = false;
    std::string codeError;
    std::string error;
  };
  // The same answer 403 stands for two outcomes. Without a code it opens the second-factor step;
  // with "123456" it puts an error on the code field and show2fa stays false.
  const std::vector<failCase> cases = {
      {.name = "second factor missing", .answer = Injection::Answer(403), .show2FA = true},
      {.name = "second factor wrong",
       .answer = Injection::Answer(403),
       .code = "123456",
       .codeError = translated("login.totp_invalid")},
      {.name = "server error",
       .answer = Injection::Answer(500),
       .error = translated("common.generic_server_error")},
      {.name = "rate limit", .answer = Injection::Answer(429), .error = translated("common.rate_limit")},
  };
  const std::string routeBefore = Navigation();
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer left over from the case before must not be given to this login.
    lib->fake.ClearInjections();
    // The key-derivation step answers, so that no password is derived.
    lib->fake.Inject("POST", std::string(kKdfPath), c.answer.Times(1));
    Login(lib->account.account.email, lib->account.password, c.code);
    // The outcome is applied inside the task, so the screen is read after the task has ended.
    WaitForTasks();
    auto s = Screen();
    EXPECT_EQ(s->show2fa(), c.show2FA);
    EXPECT_EQ(s->twofactorcodeerror(), c.codeError);
    EXPECT_EQ(s->errormessage(), c.error);
    EXPECT_FALSE(s->isloginloading());
    EXPECT_EQ(Navigation(), routeBefore);
    EXPECT_EQ(SettingsEmail(), "");
    // The cases share one screen, so the messages and the second-factor step of this one have to
    // be cleared before the next.
    vms->LoginViewModel->SetLoggedOut();
  }
}

TEST_F(LoginDelegateTest, TwoLoginsInFlightEachApplyTheirOwnOutcome) {
  // The first request's answer is held; the second, answered at once, ends first.
  lib->fake.Inject("POST", std::string(kKdfPath), Injection::Answer(403).Times(1));
  // The answer injected last is used first. The first login therefore takes this 500, held for
  // three seconds, and as it serves one request only, the second login takes the 403 above at
  // once.
  lib->fake.Inject("POST", std::string(kKdfPath), Injection::Answer(500).After(std::chrono::seconds(3)).Times(1));
  Login(lib->account.account.email, lib->account.password);
  // Makes sure that the first login has taken its answer before the second starts; otherwise the
  // two could swap.
  ASSERT_TRUE(lib->fake.WaitForRequests("POST", kKdfPath, 1));
  // The form still holds the e-mail and the password, so pressing the button is enough for a
  // second login.
  vms->LoginViewModel->HandleEvent(pressed("login"));
  WaitForTasks();
  // Two requests prove that the second press neither was ignored nor took the place of the first
  // login.
  EXPECT_THAT(lib->fake.RequestsTo("POST", kKdfPath), SizeIs(2));
  // Both outcomes can be seen at once because they change different parts of the screen: the step
  // comes from the 403, the message from the 500.
  auto s = Screen();
  EXPECT_TRUE(s->show2fa()) << "the second login's outcome";
  EXPECT_EQ(s->errormessage(), translated("common.generic_server_error")) << "the first login's, applied last";
}

TEST_F(LoginDelegateTest, ACancelledLoginAppliesNoOutcome) {
  // Long enough that the login is still waiting for its answer when the cancel is pressed.
  lib->fake.Inject("POST", std::string(kKdfPath), Injection::Delay(std::chrono::seconds(30)).Times(1));
  const std::string routeBefore = Navigation();
  Login(lib->account.account.email, lib->account.password);
  // The cancel ends a login in flight, so it is pressed after the request has reached the service.
  ASSERT_TRUE(lib->fake.WaitForRequests("POST", kKdfPath, 1));
  vms->LoginViewModel->HandleEvent(pressed("cancel_login"));
  // Within the wait's limit, well before the held answer would come.
  WaitForTasks();
  auto s = Screen();
  // Cleared by the screen's own cancel, since the delegate leaves the screen alone after a
  // cancelled login.
  EXPECT_FALSE(s->isloginloading());
  EXPECT_FALSE(s->show2fa());
  EXPECT_EQ(s->errormessage(), "");
  EXPECT_EQ(s->twofactorcodeerror(), "");
  EXPECT_EQ(Navigation(), routeBefore);
  EXPECT_EQ(SettingsEmail(), "");
  EXPECT_FALSE(Repo()->IsLoggedIn(lib->ctx));
  // Shows that the task ended on the cancelled path; an error dropped in silence would leave the
  // screen looking the same.
  EXPECT_THAT(LinesWith("msg=\"login cancelled\""), SizeIs(1));
}

// Records, in order, the settings screen's account e-mail, the app's navigations and the login
// screen's loading flag.
class outcomeOrder {
 public:
  // The handlers hold this object's address, so it has to be made before the login to be observed
  // and must stay in place until it is destroyed.
  explicit outcomeOrder(ViewModels& vms) : vms_(vms) {
    ids_[0] = vms.SettingsViewModel->SetHandler([this](const auto& s) { add("settings " + s->email()); });
    ids_[1] = vms.AppViewModel->SetHandler([this](const auto& s) { add("app " + s->pendingnavigation().route()); });
    ids_[2] = vms.LoginViewModel->SetHandler(
        [this](const auto& s) { add(s->isloginloading() ? "login loading" : "login idle"); });
  }
  // Takes the handlers off again, as the view models live longer than the recorder and would
  // otherwise call into a destroyed object.
  ~outcomeOrder() {
    vms_.SettingsViewModel->UnsetHandler(ids_[0]);
    vms_.AppViewModel->UnsetHandler(ids_[1]);
    vms_.LoginViewModel->UnsetHandler(ids_[2]);
  }
  // The index of the first entry equal to line after `from`; -1 when none.
  int Find(const std::string& line, int from = -1) {
    std::lock_guard lock(mu_);
    // With the default -1 the search starts at index 0. Given the index of an earlier find, it
    // starts right after it, which lets a test chain steps; a miss passed on as -1 starts again
    // from the beginning, so the caller checks each result for itself.
    for (int i = from + 1; i < int(lines_.size()); ++i) {
      if (lines_[i] == line) return i;
    }
    return -1;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void add(std::string line) {
    // Handlers run on the thread that changes the view model, which may be the login task's, while
    // the test reads from its own.
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  ViewModels& vms_;
  int64_t ids_[3] = {};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One real login each (a password derivation): the route follows the onboarding setting.
TEST_F(LoginDelegateTest, ASuccessfulLoginRefreshesThenNavigatesToTheGridThenSucceeds) {
  // Selects the route to the grid; the next test stores nothing under this key and must end on the
  // onboarding screen.
  ASSERT_OK(Repo()->SetSetting(lib->ctx, "syncOnboardingDone", "true"));
  outcomeOrder order(*vms);
  Login(lib->account.account.email, lib->account.password);
  WaitForTasks();
  const std::string email = lib->account.account.email;
  // Each search starts after the entry found before it, so three hits in a row prove the order:
  // settings refreshed, app moved, login screen idle.
  const int refreshed = order.Find("settings " + email);
  const int navigated = order.Find("app /maingrid", refreshed);
  const int succeeded = order.Find("login idle", navigated);
  EXPECT_NE(refreshed, -1) << order.All();
  EXPECT_NE(navigated, -1) << order.All();
  EXPECT_NE(succeeded, -1) << order.All();
  // Searches again from the beginning. With the refresh at index 4 and the grid at 1 and 5, this
  // finds 1 while the chained search found 5, and the test fails.
  EXPECT_EQ(order.Find("app /maingrid"), navigated) << "navigated before the refresh\n" << order.All();
  EXPECT_TRUE(vms->AppViewModel->Render()->pendingnavigation().reset_back_stack());
  EXPECT_EQ(Screen()->errormessage(), "");
  EXPECT_TRUE(Repo()->IsLoggedIn(lib->ctx));
}

// Checks the other branch of the route. The settings screen must have the account here too, since
// the refresh does not depend on onboarding.
TEST_F(LoginDelegateTest, ASuccessfulLoginBeforeOnboardingGoesToOnboarding) {
  Login(lib->account.account.email, lib->account.password);
  WaitForTasks();
  EXPECT_EQ(Navigation(), "/onboarding");
  EXPECT_EQ(SettingsEmail(), lib->account.account.email);
  EXPECT_FALSE(Screen()->isloginloading());
}

// ---- Environment ----

// Taps the logo five times: PROD -> TEST.
void switchEnvironment(viewmodels::LoginViewModel& screen) {
  for (int i = 0; i < 5; ++i) screen.HandleEvent(pressed("logo"));
}

TEST_F(LoginDelegateTest, AnEnvironmentChangeWhileLoggedOutGivesTheScreenItsEnvironmentAndLinks) {
  // Kept so that the test can tell that the client really moved to another address.
  const std::string before = CoreAccess::ApiClient(*core)->GetBaseUrl();
  switchEnvironment(*vms->LoginViewModel);
  WaitForTasks();
  const std::string base = CoreAccess::ApiClient(*core)->GetBaseUrl();
  EXPECT_NE(base, before);
  auto s = Screen();
  EXPECT_EQ(s->currentenvironment(), ::ENVIRONMENT_TEST);
  // The expected links use the address read after the change, so links taken before the
  // environment was set would fail here.
  EXPECT_EQ(s->registerlink(), base + "/register");
  EXPECT_EQ(s->forgotpasswordlink(), base + "/recovery");
  EXPECT_EQ(Stored("environment"), "TEST");
}

// Runs on the fixture whose library is logged in, which is what makes the core refuse the change.
// The refusal must leave both the client's address and the screen's links alone.
TEST_F(DelegatesTest, AnEnvironmentChangeWhileLoggedInIsRefused) {
  auto& screen = *vms->LoginViewModel;
  const std::string base = CoreAccess::ApiClient(*core)->GetBaseUrl();
  // Recognisable links: if the task went on after the refusal, it would replace them.
  screen.SetLinks("https://r", "https://f");
  switchEnvironment(screen);
  WaitForTasks();
  EXPECT_THAT(LinesWith("msg=\"failed to set environment\""), ElementsAre(HasSubstr("logout first")));
  EXPECT_EQ(screen.Render()->registerlink(), "https://r");
  EXPECT_EQ(screen.Render()->forgotpasswordlink(), "https://f");
  EXPECT_EQ(CoreAccess::ApiClient(*core)->GetBaseUrl(), base);
}

// ---- Onboarding ----

TEST_F(DelegatesTest, TheDesktopGrantsNoMediaAccess) {
  // Asked directly, because the screen shows a permission status and not the text that the
  // delegate returns.
  onboardingDelegate onboarding(CoreAccess::Runtime(*core), CoreAccess::Settings(*core), CoreAccess::Sync(*core));
  EXPECT_EQ(onboarding.GetGrantedMediaPermission(), "noAccess");
  EXPECT_EQ(vms->OnboardingViewModel->Render()->permission_status(), ::PERMISSION_STATUS_NOT_DETERMINED);
}

TEST_F(DelegatesTest, ChoosingAutomaticBackupStoresItAndRunsTheFirstSyncOnTheCallersThread) {
  // Stored as "false" first, so that the "true" read below has to come from the sync that the
  // button starts.
  ASSERT_OK(Repo()->SetSetting(lib->ctx, "syncOnboardingDone", "false"));
  // The switch must start as off, or finding it on at the end would prove nothing.
  ASSERT_FALSE(vms->SettingsViewModel->Render()->automatic_backup());
  ::OnboardingEvent automatic;
  automatic.mutable_button_pressed()->set_button("backupmode_automatic");
  vms->OnboardingViewModel->HandleEvent(automatic);
  // Returned only after the first sync.
  EXPECT_EQ(Stored("syncOnboardingDone"), "true");
  EXPECT_EQ(Stored("backupMode"), "all");
  // The choice made on the onboarding screen must also reach the settings screen, not just
  // storage.
  EXPECT_TRUE(vms->SettingsViewModel->Render()->automatic_backup());
  EXPECT_EQ(vms->OnboardingViewModel->Render()->onboarding_phase(), ::ONBOARDING_PHASE_SYNCING);
}

// A desktop platform that also offers the Android interface, answering what the test sets.
class androidPermissionPlatform final : public platform::DesktopPlatform, public platform::AndroidPlatform {
 public:
  androidPermissionPlatform(std::string dataDir, const slog::Logger& log)
      : DesktopPlatform("test-device", std::move(dataDir), log, false) {}
  Result<std::string> GetMediaPermission() override {
    // The lock lets a test change the answer while the core may be asking for it from another
    // thread.
    std::lock_guard lock(mu_);
    return permission_;
  }
  void Answer(Result<std::string> permission) {
    std::lock_guard lock(mu_);
    permission_ = std::move(permission);
  }

 private:
  std::mutex mu_;
  // The starting value matters: the onboarding screen asks while the core is being built, before a
  // test can call Answer.
  Result<std::string> permission_ = std::string("fullAccess");
};

// Builds the core on a host with the Android interface, where DelegatesTest uses the library's own
// desktop platform. The database and the log are still the library's, so the core is closed before
// the base class takes them down.
class AndroidPermissionTest : public fake::LoggedInLibraryTest {
 protected:
  void SetUp() override {
    fake::LoggedInLibraryTest::SetUp();
    if (HasFatalFailure() || !lib) return;
    host = std::make_shared<androidPermissionPlatform>(lib->DataDirectory(), lib->log.logger);
    auto made = NewOrvantaCoreWithComponents(host, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
  }
  void TearDown() override {
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    fake::LoggedInLibraryTest::TearDown();
  }

  std::shared_ptr<androidPermissionPlatform> host;
  std::shared_ptr<OrvantaCore> core;
};

TEST_F(AndroidPermissionTest, AHostWithTheAndroidInterfaceAnswersForItself) {
  // The screen's reset at construction asked the attached delegate.
  auto& screen = *core->GetViewModels()->OnboardingViewModel;
  // Full access can only have come from the host's starting answer, as Answer has not been called
  // yet.
  EXPECT_EQ(screen.Render()->permission_status(), ::PERMISSION_STATUS_GRANTED_FULL);

  struct permissionCase {
    Result<std::string> answer;
    std::string want;
  };
  // The failure stands between two good answers: it must give "noAccess", and the next case shows
  // that it is not remembered.
  const std::vector<permissionCase> cases = {
      {std::string("limitedAccess"), "limitedAccess"},
      {Fail(Error("no permission service")), "noAccess"},
      {std::string("fullAccess"), "fullAccess"},
  };
  for (const permissionCase& c : cases) {
    SCOPED_TRACE(c.want);
    host->Answer(c.answer);
    onboardingDelegate onboarding(CoreAccess::Runtime(*core), CoreAccess::Settings(*core), CoreAccess::Sync(*core));
    EXPECT_EQ(onboarding.GetGrantedMediaPermission(), c.want);
    // Makes the screen ask its attached delegate again; without it the status of the case before
    // would remain.
    screen.Reset();
    // Compares two truth values: the status must be full access exactly when the host grants it.
    // For the limited and the failed answer any other status will do.
    EXPECT_EQ(screen.Render()->permission_status() == ::PERMISSION_STATUS_GRANTED_FULL,
              c.want == "fullAccess");
  }
}

}  // namespace
}  // namespace orvanta::core
