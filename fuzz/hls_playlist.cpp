// Playlists of video representations as the service sends them: every address that is taken is
// one libcurl reads as an http or https address without user information, and either on the
// playlist's own origin (asked with the service client) or on the host its line names itself.
// libcurl's own parser is the judge, since it is what asks for the segments.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "check.h"
#include "media_cache/download.h"

namespace {

using namespace orvanta;

struct urlParts {
  std::string scheme, host, port;
  bool user = false;
};

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// How libcurl reads an absolute address; none when it refuses it.
std::optional<urlParts> curlParts(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  urlParts p;
  p.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  p.host = part(u.get(), CURLUPART_HOST).value_or("");
  p.port = part(u.get(), CURLUPART_PORT).value_or("");
  p.user = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value() ||
           part(u.get(), CURLUPART_OPTIONS).has_value();
  return p;
}

constexpr const char* kPlaylists[] = {
    "https://api.orvanta.test/api/v1/hls/rep?rep=720p&id=7",
    "http://127.0.0.1:8080/api/v1/hls/rep?rep=orig&id=12",
};

}  // namespace

// The first byte picks the playlist's address; the rest is the playlist.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  const std::string playlistAddress = kPlaylists[fuzz::TakeByte(in) % std::size(kPlaylists)];
  auto lines = media_cache::ParseChunkUrls(in);
  if (!lines) return 0;
  FUZZ_CHECK(!lines->empty());
  const urlParts service = *curlParts(playlistAddress);
  for (const std::string& line : *lines) {
    FUZZ_CHECK(!line.empty() && line.size() <= 64 * 1024);
    auto address = media_cache::ResolveChunkUrl(playlistAddress, line);
    if (!address) continue;
    const std::optional<urlParts> got = curlParts(address->url);
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(got->scheme == "http" || got->scheme == "https");
    FUZZ_CHECK(!got->user);
    FUZZ_CHECK(!got->host.empty());
    if (address->toService) {
      FUZZ_CHECK(got->scheme == service.scheme && got->host == service.host && got->port == service.port);
    } else {
      const std::optional<urlParts> named = curlParts(line);
      FUZZ_CHECK(named.has_value() && named->host == got->host && named->port == got->port);
    }
  }
  return 0;
}
