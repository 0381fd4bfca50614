/*
 * Serves the stored checksum texts; the route's pattern captures the folder name, which is the map
 * key, and admits just the two folders.
 */
#include "fake_downloads.h"

#include "fake_routes.h"

namespace orvanta::fake {

void AddDownloadsRoutes(Router& r) {
  r.Public("GET", "/downloads/(desktop|cli)/checksums\\.txt", [](Call& c) {
    auto it = c.state.downloads.checksums.find(c.Match(1));
    if (it == c.state.downloads.checksums.end()) return ErrorReply(404, "not found");
    Reply reply;
    reply.body = it->second;
    reply.contentType = "text/plain; charset=utf-8";
    return reply;
  });
}

}  // namespace orvanta::fake
