/*
 * Drives the onboarding view model through its setters and events and compares the states it
 * publishes, read with Render or from an attached StateRecorder. A delegate that logs its calls as
 * short strings plays the host's part, so the order of questions and commands can be checked as
 * one list. The stage tests cover labels, counts and the final navigation; the phase tests follow
 * a permission answer to the backup choice and the start of the sync.
 */
#include "viewmodels/onboarding_view_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "i18n/translations.h"
#include "viewmodels/view_model_testing.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using view_model_testing::StateRecorder;
using wait_testing::CallLog;

class recordingOnboardingDelegate final : public OnboardingDelegate, public CallLog {
 public:
  // The default answer leaves the model waiting in the PERMISSION phase, so a test can send its
  // own permission event. "fullAccess" instead moves it on during SetDelegate.
  explicit recordingOnboardingDelegate(std::string permission = "noAccess") : permission_(std::move(permission)) {}
  std::string GetGrantedMediaPermission() override {
    add("permission?");
    return permission_;
  }
  void SetBackupMode(bool automatic) override { add(automatic ? "backup all" : "backup manual"); }
  void StartSync() override { add("start sync"); }

 private:
  std::string permission_;
};

// The lambda owns a share of the translations, so they live as long as the model keeps the lookup
// function. A capture by reference would dangle once this function returns.
std::shared_ptr<OnboardingViewModel> newModel(bool doImport) {
  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  return NewOnboardingViewModel([tr](std::string_view key) { return tr->GetTranslation(key); }, doImport);
}

// Keeps the order of the state, so ElementsAre on the result checks the sequence of stages too.
std::vector<std::string> stageIDs(const OnboardingViewModel::State& s) {
  std::vector<std::string> out;
  for (const auto& stage : s->stages()) out.push_back(stage.id());
  return out;
}

// The stage with this id of a state; fails the test when there is none.
OnboardingStage stageOf(const OnboardingViewModel::State& s, const std::string& id) {
  for (const auto& stage : s->stages()) {
    if (stage.id() == id) return stage;
  }
  // ADD_FAILURE records the failure and carries on; an ASSERT would not compile in a function that
  // returns a value. The caller then works with an empty stage, so its own expectation may fail as
  // well.
  ADD_FAILURE() << "no stage " << id;
  return {};
}

OnboardingEvent permission(PermissionStatus p) {
  OnboardingEvent e;
  e.set_permission_status(p);
  return e;
}

OnboardingEvent button(const std::string& name) {
  OnboardingEvent e;
  e.mutable_button_pressed()->set_button(name);
  return e;
}

