// Media addresses and files: where a host gets a medium's picture, video or face crop.
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/api.h"
#include "api/id.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "cache/key.h"
#include "cache/worker.h"
#include "core/cache_requests/cache_area.h"
#include "core/core.h"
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

// An empty string counts as missing, just like no value, so a true answer means the caller may
// dereference and gets at least one character to put into an address.
bool present(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// Whether a file is at path; a failing query is its error.
Result<bool> fileExists(const std::string& path) {
  std::error_code ec;
  // The overload with an error code reports a failed query through ec and does not throw. A path
  // that simply does not exist is no failure: it gives false with ec clear.
  bool exists = std::filesystem::exists(path, ec);
  if (ec) return Fail(Errorf("stat {}: {}", path, ec.message()));
  return exists;
}

// Takes the mapped representation name, not the host's: id 42 as a square thumbnail ends in
// id=42&rep=150sq. The token is a parameter so that GetMediaUrl can build the address twice, once
// with the real token for the caller and once with kTokenMark for the log.
std::string pictureAddress(const std::string& base, const std::string& remoteId, const std::string& rep,
                           const std::string& token) {
  return fmt::format("{}/api/v1/media/url?id={}&rep={}&token={}", base, remoteId, rep, token);
}

std::string playlistAddress(const std::string& base, const std::string& remoteId, const std::string& token) {
  return fmt::format("{}/api/v1/hls/rep?id={}&token={}", base, remoteId, token);
}

// Unlike the two addresses above, this one carries the face id the host passed in, not a remote
// id.
std::string faceAddress(const std::string& base, int64_t faceId, const std::string& token) {
  return fmt::format("{}/api/v1/face?id={}&token={}", base, faceId, token);
}

// The cast wraps modulo 2^64, so a negative number does not fail but turns into a large one: -1
// becomes 18446744073709551615.
uint64_t remoteNumber(const std::string& remoteId) {
  return static_cast<uint64_t>(api::IDFromString(remoteId).Int64());
}

}  // namespace

// Translates the host's names into those used in cache keys and service requests. The list is
// closed: anything but the two host names fails, including an already mapped name such as
// "1920le".
Result<std::string> imageRepresentation(const std::string& rep) {
  if (rep == "large") return std::string("1920le");
  if (rep == "thumb_square") return std::string("150sq");
  return Fail(Errorf("requested invalid representation {}", Quote(rep)));
}

// ---- The medium's own file ----

std::string OrvantaCore::receiveLocalUrl(const db::Medium& medium) {
  if (!present(medium.LocalReference)) return "";
  const std::string reference = *medium.LocalReference;
  // An exception of the lookup is the caller's, for its crash guard.
  Result<platform::LocalMediaItem> found = systemInterface->LocalMediaItem(reference);
  // A failed lookup is logged and ends as an empty string, so callers cannot tell it from a medium
  // that has no reference at all.
  if (!found) {
    logger.Warn("could not get local media item", slog::String("id", reference),
                slog::String("err", found.error().Text()));
    return "";
  }
  // This is the reference inside the item the platform returned, not the stored one that was used
  // to look it up.
  return found->LocalReference;
}

// Fails only when the database write fails; no local file is a normal, empty answer. On success
// the record behind medium may have lost its LocalReference, so callers should read that field
// again afterwards.
Result<std::string> OrvantaCore::receiveLocalUrlAndClearStaleReference(const Context& ctx, db::Medium* medium) {
  if (!medium || !present(medium->LocalReference)) return std::string();
  std::string local = receiveLocalUrl(*medium);
  // A medium without a remote id keeps its reference even if the lookup found nothing, because
  // clearing it would leave the record with neither a local nor a remote lead to its content.
  if (!local.empty() || !present(medium->RemoteID)) return local;

  // The file is gone and the service keeps the medium: the reference leads nowhere.
  if (Error err = repo->SetMediaLocalReferenceById(ctx, medium->ID, std::nullopt); err) {
    // Returns before the caller's record is touched, so after a failed write the record in memory
    // still holds the reference it came with.
    return Fail(Wrap(err, fmt::format("clear stale local reference for media {}", medium->ID)));
  }
  // Copied out first because reset() destroys the string that the log line below still needs.
  const std::string old = *medium->LocalReference;
  medium->LocalReference.reset();
  logger.Info("cleared stale local media reference", slog::Int64("id", medium->ID),
              slog::String("localReference", old));
  // Comes after the database write, so a grid that reads its records again in response finds the
  // reference already cleared.
  observer->ReloadGrid();
  return std::string();
}

// Opening the original is the test itself: a file that exists but cannot be opened counts as
// unreadable. No content is read, and the result of closing is ignored.
bool OrvantaCore::validateReadableLocalMediaPath(const std::string& path) {
  auto reader = mediaProvider->GetOriginalReader(path);
  if (!reader) return false;
  (void)(*reader)->Close();
  return true;
}

// ---- Pictures ----

