// Test support: an Updater that records what it is told, for checks of reported progress.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "progress/updater.h"

namespace orvanta::progress::updater_testing {

// Keeps every action and progress value in order; safe to use from several threads.
class RecordingUpdater final : public Updater {
 public:
  void Error(const orvanta::Error&) override {}
  void Finish() override {}
  double GetProgress() override {
    std::lock_guard lock(mu_);
    return progress_.empty() ? 0 : progress_.back();
  }
  void SetAction(std::string_view action) override {
    std::lock_guard lock(mu_);
    actions_.emplace_back(action);
  }
  void SetProgress(double progress) override {
    std::lock_guard lock(mu_);
    progress_.push_back(progress);
  }
  std::shared_ptr<Updater> Sub(double) override { return std::make_shared<NilUpdater>(); }

  std::vector<std::string> Actions() const {
    std::lock_guard lock(mu_);
    return actions_;
  }
  std::vector<double> Progress() const {
    std::lock_guard lock(mu_);
    return progress_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> actions_;
  std::vector<double> progress_;
};

}  // namespace orvanta::progress::updater_testing
