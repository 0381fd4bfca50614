/*
 * Exercises the settings model end to end: a test builds it through the fixture, drives it with
 * toggles, clicks or setters, and checks both the rendered state and the delegate calls that came
 * out. The recording delegate is the shared observation point; it logs each call as a line of text
 * and marks those that did not run on the test's thread, so an expected string pins the thread as
 * well as the arguments. Tests that expect background calls wait for them or close the model
 * before comparing the log. Clicks passed straight to HandleClickedEvent run on the test's thread,
 * so those tests need no waiting.
 */
#include "viewmodels/settings_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "i18n/translations.h"
#include "utils/error_testing.h"
#include "utils/gate_testing.h"
#include "viewmodels/view_model_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using gate_testing::Gate;
using view_model_testing::StateRecorder;
using wait_testing::CallLog;

// Records every call with whether it ran on the test's thread.
class recordingSettingsDelegate final : public SettingsDelegate, public CallLog {
 public:
  void AutomaticBackupChanged(bool v) override { add("automatic " + flag(v)); }
  void CellularBackupChanged(bool v) override { add("cellular " + flag(v)); }
  Error FolderChanged(const std::string& path, bool v) override {
    add("folder " + path + " " + flag(v));
    return folderErr;
  }
  std::optional<InviteCodeData> GetInviteCode() override {
    add("invite code");
    std::lock_guard lock(mu_);
    return invite;
  }
  std::string GetInviteQRCode(const std::string& url) override {
    add("qr " + url);
    if (onQR) onQR();
    return qr;
  }
  void LogoutRequested() override { add("logout"); }
  void NotificationTimeChanged(const std::string& time) override { add("time " + time); }
  void SettingChanged(const std::string& id, bool v) override {
    // The hook runs before the call is logged. A test that blocks in it therefore keeps the call
    // out of the log until it lets go.
    if (onSetting) onSetting();
    add("setting " + id + " " + flag(v));
  }
  void SyncOnboardingDoneChanged(bool v) override { add("onboarding done " + flag(v)); }

  void SetInvite(std::optional<InviteCodeData> data) {
    std::lock_guard lock(mu_);
    invite = std::move(data);
  }

  // These four are read without the lock, so a test sets them before it triggers a call that reads
  // them on another thread. Only invite goes through the lock, by way of SetInvite.
  Error folderErr;
  std::string qr;
  std::function<void()> onQR;
  std::function<void()> onSetting;
  // Taken when the delegate is constructed, so the delegate has to be created on the thread that
  // runs the test body.
  const std::thread::id testThread = std::this_thread::get_id();

 private:
  static std::string flag(bool v) { return v ? "on" : "off"; }
  // Adds the thread mark and passes the line on. The qualified call to the base is needed because
  // this add hides the inherited one and would otherwise call itself.
  void add(std::string line) {
    if (std::this_thread::get_id() != testThread) line += " (background)";
    CallLog::add(std::move(line));
  }
  std::mutex mu_;
  std::optional<InviteCodeData> invite;
};

// Gives a test the real translations and a fresh recording delegate. A test can configure the
// delegate, or swap in a new one, before it calls newModel, which hands over whichever one is
// current.
class SettingsViewModelTest : public ::testing::Test {
 protected:
  std::shared_ptr<SettingsViewModel> newModel(SettingsStart start = {}) {
    // The lambda holds its own shared pointer to the translations, so they live as long as the
    // model's translate function does.
    auto vm =
        NewSettingsViewModel([tr = tr](std::string_view key) { return tr->GetTranslation(key); }, std::move(start));
    vm->SetDelegate(delegate);
    return vm;
  }

  static ClickedEvent click(const std::string& id) {
    ClickedEvent c;
    c.set_id(id);
    return c;
  }

  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  std::shared_ptr<recordingSettingsDelegate> delegate = std::make_shared<recordingSettingsDelegate>();
};

