// The request layer on which every endpoint of the service is a thin method.
//
// A `RestClient` holds the service's base address ("https://host[:port]", no trailing slash;
// a request address is the base address followed by the path as given), the API key and the
// user agent that its interceptor puts on every request, and the session observer. Requests
// carry JSON bodies and answers (encoded and decoded by the typed helpers of api/rest_json.h)
// and time out after 20 seconds for the whole exchange unless the call asks for its own limit.
//
// Headers: to the service's own address (same scheme, host and port as the base address) every
// request carries X-API-KEY with the current key, empty until one is set; every request through
// the client, also to other hosts, carries the client's User-Agent in place of any other.
//
// Session loss: when the service's own address answers 401 to a path other than
// "/api/v1/account/login", the observer is told once per answer (on the requesting thread) and a
// WARN line "got 401, invalidating session" is logged; the caller still gets the error.
//
// Answers are read whole into memory, up to kMaxAnswerBytes of body as decoded (after any
// content encoding): a longer one ends the exchange with "METHOD URL: answer body exceeds N
// bytes" (URL without its query) and nothing of it is decoded. A body is cut to kMaxShownBody
// bytes before it is redacted for a traffic line or an error (whose text keeps kMaxErrorBody).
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
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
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
  std::string Body;  // the start of the answer body, redacted, at most kMaxErrorBody bytes
};

inline constexpr size_t kMaxErrorBody = 1024;

// The longest answer body a REST exchange reads: far above the largest page of a sync listing
// (2000 records).
inline constexpr size_t kMaxAnswerBytes = size_t{32} << 20;

// The most of a body that a traffic line shows, and that an error's body is redacted from.
inline constexpr size_t kMaxShownBody = 4096;

// The error for an answer with an unexpected status.
Error NewRestClientError(std::string_view method, std::string_view url, int status, std::string_view body);

inline constexpr std::chrono::seconds kRequestTimeout{20};

// An answer whose status the caller reads, with what was read from its body.
template <class T>
struct StatusAnswer {
  int Status = 0;
  T Value{};
};

// One exchange: sends the request through the client, logs "🌐 ->" and "🌐 <-" at DEBUG
// (redacted) and reads the whole answer, up to the client's body cap or kMaxAnswerBytes,
// whichever is smaller. An answer whose status is one of `accepted` is returned; any other status
// gives the RestStatus error.
Result<HttpResponse> HttpRequestFromReader(const Context& ctx, const HttpClient& client,
                                           std::initializer_list<int> accepted, std::string_view method,
                                           std::string_view url, std::optional<std::string_view> body,
                                           const Headers& headers, const slog::Logger& logger);

class RestClient {
 public:
  // NewRestClientWithAuthKey: no API key, no observer, the 20-second timeout (another limit on
  // the whole exchange where the caller gives one).
  RestClient(std::string baseUrl, std::string userAgent, slog::Logger logger,
             std::chrono::milliseconds timeout = kRequestTimeout);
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

  // The request layer below the JSON encoding: `json` (none: no body) is the encoded body, and
  // an answer whose status is one of `accepted` is returned (any other is the RestStatus error).
  // Every request carries Content-Type "application/json". A timeout above 0 replaces the
  // client's.
  Result<HttpResponse> SendJson(const Context& ctx, std::string_view method, std::string_view path,
                                std::initializer_list<int> accepted, std::optional<std::string> json,
                                std::chrono::milliseconds timeout) const;

 private:
  struct Shared;
  class Interceptor;
  std::shared_ptr<Shared> shared_;
  HttpClient client_;
  slog::Logger logger_;
};

Error RequestNoBodyNoResponse(const Context& ctx, const RestClient& client, std::string_view method,
                              std::string_view path);

// A GET of the base address + path without extra headers; the answer body as text.
Result<std::string> GetStringRequest(const Context& ctx, const RestClient& client, std::string_view path,
                                     int expected);

}  // namespace orvanta::api
