// Copying the callbacks of a notification allocates nothing for up to four callbacks. This
// binary counts every allocation.
#include <gtest/gtest.h>

#include <memory>

#include "logging/alloc_counter_testing.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {
namespace {

using logging::alloc_counter_testing::gAllocations;

using StateRef = std::shared_ptr<const CreateAlbumState>;

TEST(ViewModelAllocTest, NotificationToFourCallbacksAllocatesNothing) {
  // The render hands out one prepared state, so that only the holder's own work is counted.
  const StateRef prepared = std::make_shared<const CreateAlbumState>();
  auto vm = newViewModel([&] { return prepared; });
  int calls = 0;
  for (int i = 0; i < 4; ++i) vm->SetHandler([&calls](const StateRef&) { ++calls; });

  long before = gAllocations.load();
  vm->lock();
  vm->notifyChange();
  EXPECT_EQ(gAllocations.load() - before, 0);
  EXPECT_EQ(calls, 4);

  vm->SetHandler([&calls](const StateRef&) { ++calls; });
  before = gAllocations.load();
  vm->lock();
  vm->notifyChange();
  EXPECT_GT(gAllocations.load() - before, 0) << "a fifth callback needs room beyond the fixed four";
  EXPECT_EQ(calls, 9);
}

}  // namespace
}  // namespace orvanta::viewmodels