// Sizes use a step of 1024, so 1536 bytes show as 1.5 kB. The percentage is cut, not rounded: 2 of
// 3 gives 66. It is not capped, so 150 of 100 gives 150, and a total of zero gives 0 instead of a
// division by zero.
TEST_F(SettingsViewModelTest, StorageUsage) {
  struct testCase {
    int64_t used, total;
    std::string wantText;
    int32_t wantPercent;
  };
  const std::vector<testCase> cases = {
      {1536, 10240, "1.5 kB / 10 kB", 15}, {0, 0, "0 B / 0 B", 0},  {5, 0, "5 B / 0 B", 0},
      {150, 100, "150 B / 100 B", 150},    {2, 3, "2 B / 3 B", 66},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.wantText);
    auto vm = newModel();
    vm->SetStorage(tc.used, tc.total);
    const auto s = vm->Render();
    EXPECT_EQ(s->storage_usage(), tc.wantText);
    EXPECT_EQ(s->storage_usage_percent(), tc.wantPercent);
  }
}

TEST_F(SettingsViewModelTest, RendersStartValuesWithTranslatedNames) {
  SettingsStart start;
  start.PhotosCount = 10;
  start.VideosCount = 2;
  start.LivePhotosCount = 1;
  start.EnabledFolders = {{"/b", true}, {"/a/z", false}, {"/a", true}, {"/ä", true}, {"/B", false}};
  start.AutomaticBackup = true;
  start.MapEnabled = true;
  start.BackupNotifications = true;
  start.Version = "1.0.0";
  start.NotificationTimeOnThisDay = "09:30";
  start.PendingUploads = 4;
  auto vm = newModel(start);
  const auto s = vm->Render();
  std::vector<std::string> counts, toggles, folders;
  for (const auto& c : s->media_counts()) counts.push_back(c.media_type() + "=" + std::to_string(c.count()));
  // The three lists are joined in this order, so the expectation below also fixes which list a
  // toggle belongs to and its position there. Other tests rely on those positions when they read,
  // for example, media_settings(1) for the videos switch.
  for (const auto* list : {&s->backup_settings(), &s->media_settings(), &s->privacy_settings()}) {
    for (const auto& t : *list) toggles.push_back(t.id() + "|" + t.name() + "|" + (t.value() ? "on" : "off"));
  }
  for (const auto& f : s->enabled_folders()) {
    // A folder's path serves as both its id and its shown name, so toggling by id reaches the same
    // folder.
    EXPECT_EQ(f.id(), f.name());
    folders.push_back(f.name() + (f.value() ? " on" : " off"));
  }
  EXPECT_THAT(counts, ElementsAre("Photos=10", "Videos=2", "Motion Photos=1"));
  EXPECT_THAT(toggles, ElementsAre("backupMode|Automatic backup|on", "backupCellular|Backup over cellular network|off",
                                   "backupCamera|Photos|off", "backupVideos|Videos|off", "showMap|Show GPS Map|on"));
  // Upper case sorts before lower case, so "/B" leads; "/a" precedes "/a/z" as its prefix; and
  // "/ä" comes last because its first UTF-8 byte after the slash is above those of the ASCII
  // letters.
  EXPECT_THAT(folders, ElementsAre("/B off", "/a on", "/a/z off", "/b on", "/ä on"));  // byte order
  EXPECT_EQ(s->backupnotifications().id(), "notification.backup");
  EXPECT_EQ(s->backupnotifications().name(), "on Backup");
  EXPECT_TRUE(s->backupnotifications().value());
  EXPECT_EQ(s->version(), "1.0.0");
  EXPECT_EQ(s->notificationtimeonthisday(), "09:30");
  EXPECT_EQ(s->pending_uploads(), 4);
  EXPECT_TRUE(s->automatic_backup());
  EXPECT_FALSE(s->has_invite_code());
}

