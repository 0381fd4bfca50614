/*
 * Serves HLS playlists, video segments, images and face thumbnails over HTTP. A request passes the
 * HandlerScope, which refuses it once the service is closing, then the token check, then a handler
 * of MediaInterceptor. The playlist and media handlers look up the item by its remote id, try the
 * cache, and on a miss download from the service and store the result where the cache may hold it.
 * Playlists are rewritten on the way out, so that their segment addresses lead back here with the
 * token. Successful answers go through answerBody, which cuts a requested range itself.
 */
#include "webservice/interceptor.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/id.h"
#include "db/repo.h"
#include "media_cache/download.h"
#include "progress/updater.h"
#include "utils/fs.h"
#include "utils/image_format.h"
#include "utils/text.h"

namespace orvanta::webservice {
namespace {

constexpr std::string_view kFormatOrig = "orig";
constexpr std::string_view kRep1920 = "1920le";
constexpr std::string_view kOffline = "offline and item not cached";

// (?m) lets ^ and $ match at each line; without it RE2 ties them to the ends of the whole text.
const RE2& targetDurationLine() {
  static const RE2 re(R"((?m)^#EXT-X-TARGETDURATION:\d+\s*$)");
  return re;
}
// Only a line that ends after the comma matches: "#EXTINF:5.96," yields 5.96, while
// "#EXTINF:5.96,intro" is passed over. The group can also catch "1.2.3", which
// normalizeHLSPlaylist skips because the number does not reach its end.
const RE2& extinfLine() {
  static const RE2 re(R"((?m)^#EXTINF:([0-9.]+),\s*$)");
  return re;
}
const RE2& chunkParameter() {
  static const RE2 re(R"((&chunk=[0-9]+))");
  return re;
}

// The representation an empty `rep` selects, and the only one cached.
std::string defaultRep(const db::Medium& item) {
  return std::string(item.Format != 0 ? kRep1920 : kFormatOrig);
}

uint64_t serviceID(const db::Medium& item) {
  return static_cast<uint64_t>(api::IDFromString(item.RemoteID.value_or("")).Int64());
}

void answerError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

// The part of a body one range names, as [first, last]; none when it lies past the end.
std::optional<std::pair<size_t, size_t>> rangeOf(const httplib::Range& r, size_t length) {
  // httplib gives -1 for a side the header leaves out. With 1000 bytes, "-500" arrives as {-1,
  // 500} and gives {500, 999}, "200-" gives {200, 999}, and "990-2000" is cut to {990, 999}. An
  // empty body has no last byte, so length - 1 must not be reached.
  if (length == 0) return std::nullopt;
  if (r.first < 0) {  // the last N bytes
    if (r.second <= 0) return std::nullopt;
    // A suffix longer than the body means all of it: 2000 of 1000 bytes gives {0, 999}. Without
    // the min, length - n would wrap round.
    const size_t n = std::min(static_cast<size_t>(r.second), length);
    return std::make_pair(length - n, length - 1);
  }
  const auto first = static_cast<size_t>(r.first);
  if (first >= length) return std::nullopt;
  const size_t last = r.second < 0 ? length - 1 : std::min(static_cast<size_t>(r.second), length - 1);
  return std::make_pair(first, last);
}

// The bytes from `first` on, `length` of them, written from the body as the server sends them
// (set_content would copy the body first).
void sendPart(httplib::Response& res, std::shared_ptr<const std::string> body, size_t first, size_t length,
              const std::string& type) {
  // The server calls the provider after the handler has returned, so the lambda shares ownership
  // of the body. `offset` counts from the start of the part: with first 500, offset 100 and n 50,
  // bytes 600 to 649 are written.
  res.set_content_provider(length, type, [body = std::move(body), first](size_t offset, size_t n, httplib::DataSink& sink) {
    return sink.write(body->data() + first + offset, n);
  });
}

// A 200 answer with the body, or the part of it that a single Range names.
void answerBody(const httplib::Request& req, httplib::Response& res, std::string text, const std::string& type) {
  auto body = std::make_shared<const std::string>(std::move(text));
  const size_t size = body->size();
  // Several ranges in one request are answered like none, with the whole body and 200.
  if (req.ranges.size() != 1) {
    res.status = 200;
    sendPart(res, std::move(body), 0, size, type);
    return;
  }
  auto part = rangeOf(req.ranges.front(), size);
  if (!part) {
    res.status = 416;
    res.set_header("Content-Range", fmt::format("bytes */{}", size));
    return;
  }
  res.status = 206;
  res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", part->first, part->second, size));
  sendPart(res, std::move(body), part->first, part->second - part->first + 1, type);
}

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A cache entry read whole into text, its access recorded (Cache::Get).
Result<std::string> readEntry(cache::Cache& cache, const cache::Key& key) {
  auto file = cache.Get(key);
  if (!file) return Fail(file.error());
  // Seeking to the end gives the size. The second seek is needed because ReadFull would otherwise
  // start at the end and find nothing.
  auto size = file->Seek(0, Whence::End);
  if (!size) return Fail(size.error());
  if (auto start = file->Seek(0, Whence::Start); !start) return Fail(start.error());
  std::string out(static_cast<size_t>(*size), '\0');
  if (Error err = ReadFull(*file, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()))) {
    return Fail(err);
  }
  return out;
}

// The content type of an image told from its first bytes.
std::string imageType(std::string_view bytes) {
  const std::string format =
      DetectFormatFromHeader("", std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (format == "webp") return "image/webp";
  if (format == "jpeg") return "image/jpeg";
  if (format == "png") return "image/png";
  return "application/octet-stream";
}

// A segment number: a decimal integer, not negative (a negative part would name the cache's
// single-file entry of the item).
Result<int64_t> parseChunk(const std::string& text) {
  int64_t n = 0;
  // from_chars stops at the first character that does not fit: "12a" gives 12 with `end` at the
  // "a", so comparing `end` with the end of the text is what rejects it. An empty text fails as
  // invalid.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing {}: value out of range", Quote(text)));
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Errorf("parsing {}: invalid syntax", Quote(text)));
  }
  if (n < 0) return Fail(Errorf("parsing {}: negative segment number", Quote(text)));
  return n;
}

}  // namespace

