// Media addresses and files: where a host gets a medium's picture, video or face crop.
#include "core/media_files/media_files_area.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "api/api.h"
#include "api/id.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "cache/key.h"
#include "cache/worker.h"
#include "core/cache_requests/cache_area.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "db/models.h"
#include "db/repo.h"
#include "media_cache/download.h"
#include "media_cache/provider.h"
#include "platform/platform.h"
#include "progress/updater.h"
#include "utils/measure_time.h"
#include "utils/text.h"
#include "webservice/media_web_service.h"

namespace orvanta::core {

namespace {

// Stands for the loopback service's token wherever an address is logged.
constexpr char kTokenMark[] = "REDACTED";

// An empty string counts as missing, so callers need not tell a null column from a blank one.
bool present(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// Whether a file is at path; a failing query is its error.
Result<bool> fileExists(const std::string& path) {
  // With the error code overload a missing file is a plain false and nothing is thrown; only a
  // query that itself fails, such as one denied access, becomes an error.
  std::error_code ec;
  bool exists = std::filesystem::exists(path, ec);
  if (ec) return Fail(Errorf("stat {}: {}", path, ec.message()));
  return exists;
}

// The token is a parameter so that GetMediaUrl can build the address twice, once with the real
// token for the host and once with kTokenMark for the log.
std::string pictureAddress(const std::string& base, const std::string& remoteId, const std::string& rep,
                           const std::string& token) {
  return fmt::format("{}/api/v1/media/url?id={}&rep={}&token={}", base, remoteId, rep, token);
}

std::string playlistAddress(const std::string& base, const std::string& remoteId, const std::string& token) {
  return fmt::format("{}/api/v1/hls/rep?id={}&token={}", base, remoteId, token);
}

// Takes the library's own face id, unlike the two addresses above, which carry the medium's remote
// id.
std::string faceAddress(const std::string& base, int64_t faceId, const std::string& token) {
  return fmt::format("{}/api/v1/face?id={}&token={}", base, faceId, token);
}

// Remote ids are stored as text. The number passes through a signed 64-bit value, so -1 would come
// out as 18446744073709551615.
uint64_t remoteNumber(const std::string& remoteId) {
  return static_cast<uint64_t>(api::IDFromString(remoteId).Int64());
}

}  // namespace

// Translates the two names a host may use into the name shared by cache keys, web addresses and
// downloads: "large" becomes "1920le". Any other name is an error, so no unknown name gets into a
// key or an address.
Result<std::string> imageRepresentation(const std::string& rep) {
  if (rep == "large") return std::string("1920le");
  if (rep == "thumb_square") return std::string("150sq");
  return Fail(Errorf("requested invalid representation {}", Quote(rep)));
}

// webService may be null, and the methods below check it before use. The store and the media
// provider are used without a check, so they must be set.
MediaFilesArea::MediaFilesArea(CoreRuntime& rt, CacheArea& cacheArea, std::shared_ptr<cache::AccessCache> store,
                               std::shared_ptr<media_cache::Provider> mediaProvider,
                               std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbnails,
                               std::shared_ptr<webservice::MediaWebService> webService)
    : rt(rt),
      cacheArea_(cacheArea),
      cache_(std::move(store)),
      mediaProvider_(std::move(mediaProvider)),
      thumbnails_(std::move(thumbnails)),
      webService_(std::move(webService)) {}

// ---- The medium's own file ----

std::string MediaFilesArea::receiveLocalUrl(const db::Medium& medium) {
  if (!present(medium.LocalReference)) return "";
  const std::string reference = *medium.LocalReference;
  // An exception of the lookup is the caller's, for its crash guard.
  Result<platform::LocalMediaItem> found = rt.systemInterface->LocalMediaItem(reference);
  // A failed lookup is only logged. The empty answer sends callers on to their next source, such
  // as the cache or the service.
  if (!found) {
    rt.logger.Warn("could not get local media item", slog::String("id", reference),
                   slog::String("err", found.error().Text()));
    return "";
  }
  // Answers with the reference the platform reports, which need not be the text stored in the row.
  return found->LocalReference;
}

// Works like receiveLocalUrl but also forgets a reference that leads nowhere, in the row and in
// the caller's medium. A null medium or one without a reference gives an empty text and changes
// nothing.
Result<std::string> MediaFilesArea::receiveLocalUrlAndClearStaleReference(const Context& ctx, db::Medium* medium) {
  if (!medium || !present(medium->LocalReference)) return std::string();
  std::string local = receiveLocalUrl(*medium);
  // Without a remote id the reference is kept even though the lookup found nothing, since it is
  // then the only pointer to the medium's content.
  if (!local.empty() || !present(medium->RemoteID)) return local;

  // The file is gone and the service keeps the medium: the reference leads nowhere.
  if (Error err = rt.repo->SetMediaLocalReferenceById(ctx, medium->ID, std::nullopt); err) {
    return Fail(Wrap(err, fmt::format("clear stale local reference for media {}", medium->ID)));
  }
  // Copied before the reset because the log line below still needs the old value.
  const std::string old = *medium->LocalReference;
  // Changed only after the database write succeeded, so the caller's record and the row stay in
  // step when the write fails.
  medium->LocalReference.reset();
  rt.logger.Info("cleared stale local media reference", slog::Int64("id", medium->ID),
                 slog::String("localReference", old));
  // Comes last, so a grid that reloads now reads the row without the reference.
  rt.observer->ReloadGrid();
  return std::string();
}

bool MediaFilesArea::validateReadableLocalMediaPath(const std::string& path) {
  // Opening the file is the whole test: no content is read, and the reader is closed again at
  // once.
  auto reader = mediaProvider_->GetOriginalReader(path);
  if (!reader) return false;
  (void)(*reader)->Close();
  return true;
}

// ---- Pictures ----

std::string MediaFilesArea::GetMediaUrl(int64_t id, const std::string& rep) {
  // Tries the medium's own file (for "large" only), then the cache, then an address on the local
  // web service, and never downloads anything itself. Each dead end is logged and gives an empty
  // text, where GetMediaFile would return an error.
  return rt.guarded([&]() -> std::string {
    rt.logger.Debug("called GetMediaUrl", slog::Int64("id", id), slog::String("rep", rep));
    auto answer = MeasureDurationV(rt.logger, "GetMediaUrl", [&]() -> Result<std::string> {
      const Context ctx = Context::Background();
      auto cacheRep = imageRepresentation(rep);
      if (!cacheRep) {
        rt.logger.Warn("requested invalid representation", slog::Int64("id", id), slog::String("rep", rep));
        return std::string();
      }
      std::optional<db::Medium> medium = rt.repo->FindMediaById(ctx, id);
      if (!medium) {
        rt.logger.Warn("requested unknown media item", slog::Int64("id", id), slog::String("rep", rep));
        return std::string();
      }
      // Empty without a web service, which does no harm because the only branch that uses it
      // checks the service again.
      const std::string base = webService_ ? webService_->BaseUrl() : std::string();
      // Takes the answer and its logged form separately, so the token in a web address stays out
      // of the log.
      const auto answered = [&](std::string result, std::string logged) {
        rt.logger.Debug("called GetMediaUrl", slog::Int64("id", id), slog::String("rep", rep),
                        slog::String("result", logged));
        return result;
      };

      // Looked up for both names; only "large" answers with it.
      const std::string local = receiveLocalUrl(*medium);
      // A "thumb_square" request goes on to the cache even when the file exists, so the host is
      // not handed the full-size original as a thumbnail.
      if (*cacheRep == "1920le" && !local.empty()) return answered(local, local);

      // Keyed by the library id, not the remote id, so media that were never uploaded can have
      // cached pictures too.
      const cache::Key key = cache::NewPhotoRepKey(*cacheRep, id);
      if (cache_->Has(key)) {
        std::string path = cache_->Reference(key);
        return answered(path, path);
      }
      if (present(medium->RemoteID) && webService_) {
        return answered(pictureAddress(base, *medium->RemoteID, *cacheRep, webService_->Secret()),
                        pictureAddress(base, *medium->RemoteID, *cacheRep, kTokenMark));
      }
      rt.logger.Warn("could not valid url for find media item with", slog::Int64("id", id),
                     slog::String("local_reference", medium->LocalReference.value_or("")),
                     slog::String("remote_reference", medium->RemoteID.value_or("")));
      return std::string();
    });
    return answer ? *answer : std::string();
  });
}

Result<std::string> MediaFilesArea::GetMediaFile(int64_t id, const std::string& rep) {
  // Answers with a path on disk or an error, never a web address. The cache comes first, then a
  // representation made from the local file, and a download only when both give nothing.
  return rt.guarded([&]() -> Result<std::string> {
    rt.logger.Debug("called GetMediaFile", slog::Int64("id", id), slog::String("rep", rep));
    return MeasureDurationV(rt.logger, "GetMediaFile", [&]() -> Result<std::string> {
      const Context ctx = Context::Background();
      auto cacheRep = imageRepresentation(rep);
      if (!cacheRep) return Fail(cacheRep.error());
      std::optional<db::Medium> medium = rt.repo->FindMediaById(ctx, id);
      if (!medium) return Fail(Errorf("requested unknown media item {}", id));
      // Types 0 and 2, photo and motion photo, have a still picture to hand out; a video is
      // refused before any source is tried.
      if (medium->Type != 0 && medium->Type != 2) return Fail(Errorf("media item {} is not an image", id));

      const cache::Key key = cache::NewPhotoRepKey(*cacheRep, id);
      if (cache_->Has(key)) return cache_->Reference(key);

      if (present(medium->LocalReference)) {
        auto path = mediaProvider_->GetImageRepresentationPath(ctx, *cacheRep, &*medium);
        // The path is handed out only if it can be opened. Otherwise the problem is logged and the
        // remote copy gets its turn, so a broken local file does not end the request.
        if (path && validateReadableLocalMediaPath(*path)) return *path;
        rt.logger.Warn("failed to prepare local media representation, falling back to remote", slog::Int64("id", id),
                       slog::String("rep", *cacheRep),
                       slog::String("err", path ? "the file cannot be opened for reading" : path.error().Text()),
                       slog::String("path", path ? *path : std::string()));
      }

      if (present(medium->RemoteID)) {
        // Checked only here, so cached and local pictures are still answered without a connection.
        if (rt.systemInterface->GetConnectionType() == "offline") return Fail(Error("offline"));
        rt.logger.Info("downloading media representation from remote", slog::Int64("id", id),
                       slog::String("rep", *cacheRep));
        progress::NilUpdater noProgress;
        // Stands in for the key when the medium has none, since the download takes a key in either
        // case.
        const Bytes noKey;
        auto bytes = media_cache::DownloadMediaUrl(ctx, *rt.apiClient, remoteNumber(*medium->RemoteID), *cacheRep,
                                                   medium->Key ? *medium->Key : noKey, noProgress);
        if (!bytes) return Fail(bytes.error());
        // The bytes go into the cache before the path is asked for: the host needs a file, and the
        // next call then finds it without a download.
        if (Error err = cache::PutByteSlice(*cache_, *bytes, key); err) return Fail(err);
        const std::string path = cache_->Reference(key);
        // Looks at the disk once more, so the host does not get a path to a file that is not
        // there.
        auto exists = fileExists(path);
        if (!exists) return Fail(exists.error());
        if (!*exists) return Fail(Errorf("cached media representation {} is missing", path));
        return path;
      }
      // Also reached when a local file could not be prepared and there is no remote copy; the
      // local reason is then only in the warning above.
      return Fail(Errorf("media item {} has no remote id", id));
    });
  });
}

// ---- Videos ----

std::string MediaFilesArea::GetVideoUrl(int64_t id) {
  // Each failure in here is logged and becomes an empty text, so the caller sees no error, only
  // that there is nothing to play.
  return rt.guarded([&]() -> std::string {
    rt.logger.Debug("called GetVideoUrl", slog::Int64("id", id));
    auto answer = MeasureDurationV(rt.logger, "GetVideoUrl", [&]() -> Result<std::string> {
      const Context ctx = Context::Background();
      std::optional<db::Medium> medium = rt.repo->FindMediaById(ctx, id);
      if (!medium) {
        rt.logger.Warn("could not find media item with", slog::Int64("id", id));
        return std::string();
      }
      // Answered before the type is looked at, so the branches below only see media without a
      // usable local file.
      if (std::string local = receiveLocalUrl(*medium); !local.empty()) return local;

      const bool remote = present(medium->RemoteID);
      // A video is streamed through the playlist address and not downloaded here, so it needs both
      // a remote id and the web service.
      if (medium->Type == 1) {
        if (remote && webService_) {
          return playlistAddress(webService_->BaseUrl(), *medium->RemoteID, webService_->Secret());
        }
        rt.logger.Warn("could not find an appropriate video url", slog::Int64("id", id));
        return std::string();
      }
      if (medium->Type == 2) {
        // The moving part of a motion photo is cached as "live_web" under the library id, apart
        // from its still pictures. The first call downloads it and later ones are answered from
        // the cache.
        const cache::Key key = cache::NewPhotoRepKey("live_web", id);
        if (cache_->Has(key)) return cache_->Reference(key);
        if (!remote) {
          rt.logger.Warn("motion photo has no remote id", slog::Int64("id", id));
          return std::string();
        }
        // Comes after the cache check, so a motion photo that was played before still plays
        // offline.
        if (rt.systemInterface->GetConnectionType() == "offline") {
          rt.logger.Warn("offline, can not download motion photo video", slog::Int64("id", id));
          return std::string();
        }
        progress::NilUpdater noProgress;
        const Bytes noKey;
        auto bytes = media_cache::DownloadMediaUrl(ctx, *rt.apiClient, remoteNumber(*medium->RemoteID), "live_web",
                                                   medium->Key ? *medium->Key : noKey, noProgress);
        if (!bytes) {
          rt.logger.Warn("failed to download motion photo video", slog::Int64("id", id),
                         slog::String("err", bytes.error().Text()));
          return std::string();
        }
        if (Error err = cache::PutByteSlice(*cache_, *bytes, key); err) {
          rt.logger.Warn("failed to cache motion photo video", slog::Int64("id", id), slog::String("err", err.Text()));
          return std::string();
        }
        const std::string path = cache_->Reference(key);
        auto exists = fileExists(path);
        // The order matters: the value may be read only when the query succeeded. The log text
        // below makes the same distinction.
        if (!exists || !*exists) {
          rt.logger.Warn("failed to stat cached motion photo video", slog::Int64("id", id),
                         slog::String("err", exists ? "the file is missing" : exists.error().Text()));
          return std::string();
        }
        return path;
      }
      // A photo without a usable local file ends up here, as there is no video to offer for it.
      rt.logger.Warn("media item is not of type video or motion photo but", slog::Int64("type", medium->Type),
                     slog::Int64("id", id));
      return std::string();
    });
    return answer ? *answer : std::string();
  });
}

// ---- Faces ----

std::string MediaFilesArea::GetFaceUrl(int64_t faceId) {
  // The thumbnail is requested before the address is returned, and even when there is no web
  // service to serve it. The answer does not depend on the outcome of the request.
  requestFaceThumbnailCache(faceId);
  if (!webService_) return "";
  return faceAddress(webService_->BaseUrl(), faceId, webService_->Secret());
}

void MediaFilesArea::requestFaceThumbnailCache(int64_t faceId) {
  auto worker = cacheArea_.currentCacheWorker();
  // Without a worker the request is dropped silently, and GetFaceUrl still returns its address.
  if (!worker) return;
  // Skips faces already in the cache, so asking for the same address again queues no further work.
  if (cache_->Has(cache::NewFaceKey(faceId))) return;
  worker->RequestDeferred(faceId, cache::kFaceThumbnailRep);
}

}  // namespace orvanta::core
