#include "progress/updater.h"

#include <gtest/gtest.h>

namespace orvanta::progress {
namespace {

// Callers hand a part's updater on without checking it: it must be a usable updater of its own.
TEST(NilUpdaterTest, SubIsAnotherNilUpdater) {
  NilUpdater u;
  for (double share : {0.0, 0.5, 1.0}) {
    std::shared_ptr<Updater> sub = u.Sub(share);
    ASSERT_NE(dynamic_cast<NilUpdater*>(sub.get()), nullptr) << share;
    EXPECT_NE(sub.get(), &u);
  }
}

}  // namespace
}  // namespace orvanta::progress