// ---- SecurityHandler ---------------------------------------------------------------------------

Handler SecurityHandler::Middleware(Handler next) const {
  // The secret is captured when the route is made, while playlist writes security_->Secret as it
  // stands at the request. The two must agree, or the addresses in the playlists are refused with
  // 401.
  return [secret = Secret, next = std::move(next)](const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_param_value("token");
    bool equal = token.size() == secret.size();
    if (equal) {
      unsigned char diff = 0;
      // The differences of all bytes are gathered before the verdict, so the run time does not
      // show how many leading bytes matched. The length check above keeps token[i] within bounds.
      for (size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(token[i] ^ secret[i]);
      equal = diff == 0;
    }
    if (!equal) {
      answerError(res, 401, "Unauthorized");
      return;
    }
    next(req, res);
  };
}

// ---- HandlerScope ------------------------------------------------------------------------------

HandlerScope::HandlerScope() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

bool HandlerScope::Enter() {
  // closed_ is checked and running_ raised under one lock, so a handler is either counted before
  // Close looks, and waited for, or refused. Each true must be paired with one Leave.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void HandlerScope::Leave() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

Error HandlerScope::Close(const Context& ctx) {
  // The wait wakes when the limit passes, not only when a handler leaves. The hook is made before
  // the lock is taken and goes after it is released, as it takes the lock itself.
  CancelHook wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    idle_.notify_all();
  });
  std::unique_lock lock(mu_);
  closed_ = true;
  // The handlers have until the end of ctx to finish by themselves. closed_ is already set, so
  // running_ can only fall.
  idle_.wait(lock, [&] { return running_ == 0 || ctx.Done(); });
  if (running_ == 0) return {};
  lock.unlock();
  // Released for the cancel, so that handlers which stop because of it can get through Leave.
  cancel_();
  lock.lock();
  // This wait has no limit: what a handler calls must give up when Ctx() ends, or Close does not
  // return. The error then tells the caller that the limit passed, though no handler runs any
  // more.
  idle_.wait(lock, [&] { return running_ == 0; });
  return ctx.Err();
}

