/*
 * Looks up decoded location tiles by two-character cell through stacked layers: memory, then disk,
 * then an HTTP download. A request for a cell not on hand at the top layer first draws eighteen
 * shuffled cells and fetches tiles and names for them all through the layers below, which leaves
 * the results in their caches. The answer is then taken from what that batch captured or from
 * those caches. The 404 error is shared state of a kind: the disk layer returns it, and the memory
 * layer recognises it and stores it as a null entry. Cells are validated before a path, URL or
 * batch is built from them.
 */
#include "geocoding/retriever.h"

#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "geocoding/geohash.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace orvanta::geocoding {
namespace {

// The validity check and the random draw both use this length, and kCells depends on it: a
// precision of 3 would need 32,768 cells.
constexpr int kPrecision = 2;
constexpr uint32_t kCells = 1024;  // 32 to the power of the precision
constexpr int kRandomTries = 10;

// The cell becomes a folder name and a URL segment, so the exact length matters as well as the
// alphabet: "u" and "u0h" both fail, while "u0" passes.
bool validCell(std::string_view cell) { return cell.size() == kPrecision && geohash::Valid(cell); }

Error invalidCell(std::string_view cell) { return Errorf("invalid geohash {}", Quote(cell)); }

// Returns the error for the first bad cell, the wanted one being tested first. An empty Error
// means that all passed, and an empty list of further cells is fine.
Error checkCells(std::string_view cell, const std::vector<std::string>& further) {
  if (!validCell(cell)) return invalidCell(cell);
  for (const std::string& f : further) {
    if (!validCell(f)) return invalidCell(f);
  }
  return {};
}

}  // namespace

const Error& ErrTileDoesNotExist() {
  // A function-local static is built once, on first use and thread-safely, so the reference stays
  // good for the rest of the process.
  static const Error err("invalid status code: 404", ErrorKind::NotExist);
  return err;
}

// ---- file layer

FileCacheRetriever::FileCacheRetriever(std::string directory, std::string remoteBaseUrl, api::HttpClient client,
                                       std::shared_ptr<const GeoHashDataCodec> codec)
    : directory_(std::move(directory)),
      remoteBaseUrl_(std::move(remoteBaseUrl)),
      client_(std::move(client)),
      codec_(std::move(codec)) {
  // Zero counts as unset, and a caller's own limit is kept. The member is tested, not the
  // parameter, which has already been moved from.
  if (client_.maxBodyBytes == 0) client_.maxBodyBytes = kMaxTileBytes;
  if (client_.stallTimeout.count() == 0) client_.stallTimeout = kTileStallLimit;
}

std::string FileCacheRetriever::cacheKey(std::string_view geoHash) const {
  return fmt::format("{}/{}/location.pb", directory_, geoHash);
}

std::string FileCacheRetriever::toRemoteUrl(std::string_view geoHash) const {
  return fmt::format("{}/geodata/v1/{}/location.pb", remoteBaseUrl_, geoHash);
}

bool FileCacheRetriever::hasKey(std::string_view geoHash) const {
  struct stat st {};
  // Any failure of stat counts as a miss, not only an absent file, and then leads to a download.
  return ::stat(cacheKey(geoHash).c_str(), &st) == 0;
}

bool FileCacheRetriever::GeoHashDataInCache(std::string_view geoHash) const {
  return validCell(geoHash) && hasKey(geoHash);
}