std::string OrvantaCore::GetMediaUrl(int64_t id, const std::string& rep) {
  // Tries three sources and takes the first that fits: the local file (for "large"), the cached
  // file, then an address on the loopback service. Nothing is downloaded here; GetMediaFile does
  // that.
  return guarded([&]() -> std::string {
    logger.Debug("called GetMediaUrl", slog::Int64("id", id), slog::String("rep", rep));
    auto answer = MeasureDurationV(logger, "GetMediaUrl", [&]() -> Result<std::string> {
      const Context ctx = Context::Background();
      auto cacheRep = imageRepresentation(rep);
      if (!cacheRep) {
        logger.Warn("requested invalid representation", slog::Int64("id", id), slog::String("rep", rep));
        // The host receives a bare string, so every refusal looks the same to it and the reason is
        // found only in the log.
        return std::string();
      }
      std::optional<db::Medium> medium = repo->FindMediaById(ctx, id);
      if (!medium) {
        logger.Warn("requested unknown media item", slog::Int64("id", id), slog::String("rep", rep));
        return std::string();
      }
      // The base is empty without a service, but it is used only in the branch that tests the
      // service again, so no address is built from an empty base.
      const std::string base = mediaWebService ? mediaWebService->BaseUrl() : std::string();
      // Takes the answer and its loggable form separately. File paths are passed twice unchanged,
      // while a service address is logged in the variant that carries the mark in place of the
      // token.
      const auto answered = [&](std::string result, std::string logged) {
        logger.Debug("called GetMediaUrl", slog::Int64("id", id), slog::String("rep", rep),
                     slog::String("result", logged));
        return result;
      };

      // Looked up for both names; only "large" answers with it.
      const std::string local = receiveLocalUrl(*medium);
      // For "thumb_square" the mapped name is "150sq", so a local original is passed over and the
      // search goes on to the cache.
      if (*cacheRep == "1920le" && !local.empty()) return answered(local, local);

      // GetMediaFile builds its key from the same two parts, mapped name and medium id, so a
      // picture it has downloaded is found here on the next call.
      const cache::Key key = cache::NewPhotoRepKey(*cacheRep, id);
      if (cache->Has(key)) {
        std::string path = cache->Reference(key);
        return answered(path, path);
      }
      if (present(medium->RemoteID) && mediaWebService) {
        return answered(pictureAddress(base, *medium->RemoteID, *cacheRep, mediaWebService->Secret()),
                        pictureAddress(base, *medium->RemoteID, *cacheRep, kTokenMark));
      }
      logger.Warn("could not valid url for find media item with", slog::Int64("id", id),
                  slog::String("local_reference", medium->LocalReference.value_or("")),
                  slog::String("remote_reference", medium->RemoteID.value_or("")));
      return std::string();
    });
    return answer ? *answer : std::string();
  });
}

// Gives the path of a file on disk, never an address, and so needs no loopback service. The order
// differs from GetMediaUrl: cache, then a representation made from the local file, then a
// download. Failures keep their text for the caller.
Result<std::string> OrvantaCore::GetMediaFile(int64_t id, const std::string& rep) {
  return guarded([&]() -> Result<std::string> {
    logger.Debug("called GetMediaFile", slog::Int64("id", id), slog::String("rep", rep));
    return MeasureDurationV(logger, "GetMediaFile", [&]() -> Result<std::string> {
      const Context ctx = Context::Background();
      auto cacheRep = imageRepresentation(rep);
      if (!cacheRep) return Fail(cacheRep.error());
      std::optional<db::Medium> medium = repo->FindMediaById(ctx, id);
      if (!medium) return Fail(Errorf("requested unknown media item {}", id));
      // Types 0 and 2 pass; type 1, which GetVideoUrl treats as a video, is refused before the
      // cache is even asked.
      if (medium->Type != 0 && medium->Type != 2) return Fail(Errorf("media item {} is not an image", id));

      const cache::Key key = cache::NewPhotoRepKey(*cacheRep, id);
      if (cache->Has(key)) return cache->Reference(key);

      if (present(medium->LocalReference)) {
        auto path = mediaProvider->GetImageRepresentationPath(ctx, *cacheRep, &*medium);
        // A path from the provider is accepted only after it has been opened once. If either half
        // fails, control drops through to the remote branch.
        if (path && validateReadableLocalMediaPath(*path)) return *path;
        logger.Warn("failed to prepare local media representation, falling back to remote", slog::Int64("id", id),
                    slog::String("rep", *cacheRep),
                    slog::String("err", path ? "the file cannot be opened for reading" : path.error().Text()),
                    slog::String("path", path ? *path : std::string()));
      }

      if (present(medium->RemoteID)) {
        // Tested only after the cache and the local file, so both of those still answer while the
        // device is offline.
        if (systemInterface->GetConnectionType() == "offline") return Fail(Error("offline"));
        logger.Info("downloading media representation from remote", slog::Int64("id", id),
                    slog::String("rep", *cacheRep));
        progress::NilUpdater noProgress;
        const Bytes noKey;
        auto bytes = media_cache::DownloadMediaUrl(ctx, *apiClient, remoteNumber(*medium->RemoteID), *cacheRep,
                                                   medium->Key ? *medium->Key : noKey, noProgress);
        if (!bytes) return Fail(bytes.error());
        // Filed under the key that was tested above, so the next request for this medium and
        // representation ends at the cache.
        if (Error err = cache::PutByteSlice(*cache, *bytes, key); err) return Fail(err);
        const std::string path = cache->Reference(key);
        auto exists = fileExists(path);
        // A query that fails and a file that is absent are separate errors, since the caller is
        // handed a path it will open itself.
        if (!exists) return Fail(exists.error());
        if (!*exists) return Fail(Errorf("cached media representation {} is missing", path));
        return path;
      }
      // Also reached when a local reference exists but gave no readable file, so the cause may lie
      // in the warning logged above and not in the missing remote id.
      return Fail(Errorf("media item {} has no remote id", id));
    });
  });
}