// ---- MediaInterceptor --------------------------------------------------------------------------

MediaInterceptor::MediaInterceptor(std::shared_ptr<db::Repo> repo, api::ApiClient api,
                                   std::shared_ptr<SecurityHandler> security, std::string baseUrl,
                                   std::shared_ptr<cache::Cache> cache,
                                   std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider,
                                   std::function<std::string()> getConnectionType, slog::Logger logger,
                                   std::shared_ptr<HandlerScope> scope)
    : r_(std::move(repo)),
      api_(std::move(api)),
      logger_(std::move(logger)),
      cache_(std::move(cache)),
      security_(std::move(security)),
      thumbProvider_(std::move(thumbProvider)),
      getConnectionType_(std::move(getConnectionType)),
      baseUrl_(std::move(baseUrl)),
      scope_(std::move(scope)) {}

// Without a connection function the service counts as online. The handlers ask only after a cache
// miss, so cached items are still served offline.
bool MediaInterceptor::offline() const { return getConnectionType_ && getConnectionType_() == "offline"; }

void MediaInterceptor::playlist(const httplib::Request& req, httplib::Response& res) const {
  logger_.Debug("interceptor playlist-request", slog::String("url", WithoutToken(req.target)));
  const Context& ctx = scope_->Ctx();
  std::optional<db::Medium> item = r_->FindMediaByRemoteId(ctx, api::IDFromString(req.get_param_value("id")));
  if (!item) return answerError(res, 404, "media not found");
  const std::string remoteID = item->RemoteID.value_or("");
  const std::string fallback = defaultRep(*item);
  std::string rep = req.get_param_value("rep");
  if (rep.empty()) rep = fallback;
  logger_.Debug("Media item format:", slog::Int64("format", item->Format), slog::String("rep", rep));

  // Naming the default representation outright uses the cache just as an empty `rep` does. The key
  // holds only the item's id, so storing another representation would give later requests the
  // wrong playlist.
  const bool cacheable = rep == fallback;
  const cache::Key key = cache::NewPlaylistKey(item->ID);
  std::string text;
  bool hit = false;
  if (cacheable) {
    if (auto cached = readEntry(*cache_, key)) {
      text = std::move(*cached);
      hit = true;
    }
  }
  if (hit) {
    logger_.Debug("💾 cache-hit HLS playlist", slog::String("mediaID", remoteID));
    logger_.Debug("playlist: " + text);
  } else {
    if (offline()) return answerError(res, 500, kOffline);
    logger_.Debug("🌐 cache-miss HLS playlist", slog::String("mediaID", remoteID));
    auto fetched = api_.GetHLSRep(ctx, api::ID(static_cast<int64_t>(serviceID(*item))), rep);
    if (!fetched) {
      logger_.Error(fetched.error().Text());
      return answerError(res, 500, fetched.error().Text());
    }
    text = std::move(*fetched);
    logger_.Debug("playlist: " + text);
    if (cacheable) {
      const auto* data = reinterpret_cast<const uint8_t*>(text.data());
      // A failed write is only logged, as the text is already at hand for this answer.
      if (Error err = cache::PutByteSlice(*cache_, std::span(data, text.size()), key)) logger_.Error(err.Text());
    }
  }
  res.set_header("X-Cache-Hit", hit ? "true" : "false");
  // The cache keeps the text as the service sent it; base and secret go in for each answer, so an
  // entry stays usable when either has another value later.
  answerBody(req, res, RewritePlaylist(text, api_.GetBaseUrl(), baseUrl_, security_->Secret),
             "application/vnd.apple.mpegurl");
}

