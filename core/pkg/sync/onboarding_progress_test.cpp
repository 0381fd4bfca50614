/*
 * Drives the progress object against a real view model and reads the result back from the rendered
 * state, so the tests check what the screen would show. Each test follows one part of a sync pass:
 * the push's search stage, the pull's stages in order, and counts too large for 32 bits.
 */
#include "sync/onboarding_progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "i18n/translations.h"
#include "viewmodels/onboarding_view_model.h"

namespace orvanta::sync {
namespace {

using ::OnboardingStage;
using viewmodels::OnboardingViewModel;

class OnboardingProgressTest : public ::testing::Test {
 protected:
  // The stage with this id as the model renders it now.
  OnboardingStage Stage(const std::string& id) {
    const auto state = ovm->Render();
    for (const auto& s : state->stages()) {
      if (s.id() == id) return s;
    }
    // ADD_FAILURE marks the test as failed but lets it run on, so an empty stage is returned and
    // the caller's own checks still report.
    ADD_FAILURE() << "no stage " << id;
    return {};
  }

  // The order of these three members matters: the view model's callback copies tr, and progress
  // takes the raw pointer out of ovm. Destruction runs in reverse, so progress goes before the
  // model it points to.
  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  std::shared_ptr<OnboardingViewModel> ovm =
      viewmodels::NewOnboardingViewModel([tr = tr](std::string_view key) { return tr->GetTranslation(key); }, false);
  OnboardingProgress progress{ovm.get()};
};

TEST_F(OnboardingProgressTest, PushMovesAndCountsTheSearchStage) {
  progress.SearchStarted();
  EXPECT_EQ(Stage("search").status(), ::INITIAL_SYNC_STAGE_STATUS_IN_PROGRESS);
  progress.SearchLabelsReceived(1234);
  EXPECT_EQ(Stage("search").count_label(), "1.2k 🔍");
  progress.SearchDone();
  EXPECT_EQ(Stage("search").status(), ::INITIAL_SYNC_STAGE_STATUS_DONE);
  // Done is reported with a count of 0, yet the label of the last count must stay.
  EXPECT_EQ(Stage("search").count_label(), "1.2k 🔍");
  EXPECT_EQ(Stage("media").status(), ::INITIAL_SYNC_STAGE_STATUS_PENDING);
}

TEST_F(OnboardingProgressTest, PullShowsEachStepsCountsAndKeepsLabelsInProgress) {
  progress.MediaCounts(10, 20, 3);
  EXPECT_EQ(Stage("media").count_label(), "10 📷 20 🏷 3 🙂");
  progress.MediaDone();
  EXPECT_EQ(Stage("media").status(), ::INITIAL_SYNC_STAGE_STATUS_DONE);
  EXPECT_EQ(Stage("media").count_label(), "10 📷 20 🏷 3 🙂");
  EXPECT_EQ(Stage("collections").status(), ::INITIAL_SYNC_STAGE_STATUS_IN_PROGRESS);

  progress.CollectionsCreated(3);
  EXPECT_EQ(Stage("collections").count_label(), "3 📁");
  progress.CollectionMediaReceived(40);
  EXPECT_EQ(Stage("collections").count_label(), "3 📁 40 📷");
  // Received shares are shown on top of the stored count, not added to it, until stored.
  progress.SharesReceived(2);
  EXPECT_EQ(Stage("collections").count_label(), "5 📁 40 📷");
  // The argument is a running total, so this shows 3 + 4 = 7 and not 3 + 2 + 4 = 9.
  progress.SharesReceived(4);
  EXPECT_EQ(Stage("collections").count_label(), "7 📁 40 📷");
  progress.SharesStored(4);
  progress.ShareMediaReceived(5, 40);
  EXPECT_EQ(Stage("collections").count_label(), "7 📁 45 📷");
  // With nothing left on top, the label still reads 7, which shows that SharesStored made the 4
  // part of the stored count.
  progress.SharesReceived(0);
  EXPECT_EQ(Stage("collections").count_label(), "7 📁 45 📷");

  progress.CollectionsDone();
  EXPECT_EQ(Stage("collections").status(), ::INITIAL_SYNC_STAGE_STATUS_DONE);
  EXPECT_EQ(Stage("collections").count_label(), "7 📁 45 📷");
  EXPECT_EQ(Stage("labels").status(), ::INITIAL_SYNC_STAGE_STATUS_IN_PROGRESS);
}

TEST_F(OnboardingProgressTest, CountsBeyond32BitsShowTheLargest) {
  // 5 << 32 is 21474836480; it is clamped to 2147483647, which the label rounds to 2147.5M.
  progress.MediaCounts(int64_t{5} << 32, 1, 0);
  EXPECT_EQ(Stage("media").count_label(), "2147.5M 📷 1 🏷 0 🙂");
  progress.CollectionsCreated(int64_t{1} << 40);
  EXPECT_EQ(Stage("collections").count_label(), "2147.5M 📁");
}

}  // namespace
}  // namespace orvanta::sync
