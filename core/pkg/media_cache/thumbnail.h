// A file on disk for a representation of a medium, whatever it takes: the cache, the local
// original, or a download of the encrypted representation from the service, decrypted and
// stored in the access-accounted cache. Also JPEG crops of faces, and a playable video file
// assembled from a video's HLS segments.
//
// Downloads. A media address ("<base>/api/v1/media/url?id=ID&rep=REP", or a segment address of
// a playlist joined to the base address as text) goes to the service with the service client's
// headers; its 302 answer is followed once, to the storage address in "Location", by a request
// that carries no header of the service client (no API key, no user agent). A second 302 is
// not followed. An answer must carry a Content-Length no larger than the download cap; the body
// is held in memory whole, read up to the cap, and a transfer during which no byte moves for
// the stall limit ends with an error, as does cancelling the context. The service request keeps
// the service client's time limit; the storage request has none besides the stall limit.
//
// Nothing partial is ever kept: a failed download stores nothing, and a video is assembled in a
// 0600 temporary file beside the target that is renamed to the target only when complete.
//
// Thread safety: no lock and no state beyond the fields set at construction; called from the
// cache worker's threads, the local media service and the face services at once. Two calls for
// one item may both download and store it; each store is whole.
//
// Ownership: the service container builds the provider and hands it out shared
// (NewThumbnailCacheProvider); the provider holds the repository, the caches and the
// representations provider shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "cache/access_cache.h"
#include "db/models.h"
#include "media_cache/provider.h"
#include "utils/bytes.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::db {
class Repo;
}

namespace orvanta::media_cache {

// What the face services and the local media service use of the thumbnail cache.
class ThumbnailProvider {
 public:
  virtual ~ThumbnailProvider() = default;
  virtual Result<std::string> GetFaceThumbnailPath(const Context& ctx, int64_t faceID, std::string_view rep) = 0;
  virtual std::optional<std::string> GetThumbnailPath(const Context& ctx, int64_t mediaID, std::string_view rep) = 0;
};

// Bounds of one download.
struct DownloadLimits {
  size_t maxBytes = size_t{1} << 30;               // the answer body held in memory at most
  std::chrono::milliseconds stallTimeout{60'000};  // no byte moved for this long ends it
};

class ThumbnailCacheProvider final : public ThumbnailProvider {
 public:
  // `getConnectionType` answers the platform's connection type; "offline" means no network.
  // The logger gets the attribute component=cache.
  ThumbnailCacheProvider(std::shared_ptr<cache::AccessCache> cache, std::shared_ptr<db::Repo> repo,
                         api::ApiClient apiClient, std::shared_ptr<Provider> mediaProvider,
                         std::function<std::string()> getConnectionType, slog::Logger logger,
                         DownloadLimits limits = {});

  // The path of the face's JPEG crop (quality 75), made on a miss from the representation `rep`
  // of the face's medium and cached per face (a crop made from one representation answers for
  // every other). The box is widened by a quarter of its width left and right and a quarter of
  // its height above and below, and clipped to the image, which is decoded upright. A cached
  // crop is answered without any lookup. Errors:
  //   "failed to get face embedding by id %d: %w", "face with id %d not found",
  //   "cannot find media with id %d", "cannot find thumbnail for media %d",
  //   "failed to open image file for face thumbnail: %w",
  //   "failed to decode image for face thumbnail: %w",
  //   "failed to encode face thumbnail: %w" (nothing is stored then),
  //   "failed to put face thumbnail in cache: %w".
  Result<std::string> GetFaceThumbnailPath(const Context& ctx, int64_t faceID, std::string_view rep) override;

  // The path of a representation; none on any failure, each logged at WARN:
  //   1. any representation but "orig" that is cached: its path, without a lookup and without
  //      recording an access;
  //   2. the medium by id (none: none); "orig" is keyed by the medium's file name (NewOrigKey)
  //      and answered when cached;
  //   3. "orig" of a medium with a local reference: the representations provider's path (the
  //      original itself for a photo);
  //   4. a medium with a local reference that is offline or has no remote id: the
  //      representations provider's path;
  //   5. no remote id: none ("cannot fetch media, remoteId = nil"); offline: none ("cannot
  //      fetch media, we are offline");
  //   6. DownloadMediaUrl with the medium's key, stored under the key with Put; a failed
  //      download ("failed to download media") or store ("failed to put media") gives none.
  // An unknown representation name throws std::invalid_argument.
  std::optional<std::string> GetThumbnailPath(const Context& ctx, int64_t mediaID, std::string_view rep) override;

  // Writes the decrypted video representation `rep` of the medium to targetPath: the playlist
  // from the service (GetHLSRep's error unchanged), its addresses (ParseChunkUrls: "cannot parse
  // chunk urls: %w"), then each segment downloaded ("cannot download file: %w"), decrypted with
  // the medium's key ("cannot decrypt file: %w") and written ("cannot write file: %w") in
  // playlist order, one segment in memory at a time. No remote id: "cannot find remote id: %d".
  // The target appears (0600) only when every segment is written; a failure leaves an existing
  // target as it was.
  Error GetVideoRepresentationPath(const Context& ctx, const db::Medium& medium, std::string_view rep,
                                   const std::string& targetPath) const;

  const DownloadLimits& Limits() const { return limits_; }

 private:
  std::shared_ptr<cache::AccessCache> cache_;
  std::shared_ptr<db::Repo> repo_;
  api::ApiClient apiClient_;
  std::shared_ptr<Provider> mediaProvider_;
  std::function<std::string()> getConnectionType_;
  slog::Logger logger_;
  DownloadLimits limits_;
};

std::shared_ptr<ThumbnailCacheProvider> NewThumbnailCacheProvider(std::shared_ptr<cache::AccessCache> cache,
                                                                  std::shared_ptr<db::Repo> repo,
                                                                  api::ApiClient apiClient,
                                                                  std::shared_ptr<Provider> mediaProvider,
                                                                  std::function<std::string()> getConnectionType,
                                                                  slog::Logger logger, DownloadLimits limits = {});

// One representation from the service, decrypted: the media address of the service id and the
// representation, downloaded (downloadFile's error unchanged) and opened with the media key:
// "failed to decrypt %s (size %d): %w" (the address, the number of encrypted bytes).
Result<Bytes> DownloadMediaUrl(const Context& ctx, const api::ApiClient& client, uint64_t serviceID,
                               std::string_view rep, std::span<const uint8_t> key, const DownloadLimits& limits = {});

// The addresses of a playlist in order: the URI of each "#EXT-X-MAP:" line, then every line
// that is neither empty nor a comment, trimmed and taken as it is. A line longer than 64 KiB
// fails with "line too long"; no address at all: "no chunk URLs found".
Result<std::vector<std::string>> ParseChunkUrls(std::string_view playlist);

// One download as described above; `client` is the service client's HTTP client. Errors:
// transport failures of the first request unchanged; "failed to download %s: %w" (the first
// address) for a failed storage request, a 302 without Location and a status other than 200
// ("bad status code: %d"); "failed to parse Content-Length header: %w" for a missing or
// unreadable length; "failed to download %s: %w" with "answer of %d bytes exceeds the limit of
// %d bytes" for a length above the cap.
Result<Bytes> downloadFile(const Context& ctx, const api::HttpClient& client, const std::string& address,
                           const DownloadLimits& limits);

}  // namespace orvanta::media_cache