void MediaInterceptor::mediaDataContent(const httplib::Request& req, httplib::Response& res) const {
  logger_.Debug("interceptor mediaDataContent-request", slog::String("url", WithoutToken(req.target)));
  const Context& ctx = scope_->Ctx();
  const std::string id = req.get_param_value("id");
  std::optional<db::Medium> item = r_->FindMediaByRemoteId(ctx, api::IDFromString(id));
  if (!item) {
    logger_.Error("media not found for", slog::String("id", id));
    return answerError(res, 404, "No media found");
  }
  const std::string remoteID = item->RemoteID.value_or("");
  const std::string rep = req.get_param_value("rep");
  const std::string chunk = req.get_param_value("chunk");
  // The span points into `item`, which must therefore outlive the downloads below. An item without
  // a key gives an empty span.
  const std::span<const uint8_t> key = item->Key ? std::span<const uint8_t>(*item->Key) : std::span<const uint8_t>();
  progress::NilUpdater noProgress;
  std::string body;
  bool hit = false;
  std::string type;

  if (!chunk.empty()) {
    type = "video/mp4";
    // The number is needed for the cache key; the download gets the text as it came.
    auto number = parseChunk(chunk);
    if (!number) {
      const std::string message = fmt::format("invalid mediaDataContent id {}: {}", chunk, number.error().Text());
      logger_.Error(message);
      return answerError(res, 400, message);
    }
    // The cache holds the default representation's segments only.
    const bool cacheable = rep.empty() || rep == defaultRep(*item);
    const cache::Key entry = cache::NewVideoChunkKey(item->ID, *number);
    if (cacheable) {
      if (auto cached = readEntry(*cache_, entry)) {
        body = std::move(*cached);
        hit = true;
      }
    }
    if (hit) {
      logger_.Debug("💾 cache-hit", slog::String("rep", rep), slog::String("chunk", chunk),
                    slog::String("mediaID", remoteID));
    } else {
      logger_.Debug("🌐 cache-miss", slog::String("rep", rep), slog::String("chunk", chunk),
                    slog::String("mediaID", remoteID));
      if (offline()) return answerError(res, 500, kOffline);
      auto plain = media_cache::DownloadMediaUrlChunk(ctx, api_, serviceID(*item), rep, chunk, key, noProgress);
      if (!plain) {
        logger_.Error(plain.error().Text());
        return answerError(res, 500, plain.error().Text());
      }
      if (cacheable) {
        if (Error err = cache::PutByteSlice(*cache_, *plain, entry)) logger_.Error(err.Text());
      }
      body = asText(*plain);
    }
  } else {
    // The image: "1920le" whatever `rep` says.
    const cache::Key entry = cache::NewPhotoRepKey(kRep1920, item->ID);
    // Has tells a missing entry from one that cannot be read: the first is downloaded, the second
    // is answered with 500. The segment branch above downloads in both cases.
    if (cache_->Has(entry)) {
      logger_.Debug("💾 cache-hit", slog::String("rep", rep), slog::String("mediaID", remoteID));
      auto cached = readEntry(*cache_, entry);
      if (!cached) {
        logger_.Error(cached.error().Text());
        return answerError(res, 500, cached.error().Text());
      }
      body = std::move(*cached);
      hit = true;
      type = imageType(body);
    } else {
      logger_.Debug("🌐 cache-miss", slog::String("rep", rep), slog::String("mediaID", remoteID));
      if (offline()) return answerError(res, 500, kOffline);
      auto plain = media_cache::DownloadMediaUrl(ctx, api_, serviceID(*item), kRep1920, key, noProgress);
      if (!plain) {
        logger_.Error(plain.error().Text());
        return answerError(res, 500, plain.error().Text());
      }
      if (Error err = cache::PutByteSlice(*cache_, *plain, entry)) logger_.Error(err.Text());
      body = asText(*plain);
      type = "image/webp";
    }
  }
  res.set_header("X-Cache-Hit", hit ? "true" : "false");
  answerBody(req, res, std::move(body), type);
}