TEST(FormatCountTest, CompactForms) {
  // Below 1000 the number is plain, with negatives shown as 0. From 1000 to 9999 one decimal is
  // kept and rounded, so 9999 gives "10.0k"; from 10000 the thousands are cut, so 15678 gives
  // "15k", not "16k". Millions keep one decimal again. The ties differ: 1250 goes up to "1.3k" but
  // 1250000 goes down to "1.2M", so one shared rounding step would break a row.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {-5, "0"},
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1.0k"},
      {1234, "1.2k"},
      {1250, "1.3k"},
      {1249, "1.2k"},
      {9949, "9.9k"},
      {9999, "10.0k"},
      {10000, "10k"},
      {15678, "15k"},
      {999999, "999k"},
      {1000000, "1.0M"},
      {2500000, "2.5M"},
      {1250000, "1.2M"},
      {2147483647, "2147.5M"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(FormatCount(n), want) << n;
}

TEST(OnboardingViewModelTest, DefaultStagesFollowTheImportFlag) {
  auto with = newModel(true);
  const auto s = with->Render();
  EXPECT_THAT(stageIDs(s), ElementsAre("search", "media", "collections", "labels", "import"));
  EXPECT_EQ(s->stages(0).label(), "Search index");
  EXPECT_EQ(s->stages(4).label(), "Scanning your library…");
  EXPECT_EQ(s->stages(1).status(), INITIAL_SYNC_STAGE_STATUS_PENDING);
  EXPECT_EQ(s->onboarding_phase(), ONBOARDING_PHASE_PERMISSION);
  EXPECT_EQ(s->permission_status(), PERMISSION_STATUS_NOT_DETERMINED);
  EXPECT_THAT(stageIDs(newModel(false)->Render()), ElementsAre("search", "media", "collections", "labels"));
}

// Which stage is final depends on the flag: "import" when it exists, otherwise "labels". The rows
// also show that a final count of 0 still navigates, that finishing a stage the model lacks does
// not, and that ids are compared with case.
TEST(OnboardingViewModelTest, OnlyTheFinalStageNavigates) {
  struct testCase {
    bool doImport;
    std::string stage;
    int32_t n;
    bool wantNavigation;
  };
  const std::vector<testCase> cases = {
      {true, "labels", 5, false},  {true, "import", 0, true},   {false, "labels", 5, true},
      {false, "import", 0, false}, {false, "Labels", 5, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stage + (tc.doImport ? " with import" : " without import"));
    auto vm = newModel(tc.doImport);
    auto app = NewAppViewModel("/onboarding");
    vm->SetAppViewModel(app);
    // The app model's observers run while the onboarding lock is held; they may read the app model.
    std::vector<std::string> routes;
    app->SetHandler([&](const AppViewModel::State&) { routes.push_back(app->Render()->pendingnavigation().route()); });
    vm->SetStageDone(tc.stage, tc.n);
    if (tc.wantNavigation) {
      // A single entry also proves that the app model notified just once.
      EXPECT_THAT(routes, ElementsAre("/maingrid"));
      EXPECT_TRUE(app->Render()->pendingnavigation().reset_back_stack());
    } else {
      EXPECT_THAT(routes, IsEmpty());
    }
  }
  // Without an app model the final stage only becomes done.
  auto alone = newModel(false);
  alone->SetStageDone("labels", 3);
  EXPECT_EQ(stageOf(alone->Render(), "labels").status(), INITIAL_SYNC_STAGE_STATUS_DONE);
}

TEST(OnboardingViewModelTest, CountLabels) {
  auto vm = newModel(false);
  StateRecorder<OnboardingState> rec(*vm);
  vm->SetStageInProgress("media");
  // FormatCount turns 1234 into "1.2k" and the stage adds its own symbol. Setting a count leaves
  // the status at IN_PROGRESS.
  vm->SetStageCount("media", 1234);
  EXPECT_EQ(stageOf(rec.Last(), "media").count_label(), "1.2k 🔍");
  EXPECT_EQ(stageOf(rec.Last(), "media").status(), INITIAL_SYNC_STAGE_STATUS_IN_PROGRESS);
  vm->SetStageCount("labels", 42);
  EXPECT_EQ(stageOf(rec.Last(), "labels").count_label(), "42 🏷");
  // A single count of 0 empties the label instead of showing "0 🏷". In the three-part media label
  // below, a zero part stays visible.
  vm->SetStageCount("labels", 0);
  EXPECT_EQ(stageOf(rec.Last(), "labels").count_label(), "");
  vm->SetMediaCounts(1500, 42, 0);
  EXPECT_EQ(stageOf(rec.Last(), "media").count_label(), "1.5k 📷 42 🏷 0 🙂");

  vm->SetStageCount("collections", 12);
  EXPECT_EQ(stageOf(rec.Last(), "collections").count_label(), "12 📁");
  // The second number joins the stored 12 rather than replacing it.
  vm->SetCollectionMediaCount(15678);
  EXPECT_EQ(stageOf(rec.Last(), "collections").count_label(), "12 📁 15k 📷");

  vm->SetStageDone("media", -1);  // done keeps the last label
  EXPECT_EQ(stageOf(rec.Last(), "media").count_label(), "1.5k 📷 42 🏷 0 🙂");
  EXPECT_EQ(stageOf(rec.Last(), "media").status(), INITIAL_SYNC_STAGE_STATUS_DONE);

  const std::size_t before = rec.Count();
  vm->SetStageCount("unknown", 5);  // no stage changes, still told
  EXPECT_EQ(rec.Count(), before + 1);

  vm->ResetSyncState();
  EXPECT_EQ(stageOf(rec.Last(), "media").count_label(), "");
  EXPECT_EQ(stageOf(rec.Last(), "media").status(), INITIAL_SYNC_STAGE_STATUS_PENDING);
  EXPECT_TRUE(rec.Unchanged()) << "stages edited in place never reach a published state";
}

TEST(OnboardingViewModelTest, VolatileDiffsShowAndPersistentDiffsStore) {
  auto vm = newModel(false);
  vm->SetStageCount("collections", 10);
  // The volatile 5 is added for display only: 10 + 5 shows 15, but the stored count stays 10. The
  // persistent 1 therefore gives 11, not 16, and the volatile 0 after it shows that 11 was stored.
  vm->AddStageCountDiffVolatile("collections", 5);
  EXPECT_EQ(stageOf(vm->Render(), "collections").count_label(), "15 📁");
  vm->AddStageCountDiffPersist("collections", 1);
  EXPECT_EQ(stageOf(vm->Render(), "collections").count_label(), "11 📁");
  vm->AddStageCountDiffVolatile("collections", 0);
  EXPECT_EQ(stageOf(vm->Render(), "collections").count_label(), "11 📁");
  vm->AddStageCountDiffPersist("search", 3);  // a missing count starts at 0
  EXPECT_EQ(stageOf(vm->Render(), "search").count_label(), "3 🔍");
}

TEST(OnboardingViewModelTest, PermissionPhases) {
  struct testCase {
    const char* name;
    bool doImport;
    std::vector<OnboardingEvent> events;
    OnboardingPhase wantPhase;
    PermissionStatus wantPermission;
    std::vector<std::string> wantCalls;  // after the SetDelegate reset's question
    // False both when the model was built without the import stage and when a permission answer
    // removed it.
    bool wantImportStage;
  };
  // Denied and undetermined answers skip the backup choice, drop the import stage and start the
  // sync at once. Limited and full access stop in BACKUP_MODE until a backup button arrives, and
  // the mode is set before the sync starts. Just the first answer steers the flow: full access
  // after a denial is stored, but the phase stays and the import stage does not come back.
  const std::vector<testCase> cases = {
      {"denied with import",
       true,
       {permission(PERMISSION_STATUS_DENIED)},
       ONBOARDING_PHASE_SYNCING,
       PERMISSION_STATUS_DENIED,
       {"start sync"},
       false},
      {"undetermined",
       true,
       {permission(PERMISSION_STATUS_NOT_DETERMINED)},
       ONBOARDING_PHASE_SYNCING,
       PERMISSION_STATUS_NOT_DETERMINED,
       {"start sync"},
       false},
      {"limited",
       true,
       {permission(PERMISSION_STATUS_GRANTED_LIMITED)},
       ONBOARDING_PHASE_BACKUP_MODE,
       PERMISSION_STATUS_GRANTED_LIMITED,
       {},
       true},
      {"full, then automatic backup",
       true,
       {permission(PERMISSION_STATUS_GRANTED_FULL), button("backupmode_automatic")},
       ONBOARDING_PHASE_SYNCING,
       PERMISSION_STATUS_GRANTED_FULL,
       {"backup all", "start sync"},
       true},
      {"manual backup",
       false,
       {permission(PERMISSION_STATUS_GRANTED_FULL), button("backupmode_manual")},
       ONBOARDING_PHASE_SYNCING,
       PERMISSION_STATUS_GRANTED_FULL,
       {"backup manual", "start sync"},
       false},
      {"a later permission is only recorded",
       true,
       {permission(PERMISSION_STATUS_GRANTED_FULL), permission(PERMISSION_STATUS_DENIED)},
       ONBOARDING_PHASE_BACKUP_MODE,
       PERMISSION_STATUS_DENIED,
       {},
       true},
      {"a permission while syncing is only recorded",
       true,
       {permission(PERMISSION_STATUS_DENIED), permission(PERMISSION_STATUS_GRANTED_FULL)},
       ONBOARDING_PHASE_SYNCING,
       PERMISSION_STATUS_GRANTED_FULL,
       {"start sync"},
       false},
      {"other buttons and no payload",
       true,
       {button("next"), OnboardingEvent()},
       ONBOARDING_PHASE_PERMISSION,
       PERMISSION_STATUS_NOT_DETERMINED,
       {},
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto vm = newModel(tc.doImport);
    auto d = std::make_shared<recordingOnboardingDelegate>();
    vm->SetDelegate(d);
    // Attached after SetDelegate, because setting the delegate resets the model and publishes;
    // those states would spoil the count at the end of the loop.
    StateRecorder<OnboardingState> rec(*vm);
    for (const auto& e : tc.events) vm->HandleEvent(e);
    const auto s = vm->Render();
    EXPECT_EQ(s->onboarding_phase(), tc.wantPhase);
    EXPECT_EQ(s->permission_status(), tc.wantPermission);
    std::vector<std::string> want = {"permission?"};
    want.insert(want.end(), tc.wantCalls.begin(), tc.wantCalls.end());
    EXPECT_EQ(d->Calls(), want);
    const auto ids = stageIDs(s);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "import") != ids.end(), tc.wantImportStage);
    // Every handled event notifies once; the others not at all.
    EXPECT_EQ(rec.Count(), tc.wantPhase == ONBOARDING_PHASE_PERMISSION ? 0u : tc.events.size());
  }
}

