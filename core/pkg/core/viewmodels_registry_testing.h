// Test support for the view-model registry: holds its event tasks before they look at their
// context, so that a test can release an instance or close the registry while a task waits.
//
//   viewmodels_registry_testing::TaskGate hold(*vms);   // before any event is sent
//   vms->SendEventByID(id, bytes);                      // the task waits at the gate
//   ASSERT_TRUE(hold.Gate().WaitArrived(1));
//   vms->ReleaseViewModel(id);
//   hold.Gate().Open();
//
// Install it before the first event is sent; the gate lives as long as the tasks that wait on it.
#pragma once

#include <memory>
#include <string_view>

#include "core/viewmodels_registry.h"
#include "utils/gate_testing.h"

namespace orvanta::core::viewmodels_registry_testing {

class TaskGate {
 public:
  explicit TaskGate(ViewModels& vms) : gate_(std::make_shared<gate_testing::Gate>()) {
    vms.beforeTask_ = [gate = gate_](std::string_view) { gate->Wait(); };
  }

  gate_testing::Gate& Gate() { return *gate_; }

 private:
  std::shared_ptr<gate_testing::Gate> gate_;
};

}  // namespace orvanta::core::viewmodels_registry_testing
