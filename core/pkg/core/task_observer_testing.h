// Test support: an AsyncTaskObserver that writes down what a task reports.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/task_observer.h"

namespace orvanta::core::task_observer_testing {

// Records each report as "total N", "finished N" or "message M", in order; reports may come from
// several threads.
class RecordingTaskObserver final : public AsyncTaskObserver {
 public:
  void SetTotal(int64_t total) override {
    if (throwOnTotal) throw std::runtime_error("observer broke");
    add("total " + std::to_string(total));
  }
  void SetFinished(int64_t finished) override { add("finished " + std::to_string(finished)); }
  void SetMessage(const std::string& message) override { add("message " + message); }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Called with each report after it is recorded, on the reporting thread.
  std::function<void(const std::string&)> onEvent;
  // SetTotal throws instead of recording, for tests of a task whose observer breaks.
  bool throwOnTotal = false;

 private:
  void add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    if (onEvent) onEvent(e);
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace orvanta::core::task_observer_testing
