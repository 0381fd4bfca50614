// Test support for the full-screen viewer: reaching the viewer embedded in a grid, a recording
// grid delegate with the answers viewer tests need, and a fixture with a grid of a real library,
// its viewer view model and ways to open and wait.
//
//   class ViewerTest : public viewer_viewmodel_testing::ViewerLibraryTest {};
//   TEST_F(ViewerTest, ...) {
//     Build(20);                 // 20 photos a week apart, ids_[k] at media index k
//     auto s = OpenAndWait(3);   // the state once the window around media index 3 is loaded
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/gate_testing.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/grid_viewmodel_testing.h"
#include "viewmodels/viewer_viewmodel.h"
#include "viewmodels/wait_testing.h"

namespace orvanta::viewmodels::viewer_viewmodel_testing {

// Reaches the viewer embedded in a grid and the grid's lock, for the hooks the grid's media
// reports call and for render cases that need a window no query gives.
struct Access {
  static std::unique_lock<GridViewModel::Holder> Lock(GridViewModel& g) {
    return std::unique_lock<GridViewModel::Holder>(*g.vm_);
  }
  static viewerViewModel& Viewer(GridViewModel& g) { return g.viewer_; }
  static viewerState& State(GridViewModel& g) { return g.viewer_.state_; }
  static void SetQuery(GridViewModel& g, std::string query) { g.gridContext_.Query = std::move(query); }
  static void SetBlurHidden(GridViewModel& g, bool blur) { g.blurHidden_ = blur; }
};

// Answers the flags a test set per medium (an own uploaded medium when unset), whether a medium
// is in an album, its locator, the errors a test set per operation name ("DeleteItem",
// "RemoveFromCollection", "AddToCollectionBulk", "UpdateTimestamp"), and details and labels that
// show a stored time ("t<seconds>"). Can hold the prefetch of the viewer's window and the time edit
// at gates. Thread-safe.
class ViewerDelegate : public grid_viewmodel_testing::RecordingGridDelegate {
 public:
  void Fail(const std::string& operation, Error err) {
    std::lock_guard lock(mu_);
    errors_[operation] = std::move(err);
  }
  void SetAutomaticBackup(bool on) {
    std::lock_guard lock(mu_);
    automaticBackup_ = on;
  }
  void HoldTimestamp(gate_testing::Gate* gate) {
    std::lock_guard lock(mu_);
    holdTimestamp_ = gate;
  }
  void SetItem(int64_t id, ViewerItemInfo info) {
    std::lock_guard lock(mu_);
    items_[id] = std::move(info);
  }
  void SetInAlbum(int64_t id, bool inAlbum) {
    std::lock_guard lock(mu_);
    inAlbum_[id] = inAlbum;
  }
  void SetLocator(int64_t id, std::string locator) {
    std::lock_guard lock(mu_);
    locators_[id] = std::move(locator);
  }
  void HoldPrefetch(gate_testing::Gate* gate) {
    std::lock_guard lock(mu_);
    hold_ = gate;
  }
  // The media prefetched, in order.
  std::vector<int64_t> Prefetched() {
    std::vector<int64_t> out;
    for (const std::string& c : CallsOf("PrefetchViewerMedia")) out.push_back(std::stoll(c.substr(20)));
    return out;
  }

  ViewerItemInfo GetItem(int64_t id) override {
    RecordingGridDelegate::GetItem(id);
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    return it == items_.end() ? ViewerItemInfo{.State = db::MediaState::Uploaded, .OwnedByMe = true} : it->second;
  }
  bool MediaItemHasCollections(int64_t id) override {
    RecordingGridDelegate::MediaItemHasCollections(id);
    std::lock_guard lock(mu_);
    return inAlbum_[id];
  }
  std::optional<ViewerMetaData> GetMetaData(int64_t id) override {
    RecordingGridDelegate::GetMetaData(id);
    ViewerMetaData md;
    md.set_name(fmt::format("m{}", id));
    std::lock_guard lock(mu_);
    if (auto it = times_.find(id); it != times_.end()) md.set_timestamp(fmt::format("t{}", it->second));
    return md;
  }
  std::vector<ViewerLabelData> GetViewerLabels(int64_t id) override {
    RecordingGridDelegate::GetViewerLabels(id);
    std::lock_guard lock(mu_);
    if (auto it = times_.find(id); it != times_.end())
      return {{.ID = id, .Type = 0, .Value = fmt::format("t{}", it->second)}};
    return {{.ID = id, .Type = 3, .Value = "thing"}};
  }
  bool AutomaticBackup() override {
    RecordingGridDelegate::AutomaticBackup();
    std::lock_guard lock(mu_);
    return automaticBackup_;
  }
  Error DeleteItem(int64_t id) override {
    (void)RecordingGridDelegate::DeleteItem(id);
    return failure("DeleteItem");
  }
  Error RemoveFromCollection(int64_t collectionId, int64_t mediaId) override {
    (void)RecordingGridDelegate::RemoveFromCollection(collectionId, mediaId);
    return failure("RemoveFromCollection");
  }
  Error AddToCollectionBulk(int64_t collectionId, const std::vector<int64_t>& ids) override {
    (void)RecordingGridDelegate::AddToCollectionBulk(collectionId, ids);
    return failure("AddToCollectionBulk");
  }
  Error UpdateTimestamp(int64_t id, int64_t seconds) override {
    (void)RecordingGridDelegate::UpdateTimestamp(id, seconds);
    gate_testing::Gate* gate;
    {
      std::lock_guard lock(mu_);
      gate = holdTimestamp_;
    }
    if (gate) {
      EXPECT_TRUE(gate->Wait());
    }
    Error err = failure("UpdateTimestamp");
    if (!err) {
      std::lock_guard lock(mu_);
      times_[id] = seconds;
    }
    return err;
  }
  ViewerPageSource GetViewerPageSource(int64_t id) override {
    RecordingGridDelegate::GetViewerPageSource(id);
    std::lock_guard lock(mu_);
    auto it = locators_.find(id);
    return {.MediaType = 0,
            .Loading = false,
            .MediaLocator = it == locators_.end() ? fmt::format("/large/{}", id) : it->second};
  }
  void PrefetchViewerMedia(int64_t id) override {
    RecordingGridDelegate::PrefetchViewerMedia(id);
    gate_testing::Gate* gate;
    {
      std::lock_guard lock(mu_);
      gate = hold_;
    }
    if (gate) {
      EXPECT_TRUE(gate->Wait());
    }
  }

