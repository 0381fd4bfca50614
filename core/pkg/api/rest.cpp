/*
 * Runs single HTTP exchanges with the service and turns a status the caller did not accept into an
 * error. SendJson and the helpers at the end build the address and hand an HttpClient to
 * HttpRequestFromReader, which caps the answer, logs the traffic and checks the status. Beneath it
 * the interceptor, installed as the client's transport, adds headers and watches for 401. Client
 * and interceptor share one block of state, so a setter takes effect without rebuilding the
 * transport.
 */
#include "api/rest.h"

#include <algorithm>
#include <atomic>

#include "logging/redact.h"
#include "utils/text.h"
#include "utils/url.h"

namespace orvanta::api {
namespace {

constexpr std::string_view kLoginPath = "/api/v1/account/login";

// Logs one traffic line at DEBUG with every attribute redacted; nothing is built when DEBUG is off.
template <class... A>
void LogTraffic(const slog::Logger& logger, std::string_view msg, A&&... attrs) {
  // The arguments are already evaluated by now, so only redaction is saved here; costly text needs
  // its own check at the caller, as headerText has.
  if (!logger.Enabled(slog::LevelDebug)) return;
  logger.Debug(msg, logging::SanitizeAttr(slog::Attr(std::forward<A>(attrs)))...);
}

// At most max bytes of s, cut at a character boundary.
std::string_view CapUtf8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out; while it is a continuation byte (10xxxxxx) the cut moves
  // back. For "aé" (61 C3 A9) with max 2, s[2] is A9, so n drops to 1 and "a" remains.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

Error NewRestClientError(std::string_view method, std::string_view url, int status, std::string_view body) {
  RestClientError e;
  e.Method = method;
  e.URL = AddressWithoutQuery(url);
  e.StatusCode = status;
  // Only the start of a long body is redacted: a body of many megabytes would cost its size
  // several times over for a text that keeps its first kilobyte.
  e.Body = CapUtf8(logging::SanitizeLogValue("body", CapUtf8(body, kMaxShownBody)), kMaxErrorBody);
  // Built from the fields of e, so this must come before e is moved into the payload.
  std::string text = fmt::format("unexpected status code from {} {}: {}, {}", e.Method, e.URL, status, e.Body);
  return Error::WithPayload(std::move(text), ErrorKind::RestStatus, std::move(e));
}

Result<HttpResponse> HttpRequestFromReader(const Context& ctx, const HttpClient& client,
                                           std::initializer_list<int> accepted, std::string_view method,
                                           std::string_view url, std::optional<std::string_view> body,
                                           const Headers& headers, const slog::Logger& logger) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  if (body) req.body = std::string(*body);

  // A query may hold a presigned signature or an access key: traffic lines show the address
  // without it.
  std::string shown = AddressWithoutQuery(url);
  // Holds only the caller's headers: the interceptor adds the API key and user agent later, to the
  // request itself.
  std::string headerText;
  if (logger.Enabled(slog::LevelDebug)) {
    for (const auto& [k, v] : headers.Fields()) headerText += fmt::format("{}{}: {}", headerText.empty() ? "" : ", ", k, v);
  }
  LogTraffic(logger, "🌐 ->", slog::String("url", shown), slog::String("method", method),
             slog::String("headers", headerText));
  auto start = SteadyClock::now();

