// The core's delegates of the app, the widget and the timeline grid: they turn the view models'
// requests into core operations, repository lookups and file-cache lookups, and the answers into
// the view models' records.
//
// Each holds references to the runtime (the library, the log, the executor, the view models and
// the grid) and the areas it uses; the grid delegate also to the core for its public operations.
// The core attaches the app and widget delegates to its view models when it is built and
// outlives them; a grid delegate belongs only to a host with a grid (never the desktop). They
// keep no state and take no lock; every method runs on the caller's thread. Lookups use the
// background context. Cached pictures are looked up in the file cache itself
// (AccessCache::Files), so that looking never counts as an access and requests nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "viewmodels/app_view_model.h"
#include "viewmodels/grid_delegate.h"
#include "viewmodels/widget_view_model.h"

namespace orvanta::core {

class AlbumsArea;
class CacheArea;
class CoreRuntime;
class MediaFilesArea;
class OrvantaCore;
class SessionArea;
class Settings;

// The id list of exactly one id (`singleIDList`, the system's name): Size is 1 and Get answers
// the id whatever the index.
class singleIDList final : public IDList {
 public:
  explicit singleIDList(int64_t id) : id_(id) {}
  int64_t Get(int64_t) const override { return id_; }
  int64_t Size() const override { return 1; }

 private:
  int64_t id_;
};

// The app view model's delegate.
//
// AppResumed and AppSuspended do nothing. NetworkChanged: WIFI, CELLULAR and OFFLINE set the
// session area's connection type "wifi", "cellular" resp. "offline"; any other value changes
// nothing. OpenShare hands the link to the receive-share screen (SetOpenUrl) on a task of the
// runtime's executor and returns at once: the app view model calls it holding its own lock. After Close it
// starts nothing (ERROR "could not open share", `error`).
// OpenWidgetMedia: nothing without a grid or for an id of 0 or below. Otherwise the trimmed
// query picks the route ("builtin:query_liked" "/maingrid/liked", "builtin:query_on_this_day"
// "/maingrid/on_this_day", anything else "/maingrid"), which goes to the search bar, then to the
// grid; then the grid opens its viewer at the medium (on a thread of its own).
class appDelegate final : public viewmodels::AppDelegate {
 public:
  appDelegate(CoreRuntime& rt, SessionArea& session) : rt_(rt), session_(session) {}

  void AppResumed() override {}
  void AppSuspended() override {}
  void NetworkChanged(NetworkConnectivity connectivity) override;
  void OpenShare(const std::string& link) override;
  void OpenWidgetMedia(const std::string& query, int64_t mediaID) override;

 private:
  CoreRuntime& rt_;
  SessionArea& session_;
};

// The widget view model's delegate.
//
// GetMediaURL: the path of the medium's cached "1920le" picture, else "". IsLoggedIn: the
// repository's. LoadRandomMedia: up to count random photos and live photos of the trimmed query
// (GetRandomGridQueryMediaCandidates over the timeline context of that query); the repository's
// error comes back unchanged with no list, and no candidate (count 0 included) gives an empty
// list and no error. Each candidate, in the repository's order, gives its id, the long date of
// its capture time (empty without one) and the cached "1920le" path; a candidate without that
// picture keeps an empty path and its picture is requested ("large", not deferred).
class widgetDelegate final : public viewmodels::WidgetDelegate {
 public:
  widgetDelegate(CoreRuntime& rt, CacheArea& cache) : rt_(rt), cache_(cache) {}

  std::string GetMediaURL(int64_t mediaID) override;
  bool IsLoggedIn() override;
  Result<std::vector<viewmodels::WidgetMediaData>> LoadRandomMedia(const Context& ctx, const std::string& query,
                                                                   int64_t count) override;