 private:
  Error failure(const std::string& operation) {
    std::lock_guard lock(mu_);
    auto it = errors_.find(operation);
    return it == errors_.end() ? Error() : it->second;
  }

  std::mutex mu_;
  std::map<int64_t, ViewerItemInfo> items_;
  std::map<int64_t, bool> inAlbum_;
  std::map<int64_t, std::string> locators_;
  std::map<std::string, Error> errors_;
  std::map<int64_t, int64_t> times_;
  bool automaticBackup_ = false;
  gate_testing::Gate* holdTimestamp_ = nullptr;
  gate_testing::Gate* hold_ = nullptr;
};

inline std::vector<int64_t> PageMedia(const ViewerState& s) {
  std::vector<int64_t> out;
  for (const auto& p : s.pageitems()) out.push_back(p.mediaid());
  return out;
}

inline std::vector<int64_t> PageIndexes(const ViewerState& s) {
  std::vector<int64_t> out;
  for (const auto& p : s.pageitems()) out.push_back(p.mediaindex());
  return out;
}

class ViewerLibraryTest : public grid_viewmodel_testing::GridLibraryTest {
 protected:
  // n photos, a week apart (sections of about four media by month, newest first): ids_[k] is the
  // medium at media index k. A grid over them with the delegate, its first screen loaded, and
  // its viewer view model.
  void Build(int64_t n) { BuildOver(SeedSeries(n, "2024-06-28 12:00:00", 7 * 24 * 3600)); }
  void TearDown() override {
    if (grid_) grid_->Close();
  }

  // Opens on medium id and waits until the open's second stage has committed (it notifies once
  // more after the first stage), however small the grid.
  ViewerViewModel::State OpenAndSettle(int64_t id) {
    wait_testing::StateWaiter<ViewerState> w(*viewer_);
    Access::Viewer(*grid_).openWithContext(Context::Background(), id);
    return w.WaitFor([&](const ViewerState&) { return w.Notifications() >= 2; });
  }
  // A grid over media already seeded (ids in media order), with the delegate, its first screen
  // loaded, and its viewer view model.
  void BuildOver(std::vector<int64_t> ids) {
    ids_ = std::move(ids);
    grid_ = NewGrid();
    grid_->SetDelegate(delegate_);
    gridObserver_ = grid_->SetHandler([](const GridViewModel::State&) {});
    viewer_ = NewViewerViewModel(grid_);
  }
  viewerState StateCopy() {
    auto lock = Access::Lock(*grid_);
    return Access::State(*grid_);
  }

  // Opens on the medium at media index m and waits for its window (the neighbours known).
  ViewerViewModel::State OpenAndWait(int64_t m) {
    wait_testing::StateWaiter<ViewerState> w(*viewer_);
    Access::Viewer(*grid_).openWithContext(Context::Background(), ids_[m]);
    return w.WaitFor(
        [&](const ViewerState& s) { return s.currentpage().mediaid() == ids_[m] && (s.hasprevious() || s.hasnext()); });
  }

  std::vector<int64_t> Ids(int64_t from, int64_t to) {  // media indexes from..to inclusive
    return {ids_.begin() + from, ids_.begin() + to + 1};
  }

  std::shared_ptr<ViewerDelegate> delegate_ = std::make_shared<ViewerDelegate>();
  std::vector<int64_t> ids_;
  std::shared_ptr<GridViewModel> grid_;
  std::shared_ptr<ViewerViewModel> viewer_;
  int64_t gridObserver_ = 0;
};

}  // namespace orvanta::viewmodels::viewer_viewmodel_testing
