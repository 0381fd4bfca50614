// The build description of the process: the text of the desktop platform's version, part of
// the user agent and the application version of crash events. Its JSON keys are in
// api/build_info_json.h.
//
// GetBuildInfo reads what the build recorded (utils/build_constants.h). ProcessBuildInfo is
// filled from it on first use; the desktop shell replaces it once at start with the version it
// wants shown. Both accessors are safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

struct BuildInfo {
  std::string Commit;
  std::string BuildTime;
  std::string Version;
  std::string ToolchainVersion;  // version of the compiler that built the program
  std::string OperatingSystem;
  std::string Architecture;

  // "os: linux, arch: amd64, version: 1a2b3c4, commit: 1a2b3c4, built on: <time>, with gcc
  // version: 12.2.0"
  std::string String() const;

  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// OS and architecture of the build target always. With a recorded source revision: Commit and
// Version its first seven characters, BuildTime the recorded build time ("UNKNOWN" when
// missing) and the compiler version. Without one: Commit "none", the rest empty.
BuildInfo GetBuildInfo();

// The same from explicit recorded values (empty or "unknown" means not recorded); exposed so
// that the rules can be tested independently of the current build.
BuildInfo BuildInfoFrom(std::string_view revision, std::string_view buildTime, std::string_view os,
                        std::string_view arch);

BuildInfo ProcessBuildInfo();
void SetProcessBuildInfo(BuildInfo info);

}  // namespace orvanta