void MediaInterceptor::faceThumbnail(const httplib::Request& req, httplib::Response& res) const {
  logger_.Debug("interceptor faceThumbnail-request", slog::String("url", WithoutToken(req.target)));
  if (!thumbProvider_) return answerError(res, 500, "thumbnail provider not available");
  const int64_t faceID = api::IDFromString(req.get_param_value("id")).Int64();
  auto path = thumbProvider_->GetFaceThumbnailPath(scope_->Ctx(), faceID, kRep1920);
  if (!path) {
    logger_.Error("failed to get face thumbnail", slog::Int64("faceId", faceID),
                  slog::String("err", path.error().Text()));
    return answerError(res, 500, path.error().Text());
  }
  // An empty path without an error means that there is no thumbnail, hence 404 and not the 500 of
  // a failure.
  if (path->empty()) return answerError(res, 404, "face thumbnail not found");
  auto jpeg = ReadFile(*path);
  if (!jpeg) {
    logger_.Error("failed to read face thumbnail file", slog::String("path", *path),
                  slog::String("err", jpeg.error().Text()));
    return answerError(res, 500, jpeg.error().Text());
  }
  answerBody(req, res, std::move(*jpeg), "image/jpeg");
}

std::shared_ptr<MediaInterceptor> NewHlsInterceptor(std::shared_ptr<db::Repo> repo, api::ApiClient api,
                                                    std::shared_ptr<SecurityHandler> security, std::string baseUrl,
                                                    std::shared_ptr<cache::Cache> cache,
                                                    std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider,
                                                    std::function<std::string()> getConnectionType,
                                                    httplib::Server& router, slog::Logger logger,
                                                    std::shared_ptr<HandlerScope> scope) {
  auto interceptor = std::make_shared<MediaInterceptor>(std::move(repo), std::move(api), security, std::move(baseUrl),
                                                        std::move(cache), std::move(thumbProvider),
                                                        std::move(getConnectionType), std::move(logger), scope);
  using Route = void (MediaInterceptor::*)(const httplib::Request&, httplib::Response&) const;
  // Puts the token check around the member and the scope around both, so a stopped service answers
  // 503 before looking at the token. The returned handler shares ownership of interceptor and
  // scope, which keeps them alive while the router holds the route.
  auto route = [&](Route member) -> Handler {
    Handler checked = security->Middleware(
        [interceptor, member](const httplib::Request& req, httplib::Response& res) { ((*interceptor).*member)(req, res); });
    return [scope, checked = std::move(checked)](const httplib::Request& req, httplib::Response& res) {
      // The server would apply the request's Range to whatever is answered, again; the answers
      // here are ranged already. The request is the server's own object.
      struct Done {
        const httplib::Request& req;
        HandlerScope* scope;
        ~Done() {
          const_cast<httplib::Request&>(req).ranges.clear();
          if (scope != nullptr) scope->Leave();
        }
      };
      if (!scope->Enter()) {
        // Enter did not count this request, so it must not Leave; with the null scope only the
        // ranges are cleared.
        Done done{req, nullptr};
        answerError(res, 503, "service stopped");
        return;
      }
      // The scope is left before the server sends the body. The provider made by sendPart allows
      // this, as it owns its bytes and uses nothing of the interceptor.
      Done done{req, scope.get()};
      checked(req, res);
    };
  };
  // RewritePlaylist changes only what stands before "/api/v1", so segment addresses reach these
  // routes only while the paths here equal the ones the service writes.
  router.Get("/api/v1/hls/rep", route(&MediaInterceptor::playlist));
  router.Get("/api/v1/media/url", route(&MediaInterceptor::mediaDataContent));
  router.Get("/api/v1/face", route(&MediaInterceptor::faceThumbnail));
  return interceptor;
}

