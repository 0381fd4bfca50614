// How the push and the pull show their progress on the onboarding screen during the first sync:
// which stage ("search", "media", "collections", "labels") each step moves, and which count it
// shows. Without a view model every call does nothing, so the steps report through it whether
// or not onboarding is showing.
//
// Counts beyond the 32-bit range show as its largest value. The view model takes its own lock;
// one pass reports from its own thread.
#pragma once

#include <cstdint>

namespace orvanta::viewmodels {
class OnboardingViewModel;
}

namespace orvanta::sync {

class OnboardingProgress {
 public:
  // ovm may be null; it must outlive this object.
  explicit OnboardingProgress(viewmodels::OnboardingViewModel* ovm) : ovm_(ovm) {}

  // ---- push ----
  // "search" in progress.
  void SearchStarted();
  // The search labels and persons received so far: the count of "search".
  void SearchLabelsReceived(int64_t n);
  // "search" done, no count shown.
  void SearchDone();

  // ---- pull ----
  // The media pull's counters: the "media" label of media, labels and faces added.
  void MediaCounts(int64_t media, int64_t labels, int64_t faces);
  // "media" done (no count shown), "collections" in progress.
  void MediaDone();
  // Collections created so far in this pass: the count of "collections".
  void CollectionsCreated(int64_t n);
  // Memberships received so far: the membership count of "collections".
  void CollectionMediaReceived(int64_t n);
  // Received shares so far, added to the shown "collections" count without storing it.
  void SharesReceived(int64_t n);
  // The received shares' number added to the stored "collections" count.
  void SharesStored(int64_t n);
  // Share memberships received so far, shown with the total of the memberships before them.
  void ShareMediaReceived(int64_t n, int64_t collectionMediaTotal);
  // "collections" done (no count shown), "labels" in progress; the core marks "labels" done
  // once it has time-indexed the new media.
  void CollectionsDone();

 private:
  viewmodels::OnboardingViewModel* ovm_;
};

}  // namespace orvanta::sync