// Runs one toggle of each kind through HandleAction on a new model. The expected call shows where
// it ran: the cellular and folder calls carry no background mark because they are made on the
// caller's thread, while the others go through the worker. The onThisDay case passes false with a
// text to show that the flag plays no part.
TEST_F(SettingsViewModelTest, TogglesChangeTheFieldAndReachTheDelegate) {
  struct testCase {
    std::string id;
    bool value;
    std::string text;
    std::function<bool(const SettingsState&)> shown;
    std::string wantCall;
  };
  const std::vector<testCase> cases = {
      {"showMap", true, "", [](const SettingsState& s) { return s.privacy_settings(0).value(); },
       "setting showMap on (background)"},
      {"backupCamera", true, "", [](const SettingsState& s) { return s.media_settings(0).value(); },
       "setting backupCamera on (background)"},
      {"backupVideos", true, "", [](const SettingsState& s) { return s.media_settings(1).value(); },
       "setting backupVideos on (background)"},
      {"notification.backup", true, "", [](const SettingsState& s) { return s.backupnotifications().value(); },
       "setting notification.backup on (background)"},
      {"backupMode", true, "",
       [](const SettingsState& s) { return s.automatic_backup() && s.backup_settings(0).value(); },
       "automatic on (background)"},
      {"syncOnboardingDone", true, "", [](const SettingsState& s) { return s.sync_onboarding_done(); },
       "onboarding done on (background)"},
      {"notification.onThisDay", false, "08:00",
       [](const SettingsState& s) { return s.notificationtimeonthisday() == "08:00"; }, "time 08:00 (background)"},
      {"backupCellular", true, "", [](const SettingsState& s) { return s.backup_settings(1).value(); }, "cellular on"},
      {"/new/folder", true, "", [](const SettingsState& s) { return s.enabled_folders(0).value(); },
       "folder /new/folder on"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    // A new delegate per case keeps the calls of earlier cases out of the exact comparison at the
    // end.
    delegate = std::make_shared<recordingSettingsDelegate>();
    auto vm = newModel();
    StateRecorder<SettingsState> rec(*vm);
    SettingsAction action;
    action.mutable_toggle()->set_setting_id(tc.id);
    action.mutable_toggle()->set_setting_value(tc.value);
    action.mutable_toggle()->set_settings_string_value(tc.text);
    EXPECT_OK(vm->HandleAction(action));
    // Checked straight after HandleAction, without waiting, so the single notification must have
    // been given before it returned, whatever the worker is doing.
    ASSERT_EQ(rec.Count(), 1u);
    EXPECT_TRUE(tc.shown(*rec.Last()));
    vm->Close();  // waits for the background calls
    EXPECT_THAT(delegate->Calls(), ElementsAre(tc.wantCall));
  }
}

// Holds the worker inside its first call while 40 more toggles are made, then checks that all 41
// calls arrive in the order of the toggles. The mix of ids and the final backupMode show that the
// order holds across different settings and different delegate methods, not just within one.
TEST_F(SettingsViewModelTest, ToggleCallsReachTheCoreInToggleOrderWithoutBeingAwaited) {
  // The gate and the counter are declared before the model because the hook uses them on the
  // worker; the model is destroyed first, which joins that worker.
  Gate release;
  std::atomic<int> entered = 0;
  delegate->onSetting = [&] {
    // Only the first call to enter waits at the gate; later ones see a count above zero and pass
    // straight through.
    if (entered++ == 0) {
      EXPECT_TRUE(release.Wait());
    }
  };
  auto vm = newModel();
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    const bool on = i % 2 == 0;
    // For instance, i = 0 turns showMap on, 1 turns backupVideos off, 2 turns it on and 3 turns
    // showMap off.
    const std::string id = i % 3 == 0 ? "showMap" : "backupVideos";
    EXPECT_OK(vm->ToggleSetting(id, on, ""));  // returns while the first call is held
    want.push_back("setting " + id + (on ? " on" : " off") + " (background)");
  }
  EXPECT_OK(vm->ToggleSetting("backupMode", true, ""));
  want.push_back("automatic on (background)");
  // Nothing is logged yet: the first call is still held in the hook, ahead of its log line, and
  // the rest are queued behind it.
  EXPECT_THAT(delegate->Calls(), IsEmpty());
  release.Open();
  ASSERT_TRUE(delegate->WaitForCalls(want.size()));
  EXPECT_EQ(delegate->Calls(), want);

  // An idle worker starts again for the next toggle.
  EXPECT_OK(vm->ToggleSetting("showMap", true, ""));
  want.push_back("setting showMap on (background)");
  // The toggle just made must still reach the delegate, so Close has to let the queued call finish
  // before it returns.
  vm->Close();
  EXPECT_EQ(delegate->Calls(), want);
  const auto s = vm->Render();
  // The loop's last showMap toggle, at i = 39, was off, so a value of true here comes from the
  // toggle made after the queue had drained.
  EXPECT_TRUE(s->privacy_settings(0).value());
  EXPECT_TRUE(s->automatic_backup());
}