Result<SharedGeoHashData> FileCacheRetriever::GetGeoHashData(const Context& ctx, std::string_view geoHash,
                                                             const std::vector<std::string>&) const {
  if (!validCell(geoHash)) return Fail(invalidCell(geoHash));
  // Once the file exists, the outcome is decided from disk: a read or decode error ends the call
  // and does not fall back to the store.
  if (hasKey(geoHash)) {
    auto bytes = ReadFile(cacheKey(geoHash));
    if (!bytes) return Fail(bytes.error());
    auto decoded = codec_->Decode(*bytes);
    if (!decoded) return Fail(decoded.error());
    return std::make_shared<const GeoHashData>(std::move(*decoded));
  }

  api::HttpRequest req;
  req.method = "GET";
  req.url = toRemoteUrl(geoHash);
  auto res = client_.Do(ctx, std::move(req));
  if (!res) {
    return Fail(WrapAs(res.error(), fmt::format("could not retrieve geohash data for geoHash {}: {}", geoHash,
                                                res.error().Text())));
  }
  // Tested before the general status check, because the memory layer remembers only this error.
  // The formatted one below would be asked for again each time.
  if (res->status == 404) return Fail(ErrTileDoesNotExist());
  if (res->status != 200) return Fail(Errorf("invalid status code: {}", res->status));

  // Decoded before it is kept: a damaged download leaves nothing behind and is asked for again.
  auto decoded = codec_->Decode(res->body);
  if (!decoded) return Fail(decoded.error());
  // The cell's folder has to exist before the file can be written into it. The downloaded bytes
  // are stored as received, not re-encoded, and a failed write fails the request even though the
  // tile decoded.
  if (auto err = MakeFolders(fmt::format("{}/{}", directory_, geoHash), 0700)) return Fail(err);
  if (auto err = WriteFileAtomic(cacheKey(geoHash), res->body, 0600)) return Fail(err);
  return std::make_shared<const GeoHashData>(std::move(*decoded));
}

Result<std::shared_ptr<FileCacheRetriever>> NewCacheRetriever(std::string directory, std::string remoteBaseUrl,
                                                              api::HttpClient client,
                                                              std::shared_ptr<const GeoHashDataCodec> codec) {
  // Uses the directory before it is moved into the new object; swapping the two steps would create
  // folders from a moved-from string.
  if (auto err = MakeFolders(directory, 0700)) return Fail(err);
  return std::make_shared<FileCacheRetriever>(std::move(directory), std::move(remoteBaseUrl), std::move(client),
                                              std::move(codec));
}

// ---- memory layer

MemoryCacheRetriever::MemoryCacheRetriever(std::shared_ptr<const CachedGeoHashDataRetriever> retriever)
    : retriever_(std::move(retriever)) {}

bool MemoryCacheRetriever::GeoHashDataInCache(std::string_view geoHash) const {
  {
    // The inner scope drops the lock before the layer below is asked, so its file check never
    // holds up a writer.
    std::shared_lock lock(mutex_);
    if (cache_.contains(std::string(geoHash))) return true;
  }
  return retriever_->GeoHashDataInCache(geoHash);
}

Result<SharedGeoHashData> MemoryCacheRetriever::GetGeoHashData(const Context& ctx, std::string_view geoHash,
                                                               const std::vector<std::string>&) const {
  const std::string key(geoHash);
  {
    std::shared_lock lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      // A null entry repeats the error the first request got, so callers cannot tell a remembered
      // absence from a fresh one.
      if (!it->second) return Fail(ErrTileDoesNotExist());
      return it->second;
    }
  }
  auto data = retriever_->GetGeoHashData(ctx, geoHash, {});
  if (!data) {
    // When one thread gets a 404 and another a tile for the same cell, the tile wins in either
    // order: try_emplace leaves an existing tile alone, while insert_or_assign below replaces a
    // null.
    if (Is(data.error(), ErrTileDoesNotExist())) {
      std::unique_lock lock(mutex_);
      cache_.try_emplace(key, nullptr);  // a tile another thread stored meanwhile stays
    }
    return Fail(data.error());
  }
  std::unique_lock lock(mutex_);
  cache_.insert_or_assign(key, *data);
  return *data;
}

std::shared_ptr<MemoryCacheRetriever> NewMemoryCacheRetriever(
    std::shared_ptr<const CachedGeoHashDataRetriever> retriever) {
  return std::make_shared<MemoryCacheRetriever>(std::move(retriever));
}

// ---- decoy layer

PrivacyEnhancingGeoHashRetriever::PrivacyEnhancingGeoHashRetriever(
    std::shared_ptr<const CachedGeoHashDataRetriever> baseRetriever,
    std::shared_ptr<const NameRetriever> baseNameRetriever, slog::Logger logger, std::string lang,
    RandomSource random)
    : baseRetriever_(std::move(baseRetriever)),
      baseNameRetriever_(std::move(baseNameRetriever)),
      logger_(std::move(logger)),
      lang_(std::move(lang)),
      random_(std::move(random)) {}

