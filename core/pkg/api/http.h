// HTTP exchanges over libcurl.
//
// An `HttpClient` is a small value: the transport every request goes through, and a timeout
// for the whole exchange (answer body included). Redirects are never followed: a 3xx answer
// is handed back as it is. The default transport keeps one pool of connections for the
// process, verifies TLS certificates, speaks only http and https, and sends plain http only
// to the local machine (the development service); anything else is refused before a byte is
// sent. NewTransport makes another transport under the same rules, with its own connections
// and options (the uploads' own transport).
//
// Downloads can be bounded besides the timeout: a body cap ends an exchange whose answer body
// (as decoded, after any content encoding) grows beyond it, and a stall limit ends one that
// moves fewer than `minSpeed` bytes per second (sent and received together) on average over a
// window of that length, from the start of the request on: a trickle of a byte now and then is
// no progress. Both are off unless set. An answer body can go to a sink block by block instead
// of being collected (BodySink).
//
// Errors: a transport failure reads "METHOD address: reason" with the address cut before its
// query (a presigned address's signature never reaches an error text). A cancelled context
// gives an error of kind Cancelled; a passed deadline or the client's timeout one of kind
// DeadlineExceeded. The body cap gives "METHOD address: answer body exceeds N bytes", the stall
// limit "METHOD address: slower than S bytes/s for D (stall limit)", a connect limit (the
// client's, else the transport's) "METHOD address: no connection within D (connect limit)". A status other than the expected
// one is not an error at this level.
//
// Every socket of the transport is made close-on-exec.
//
// All types here are safe to use from many threads at once; one request runs on the calling
// thread and wakes up at once when its context is cancelled.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::api {

// Header fields in order; names are compared without regard to case.
class Headers {
 public:
  // The first value of `name`, or nullptr.
  const std::string* Get(std::string_view name) const;
  // Replaces every value of `name` with one value.
  void Set(std::string_view name, std::string value);
  // Appends one more value of `name`.
  void Add(std::string_view name, std::string value);

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "content-type" -> "Content-Type", as header names are written on the wire.
std::string CanonicalHeaderName(std::string_view name);

// Takes an answer body as it arrives, instead of HttpResponse::body (downloads to a file,
// progress while bytes come in). Called on the requesting thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once with the answer's status and headers, before the first byte of its body (also
  // when it has none). false: the body is not wanted; the exchange ends without reading it and
  // the answer comes back with an empty body.
  virtual Result<bool> Begin(int status, const Headers& headers) = 0;
  // The next block of the body.
  virtual Error Write(std::span<const uint8_t> block) = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // none: no body (GET, DELETE); POST and PUT send an empty one
  // Instead of body: a body of exactly bodyLength bytes streamed from a reader as the transfer
  // sends it (uploads), never held whole; sent with that Content-Length. The reader must outlive
  // the call and is read on the calling thread. Its read error ends the exchange with "METHOD
  // address: <cause>" (cause kept); a reader that ends before bodyLength bytes gives "METHOD
  // address: request body ended after N of M bytes". Bytes beyond bodyLength are not read.
  Reader* bodyReader = nullptr;
  int64_t bodyLength = 0;
  // Where the answer body goes instead of HttpResponse::body, block by block, never held whole.
  // The sink must outlive the call. An error of Begin or Write ends the exchange with "METHOD
  // address: <cause>" (cause kept). The body cap counts what the sink is given.
  BodySink* bodySink = nullptr;
  std::chrono::milliseconds timeout{0};  // set by HttpClient::Do; 0: no limit of its own
  size_t maxBodyBytes = 0;                // set by HttpClient::Do; 0: no cap
  std::chrono::milliseconds stallTimeout{0};  // set by HttpClient::Do; 0: no stall limit
  size_t minSpeed = 0;                        // set by HttpClient::Do; bytes per second
  std::chrono::milliseconds connectTimeout{0};  // set by HttpClient::Do; 0: the transport's limit
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Carries one request to the server and its answer back. A failure is an error, a status is
// an answer.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual Result<HttpResponse> RoundTrip(const Context& ctx, HttpRequest& request) const = 0;
};

// The process's transport over libcurl, created on first use and never destroyed. It keeps at
// most 16 idle transfer handles for all origins together (each with the connections it made),
// uses the proxies the environment names, and leaves connecting to libcurl's own limit.
const std::shared_ptr<const HttpTransport>& DefaultTransport();

struct TransportOptions {
  // Idle connections kept for each origin (scheme, host and port, as OriginOf gives them) between
  // requests; any number of requests run at once. 0: the default transport's rule.
  size_t maxIdlePerHost = 0;
  // No proxy, whatever http_proxy, https_proxy, ALL_PROXY and the like say.
  bool noProxy = false;
  // Limit on making a connection (name lookup, TCP and TLS handshakes); 0: libcurl's own.
  std::chrono::milliseconds connectTimeout{0};
};

// A libcurl transport with its own connections, DNS and TLS session cache, under the rules of the
// default transport. It lives as long as the clients that hold it; its idle connections close
// with it.
std::shared_ptr<const HttpTransport> NewTransport(const TransportOptions& options);

// The slowest average speed, in bytes per second, that a transfer under a stall limit keeps up
// over the limit's window unless the client asks for another.
inline constexpr size_t kDefaultMinSpeed = 1024;

struct HttpClient {
  std::shared_ptr<const HttpTransport> transport;  // nullptr: DefaultTransport()
  std::chrono::milliseconds timeout{0};            // 0: no limit but the context's
  size_t maxBodyBytes = 0;                         // 0: no cap on the answer body
  std::chrono::milliseconds stallTimeout{0};       // 0: no stall limit; else its window
  size_t minSpeed = kDefaultMinSpeed;              // bytes per second over the stall window;
                                                   // at least one byte per window in any case
  std::chrono::milliseconds connectTimeout{0};     // 0: the transport's connect limit

  // Sends the request through the transport with this client's timeout and limits.
  Result<HttpResponse> Do(const Context& ctx, HttpRequest request) const;
};

// Scheme, host and port of an address, lower case, the port filled in from the scheme when
// not written ("https://H" -> {"https", "h", 443}); nothing for an address that does not parse.
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};
std::optional<Origin> OriginOf(std::string_view url);

// The path of an address without query ("/" when it has none); empty when it does not parse.
std::string PathOf(std::string_view url);

// The address that `reference` names when read relative to `base` (RFC 3986 reference
// resolution: "/p" keeps base's scheme and authority, "p" and "../p" its folder, "//h/p" its
// scheme, an absolute address stands as it is); nothing when either does not parse.
std::optional<std::string> ResolveReference(std::string_view base, std::string_view reference);

}  // namespace orvanta::api
