/*
 * Downloads a component's checksums file, picks the highest version it names and reports it if it
 * ranks above the running one. CheckForUpdateComponent builds the address, fetchLatestVersion
 * fetches and scans the text, and both rank versions with compareVersions on the three numbers
 * from parseVersion. The compiled pattern is the only thing kept between calls.
 */
#include "core/update_check.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "api/http.h"
#include "utils/id_list.h"

namespace orvanta::core {
namespace {

constexpr std::string_view kSnapshot = "SNAPSHOT";

const RE2& releasePattern() {
  // Compiled once, on first use; initialisation of a local static is thread-safe, and so is
  // matching on a const RE2.
  static const RE2 pattern(R"(orvanta-.*?-(\d+\.\d+\.\d+))");
  return pattern;
}

}  // namespace

std::array<int64_t, 3> parseVersion(std::string_view version) {
  if (version.starts_with('v')) version.remove_prefix(1);
  std::array<int64_t, 3> parts{};
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t dot = version.find('.');
    auto n = ParseInt64(version.substr(0, dot));
    parts[i] = n ? *n : 0;
    // Parts not reached keep their 0, so "1.7" gives 1, 7, 0.
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts;
}

int compareVersions(std::string_view a, std::string_view b) {
  const auto x = parseVersion(a);
  const auto y = parseVersion(b);
  for (size_t i = 0; i < x.size(); ++i) {
    // The first differing part decides: 1.10.0 beats 1.9.9 because 10 > 9.
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  }
  return 0;
}

Result<std::string> fetchLatestVersion(const Context& ctx, const std::string& url, std::chrono::milliseconds timeout) {
  const api::HttpClient client{.timeout = timeout, .maxBodyBytes = kMaxChecksumsBytes};
  auto answer = client.Do(ctx, api::HttpRequest{.method = "GET", .url = url});
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) return Fail(Errorf("failed to fetch checksums: HTTP {}", answer->status));

  std::string latest;
  std::string_view rest = answer->body;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line break uses up the rest, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Dropped before the length check, so a CRLF ending does not count towards the limit.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxChecksumsLine) {
      return Fail(Errorf("failed to read checksums: line exceeds {} bytes", kMaxChecksumsLine));
    }
    std::string version;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), releasePattern(), &version)) continue;
    // The empty test is needed: "" parses as 0.0.0, so a listed 0.0.0 would otherwise never be
    // taken.
    if (latest.empty() || compareVersions(version, latest) > 0) latest = std::move(version);
  }
  return latest;
}

Result<std::optional<UpdateInfo>> CheckForUpdateComponent(const Context& ctx, std::string_view currentVersion,
                                                          std::string_view component, std::string_view baseUrl,
                                                          std::chrono::milliseconds timeout) {
  if (currentVersion == kSnapshot) return std::optional<UpdateInfo>();
  // Keeps the joined address from containing "//downloads".
  if (baseUrl.ends_with('/')) baseUrl.remove_suffix(1);
  const std::string folder = fmt::format("{}/downloads/{}/", baseUrl, component == "cli" ? "cli" : "desktop");
  auto latest = fetchLatestVersion(ctx, folder + "checksums.txt", timeout);
  if (!latest) return Fail(latest.error());
  if (latest->empty() || compareVersions(*latest, currentVersion) != 1) return std::optional<UpdateInfo>();
  return std::optional(UpdateInfo{.Version = std::move(*latest), .DownloadURL = folder});
}

}  // namespace orvanta::core
