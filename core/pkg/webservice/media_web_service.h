// The local media service: a small HTTP server on the loopback interface that serves decrypted
// media to a host's media views: a video's HLS playlist rewritten so that every part is asked of
// this server, the decrypted segments, an item's 1920-pixel image and the crop of a detected face
// (routes and caching in webservice/interceptor.h).
//
// It listens from construction on 127.0.0.1 only, at a port the system picks; every request must
// carry the secret token as the query parameter `token`. The token (30 characters from
// crypto::NewTextSecret) and the port are new at every start, so addresses of an earlier run stop
// working. The core builds its media addresses from BaseUrl and Secret.
//
// Ownership and threads: the service container builds it shared (NewMediaWebService); it holds
// its collaborators shared and serves on a thread of its own plus the server's worker threads.
// Stop ends it within a time limit and Close (also run by the destructor) ends it for good; after
// either, no handler runs and every later request is refused, so the library may close. All
// operations are safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

class MediaWebService {
 public:
  struct Impl;
  explicit MediaWebService(std::unique_ptr<Impl> impl);
  ~MediaWebService();
  MediaWebService(const MediaWebService&) = delete;
  MediaWebService& operator=(const MediaWebService&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& BaseUrl() const;
  const std::string& Secret() const;

  // "<BaseUrl>/api/v1/media/url?id=<remoteID>&rep=<rep>&token=<Secret>"; logs "called
  // GetRemoteMediaUrl" at DEBUG with `id`, `rep` and `result` (without the token's value).
  std::string GetRemoteMediaUrl(std::string_view remoteID, std::string_view rep) const;

  // Graceful shutdown: stops accepting, refuses requests on open connections, and lets running
  // handlers finish until ctx is done; then it cancels the context their downloads and queries
  // run under and waits for them to return (they end at once), and returns ctx's error. Later
  // calls return at once.
  Error Stop(const Context& ctx);
  // Stop with a limit of five seconds when not stopped yet, then waits for the serving thread.
  // Idempotent.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the service: the token, the listener on 127.0.0.1, "Listening on <BaseUrl>" at INFO,
// the routes, and the serving thread. Failing to listen throws std::runtime_error, as does the
// secure random source failing for the token (crypto/keys.h): the process cannot go on without
// the service. `thumbProvider` may be null. `getConnectionType` answers the platform's connection
// type; "offline" forbids fetching from the service.
std::shared_ptr<MediaWebService> NewMediaWebService(
    std::shared_ptr<db::Repo> repo, api::ApiClient api, std::shared_ptr<cache::Cache> cache,
    std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider, std::function<std::string()> getConnectionType,
    slog::Logger logger);

}  // namespace orvanta::webservice
