#include "media_cache/thumbnail.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <vips/vips8>

#include "api/id.h"
#include "crypto/envelope.h"
#include "db/repo.h"
#include "platform/image_decode.h"
#include "utils/file_name.h"
#include "utils/fs.h"
#include "utils/model_image.h"
#include "utils/reader.h"
#include "utils/text.h"

namespace orvanta::media_cache {
namespace {

constexpr std::string_view kOrig = "orig";
constexpr std::string_view kMapPrefix = "#EXT-X-MAP:";
constexpr std::string_view kMapUri = "#EXT-X-MAP:URI=\"";
constexpr size_t kMaxPlaylistLine = 64 * 1024;

bool offline(const std::function<std::string()>& getConnectionType) {
  return getConnectionType && getConnectionType() == "offline";
}

bool hasRemoteID(const db::Medium& m) { return m.RemoteID.has_value() && !m.RemoteID->empty(); }

std::span<const uint8_t> keyOf(const db::Medium& m) {
  return m.Key ? std::span<const uint8_t>(*m.Key) : std::span<const uint8_t>();
}

// The first capture of #EXT-X-MAP:URI="([^"]+)" in the line, if any.
std::optional<std::string_view> mapUri(std::string_view line) {
  for (size_t at = line.find(kMapUri); at != std::string_view::npos; at = line.find(kMapUri, at + 1)) {
    std::string_view rest = line.substr(at + kMapUri.size());
    size_t end = rest.find('"');
    if (end != std::string_view::npos && end > 0) return rest.substr(0, end);
  }
  return std::nullopt;
}

Result<Bytes> encodeJpeg(const RGBAView& image, int quality) {
  if (image.width <= 0 || image.height <= 0) return Fail(Errorf("empty image {}x{}", image.width, image.height));
  try {
    platform::InitVips();
    std::vector<uint8_t> rgb = ImgToRGBBytes(image);
    vips::VImage im =
        vips::VImage::new_from_memory(rgb.data(), rgb.size(), image.width, image.height, 3, VIPS_FORMAT_UCHAR);
    VipsBlob* blob = im.jpegsave_buffer(vips::VImage::option()->set("Q", quality));
    size_t len = 0;
    const auto* data = static_cast<const uint8_t*>(vips_blob_get(blob, &len));
    Bytes out(data, data + len);
    vips_area_unref(VIPS_AREA(blob));
    if (out.empty()) return Fail(Error("the encoder wrote nothing"));
    return out;
  } catch (const vips::VError& e) {
    return Fail(Error(e.what()));
  }
}

// The decrypted segments of a playlist, one after another, downloaded as they are read. A
// failure is kept, so the caller can tell it from a failure to write.
class SegmentReader final : public Reader {
 public:
  SegmentReader(const Context& ctx, const api::ApiClient& client, const std::vector<std::string>& urls,
                std::span<const uint8_t> key, const DownloadLimits& limits)
      : ctx_(ctx), client_(client), urls_(urls), key_(key), limits_(limits) {}

  Result<size_t> Read(std::span<uint8_t> dst) override {
    if (err_) return Fail(err_);
    while (pos_ >= segment_.size()) {
      if (next_ >= urls_.size()) return size_t{0};
      const std::string address = client_.GetBaseUrl() + urls_[next_++];
      auto encrypted = downloadFile(ctx_, client_.GetHttpClient(), address, limits_);
      if (!encrypted) return Fail(err_ = Wrap(encrypted.error(), "cannot download file"));
      auto plain = crypto::Decrypt(*encrypted, key_);
      if (!plain) return Fail(err_ = Wrap(plain.error(), "cannot decrypt file"));
      segment_ = std::move(*plain);
      pos_ = 0;
    }
    size_t n = std::min(dst.size(), segment_.size() - pos_);
    std::copy_n(segment_.begin() + static_cast<std::ptrdiff_t>(pos_), n, dst.begin());
    pos_ += n;
    delivered_ = true;
    return n;
  }

