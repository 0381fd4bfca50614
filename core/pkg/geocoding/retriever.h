// Retrievers of decoded location tiles, in three layers:
//
//   FileCacheRetriever   keeps each cell's tile as <directory>/<cell>/location.pb and downloads
//                        it from <base>/geodata/v1/<cell>/location.pb the first time;
//   MemoryCacheRetriever keeps every decoded tile in memory for the life of the process;
//   PrivacyEnhancingGeoHashRetriever
//                        before it serves a cell whose tile or name tables are not yet on hand,
//                        requests a block of cells around it and around one random cell, so
//                        that the store's access records do not show which cell was wanted. It
//                        fronts the names service (names.h) under the same rule.
//
// A cell is two characters of the geohash alphabet (geohash.h); anything else is refused with
// "invalid geohash %q" before any file, request or decoy is made from it. Tiles are shared
// read-only: a returned record is never changed afterwards.
//
// Thread safety: every layer may be called from many threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/http.h"
#include "geocoding/codec.h"
#include "geocoding/names.h"
#include "geocoding/random_draw.h"
#include "geocoding/records.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::geocoding {

using SharedGeoHashData = std::shared_ptr<const GeoHashData>;

class GeoHashDataRetriever {
 public:
  virtual ~GeoHashDataRetriever() = default;
  // The decoded tile of `geoHash`. `furtherCells` are the other cells the caller reads in the
  // same lookup; only the decoy layer uses them.
  virtual Result<SharedGeoHashData> GetGeoHashData(const Context& ctx, std::string_view geoHash,
                                                   const std::vector<std::string>& furtherCells) const = 0;
};

class CachedGeoHashDataRetriever : public GeoHashDataRetriever {
 public:
  // Whether the tile of `geoHash` is on hand without a download.
  virtual bool GeoHashDataInCache(std::string_view geoHash) const = 0;
};

