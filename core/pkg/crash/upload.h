// The crash component's own HTTP request, apart from the service client: no API key and no
// header of the program's besides Content-Type.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace orvanta::crash {

// POSTs body as "application/json" to url through the process's HTTP transport (api/http.h:
// TLS certificates verified, only http and https, plain http only to the local machine, no
// redirects), the whole exchange limited to `limit`, and returns the answer's status; the
// answer's body is discarded. Errors: "creating request failed: <cause>" when url is not an
// address, "sending crash reports failed: POST <url without query>: <cause>" when the exchange
// fails or is refused (kind DeadlineExceeded when the limit passed).
Result<int> PostCrashReports(const std::string& url, std::string_view body, std::chrono::milliseconds limit);

}  // namespace orvanta::crash