  bool Failed() const { return static_cast<bool>(err_); }
  bool Delivered() const { return delivered_; }

 private:
  const Context& ctx_;
  const api::ApiClient& client_;
  const std::vector<std::string>& urls_;
  std::span<const uint8_t> key_;
  const DownloadLimits& limits_;
  size_t next_ = 0;
  Bytes segment_;
  size_t pos_ = 0;
  bool delivered_ = false;
  Error err_;
};

}  // namespace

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
  if (rep != kOrig && cache_->Has(key)) return cache_->Reference(key);

  std::optional<db::Medium> medium = repo_->FindMediaById(ctx, mediaID);
  if (!medium) return std::nullopt;

  if (rep == kOrig) {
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

  const bool isOffline = offline(getConnectionType_);
  const bool remote = hasRemoteID(*medium);
  if (local && (isOffline || !remote)) {
    logger_.Debug("using local reference for thumbnail", slog::Int64("id", mediaID), slog::String("rep", rep),
                  slog::String("localReference", *medium->LocalReference));
    auto path = mediaProvider_->GetImageRepresentationPath(ctx, rep, &*medium);
    if (path) return *path;
    logger_.Warn("failed to get image representation", slog::Err(path.error()));
  }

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
  auto bytes = DownloadMediaUrl(ctx, apiClient_, static_cast<uint64_t>(api::IDFromString(remoteID).Int64()), rep,
                                keyOf(*medium), limits_);
  logger_.Debug("fetching from remote took", slog::Duration("duration", std::chrono::steady_clock::now() - start),
                slog::Int64("id", mediaID), slog::String("rep", rep), slog::String("remoteId", remoteID));
  if (!bytes) {
    logger_.Warn("failed to download media", slog::Int64("id", mediaID), slog::String("name", medium->FileName),
                 slog::Int64("state", medium->State), slog::String("remoteId", remoteID), slog::Err(bytes.error()));
    return std::nullopt;
  }
  if (Error err = cache::PutByteSlice(*cache_, *bytes, key)) {
    logger_.Warn("failed to put media", slog::Int64("id", mediaID), slog::Err(err));
    return std::nullopt;
  }
  return cache_->Reference(key);
}

Result<std::string> ThumbnailCacheProvider::GetFaceThumbnailPath(const Context& ctx, int64_t faceID,
                                                                 std::string_view rep) {
  auto face = repo_->GetFaceEmbeddingById(ctx, faceID);
  if (!face) return Fail(Wrap(face.error(), fmt::format("failed to get face embedding by id {}", faceID)));
  if (!*face) return Fail(Errorf("face with id {} not found", faceID));

  const cache::Key key = cache::NewFaceKey(faceID);
  if (cache_->Has(key)) return cache_->Reference(key);

  const db::FaceEmbedding& f = **face;
  if (!repo_->FindMediaById(ctx, f.MediaID)) return Fail(Errorf("cannot find media with id {}", f.MediaID));
  std::optional<std::string> path = GetThumbnailPath(ctx, f.MediaID, rep);
  if (!path) return Fail(Errorf("cannot find thumbnail for media {}", f.MediaID));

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

  const RelativeRectangle box{{f.MinX - 0.25 * f.Width, f.MinY - 0.25 * f.Height},
                              {f.MinX + 1.25 * f.Width, f.MinY + 1.25 * f.Height}};
  std::vector<RGBAView> crops = CropFacesFromImage(image->View(), std::span(&box, 1));
  auto jpeg = encodeJpeg(crops.front(), 75);
  if (!jpeg) return Fail(Wrap(jpeg.error(), "failed to encode face thumbnail"));
  if (Error err = cache::PutByteSlice(*cache_, *jpeg, key)) {
    return Fail(Wrap(err, "failed to put face thumbnail in cache"));
  }
  return cache_->Reference(key);
}

Error ThumbnailCacheProvider::GetVideoRepresentationPath(const Context& ctx, const db::Medium& medium,
                                                         std::string_view rep, const std::string& targetPath) const {
  if (!hasRemoteID(medium)) return Errorf("cannot find remote id: {}", medium.ID);
  auto playlist = apiClient_.GetHLSRep(ctx, api::IDFromString(*medium.RemoteID), rep);
  if (!playlist) return playlist.error();
  auto urls = ParseChunkUrls(*playlist);
  if (!urls) return Wrap(urls.error(), "cannot parse chunk urls");

  SegmentReader segments(ctx, apiClient_, *urls, keyOf(medium), limits_);
  Error err = WriteFileAtomicFrom(targetPath, segments, 0600);
  if (err && !segments.Failed() && segments.Delivered()) return Wrap(err, "cannot write file");
  return err;
}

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

Result<Bytes> DownloadMediaUrl(const Context& ctx, const api::ApiClient& client, uint64_t serviceID,
                               std::string_view rep, std::span<const uint8_t> key, const DownloadLimits& limits) {
  const std::string address = fmt::format("{}/api/v1/media/url?id={}&rep={}", client.GetBaseUrl(), serviceID, rep);
  auto encrypted = downloadFile(ctx, client.GetHttpClient(), address, limits);
  if (!encrypted) return Fail(encrypted.error());
  auto plain = crypto::Decrypt(*encrypted, key);
  if (!plain) {
    return Fail(Wrap(plain.error(), fmt::format("failed to decrypt {} (size {})", address, encrypted->size())));
  }
  return std::move(*plain);
}

Result<std::vector<std::string>> ParseChunkUrls(std::string_view playlist) {
  std::vector<std::string> urls;
  while (!playlist.empty()) {
    size_t nl = playlist.find('\n');
    std::string_view raw = playlist.substr(0, nl);
    playlist = nl == std::string_view::npos ? std::string_view() : playlist.substr(nl + 1);
    if (raw.size() > kMaxPlaylistLine) return Fail(Error("line too long"));
    std::string_view line = TrimSpace(raw);
    if (line.starts_with(kMapPrefix)) {
      if (auto uri = mapUri(line)) urls.emplace_back(*uri);
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    urls.emplace_back(line);
  }
  if (urls.empty()) return Fail(Error("no chunk URLs found"));
  return urls;
}

Result<Bytes> downloadFile(const Context& ctx, const api::HttpClient& client, const std::string& address,
                           const DownloadLimits& limits) {
  auto failed = [&](const Error& cause) { return Fail(Wrap(cause, fmt::format("failed to download {}", address))); };

  api::HttpClient service = client;
  service.maxBodyBytes = limits.maxBytes;
  service.stallTimeout = limits.stallTimeout;
  api::HttpRequest request;
  request.url = address;
  auto response = service.Do(ctx, request);
  if (!response) return Fail(response.error());

  if (response->status == 302) {
    const std::string* location = response->headers.Get("Location");
    if (location == nullptr || location->empty()) return failed(Error("redirect without a Location header"));
    // Storage is not the service: none of the service client's headers go there.
    api::HttpClient storage;
    storage.maxBodyBytes = limits.maxBytes;
    storage.stallTimeout = limits.stallTimeout;
    api::HttpRequest get;
    get.url = *location;
    response = storage.Do(ctx, get);
    if (!response) return failed(response.error());
  }
  if (response->status != 200) return failed(Errorf("bad status code: {}", response->status));

  const std::string* header = response->headers.Get("Content-Length");
  const std::string text = header ? *header : "";
  int64_t length = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || length < 0) {
    return Fail(Wrap(Errorf("parsing {}: invalid syntax", Quote(text)), "failed to parse Content-Length header"));
  }
  if (static_cast<uint64_t>(length) > limits.maxBytes) {
    return failed(Errorf("answer of {} bytes exceeds the limit of {} bytes", length, limits.maxBytes));
  }
  return Bytes(response->body.begin(), response->body.end());
}

}  // namespace orvanta::media_cache
