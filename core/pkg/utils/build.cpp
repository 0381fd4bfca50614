/*
 * Turns the values recorded by the build into a BuildInfo and keeps one replaceable copy for the
 * process. That copy is filled through GetBuildInfo on first access; later reads and writes share
 * its mutex.
 */
#include "utils/build.h"

#include <mutex>

#include <fmt/format.h>

#include "utils/build_constants.h"

namespace orvanta {

namespace {

#if defined(__clang__)
constexpr std::string_view kToolchainName = "clang";
constexpr std::string_view kToolchainVersion = __clang_version__;
#else
constexpr std::string_view kToolchainName = "gcc";
constexpr std::string_view kToolchainVersion = __VERSION__;
#endif

bool recorded(std::string_view v) { return !v.empty() && v != "unknown"; }

struct ProcessInfo {
  std::mutex mu;
  BuildInfo info = GetBuildInfo();
};

ProcessInfo& processInfo() {
  // Initialising a local static is thread-safe, so concurrent first callers still get one
  // instance.
  static ProcessInfo p;
  return p;
}

}  // namespace

std::string BuildInfo::String() const {
  return fmt::format("os: {}, arch: {}, version: {}, commit: {}, built on: {}, with {} version: {}", OperatingSystem,
                     Architecture, Version, Commit, BuildTime, kToolchainName, ToolchainVersion);
}

BuildInfo BuildInfoFrom(std::string_view revision, std::string_view buildTime, std::string_view os,
                        std::string_view arch) {
  BuildInfo b;
  b.OperatingSystem = os;
  b.Architecture = arch;
  if (!recorded(revision)) {
    b.Commit = "none";
    // Version, BuildTime and ToolchainVersion stay empty, even if a build time was recorded.
    return b;
  }
  // substr stops at the end of the text, so "abc" stays "abc".
  b.Commit = revision.substr(0, 7);
  b.Version = b.Commit;
  b.BuildTime = recorded(buildTime) ? std::string(buildTime) : "UNKNOWN";
  b.ToolchainVersion = kToolchainVersion;
  return b;
}

BuildInfo GetBuildInfo() { return BuildInfoFrom(build::kCommit, build::kBuildDate, build::kOS, build::kArch); }

BuildInfo ProcessBuildInfo() {
  auto& p = processInfo();
  std::lock_guard lock(p.mu);
  // The copy is made before the lock is released, so a later replacement cannot change it.
  return p.info;
}

void SetProcessBuildInfo(BuildInfo info) {
  auto& p = processInfo();
  std::lock_guard lock(p.mu);
  p.info = std::move(info);
}

}  // namespace orvanta
