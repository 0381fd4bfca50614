/*
 * Posts a body as JSON with a client built for this one call, so the limit belongs to it alone. An
 * address without an origin fails before a request exists; the answer's status goes back unjudged,
 * leaving the caller to interpret it.
 */
#include "crash/upload.h"

#include <fmt/format.h>

#include "api/http.h"
#include "utils/context.h"

namespace orvanta::crash {

Result<int> PostCrashReports(const std::string& url, std::string_view body, std::chrono::milliseconds limit) {
  if (!api::OriginOf(url)) return Fail(Error("creating request failed: invalid address"));
  api::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::string(body);
  request.headers.Set("Content-Type", "application/json");
  const api::HttpClient client{nullptr, limit};
  auto answer = client.Do(Context::Background(), std::move(request));
  if (!answer) {
    return Fail(WrapAs(answer.error(), fmt::format("sending crash reports failed: {}", answer.error().Text())));
  }
  return answer->status;
}

}  // namespace orvanta::crash