 private:
  CoreRuntime& rt_;
  CacheArea& cache_;
};

// The grid view model's delegate. Every id is a local id; the errors of the operations it
// forwards to come back unchanged.
//
// AddToBackup: with the backup mode "all" nothing and no error; otherwise the core's
// AddToBackupBulk (in list order, stopping at the first failure, whose error is returned), and
// on success StarUploads. AutomaticBackup: the backup mode is "all". BackupItem: the core's
// AddToBackup; a failure is only logged (ERROR "failed to add item to backup", `error`),
// success starts the grid remote sync. StartRemoteSync: the grid remote sync.
//
// The media actions and edits forward to the core's operations of the same meaning (LikeItems,
// HideItems, TrashItems and their inverses, DeleteItem, UpdateMediaDescription,
// UpdateMediaGPS, UpdateMediaTimestamp, RemoveMediaGPS, ItemHasCollections); the album edits to
// the albums area's (AddToCollection, RemoveFromCollection with the list or a singleIDList,
// SetCollectionCover). The backup mode is the Settings object's.
//
// GetCollectionPermissions: an album not in the library {false, false}; else IsReceivedShare
// its flag and CanModify false only for a received album whose stored permission is 0.
// GetItem: all empty for an unknown id; else the item's Liked, Hidden, State and OwnedByMe, and
// for another account's medium whose owner the library knows the owner's first and last name
// joined by a blank and trimmed (a failed lookup leaves it empty).
// GetMediaUrl: the path of the cached "150sq" picture, else "". GetMetaData: always a record,
// empty for a medium without details; the timestamp is the item's, the position (when there is
// one) as text, flag and values. GetViewerLabels: the medium's labels in order; none when that
// fails.
// GetViewerPageSource: an unknown medium {0, loading, no locator}. Else the type, the item's
// duration and, by type: a photo or live photo its local file, else its cached "1920le" path,
// else loading; a video its local file, else the core's GetVideoUrl, loading while that is
// empty; any other type not loading and without locator. Nothing is requested here.
// OpenItem: DEBUG "OpenItem" (`id`). PrefetchViewerMedia: photos and live photos only; their
// stale local reference cleared first (a failure: ERROR "failed to clear stale local reference
// before viewer prefetch", `id`, `err`, and it goes on); without a local file and without a
// cached "1920le" picture that picture is requested ("large", not deferred).
// RequestCache: the "150sq" picture requested ("thumb_square", not deferred).
// BlurHiddenChanged: the album screen refreshed in the background.
class gridDelegate final : public viewmodels::GridDelegate, public viewmodels::blurHiddenChangedDelegate {
 public:
  // core: the public operations named above.
  gridDelegate(OrvantaCore& core, CoreRuntime& rt, Settings& settings, AlbumsArea& albums, CacheArea& cache,
               MediaFilesArea& files)
      : core_(core), rt_(rt), settings_(settings), albums_(albums), cache_(cache), files_(files) {}

  Error AddToBackup(const std::vector<int64_t>& ids) override;
  Error AddToCollectionBulk(int64_t collectionId, const std::vector<int64_t>& ids) override;
  bool AutomaticBackup() override;
  void BackupItem(int64_t id) override;
  Error DeleteItem(int64_t id) override;
  viewmodels::CollectionPermissions GetCollectionPermissions(int64_t collectionId) override;
  viewmodels::ViewerItemInfo GetItem(int64_t id) override;
  std::string GetMediaUrl(int64_t id) override;
  std::optional<ViewerMetaData> GetMetaData(int64_t id) override;
  std::vector<viewmodels::ViewerLabelData> GetViewerLabels(int64_t id) override;
  viewmodels::ViewerPageSource GetViewerPageSource(int64_t id) override;
  Error HideItems(const std::vector<int64_t>& ids) override;
  Error LikeItems(const std::vector<int64_t>& ids) override;
  bool MediaItemHasCollections(int64_t id) override;
  void OpenItem(int64_t id) override;
  void PrefetchViewerMedia(int64_t id) override;
  Error RemoveFromCollection(int64_t collectionId, int64_t mediaId) override;
  Error RemoveFromCollectionBulk(int64_t collectionId, const std::vector<int64_t>& ids) override;
  Error RemoveGPS(int64_t id) override;
  void RequestCache(int64_t id) override;
  Error SetCollectionCover(int64_t collectionId, int64_t mediaId) override;
  void StartRemoteSync() override;
  Error TrashItems(const std::vector<int64_t>& ids) override;
  Error UnHideItems(const std::vector<int64_t>& ids) override;
  Error UnLikeItems(const std::vector<int64_t>& ids) override;
  Error UnTrashItems(const std::vector<int64_t>& ids) override;
  Error UpdateDescription(int64_t id, const std::string& description) override;
  Error UpdateGPS(int64_t id, double latitude, double longitude) override;
  Error UpdateTimestamp(int64_t id, int64_t seconds) override;

  void BlurHiddenChanged() override;

 private:
  OrvantaCore& core_;
  CoreRuntime& rt_;
  Settings& settings_;
  AlbumsArea& albums_;
  CacheArea& cache_;
  MediaFilesArea& files_;
};

}  // namespace orvanta::core