// Index 0 is the cell itself and 1 to 8 are its neighbours, so a draw below nine can index the
// result directly.
std::array<std::string, 9> PrivacyEnhancingGeoHashRetriever::getNeighbours(std::string_view geoHash) {
  auto n = geohash::Neighbours(geoHash);
  return {std::string(geoHash), n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]};
}

// Yields 0 to n - 1, so draw(9) gives 0 to 8. Every random choice goes through here, which gives
// them all the same error text.
Result<uint32_t> PrivacyEnhancingGeoHashRetriever::draw(uint32_t n) const {
  auto r = UniformBelow(random_, n);
  if (!r) return Fail(Wrap(r.error(), "could not generate random tile"));
  return r;
}

// Prefers a cell not on hand, since one already held would cause no download of its own. Only the
// centre is tested, not its neighbours. The cap ends the loop when nearly everything is cached:
// with half the cells held, ten draws all hit held ones about once in 1,024 times.
Result<std::string> PrivacyEnhancingGeoHashRetriever::getRandomGeohash() const {
  std::string cell;
  for (int i = 0; i < kRandomTries; ++i) {
    auto r = draw(kCells);
    if (!r) return Fail(r.error());
    cell = geohash::FromInt(*r, kPrecision);
    if (!baseRetriever_->GeoHashDataInCache(cell)) break;
  }
  return cell;
}

// Runs a batch for its side effects alone; what it captured for the wanted cell is dropped.
Error PrivacyEnhancingGeoHashRetriever::generateMaskingRequests(const Context& ctx, std::string_view geoHash,
                                                                const std::vector<std::string>& furtherCells) const {
  wantedCell wanted;
  return maskingBatch(ctx, geoHash, furtherCells, lang_, wanted);
}

Error PrivacyEnhancingGeoHashRetriever::maskingBatch(const Context& ctx, std::string_view geoHash,
                                                     const std::vector<std::string>& furtherCells,
                                                     std::string_view lang, wantedCell& wanted) const {
  std::string centre;
  // Centring every block on the wanted cell would give it away. With further cells, only the first
  // of them competes for the centre. Without any, a draw of 3 picks the eastern neighbour, and the
  // wanted cell then turns up in that block as its western one.
  if (!furtherCells.empty()) {
    auto r = draw(2);
    if (!r) return r.error();
    centre = *r == 1 ? std::string(geoHash) : furtherCells.front();
  } else {
    auto r = draw(9);
    if (!r) return r.error();
    centre = getNeighbours(geoHash)[*r];
  }
  auto random = getRandomGeohash();
  if (!random) return random.error();

  std::vector<std::string> cells;
  cells.reserve(18);
  for (auto& c : getNeighbours(centre)) cells.push_back(std::move(c));
  for (auto& c : getNeighbours(*random)) cells.push_back(std::move(c));
  // A uniformly random order (Fisher-Yates): in a fixed one the wanted cell would always be
  // among the first nine requests, and the very first in half the batches near a cell border.
  for (size_t i = cells.size() - 1; i > 0; --i) {
    auto j = draw(static_cast<uint32_t>(i + 1));
    if (!j) return j.error();
    std::swap(cells[i], cells[*j]);
  }

  for (const std::string& cell : cells) {
    // Checked once per cell, so a cancellation during a tile request still lets that cell's name
    // request be made.
    if (ctx.Err()) break;
    auto data = baseRetriever_->GetGeoHashData(ctx, cell, {});
    if (!data) {
      logger_.Warn("could not get geohash data", slog::String("geohash", cell), slog::Err("error", data.error()));
    }
    // The wanted cell can occur twice when the two blocks overlap; only the first result is kept.
    // The move comes after the error has been logged.
    if (!wanted.tile && cell == geoHash) wanted.tile = std::move(data);
    // Asked even when the tile failed. The returned entries are not used: the call is there to
    // bring the cell's tables on hand.
    auto names = baseNameRetriever_->GetNames(ctx, cell, lang, 0, std::nullopt);
    if (!names) {
      logger_.Warn("could not get names data", slog::String("geohash", cell), slog::Err("error", names.error()));
    }
    // An empty Error records success, which differs from an unset optional, meaning the cell was
    // never reached.
    if (!wanted.names && cell == geoHash) wanted.names = names ? Error() : names.error();
  }
  return {};
}

