/*
 * Passes the progress of a sync pass on to the view model, as a stage change or a count under the
 * stage's id. Counts arrive as 64-bit values and go through count32 before they leave. Finishing
 * media or collections also starts the next stage in the same call, while finishing the search
 * starts nothing.
 */
#include "sync/onboarding_progress.h"

#include <algorithm>
#include <limits>

#include "viewmodels/onboarding_view_model.h"

namespace orvanta::sync {
namespace {

constexpr char kSearch[] = "search";
constexpr char kMedia[] = "media";
constexpr char kCollections[] = "collections";
constexpr char kLabels[] = "labels";

// The clamp comes before the cast because a bare cast would keep only the low 32 bits: 5 << 32
// would become 0 instead of 2147483647.
int32_t count32(int64_t n) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(n, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

void OnboardingProgress::SearchStarted() {
  if (ovm_) ovm_->SetStageInProgress(kSearch);
}

void OnboardingProgress::SearchLabelsReceived(int64_t n) {
  if (ovm_) ovm_->SetStageCount(kSearch, count32(n));
}

void OnboardingProgress::SearchDone() {
  if (ovm_) ovm_->SetStageDone(kSearch, 0);
}

void OnboardingProgress::MediaCounts(int64_t media, int64_t labels, int64_t faces) {
  if (ovm_) ovm_->SetMediaCounts(count32(media), count32(labels), count32(faces));
}

void OnboardingProgress::MediaDone() {
  if (!ovm_) return;
  ovm_->SetStageDone(kMedia, 0);
  ovm_->SetStageInProgress(kCollections);
}

void OnboardingProgress::CollectionsCreated(int64_t n) {
  if (ovm_) ovm_->SetStageCount(kCollections, count32(n));
}

void OnboardingProgress::CollectionMediaReceived(int64_t n) {
  if (ovm_) ovm_->SetCollectionMediaCount(count32(n));
}

void OnboardingProgress::SharesReceived(int64_t n) {
  if (ovm_) ovm_->AddStageCountDiffVolatile(kCollections, count32(n));
}

void OnboardingProgress::SharesStored(int64_t n) {
  if (ovm_) ovm_->AddStageCountDiffPersist(kCollections, count32(n));
}

void OnboardingProgress::ShareMediaReceived(int64_t n, int64_t collectionMediaTotal) {
  // The view model is given a total, not a step, so the earlier memberships are added first: 5
  // with 40 before them gives 45. The sum is made in 64 bits and clamped afterwards.
  if (ovm_) ovm_->SetCollectionMediaCount(count32(n + collectionMediaTotal));
}

void OnboardingProgress::CollectionsDone() {
  if (!ovm_) return;
  ovm_->SetStageDone(kCollections, 0);
  ovm_->SetStageInProgress(kLabels);
}

}  // namespace orvanta::sync