inline constexpr size_t kMaxTileBytes = 128u << 20;
inline constexpr std::chrono::milliseconds kTileStallLimit{60'000};

// "invalid status code: 404", of kind NotExist: the store has no tile for the cell. The file
// layer returns this very error, so the memory layer can tell it from other failures.
const Error& ErrTileDoesNotExist();

// The file layer. A tile is downloaded with a plain GET that carries no header of the service's
// own and no credentials, decoded, and only then written (folder 0700, file 0600, under a
// temporary name renamed into place): a file on disk is always whole and decodable, and a
// download that fails in any way leaves nothing behind, so the next request asks again. The
// HTTP client's body cap and stall limit apply (a client without them gets kMaxTileBytes and
// kTileStallLimit); there is no overall time-out beyond the client's own.
//
// Errors of GetGeoHashData, in the order they can happen:
//   reading the file on disk, or decoding it: passed on unchanged
//   "could not retrieve geohash data for geoHash %s: %w" (the request failed or was cancelled)
//   ErrTileDoesNotExist (404)
//   "invalid status code: %d" (any other status but 200)
//   decoding the download: the codec's error unchanged
//   creating the folder, writing the file: passed on unchanged
class FileCacheRetriever final : public CachedGeoHashDataRetriever {
 public:
  FileCacheRetriever(std::string directory, std::string remoteBaseUrl, api::HttpClient client,
                     std::shared_ptr<const GeoHashDataCodec> codec);

  Result<SharedGeoHashData> GetGeoHashData(const Context& ctx, std::string_view geoHash,
                                           const std::vector<std::string>& furtherCells) const override;
  // True when the tile's file exists.
  bool GeoHashDataInCache(std::string_view geoHash) const override;

 private:
  std::string cacheKey(std::string_view geoHash) const;
  std::string toRemoteUrl(std::string_view geoHash) const;
  bool hasKey(std::string_view geoHash) const;

  std::string directory_;
  std::string remoteBaseUrl_;
  api::HttpClient client_;
  std::shared_ptr<const GeoHashDataCodec> codec_;
};

// Creates `directory` with its parents (0700; the error passed on unchanged) and returns the
// file layer over it. `remoteBaseUrl` is the store's address without a trailing slash.
Result<std::shared_ptr<FileCacheRetriever>> NewCacheRetriever(std::string directory, std::string remoteBaseUrl,
                                                              api::HttpClient client,
                                                              std::shared_ptr<const GeoHashDataCodec> codec);

// The memory layer: every caller of a cell gets the same record. A miss asks the layer below
// with no lock held (two threads that miss one cell both fetch it; the later store wins).
// ErrTileDoesNotExist is remembered for the life of the process, as the names service
// remembers a missing name table: the cell counts as on hand and every later request fails
// with that error at once. Asking again would send, on every lookup, one more request for the
// very cell the user's photos are in. Any other failure is returned unchanged and nothing is
// kept for it. Entries are never evicted.
class MemoryCacheRetriever final : public CachedGeoHashDataRetriever {
 public:
  explicit MemoryCacheRetriever(std::shared_ptr<const CachedGeoHashDataRetriever> retriever);

  // The further cells are not passed down.
  Result<SharedGeoHashData> GetGeoHashData(const Context& ctx, std::string_view geoHash,
                                           const std::vector<std::string>& furtherCells) const override;
  // True when memory holds the cell's tile or knows the store has none, else what the layer
  // below says.
  bool GeoHashDataInCache(std::string_view geoHash) const override;

 private:
  std::shared_ptr<const CachedGeoHashDataRetriever> retriever_;
  mutable std::shared_mutex mutex_;
  // Null: the store has no tile for the cell.
  mutable std::unordered_map<std::string, SharedGeoHashData> cache_;
};

std::shared_ptr<MemoryCacheRetriever> NewMemoryCacheRetriever(
    std::shared_ptr<const CachedGeoHashDataRetriever> retriever);

// The decoy layer over the memory layer and the names service.
//
// GetGeoHashData runs one decoy batch first unless the cell's tile is on hand (or known to be
// missing) and the cell's name data are on hand for the layer's `lang` (NameDataInCache);
// GetNames likewise for the requested language, and its batch asks every cell's names in that
// language, so that the tables the request reads are fetched among decoys. Then it serves the
// request from the layer below (GetGeoHashData without the further cells). After a batch, the
// request is answered with what the batch's own request for the cell gave when that failed (its
// tile, or its names), and from what the batch fetched otherwise, so the wanted cell is never
// asked for on its own, whatever that request met; a batch cut short by a cancellation before
// the cell answers with the context's error.
//
// One batch runs on the caller's thread before the caller's request is served. Its centre is,
// with further cells, a draw from {0, 1}: 1 the cell, 0 the first further cell; without, a draw
// from 0 to 8 picks that entry of getNeighbours(cell). getNeighbours of the centre, then
// getNeighbours of one random cell give eighteen cells, repeats kept. They are put into a
// uniformly random order (Fisher-Yates: for i from 17 down to 1, a draw j from 0 to i, then
// cells i and j swap places), so that neither the position nor the time of a request tells the
// wanted cell from its decoys. For each in that order come its tile, then GetNames(cell,
// language, 0, no country) from the names service (the layer's `lang`, or the language GetNames
// asks for). Failures are logged at WARN as "could not get geohash data" / "could not get names
// data" with `geohash` and `error`, and the batch goes on. A cancelled context ends the batch
// before its next cell (the caller's request then reports the cancellation).
// A failing random source fails the request with "could not generate random tile: %w" before
// any decoy is requested.
//
// NameDataInCache and CountryIsoCodeToGeoNameId are the names service's.
class PrivacyEnhancingGeoHashRetriever final : public GeoHashDataRetriever, public NameRetriever {
 public:
  PrivacyEnhancingGeoHashRetriever(std::shared_ptr<const CachedGeoHashDataRetriever> baseRetriever,
                                   std::shared_ptr<const NameRetriever> baseNameRetriever, slog::Logger logger,
                                   std::string lang, RandomSource random);

  Result<SharedGeoHashData> GetGeoHashData(const Context& ctx, std::string_view geoHash,
                                           const std::vector<std::string>& furtherCells) const override;

  int64_t CountryIsoCodeToGeoNameId(std::string_view isoCode) const override;
  Result<std::vector<NameEntry>> GetNames(const Context& ctx, std::string_view geoHash, std::string_view lang,
                                          int64_t id, std::optional<std::string_view> countryCode) const override;
  bool NameDataInCache(std::string_view geoHash, std::string_view lang) const override;

  // The nine cells of the block of a valid cell: the cell, then its neighbours to the north,
  // north-east, east, south-east, south, south-west, west and north-west (geohash.h).
  static std::array<std::string, 9> getNeighbours(std::string_view geoHash);

  // Up to ten draws from 0 to 1,023, each the cell geohash::FromInt(r, 2); the first that the
  // memory layer does not hold, else the tenth. A failing source: "could not generate random
  // tile: %w".
  Result<std::string> getRandomGeohash() const;

  // One decoy batch (see above); fails only when the random source fails.
  Error generateMaskingRequests(const Context& ctx, std::string_view geoHash,
                                const std::vector<std::string>& furtherCells) const;

 private:
  Result<uint32_t> draw(uint32_t n) const;
  // What a batch's first requests for the wanted cell gave; each stays empty when a
  // cancellation ended the batch before it.
  struct wantedCell {
    std::optional<Result<SharedGeoHashData>> tile;
    std::optional<Error> names;
  };
  // One batch whose name requests are in `lang`.
  Error maskingBatch(const Context& ctx, std::string_view geoHash, const std::vector<std::string>& furtherCells,
                     std::string_view lang, wantedCell& wanted) const;

  std::shared_ptr<const CachedGeoHashDataRetriever> baseRetriever_;
  std::shared_ptr<const NameRetriever> baseNameRetriever_;
  slog::Logger logger_;
  std::string lang_;
  RandomSource random_;
};

// The decoy layer with the process's secure random source. `lang` is the language whose name
// tables the decoys fetch, fixed for the layer's life.
std::shared_ptr<PrivacyEnhancingGeoHashRetriever> NewPrivacyEnhancingGeoHashRetriever(
    std::shared_ptr<const CachedGeoHashDataRetriever> baseRetriever,
    std::shared_ptr<const NameRetriever> baseNameRetriever, slog::Logger logger, std::string lang,
    RandomSource random = SecureRandom());

}  // namespace orvanta::geocoding
