/*
 * Connects the app view model, the widget view model and the grid with its viewer to the core.
 * Most methods turn a screen's call into one on the core, the albums area, the repo or the cache,
 * and turn missing data into empty values that a screen can show. Pictures follow one pattern:
 * cachedPicture looks for a file without requesting it, and a separate cache request asks for what
 * is missing. attachAppAndWidgetDelegates hands the app and widget delegates to their view models,
 * after which calls arrive through those.
 */
#include "core/delegates_grid.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "cache/key.h"
#include "core/albums/albums_area.h"
#include "core/cache_requests/cache_area.h"
#include "core/core.h"
#include "core/media_files/media_files_area.h"
#include "core/runtime/runtime.h"
#include "core/session/session_area.h"
#include "core/settings.h"
#include "db/grid.h"
#include "db/models.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "utils/text.h"
#include "viewmodels/album_view_model.h"
#include "viewmodels/receive_share_view_model.h"
#include "viewmodels/search_bar_view_model.h"

namespace orvanta::core {
namespace {

// For calls that are handed no context of their own; LoadRandomMedia passes on its caller's
// instead.
Context background() { return Context::Background(); }

// The path of the medium's cached picture of that representation, or "". Read from the file
// cache itself, so that looking is no access.
std::string cachedPicture(const std::shared_ptr<cache::AccessCache>& c, const char* rep, int64_t id) {
  // Without a store or its file cache the answer is the same as for a picture that is not cached,
  // so callers need a single check for empty.
  if (!c) return "";
  const std::shared_ptr<cache::FileSystemCache>& files = c->Files();
  if (!files) return "";
  const cache::Key key = cache::NewPhotoRepKey(rep, id);
  return files->Has(key) ? files->keyToPath(key) : "";
}

// The grid route a widget's query opens.
std::string widgetRoute(const std::string& query) {
  // Surrounding blanks are ignored, but the rest must match exactly. Any other query, an empty one
  // included, opens the plain grid. The view points into query, which outlives it here.
  const std::string_view q = TrimSpace(query);
  if (q == "builtin:query_liked") return "/maingrid/liked";
  if (q == "builtin:query_on_this_day") return "/maingrid/on_this_day";
  return "/maingrid";
}

// Types 0 and 2 are shown from a local file or a cached picture. Type 1 is left out because
// GetViewerPageSource gives it a video URL.
bool isPicture(int64_t type) { return type == 0 || type == 2; }

}  // namespace

// ---- appDelegate ----

void appDelegate::NetworkChanged(NetworkConnectivity connectivity) {
  // A value not listed here leaves the connection type as it was last set.
  switch (connectivity) {
    case WIFI:
      session_.SetConnectionType("wifi");
      return;
    case CELLULAR:
      session_.SetConnectionType("cellular");
      return;
    case OFFLINE:
      session_.SetConnectionType("offline");
      return;
    default:
      return;
  }
}

void appDelegate::OpenShare(const std::string& link) {
  // The receive-share screen's update may meet the app view model's lock, held by our caller.
  CoreRuntime& rt = rt_;
  // The link is captured by value because the task may run after this call has returned. The
  // runtime is captured by reference and so must outlive the task. The view models are looked up
  // inside the task, when it runs.
  Error started = rt.goAsync("open share", [&rt, link](const Context&) {
    rt.crashGuarded([&] {
      auto vms = rt.viewModels;
      if (vms && vms->ReceiveShareViewModel) vms->ReceiveShareViewModel->SetOpenUrl(link);
    });
  });
  // An Error tests true when it holds a failure, so this is the case where the task did not start.
  // What happens inside the task is not reported here.
  if (started) rt_.logger.Error("could not open share", slog::Err("error", started));
}

void appDelegate::OpenWidgetMedia(const std::string& query, int64_t mediaID) {
  const std::shared_ptr<GridViewModel> grid = rt_.gridViewModel;
  // The shared pointer was copied above, so the grid stays alive for the calls below. Ids of 0 and
  // less open nothing and leave the current route alone.
  if (!grid || mediaID <= 0) return;
  const std::string route = widgetRoute(query);
  auto vms = rt_.viewModels;
  // The search bar and the grid are both set to the route before the viewer opens, so they agree
  // on it and the medium is opened within the grid that the widget's query stands for.
  if (vms && vms->SearchBarViewModel) vms->SearchBarViewModel->SyncNavigationRoute(route);
  grid->SyncNavigationRoute(route);
  grid->OpenViewerAndNavigateAtMedia(mediaID);
}

// ---- widgetDelegate ----

std::string widgetDelegate::GetMediaURL(int64_t mediaID) { return cachedPicture(cache_.store(), "1920le", mediaID); }

bool widgetDelegate::IsLoggedIn() { return rt_.repo->IsLoggedIn(background()); }

Result<std::vector<viewmodels::WidgetMediaData>> widgetDelegate::LoadRandomMedia(const Context& ctx,
                                                                                 const std::string& query,
                                                                                 int64_t count) {
  db::GridContext grid;
  grid.Query = std::string(TrimSpace(query));
  grid.CollectionID = 0;
  Result<std::vector<db::Medium>> candidates = rt_.repo->GetRandomGridQueryMediaCandidates(ctx, grid, count);
  if (!candidates) return Fail(candidates.error());
  std::vector<viewmodels::WidgetMediaData> out;
  out.reserve(candidates->size());
  for (const db::Medium& m : *candidates) {
    viewmodels::WidgetMediaData item;
    item.ID = m.ID;
    // The label stays empty when the medium has no timestamp or no translations are loaded.
    if (m.Ts && rt_.translations) item.Label = rt_.translations->FormatLongDate(*m.Ts);
    item.ImageURL = cachedPicture(cache_.store(), "1920le", m.ID);
    // A medium without a cached picture is still returned, with an empty ImageURL, and its picture
    // is requested.
    if (item.ImageURL.empty()) cache_.queueCacheRequest(m.ID, "large", false);
    out.push_back(std::move(item));
  }
  return out;
}

// ---- gridDelegate ----

Error gridDelegate::AddToBackup(const std::vector<int64_t>& ids) {
  // In mode "all" the selection is not recorded and no upload is started from here; the call
  // simply succeeds. In other modes uploads start once the ids have been added, and a failure to
  // add them is returned first.
  if (settings_.GetBackupMode() == "all") return {};
  if (Error err = core_.AddToBackupBulk(coreIdList(ids))) return err;
  core_.StarUploads();
  return {};
}

Error gridDelegate::AddToCollectionBulk(int64_t collectionId, const std::vector<int64_t>& ids) {
  return albums_.AddToCollection(collectionId, coreIdList(ids));
}

bool gridDelegate::AutomaticBackup() { return settings_.GetBackupMode() == "all"; }

void gridDelegate::BackupItem(int64_t id) {
  // The caller gets no result, so a failure ends in the log, and the sync is started just after a
  // successful add.
  if (Error err = core_.AddToBackup(id)) {
    rt_.logger.Error("failed to add item to backup", slog::Err("error", err));
    return;
  }
  core_.StartGridRemoteSync();
}

Error gridDelegate::DeleteItem(int64_t id) { return core_.DeleteItem(id); }

viewmodels::CollectionPermissions gridDelegate::GetCollectionPermissions(int64_t collectionId) {
  std::optional<db::CollectionWithOwnerName> album = rt_.repo->GetCollectionById(background(), collectionId);
  if (!album) return {false, false};
  viewmodels::CollectionPermissions p;
  p.IsReceivedShare = album->ReceivedShare;
  // One combination forbids changes: a received share whose stored permission is 0. A received
  // share with another permission, or with none stored, can be modified, and so can an album that
  // was not received, whatever its permission.
  p.CanModify = !(album->ReceivedShare && album->Permission && *album->Permission == 0);
  return p;
}

viewmodels::ViewerItemInfo gridDelegate::GetItem(int64_t id) {
  viewmodels::ViewerItemInfo info;
  std::optional<MediaItem> item = core_.GetItem(id);
  // An unknown id gives the default values. Below, each missing piece on the way to the owner
  // returns what has been filled in so far, with the name left empty.
  if (!item) return info;
  info.Liked = item->Liked;
  info.Hidden = item->Hidden;
  info.State = item->State;
  info.OwnedByMe = item->OwnedByMe;
  // For the user's own items the uploader's name stays empty and the two lookups below are saved.
  if (item->OwnedByMe) return info;
  const Context ctx = background();
  std::optional<db::Medium> medium = rt_.repo->FindMediaById(ctx, id);
  if (!medium || !medium->OwnerID) return info;
  Result<db::User> owner = rt_.repo->FindUser(ctx, *medium->OwnerID);
  if (!owner) return info;
  // The trim removes the joining space when one of the names is empty, and gives an empty text
  // when both are.
  info.UploadedByName = std::string(TrimSpace(owner->FirstName + " " + owner->LastName));
  return info;
}

std::string gridDelegate::GetMediaUrl(int64_t id) { return cachedPicture(cache_.store(), "150sq", id); }

std::optional<ViewerMetaData> gridDelegate::GetMetaData(int64_t id) {
  ViewerMetaData out;
  std::optional<MediaMetaData> md = core_.GetMetaData(id);
  // No metadata gives an empty message, not an absent one, so callers cannot use the optional to
  // tell the two apart.
  if (!md) return out;
  out.set_sizehuman(md->SizeHuman);
  out.set_name(md->Name);
  out.set_dimensions(md->Dimensions);
  out.set_date(md->Date);
  out.set_weekday(md->WeekDay);
  out.set_time(md->Time);
  out.set_timezone(md->TimeZone);
  out.set_camera(md->Camera);
  out.set_capturedetails(md->CaptureDetails);
  out.set_description(md->Description);
  // The timestamp comes from the media item, not from the metadata, and stays unset when the item
  // is not found.
  if (std::optional<MediaItem> item = core_.GetItem(id)) out.set_timestamp(item->Timestamp);
  // Without coordinates hasgps keeps its default of false, which tells a missing position from a
  // real one at 0, 0.
  if (md->GPSCoordinates) {
    out.set_gpscoordinates(md->GPSCoordinates->FormattedString());
    out.set_hasgps(true);
    out.set_gpslatitude(md->GPSCoordinates->Lat);
    out.set_gpslongitude(md->GPSCoordinates->Long);
  }
  return out;
}

std::vector<viewmodels::ViewerLabelData> gridDelegate::GetViewerLabels(int64_t id) {
  std::vector<viewmodels::ViewerLabelData> out;
  Result<SearchLabelList> labels = core_.GetSearchLabels(id);
  // A failed label lookup looks the same to the viewer as a medium without labels.
  if (!labels) return out;
  out.reserve(labels->Items.size());
  for (const SearchLabel& l : labels->Items) out.push_back({l.Id, l.Type, l.Value});
  return out;
}

viewmodels::ViewerPageSource gridDelegate::GetViewerPageSource(int64_t id) {
  viewmodels::ViewerPageSource src;
  // Set before the lookup, so a medium that is not found is reported as still loading.
  src.Loading = true;
  std::optional<db::Medium> medium = rt_.repo->FindMediaById(background(), id);
  if (!medium) return src;
  src.MediaType = medium->Type;
  if (std::optional<MediaItem> item = core_.GetItem(id)) src.Duration = item->Duration;
  const std::string local = files_.receiveLocalUrl(*medium);
  if (isPicture(medium->Type)) {
    // A local file wins over the cached picture. When both are missing the locator is empty, and
    // Loading stays true.
    src.MediaLocator = local.empty() ? cachedPicture(cache_.store(), "1920le", id) : local;
    src.Loading = src.MediaLocator.empty();
  } else if (medium->Type == 1) {
    src.MediaLocator = local.empty() ? core_.GetVideoUrl(id) : local;
    src.Loading = src.MediaLocator.empty();
  } else {
    // Types other than 0, 1 and 2 have no source to wait for, so the page does not stay in its
    // loading state.
    src.Loading = false;
  }
  return src;
}

Error gridDelegate::HideItems(const std::vector<int64_t>& ids) { return core_.HideItems(ids); }

Error gridDelegate::LikeItems(const std::vector<int64_t>& ids) { return core_.LikeItems(ids); }

bool gridDelegate::MediaItemHasCollections(int64_t id) { return core_.ItemHasCollections(id); }

void gridDelegate::OpenItem(int64_t id) { rt_.logger.Debug("OpenItem", slog::Int64("id", id)); }

void gridDelegate::PrefetchViewerMedia(int64_t id) {
  const Context ctx = background();
  std::optional<db::Medium> medium = rt_.repo->FindMediaById(ctx, id);
  if (!medium || !isPicture(medium->Type)) return;
  // An error here is logged and the method goes on to the cache check, since the picture may still
  // be needed. A non-empty path means the viewer can use the local file, so nothing is fetched.
  Result<std::string> local = files_.receiveLocalUrlAndClearStaleReference(ctx, &*medium);
  if (!local) {
    rt_.logger.Error("failed to clear stale local reference before viewer prefetch", slog::Int64("id", id),
                     slog::Err("err", local.error()));
  } else if (!local->empty()) {
    return;
  }
  if (cachedPicture(cache_.store(), "1920le", id).empty()) cache_.queueCacheRequest(id, "large", false);
}

Error gridDelegate::RemoveFromCollection(int64_t collectionId, int64_t mediaId) {
  return albums_.RemoveFromCollection(collectionId, singleIDList(mediaId));
}

Error gridDelegate::RemoveFromCollectionBulk(int64_t collectionId, const std::vector<int64_t>& ids) {
  return albums_.RemoveFromCollection(collectionId, coreIdList(ids));
}

Error gridDelegate::RemoveGPS(int64_t id) { return core_.RemoveMediaGPS(id); }

// Counterpart of GetMediaUrl, which looks for the cached "150sq" picture and returns empty without
// asking for it.
void gridDelegate::RequestCache(int64_t id) { cache_.queueCacheRequest(id, "thumb_square", false); }

Error gridDelegate::SetCollectionCover(int64_t collectionId, int64_t mediaId) {
  return albums_.SetCollectionCover(collectionId, mediaId);
}

void gridDelegate::StartRemoteSync() { core_.StartGridRemoteSync(); }

Error gridDelegate::TrashItems(const std::vector<int64_t>& ids) { return core_.TrashItems(ids); }

Error gridDelegate::UnHideItems(const std::vector<int64_t>& ids) { return core_.UnHideItems(ids); }

Error gridDelegate::UnLikeItems(const std::vector<int64_t>& ids) { return core_.UnLikeItems(ids); }

Error gridDelegate::UnTrashItems(const std::vector<int64_t>& ids) { return core_.UnTrashItems(ids); }

Error gridDelegate::UpdateDescription(int64_t id, const std::string& description) {
  return core_.UpdateMediaDescription(id, description);
}

Error gridDelegate::UpdateGPS(int64_t id, double latitude, double longitude) {
  return core_.UpdateMediaGPS(id, latitude, longitude);
}

Error gridDelegate::UpdateTimestamp(int64_t id, int64_t seconds) { return core_.UpdateMediaTimestamp(id, seconds); }

void gridDelegate::BlurHiddenChanged() {
  auto vms = rt_.viewModels;
  // The view models or the album screen may be absent, in which case the change needs no refresh.
  if (vms && vms->AlbumViewModel) vms->AlbumViewModel->RefreshInBackgroundIfActive();
}

// ---- Attachment ----

void OrvantaCore::attachAppAndWidgetDelegates() {
  // The view models share ownership of the delegates but not of the runtime, session and cache
  // area these are built from. Those belong to the core and must outlive the delegates' use.
  ViewModels* vms = rt_->viewModels.get();
  if (!vms) return;
  if (vms->AppViewModel) vms->AppViewModel->SetDelegate(std::make_shared<appDelegate>(*rt_, *session_));
  if (vms->WidgetViewModel) {
    vms->WidgetViewModel->SetDelegate(std::make_shared<widgetDelegate>(*rt_, *cacheArea_));
  }
}

}  // namespace orvanta::core
