/*
 * Passes the observer hub's events on to the view models through the interfaces of the header.
 * Three private wrappers hold a real view model by shared pointer and forward calls unchanged; the
 * functions ending in "Of" build them and give null for null, so an observer can test the
 * interface pointer itself. The observers below turn each event into one or more of these calls,
 * some passing the id on and others dropping it for a wider refresh. Nothing here locks or changes
 * threads, so a view model is called on the thread that raised the event.
 */
#include "core/viewmodel_adapters.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "viewmodels/album_view_model.h"
#include "viewmodels/grid_viewmodel.h"
#include "viewmodels/widget_view_model.h"

namespace orvanta::core {

// ---- Hub adapters ----

namespace {

// Shares ownership, so the album view model lives as long as something holds the wrapper. The
// pointer is not tested on a call, which relies on AlbumRefresherOf keeping null out.
class albumRefresher final : public AlbumRefresher {
 public:
  explicit albumRefresher(std::shared_ptr<viewmodels::AlbumViewModel> vm) : vm_(std::move(vm)) {}
  void RefreshInBackgroundIfActive() override { vm_->RefreshInBackgroundIfActive(); }
  void RefreshCoverInBackgroundIfActive(int64_t mediaId) override { vm_->RefreshCoverInBackgroundIfActive(mediaId); }

 private:
  const std::shared_ptr<viewmodels::AlbumViewModel> vm_;
};

class gridViewModelAdapter final : public GridViewModel {
 public:
  explicit gridViewModelAdapter(std::shared_ptr<viewmodels::GridViewModel> vm) : vm_(std::move(vm)) {}
  void ReloadCollectionGrid(int64_t collectionId) override { vm_->ReloadCollectionGrid(collectionId); }
  void MediaChanged(int64_t id) override { vm_->MediaChanged(id); }
  void MediaHideChanged(int64_t id, bool hidden) override { vm_->MediaHideChanged(id, hidden); }
  void MediaLikeChanged(int64_t id, bool liked) override { vm_->MediaLikeChanged(id, liked); }
  void MediaStateUpdated(int64_t id, db::MediaState state) override { vm_->MediaStateUpdated(id, state); }
  void MediaUploadProgressUpdated(int64_t id, int64_t uploadedBytes, int64_t totalBytes) override {
    vm_->MediaUploadProgressUpdated(id, uploadedBytes, totalBytes);
  }
  void ReloadGrid() override { vm_->ReloadGrid(); }
  void ScheduleReloadGrid() override { vm_->ScheduleReloadGrid(); }
  // The interface has a default for this and for SearchRequested. Were either override dropped,
  // the code would still compile, but hidden media would count as not blurred and queries would be
  // ignored.
  bool BlurHidden() override { return vm_->BlurHidden(); }
  void SyncNavigationRoute(std::string_view route) override { vm_->SyncNavigationRoute(route); }
  void OpenViewerAndNavigateAtMedia(int64_t mediaId) override { vm_->OpenViewerAndNavigateAtMedia(mediaId); }
  void SearchRequested(const std::string& query) override { vm_->SearchRequested(query); }

 private:
  const std::shared_ptr<viewmodels::GridViewModel> vm_;
};

class widgetReceiver final : public MediaChangedReceiver {
 public:
  explicit widgetReceiver(std::shared_ptr<viewmodels::WidgetViewModel> vm) : vm_(std::move(vm)) {}
  void MediaChanged(int64_t id) override { vm_->MediaChanged(id); }

 private:
  const std::shared_ptr<viewmodels::WidgetViewModel> vm_;
};

}  // namespace

// The null test has to come before the wrapping: a wrapper around null would itself be non-null,
// pass the observers' presence checks and dereference null at its first call.
std::shared_ptr<AlbumRefresher> AlbumRefresherOf(std::shared_ptr<viewmodels::AlbumViewModel> vm) {
  if (!vm) return nullptr;
  return std::make_shared<albumRefresher>(std::move(vm));
}

std::shared_ptr<GridViewModel> GridViewModelOf(std::shared_ptr<viewmodels::GridViewModel> vm) {
  if (!vm) return nullptr;
  return std::make_shared<gridViewModelAdapter>(std::move(vm));
}

std::shared_ptr<MediaChangedReceiver> MediaChangedReceiverOf(std::shared_ptr<viewmodels::WidgetViewModel> vm) {
  if (!vm) return nullptr;
  return std::make_shared<widgetReceiver>(std::move(vm));
}

// The medium's id is unused because the album's grid is reloaded as a whole: two media added to
// album 7 cause two reloads of 7.
void gridCollectionChangedObserver::OnMediaAdded(int64_t collectionId, int64_t) {
  vm->ReloadCollectionGrid(collectionId);
}
void gridCollectionChangedObserver::OnMediaRemoved(int64_t collectionId, int64_t) {
  vm->ReloadCollectionGrid(collectionId);
}

// All five events end in the same call without an id, since the refresh is not limited to one
// album.
void albumCollectionChangedObserver::OnCollectionCreated(int64_t) { vm->RefreshInBackgroundIfActive(); }
void albumCollectionChangedObserver::OnCollectionDeleted(int64_t) { vm->RefreshInBackgroundIfActive(); }
void albumCollectionChangedObserver::OnCollectionUpdated(int64_t) { vm->RefreshInBackgroundIfActive(); }
void albumCollectionChangedObserver::OnMediaAdded(int64_t, int64_t) { vm->RefreshInBackgroundIfActive(); }
void albumCollectionChangedObserver::OnMediaRemoved(int64_t, int64_t) { vm->RefreshInBackgroundIfActive(); }

void gridMediaChangedObserver::MediaAdded(const MediaItem&) { vm->ScheduleReloadGrid(); }
void gridMediaChangedObserver::MediaHideChanged(int64_t id, bool hidden) {
  vm->MediaHideChanged(id, hidden);
  if (albumVM) albumVM->RefreshInBackgroundIfActive();
}
void gridMediaChangedObserver::MediaLikeChanged(int64_t id, bool liked) { vm->MediaLikeChanged(id, liked); }
void gridMediaChangedObserver::MediaRemoved(int64_t) { vm->ReloadGrid(); }
void gridMediaChangedObserver::MediaStateUpdated(int64_t id, db::MediaState state) { vm->MediaStateUpdated(id, state); }
void gridMediaChangedObserver::MediaThumbUpdated(int64_t id, const std::string&) { vm->MediaChanged(id); }
void gridMediaChangedObserver::ReloadGrid() { vm->ReloadGrid(); }
void gridMediaChangedObserver::UploadProgress(int64_t id, int64_t uploadedBytes, int64_t totalBytes) {
  vm->MediaUploadProgressUpdated(id, uploadedBytes, totalBytes);
}

// The tests are independent, so a host without a grid still gets its album cover and widget
// updated. The file name is dropped; receivers learn just the id.
void viewModelCacheObserver::ItemCached(int64_t id, const std::string&) {
  if (gridVM) gridVM->MediaChanged(id);
  if (albumVM) albumVM->RefreshCoverInBackgroundIfActive(id);
  if (widgetVM) widgetVM->MediaChanged(id);
}

}  // namespace orvanta::core
