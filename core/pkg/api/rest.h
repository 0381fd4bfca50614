// The request layer on which every endpoint of the service is a thin method.
//
// A `RestClient` holds the service's base address ("https://host[:port]", no trailing slash;
// a request address is the base address followed by the path as given), the API key and the
// user agent that its interceptor puts on every request, and the session observer. Requests
// carry JSON bodies and answers (see api/json.h) and time out after 20 seconds for the whole
// exchange unless the call asks for its own limit.
//
// Headers: to the service's own address (same scheme, host and port as the base address) every
// request carries X-API-KEY with the current key, empty until one is set; every request through
// the client, also to other hosts, carries the client's User-Agent in place of any other.
//
// Session loss: when the service's own address answers 401 to a path other than
// "/api/v1/account/login", the observer is told once per answer (on the requesting thread) and a
// WARN line "got 401, invalidating session" is logged; the caller still gets the error.
//
// Errors: a status other than the expected one is an error of kind RestStatus whose payload is a
// `RestClientError` and whose text is "unexpected status code from METHOD URL: STATUS, BODY"
// (URL without its query, BODY redacted and capped). Transport failures, timeouts and
// cancellation pass through unchanged (kinds DeadlineExceeded and Cancelled). A body that cannot
// be encoded fails before anything is sent, with "failed to serialize http-request payload
// TYPE: cause"; an answer that does not decode fails with the decoder's error (ErrEOF() when it
// is empty). Nothing is retried.
//
// Thread safety: every operation may be called from any thread at any time; requests run in
// parallel over the shared connection pool. The setters replace their value atomically: a
// request reads each value once and sees the old one or the new one.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/http.h"
#include "api/json.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::api {

// What the client tells when the service has ended the session. Implementations return at once.
class ApiClientObserver {
 public:
  virtual ~ApiClientObserver() = default;
  virtual void SessionInvalidated() = 0;
};

// The payload of an error of kind RestStatus.
struct RestClientError {
  std::string Method;
  std::string URL;  // the request's address without its query
  int StatusCode = 0;
  std::string Body;  // the answer body, redacted and cut to kMaxErrorBody bytes
};

inline constexpr size_t kMaxErrorBody = 1024;

// The error for an answer with an unexpected status.
Error NewRestClientError(std::string_view method, std::string_view url, int status, std::string_view body);

inline constexpr std::chrono::seconds kRequestTimeout{20};

// "no body" and "no answer record" for the request layer.
struct NoJson {};
inline constexpr const NoJson* kNoBody = nullptr;
inline constexpr NoJson* kNoOut = nullptr;

// The answer body of an exchange together with its error: an unexpected status gives both.
struct Exchange {
  std::string body;
  Error err;
};

// One exchange: sends the request through the client, logs "🌐 ->" and "🌐 <-" at DEBUG
// (redacted), reads the whole answer and compares its status with `expected`.
Exchange HttpRequestFromReader(const Context& ctx, const HttpClient& client, int expected, std::string_view method,
                               std::string_view url, std::optional<std::string_view> body, const Headers& headers,
                               const slog::Logger& logger);

class RestClient {
 public:
  // NewRestClientWithAuthKey: no API key, no observer, the 20-second timeout.
  RestClient(std::string baseUrl, std::string userAgent, slog::Logger logger);
  ~RestClient();
  RestClient(const RestClient&) = delete;
  RestClient& operator=(const RestClient&) = delete;

  std::string BaseUrl() const;
  void SetBaseUrl(std::string baseUrl);
  // The key becomes the text, or empty when none is given.
  void SetApiKey(std::optional<std::string> apiKey);
  // The observer is shared with the client until replaced; nullptr removes it.
  void SetObserver(std::shared_ptr<ApiClientObserver> observer);
  // The HTTP client with the interceptor as transport and the 20-second timeout, for downloads.
  const HttpClient& Client() const { return client_; }
  const slog::Logger& Logger() const { return logger_; }

  // The request layer. `body` (nullptr: none) is sent as JSON; `out` (nullptr: none) is filled
  // from the answer when its status is `expected`. A timeout above 0 replaces the client's.
  template <class B, class R>
  Error RequestWithTimeout(const Context& ctx, std::string_view method, std::string_view path, int expected,
                           const B* body, R* out, std::chrono::milliseconds timeout) const;
  template <class B, class R>
  Error Request(const Context& ctx, std::string_view method, std::string_view path, int expected, const B* body,
                R* out) const {
    return RequestWithTimeout(ctx, method, path, expected, body, out, std::chrono::milliseconds(0));
  }