TEST(OnboardingViewModelTest, ResetAsksForThePermissionAndStartsAgain) {
  auto vm = newModel(true);
  vm->HandleEvent(permission(PERMISSION_STATUS_DENIED));  // no delegate yet: no sync started
  EXPECT_EQ(vm->Render()->onboarding_phase(), ONBOARDING_PHASE_SYNCING);

  auto d = std::make_shared<recordingOnboardingDelegate>("fullAccess");
  // Attached before SetDelegate here, since the states published by the reset are under test:
  // first the fresh PERMISSION phase, then the phase reached from the "fullAccess" answer without
  // an event.
  StateRecorder<OnboardingState> rec(*vm);
  vm->SetDelegate(d);
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.State(0)->onboarding_phase(), ONBOARDING_PHASE_PERMISSION);
  EXPECT_EQ(rec.State(1)->onboarding_phase(), ONBOARDING_PHASE_BACKUP_MODE);
  EXPECT_EQ(rec.State(1)->permission_status(), PERMISSION_STATUS_GRANTED_FULL);
  // There is no "start sync" yet: with full access the model waits for a backup button.
  EXPECT_THAT(d->Calls(), ElementsAre("permission?"));
  // The denial removed the import stage for good: a reset builds the stages without it.
  EXPECT_THAT(stageIDs(rec.Last()), ElementsAre("search", "media", "collections", "labels"));
}

TEST(OvmIndexObserverTest, ActsOnMultiplesOfAHundred) {
  auto vm = newModel(false);
  auto observer = NewOvmIndexObserver(vm);
  StateRecorder<OnboardingState> rec(*vm);
  // 250 is no multiple of 100, so nothing is published. 300 passes and becomes the label, and 0
  // passes too, which lets the label clear.
  observer->SetPending("labels", 250);
  EXPECT_EQ(rec.Count(), 0u);
  observer->SetPending("labels", 300);
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(stageOf(rec.Last(), "labels").count_label(), "300 🏷");
  observer->SetPending("labels", 0);
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(stageOf(rec.Last(), "labels").count_label(), "");
}

}  // namespace
}  // namespace orvanta::viewmodels
