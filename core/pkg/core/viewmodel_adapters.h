// The observer hub's view-model adapters: the interfaces the hub's observers call on the grid,
// album and widget view models, the wrappers of the real view models, and those observers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cache/worker.h"
#include "core/observer.h"
#include "core/types.h"
#include "db/models.h"

namespace orvanta::viewmodels {
class AlbumViewModel;
class GridViewModel;
class WidgetViewModel;
}  // namespace orvanta::viewmodels

namespace orvanta::core {

// ---- Hub adapters ----

// What the adapters call on the timeline grid's view model. This client builds no grid, so the
// desktop core never holds one; a host that has a grid hands it in through this interface.
class GridViewModel {
 public:
  virtual ~GridViewModel() = default;
  virtual void ReloadCollectionGrid(int64_t collectionId) = 0;
  virtual void MediaChanged(int64_t id) = 0;
  virtual void MediaHideChanged(int64_t id, bool hidden) = 0;
  virtual void MediaLikeChanged(int64_t id, bool liked) = 0;
  virtual void MediaStateUpdated(int64_t id, db::MediaState state) = 0;
  virtual void MediaUploadProgressUpdated(int64_t id, int64_t uploadedBytes, int64_t totalBytes) = 0;
  virtual void ReloadGrid() = 0;
  virtual void ScheduleReloadGrid() = 0;
  // Whether covers of hidden media are shown blurred; a grid without that setting blurs nothing.
  virtual bool BlurHidden() { return false; }
  // A widget's tap (appDelegate::OpenWidgetMedia): the grid follows the route ("/maingrid",
  // "/maingrid/liked", ...), then opens its viewer at the medium on a thread of its own.
  virtual void SyncNavigationRoute(std::string_view route) = 0;
  virtual void OpenViewerAndNavigateAtMedia(int64_t mediaId) = 0;
  // Runs query on the grid (the search bar's choice); a grid without search ignores it.
  virtual void SearchRequested(const std::string& query) { (void)query; }
};

// What the adapters call on the album view model (viewmodels::AlbumViewModel, through
// AlbumRefresherOf).
class AlbumRefresher {
 public:
  virtual ~AlbumRefresher() = default;
  virtual void RefreshInBackgroundIfActive() = 0;
  virtual void RefreshCoverInBackgroundIfActive(int64_t mediaId) = 0;
};

// What the cache adapter calls on the widget view model (viewmodels::WidgetViewModel, through
// MediaChangedReceiverOf).
class MediaChangedReceiver {
 public:
  virtual ~MediaChangedReceiver() = default;
  virtual void MediaChanged(int64_t id) = 0;
};

// The real view models seen through these interfaces; null for null.
std::shared_ptr<AlbumRefresher> AlbumRefresherOf(std::shared_ptr<viewmodels::AlbumViewModel> vm);
std::shared_ptr<MediaChangedReceiver> MediaChangedReceiverOf(std::shared_ptr<viewmodels::WidgetViewModel> vm);
// A host's timeline grid (viewmodels/grid_viewmodel.h): every call goes to the grid's operation of
// the same name, on the caller's thread.
std::shared_ptr<GridViewModel> GridViewModelOf(std::shared_ptr<viewmodels::GridViewModel> vm);

// "grid_collection_viewmodel": a medium added to or removed from an album reloads that album's
// grid (ReloadCollectionGrid); album creation, update and deletion do nothing.
class gridCollectionChangedObserver final : public CollectionObserver {
 public:
  explicit gridCollectionChangedObserver(std::shared_ptr<GridViewModel> vm) : vm(std::move(vm)) {}
  std::string Identifier() const override { return "grid_collection_viewmodel"; }
  void OnCollectionCreated(int64_t) override {}
  void OnCollectionDeleted(int64_t) override {}
  void OnCollectionUpdated(int64_t) override {}
  void OnMediaAdded(int64_t collectionId, int64_t mediaId) override;
  void OnMediaRemoved(int64_t collectionId, int64_t mediaId) override;

  const std::shared_ptr<GridViewModel> vm;
};

// "album_collection_viewmodel": every album event refreshes the album screen when it is shown
// (RefreshInBackgroundIfActive).
class albumCollectionChangedObserver final : public CollectionObserver {
 public:
  explicit albumCollectionChangedObserver(std::shared_ptr<AlbumRefresher> vm) : vm(std::move(vm)) {}
  std::string Identifier() const override { return "album_collection_viewmodel"; }
  void OnCollectionCreated(int64_t collectionId) override;
  void OnCollectionDeleted(int64_t collectionId) override;
  void OnCollectionUpdated(int64_t collectionId) override;
  void OnMediaAdded(int64_t collectionId, int64_t mediaId) override;
  void OnMediaRemoved(int64_t collectionId, int64_t mediaId) override;

  const std::shared_ptr<AlbumRefresher> vm;
};

// "grid_viewmodel": MediaThumbUpdated → MediaChanged; MediaAdded → ScheduleReloadGrid;
// MediaRemoved and ReloadGrid → ReloadGrid; MediaStateUpdated, MediaLikeChanged pass through;
// MediaHideChanged passes through and then refreshes the album screen when albumVM is present;
// UploadProgress → MediaUploadProgressUpdated. vm is not null.
class gridMediaChangedObserver final : public GridObserver, public UploadProgressObserver {
 public:
  gridMediaChangedObserver(std::shared_ptr<GridViewModel> vm, std::shared_ptr<AlbumRefresher> albumVM)
      : vm(std::move(vm)), albumVM(std::move(albumVM)) {}
  std::string Identifier() const override { return "grid_viewmodel"; }
  void MediaAdded(const MediaItem& item) override;
  void MediaHideChanged(int64_t id, bool hidden) override;
  void MediaLikeChanged(int64_t id, bool liked) override;
  void MediaRemoved(int64_t id) override;
  void MediaStateUpdated(int64_t id, db::MediaState state) override;
  void MediaThumbUpdated(int64_t id, const std::string& file) override;
  void ReloadGrid() override;
  void UploadProgress(int64_t id, int64_t uploadedBytes, int64_t totalBytes) override;

  const std::shared_ptr<GridViewModel> vm;
  const std::shared_ptr<AlbumRefresher> albumVM;
};

// The cache worker's observer: a cached item calls MediaChanged on the grid, then
// RefreshCoverInBackgroundIfActive on the album, then MediaChanged on the widget, each only when
// present. Runs on a cache worker thread.
class viewModelCacheObserver final : public cache::Observer {
 public:
  viewModelCacheObserver(std::shared_ptr<GridViewModel> gridVM, std::shared_ptr<AlbumRefresher> albumVM,
                         std::shared_ptr<MediaChangedReceiver> widgetVM)
      : gridVM(std::move(gridVM)), albumVM(std::move(albumVM)), widgetVM(std::move(widgetVM)) {}
  void ItemCached(int64_t id, const std::string& file) override;

  const std::shared_ptr<GridViewModel> gridVM;
  const std::shared_ptr<AlbumRefresher> albumVM;
  const std::shared_ptr<MediaChangedReceiver> widgetVM;
};

}  // namespace orvanta::core
