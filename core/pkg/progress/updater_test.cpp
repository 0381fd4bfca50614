#include "progress/updater.h"

#include <gtest/gtest.h>

namespace orvanta::progress {
namespace {

TEST(NilUpdaterTest, IgnoresEverything) {
  std::shared_ptr<Updater> u = std::make_shared<NilUpdater>();
  u->SetAction("download");
  u->SetProgress(0.75);
  u->Error(Errorf("failed"));
  u->Finish();
  EXPECT_EQ(u->GetProgress(), 0);
  auto sub = u->Sub(0.5);
  ASSERT_NE(dynamic_cast<NilUpdater*>(sub.get()), nullptr);
  sub->SetProgress(1);
  EXPECT_EQ(sub->GetProgress(), 0);
}

}  // namespace
}  // namespace orvanta::progress
