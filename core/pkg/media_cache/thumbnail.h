// A file on disk for a representation of a medium, whatever it takes: the cache, the local
// original, or a download of the encrypted representation from the service, decrypted and
// stored in the access-accounted cache. Also JPEG crops of faces, and a playable video file
// assembled from a video's HLS segments.
//
// Downloads go through media_cache/download.h: one redirect followed, storage asked without the
// service's headers, bodies checked against their length and the cap, decrypted as they arrive.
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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "cache/access_cache.h"
#include "db/models.h"
#include "media_cache/download.h"
#include "media_cache/provider.h"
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

  // The path of a representation; none on any failure, each logged at WARN. Any representation
  // but "orig" that is cached answers at once, without a lookup and without recording an access.
  // Otherwise the medium is looked up by id (none: none); "orig" is keyed by the medium's file
  // name (NewOrigKey) and answered when cached.
  //
  // The device's own file is preferred where it can serve: "orig" of a medium with a local
  // reference comes from the representations provider (the original itself for a photo), and so
  // does any representation of a medium with a local reference while offline or without a remote
  // id; a failure of the provider is logged at WARN and the next way is tried. Without a remote
  // id the answer is none ("cannot fetch media, remoteId = nil"); offline, none ("cannot fetch
  // media, we are offline").
  //
  // Else the representation is downloaded with the medium's key (DownloadMediaUrlToFile) into a
  // temporary file beside the cache's entries, never whole in memory, and stored from it under
  // the key with Put; a failed download ("failed to download media") or store ("failed to put
  // media") gives none and leaves no file.
  // An unknown representation name throws std::invalid_argument.
  std::optional<std::string> GetThumbnailPath(const Context& ctx, int64_t mediaID, std::string_view rep) override;

  // Writes the decrypted video representation `rep` of the medium to targetPath
  // (AssembleVideoRepresentation): the playlist from the service (GetHLSRep's error unchanged),
  // the temporary file (its error unchanged), its addresses ("cannot parse chunk urls: %w"), then
  // each segment downloaded ("cannot download file: %w"), decrypted with the medium's key
  // ("cannot decrypt file: %w") and written ("cannot write file: %w") in playlist order. No
  // remote id: "cannot find remote id: %d". The target appears (0600) only when every segment is
  // written; a failure leaves an existing target as it was. The segments are bounded as transfers
  // (TransferLimits over the provider's limits): no limit on the whole exchange.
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

}  // namespace orvanta::media_cache
