// The typed request helpers over RestClient (api/rest.h): request bodies encoded and answers
// decoded through their JSON mapping (api/json.h). Included by the endpoint code only, together
// with the `_json.h` headers of the records it sends and reads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "api/json.h"
#include "api/rest.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::api {

// "no body" and "no answer record" for Request.
struct NoJson {};
inline constexpr const NoJson* kNoBody = nullptr;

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

// The request layer. `body` (nullptr: none) is sent as JSON; the answer, when its status is
// `expected`, is decoded as R (R = NoJson: not read). A timeout above 0 replaces the client's.
template <class R, class B = NoJson>
Result<R> Request(const Context& ctx, const RestClient& client, std::string_view method, std::string_view path,
                  int expected, const B* body = nullptr,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  std::optional<std::string> payload;
  if constexpr (!std::is_same_v<B, NoJson>) {
    if (body != nullptr) {
      auto text = EncodePayload(*body);
      if (!text) return Fail(text.error());
      payload = std::move(*text);
    }
  }
  auto answer = client.SendJson(ctx, method, path, {expected}, std::move(payload), timeout);
  if (!answer) return Fail(answer.error());
  if constexpr (std::is_same_v<R, NoJson>) {
    return NoJson{};
  } else {
    return json::Unmarshal<R>(answer->body);
  }
}

template <class R>
Result<R> GetRequest(const Context& ctx, const RestClient& client, std::string_view path, int expected) {
  return Request<R>(ctx, client, "GET", path, expected);
}

template <class R, class B>
Result<R> RequestWithBody(const Context& ctx, const RestClient& client, std::string_view method,
                          std::string_view path, const B& body) {
  return Request<R>(ctx, client, method, path, 200, &body);
}

// Like RequestWithBody, but a 409 answer is no error: it yields status 409 with the record
// decoded from its body (or the decoder's error). Success yields `expected` with the record;
// another status the RestStatus error.
template <class R, class B>
Result<StatusAnswer<R>> RequestWithBodyStatusTimeout(const Context& ctx, const RestClient& client,
                                                     std::string_view method, std::string_view path, const B& body,
                                                     int expected, std::chrono::milliseconds timeout) {
  auto payload = EncodePayload(body);
  if (!payload) return Fail(payload.error());
  auto answer = client.SendJson(ctx, method, path, {expected, 409}, std::move(*payload), timeout);
  if (!answer) return Fail(answer.error());
  auto record = json::Unmarshal<R>(answer->body);
  if (!record) return Fail(record.error());
  return StatusAnswer<R>{answer->status, std::move(*record)};
}

template <class R, class B>
Result<StatusAnswer<R>> RequestWithBodyStatus(const Context& ctx, const RestClient& client, std::string_view method,
                                              std::string_view path, const B& body, int expected) {
  return RequestWithBodyStatusTimeout<R>(ctx, client, method, path, body, expected, std::chrono::milliseconds(0));
}

template <class B>
Error RequestWithBodyNoResponse(const Context& ctx, const RestClient& client, std::string_view method,
                                std::string_view path, const B& body) {
  auto answer = Request<NoJson>(ctx, client, method, path, 204, &body);
  return answer ? Error() : answer.error();
}

}  // namespace orvanta::api
