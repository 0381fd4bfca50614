/*
 * Serves stored tiles and tables: a route's captures form the map key, Find turns a miss into null
 * and Bytes turns null into 404.
 */
#include "fake_geodata.h"

#include "fake_routes.h"

namespace orvanta::fake {
namespace {

Reply Bytes(const std::string* bytes) {
  if (bytes == nullptr) return ErrorReply(404, "not found");
  Reply r;
  r.body = *bytes;
  r.contentType = "application/octet-stream";
  return r;
}

// Points into the map without copying, so the entry must outlive the pointer; Bytes copies it into
// the reply.
template <class M, class K>
const std::string* Find(const M& map, const K& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

void AddGeodataRoutes(Router& r) {
  r.Public("GET", "/geodata/v1/([^/]+)/location\\.pb",
           [](Call& c) { return Bytes(Find(c.state.geodata.tiles, c.Match(1))); });
  r.Public("GET", "/geodata/v1/([^/]+)/values_([^/]+)\\.pb", [](Call& c) {
    return Bytes(Find(c.state.geodata.tables, std::make_pair(c.Match(1), c.Match(2))));
  });
}

}  // namespace orvanta::fake