Result<SharedGeoHashData> PrivacyEnhancingGeoHashRetriever::GetGeoHashData(
    const Context& ctx, std::string_view geoHash, const std::vector<std::string>& furtherCells) const {
  if (auto err = checkCells(geoHash, furtherCells)) return Fail(err);
  // Either part missing is enough to run a batch, although only the tile is returned here.
  if (!baseRetriever_->GeoHashDataInCache(geoHash) || !baseNameRetriever_->NameDataInCache(geoHash, lang_)) {
    wantedCell wanted;
    if (auto err = maskingBatch(ctx, geoHash, furtherCells, lang_, wanted)) return Fail(err);
    // The batch asked for the cell among its decoys; asking once more, alone and last, would
    // point at it.
    if (wanted.tile) return std::move(*wanted.tile);
    return Fail(ctx.Err() ? ctx.Err() : Error("decoy batch ended before the wanted cell"));
  }
  return baseRetriever_->GetGeoHashData(ctx, geoHash, {});
}

Result<std::vector<NameEntry>> PrivacyEnhancingGeoHashRetriever::GetNames(
    const Context& ctx, std::string_view geoHash, std::string_view lang, int64_t id,
    std::optional<std::string_view> countryCode) const {
  if (!validCell(geoHash)) return Fail(invalidCell(geoHash));
  // The tile is tested too, although only names are read, so a cell with names but no tile still
  // goes through a batch.
  if (!baseRetriever_->GeoHashDataInCache(geoHash) || !baseNameRetriever_->NameDataInCache(geoHash, lang)) {
    // The batch fetches every cell's names in the requested language, so the tables the request
    // reads below are fetched among the decoys and are on hand afterwards. When the batch's own
    // request for them failed, asking again alone would point at the cell.
    wantedCell wanted;
    if (auto err = maskingBatch(ctx, geoHash, {}, lang, wanted)) return Fail(err);
    if (!wanted.names) return Fail(ctx.Err() ? ctx.Err() : Error("decoy batch ended before the wanted cell"));
    // The optional is known to be set here, so this tests the Error inside it, which is true only
    // for a failure.
    if (*wanted.names) return Fail(*wanted.names);
  }
  // The batch asked with id 0 and no country; this call applies the caller's own id and country.
  return baseNameRetriever_->GetNames(ctx, geoHash, lang, id, countryCode);
}

// Speaks for the names alone: true here does not mean that GetNames will skip its batch, which
// also depends on the tile.
bool PrivacyEnhancingGeoHashRetriever::NameDataInCache(std::string_view geoHash, std::string_view lang) const {
  return baseNameRetriever_->NameDataInCache(geoHash, lang);
}

int64_t PrivacyEnhancingGeoHashRetriever::CountryIsoCodeToGeoNameId(std::string_view isoCode) const {
  return baseNameRetriever_->CountryIsoCodeToGeoNameId(isoCode);
}

// The returned object shares ownership of both layers, so they live at least as long as it does.
std::shared_ptr<PrivacyEnhancingGeoHashRetriever> NewPrivacyEnhancingGeoHashRetriever(
    std::shared_ptr<const CachedGeoHashDataRetriever> baseRetriever,
    std::shared_ptr<const NameRetriever> baseNameRetriever, slog::Logger logger, std::string lang,
    RandomSource random) {
  return std::make_shared<PrivacyEnhancingGeoHashRetriever>(std::move(baseRetriever), std::move(baseNameRetriever),
                                                            std::move(logger), std::move(lang), std::move(random));
}

}  // namespace orvanta::geocoding