  HttpClient capped = client;
  // A cap of 0 becomes kMaxAnswerBytes, a larger one is lowered to it and a smaller one stays. The
  // change is made on a copy, as the caller's client is const.
  if (capped.maxBodyBytes == 0 || capped.maxBodyBytes > kMaxAnswerBytes) capped.maxBodyBytes = kMaxAnswerBytes;
  auto res = capped.Do(ctx, std::move(req));
  // A failed exchange leaves here, so its "->" line has no matching "<-".
  if (!res) return Fail(res.error());
  LogTraffic(logger, "🌐 <-", slog::String("url", shown), slog::String("method", method),
             slog::Duration("duration", SteadyClock::now() - start),
             slog::String("body", CapUtf8(res->body, kMaxShownBody)));
  if (std::ranges::find(accepted, res->status) != accepted.end()) return res;
  return Fail(NewRestClientError(method, url, res->status, res->body));
}

// ---- the client ------------------------------------------------------------------------------

// What the client and its interceptor share; each value is replaced as a whole.
struct RestClient::Shared {
  std::atomic<std::shared_ptr<const std::string>> baseUrl;
  // Starts as an empty string, not null, because RoundTrip dereferences it unchecked.
  std::atomic<std::shared_ptr<const std::string>> apiKey{std::make_shared<const std::string>()};
  std::atomic<std::shared_ptr<ApiClientObserver>> observer;
  // This and the logger are not atomic: they are written only in the constructor, before a request
  // can read them.
  std::string userAgent;
  slog::Logger logger;
};

// The client's transport: adds the API key and user agent, and tells the observer about a 401.
class RestClient::Interceptor final : public HttpTransport {
 public:
  explicit Interceptor(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  Result<HttpResponse> RoundTrip(const Context& ctx, HttpRequest& req) const override {
    std::shared_ptr<const std::string> base = s_->baseUrl.load();
    auto origin = OriginOf(req.url);
    // An address without an origin never counts as the service's; otherwise two missing origins
    // could compare equal and the key would be sent.
    bool toService = origin && origin == OriginOf(*base);
    if (toService) req.headers.Set("X-API-KEY", *s_->apiKey.load());
    req.headers.Set("User-Agent", s_->userAgent);

    auto res = DefaultTransport()->RoundTrip(ctx, req);
    // Reuses the check made before sending: a 401 from another host, such as a download's, says
    // nothing about this session.
    if (!res || res->status != 401 || !toService) return res;
    std::string path = PathOf(req.url);
    if (path == kLoginPath) return res;
    // The loaded pointer keeps the observer alive through the call even if SetObserver replaces it
    // meanwhile.
    if (auto observer = s_->observer.load()) {
      s_->logger.Warn("got 401, invalidating session", slog::String("url", path));
      observer->SessionInvalidated();
    }
    return res;
  }

 private:
  std::shared_ptr<Shared> s_;
};

RestClient::RestClient(std::string baseUrl, std::string userAgent, slog::Logger logger,
                       std::chrono::milliseconds timeout)
    : shared_(std::make_shared<Shared>()), logger_(std::move(logger)) {
  shared_->baseUrl.store(std::make_shared<const std::string>(std::move(baseUrl)));
  shared_->userAgent = std::move(userAgent);
  // Copied from logger_ because the parameter was already moved from in the initializer list.
  shared_->logger = logger_;
  // The interceptor co-owns the shared state and holds no pointer back to this client.
  client_.transport = std::make_shared<Interceptor>(shared_);
  client_.timeout = timeout;
}

RestClient::~RestClient() = default;

std::string RestClient::BaseUrl() const { return *shared_->baseUrl.load(); }

void RestClient::SetBaseUrl(std::string baseUrl) {
  shared_->baseUrl.store(std::make_shared<const std::string>(std::move(baseUrl)));
}

void RestClient::SetApiKey(std::optional<std::string> apiKey) {
  shared_->apiKey.store(std::make_shared<const std::string>(std::move(apiKey).value_or("")));
}

void RestClient::SetObserver(std::shared_ptr<ApiClientObserver> observer) { shared_->observer.store(std::move(observer)); }

Result<HttpResponse> RestClient::SendJson(const Context& ctx, std::string_view method, std::string_view path,
                                          std::initializer_list<int> accepted, std::optional<std::string> json,
                                          std::chrono::milliseconds timeout) const {
  // HttpRequestFromReader logs address and headers but not the request body, so a call with a body
  // gets this extra line first.
  if (json) {
    LogTraffic(logger_, "🌐 ->", slog::String("url", AddressWithoutQuery(path)), slog::String("method", method),
               slog::String("body", CapUtf8(*json, kMaxShownBody)));
  }
  // A copy, so that one call's timeout does not change client_ for others; zero or less keeps the
  // client's limit.
  HttpClient client = client_;
  if (timeout.count() > 0) client.timeout = timeout;
  Headers headers;
  headers.Set("Content-Type", "application/json");
  std::string url = BaseUrl() + std::string(path);
  std::optional<std::string_view> body;
  // A view into json, which lives until this function returns.
  if (json) body = *json;
  return HttpRequestFromReader(ctx, client, accepted, method, url, body, headers, logger_);
}

Error RequestNoBodyNoResponse(const Context& ctx, const RestClient& client, std::string_view method,
                              std::string_view path) {
  // Only 204 succeeds, so even a 200 becomes the RestStatus error.
  auto answer = client.SendJson(ctx, method, path, {204}, std::nullopt, std::chrono::milliseconds(0));
  return answer ? Error() : answer.error();
}

Result<std::string> GetStringRequest(const Context& ctx, const RestClient& client, std::string_view path,
                                     int expected) {
  // Bypasses SendJson, so no Content-Type is set, but client.Client() still goes through the
  // interceptor.
  auto answer = HttpRequestFromReader(ctx, client.Client(), {expected}, "GET", client.BaseUrl() + std::string(path),
                                      std::nullopt, Headers(), client.Logger());
  if (!answer) return Fail(answer.error());
  return std::move(answer->body);
}

}  // namespace orvanta::api
