// The update check: is a newer release of a component listed on the download server?
//
// A component's release folder on the server is "<base>/downloads/cli/" for "cli" and
// "<base>/downloads/desktop/" for every other component; its checksums.txt lists the release
// files, one per line. A line that holds a match of "orvanta-.*?-(\d+\.\d+\.\d+)" (unanchored)
// names the version of the first group; other lines are ignored. A newer version is one that
// compareVersions ranks strictly above the running one.
//
// Plain functions: no core object, library or login; any thread. A request runs on the calling
// thread and stops when its context ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/service.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::core {

struct UpdateInfo {
  std::string Version;      // the newer version, e.g. "1.7.0"
  std::string DownloadURL;  // the component's release folder, ending in "/"

  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// The whole exchange of one check, answer body included, unless the caller gives another limit.
inline constexpr std::chrono::milliseconds kUpdateCheckTimeout = std::chrono::seconds(10);
// The largest checksums file read; a longer answer fails.
inline constexpr size_t kMaxChecksumsBytes = 4 << 20;
// The longest line read; a longer one fails.
inline constexpr size_t kMaxChecksumsLine = 64 << 10;

// The newer release of `component` (CheckForUpdateComponent is the system's name), or none when
// there is none or currentVersion is "SNAPSHOT" (a development build: nothing is sent). baseUrl
// is the download server's address (without the trailing "/"; plain http only to the local
// machine). Errors: fetchLatestVersion's, unchanged.
Result<std::optional<UpdateInfo>> CheckForUpdateComponent(const Context& ctx, std::string_view currentVersion,
                                                          std::string_view component,
                                                          std::string_view baseUrl = account::kDownloadBaseUrl,
                                                          std::chrono::milliseconds timeout = kUpdateCheckTimeout);

// The highest version the checksums file at url names; empty when no line names one. Of equal
// versions the first stays. Errors: the transport's ("GET <url>: ...": kind DeadlineExceeded once
// timeout passes, Cancelled when ctx is; an answer over kMaxChecksumsBytes), "failed to fetch
// checksums: HTTP <status>" for any status but 200, "failed to read checksums: line exceeds
// 65536 bytes" for a line (without its line break) longer than kMaxChecksumsLine.
Result<std::string> fetchLatestVersion(const Context& ctx, const std::string& url,
                                       std::chrono::milliseconds timeout = kUpdateCheckTimeout);

// 1 when a is the higher version, -1 when b is, 0 when they are equal (part by part, as numbers).
int compareVersions(std::string_view a, std::string_view b);
// Major, minor and patch: an optional leading "v" is dropped, the text split at "."; each of the
// first three parts read as a decimal integer, 0 when it does not read as one or is missing
// ("1.7" is 1.7.0, "1.7.0-rc1" is 1.7.0).
std::array<int64_t, 3> parseVersion(std::string_view version);

}  // namespace orvanta::core
