// The core's services for the timeline grid and its viewer, and the records they answer with.
//
// The grid view model (grid_viewmodel.h) never reaches the library's media actions, the caches
// or the services itself: it calls this interface, which the core implements. Ids are local ids
// (media ids and album ids); errors are returned values. Calls are synchronous on the grid's
// thread; which of them the grid makes while holding its own lock is stated in grid_viewmodel.h
// (GetMediaUrl is one), and those must not call back into the grid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "utils/error.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

// What the viewer shows of one medium besides its picture.
struct ViewerItemInfo {
  bool Liked = false;
  bool Hidden = false;
  db::MediaState State = db::MediaState::Unset;
  bool OwnedByMe = false;
  std::string UploadedByName;  // the owner's name for another account's medium, else empty
};

// Where the viewer finds a medium's picture or video.
struct ViewerPageSource {
  int64_t MediaType = 0;
  bool Loading = false;      // the medium cannot be shown yet
  std::string MediaLocator;  // local file, cached picture path or playable video address
  std::string Duration;
};

// One search label of a medium, as the viewer lists it.
struct ViewerLabelData {
  int64_t ID = 0;
  int64_t Type = 0;
  std::string Value;
};

// What the account may do with an album.
struct CollectionPermissions {
  bool CanModify = false;
  bool IsReceivedShare = false;
};

class GridDelegate {
 public:
  virtual ~GridDelegate() = default;

  virtual Error AddToBackup(const std::vector<int64_t>& ids) = 0;
  virtual Error AddToCollectionBulk(int64_t collectionId, const std::vector<int64_t>& ids) = 0;
  // Whether every medium is backed up automatically.
  virtual bool AutomaticBackup() = 0;
  virtual void BackupItem(int64_t id) = 0;
  virtual Error DeleteItem(int64_t id) = 0;
  virtual CollectionPermissions GetCollectionPermissions(int64_t collectionId) = 0;
  virtual ViewerItemInfo GetItem(int64_t id) = 0;
  // The medium's thumbnail address; empty while it is not ready. Requests nothing.
  virtual std::string GetMediaUrl(int64_t id) = 0;
  virtual std::optional<ViewerMetaData> GetMetaData(int64_t id) = 0;
  virtual std::vector<ViewerLabelData> GetViewerLabels(int64_t id) = 0;
  virtual ViewerPageSource GetViewerPageSource(int64_t id) = 0;
  virtual Error HideItems(const std::vector<int64_t>& ids) = 0;
  virtual Error LikeItems(const std::vector<int64_t>& ids) = 0;
  virtual bool MediaItemHasCollections(int64_t id) = 0;
  virtual void OpenItem(int64_t id) = 0;
  virtual void PrefetchViewerMedia(int64_t id) = 0;
  virtual Error RemoveFromCollection(int64_t collectionId, int64_t mediaId) = 0;
  virtual Error RemoveFromCollectionBulk(int64_t collectionId, const std::vector<int64_t>& ids) = 0;
  virtual Error RemoveGPS(int64_t id) = 0;
  // Asks for the medium's thumbnail to be made or fetched; it is reported once it is ready.
  virtual void RequestCache(int64_t id) = 0;
  virtual Error SetCollectionCover(int64_t collectionId, int64_t mediaId) = 0;
  virtual void StartRemoteSync() = 0;
  virtual Error TrashItems(const std::vector<int64_t>& ids) = 0;
  virtual Error UnHideItems(const std::vector<int64_t>& ids) = 0;
  virtual Error UnLikeItems(const std::vector<int64_t>& ids) = 0;
  virtual Error UnTrashItems(const std::vector<int64_t>& ids) = 0;
  virtual Error UpdateDescription(int64_t id, const std::string& description) = 0;
  virtual Error UpdateGPS(int64_t id, double latitude, double longitude) = 0;
  // seconds since 1970-01-01 UTC
  virtual Error UpdateTimestamp(int64_t id, int64_t seconds) = 0;
};

// What a grid delegate may offer besides: told after the grid changed whether hidden media are
// shown blurred. The grid finds it by a type test on its delegate.
class blurHiddenChangedDelegate {
 public:
  virtual ~blurHiddenChangedDelegate() = default;
  virtual void BlurHiddenChanged() = 0;
};

}  // namespace orvanta::viewmodels
