// Test support: records every state a view model delivers and checks that none of them changed
// afterwards, which a render that publishes an object the view model keeps editing would do.
//
//   view_model_testing::StateRecorder<OnboardingState> rec(vm);   // registers a callback; removed when rec ends
//   vm.SetStageInProgress("sync");
//   vm.SetStageCount("sync", 5);                // edits the view model's stage in place
//   EXPECT_TRUE(rec.Unchanged());               // every delivered state still equals its copy
//   rec.Keep(vm.Render());                      // states from Render can be watched as well
//
// Thread-safe: callbacks may arrive on any thread.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvanta::viewmodels::view_model_testing {

template <class M>
class StateRecorder {
 public:
  using Ref = std::shared_ptr<const M>;

  // Registers on target: a holder or a view model, anything with SetHandler and UnsetHandler.
  // The target must outlive the recorder.
  template <class Target>
  explicit StateRecorder(Target& target) : unset_([&target](int64_t id) { target.UnsetHandler(id); }) {
    // The view model calls a copy of its callbacks after releasing its lock, so a notification
    // that began before the recorder unset its callback may still be running when it ends: the
    // callback holds the list, not the recorder.
    id_ = target.SetHandler([kept = kept_](const Ref& state) { keep(*kept, state); });
  }
  ~StateRecorder() { unset_(id_); }
  StateRecorder(const StateRecorder&) = delete;
  StateRecorder& operator=(const StateRecorder&) = delete;

  int64_t ID() const { return id_; }

  // Adds a state to the watched ones, with a copy of it as it is now.
  void Keep(const Ref& state) { keep(*kept_, state); }

  std::size_t Count() const {
    std::lock_guard lock(kept_->mu);
    return kept_->entries.size();
  }

  // The i-th watched state, as it was handed over (the same object).
  Ref State(std::size_t i) const {
    std::lock_guard lock(kept_->mu);
    return kept_->entries.at(i).state;
  }

  Ref Last() const {
    std::lock_guard lock(kept_->mu);
    return kept_->entries.empty() ? nullptr : kept_->entries.back().state;
  }

  // Passes when every watched state still equals its copy; a failure names each state that
  // changed and how.
  ::testing::AssertionResult Unchanged() const {
    std::lock_guard lock(kept_->mu);
    std::string report;
    for (std::size_t i = 0; i < kept_->entries.size(); ++i) {
      std::string diff;
      bool same;
      {
        // The differences reach diff when the differencer ends.
        google::protobuf::util::MessageDifferencer differ;
        differ.ReportDifferencesToString(&diff);
        same = differ.Compare(*kept_->entries[i].copy, *kept_->entries[i].state);
      }
      if (!same) report += "state " + std::to_string(i) + " changed after delivery:\n" + diff;
    }
    if (report.empty()) return ::testing::AssertionSuccess() << kept_->entries.size() << " states unchanged";
    return ::testing::AssertionFailure() << report;
  }

 private:
  struct entry {
    Ref state;
    std::unique_ptr<M> copy;
  };

  struct list {
    mutable std::mutex mu;
    std::vector<entry> entries;
  };

  static void keep(list& kept, const Ref& state) {
    if (!state) {
      ADD_FAILURE() << "a null state was delivered";
      return;
    }
    auto copy = std::make_unique<M>(*state);
    std::lock_guard lock(kept.mu);
    kept.entries.push_back({state, std::move(copy)});
  }

  std::function<void(int64_t)> unset_;
  int64_t id_ = 0;
  std::shared_ptr<list> kept_ = std::make_shared<list>();
};

}  // namespace orvanta::viewmodels::view_model_testing
