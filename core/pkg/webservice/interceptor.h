// The routes of the local media service and the token check in front of them. Included by the
// service and its tests only: it brings in the HTTP server's header.
//
// Every route answers only a request whose query parameter `token` equals the service's secret
// (SecurityHandler::Middleware; else 401 "Unauthorized" and the route does not run):
//   GET /api/v1/hls/rep?id=&rep=         `playlist`: the video's HLS playlist, rewritten so that
//                                        every part is asked of this service with the token
//   GET /api/v1/media/url?id=&rep=&chunk= `mediaDataContent`: one decrypted segment, or without
//                                        `chunk` the item's "1920le" image
//   GET /api/v1/face?id=                 `faceThumbnail`: the JPEG crop of a detected face
// `id` is the item's service id (the local face id for faces); text that is not an unsigned
// decimal number reads as 0. Error answers are plain text: the message and a line break.
//
// Cache: playlists, segments and images are served from the size-bounded cache when there, else
// fetched from the service (never while the connection type is "offline": 500 "offline and item
// not cached") and stored. Only the item's default representation is cached ("orig" for an item
// of format 0, else "1920le"; an empty `rep` selects it): the cache keys carry no
// representation, so any other is fetched and served on every request without touching the
// cache. Playlists are cached as fetched and rewritten on every answer. Two concurrent misses
// both fetch and store.
//
// Ranges: a request with one Range gets 206 with that part of the body and Content-Range, or 416
// with "Content-Range: bytes */<length>" when it lies past the end; several ranges get the whole
// body (200). The server's own handling of Range, which mislabels and multiplies bodies, never
// runs on these answers.
//
// Logs name requests by path and query with the token's value left out.
//
// Thread safety: the handlers run on the server's threads at once; the interceptor is read-only
// after construction and its collaborators are safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <httplib.h>

#include "api/api.h"
#include "cache/file_cache.h"
#include "media_cache/thumbnail.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::db {
class Repo;
}

namespace orvanta::webservice {

using Handler = httplib::Server::Handler;

// The token check in front of every route.
class SecurityHandler {
 public:
  explicit SecurityHandler(std::string secret) : Secret(std::move(secret)) {}

  // The handler that runs `next` when the request's `token` equals the secret (compared in
  // constant time: the length, then every byte), else answers 401 "Unauthorized".
  Handler Middleware(Handler next) const;

  const std::string Secret;
};

// The handlers running on one server. A handler enters before its work and leaves after it;
// once closed, entering fails. Handlers' work runs under Ctx(), which Close cancels when its
// limit passes. Thread-safe.
class HandlerScope {
 public:
  HandlerScope();
  const Context& Ctx() const { return ctx_; }
  // False once closed: the handler must not run.
  bool Enter();
  void Leave();
  // Refuses further entries and waits until no handler runs; when ctx ends first, cancels Ctx(),
  // waits for the handlers to leave (the cancellation ends their downloads and queries) and
  // returns ctx's error. Later calls return at once.
  Error Close(const Context& ctx);

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
  bool closed_ = false;
};

class MediaInterceptor {
 public:
  MediaInterceptor(std::shared_ptr<db::Repo> repo, api::ApiClient api, std::shared_ptr<SecurityHandler> security,
                   std::string baseUrl, std::shared_ptr<cache::Cache> cache,
                   std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider,
                   std::function<std::string()> getConnectionType, slog::Logger logger,
                   std::shared_ptr<HandlerScope> scope);

  void playlist(const httplib::Request& req, httplib::Response& res) const;
  void mediaDataContent(const httplib::Request& req, httplib::Response& res) const;
  void faceThumbnail(const httplib::Request& req, httplib::Response& res) const;

 private:
  bool offline() const;

  std::shared_ptr<db::Repo> r_;
  api::ApiClient api_;
  slog::Logger logger_;
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<SecurityHandler> security_;
  std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider_;
  std::function<std::string()> getConnectionType_;
  std::string baseUrl_;
  std::shared_ptr<HandlerScope> scope_;
};

// Builds the interceptor and registers the three routes on the router, each entering `scope`
// and wrapped by the security handler's Middleware. `thumbProvider` may be null (faces then
// answer 500 "thumbnail provider not available"). The router must not outlive the interceptor's
// collaborators; the interceptor is shared with the registered routes.
std::shared_ptr<MediaInterceptor> NewHlsInterceptor(std::shared_ptr<db::Repo> repo, api::ApiClient api,
                                                    std::shared_ptr<SecurityHandler> security, std::string baseUrl,
                                                    std::shared_ptr<cache::Cache> cache,
                                                    std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider,
                                                    std::function<std::string()> getConnectionType,
                                                    httplib::Server& router, slog::Logger logger,
                                                    std::shared_ptr<HandlerScope> scope);

// The target duration of a playlist made whole: every "#EXT-X-TARGETDURATION:N" line (with any
// blanks after it) becomes "#EXT-X-TARGETDURATION:" and the smallest whole number not below the
// longest "#EXTINF:D," duration, when that is above 0; otherwise, or without EXTINF lines, the
// text is returned as it is. A playlist without a target-duration line gets none.
std::string normalizeHLSPlaylist(std::string_view playlist);

// A playlist as this service serves it: when the text does not contain the service's base
// address (`apiBase`), every "/api/v1" becomes `ownBase` + "/api/v1", else every `apiBase`
// becomes `ownBase`; then "&token=" and the secret follow every "&chunk=<digits>", and the target
// duration is normalised.
std::string RewritePlaylist(std::string_view playlist, std::string_view apiBase, std::string_view ownBase,
                            std::string_view secret);

// The request's path and query with the value of every `token` parameter left out
// ("/p?id=5&token=" for "/p?id=5&token=s3cret"), as logs show addresses.
std::string WithoutToken(std::string_view target);

}  // namespace orvanta::webservice