// An error from the delegate does not roll the switch back: the caller gets the error while the
// state keeps the new value.
TEST_F(SettingsViewModelTest, FailingFolderToggleReturnsItsErrorWithTheSwitchShownSet) {
  delegate->folderErr = Error("folder /b is gone");
  SettingsStart start;
  start.EnabledFolders = {{"/b", false}};
  auto vm = newModel(start);
  std::vector<std::string> order;
  vm->SetHandler([&](const SettingsViewModel::State&) {
    // Notes how many delegate calls had been logged when the notification came; zero means the
    // folder call had not been made yet.
    order.push_back("notified calls=" + std::to_string(delegate->Calls().size()));
  });
  const Error err = vm->ToggleSetting("/b", true, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "folder /b is gone");
  EXPECT_THAT(order, ElementsAre("notified calls=0")) << "the folder call follows the notification";
  EXPECT_TRUE(vm->Render()->enabled_folders(0).value());
  EXPECT_THAT(delegate->Calls(), ElementsAre("folder /b on"));

  // The new map replaces the old one instead of being merged into it, so "/b" disappears.
  vm->SetEnabledDirectories({{"/c", true}});
  ASSERT_EQ(vm->Render()->enabled_folders_size(), 1);
  EXPECT_EQ(vm->Render()->enabled_folders(0).name(), "/c");
}

// A model without a delegate accepts toggles and clicks: fields still change, no error is
// returned, and no invitation block appears. The translate function returns its key, which is why
// the map switch is named "ShowMap" here.
TEST_F(SettingsViewModelTest, WithoutDelegateTogglesOnlyChangeTheModel) {
  auto vm = NewSettingsViewModel([](std::string_view key) { return std::string(key); }, {});
  EXPECT_OK(vm->ToggleSetting("/x", true, ""));
  EXPECT_OK(vm->ToggleSetting("showMap", true, ""));
  vm->HandleClickedEvent(click("load_invite_code"));
  vm->HandleClickedEvent(click("load_invite_qr_code"));
  const auto s = vm->Render();
  EXPECT_TRUE(s->enabled_folders(0).value());
  EXPECT_TRUE(s->privacy_settings(0).value());
  EXPECT_EQ(s->privacy_settings(0).name(), "ShowMap");
  EXPECT_FALSE(s->has_invite_code());
}

TEST_F(SettingsViewModelTest, LogoutClickRunsInTheBackground) {
  auto vm = newModel();
  SettingsAction action;
  *action.mutable_click() = click("logout");
  EXPECT_OK(vm->HandleAction(action));
  SettingsAction unknown;
  *unknown.mutable_click() = click("about");
  EXPECT_OK(vm->HandleAction(unknown));
  EXPECT_OK(vm->HandleAction(SettingsAction()));
  // Waiting for the call before Close matters, since logout goes through further background tasks
  // and Close cancels what has not run. The unknown click and the empty action add nothing to the
  // log.
  ASSERT_TRUE(delegate->WaitForCalls(1));
  vm->Close();
  EXPECT_THAT(delegate->Calls(), ElementsAre("logout (background)"));
  // Loading stays on after the delegate call has returned; it is cleared by ResetLogoutLoading.
  EXPECT_TRUE(vm->Render()->is_logout_loading());
  vm->ResetLogoutLoading();
  EXPECT_FALSE(vm->Render()->is_logout_loading());

  // After Close nothing starts any more.
  EXPECT_OK(vm->HandleAction(action));
  // The toggle still succeeds on a closed model, but its delegate call is not made, so the log
  // stays as it was.
  EXPECT_OK(vm->ToggleSetting("showMap", true, ""));
  EXPECT_THAT(delegate->Calls(), ElementsAre("logout (background)"));
}