std::string normalizeHLSPlaylist(std::string_view playlist) {
  re2::StringPiece input(playlist.data(), playlist.size());
  re2::StringPiece duration;
  double longest = 0;
  bool any = false;
  while (RE2::FindAndConsume(&input, extinfLine(), &duration)) {
    double d = 0;
    auto [end, ec] = std::from_chars(duration.data(), duration.data() + duration.size(), d);
    if (ec != std::errc() || end != duration.data() + duration.size()) continue;
    longest = any ? std::max(longest, d) : d;
    any = true;
  }
  std::string out(playlist);
  if (!any || !(longest > 0)) return out;
  // Rounded up so that no segment counted is longer than the target: durations 5.96 and 6.006 give
  // 7. The replacement changes a line that exists; a playlist without one gets none.
  const auto target = static_cast<int64_t>(std::ceil(longest));
  RE2::GlobalReplace(&out, targetDurationLine(), fmt::format("#EXT-X-TARGETDURATION:{}", target));
  return out;
}

std::string RewritePlaylist(std::string_view playlist, std::string_view apiBase, std::string_view ownBase,
                            std::string_view secret) {
  auto replaceAll = [](std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t at = 0;
    // The search goes on behind each hit, never in inserted text, which matters because the
    // replacement for "/api/v1" contains "/api/v1" itself. An empty `from` would match again and
    // again without moving on, hence the guard.
    for (size_t hit; !from.empty() && (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
      out.append(text.substr(at, hit - at)).append(to);
    }
    return out.append(text.substr(at));
  };
  // A playlist that contains the service's base gets it swapped for ownBase; in any other, ownBase
  // goes in front of the bare paths. With ownBase B and secret S, "/api/v1/media/url?id=7&chunk=2"
  // leaves as "B/api/v1/media/url?id=7&chunk=2&token=S".
  std::string text = playlist.find(apiBase) == std::string_view::npos || apiBase.empty()
                         ? replaceAll(playlist, "/api/v1", std::string(ownBase) + "/api/v1")
                         : replaceAll(playlist, apiBase, ownBase);
  // The secret after every "&chunk=N", copied as it is (no rewrite escapes apply to it).
  std::string tokened;
  // `input`, `match` and `copied` all point into `text`, so it must not change before the last
  // append.
  re2::StringPiece input(text);
  re2::StringPiece match;
  const char* copied = text.data();
  while (RE2::FindAndConsume(&input, chunkParameter(), &match)) {
    const char* end = match.data() + match.size();
    tokened.append(copied, static_cast<size_t>(end - copied)).append("&token=").append(secret);
    copied = end;
  }
  tokened.append(copied, static_cast<size_t>(text.data() + text.size() - copied));
  return normalizeHLSPlaylist(tokened);
}

// Blanks the token's value and keeps the rest: "/api/v1/face?id=5&token=abc" gives
// "/api/v1/face?id=5&token=". The name must be exactly "token"; "mytoken=abc" stays as it is.
std::string WithoutToken(std::string_view target) {
  std::string out;
  size_t at = 0;
  const size_t query = target.find('?');
  if (query == std::string_view::npos) return std::string(target);
  out.append(target.substr(0, query + 1));
  at = query + 1;
  // The <= admits a trailing "&": `at` then equals the size, the parameter is empty, and the break
  // below ends the loop.
  while (at <= target.size()) {
    size_t end = target.find_first_of("&#", at);
    if (end == std::string_view::npos) end = target.size();
    std::string_view param = target.substr(at, end - at);
    out.append(param.starts_with("token=") ? std::string_view("token=") : param);
    if (end == target.size()) break;
    out.push_back(target[end]);
    if (target[end] == '#') {
      out.append(target.substr(end + 1));
      break;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace orvanta::webservice
