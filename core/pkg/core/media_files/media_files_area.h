// The media files area: where a host gets a medium's picture, video or face crop, and a real file
// of one medium for its share dialog. An answer is a file on this machine (the medium's own file,
// a cache entry, or a file made for the dialog) or an address on the loopback media service,
// which fetches and decrypts the service's copy. Addresses end in the service's token, a
// credential that no log line or error text carries. Host names of pictures: "large" ("1920le")
// and "thumb_square" ("150sq").
//
// Ownership and threads: the core owns the area and builds it after the cache area, which it
// uses for face crops. Every operation runs on the caller's thread, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/types.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::cache {
class AccessCache;
}
namespace orvanta::db {
struct Medium;
}
namespace orvanta::media_cache {
class Provider;
class ThumbnailCacheProvider;
}  // namespace orvanta::media_cache
namespace orvanta::webservice {
class MediaWebService;
}

namespace orvanta::core {

class CacheArea;
class CoreRuntime;

class MediaFilesArea {
 public:
  // store: the access cache; mediaProvider: the local files; thumbnails: the representations of
  // shared files (none: none is found); webService: the loopback media service (none: no
  // address on it).
  MediaFilesArea(CoreRuntime& rt, CacheArea& cacheArea, std::shared_ptr<cache::AccessCache> store,
                 std::shared_ptr<media_cache::Provider> mediaProvider,
                 std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbnails,
                 std::shared_ptr<webservice::MediaWebService> webService);
  MediaFilesArea(const MediaFilesArea&) = delete;
  MediaFilesArea& operator=(const MediaFilesArea&) = delete;

  // ---- Media addresses and files ----
  // The three lookups of pictures and videos log DEBUG "called <name>" (`id`, and `rep` for the
  // pictures), run timed under their name and guarded, under a context that is never cancelled.

  // An address for showing the picture, or "" with a WARN: "large" answers the medium's own file
  // while it is there; then the cache entry; then the service's copy for a medium with a service
  // id; else WARN "could not valid url for find media item with". An unknown name: WARN
  // "requested invalid representation"; an unknown medium: WARN "requested unknown media item".
  std::string GetMediaUrl(int64_t id, const std::string& rep);
  // The path of a file with the picture: the cache entry; else, with a local reference, the
  // provider's representation of the local file when it can be read (else WARN "failed to
  // prepare local media representation, falling back to remote"); else, online with a service
  // id, the download stored in the cache. Errors: imageRepresentation's, "requested unknown
  // media item %d", "media item %d is not an image" (a video), "offline", "media item %d has
  // no remote id", and those of the download, the store and the final existence check. An
  // exception comes back as the crash guard's error.
  orvanta::Result<std::string> GetMediaFile(int64_t id, const std::string& rep);
  // An address for playing the medium: its own file whatever its type; a video's HLS playlist
  // address; a motion photo's cached "live_web" entry, downloaded when missing (online, with a
  // service id). Else "" with a WARN.
  std::string GetVideoUrl(int64_t id);
  // The face-crop address on the loopback service (also for an unknown face), after a deferred
  // "face_thumbnail" request for the face unless its crop is cached or there is no cache worker.
  std::string GetFaceUrl(int64_t faceId);

  // The path under which the platform still finds the medium's own file (LocalMediaItem, asked
  // on a thread of its own that the caller waits for); "" without a reference or when the lookup
  // fails (WARN "could not get local media item", `id` the reference) or finds nothing.
  std::string receiveLocalUrl(const db::Medium& medium);
  // As receiveLocalUrl; a reference that leads to no file of a medium with a service id is
  // stale: cleared in the library (failure: "clear stale local reference for media %d: %w",
  // the record untouched) and in medium, INFO "cleared stale local media reference", and the
  // grid observers reload. Without a service id the reference is kept. None: "".
  orvanta::Result<std::string> receiveLocalUrlAndClearStaleReference(const Context& ctx, db::Medium* medium);
  // Whether the media provider can open the path for reading (opened and closed at once).
  bool validateReadableLocalMediaPath(const std::string& path);

  // ---- Shareable files ----
  //
  // Media types: 0 photo, 1 video, 2 live or motion photo. Files made for the dialog are written
  // to the cache folder as "<local id>-<SanitizeFileName of the file name>", 0600, under a
  // temporary name renamed into place when whole, so that no request ever finds a partial file
  // there; an existing file of that name is replaced. The file cache does not track them:
  // ShareableFile::Finish deletes them.

  // DEBUG "called GetShareableFile" (`mediaId`, `rep`), then timed as "GetShareableFile" and
  // guarded, under a context that is never cancelled. The medium (FindMediaById; none: ERROR
  // "GetShareableFile invalid mediaId" and "invalid mediaID: %d"), then
  // receiveLocalUrlAndClearStaleReference on it (its error: ERROR "GetShareableFile failed to
  // clear stale local reference" (`mediaId`, `err`), answered unchanged). Then by type:
  //   - a photo or live photo: the thumbnail provider's file of rep (GetThumbnailPath; none:
  //     ERROR "GetShareableFile invalid thumbnailPath" and "invalid thumbnailPath: %s" with rep).
  //     A file that is there is answered as it is (`shouldDelete` false). Else INFO
  //     "GetShareableFile thumbnail not found, might be iOS/Android local reference" and: a
  //     "content://" path is answered with the media provider's GetOriginalSize ("could not
  //     get size of content URI: %w"), `shouldDelete` false; a medium with a local reference
  //     gets a copy of its original, whatever rep was asked, with the reader's size (the bytes
  //     copied when it does not know its size) and `shouldDelete` true; the reader is released
  //     and closed on every way out, and a failed copy leaves nothing (ERROR "GetShareableFile
  //     GetOriginalReader failed", "... create targetFile failed", "... copy targetFile
  //     failed" or "... close targetFile failed", the error unchanged); otherwise ERROR
  //     "GetShareableFile targetFile stat failed" and the status error;
  //   - a video: the representation rep of its HLS playlists downloaded and decrypted into its
  //     file (ThumbnailCacheProvider::GetVideoRepresentationPath, which leaves nothing on
  //     failure; ERROR "GetShareableFile GetVideoRepresentationPath failed"), answered with its
  //     size (ERROR "GetShareableFile targetFile stat failed") and `shouldDelete` true;
  //   - another type: ERROR "GetShareableFile invalid mediaType" and "invalid mediaType: %d".
  // A rep the thumbnail cache does not know is a broken invariant of the caller: the crash
  // guard's error. Two calls for one medium write the same file, each whole.
  orvanta::Result<ShareableFile> GetShareableFile(int64_t mediaId, const std::string& rep);

 private:
  // Queues a deferred "face_thumbnail" request for the face unless its crop is cached or there
  // is no cache worker.
  void requestFaceThumbnailCache(int64_t faceId);

  CoreRuntime& rt;
  CacheArea& cacheArea_;
  const std::shared_ptr<cache::AccessCache> cache_;
  const std::shared_ptr<media_cache::Provider> mediaProvider_;
  const std::shared_ptr<media_cache::ThumbnailCacheProvider> thumbnails_;
  const std::shared_ptr<webservice::MediaWebService> webService_;
};

}  // namespace orvanta::core