// The invitees cover the special cases: an empty name, which is shown as "Former member", a bonus
// of zero, and a status without a translation together with an empty date.
InviteCodeData inviteData(const std::string& url) {
  InviteCodeData d;
  d.Code = "ABC123";
  d.URL = url;
  d.BonusBytes = 10240;
  d.TotalBonusBytes = 1536;
  d.Invitees = {{"", 10240, "pending", "2026-01-02"}, {"Ann", 0, "rewarded", "2026-02-03"}, {"Bo", 5, "gone", ""}};
  return d;
}

TEST_F(SettingsViewModelTest, InvitationBlock) {
  delegate->SetInvite(inviteData("https://i/ABC123"));
  auto vm = newModel();
  StateRecorder<SettingsState> rec(*vm);
  vm->HandleClickedEvent(click("load_invite_code"));
  ASSERT_EQ(rec.Count(), 1u);
  ASSERT_TRUE(rec.Last()->has_invite_code());
  const InviteCode& c = rec.Last()->invite_code();
  EXPECT_EQ(c.code(), "ABC123");
  EXPECT_EQ(c.url(), "https://i/ABC123");
  EXPECT_EQ(c.bonus_bytes(), 10240);
  EXPECT_EQ(c.qr_code(), "");
  EXPECT_EQ(c.share_text(), "Get 10 kB bonus storage for orvanta with invite code ABC123: https://i/ABC123");
  EXPECT_EQ(c.info_text(), "Invite friends :) When they subscribe to a paid plan, you both get 10 kB extra storage.");
  EXPECT_EQ(c.total_bonus_text(), "1.5 kB");
  EXPECT_EQ(c.bonus_earned_title(), "Bonus storage earned");
  EXPECT_EQ(c.redeemed_title(), "Redeemed by");
  EXPECT_EQ(c.empty_invitees_text(), "No referrals redeemed yet.");
  std::vector<std::string> invitees;
  for (const auto& i : c.invitees()) invitees.push_back(i.name() + "|" + i.bonus() + "|" + i.status() + "|" + i.date());
  // A status with no translation shows up as its full key, as "gone" does here, and an empty date
  // stays empty.
  EXPECT_THAT(invitees, ElementsAre("Former member|10 kB|Pending|2026-01-02", "Ann|0 B|Rewarded|2026-02-03",
                                    "Bo|5 B|settings.referral.status.gone|"));

  // No referral data: the block goes.
  delegate->SetInvite(std::nullopt);
  // Used and total are 1 and 2, and the counts 3, 4 and 5 are photos, videos and live photos, so
  // the third media count must be 5.
  vm->RefreshAll("e@x", "E", "token", "42", 1, 2, 3, 4, 5, "2.0");
  const auto s = rec.Last();
  EXPECT_FALSE(s->has_invite_code());
  EXPECT_EQ(s->email(), "e@x");
  EXPECT_EQ(s->support_token(), "token");
  EXPECT_EQ(s->account_id(), "42");
  EXPECT_EQ(s->storage_usage(), "1 B / 2 B");
  EXPECT_EQ(s->media_counts(2).count(), 5);
  EXPECT_EQ(s->version(), "2.0");
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(SettingsViewModelTest, QRCodeIsFetchedOncePerBlock) {
  delegate->SetInvite(inviteData("https://i/1"));
  delegate->qr = "PNG1";
  auto vm = newModel();
  StateRecorder<SettingsState> rec(*vm);
  vm->HandleClickedEvent(click("load_invite_qr_code"));  // no block yet: told, nothing fetched
  EXPECT_EQ(rec.Count(), 1u);
  vm->HandleClickedEvent(click("load_invite_code"));
  vm->HandleClickedEvent(click("load_invite_qr_code"));
  EXPECT_EQ(rec.Last()->invite_code().qr_code(), "PNG1");
  const std::size_t before = rec.Count();
  vm->HandleClickedEvent(click("load_invite_qr_code"));
  // A click that finds the image already present still notifies once, but the exact call list
  // below shows that it did not fetch again.
  EXPECT_EQ(rec.Count(), before + 1);
  EXPECT_THAT(delegate->Calls(), ElementsAre("invite code", "qr https://i/1"));

  // A block built anew starts without an image; one whose URL changed while the image was being
  // made does not take it.
  delegate->SetInvite(inviteData("https://i/2"));
  delegate->onQR = [&] {
    delegate->onQR = nullptr;
    delegate->SetInvite(inviteData("https://i/3"));
    vm->HandleClickedEvent(click("load_invite_code"));
  };
  vm->HandleClickedEvent(click("load_invite_code"));
  EXPECT_EQ(rec.Last()->invite_code().qr_code(), "");
  vm->HandleClickedEvent(click("load_invite_qr_code"));
  // The image returned was made for the second URL, while the block by then held the third, so the
  // result was dropped and the new block remains without an image.
  EXPECT_EQ(rec.Last()->invite_code().url(), "https://i/3");
  EXPECT_EQ(rec.Last()->invite_code().qr_code(), "");

  delegate->qr = "";  // a failed image stores nothing and tells nobody
  const std::size_t beforeFail = rec.Count();
  vm->HandleClickedEvent(click("load_invite_qr_code"));
  // The one notification matches the earlier clicks that stored no image; a successful store is
  // not needed for it.
  EXPECT_EQ(rec.Count(), beforeFail + 1);
  EXPECT_EQ(rec.Last()->invite_code().qr_code(), "");
  EXPECT_TRUE(rec.Unchanged());
}

TEST_F(SettingsViewModelTest, SettersChangeTheirFields) {
  auto vm = newModel();
  vm->SetAccountInfo("a@b", "Al", "tok", "7");
  vm->SetMediaCounts(1, 2, 3);
  vm->SetPendingUploads(9);
  // Overwrites the counts 1, 2 and 3 set above, so the checks below expect 4, 5 and 6.
  vm->SetStorageAndMediaCounts(1536, 10240, 4, 5, 6);
  vm->SetVersion("3.1");
  vm->SetConnectionType("cellular");
  // The arguments run automatic, cellular, videos, photos, map, whereas the rendered media list
  // has photos first. Videos off and photos on therefore appear as media_settings(1) false and
  // media_settings(0) true.
  vm->SetBackupSettings(true, true, false, true, false);
  // Changes the automatic flag alone; the cellular switch set in the line before has to stay on.
  vm->SetAutomaticBackup(false);
  const auto s = vm->Render();
  EXPECT_EQ(s->email(), "a@b");
  EXPECT_EQ(s->name(), "Al");
  EXPECT_EQ(s->support_token(), "tok");
  EXPECT_EQ(s->account_id(), "7");
  EXPECT_EQ(s->pending_uploads(), 9);
  EXPECT_EQ(s->storage_usage(), "1.5 kB / 10 kB");
  EXPECT_EQ(s->media_counts(0).count(), 4);
  EXPECT_EQ(s->media_counts(1).count(), 5);
  EXPECT_EQ(s->media_counts(2).count(), 6);
  EXPECT_EQ(s->version(), "3.1");
  EXPECT_EQ(s->connection_type(), "cellular");
  EXPECT_FALSE(s->automatic_backup());
  EXPECT_TRUE(s->backup_settings(1).value());
  EXPECT_FALSE(s->media_settings(1).value());
  EXPECT_TRUE(s->media_settings(0).value());
  EXPECT_FALSE(s->privacy_settings(0).value());
}

}  // namespace
}  // namespace orvanta::viewmodels
