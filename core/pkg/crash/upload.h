// The crash component's own HTTP request, apart from the service client: no API key and no
// header of the program's besides Content-Type.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace orvanta::crash {

// POSTs body as "application/json" to url, the whole exchange limited to `limit`, and returns
// the answer's status; the answer's body is discarded. TLS certificates are verified, only
// http and https are spoken and redirects are not followed. Errors: "creating request failed:
// <cause>" when the request cannot be set up, "sending crash reports failed: POST <url>:
// <cause>" when the exchange fails (kind DeadlineExceeded when the limit passed).
Result<int> PostCrashReports(const std::string& url, std::string_view body, std::chrono::milliseconds limit);

}  // namespace orvanta::crash
