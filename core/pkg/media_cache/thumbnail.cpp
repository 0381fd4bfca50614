/*
 * Turns ids into file paths by trying sources in order: a cache entry, the device's own copy
 * through the media provider, then a download that lands in a reserved temporary file and is
 * stored in the cache from there. Face crops build on that path: the source image comes from
 * GetThumbnailPath, is decoded, cropped and encoded in memory, and is stored under the face's own
 * key, so one face request can add two cache entries. Video assembly bypasses the cache and writes
 * where the caller says. A path returned for an image need not lie in the cache, since the media
 * provider's answer is passed on as it is.
 */
#include "media_cache/thumbnail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <vips/vips8>

#include "api/id.h"
#include "db/repo.h"
#include "platform/image_decode.h"
#include "utils/file_name.h"
#include "utils/fs.h"
#include "utils/model_image.h"
#include "utils/reader.h"

namespace orvanta::media_cache {
namespace {

constexpr std::string_view kOrig = "orig";

// With no callback set, the connection counts as online, so downloads are still tried.
bool offline(const std::function<std::string()>& getConnectionType) {
  return getConnectionType && getConnectionType() == "offline";
}

// An empty string counts as no remote id, the same as a missing one.
bool hasRemoteID(const db::Medium& m) { return m.RemoteID.has_value() && !m.RemoteID->empty(); }

// A medium without a key gives an empty span. The span only views the medium's bytes, so the
// medium must outlive every use of it.
std::span<const uint8_t> keyOf(const db::Medium& m) {
  return m.Key ? std::span<const uint8_t>(*m.Key) : std::span<const uint8_t>();
}

// "a/b.jpg" gives "a", "/b.jpg" gives "/" and a bare "b.jpg" gives ".", so the result is never
// empty and can be joined with "/" and a name.
std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A fresh empty file ".tmp-download.XXXXXX" for a download into the cache: in the folder of the
// key's entries, or for an original in the folder of the originals (storing an original clears
// the original's own folder first). Such names are cleared when the cache opens, so one that a
// killed process left goes.
Result<std::string> reserveDownloadFile(const std::string& entryPath, const cache::Key& key) {
  std::string folder = parentOf(entryPath);
  // One more step up for an original: an entry "c/o/7/a.jpg" has the folder "c/o/7", and the
  // download goes to "c/o".
  if (key.Type == cache::kTypeOrig) folder = parentOf(folder);
  if (Error err = MakeFolders(folder, 0700)) return Fail(err);
  std::string name = folder + "/.tmp-download.XXXXXX";
  // mkostemp overwrites the six X's in name's own buffer, so name is the real path afterwards. It
  // also creates the file, which from then on is the caller's to unlink.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", name, errno));
  ::close(fd);
  return name;
}

// Reports libvips exceptions as an error result, so callers handle one kind of failure. An image
// without width or height is turned down before libvips sees it.
Result<Bytes> encodeJpeg(const RGBAView& image, int quality) {
  if (image.width <= 0 || image.height <= 0) return Fail(Errorf("empty image {}x{}", image.width, image.height));
  try {
    platform::InitVips();
    std::vector<uint8_t> rgb = ImgToRGBBytes(image);
    // libvips reads these pixels in place instead of copying them, so rgb must live until the save
    // below is done. Three bands of one byte each mean that a 100 by 80 image needs 24000 bytes.
    vips::VImage im =
        vips::VImage::new_from_memory(rgb.data(), rgb.size(), image.width, image.height, 3, VIPS_FORMAT_UCHAR);
    VipsBlob* blob = im.jpegsave_buffer(vips::VImage::option()->set("Q", quality));
    size_t len = 0;
    const auto* data = static_cast<const uint8_t*>(vips_blob_get(blob, &len));
    // The blob's memory belongs to libvips and goes with the unref, so the bytes are copied out
    // first.
    Bytes out(data, data + len);
    vips_area_unref(VIPS_AREA(blob));
    if (out.empty()) return Fail(Error("the encoder wrote nothing"));
    return out;
  } catch (const vips::VError& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

// getConnectionType may be empty, but the cache, the repository and the media provider are used
// without a null check and must be set.
ThumbnailCacheProvider::ThumbnailCacheProvider(std::shared_ptr<cache::AccessCache> cache,
                                               std::shared_ptr<db::Repo> repo, api::ApiClient apiClient,
                                               std::shared_ptr<Provider> mediaProvider,
                                               std::function<std::string()> getConnectionType, slog::Logger logger,
                                               DownloadLimits limits)
    : cache_(std::move(cache)),
      repo_(std::move(repo)),
      apiClient_(std::move(apiClient)),
      mediaProvider_(std::move(mediaProvider)),
      getConnectionType_(std::move(getConnectionType)),
      logger_(logger.With(slog::String("component", "cache"))),
      limits_(limits) {}

std::optional<std::string> ThumbnailCacheProvider::GetThumbnailPath(const Context& ctx, int64_t mediaID,
                                                                    std::string_view rep) {
  cache::Key key = cache::NewPhotoRepKey(rep, mediaID);
  // An original cannot be answered here, because its key needs the file name from the medium's
  // row. For it, this first key is replaced below before any use.
  if (rep != kOrig && cache_->Has(key)) return cache_->Reference(key);

  std::optional<db::Medium> medium = repo_->FindMediaById(ctx, mediaID);
  if (!medium) return std::nullopt;

  if (rep == kOrig) {
    // The new key stays in force for the rest of the call, so the download and the store use it
    // too.
    key = cache::NewOrigKey(mediaID, medium->FileName);
    if (cache_->Has(key)) return cache_->Reference(key);
  }

  const bool local = medium->LocalReference.has_value();
  if (rep == kOrig && local) {
    logger_.Debug("trying to use local reference for original thumbnail", slog::Int64("id", mediaID),
                  slog::String("rep", rep), slog::String("localReference", *medium->LocalReference));
    auto path = mediaProvider_->GetImageRepresentationPath(ctx, rep, &*medium);
    if (path) return *path;
    logger_.Warn("failed to get image representation for original", slog::Err(path.error()));
  }

  // Asked once, so that the choice of the local file and the later offline check agree even if the
  // connection changes in between.
  const bool isOffline = offline(getConnectionType_);
  const bool remote = hasRemoteID(*medium);
  // Online with a remote id, a local medium skips this and is downloaded. Getting in takes being
  // offline or having no remote id, so a provider failure here always ends at one of the two
  // checks below, never in a download.
  if (local && (isOffline || !remote)) {
    logger_.Debug("using local reference for thumbnail", slog::Int64("id", mediaID), slog::String("rep", rep),
                  slog::String("localReference", *medium->LocalReference));
    auto path = mediaProvider_->GetImageRepresentationPath(ctx, rep, &*medium);
    if (path) return *path;
    logger_.Warn("failed to get image representation", slog::Err(path.error()));
  }

  // Checked before the connection, so a medium that lacks a remote id is logged for that even when
  // offline. The dereference of RemoteID further down relies on it.
  if (!remote) {
    logger_.Warn("cannot fetch media, remoteId = nil", slog::Int64("id", mediaID));
    return std::nullopt;
  }
  if (isOffline) {
    logger_.Warn("cannot fetch media, we are offline", slog::Int64("id", mediaID));
    return std::nullopt;
  }

  const std::string& remoteID = *medium->RemoteID;
  logger_.Debug("fetching from remote", slog::Int64("id", mediaID), slog::String("rep", rep),
                slog::String("remoteId", remoteID));
  const auto start = std::chrono::steady_clock::now();
  // The download goes to a file of its own, never whole into memory, and is stored from there.
  progress::NilUpdater noProgress;
  // Nothing is stored under the key at this point; its path only tells which folder to use.
  auto file = reserveDownloadFile(cache_->Reference(key), key);
  // A failed reservation takes the place of the download's error, so both leave through the same
  // warning below. The logged duration covers both steps but not the store.
  Error err = !file ? file.error()
                    : DownloadMediaUrlToFile(ctx, apiClient_,
                                             static_cast<uint64_t>(api::IDFromString(remoteID).Int64()), rep,
                                             keyOf(*medium), *file, noProgress, limits_);
  logger_.Debug("fetching from remote took", slog::Duration("duration", std::chrono::steady_clock::now() - start),
                slog::Int64("id", mediaID), slog::String("rep", rep), slog::String("remoteId", remoteID));
  if (err) {
    // Only a reserved file has a name to remove; after a failed reservation there is none to read.
    if (file) ::unlink(file->c_str());
    logger_.Warn("failed to download media", slog::Int64("id", mediaID), slog::String("name", medium->FileName),
                 slog::Int64("state", std::to_underlying(medium->State)), slog::String("remoteId", remoteID),
                 slog::Err(err));
    return std::nullopt;
  }
  auto downloaded = FileReader::Open(*file);
  // The temporary name is removed whatever Put answers. The reader may still have the file open
  // then, which POSIX allows.
  err = downloaded ? cache_->Put(key, *downloaded) : downloaded.error();
  ::unlink(file->c_str());
  if (err) {
    logger_.Warn("failed to put media", slog::Int64("id", mediaID), slog::Err(err));
    return std::nullopt;
  }
  return cache_->Reference(key);
}

Result<std::string> ThumbnailCacheProvider::GetFaceThumbnailPath(const Context& ctx, int64_t faceID,
                                                                 std::string_view rep) {
  // The face's row is read before the cache is asked, so a face that is gone gives an error even
  // if its crop is still stored. A failed query and a missing row are told apart by the two
  // checks.
  auto face = repo_->GetFaceEmbeddingById(ctx, faceID);
  if (!face) return Fail(Wrap(face.error(), fmt::format("failed to get face embedding by id {}", faceID)));
  if (!*face) return Fail(Errorf("face with id {} not found", faceID));

  const cache::Key key = cache::NewFaceKey(faceID);
  if (cache_->Has(key)) return cache_->Reference(key);

  const db::FaceEmbedding& f = **face;
  // GetThumbnailPath can answer from the cache without looking at the medium, and gives no reason
  // when it fails. This lookup stops a crop for a missing medium and gives that case its own
  // error.
  if (!repo_->FindMediaById(ctx, f.MediaID)) return Fail(Errorf("cannot find media with id {}", f.MediaID));
  std::optional<std::string> path = GetThumbnailPath(ctx, f.MediaID, rep);
  if (!path) return Fail(Errorf("cannot find thumbnail for media {}", f.MediaID));

  // The lambda gives each step its own error and releases the reader and the decoded form on
  // return, leaving just the RGBA pixels for the crop.
  Result<RGBAImage> image = [&]() -> Result<RGBAImage> {
    auto file = FileReader::Open(*path);
    if (!file) return Fail(Wrap(file.error(), "failed to open image file for face thumbnail"));
    auto decoded = platform::readAndDecode(*file, LowerExtension(*path), logger_);
    if (!decoded) return Fail(Wrap(decoded.error(), "failed to decode image for face thumbnail"));
    auto rgba = platform::ToRGBAImage(*decoded);
    if (!rgba) return Fail(Wrap(rgba.error(), "failed to decode image for face thumbnail"));
    return std::move(*rgba);
  }();
  if (!image) return Fail(image.error());

  // With MinX 0.4 and Width 0.2 the box runs from 0.35 to 0.65, half as wide again as the face.
  // The 1.25 counts from MinX: the full width plus a quarter. Near an edge the values can leave
  // the image, as MinX 0.05 with Width 0.4 starts at -0.05.
  const RelativeRectangle box{{f.MinX - 0.25 * f.Width, f.MinY - 0.25 * f.Height},
                              {f.MinX + 1.25 * f.Width, f.MinY + 1.25 * f.Height}};
  // One box goes in, and front() relies on one view coming back. The views do not own pixels, so
  // image must stay alive until the JPEG is encoded.
  std::vector<RGBAView> crops = CropFacesFromImage(image->View(), std::span(&box, 1));
  auto jpeg = encodeJpeg(crops.front(), 75);
  if (!jpeg) return Fail(Wrap(jpeg.error(), "failed to encode face thumbnail"));
  if (Error err = cache::PutByteSlice(*cache_, *jpeg, key)) {
    return Fail(Wrap(err, "failed to put face thumbnail in cache"));
  }
  return cache_->Reference(key);
}

// Neither looks in the cache nor stores there, so each call with a remote id assembles the video
// anew.
Error ThumbnailCacheProvider::GetVideoRepresentationPath(const Context& ctx, const db::Medium& medium,
                                                         std::string_view rep, const std::string& targetPath) const {
  if (!hasRemoteID(medium)) return Errorf("cannot find remote id: {}", medium.ID);
  progress::NilUpdater noProgress;
  AssemblyError failed =
      AssembleVideoRepresentation(ctx, apiClient_, static_cast<uint64_t>(api::IDFromString(*medium.RemoteID).Int64()),
                                  rep, keyOf(medium), targetPath, noProgress, TransferLimits(limits_));
  // The step picks the prefix for the error. Success and the steps whose errors pass unchanged
  // share the last group, which returns err as it came.
  switch (failed.step) {
    case AssemblyStep::Addresses:
      return Wrap(failed.err, "cannot parse chunk urls");
    case AssemblyStep::Download:
      return Wrap(failed.err, "cannot download file");
    case AssemblyStep::Decrypt:
      return Wrap(failed.err, "cannot decrypt file");
    case AssemblyStep::Write:
      return Wrap(failed.err, "cannot write file");
    case AssemblyStep::None:
    case AssemblyStep::Playlist:
    case AssemblyStep::Create:
      break;
  }
  return failed.err;
}

// Each handle is taken by value and moved on, so the provider keeps its own share of the cache,
// repository and media provider for as long as it lives.
std::shared_ptr<ThumbnailCacheProvider> NewThumbnailCacheProvider(std::shared_ptr<cache::AccessCache> cache,
                                                                  std::shared_ptr<db::Repo> repo,
                                                                  api::ApiClient apiClient,
                                                                  std::shared_ptr<Provider> mediaProvider,
                                                                  std::function<std::string()> getConnectionType,
                                                                  slog::Logger logger, DownloadLimits limits) {
  return std::make_shared<ThumbnailCacheProvider>(std::move(cache), std::move(repo), std::move(apiClient),
                                                  std::move(mediaProvider), std::move(getConnectionType),
                                                  std::move(logger), limits);
}

}  // namespace orvanta::media_cache