// ---- Videos ----

std::string OrvantaCore::GetVideoUrl(int64_t id) {
  return guarded([&]() -> std::string {
    logger.Debug("called GetVideoUrl", slog::Int64("id", id));
    auto answer = MeasureDurationV(logger, "GetVideoUrl", [&]() -> Result<std::string> {
      const Context ctx = Context::Background();
      std::optional<db::Medium> medium = repo->FindMediaById(ctx, id);
      if (!medium) {
        logger.Warn("could not find media item with", slog::Int64("id", id));
        return std::string();
      }
      // Comes before the type is looked at, so a medium of any type that has a local file is
      // answered with that file.
      if (std::string local = receiveLocalUrl(*medium); !local.empty()) return local;

      const bool remote = present(medium->RemoteID);
      // A video is streamed through a playlist address, so it needs both a remote id and a running
      // service; it is neither downloaded nor cached here.
      if (medium->Type == 1) {
        if (remote && mediaWebService) {
          return playlistAddress(mediaWebService->BaseUrl(), *medium->RemoteID, mediaWebService->Secret());
        }
        logger.Warn("could not find an appropriate video url", slog::Int64("id", id));
        return std::string();
      }
      if (medium->Type == 2) {
        // This name does not pass through imageRepresentation, so the picture calls cannot ask for
        // it, and the clip is filed apart from the stills of the same medium.
        const cache::Key key = cache::NewPhotoRepKey("live_web", id);
        if (cache->Has(key)) return cache->Reference(key);
        if (!remote) {
          logger.Warn("motion photo has no remote id", slog::Int64("id", id));
          return std::string();
        }
        if (systemInterface->GetConnectionType() == "offline") {
          logger.Warn("offline, can not download motion photo video", slog::Int64("id", id));
          return std::string();
        }
        progress::NilUpdater noProgress;
        const Bytes noKey;
        auto bytes = media_cache::DownloadMediaUrl(ctx, *apiClient, remoteNumber(*medium->RemoteID), "live_web",
                                                   medium->Key ? *medium->Key : noKey, noProgress);
        if (!bytes) {
          logger.Warn("failed to download motion photo video", slog::Int64("id", id),
                      slog::String("err", bytes.error().Text()));
          return std::string();
        }
        if (Error err = cache::PutByteSlice(*cache, *bytes, key); err) {
          logger.Warn("failed to cache motion photo video", slog::Int64("id", id), slog::String("err", err.Text()));
          return std::string();
        }
        const std::string path = cache->Reference(key);
        auto exists = fileExists(path);
        // The result is dereferenced only when the query succeeded. Both outcomes give an empty
        // answer, and the log line tells a missing file from a failed query.
        if (!exists || !*exists) {
          logger.Warn("failed to stat cached motion photo video", slog::Int64("id", id),
                      slog::String("err", exists ? "the file is missing" : exists.error().Text()));
          return std::string();
        }
        return path;
      }
      // Pictures of type 0 without a local file end here, as does any type other than 1 and 2.
      logger.Warn("media item is not of type video or motion photo but", slog::Int64("type", medium->Type),
                  slog::Int64("id", id));
      return std::string();
    });
    return answer ? *answer : std::string();
  });
}

// ---- Faces ----

std::string OrvantaCore::GetFaceUrl(int64_t faceId) {
  // Asked for before the service is tested, so the crop is requested even when the answer turns
  // out empty.
  requestFaceThumbnailCache(faceId);
  if (!mediaWebService) return "";
  // The address is handed out without waiting for the crop or checking that the face exists.
  return faceAddress(mediaWebService->BaseUrl(), faceId, mediaWebService->Secret());
}

void OrvantaCore::requestFaceThumbnailCache(int64_t faceId) {
  auto worker = cacheArea_->currentCacheWorker();
  // Without a current worker the request is dropped without a log line; a later GetFaceUrl for the
  // same face asks again.
  if (!worker) return;
  if (cache->Has(cache::NewFaceKey(faceId))) return;
  worker->RequestDeferred(faceId, cache::kFaceThumbnailRep);
}

}  // namespace orvanta::core
