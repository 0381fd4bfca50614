// The first-run screen after a login: the media permission and backup-mode phases, then the
// first sync as a list of stages with status and compact count label; rendered as
// `OnboardingState`.
//
// Stages, built again by every reset: "search", "media", "collections", "labels", and "import"
// while the import flag is on. The final stage is "import" with the flag on, else "labels";
// marking it done navigates the app model to "/maingrid" (back stack reset) once per call.
//
// Count label of (stage id, n): empty for n <= 0; for "collections" "%s 📁", or "%s 📁 %s 📷"
// with the media count of synced albums once that is above 0; for "labels" "%s 🏷"; for any other
// id "%s 🔍" (English texts), each count compact (FormatCount).
//
// Phases: PERMISSION -> (full or limited permission) BACKUP_MODE -> (backup mode chosen) SYNCING;
// PERMISSION -> (denied or undetermined) SYNCING without the import stage, and StartSync. A
// permission reported in another phase is only recorded.
//
// Locking: SetStageDone calls NavigateTo of the app model with this model's lock held: the lock
// order is onboarding model, then app model, and the app model's observers must not call into
// this model. Delegate calls run after this model's lock is released, on the caller's thread.
// Stage ids compare exactly; an unknown id changes no stage but the operation still stores what it
// stores and notifies. Thread safety: every operation from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "viewmodels/app_view_model.h"
#include "viewmodels/delegate.h"
#include "viewmodels/translate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

// The host side of the screen, implemented by the core.
class OnboardingDelegate {
 public:
  virtual ~OnboardingDelegate() = default;
  // "fullAccess" for full access; any other text means nothing granted yet.
  virtual std::string GetGrantedMediaPermission() = 0;
  virtual void SetBackupMode(bool automatic) = 0;
  // Runs the first sync, which reports its progress back into the model.
  virtual void StartSync() = 0;
};

// The compact count: "7", "1.2k" (tenths rounded half away from zero, 1,000 to 9,999), "15k"
// (thousands truncated, to 999,999), "2.5M"; a negative count shows as "0".
std::string FormatCount(int32_t n);

class OnboardingViewModel {
 public:
  using State = std::shared_ptr<const OnboardingState>;

  OnboardingViewModel(TranslateFunc translate, bool doImport);
  OnboardingViewModel(const OnboardingViewModel&) = delete;
  OnboardingViewModel& operator=(const OnboardingViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  // Stores the app model for the final navigation (may be null).
  void SetAppViewModel(std::shared_ptr<AppViewModel> app);
  // Stores the delegate, then runs Reset.
  void SetDelegate(std::shared_ptr<OnboardingDelegate> delegate);

  // Fresh stages, phase PERMISSION, permission NOT_DETERMINED; then, with a delegate that reports
  // "fullAccess", the permission GRANTED_FULL is applied.
  void Reset();
  // Fresh stages; phase and permission stay.
  void ResetSyncState();
  void SetStageInProgress(std::string_view id);
  // Stores n as the stage's count and shows its label.
  void SetStageCount(std::string_view id, int32_t n);
  // SetStageCount with the stored count (0 when none) plus diff, in one step.
  void AddStageCountDiffPersist(std::string_view id, int32_t diff);
  // Shows the label of the stored count plus diff without storing it.
  void AddStageCountDiffVolatile(std::string_view id, int32_t diff);
  // The "media" label "%s 📷 %s 🏷 %s 🙂"; stores media as the count of "media".
  void SetMediaCounts(int32_t media, int32_t labels, int32_t faces);
  // Stores the media count of synced albums; the "collections" label "%s 📁 %s 📷".
  void SetCollectionMediaCount(int32_t n);
  // Marks the stage done, with the label of n when n >= 1 (else the label stays).
  void SetStageDone(std::string_view id, int32_t n);

  // Buttons "backupmode_manual" / "backupmode_automatic": SetBackupMode, phase SYNCING, StartSync.
  // A permission status is applied. Anything else: nothing.
  void HandleEvent(const OnboardingEvent& event);

 private:
  State render() const;
  std::vector<OnboardingStage> defaultStages() const;
  OnboardingStage* stage(std::string_view id);
  int32_t storedCount(std::string_view id) const;
  std::string countLabel(std::string_view id, int32_t n) const;
  void applyPermission(PermissionStatus status);

  TranslateFunc translate_;
  delegateSlot<OnboardingDelegate> delegate_;

  // Guarded by the holder's lock.
  std::vector<OnboardingStage> stages_;
  bool doImport_;
  OnboardingPhase onboardingPhase_ = ONBOARDING_PHASE_PERMISSION;
  PermissionStatus permissionStatus_ = PERMISSION_STATUS_NOT_DETERMINED;
  std::map<std::string, int32_t, std::less<>> stageCounts_;
  std::shared_ptr<AppViewModel> appVM_;

  std::unique_ptr<viewModel<State>> vm_;
};

std::shared_ptr<OnboardingViewModel> NewOnboardingViewModel(TranslateFunc translate, bool doImport);

// Passes the search indexer's progress to the "labels" stage: SetPending sets its count whenever
// the pending count is a multiple of 100 (0 included).
class OvmIndexObserver {
 public:
  explicit OvmIndexObserver(std::shared_ptr<OnboardingViewModel> ovm) : ovm_(std::move(ovm)) {}
  void SetPending(std::string_view indexer, int32_t pending);

 private:
  std::shared_ptr<OnboardingViewModel> ovm_;
};

// The observer over ovm (not null) that the sync pass hands to the time indexer.
std::shared_ptr<OvmIndexObserver> NewOvmIndexObserver(std::shared_ptr<OnboardingViewModel> ovm);

}  // namespace orvanta::viewmodels
