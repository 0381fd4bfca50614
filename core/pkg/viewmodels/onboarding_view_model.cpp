/*
 * Keeps the first-run screen's phase, permission and list of stages, and turns raw progress
 * numbers into short translated labels. Permission and backup-mode events move the phase forward
 * and start the sync through the delegate; the sync then reports back through the stage setters
 * until the final stage opens the main grid. Stored counts live in a map apart from the stages,
 * because a diff needs a number to build on and a stage holds only text. State changes under the
 * lock of vm_, and the delegate is called outside it.
 */
#include "viewmodels/onboarding_view_model.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "i18n/placeholders.h"

namespace orvanta::viewmodels {
namespace {

constexpr std::string_view kCollectionsMedia = "collectionsmedia";

// a + b as 32-bit values that wrap around instead of overflowing.
int32_t add32(int32_t a, int32_t b) {
  // Unsigned addition wraps by definition where signed overflow would be undefined: 2147483647 + 1
  // becomes -2147483648, for which countLabel returns an empty text.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

std::string FormatCount(int32_t n) {
  if (n < 0) n = 0;
  if (n < 1000) return std::to_string(n);
  if (n < 10000) {
    // 1250 becomes 1300 / 100 = 13 tenths, hence "1.3k"; 1249 becomes 12, hence "1.2k".
    const int32_t tenths = (n + 50) / 100;  // n / 100 rounded half away from zero
    return fmt::format("{}.{}k", tenths / 10, tenths % 10);
  }
  // Integer division drops the rest, so 15999 reads "15k" and 999999 reads "999k".
  if (n < 1000000) return std::to_string(n / 1000) + "k";
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000.0);
}

OnboardingViewModel::OnboardingViewModel(TranslateFunc translate, bool doImport)
    : translate_(std::move(translate)), doImport_(doImport), vm_(newViewModel([this] { return render(); })) {
  // Done in the body because stages_ is declared before doImport_: in the initializer list it
  // would be built while the flag was still unset.
  stages_ = defaultStages();
}

std::shared_ptr<OnboardingViewModel> NewOnboardingViewModel(TranslateFunc translate, bool doImport) {
  return std::make_shared<OnboardingViewModel>(std::move(translate), doImport);
}

// Translates the names when the list is built, so they stay in that language until the next
// rebuild. It reads doImport_, so a change of the flag has to come before the call.
std::vector<OnboardingStage> OnboardingViewModel::defaultStages() const {
  struct def {
    const char* id;
    const char* key;
  };
  static constexpr def kStages[] = {
      {"search", "initial_sync.stage.search"},
      {"media", "initial_sync.stage.media"},
      {"collections", "initial_sync.stage.collections"},
      {"labels", "initial_sync.stage.labels"},
  };
  std::vector<OnboardingStage> stages;
  const auto add = [&](const char* id, const char* key) {
    OnboardingStage& s = stages.emplace_back();
    s.set_id(id);
    s.set_label(translate_(key));
    s.set_status(INITIAL_SYNC_STAGE_STATUS_PENDING);
  };
  for (const def& d : kStages) add(d.id, d.key);
  if (doImport_) add("import", "initial_sync.onboarding.import_scanning");
  return stages;
}

OnboardingViewModel::State OnboardingViewModel::render() const {
  auto state = std::make_shared<OnboardingState>();
  state->mutable_stages()->Reserve(static_cast<int>(stages_.size()));
  for (const OnboardingStage& s : stages_) *state->add_stages() = s;
  state->set_onboarding_phase(onboardingPhase_);
  state->set_permission_status(permissionStatus_);
  return state;
}

// The pointer leads into stages_ and dies when a reset replaces the list, so use it only under the
// lock it was obtained with. An unknown id gives null.
OnboardingStage* OnboardingViewModel::stage(std::string_view id) {
  for (OnboardingStage& s : stages_) {
    if (s.id() == id) return &s;
  }
  return nullptr;
}

int32_t OnboardingViewModel::storedCount(std::string_view id) const {
  // The map's std::less<> comparator lets find take the string_view without building a
  // std::string.
  auto it = stageCounts_.find(id);
  return it == stageCounts_.end() ? 0 : it->second;
}

std::string OnboardingViewModel::countLabel(std::string_view id, int32_t n) const {
  if (n <= 0) return "";
  if (id == "collections") {
    // The media count of albums is kept under an id that has no stage of its own; it only adds the
    // second number to this label.
    const int32_t media = storedCount(kCollectionsMedia);
    if (media <= 0)
      return i18n::FillPlaceholders(translate_("initial_sync.onboarding.collection_count"), FormatCount(n));
    return i18n::FillPlaceholders(translate_("initial_sync.onboarding.collection_media_count"), FormatCount(n),
                                  FormatCount(media));
  }
  if (id == "labels") return i18n::FillPlaceholders(translate_("initial_sync.onboarding.labels_count"), FormatCount(n));
  return i18n::FillPlaceholders(translate_("initial_sync.stage.count"), FormatCount(n));
}

void OnboardingViewModel::SetAppViewModel(std::shared_ptr<AppViewModel> app) {
  // Nothing rendered changes here, so a plain lock is enough and nobody is notified.
  std::lock_guard lock(*vm_);
  appVM_ = std::move(app);
}

void OnboardingViewModel::SetDelegate(std::shared_ptr<OnboardingDelegate> delegate) {
  // Stored first, because Reset asks the delegate for the permission already granted.
  delegate_.Set(std::move(delegate));
  Reset();
}

void OnboardingViewModel::Reset() {
  {
    ChangeScope change(*vm_);
    stages_ = defaultStages();
    onboardingPhase_ = ONBOARDING_PHASE_PERMISSION;
    permissionStatus_ = PERMISSION_STATUS_NOT_DETERMINED;
  }
  // Asked after the scope has closed, so the lock is free during the call. With full access,
  // observers get two notifications: the permission phase, then the backup-mode phase.
  auto d = delegate_.Get();
  if (d && d->GetGrantedMediaPermission() == "fullAccess") applyPermission(PERMISSION_STATUS_GRANTED_FULL);
}

void OnboardingViewModel::ResetSyncState() {
  ChangeScope change(*vm_);
  stages_ = defaultStages();
}

void OnboardingViewModel::SetStageInProgress(std::string_view id) {
  ChangeScope change(*vm_);
  if (OnboardingStage* s = stage(id)) s->set_status(INITIAL_SYNC_STAGE_STATUS_IN_PROGRESS);
}

void OnboardingViewModel::SetStageCount(std::string_view id, int32_t n) {
  ChangeScope change(*vm_);
  stageCounts_.insert_or_assign(std::string(id), n);
  if (OnboardingStage* s = stage(id)) s->set_count_label(countLabel(id, n));
}

void OnboardingViewModel::AddStageCountDiffPersist(std::string_view id, int32_t diff) {
  ChangeScope change(*vm_);
  // Reading, adding and storing share one scope, so diffs from two threads cannot overwrite each
  // other.
  const int32_t n = add32(storedCount(id), diff);
  stageCounts_.insert_or_assign(std::string(id), n);
  if (OnboardingStage* s = stage(id)) s->set_count_label(countLabel(id, n));
}

void OnboardingViewModel::AddStageCountDiffVolatile(std::string_view id, int32_t diff) {
  ChangeScope change(*vm_);
  // Each diff counts from the stored number, not from the last one shown: with 500 stored, diffs
  // of 20 and then 30 show 520 and then 530.
  if (OnboardingStage* s = stage(id)) s->set_count_label(countLabel(id, add32(storedCount(id), diff)));
}

void OnboardingViewModel::SetMediaCounts(int32_t media, int32_t labels, int32_t faces) {
  ChangeScope change(*vm_);
  if (OnboardingStage* s = stage("media")) {
    // Written without countLabel, so a zero appears as "0" instead of emptying the label.
    s->set_count_label(i18n::FillPlaceholders(translate_("initial_sync.onboarding.media_count"), FormatCount(media),
                                              FormatCount(labels), FormatCount(faces)));
  }
  stageCounts_.insert_or_assign("media", media);
}

void OnboardingViewModel::SetCollectionMediaCount(int32_t n) {
  ChangeScope change(*vm_);
  stageCounts_.insert_or_assign(std::string(kCollectionsMedia), n);
  if (OnboardingStage* s = stage("collections")) {
    s->set_count_label(i18n::FillPlaceholders(translate_("initial_sync.onboarding.collection_media_count"),
                                              FormatCount(storedCount("collections")), FormatCount(n)));
  }
}

void OnboardingViewModel::SetStageDone(std::string_view id, int32_t n) {
  ChangeScope change(*vm_);
  if (OnboardingStage* s = stage(id)) {
    s->set_status(INITIAL_SYNC_STAGE_STATUS_DONE);
    if (n >= 1) s->set_count_label(countLabel(id, n));
  }
  // Chosen at the time of the call, because applyPermission may have turned the import flag off
  // since construction.
  const std::string_view finalStage = doImport_ ? "import" : "labels";
  // The one permitted lock order: this model's lock, then the app model's.
  if (id == finalStage && appVM_) appVM_->NavigateTo("/maingrid", "", true);
}

void OnboardingViewModel::applyPermission(PermissionStatus status) {
  {
    ChangeScope change(*vm_);
    permissionStatus_ = status;
    // Leaves the whole method, not just the block: the permission is stored and observers are
    // notified, but no sync starts.
    if (onboardingPhase_ != ONBOARDING_PHASE_PERMISSION) return;
    if (status == PERMISSION_STATUS_GRANTED_FULL || status == PERMISSION_STATUS_GRANTED_LIMITED) {
      // The sync waits here until HandleEvent receives a backup-mode button.
      onboardingPhase_ = ONBOARDING_PHASE_BACKUP_MODE;
      return;
    }
    // Has to come before defaultStages, which reads the flag to decide on the import stage.
    // Nothing turns it on again, so later resets omit that stage too.
    doImport_ = false;
    stages_ = defaultStages();
    onboardingPhase_ = ONBOARDING_PHASE_SYNCING;
  }
  if (auto d = delegate_.Get()) d->StartSync();
}

void OnboardingViewModel::HandleEvent(const OnboardingEvent& event) {
  switch (event.payload_case()) {
    case OnboardingEvent::kButtonPressed: {
      const std::string& button = event.button_pressed().button();
      bool automatic;
      if (button == "backupmode_manual") {
        automatic = false;
      } else if (button == "backupmode_automatic") {
        automatic = true;
      } else {
        return;
      }
      // One pointer serves both calls, so the mode and the start reach the same delegate even if
      // SetDelegate runs in between.
      auto d = delegate_.Get();
      // Comes before StartSync, so the delegate knows the chosen mode by the time the sync begins.
      if (d) d->SetBackupMode(automatic);
      {
        ChangeScope change(*vm_);
        onboardingPhase_ = ONBOARDING_PHASE_SYNCING;
      }
      if (d) d->StartSync();
      return;
    }
    case OnboardingEvent::kPermissionStatus:
      applyPermission(event.permission_status());
      return;
    case OnboardingEvent::PAYLOAD_NOT_SET:
      return;
  }
}

void OvmIndexObserver::SetPending(std::string_view, int32_t pending) {
  // Thins out the updates: 300 passes and 250 is dropped. A pending count of 0 passes as well and
  // empties the label, so no old number is left standing.
  if (pending % 100 == 0) ovm_->SetStageCount("labels", pending);
}

std::shared_ptr<OvmIndexObserver> NewOvmIndexObserver(std::shared_ptr<OnboardingViewModel> ovm) {
  return std::make_shared<OvmIndexObserver>(std::move(ovm));
}

}  // namespace orvanta::viewmodels