  // The request layer below the JSON encoding: `json` (none: no body) is the encoded body.
  // Every request carries Content-Type "application/json".
  Exchange SendJson(const Context& ctx, std::string_view method, std::string_view path, int expected,
                    std::optional<std::string> json, std::chrono::milliseconds timeout) const;

 private:
  struct Shared;
  class Interceptor;
  std::shared_ptr<Shared> shared_;
  HttpClient client_;
  slog::Logger logger_;
};

// Encodes a request body: "failed to serialize http-request payload TYPE: cause" on failure.
template <class B>
Result<std::string> EncodePayload(const B& body) {
  auto text = json::Marshal(body);
  if (!text) {
    return Fail(WrapAs(text.error(), fmt::format("failed to serialize http-request payload {}: {}",
                                                 json::TypeName<B>(), text.error().Text())));
  }
  return text;
}

template <class B, class R>
Error RestClient::RequestWithTimeout(const Context& ctx, std::string_view method, std::string_view path,
                                     int expected, const B* body, R* out, std::chrono::milliseconds timeout) const {
  std::optional<std::string> payload;
  if constexpr (!std::is_same_v<B, NoJson>) {
    if (body != nullptr) {
      auto text = EncodePayload(*body);
      if (!text) return text.error();
      payload = std::move(*text);
    }
  }
  Exchange ex = SendJson(ctx, method, path, expected, std::move(payload), timeout);
  if constexpr (!std::is_same_v<R, NoJson>) {
    if (!ex.err && out != nullptr) return json::Unmarshal(ex.body, *out);
  }
  return ex.err;
}

// ---- typed helpers ---------------------------------------------------------------------------

// A record together with the answer's status and the error, for the calls that read the body of
// a 409 answer.
template <class R>
struct StatusResult {
  R value{};
  int status = 0;
  Error err;
};

template <class R>
Result<R> GetRequest(const Context& ctx, const RestClient& client, std::string_view path, int expected) {
  R out{};
  if (auto err = client.Request(ctx, "GET", path, expected, kNoBody, &out)) return err;
  return out;
}

template <class R, class B>
Result<R> RequestWithBody(const Context& ctx, const RestClient& client, std::string_view method,
                          std::string_view path, const B& body) {
  R out{};
  if (auto err = client.Request(ctx, method, path, 200, &body, &out)) return err;
  return out;
}

// Like RequestWithBody, but a 409 answer yields the record decoded from its body, status 409 and
// no error (or the decoder's error); another unexpected status yields no record, that status and
// the error; success yields status 200. Any other failure yields only the error.
template <class R, class B>
StatusResult<R> RequestWithBodyStatusTimeout(const Context& ctx, const RestClient& client, std::string_view method,
                                             std::string_view path, const B& body, int expected,
                                             std::chrono::milliseconds timeout) {
  StatusResult<R> res;
  auto payload = EncodePayload(body);
  if (!payload) {
    res.err = payload.error();
    return res;
  }
  Exchange ex = client.SendJson(ctx, method, path, expected, std::move(*payload), timeout);
  if (!ex.err) {
    res.err = json::Unmarshal(ex.body, res.value);
    if (!res.err) res.status = 200;
    return res;
  }
  if (const auto* rest = As<RestClientError>(ex.err)) {
    res.status = rest->StatusCode;
    res.err = rest->StatusCode == 409 ? json::Unmarshal(ex.body, res.value) : ex.err;
    return res;
  }
  res.err = ex.err;
  return res;
}

template <class R, class B>
StatusResult<R> RequestWithBodyStatus(const Context& ctx, const RestClient& client, std::string_view method,
                                      std::string_view path, const B& body, int expected) {
  return RequestWithBodyStatusTimeout<R>(ctx, client, method, path, body, expected, std::chrono::milliseconds(0));
}

template <class B>
Error RequestWithBodyNoResponse(const Context& ctx, const RestClient& client, std::string_view method,
                                std::string_view path, const B& body) {
  return client.Request(ctx, method, path, 204, &body, kNoOut);
}

Error RequestNoBodyNoResponse(const Context& ctx, const RestClient& client, std::string_view method,
                              std::string_view path);

// A GET of the base address + path without extra headers; the answer body as text.
Result<std::string> GetStringRequest(const Context& ctx, const RestClient& client, std::string_view path,
                                     int expected);

}  // namespace orvanta::api
